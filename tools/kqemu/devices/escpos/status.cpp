// Status and drawer: DLE EOT (status, answered the moment it arrives, also inside another
// command's data), DLE ENQ, DLE DC4 (pulse, and the functions without an answer), ESC p (drawer
// pulse), ESC v, ESC u, GS r (sensor and drawer status), GS a (automatic status back), GS I
// (printer ID).
#include "tools/kqemu/devices/escpos/escpos_printer.h"

namespace kqemu::escpos {

void EscposPrinter::RealTimeCommand() {
  const Bytes& c = realtime_;
  if (c[1] == kEot && c[2] >= 1 && c[2] <= 4) return Answer({StatusByte(c[2])});
  if (c[1] == kDc4 && c[2] == 1) return KickDrawer(c[3], c[4] * 100, c[4] * 100);  // 100 ms units
  Skipped(KindName(c), realtime_start_, c.size(), "");
}

// DLE EOT, ENQ and DC4 have been acted on as they came (RealTime); here they are only read.
void EscposPrinter::RealTimeRead(const Bytes& c) { (void)c; }

// ESC p m t1 t2: t1, t2 in 2 ms units.
void EscposPrinter::DrawerPulse(const Bytes& c) { KickDrawer(c[2], c[3] * 2, c[4] * 2); }

void EscposPrinter::StatusQuery(const Bytes& c) {
  const int n = c.size() > 2 ? c[2] : 0;
  const auto drawer = static_cast<std::uint8_t>(DrawerOpen() ? 0x01 : 0x00);
  if (c[0] == kEsc) return Answer({c[1] == 'v' ? RollSensorByte() : drawer});  // ESC v, ESC u
  if (n == 1 || n == '1') return Answer({RollSensorByte()});
  if (n == 2 || n == '2') return Answer({drawer});
  SkipWhy("");
}

void EscposPrinter::AutomaticStatusSetting(const Bytes& c) {
  asb_mask_ = c[2] & 0x0F;
  asb_sent_ = false;
  if (asb_mask_ != 0) AutomaticStatus(*faults_, *pending_reply_);
}

void EscposPrinter::PrinterIdQuery(const Bytes& c) { PrinterId(c[2]); }

bool EscposPrinter::Offline() const {
  return Has(Fault::kOffline) || Has(Fault::kCoverOpen) || Has(Fault::kPaperOut);
}

// DLE EOT n: bits 1 and 4 are always set.
std::uint8_t EscposPrinter::StatusByte(int n) const {
  std::uint8_t b = 0x12;
  switch (n) {
    case 1:  // printer: drawer pin 3, offline
      if (DrawerOpen()) b |= 0x04;
      if (Offline()) b |= 0x08;
      break;
    case 2:  // offline cause: cover open, stopped at paper end
      if (Has(Fault::kCoverOpen)) b |= 0x04;
      if (Has(Fault::kPaperOut)) b |= 0x20;
      break;
    case 3:  // errors: none
      break;
    case 4:  // paper sensors: near end, end (an empty roll is past its near-end mark too)
      if (Has(Fault::kPaperLow) || Has(Fault::kPaperOut)) b |= 0x0C;
      if (Has(Fault::kPaperOut)) b |= 0x60;
      break;
  }
  return b;
}

// GS r 1 and ESC v: near end in bits 0 and 1, end in bits 2 and 3.
std::uint8_t EscposPrinter::RollSensorByte() const {
  std::uint8_t b = 0;
  if (Has(Fault::kPaperLow) || Has(Fault::kPaperOut)) b |= 0x03;
  if (Has(Fault::kPaperOut)) b |= 0x0C;
  return b;
}

// The four bytes of automatic status back.
std::array<std::uint8_t, 4> EscposPrinter::AsbStatus() const {
  std::array<std::uint8_t, 4> s{0x10, 0x00, 0x00, 0x00};
  if (DrawerOpen()) s[0] |= 0x04;
  if (Offline()) s[0] |= 0x08;
  if (Has(Fault::kCoverOpen)) s[0] |= 0x20;
  s[2] = RollSensorByte();
  return s;
}

// Sends the status when GS a has just enabled it, or when an item it watches has changed.
void EscposPrinter::AutomaticStatus(const Faults& faults, Bytes& reply) {
  faults_ = &faults;
  if (asb_mask_ == 0) return;
  const std::array<std::uint8_t, 4> now = AsbStatus();
  auto watched = [this](const std::array<std::uint8_t, 4>& s) {
    std::array<std::uint8_t, 4> w{};
    if (asb_mask_ & 0x01) w[0] |= s[0] & 0x04;
    if (asb_mask_ & 0x02) w[0] |= s[0] & 0x08;
    if (asb_mask_ & 0x04) {
      w[0] |= s[0] & 0x20;
      w[1] = s[1];
    }
    if (asb_mask_ & 0x08) w[2] = s[2];
    return w;
  };
  if (asb_sent_ && watched(now) == watched(asb_last_)) return;
  asb_sent_ = true;
  asb_last_ = now;
  reply.insert(reply.end(), now.begin(), now.end());
}

void EscposPrinter::Answer(std::initializer_list<std::uint8_t> bytes) {
  pending_reply_->insert(pending_reply_->end(), bytes.begin(), bytes.end());
}

void EscposPrinter::PrinterId(int n) {
  auto text = [this](const std::string& s) {
    pending_reply_->push_back(0x5F);
    pending_reply_->insert(pending_reply_->end(), s.begin(), s.end());
    pending_reply_->push_back(0x00);
  };
  switch (n) {
    case 1:
    case '1':  // model
      return Answer({0x20});
    case 2:
    case '2':  // type: autocutter, no multi-byte characters
      return Answer({0x02});
    case 3:
    case '3':  // firmware version
      return Answer({0x10});
    case 'A':
      return text("1.00 KQEMU");
    case 'B':
      return text("KQ");
    case 'C':
      return text(width_ >= 576 ? "KQEMU ESCPOS 80" : "KQEMU ESCPOS 58");
    case 'D':
      return text("KQEMU0001");
    case 'E':
      return text("PC437");
    default:
      return SkipWhy("no such ID " + std::to_string(n));
  }
}

}  // namespace kqemu::escpos
