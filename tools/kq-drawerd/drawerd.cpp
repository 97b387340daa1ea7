#include "tools/kq-drawerd/drawerd.h"

#include <time.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace kqd {
namespace {

class MonotonicClock final : public Clock {
 public:
  std::int64_t NowMs() override {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
  }
  void SleepMs(int ms) override {
    timespec left{ms / 1000, static_cast<long>(ms % 1000) * 1000000L};
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
  }
};

std::uint32_t CodeOf(const std::uint8_t* request) {
  return static_cast<std::uint32_t>(request[0]) | static_cast<std::uint32_t>(request[1]) << 8 |
         static_cast<std::uint32_t>(request[2]) << 16 |
         static_cast<std::uint32_t>(request[3]) << 24;
}

bool ParseLine(const char* text, bool output, Line* line) {
  struct Name {
    const char* name;
    Line line;
    bool output;
  };
  static constexpr Name kNames[] = {{"dtr", Line::kDtr, true},
                                    {"rts", Line::kRts, true},
                                    {"dsr", Line::kDsr, false},
                                    {"cts", Line::kCts, false},
                                    {"dcd", Line::kDcd, false}};
  for (const Name& n : kNames) {
    if (n.output == output && std::strcmp(text, n.name) == 0) {
      *line = n.line;
      return true;
    }
  }
  return false;
}

}  // namespace

Clock& SystemClock() {
  static MonotonicClock clock;
  return clock;
}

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

bool SimulatedDrawer::Open() {
  open_ = true;
  opened_at_ = clock_.NowMs();
  return true;
}

bool SimulatedDrawer::ReadState(bool* open) {
  if (open_ && clock_.NowMs() - opened_at_ >= close_after_ms_) open_ = false;
  *open = open_;
  return true;
}

bool SerialDrawer::Open() {
  const bool raised = lines_.Set(pulse_, true);
  if (raised) clock_.SleepMs(pulse_ms_);
  // Dropped in any case: a line left high would keep the solenoid energised.
  const bool dropped = lines_.Set(pulse_, false);
  return raised && dropped;
}

bool SerialDrawer::ReadState(bool* open) {
  bool high = false;
  if (!lines_.Get(sense_, &high)) return false;
  *open = high == open_high_;
  return true;
}

bool Answer(Drawer& drawer, const std::uint8_t* request, std::uint8_t* reply) {
  std::memset(reply, 0, kReplySize);
  bool done = false;
  switch (CodeOf(request)) {
    case kOpenDrawerCode:
      done = drawer.Open();
      break;
    case kReadStateCode: {
      bool open = false;
      done = drawer.ReadState(&open);
      if (done) reply[1] = open ? 1 : 0;
      break;
    }
    default:
      break;
  }
  reply[0] = done ? kCarriedOut : kRefused;
  return done;
}

RequestStream::Counts RequestStream::Feed(Drawer& drawer, const std::uint8_t* data,
                                          std::size_t size, std::string* replies) {
  Counts counts;
  while (size > 0) {
    const std::size_t take = std::min(size, kRequestSize - filled_);
    std::memcpy(request_ + filled_, data, take);
    filled_ += take;
    data += take;
    size -= take;
    if (filled_ < kRequestSize) break;
    filled_ = 0;
    std::uint8_t reply[kReplySize];
    const std::uint32_t code = CodeOf(request_);
    const bool known = code == kOpenDrawerCode || code == kReadStateCode;
    if (!Answer(drawer, request_, reply) && known) {
      ++counts.failed;
      counts.last_failed_code = code;
    } else if (!known) {
      ++counts.refused;
      counts.last_refused_code = code;
    } else if (code == kOpenDrawerCode) {
      ++counts.opened;
    }
    replies->append(reinterpret_cast<const char*>(reply), kReplySize);
  }
  return counts;
}

const char kUsage[] =
    "usage: kq-drawerd --socket PATH [--group NAME] [-v] --simulate [--close-after SECONDS]\n"
    "       kq-drawerd --socket PATH [--group NAME] [-v] --serial DEVICE [--pulse dtr|rts]\n"
    "                  [--pulse-ms N] [--sense dsr|cts|dcd] [--sense-open-high|--sense-open-low]\n"
    "       kq-drawerd --help\n";

bool ParseOptions(int argc, const char* const* argv, Options* options, std::string* error,
                  bool* help) {
  Options o;
  *help = false;
  auto fail = [error](const std::string& message) {
    *error = message;
    return false;
  };
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const bool takes_value = arg == "--socket" || arg == "--group" || arg == "--close-after" ||
                             arg == "--serial" || arg == "--pulse" || arg == "--pulse-ms" ||
                             arg == "--sense";
    const char* value = nullptr;
    if (takes_value) {
      if (i + 1 >= argc) return fail(arg + " needs a value");
      value = argv[++i];
    }
    if (arg == "--help" || arg == "-h") {
      *help = true;
      return true;
    } else if (arg == "--socket") {
      o.socket = value;
    } else if (arg == "--group") {
      o.group = value;
    } else if (arg == "-v" || arg == "--verbose") {
      o.verbose = true;
    } else if (arg == "--simulate") {
      o.simulate = true;
    } else if (arg == "--close-after") {
      char* end = nullptr;
      errno = 0;
      const double seconds = std::strtod(value, &end);
      if (end == value || *end != '\0' || errno != 0 || !(seconds >= 0) || seconds > 86400) {
        return fail(std::string("--close-after takes seconds from 0 to 86400, not '") + value +
                    "'");
      }
      o.close_after_ms = static_cast<std::int64_t>(std::llround(seconds * 1000));
    } else if (arg == "--serial") {
      o.serial = value;
    } else if (arg == "--pulse") {
      if (!ParseLine(value, true, &o.pulse)) {
        return fail(std::string("--pulse takes dtr or rts, not '") + value + "'");
      }
    } else if (arg == "--pulse-ms") {
      char* end = nullptr;
      errno = 0;
      const long ms = std::strtol(value, &end, 10);
      if (end == value || *end != '\0' || errno != 0 || ms < 1 || ms > kMaxPulseMs) {
        return fail(std::string("--pulse-ms takes 1 to ") + std::to_string(kMaxPulseMs) +
                    ", not '" + value + "'");
      }
      o.pulse_ms = static_cast<int>(ms);
    } else if (arg == "--sense") {
      if (!ParseLine(value, false, &o.sense)) {
        return fail(std::string("--sense takes dsr, cts or dcd, not '") + value + "'");
      }
    } else if (arg == "--sense-open-high") {
      o.open_high = true;
    } else if (arg == "--sense-open-low") {
      o.open_high = false;
    } else {
      return fail("unknown argument '" + arg + "'");
    }
  }
  if (o.socket.empty()) return fail("--socket PATH is required");
  if (o.simulate == !o.serial.empty()) return fail("give one of --simulate and --serial DEVICE");
  *options = o;
  return true;
}

}  // namespace kqd
