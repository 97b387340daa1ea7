/*
 * Turns the argument list into an Options in one pass from left to right, so a repeated option
 * keeps its last value. Values are checked as they are met; the rules that span several options
 * are checked once the list has ended. All of it works on a local copy that is handed over at the
 * end, so after a failure or a call for help the caller's Options is as it was.
 */
#include "tools/kq-drawerd/options.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace kqd {
namespace {

// A name of the other direction counts as unknown: with `output` true, "cts" finds no match
// although it is in the table. `line` is written only on a match.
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

const char kUsage[] =
    "usage: kq-drawerd --socket PATH [--group NAME] [-v] --simulate [--close-after SECONDS]\n"
    "                  [--pulse-ms N]\n"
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
    // An option with a value must be listed here, or its branch below would get a null `value`.
    // The next argument is taken whatever it looks like: in `--socket --help`, the path is
    // "--help".
    const bool takes_value = arg == "--socket" || arg == "--group" || arg == "--close-after" ||
                             arg == "--serial" || arg == "--pulse" || arg == "--pulse-ms" ||
                             arg == "--sense";
    const char* value = nullptr;
    if (takes_value) {
      if (i + 1 >= argc) return fail(arg + " needs a value");
      value = argv[++i];
    }
    // Ends the parse at once: `--help --bogus` shows the usage, while `--bogus --help` has already
    // failed.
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
      // Refuses text without a number, text after it ("5s") and range errors. The negated
      // comparison also catches NaN, for which `seconds < 0` would be false.
      if (end == value || *end != '\0' || errno != 0 || !(seconds >= 0) || seconds > 86400) {
        return fail(std::string("--close-after takes seconds from 0 to 86400, not '") + value +
                    "'");
      }
      // Rounded to the nearest millisecond: 2.5 becomes 2500, and 0.0004 becomes 0.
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
  // The two sides are equal when both are given (true, true) or neither is (false, false). An
  // empty DEVICE counts as not given.
  if (o.simulate == !o.serial.empty()) return fail("give one of --simulate and --serial DEVICE");
  *options = o;
  return true;
}

}  // namespace kqd
