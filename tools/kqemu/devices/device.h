// The device side of the wire: one emulated device behind a pseudo-terminal or an RFC 2217 port.
#pragma once

#include <bitset>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace kqemu {

// Conditions a technician can set on a device, from the command line or the control socket.
enum class Fault : unsigned {
  kPaperOut,
  kPaperLow,
  kCoverOpen,
  kDrawerOpen,
  kOffline,
  kSilent,       // the device answers no query
  kCtsOff,       // CTS dropped (RFC 2217) or the device stops reading (pty)
  kBadChecksum,  // the KQ7 block check is answered wrong
  kCount
};

// The fault's command-line name ("paper-out") and back; FaultFromName returns false when unknown.
std::string_view FaultName(Fault fault);
bool FaultFromName(std::string_view name, Fault& fault);

class Faults {
 public:
  bool Has(Fault fault) const { return bits_.test(static_cast<unsigned>(fault)); }
  void Set(Fault fault, bool on) { bits_.set(static_cast<unsigned>(fault), on); }

 private:
  std::bitset<static_cast<unsigned>(Fault::kCount)> bits_;
};

// Reports bytes a device does not understand: their stream position and hex, one line to stderr.
// Tests and the fuzzer can silence it or collect the lines instead. A stream of garbage must not
// flood the terminal: a run reported the same as the one before is counted instead of repeated,
// a long run shows its first bytes only, and past a burst the lines are rate-limited (the number
// left out is reported when lines flow again). The last lines are kept for the live view.
class Log {
 public:
  explicit Log(std::string device) : device_(std::move(device)) {}
  ~Log() { Finish(); }
  // Writes what the repeat count and the rate limit still hold back.
  void Finish();
  // `position` is the offset of data[0] in the device's input stream.
  void Unknown(std::uint64_t position, const std::uint8_t* data, std::size_t size);
  void Note(const std::string& text);
  void SetQuiet(bool quiet) { quiet_ = quiet; }
  void Collect(std::vector<std::string>* lines) { lines_ = lines; }
  // The last lines written (at most kRecent), oldest first, and how many were ever written.
  static constexpr std::size_t kRecent = 50;
  const std::deque<std::string>& recent() const { return recent_; }
  std::uint64_t written() const { return written_; }

 private:
  void Emit(const std::string& line);
  void FlushRepeats();
  bool Admit();
  std::string device_;
  bool quiet_ = false;
  std::vector<std::string>* lines_ = nullptr;
  std::string last_bytes_;  // the hex of the last run reported
  std::uint64_t repeats_ = 0;
  std::uint64_t repeat_end_ = 0;
  double tokens_ = -1;  // the rate limit's budget of lines; < 0 before the first line
  std::chrono::steady_clock::time_point refilled_{};
  std::uint64_t dropped_ = 0;
  std::deque<std::string> recent_;
  std::uint64_t written_ = 0;
};

struct ViewState;

class Device {
 public:
  virtual ~Device() = default;
  // Bytes from the host in arrival order, split anywhere; reply bytes are appended to `reply`.
  virtual void Receive(const std::uint8_t* data, std::size_t size, const Faults& faults,
                       std::vector<std::uint8_t>& reply) = 0;
  // Called once when the line has been quiet for a moment after bytes arrived: a device whose
  // command is a prefix of a longer one (KQ7 ESC c) answers the short form here.
  virtual void Idle(const Faults& faults, std::vector<std::uint8_t>& reply) {
    (void)faults;
    (void)reply;
  }
  // Called on every pass of the emulator's loop (at least five times a second, and after a
  // control command): a device whose state changes by itself or with the faults (a drawer that
  // closes, automatic status back) answers here.
  virtual void Tick(const Faults& faults, std::vector<std::uint8_t>& reply) {
    (void)faults;
    (void)reply;
  }
  // A new host has connected (a TCP client after the one before hung up): what that one left
  // half sent is not the new one's.
  virtual void NewConnection() {}
  // The line speed the host set (pty termios or RFC 2217 SET-BAUDRATE); for the ir adapter.
  virtual void LineSpeed(unsigned baud) { (void)baud; }
  // Writes the output files into `dir`: after changes (final = false), on snapshot and at exit
  // (final = true: what is printed but not yet cut is written too).
  virtual void WriteOutput(const std::string& dir, bool final) = 0;
  // True when Receive changed what WriteOutput would write since the last WriteOutput.
  virtual bool Changed() const { return false; }
  // What the live view shows (kqemu --http); a model that shows nothing leaves it as it is.
  virtual void View(ViewState& state) { (void)state; }
};

// A device that takes its input one byte at a time and answers nothing on the line (the
// displays): Receive hands each byte to Feed, and Changed reports `changed_`, which the model sets
// when its picture changes and clears when WriteOutput has written it.
class ByteFedDevice : public Device {
 public:
  void Receive(const std::uint8_t* data, std::size_t size, const Faults& faults,
               std::vector<std::uint8_t>& reply) final {
    (void)faults;
    (void)reply;
    for (std::size_t i = 0; i < size; ++i) Feed(data[i]);
  }
  bool Changed() const override { return changed_; }

 protected:
  virtual void Feed(std::uint8_t byte) = 0;
  bool changed_ = true;
};

// Bytes a device does not understand that came one after another: they are reported together,
// as one run, once something the device understands follows.
class StrayRun {
 public:
  // Adds bytes that start at stream position `position`.
  void Add(std::uint64_t position, const std::uint8_t* data, std::size_t size) {
    if (bytes_.empty()) start_ = position;
    bytes_.insert(bytes_.end(), data, data + size);
  }
  // Reports the run, if there is one, and starts afresh.
  void Flush(Log& log) {
    if (bytes_.empty()) return;
    log.Unknown(start_, bytes_.data(), bytes_.size());
    bytes_.clear();
  }

 private:
  std::vector<std::uint8_t> bytes_;
  std::uint64_t start_ = 0;
};

// Everything a device factory is given.
struct DeviceOptions {
  Log* log = nullptr;              // never null when a factory is called
  std::vector<std::string> extra;  // device-specific options ("--ir-speed", "38400", ...)
  unsigned ir_speed = 9600;        // --ir-speed
  int width = 0;                  // --width: the paper's print width in dots; 0 for the model's own
  double drawer_close_after = 5;  // --drawer-close-after: seconds a kicked drawer stays open
};

using DeviceFactory = std::unique_ptr<Device> (*)(const DeviceOptions& options);

// Registers a device name; used through KQEMU_DEVICE at namespace scope in each model's file:
//   KQEMU_DEVICE(vfd, "2 x 20 VFD customer display", MakeVfd);
struct DeviceRegistration {
  DeviceRegistration(const char* name, const char* description, DeviceFactory factory);
};

std::unique_ptr<Device> MakeDevice(std::string_view name, const DeviceOptions& options);
// "name  description" lines for the usage text, sorted by name.
std::vector<std::string> DeviceNames();

#define KQEMU_DEVICE(id, description, factory) \
  static const ::kqemu::DeviceRegistration kqemu_device_##id(#id, description, factory)

}  // namespace kqemu
