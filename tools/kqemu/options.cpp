#include "tools/kqemu/options.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "tools/kqemu/links/tcp_listener.h"

namespace kqemu {
namespace {

// The options that take a value, with what they do; the usage text lists them, and any other
// word starting with "--" is refused as unknown.
struct OptionHelp {
  const char* name;
  const char* value;
  const char* help;
};
constexpr OptionHelp kValueOptions[] = {
    {"--link", "PATH", "a symbolic link to the pty, made at start and removed at exit"},
    {"--out", "DIR", "where the device writes its output (default .)"},
    {"--fault", "NAME", "start with this fault; may be given more than once"},
    {"--control", "PATH", "a Unix socket for: fault NAME on|off, snapshot, quit"},
    {"--rfc2217", "PORT", "serve RFC 2217 on 127.0.0.1:PORT instead of a pty"},
    {"--tcp", "[HOST:]PORT", "serve a raw TCP port instead of a pty (host 127.0.0.1)"},
    {"--ir-speed", "BAUD", "the infrared adapter's speed"},
    {"--record", "PATH", "append every byte read from the line to PATH"},
    {"--reply-gap", "MS", "send replies one byte at a time, MS apart"},
    {"--http", "[HOST:]PORT", "serve a live page of the device (host 127.0.0.1)"},
    {"--frame-origin", "ORIGIN", "the one origin whose pages may frame the live page"},
    {"--width", "DOTS", "escpos: the paper's width in dots (576, or 384 for 58 mm)"},
    {"--drawer-close-after", "S", "escpos: the kicked drawer closes after S seconds (default 5)"},
};

bool TakesValue(const std::string& arg) {
  for (const OptionHelp& o : kValueOptions) {
    if (arg == o.name) return true;
  }
  return false;
}

}  // namespace

int Usage(const char* why) {
  std::FILE* out = why == nullptr ? stdout : stderr;
  if (why != nullptr) std::fprintf(out, "kqemu: %s\n", why);
  std::fprintf(out,
               "usage: kqemu DEVICE [--link PATH] [--out DIR] [--fault NAME]... [--control PATH]\n"
               "             [--rfc2217 PORT] [--ir-speed BAUD] [--record PATH] [--reply-gap MS]\n"
               "             [--tcp [HOST:]PORT] [--http [HOST:]PORT] [--width DOTS]\n"
               "             [--frame-origin ORIGIN] [--drawer-close-after S]\n"
               "options:\n");
  for (const OptionHelp& o : kValueOptions) {
    const std::string option = std::string(o.name) + " " + o.value;
    std::fprintf(out, "  %-32s %s\n", option.c_str(), o.help);
  }
  std::fprintf(out,
               "  --help                           this text\n"
               "  --version                        the program's name and version\n"
               "faults: paper-out paper-low cover-open drawer-open offline silent cts-off "
               "bad-checksum\n"
               "devices:\n");
  for (const std::string& line : DeviceNames()) std::fprintf(out, "  %s\n", line.c_str());
  return why == nullptr ? 0 : 2;
}

namespace {

bool ParseNumber(const char* text, long low, long high, long& value) {
  char* end = nullptr;
  errno = 0;
  value = std::strtol(text, &end, 10);
  return errno == 0 && end != text && *end == '\0' && value >= low && value <= high;
}

}  // namespace

int ParseArgs(int argc, char** argv, Options& options) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    auto value = [&](const char*& out) {
      if (i + 1 >= argc) return false;
      out = argv[++i];
      return true;
    };
    const char* v = nullptr;
    if (arg == "--help" || arg == "-h") return Usage(nullptr);
    if (arg.rfind("--", 0) != 0) {
      if (!options.device.empty()) return Usage("one device only");
      options.device = arg;
      continue;
    }
    if (!TakesValue(arg)) return Usage(("unknown option " + arg).c_str());
    if (!value(v)) return Usage((arg + " needs a value").c_str());
    if (arg == "--link") {
      options.link = v;
    } else if (arg == "--out") {
      options.out = v;
    } else if (arg == "--control") {
      options.control = v;
    } else if (arg == "--fault") {
      Fault fault;
      if (!FaultFromName(v, fault)) return Usage(("unknown fault " + std::string(v)).c_str());
      options.faults.push_back(fault);
    } else if (arg == "--rfc2217") {
      if (!ParseNumber(v, 0, 65535, options.rfc2217_port)) return Usage("bad --rfc2217 port");
    } else if (arg == "--tcp") {
      std::string why;
      if (!TcpListener::ParseAddress(v, options.tcp_host, options.tcp_port, why))
        return Usage(("bad --tcp address '" + std::string(v) + "': " + why).c_str());
    } else if (arg == "--width") {
      long width = 0;
      if (!ParseNumber(v, 8, 4096, width)) return Usage("bad --width");
      options.width = static_cast<int>(width);
    } else if (arg == "--drawer-close-after") {
      char* end = nullptr;
      options.drawer_close_after = std::strtod(v, &end);
      if (end == v || *end != '\0' || !(options.drawer_close_after >= 0) ||
          options.drawer_close_after > 86400)
        return Usage("bad --drawer-close-after");
    } else if (arg == "--ir-speed") {
      long speed = 0;
      if (!ParseNumber(v, 1, 4000000, speed)) return Usage("bad --ir-speed");
      options.ir_speed = static_cast<unsigned>(speed);
    } else if (arg == "--http") {
      options.http = v;
    } else if (arg == "--frame-origin") {
      options.frame_origin = v;
    } else if (arg == "--record") {
      options.record = v;
    } else if (arg == "--reply-gap") {
      if (!ParseNumber(v, 0, 10000, options.reply_gap_ms)) return Usage("bad --reply-gap");
    } else {
      return Usage(("unknown option " + arg).c_str());
    }
  }
  if (options.device.empty()) return Usage("no device named");
  return -1;
}

}  // namespace kqemu
