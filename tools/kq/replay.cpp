// kq replay: the bytes a trace recorded as sent, sent again to the same ports at the recorded
// offsets from the first one.
#include <errno.h>
#include <time.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <set>
#include <sstream>

#include "include/kq.h"
#include "tools/kq/call.h"
#include "tools/kq/commands.h"

namespace kqtool {
namespace {

std::uint64_t NowUs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::uint64_t>(ts.tv_sec) * 1000000u +
         static_cast<std::uint64_t>(ts.tv_nsec) / 1000u;
}

void SleepUntil(std::uint64_t when_us) {
  for (;;) {
    std::uint64_t now = NowUs();
    if (now >= when_us) return;
    std::uint64_t left = when_us - now;
    timespec ts{static_cast<time_t>(left / 1000000u), static_cast<long>((left % 1000000u) * 1000)};
    nanosleep(&ts, nullptr);
  }
}

}  // namespace

// Transfers of ports that are neither mapped nor named by their variable are skipped and counted;
// nothing replayed at all is a failure, with the mapping it needed.
int Replay(const std::string& path, const Options& /*options*/, Session& session) {
  std::ifstream in(path);
  if (!in) {
    std::cerr << "kq: cannot read trace " << path << ": " << std::strerror(errno) << "\n";
    return kExitUsage;
  }
  std::string line;
  int number = 0, sent = 0, skipped = 0, failed = 0;
  std::set<std::string> unmapped;
  bool started = false;
  std::uint64_t first_us = 0, start_us = 0;
  while (std::getline(in, line)) {
    ++number;
    std::istringstream words(line);
    std::string time_text, port_name, direction, hex;
    if (!(words >> time_text >> port_name >> direction)) continue;
    words >> hex;
    std::vector<unsigned char> bytes;
    char* end = nullptr;
    errno = 0;
    // Microseconds as digits only: strtoull would take "-5" as a time near the end of time.
    unsigned long long at = std::strtoull(time_text.c_str(), &end, 10);
    if (time_text[0] < '0' || time_text[0] > '9' || errno != 0 || *end != '\0' ||
        (direction != "out" && direction != "in") || !ParseHex(hex, &bytes)) {
      std::cerr << "kq: " << path << ":" << number << ": not a trace line\n";
      return kExitUsage;
    }
    if (direction != "out") continue;
    std::string variable;
    const int port = PortOfName(port_name, &variable);
    if (!session.Reachable(port, "kq")) {
      ++skipped;
      unmapped.insert(port_name);
      continue;
    }
    if (!started) {
      started = true;
      first_us = at;
      start_us = NowUs();
    }
    SleepUntil(start_us + (at > first_us ? at - first_us : 0));  // an earlier time: at once
    int n = KQSendPort(port, bytes.data(), static_cast<int>(bytes.size()));
    if (n != static_cast<int>(bytes.size())) ++failed;
    ++sent;
  }
  std::cout << "replayed " << sent << " transfer" << (sent == 1 ? "" : "s");
  if (skipped > 0) std::cout << ", skipped " << skipped << " of ports not mapped";
  if (failed > 0) std::cout << ", " << failed << " not written whole";
  std::cout << "\n";
  if (sent == 0) {
    if (unmapped.empty()) {
      std::cerr << "kq: nothing replayed: " << path << " records nothing sent\n";
    } else {
      std::string names, maps;
      for (const std::string& name : unmapped) {
        names += (names.empty() ? "" : ", ") + name;
        maps += " --map " + name + "=DEVICE";
      }
      std::cerr << "kq: nothing replayed: the trace's ports (" << names
                << ") are not mapped; give them as in: kq" << maps << " replay " << path << "\n";
    }
    return kExitFailed;
  }
  return failed > 0 ? kExitFailed : 0;
}

}  // namespace kqtool
