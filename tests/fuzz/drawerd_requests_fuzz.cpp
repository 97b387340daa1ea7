// Feeds arbitrary client bytes, in arbitrary pieces, to the drawer driver's request stream.
// Beyond memory errors it checks what clients rely on: one 11-byte reply per complete 14-byte
// request, a flag of 0 or 1, and only the state request writing an output byte (0 or 1).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "tools/kq-drawerd/drawerd.h"

namespace {

void Check(bool condition) {
  if (!condition) std::abort();
}

class StepClock final : public kqd::Clock {
 public:
  std::int64_t NowMs() override { return now += 700; }
  void SleepMs(int ms) override { now += ms; }
  std::int64_t now = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  StepClock clock;
  kqd::SimulatedDrawer drawer(clock, 2000);
  kqd::RequestStream stream;
  std::size_t fed = 0;
  std::size_t replies = 0;
  std::size_t payload = 0;
  // The first byte of each piece is its length: the stream must not care how bytes arrive.
  while (fed < size) {
    const std::size_t piece = std::min<std::size_t>(data[fed] % 32, size - fed - 1);
    ++fed;
    std::string out;
    const kqd::RequestStream::Counts counts = stream.Feed(drawer, data + fed, piece, &out);
    fed += piece;
    payload += piece;
    Check(out.size() % kqd::kReplySize == 0);
    int refused = 0;
    for (std::size_t i = 0; i < out.size(); i += kqd::kReplySize) {
      const auto flag = static_cast<std::uint8_t>(out[i]);
      const auto state = static_cast<std::uint8_t>(out[i + 1]);
      Check(flag == kqd::kCarriedOut || flag == kqd::kRefused);
      Check(state <= 1 && (flag == kqd::kCarriedOut || state == 0));
      for (std::size_t j = 2; j < kqd::kReplySize; ++j) Check(out[i + j] == 0);
      if (flag == kqd::kRefused) ++refused;
    }
    // The simulated drawer carries out every request it knows: each refusal is an unknown code,
    // and the log's counts say so.
    Check(counts.failed == 0 && counts.refused == refused);
    Check(counts.opened <= static_cast<int>(out.size() / kqd::kReplySize) - refused);
    replies += out.size() / kqd::kReplySize;
  }
  Check(replies == payload / kqd::kRequestSize);
  Check(stream.pending() == payload % kqd::kRequestSize);
  return 0;
}
