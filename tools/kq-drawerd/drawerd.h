// kq-drawerd: the cash drawer driver behind the device "\\.\CSHDW0".
//
// The driver serves a Unix-domain stream socket. Each request is 14 bytes: a control code
// (32 bits, little-endian) and 10 input bytes. Each reply is 11 bytes: 1 when the request was
// carried out, 0 when it was refused, then 10 output bytes. Two codes are carried out:
//   0x222030  open the drawer
//   0x222034  read the drawer state: the first output byte is 1 while the drawer is open,
//             0 while it is closed
// Everything else is refused. This header holds the parts of the driver that do not touch the
// system: the options, the drawers and the request stream of one client.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace kqd {

inline constexpr std::uint32_t kOpenDrawerCode = 0x222030;
inline constexpr std::uint32_t kReadStateCode = 0x222034;
inline constexpr std::size_t kPayloadSize = 10;
inline constexpr std::size_t kRequestSize = 4 + kPayloadSize;
inline constexpr std::size_t kReplySize = 1 + kPayloadSize;
inline constexpr std::uint8_t kCarriedOut = 1;
inline constexpr std::uint8_t kRefused = 0;

class Clock {
 public:
  virtual ~Clock() = default;
  virtual std::int64_t NowMs() = 0;  // monotonic
  virtual void SleepMs(int ms) = 0;
};
Clock& SystemClock();

class Drawer {
 public:
  virtual ~Drawer() = default;
  // Opens the drawer; false when that could not be done.
  virtual bool Open() = 0;
  // Reads whether the drawer is open; false when that could not be read.
  virtual bool ReadState(bool* open) = 0;
};

// A drawer for tests and demonstrations: it opens on request and closes on its own after
// `close_after_ms`, or when `Close` is called (the driver calls it on SIGUSR1).
class SimulatedDrawer final : public Drawer {
 public:
  SimulatedDrawer(Clock& clock, std::int64_t close_after_ms)
      : clock_(clock), close_after_ms_(close_after_ms) {}
  bool Open() override;
  bool ReadState(bool* open) override;
  void Close() { open_ = false; }

 private:
  Clock& clock_;
  std::int64_t close_after_ms_;
  bool open_ = false;
  std::int64_t opened_at_ = 0;
};

enum class Line { kDtr, kRts, kDsr, kCts, kDcd };
const char* LineName(Line line);

// The modem lines of a serial drawer interface.
class ModemLines {
 public:
  virtual ~ModemLines() = default;
  // Raises (on) or drops an output line (DTR, RTS).
  virtual bool Set(Line line, bool on) = 0;
  // Reads an input line (DSR, CTS, DCD): high or low.
  virtual bool Get(Line line, bool* high) = 0;
};

// A drawer on a serial drawer interface: a pulse on an output line fires the drawer's solenoid,
// and an input line carries its open sensor.
class SerialDrawer final : public Drawer {
 public:
  SerialDrawer(ModemLines& lines, Clock& clock, Line pulse, int pulse_ms, Line sense,
               bool open_high)
      : lines_(lines),
        clock_(clock),
        pulse_(pulse),
        pulse_ms_(pulse_ms),
        sense_(sense),
        open_high_(open_high) {}
  bool Open() override;
  bool ReadState(bool* open) override;

 private:
  ModemLines& lines_;
  Clock& clock_;
  Line pulse_;
  int pulse_ms_;
  Line sense_;
  bool open_high_;
};

// Answers one request of kRequestSize bytes into `reply` (kReplySize bytes); true when it was
// carried out.
bool Answer(Drawer& drawer, const std::uint8_t* request, std::uint8_t* reply);

// The request stream of one client: bytes arrive in any pieces, each complete request is
// answered in turn.
class RequestStream {
 public:
  // What happened to the requests in one Feed, for the log.
  struct Counts {
    int opened = 0;
    int refused = 0;  // codes the driver does not know
    std::uint32_t last_refused_code = 0;
    int failed = 0;  // known requests the drawer could not carry out
    std::uint32_t last_failed_code = 0;
  };
  // Takes `size` bytes from the client and appends the replies of the requests they complete
  // to `replies`.
  Counts Feed(Drawer& drawer, const std::uint8_t* data, std::size_t size, std::string* replies);
  // Bytes of a request begun but not complete.
  std::size_t pending() const { return filled_; }

 private:
  std::uint8_t request_[kRequestSize] = {};
  std::size_t filled_ = 0;
};

struct Options {
  std::string socket;
  std::string group;  // empty: the socket keeps the driver's own group
  bool simulate = false;
  std::int64_t close_after_ms = 5000;
  std::string serial;
  Line pulse = Line::kDtr;
  int pulse_ms = 200;
  Line sense = Line::kDsr;
  bool open_high = true;
  bool verbose = false;  // -v: also log every connection
};

inline constexpr int kMaxPulseMs = 1000;

// Reads the command line (argv[0] is the program). False with a message in `error` when it
// cannot be used; `help` is set for --help.
bool ParseOptions(int argc, const char* const* argv, Options* options, std::string* error,
                  bool* help);
extern const char kUsage[];

}  // namespace kqd
