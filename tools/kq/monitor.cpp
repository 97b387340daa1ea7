// kq monitor PORT [--seconds S] [--hex] [--send HEX]: what a device sends, as it arrives.
//
// The port is opened as --map or its variable names it; the --send bytes go out first, then
// every read that brought something is one line: the seconds since the start, then the bytes
// as text (anything not printable escaped, so a line stays a line) or as hex pairs. It ends at
// Ctrl-C (or SIGTERM) or after S seconds.
#include <signal.h>
#include <time.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "include/kq.h"
#include "tools/kq/call.h"
#include "tools/kq/commands.h"

namespace kqtool {
namespace {

// Reads return at once with what has arrived; between empty reads the monitor sleeps this long,
// which is also how late a line may be.
constexpr long kPollNs = 5 * 1000 * 1000;
constexpr int kReadChunk = 4096;

volatile sig_atomic_t stop_requested = 0;

void RequestStop(int) { stop_requested = 1; }

double Seconds() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

std::string AsHex(const unsigned char* data, int size) {
  std::string hex = Hex(data, static_cast<std::size_t>(size)), out;
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    if (i > 0) out += ' ';
    out.append(hex, i, 2);
  }
  return out;
}

std::string AsText(const unsigned char* data, int size) {
  std::string out;
  for (int i = 0; i < size; ++i) {
    const unsigned char c = data[i];
    if (c == '\r') {
      out += "\\r";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == '\\') {
      out += "\\\\";
    } else if (c < 0x20 || c >= 0x7F) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\x%02x", c);
      out += escaped;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

int Usage(const std::string& why) {
  std::cerr << "kq: monitor: " << why << "\n"
            << "usage: kq [--map PORT=DEVICE] [--settings S] monitor PORT [--seconds S] [--hex] "
               "[--send HEX]\n";
  return kExitUsage;
}

}  // namespace

int Monitor(const std::vector<std::string>& words, Session& session) {
  int port = 0;
  double seconds = -1;
  bool hex = false;
  std::vector<unsigned char> send;
  for (std::size_t i = 0; i < words.size(); ++i) {
    const std::string& w = words[i];
    const bool has_value = i + 1 < words.size();
    if (w == "--hex") {
      hex = true;
    } else if (w == "--seconds" && has_value) {
      char* end = nullptr;
      seconds = std::strtod(words[++i].c_str(), &end);
      if (*end != '\0' || !(seconds >= 0)) return Usage("--seconds takes a number of seconds");
    } else if (w == "--send" && has_value) {
      std::string bytes = words[++i];
      if (bytes.rfind("x:", 0) == 0) bytes = bytes.substr(2);
      std::string digits;
      for (char c : bytes) {
        if (c != ' ') digits += c;
      }
      if (!ParseHex(digits, &send)) return Usage("--send takes hex pairs, such as 1b76");
    } else if (port == 0 && w.rfind("--", 0) != 0) {
      std::string variable;
      port = PortOfName(w, &variable);
      if (port == 0 && (!ParseInt(w, &port) || port < kFirstPort || port > kLastPort)) {
        return Usage("'" + w + "' is not a port (COM1..COM9, LPT1..LPT4)");
      }
    } else {
      return Usage("cannot read '" + w + "'");
    }
  }
  if (port == 0) return Usage("which port?");
  if (!session.Reachable(port, "kq", /*any_device=*/true)) return kExitFailed;

  struct sigaction action {};
  action.sa_handler = RequestStop;
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
  const double start = Seconds();
  if (!send.empty() && KQSendPort(port, send.data(), static_cast<int>(send.size())) !=
                           static_cast<int>(send.size())) {
    std::cerr << "kq: " << PortName(port) << ": the --send bytes were not written whole\n";
  }
  unsigned char buffer[kReadChunk];
  while (stop_requested == 0 && (seconds < 0 || Seconds() - start < seconds)) {
    const int n = KQReadPort(port, buffer, kReadChunk);
    if (n <= 0) {
      const timespec pause{0, kPollNs};
      nanosleep(&pause, nullptr);
      continue;
    }
    char at[32];
    std::snprintf(at, sizeof at, "%.3f", Seconds() - start);
    std::cout << at << "  " << (hex ? AsHex(buffer, n) : AsText(buffer, n)) << std::endl;
  }
  return 0;
}

}  // namespace kqtool
