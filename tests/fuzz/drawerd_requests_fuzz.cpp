// Feeds arbitrary bytes from three clients, in arbitrary pieces and with the clock moving, to
// the drawer driver's service. Beyond memory errors it checks what clients rely on: one 11-byte
// reply per complete 14-byte request once every pulse has ended, a flag of 0 or 1, only the state
// request writing an output byte (0 or 1), and no pulse begun while another is in progress.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "tools/kq-drawerd/log.h"
#include "tools/kq-drawerd/service.h"

namespace {

void Check(bool condition) {
  if (!condition) std::abort();
}

class FuzzClock final : public kqd::Clock {
 public:
  std::int64_t NowMs() override { return now; }
  std::int64_t now = 0;
};

// A simulated drawer that counts its pulses and checks they do not overlap.
class CountingDrawer final : public kqd::Drawer {
 public:
  bool BeginOpen() override {
    Check(!pulsing);
    pulsing = true;
    return true;
  }
  bool EndOpen() override {
    Check(pulsing);
    pulsing = false;
    return true;
  }
  int PulseMs() const override { return 200; }
  bool ReadState(bool* open) override {
    *open = pulsing;
    return true;
  }
  bool pulsing = false;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  kqd::SetLogLevel(kqd::kSilent);
  FuzzClock clock;
  CountingDrawer drawer;
  kqd::Seam seam;
  kqd::Service service(drawer, clock, seam);
  std::size_t payload[3] = {}, replies[3] = {};
  for (int id = 0; id < 3; ++id) service.Add(id);
  auto take = [&](int id) {
    const std::string out = service.TakeReplies(id);
    Check(out.size() % kqd::kReplySize == 0);
    for (std::size_t i = 0; i < out.size(); i += kqd::kReplySize) {
      const auto flag = static_cast<std::uint8_t>(out[i]);
      const auto state = static_cast<std::uint8_t>(out[i + 1]);
      Check(flag == kqd::kCarriedOut || flag == kqd::kRefused);
      Check(state <= 1 && (flag == kqd::kCarriedOut || state == 0));
      for (std::size_t j = 2; j < kqd::kReplySize; ++j) Check(out[i + j] == 0);
    }
    replies[id] += out.size() / kqd::kReplySize;
  };
  // The first byte of each piece: its length (low 5 bits), its client, and whether the clock
  // moves past the pulse before it.
  std::size_t fed = 0;
  while (fed < size) {
    const std::uint8_t head = data[fed++];
    const std::size_t piece = std::min<std::size_t>(head & 31, size - fed);
    const int id = (head >> 5) % 3;
    if ((head & 0x80) != 0) {
      clock.now += 250;
      service.Tick();
    }
    service.Feed(id, data + fed, piece, [] { return true; });
    fed += piece;
    payload[id] += piece;
    for (int c = 0; c < 3; ++c) take(c);
  }
  service.Finish();
  for (int id = 0; id < 3; ++id) {
    take(id);
    Check(replies[id] == payload[id] / kqd::kRequestSize);
    Check(service.Unanswered(id) == payload[id] % kqd::kRequestSize);
  }
  Check(!drawer.pulsing);
  return 0;
}
