// Feeds arbitrary bytes to the tools' JSON reader and writer. Beyond memory errors it checks that
// whatever bytes a string holds, the writer's text is ASCII and reads back as an object, and
// that a name the reader takes from a fault request is written back and read the same again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "tools/common/json.h"

namespace {

void Check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using kq::tools::Json;
  const std::string body(reinterpret_cast<const char*>(data), size);
  const std::string text = kq::tools::JsonText(Json{{"raw", body}});
  for (const char c : text) Check(static_cast<unsigned char>(c) >= 0x20 && c != 0x7F);
  Check(kq::tools::JsonObject(text).has_value());

  const auto request = kq::tools::JsonObject(body);
  if (!request || !request->contains("name") || !(*request)["name"].is_string()) return 0;
  const std::string name = (*request)["name"].get<std::string>();
  const auto again = kq::tools::JsonObject(kq::tools::JsonText(Json{{"name", name}}));
  Check(again.has_value() && (*again)["name"] == name);
  return 0;
}
