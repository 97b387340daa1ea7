// Feeds arbitrary bytes to the settings-string parser. Beyond memory errors it checks what callers
// rely on: a string that is refused leaves the record untouched, and one that is taken leaves
// every field within its range.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "platform/platform.h"

namespace {

using kq::platform::LineSettings;
using kq::platform::Parity;
using kq::platform::StopBits;

void Check(bool condition) {
  if (!condition) std::abort();
}

LineSettings Start() {
  LineSettings s;
  s.baud = 1200;
  s.data_bits = 7;
  s.parity = Parity::kOdd;
  s.stop_bits = StopBits::kTwo;
  s.xon_xoff_out = true;
  s.dtr_control = kq::platform::kLineHandshake;
  s.rts_control = kq::platform::kLineToggle;
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The parser takes a zero-terminated string; an embedded zero ends it, as it would for a caller.
  const std::string text(reinterpret_cast<const char*>(data), size);
  LineSettings s = Start();
  const bool ok = kq::platform::ParseLineSettings(text.c_str(), &s);
  if (!ok) {
    Check(s == Start());
    return 0;
  }
  Check(s.baud >= 1);
  Check(s.data_bits >= 5 && s.data_bits <= 8);
  Check(s.parity <= Parity::kSpace);
  Check(s.stop_bits <= StopBits::kTwo);
  Check(s.dtr_control <= kq::platform::kLineHandshake);
  Check(s.rts_control <= kq::platform::kLineToggle);
  // The same string gives the same record.
  LineSettings again = Start();
  Check(kq::platform::ParseLineSettings(text.c_str(), &again) && again == s);
  return 0;
}
