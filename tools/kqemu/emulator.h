// The emulator's loop: the bytes the host sends go to the device model and its answers back on
// the line; the control socket's commands, the live page's fault changes and the stop signals
// are taken between reads. It runs until SIGTERM, SIGINT or `quit`, then writes the last output.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "tools/kqemu/devices/device.h"
#include "tools/kqemu/links/wire.h"
#include "tools/kqemu/options.h"
#include "tools/kqemu/view/view.h"

namespace kqemu {

class Emulator {
  using Clock = std::chrono::steady_clock;

 public:
  Emulator(const Options& options, std::unique_ptr<Device> device)
      : options_(options), device_(std::move(device)) {
    for (Fault f : options.faults) faults_.Set(f, true);
  }

  // `record` is a descriptor that receives every byte read from the line, or -1.
  int Run(Wire& wire, int control, int record);
  // The live page, when there is one, and the log it shows; the page's state is the device's
  // from here on, before its server takes a request.
  void Show(LiveView* view, const Log* log) {
    view_ = view;
    log_ = log;
    if (view_ != nullptr) view_due_ = view_->Update(*device_, faults_, *log_, true);
  }

 private:
  void Feed(const std::uint8_t* data, std::size_t size);
  // Reads and feeds what the host has sent until the line has been quiet for a moment, so that
  // a snapshot or the last output holds every byte sent before it was asked for.
  void Drain(Wire& wire, int record);
  // Writes what is waiting to go out: all of it, or with a reply gap one byte when its time
  // has come.
  void Send(Wire& wire);
  // How long poll may wait before the next paced byte is due, or -1 when none is waiting.
  int UntilNextByte() const;
  std::string Command(const std::string& line);
  void WriteOutput(bool final) { device_->WriteOutput(options_.out, final); }

  const Options& options_;
  std::unique_ptr<Device> device_;
  Faults faults_;
  std::vector<std::uint8_t> reply_;
  std::vector<std::uint8_t> outgoing_;
  bool quit_ = false;
  bool idle_pending_ = false;
  Clock::time_point last_input_{};
  Clock::time_point next_byte_{};
  LiveView* view_ = nullptr;
  const Log* log_ = nullptr;
  int view_due_ = -1;
  Wire* wire_ = nullptr;
  int record_ = -1;
};

}  // namespace kqemu
