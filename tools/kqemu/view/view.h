// kqemu --http: the live page of the emulated device.
//
// The emulator's loop owns the device and its faults; the page's server runs on threads of its
// own. The loop hands the view the device's state (Update), and applies the fault changes the
// page asks for (TakeRequests) when wake_fd() is readable; a request is answered once the loop
// has applied it, so that a status query sent after the answer sees the new fault.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "tools/common/view_server.h"
#include "tools/kqemu/devices/device.h"
#include "tools/kqemu/view/view_state.h"

namespace kqemu {

class LiveView {
 public:
  // `out` is the device's output folder: the receipts' PNGs are served from it.
  LiveView(std::string device, std::string out);
  ~LiveView();

  // The one origin whose pages may frame the page, before Start; false when it is not one.
  bool AllowFraming(const std::string& origin) { return server_.AllowFraming(origin); }
  // `where` is "[HOST:]PORT".
  bool Start(const std::string& where, std::string& error);
  void Stop();
  std::string url() const { return server_.url(); }

  // Readable when the page asked for a fault change.
  int wake_fd() const { return wake_[0]; }
  // Applies the changes asked for; returns true when there were any. Each request is answered
  // once the next Update has put its change in the state.
  bool TakeRequests(Faults& faults);

  // Takes the device's state when something changed (`changed`, or the faults, or the log), at
  // most once every few milliseconds; returns how long until a held-back update is due, or -1.
  int Update(Device& device, const Faults& faults, const Log& log, bool changed);

 private:
  struct Snapshot {
    std::string json;
    Canvas paper;
    int width = 0, height = 0;
    std::vector<std::uint8_t> rgb;
    int receipts = 0;
    std::vector<Fault> switches;
  };
  struct FaultRequest {
    Fault fault;
    bool on;
    std::uint64_t id;
  };

  std::shared_ptr<const Snapshot> Current() const;
  kq::tools::ViewServer::Response SetFault(const std::string& body);
  kq::tools::ViewServer::Response Receipt(const std::string& rest) const;

  std::string device_;
  std::string out_;
  kq::tools::ViewServer server_;
  int wake_[2] = {-1, -1};

  mutable std::mutex mutex_;
  std::condition_variable applied_cv_;
  std::shared_ptr<const Snapshot> snapshot_;
  std::deque<FaultRequest> requests_;
  std::uint64_t next_id_ = 0;
  std::uint64_t applied_ = 0;
  bool stopping_ = false;

  // Loop side only.
  bool dirty_ = true;
  std::uint64_t taken_ = 0;     // the last request applied to the faults
  std::uint64_t answered_ = 0;  // the last request whose change is in the published state
  std::uint64_t version_ = 0;
  std::uint64_t log_written_ = ~std::uint64_t{0};
  unsigned fault_bits_ = ~0u;
  std::uint64_t signature_ = 0;  // of the last state published
  std::chrono::steady_clock::time_point last_{};
};

}  // namespace kqemu
