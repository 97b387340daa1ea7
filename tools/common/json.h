// The tools' one JSON writer and reader (the live pages' state, events and requests), on
// nlohmann/json. Objects keep their members in the order they were set: the page shows a
// device's faults in the order the device lists them.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace kq::tools {

using Json = nlohmann::ordered_json;

// The text of `value`, on one line and in ASCII only: every character past '~' and every control
// character is written as \uXXXX, '"' and '\' are escaped. Strings are read as UTF-8 (what the
// models decode is); a byte that is not part of a UTF-8 character, as raw bytes from a host are
// not, is written as U+FFFD. So the text is valid JSON whatever a host sent.
std::string JsonText(const Json& value);

// A request body read as a JSON object; nothing when it is not valid JSON or not an object.
std::optional<Json> JsonObject(const std::string& body);

}  // namespace kq::tools
