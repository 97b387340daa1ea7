#include "tools/kq-drawerd/drawers.h"

namespace kqd {

const char* LineName(Line line) {
  switch (line) {
    case Line::kDtr:
      return "DTR";
    case Line::kRts:
      return "RTS";
    case Line::kDsr:
      return "DSR";
    case Line::kCts:
      return "CTS";
    case Line::kDcd:
      return "DCD";
  }
  return "?";
}

bool SimulatedDrawer::BeginOpen() {
  open_ = true;
  opened_at_ = clock_.NowMs();
  return true;
}

bool SimulatedDrawer::ReadState(bool* open) {
  if (open_ && clock_.NowMs() - opened_at_ >= close_after_ms_) open_ = false;
  *open = open_;
  return true;
}

bool SerialDrawer::BeginOpen() {
  if (lines_.Set(pulse_, true)) return true;
  lines_.Set(pulse_, false);  // in case it half rose
  return false;
}

// Dropped whatever else happened: a line left high would keep the solenoid energised.
bool SerialDrawer::EndOpen() { return lines_.Set(pulse_, false); }

bool SerialDrawer::ReadState(bool* open) {
  bool high = false;
  if (!lines_.Get(sense_, &high)) return false;
  *open = high == open_high_;
  return true;
}

}  // namespace kqd
