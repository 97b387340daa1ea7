// Feeds arbitrary text to the network port URL parser. Beyond memory errors it checks that a URL
// it takes has a host that is a zero-terminated string of the allowed length and a port from 1,
// and that a print queue has a name (and, on cups:, neither host nor port).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/port_url.h"

namespace {

void Check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  kq::platform::PortUrl url;
  const auto result = kq::platform::ParsePortUrl(text.c_str(), &url);
  if (result != kq::platform::UrlParse::kOk) return 0;
  using kq::platform::PortScheme;
  const std::size_t host = strnlen(url.host, sizeof url.host);
  const std::size_t queue = strnlen(url.queue, sizeof url.queue);
  Check(queue <= kq::platform::PortUrl::kMaxQueue);
  Check((queue >= 1) == (url.scheme == PortScheme::kCups || url.scheme == PortScheme::kIpp));
  if (url.scheme == PortScheme::kCups) {
    Check(host == 0 && url.port == 0);
    return 0;
  }
  Check(host >= 1 && host <= kq::platform::PortUrl::kMaxHost);
  Check(url.port >= 1);
  Check(text.find("://") != std::string::npos);
  return 0;
}
