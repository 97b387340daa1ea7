/*
 * Builds an Options from the argument list and stops at the first bad option with a message.
 * ParseOptions starts Parse at depth 0; for --config Parse calls ReadConfig, which turns each line
 * into a short argument list and hands it back to Parse. All levels write into the same Options,
 * so files and arguments act in the order they stand: a later single value replaces an earlier
 * one, while devices, maps and origins add up.
 */
#include "tools/kq-serve/options.h"

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "tools/common/http_server.h"
#include "tools/kq-serve/families.h"

namespace kqserve {
namespace {

constexpr int kMinPollMs = 50;
// The command line is depth 0 and each file adds one, so four files may nest and a --config inside
// the fourth is refused. This also ends a file that names itself.
constexpr int kMaxConfigDepth = 4;
constexpr long kMinHeaderTimeMs = 50;

// Writes *out only on success. Empty text is refused first, as strtol would give 0 for it with
// nothing left over; the test of *end refuses trailing characters, as in "500ms".
bool ParseNumber(const std::string& text, long low, long high, long* out) {
  if (text.empty()) return false;
  // strtol sets errno on overflow but does not clear it on success, so an older error would look
  // like a failure here.
  errno = 0;
  char* end = nullptr;
  const long v = std::strtol(text.c_str(), &end, 10);
  if (errno != 0 || *end != '\0' || v < low || v > high) return false;
  *out = v;
  return true;
}

using kq::tools::AsciiLower;

// NAME=PORT,FAMILY[,SETTINGS]; the settings may hold commas of their own ("9600,N,8,1").
bool ParseDevice(const std::string& text, Options* o, std::string* error) {
  const std::size_t eq = text.find('=');
  // Searching from the '=' keeps a comma in the name from being taken for the separator. In
  // front=COM2,vfd,9600,N,8,1 the '=' is at 5 and this comma at 10, which gives COM2; the next
  // comma, at 14, ends the family, and the rest is settings.
  const std::size_t comma = text.find(',', eq == std::string::npos ? 0 : eq);
  if (eq == std::string::npos || eq == 0 || comma == std::string::npos) {
    *error = "--device " + text + ": want NAME=PORT,FAMILY[,SETTINGS]";
    return false;
  }
  DeviceOption d;
  d.name = text.substr(0, eq);
  for (char c : d.name) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_') {
      *error = "--device " + text + ": a name is letters, digits, - and _";
      return false;
    }
  }
  d.port = text.substr(eq + 1, comma - eq - 1);
  const std::size_t next = text.find(',', comma + 1);
  d.family = AsciiLower(
      text.substr(comma + 1, next == std::string::npos ? std::string::npos : next - comma - 1));
  d.settings = next == std::string::npos ? "9600,N,8,1" : text.substr(next + 1);
  std::string variable;
  d.index = PortIndex(d.port, &variable);
  if (d.index == 0) {
    *error = "--device " + text + ": the port is COM1..COM9 or LPT1..LPT4";
    return false;
  }
  // Rebuilt from the index, so lpt2 (index 11) is kept as LPT2.
  d.port = (d.index <= 9 ? "COM" : "LPT") + std::to_string(d.index <= 9 ? d.index : d.index - 9);
  if (!KnownFamily(d.family)) {
    *error = "--device " + text + ": the family is one of " + FamilyList();
    return false;
  }
  // Compares with the devices taken so far, from files and arguments alike. Names must differ
  // because Service::Find returns the first match; a port may be shared unless both families use
  // it.
  for (const DeviceOption& other : o->devices) {
    if (other.name == d.name) {
      *error = "--device " + text + ": " + d.name + " is named twice";
      return false;
    }
    if (UsesPort(d.family) && UsesPort(other.family) && other.index == d.index) {
      *error = "--device " + text + ": " + d.port + " is " + other.name + "'s already";
      return false;
    }
  }
  o->devices.push_back(d);
  return true;
}

// scheme://host[:port], as a browser sends it in Origin.
bool ValidOrigin(const std::string& origin) {
  const std::size_t sep = origin.find("://");
  if (sep == std::string::npos || sep == 0 || origin.size() == sep + 3) return false;
  // A trailing slash is refused too: Security compares whole origins, and a browser sends none.
  return origin.find('/', sep + 3) == std::string::npos;
}

bool ReadConfig(const std::string& file, Options* o, std::string* error, int depth);

