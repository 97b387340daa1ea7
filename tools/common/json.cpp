/*
 * Wraps nlohmann/json so that neither bad UTF-8 when writing nor malformed text when reading
 * throws an exception.
 */
#include "tools/common/json.h"

namespace kq::tools {

std::string JsonText(const Json& value) {
  return value.dump(-1, ' ', /*ensure_ascii=*/true, Json::error_handler_t::replace);
}

std::optional<Json> JsonObject(const std::string& body) {
  Json value = Json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded() || !value.is_object()) return std::nullopt;
  return value;
}

}  // namespace kq::tools
