// Feeds arbitrary bodies to the live view's reader of fault requests. Beyond memory errors it
// checks that a name it reads is written back by JsonString into a body it reads the same again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "tools/common/view_server.h"

namespace {

void Check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string body(reinterpret_cast<const char*>(data), size);
  std::string name;
  bool on = false;
  (void)kq::tools::JsonMember(body, "on", on);
  if (!kq::tools::JsonMember(body, "name", name)) return 0;
  std::string again;
  Check(kq::tools::JsonMember("{\"name\": " + kq::tools::JsonString(name) + "}", "name", again));
  Check(again == name);
  return 0;
}
