// The infrared adapter on a serial line: it listens at one speed, echoes the probe byte there and
// changes its speed on command; other bytes go out over the infrared link.
#include <algorithm>
#include <cstdio>

#include "tools/kqemu/devices/device.h"
#include "tools/kqemu/render/png.h"
#include "tools/kqemu/view/view_state.h"

namespace kqemu {
namespace {

// Bytes from the host pass through Receive, which rejects them unless the line speed equals the
// adapter's, and then one by one to Feed, a small state machine. Feed answers the probe, follows
// the three-byte speed command, and counts and keeps the rest as link traffic. Once a speed change
// is committed, the host has to switch too, through LineSpeed, before it is understood again.
// changed_ marks news for WriteOutput, which saves it and clears the flag.
constexpr std::uint8_t kProbe = 0x0F;         // echoed back at the adapter's speed
constexpr std::uint8_t kSpeedCommand = 0x07;  // 07 code 51: change speed
constexpr std::uint8_t kSpeedCommit = 0x51;

// Pairs the command's second byte, an ASCII digit, with its speed: 07 '6' 51 selects 115200.
struct SpeedCode {
  std::uint8_t code;
  unsigned baud;
};
constexpr SpeedCode kSpeedCodes[] = {
    {'2', 9600}, {'3', 19200}, {'4', 38400}, {'5', 57600}, {'6', 115200},
};

// How many bytes of the infrared link's traffic ir.txt keeps (the latest ones).
constexpr std::size_t kLinkKept = 4096;

class InfraredAdapter final : public Device {
 public:
  InfraredAdapter(Log* log, unsigned speed) : log_(log), speed_(speed) {}

  void Receive(const std::uint8_t* data, std::size_t size, const Faults& faults,
               std::vector<std::uint8_t>& reply) override {
    for (std::size_t i = 0; i < size; ++i) {
      const std::uint64_t position = position_++;
      // Tested for each byte because Feed may change speed_ midway: in 07 '6' 51 0F sent at 9600,
      // the 0F is already rejected.
      if (line_speed_ != speed_) {
        // At another speed the adapter sees no valid characters at all.
        log_->Unknown(position, data + i, 1);
        // A command cut by a speed mismatch must start again from 07.
        command_ = 0;
        continue;
      }
      Feed(data[i], position, faults, reply);
    }
  }

  void LineSpeed(unsigned baud) override { line_speed_ = baud; }

  bool Changed() const override { return changed_; }

  void View(ViewState& state) override {
    state.kind = ViewState::Kind::kInfrared;
    state.switches = {Fault::kSilent, Fault::kCtsOff};
    state.speed = speed_;
    state.lines = {"link " + std::to_string(link_total_) + " bytes"};
  }

  void WriteOutput(const std::string& dir, bool final) override {
    (void) final;
    std::string text =
        "speed " + std::to_string(speed_) + "\nlink " + std::to_string(link_total_) + " bytes";
    static constexpr char kHex[] = "0123456789ABCDEF";
    for (std::size_t i = 0; i < link_.size(); ++i) {
      // Sixteen bytes to a row; the break at i = 0 also ends the "link" line above.
      text += i % 16 == 0 ? '\n' : ' ';
      text += kHex[link_[i] >> 4];
      text += kHex[link_[i] & 15];
    }
    text += '\n';
    WriteFileAtomic(dir + "/ir.txt", std::vector<std::uint8_t>(text.begin(), text.end()));
    changed_ = false;
  }

 private:
  void Feed(std::uint8_t byte, std::uint64_t position, const Faults& faults,
            std::vector<std::uint8_t>& reply) {
    // Pending commands come before the probe test, so 0F right after 07 is taken as a speed code,
    // not echoed.
    if (command_ == 1) {
      const auto* code = std::find_if(std::begin(kSpeedCodes), std::end(kSpeedCodes),
                                      [&](const SpeedCode& c) { return c.code == byte; });
      if (code == std::end(kSpeedCodes)) {
        const std::uint8_t bytes[2] = {kSpeedCommand, byte};
        // The 07 came just before this byte, hence position - 1.
        log_->Unknown(position - 1, bytes, 2);
        command_ = 0;
        return;
      }
      // Held back until the commit byte; speed_ stays as it is if that byte is wrong.
      next_speed_ = code->baud;
      command_ = 2;
      return;
    }
    if (command_ == 2) {
      command_ = 0;
      if (byte != kSpeedCommit) {
        // The wrong byte is used up here, even if it is a probe or another 07.
        log_->Unknown(position, &byte, 1);
        return;
      }
      speed_ = next_speed_;
      changed_ = true;
      log_->Note("speed set to " + std::to_string(speed_));
      return;
    }
    if (byte == kProbe) {
      if (!faults.Has(Fault::kSilent)) reply.push_back(kProbe);
      return;
    }
    if (byte == kSpeedCommand) {
      command_ = 1;
      return;
    }
    ++link_total_;
    link_.push_back(byte);
    // Drops the oldest byte while link_total_ keeps counting: after 5000 bytes the total is 5000
    // and the last 4096 remain.
    if (link_.size() > kLinkKept) link_.erase(link_.begin());
    changed_ = true;
  }

  Log* log_;
  unsigned speed_;
  unsigned line_speed_ = 9600;
  unsigned next_speed_ = 0;
  int command_ = 0;  // 1: after 07, 2: after 07 and a speed code
  std::uint64_t position_ = 0;
  std::uint64_t link_total_ = 0;
  std::vector<std::uint8_t> link_;
  // Starts true, so the initial state is reported as new before any byte arrives.
  bool changed_ = true;
};

std::unique_ptr<Device> MakeInfrared(const DeviceOptions& options) {
  return std::make_unique<InfraredAdapter>(options.log, options.ir_speed);
}

}  // namespace

KQEMU_DEVICE(ir, "infrared adapter with speed negotiation (--ir-speed BAUD)", MakeInfrared);

}  // namespace kqemu