// On failure the options already taken stay in *o.
bool Parse(const std::vector<std::string>& args, Options* o, std::string* error, int depth) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    const bool has_value = i + 1 < args.size();
    auto value = [&]() -> const std::string& { return args[++i]; };
    if (a == "--test-clock") {
      o->test_clock = true;
      continue;
    }
    // The name is checked before the value, so a mistyped last option is reported as unknown, not
    // as lacking a value. An option added below has to be listed here too.
    if (a != "--listen" && a != "--device" && a != "--allow-origin" && a != "--token-file" &&
        a != "--poll" && a != "--config" && a != "--map" && a != "--test-header-time") {
      *error = "unknown option " + a;
      return false;
    }
    if (!has_value) {
      *error = a + " needs a value";
      return false;
    }
    // This moves i past the value, so it may run only once per option.
    const std::string& v = value();
    if (a == "--listen") {
      std::string host;
      std::uint16_t port = 0;
      if (!kq::tools::HttpServer::ParseListen(v, host, port)) {
        *error = "--listen " + v + ": want [HOST:]PORT";
        return false;
      }
      o->listen = v;
    } else if (a == "--device") {
      if (!ParseDevice(v, o, error)) return false;
    } else if (a == "--allow-origin") {
      if (!ValidOrigin(v)) {
        *error = "--allow-origin " + v + ": want scheme://host[:port]";
        return false;
      }
      // Stored in lower case because Security::AllowedOrigin folds only the request's origin.
      o->origins.push_back(AsciiLower(v));
    } else if (a == "--token-file") {
      o->token_file = v;
    } else if (a == "--poll") {
      long ms = 0;
      if (!ParseNumber(v, kMinPollMs, 3600000, &ms)) {
        *error = "--poll " + v + ": want milliseconds, at least " + std::to_string(kMinPollMs);
        return false;
      }
      o->poll_ms = static_cast<int>(ms);
    } else if (a == "--test-header-time") {
      long ms = 0;
      if (!ParseNumber(v, kMinHeaderTimeMs, 10000, &ms)) {
        *error = "--test-header-time " + v + ": want milliseconds, " +
                 std::to_string(kMinHeaderTimeMs) + " to 10000";
        return false;
      }
      o->header_time = std::chrono::milliseconds(ms);
    } else if (a == "--map") {
      const std::size_t eq = v.find('=');
      std::string variable;
      if (eq == std::string::npos || PortIndex(v.substr(0, eq), &variable) == 0 ||
          eq + 1 == v.size()) {
        *error = "--map " + v + ": want PORT=DEVICE (COM1..COM9 or LPT1..LPT4)";
        return false;
      }
      // Keeps the environment variable, not the port: LPT1=cups:till gives KQ_LPT1 and cups:till.
      // The first '=' splits, so the device may hold others.
      o->maps.emplace_back(variable, v.substr(eq + 1));
    } else if (a == "--config") {
      if (depth >= kMaxConfigDepth) {
        *error = "--config " + v + ": config files nested too deep";
        return false;
      }
      if (!ReadConfig(v, o, error, depth + 1)) return false;
    }
  }
  return true;
}

// One option a line, "--name value" or "--name=value"; '#' starts a comment.
bool ReadConfig(const std::string& file, Options* o, std::string* error, int depth) {
  std::ifstream in(file);
  if (!in) {
    *error = "cannot read config " + file;
    return false;
  }
  int number = 0;
  for (std::string line; std::getline(in, line);) {
    ++number;
    const std::size_t hash = line.find('#');
    if (hash != std::string::npos) line.erase(hash);
    const std::size_t start = line.find_first_not_of(" \t\r");
    if (start == std::string::npos) continue;
    line = line.substr(start, line.find_last_not_of(" \t\r") - start + 1);
    std::vector<std::string> words;
    // The first blank or '=' ends the name, so --device=front=COM1,vfd becomes --device and
    // front=COM1,vfd. Without a separator the name stands alone, as --test-clock needs.
    const std::size_t split = line.find_first_of(" \t=");
    words.push_back(line.substr(0, split));
    if (split != std::string::npos) {
      const std::size_t rest = line.find_first_not_of(" \t", split + 1);
      words.push_back(rest == std::string::npos ? "" : line.substr(rest));
    }
    // Each level puts its own place in front, so an error in a nested file reads a.conf:3:
    // b.conf:7: and then the message.
    if (!Parse(words, o, error, depth)) {
      *error = file + ":" + std::to_string(number) + ": " + *error;
      return false;
    }
  }
  return true;
}

}  // namespace

// Fixed text: the families and defaults are repeated here by hand and have to follow a change to
// either.
const char* Usage() {
  return "usage: kq-serve [--listen [HOST:]PORT] [--device NAME=PORT,FAMILY[,SETTINGS]]...\n"
         "                [--map PORT=DEVICE]... [--allow-origin ORIGIN]... [--token-file FILE]\n"
         "                [--poll MS] [--config FILE]\n"
         "  --listen        where to listen (default 127.0.0.1:8910)\n"
         "  --device        a device: PORT is COM1..COM9 or LPT1..LPT4, FAMILY one of\n"
         "                  vfd lcd d304 p20 kq3 kq7 kq71 kq9 drawer, SETTINGS the line settings\n"
         "  --map           the device behind a port (a path, tcp://, rfc2217://, cups:QUEUE), as\n"
         "                  KQ_COMn / KQ_LPTn would name it\n"
         "  --allow-origin  a web page origin (http://host:port) allowed to call the service\n"
         "  --token-file    the token (default $XDG_STATE_HOME/kq-serve/token, made when missing)\n"
         "  --poll          status poll interval in milliseconds (default 1000)\n"
         "  --config        a file of these options, one a line; # starts a comment\n";
}

// Takes exactly four characters in any case, so COM10 gives 0. The LPT ports follow the nine COM
// ones: LPT4 is 9 + 4 = 13. *variable is left alone when the result is 0.
int PortIndex(const std::string& name, std::string* variable) {
  const std::string upper = [&] {
    std::string u = name;
    for (char& c : u) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return u;
  }();
  if (upper.size() == 4 && upper.compare(0, 3, "COM") == 0 && upper[3] >= '1' && upper[3] <= '9') {
    *variable = "KQ_COM" + upper.substr(3);
    return upper[3] - '0';
  }
  if (upper.size() == 4 && upper.compare(0, 3, "LPT") == 0 && upper[3] >= '1' && upper[3] <= '4') {
    *variable = "KQ_LPT" + upper.substr(3);
    return 9 + (upper[3] - '0');
  }
  return 0;
}

bool ParseOptions(const std::vector<std::string>& args, Options* options, std::string* error) {
  return Parse(args, options, error, 0);
}

}  // namespace kqserve
