// kq: calls the library's functions from a shell, for technicians and scripts.
//
//   kq list                                   every function with a line on what it does
//   kq help NAME                              one function: signature, description, exit status
//   kq ports [--json]                         the serial ports and printers of this machine
//   kq [OPTIONS] call NAME ARG...             one call
//   kq [OPTIONS] run SCRIPT|-                 one call a line
//   kq [OPTIONS] replay TRACE                 send a recorded trace's bytes again, paced as
//   recorded
//
// The table of functions is generated at build time from the export list, the table of results
// beside it and the public header, so it always matches the module. Ports named with --map are
// opened before the calls and closed after them.
//
// Exit status: 0 when the call succeeded by the function's own contract (exports/results.txt),
// 1 when the function reported failure or a port could not be opened, 2 for a usage error.
#include <errno.h>
#include <stdlib.h>
#include <time.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "include/kq.h"
#include "tools/common/version.h"
#include "tools/kq/open_error.h"
#include "tools/kq/ports.h"

namespace {

enum Kind { kVoid, kInt, kText, kBytes, kOutBytes, kOutText, kRecord };

constexpr int kExitUsage = 2;
constexpr int kExitFailed = 1;
constexpr int kMaxParams = 8;
// Output buffers are at least this big, and never smaller than any count given in the same call,
// so that a function filling "count" bytes cannot write past them.
constexpr std::size_t kMinOutBuffer = 256;

// The arguments of one call, converted from their text.
class Args {
 public:
  int Int(int i) { return ints_[i]; }
  const char* Text(int i) { return texts_[i].c_str(); }
  const unsigned char* Bytes(int i) { return bytes_[i].data(); }
  unsigned char* OutBytes(int i) { return bytes_[i].data(); }
  char* OutText(int i) { return texts_[i].data(); }

  int ints_[kMaxParams] = {};
  std::string texts_[kMaxParams];
  std::vector<unsigned char> bytes_[kMaxParams];
};

struct Result {
  bool has_int = false;
  bool has_pointer = false;
  int value = 0;
  const void* pointer = nullptr;
  static Result Int(int v) { return Result{true, false, v, nullptr}; }
  static Result Pointer(const void* p) { return Result{false, true, 0, p}; }
};

// Which results of a function mean success.
struct Rule {
  enum Op { kAbove, kAtLeast, kEquals, kNotEquals, kText, kAlways } op;
  int value;
};

struct Function {
  const char* name;
  const char* body;
  const char* signature;
  const char* comment;
  const char* note;  // what the header says about the function's whole family, or ""
  Rule rule;
  const char* exit_line;  // the rule in words: "exit: 0 when ..., 1 when ..."
  Kind result;
  int count;
  Kind kinds[kMaxParams];
  const char* params[kMaxParams];
  int sizes[kMaxParams];  // a record's size in bytes
  Result (*call)(Args&);
};

const Function kFunctions[] = {
#include "kq_table.inc"
};

const Function* Find(const std::string& name) {
  for (const Function& f : kFunctions) {
    if (name == f.name) return &f;
  }
  return nullptr;
}

std::string Hex(const unsigned char* data, std::size_t size) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < size; ++i) {
    out += kDigits[data[i] >> 4];
    out += kDigits[data[i] & 0x0F];
  }
  return out;
}

bool ParseInt(const std::string& text, int* value) {
  if (text.empty()) return false;
  errno = 0;
  char* end = nullptr;
  long long v = std::strtoll(text.c_str(), &end, 0);
  if (errno != 0 || *end != '\0' || v < INT32_MIN || v > UINT32_MAX) return false;
  *value = static_cast<int>(static_cast<std::int64_t>(v));
  return true;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool ParseHex(const std::string& hex, std::vector<unsigned char>* out) {
  if (hex.size() % 2 != 0) return false;
  out->clear();
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    int hi = HexDigit(hex[i]), lo = HexDigit(hex[i + 1]);
    if (hi < 0 || lo < 0) return false;
    out->push_back(static_cast<unsigned char>(hi * 16 + lo));
  }
  return true;
}

// A byte argument: "x:1b40" as hex, anything else as the bytes of the text.
bool ParseBytes(const std::string& text, std::vector<unsigned char>* out) {
  if (text.rfind("x:", 0) == 0) return ParseHex(text.substr(2), out);
  out->assign(text.begin(), text.end());
  return true;
}

struct Options {
  std::vector<std::pair<int, std::string>> maps;  // port index, device
  std::string settings = "9600,N,8,1";
  std::string trace;
  bool status = false;
  bool strict = false;
};

// "COM1".."COM9" are ports 1..9, "LPT1".."LPT4" ports 10..13.
int PortOfName(const std::string& name, std::string* variable) {
  if (name.size() == 4 && (name.rfind("COM", 0) == 0 || name.rfind("com", 0) == 0) &&
      name[3] >= '1' && name[3] <= '9') {
    *variable = "KQ_COM" + name.substr(3);
    return name[3] - '0';
  }
  if (name.size() == 4 && (name.rfind("LPT", 0) == 0 || name.rfind("lpt", 0) == 0) &&
      name[3] >= '1' && name[3] <= '4') {
    *variable = "KQ_LPT" + name.substr(3);
    return 9 + (name[3] - '0');
  }
  return 0;
}

std::string PortName(int port) {
  return port <= 9 ? "COM" + std::to_string(port) : "LPT" + std::to_string(port - 9);
}

std::string Usage() {
  return "usage: kq list\n"
         "       kq help NAME\n"
         "       kq ports [--json]\n"
         "       kq [OPTIONS] call NAME ARG...\n"
         "       kq [OPTIONS] run SCRIPT|-\n"
         "       kq [OPTIONS] replay TRACE\n"
         "options:\n"
         "  --map PORT=DEVICE   PORT is COM1..COM9 or LPT1..LPT4, DEVICE a path, a tcp:// or\n"
         "                      rfc2217:// address or a print queue (cups:QUEUE, ipp://...);\n"
         "                      the port is opened before the calls\n"
         "  --settings S        line settings for the mapped ports (default \"9600,N,8,1\")\n"
         "  --trace FILE        record every byte sent and received in FILE\n"
         "  --status            after each call, print the 16-byte status buffer in hex\n"
         "  --strict            run: stop at the first call that fails (see 'exit:' in kq help)\n"
         "  --help              this text\n"
         "arguments: integers in decimal or 0x hex; strings as given; byte arrays as x:1b40...\n"
         "or as text; an output buffer (unsigned char*) is given by its size, a string buffer\n"
         "(char*) by its initial text, a record (KQVersionRecord*) by '-'; all are printed after\n"
         "the call.\n"
         "exit status: 0 when the call succeeded by the function's contract (kq help NAME says\n"
         "which results), 1 when it failed or a port could not be opened, 2 for a usage error.\n"
         "ports: KQ_COM1..KQ_COM9 and KQ_LPT1..KQ_LPT4 name the devices of the ports (--map sets\n"
         "them); kq ports lists the devices this machine has.\n";
}

// Listing lines stay within this width, the name and the start of its description.
constexpr std::size_t kListWidth = 100;
constexpr int kListNameWidth = 14;

// One line of "kq list": the name and its description, cut at a word to fit.
void PrintSummary(const Function& f, std::ostream& out) {
  std::string name = f.name;
  name.resize(std::max<std::size_t>(name.size() + 1, kListNameWidth), ' ');
  std::string text = f.comment;
  const std::size_t room = kListWidth - name.size();
  if (text.size() > room) {
    std::size_t cut = text.rfind(' ', room - 3);
    text = text.substr(0, cut == std::string::npos ? room - 3 : cut) + "...";
  }
  out << name << text << "\n";
}

// What "kq call" prints for a function: its result, then each buffer it fills.
std::string PrintsLine(const Function& f) {
  std::string line = "prints: ";
  if (f.result == kVoid) {
    line += "nothing for the result";
  } else if (f.result == kOutBytes) {
    line += "the 16 bytes at the returned address in hex";
  } else if (f.result == kInt) {
    line += "the result";
  } else {
    line += "the returned text";
  }
  for (int i = 0; i < f.count; ++i) {
    if (f.kinds[i] == kOutBytes || f.kinds[i] == kRecord) {
      line += std::string(", then ") + f.params[i] + ": in hex";
    } else if (f.kinds[i] == kOutText) {
      line += std::string(", then ") + f.params[i] + ": as text";
    }
  }
  return line;
}

// A description in lines of at most kListWidth columns, each indented by four.
std::string Wrapped(const std::string& text) {
  std::string out, line;
  std::istringstream words(text);
  for (std::string word; words >> word;) {
    if (!line.empty() && line.size() + 1 + word.size() > kListWidth - 4) {
      out += "    " + line + "\n";
      line.clear();
    }
    line += (line.empty() ? "" : " ") + word;
  }
  return out + "    " + line + "\n";
}

void PrintHelp(const Function& f, std::ostream& out) {
  out << f.signature;
  if (std::strcmp(f.name, f.body) != 0) out << "  [same function as " << f.body << "]";
  out << "\n" << Wrapped(f.comment);
  if (f.note[0] != '\0') out << Wrapped(std::string("in this family: ") + f.note);
  out << "    " << PrintsLine(f) << "\n    " << f.exit_line << "\n";
}

bool Succeeded(const Function& f, const Result& r) {
  if (f.rule.op == Rule::kAlways) return true;
  if (f.rule.op == Rule::kText) {
    return r.pointer != nullptr && *static_cast<const unsigned char*>(r.pointer) != 0;
  }
  if (!r.has_int) return false;
  switch (f.rule.op) {
    case Rule::kAbove:
      return r.value > f.rule.value;
    case Rule::kAtLeast:
      return r.value >= f.rule.value;
    case Rule::kEquals:
      return r.value == f.rule.value;
    case Rule::kNotEquals:
      return r.value != f.rule.value;
    default:
      return false;
  }
}

// Converts the arguments; on failure says which one and why.
bool Convert(const Function& f, const std::vector<std::string>& words, Args* args,
             std::string* error) {
  if (static_cast<int>(words.size()) != f.count) {
    *error = std::string(f.name) + " takes " + std::to_string(f.count) + " argument" +
             (f.count == 1 ? "" : "s") + ", " + std::to_string(words.size()) +
             " given: " + f.signature;
    return false;
  }
  int largest = 0;
  for (int i = 0; i < f.count; ++i) {
    const std::string& w = words[i];
    bool ok = true;
    switch (f.kinds[i]) {
      case kInt:
        ok = ParseInt(w, &args->ints_[i]);
        if (ok && args->ints_[i] > largest) largest = args->ints_[i];
        break;
      case kText:
      case kOutText:
        args->texts_[i] = w;
        break;
      case kBytes:
        ok = ParseBytes(w, &args->bytes_[i]);
        // A count larger than the bytes given must not read past them.
        args->bytes_[i].push_back(0);
        break;
      case kOutBytes:
        break;
      case kRecord:
        // A record is filled by the library; it takes "-" (or anything) as a placeholder.
        args->bytes_[i].assign(static_cast<std::size_t>(f.sizes[i]), 0);
        args->ints_[i] = f.sizes[i];
        break;
      case kVoid:
        ok = false;
        break;
    }
    if (!ok) {
      *error = std::string("argument ") + f.params[i] + " of " + f.name + ": cannot read '" + w +
               "' as " + (f.kinds[i] == kInt ? "an integer" : "bytes (x:HEX or text)");
      return false;
    }
  }
  for (int i = 0; i < f.count; ++i) {
    if (f.kinds[i] == kBytes) {
      // Pad byte inputs to the largest count so the library never reads past them; the pad is
      // zeros and is not sent unless the count asks for it.
      if (largest > 0 && args->bytes_[i].size() < static_cast<std::size_t>(largest)) {
        args->bytes_[i].resize(static_cast<std::size_t>(largest), 0);
      }
    } else if (f.kinds[i] == kOutBytes) {
      int size = 0;
      if (!ParseInt(words[i], &size) || size < 0 || size > (1 << 24)) {
        *error = std::string("argument ") + f.params[i] + " of " + f.name +
                 ": give the size of the buffer (0.." + std::to_string(1 << 24) + ")";
        return false;
      }
      std::size_t room = static_cast<std::size_t>(size);
      if (room < kMinOutBuffer) room = kMinOutBuffer;
      if (room < static_cast<std::size_t>(largest)) room = static_cast<std::size_t>(largest);
      args->bytes_[i].assign(room, 0);
      args->ints_[i] = size;  // how much of it to print
    }
  }
  return true;
}

// Runs one call and prints its result, each line whole and behind `prefix`; returns the exit
// status it stands for. A call whose arguments cannot be read prints nothing on stdout.
int Call(const Function& f, const std::vector<std::string>& words, const Options& options,
         const std::string& prefix = "") {
  Args args;
  std::string error;
  if (!Convert(f, words, &args, &error)) {
    std::cerr << "kq: " << error << "\n";
    return kExitUsage;
  }
  Result r = f.call(args);
  std::ostringstream out;
  if (r.has_int) {
    out << prefix << r.value << "\n";
  } else if (r.has_pointer) {
    if (r.pointer == nullptr) {
      out << prefix << "(null)\n";
    } else if (f.result == kOutBytes) {
      out << prefix << Hex(static_cast<const unsigned char*>(r.pointer), 16) << "\n";
    } else {
      out << prefix << static_cast<const char*>(r.pointer) << "\n";
    }
  } else if (!prefix.empty()) {
    out << prefix << "done\n";
  }
  for (int i = 0; i < f.count; ++i) {
    if (f.kinds[i] == kOutBytes || f.kinds[i] == kRecord) {
      out << f.params[i] << ": "
          << Hex(args.bytes_[i].data(), static_cast<std::size_t>(args.ints_[i])) << "\n";
    } else if (f.kinds[i] == kOutText) {
      out << f.params[i] << ": " << args.texts_[i].c_str() << "\n";
    }
  }
  if (options.status) {
    unsigned char status[16];
    GetKqSta(status);
    out << "status: " << Hex(status, sizeof status) << "\n";
  }
  std::cout << out.str() << std::flush;
  return Succeeded(f, r) ? 0 : kExitFailed;
}

// Splits a script line into words: blanks separate, double quotes group (with \" and \\).
bool SplitLine(const std::string& line, std::vector<std::string>* words) {
  words->clear();
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\r')) ++i;
    if (i >= line.size() || line[i] == '#') break;
    std::string word;
    bool quoted = false;
    while (i < line.size()) {
      char c = line[i];
      if (quoted) {
        if (c == '\\' && i + 1 < line.size()) {
          word += line[i + 1];
          i += 2;
          continue;
        }
        if (c == '"')
          quoted = false;
        else
          word += c;
      } else if (c == '"') {
        quoted = true;
      } else if (c == ' ' || c == '\t' || c == '\r') {
        break;
      } else {
        word += c;
      }
      ++i;
    }
    if (quoted) return false;
    words->push_back(word);
  }
  return true;
}

int RunScript(std::istream& in, const Options& options) {
  std::string line;
  int number = 0;
  int status = 0;
  std::vector<std::string> words;
  while (std::getline(in, line)) {
    ++number;
    if (!SplitLine(line, &words)) {
      std::cerr << "kq: line " << number << ": unclosed quote\n";
      if (options.strict) return kExitUsage;
      status = kExitUsage;
      continue;
    }
    if (words.empty()) continue;
    // "call NAME ARGS" and "NAME ARGS" are the same line.
    if (words[0] == "call") words.erase(words.begin());
    if (words.empty()) continue;
    const Function* f = Find(words[0]);
    if (f == nullptr) {
      std::cerr << "kq: line " << number << ": no function named '" << words[0] << "'\n";
      if (options.strict) return kExitUsage;
      status = kExitUsage;
      continue;
    }
    int rc = Call(*f, std::vector<std::string>(words.begin() + 1, words.end()), options,
                  words[0] + ": ");
    if (rc != 0) {
      if (rc == kExitUsage) std::cerr << "kq: line " << number << " not run\n";
      if (options.strict) return rc;
      if (rc == kExitUsage) status = kExitUsage;
    }
  }
  return status;
}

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

// Sends the "out" transfers of a trace to the mapped ports, at the recorded offsets from the
// first one. Transfers of ports that are not mapped are skipped and counted.
int Replay(const std::string& path, const Options& options) {
  std::ifstream in(path);
  if (!in) {
    std::cerr << "kq: cannot read trace " << path << ": " << std::strerror(errno) << "\n";
    return kExitUsage;
  }
  std::string line;
  int number = 0, sent = 0, skipped = 0, failed = 0;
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
    unsigned long long at = std::strtoull(time_text.c_str(), &end, 10);
    if (*end != '\0' || (direction != "out" && direction != "in") || !ParseHex(hex, &bytes)) {
      std::cerr << "kq: " << path << ":" << number << ": not a trace line\n";
      return kExitUsage;
    }
    if (direction != "out") continue;
    std::string variable;
    int port = PortOfName(port_name, &variable);
    bool mapped = false;
    for (const auto& m : options.maps) mapped = mapped || m.first == port;
    if (!mapped) {
      ++skipped;
      continue;
    }
    if (!started) {
      started = true;
      first_us = at;
      start_us = NowUs();
    }
    SleepUntil(start_us + (at - first_us));
    int n = KQSendPort(port, bytes.data(), static_cast<int>(bytes.size()));
    if (n != static_cast<int>(bytes.size())) ++failed;
    ++sent;
  }
  std::cout << "replayed " << sent << " transfer" << (sent == 1 ? "" : "s");
  if (skipped > 0) std::cout << ", skipped " << skipped << " of ports not mapped";
  if (failed > 0) std::cout << ", " << failed << " not written whole";
  std::cout << "\n";
  return failed > 0 ? kExitFailed : 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (kqtools::AnswerVersion(argc, argv, "kq")) return 0;
  Options options;
  std::vector<std::string> rest;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&](std::string* out) {
      if (i + 1 >= argc) {
        std::cerr << "kq: " << a << " needs a value\n" << Usage();
        std::exit(kExitUsage);
      }
      *out = argv[++i];
    };
    if (!rest.empty() && rest[0] == "call" && rest.size() >= 2) {
      rest.push_back(a);  // after the name, everything is an argument of the call
    } else if (a == "--help" || a == "-h") {
      std::cout << Usage();
      return 0;
    } else if (a == "--map") {
      std::string m;
      value(&m);
      std::size_t eq = m.find('=');
      std::string variable;
      int port = eq == std::string::npos ? 0 : PortOfName(m.substr(0, eq), &variable);
      if (port == 0 || eq + 1 >= m.size()) {
        std::cerr << "kq: --map takes COM1..COM9 or LPT1..LPT4 '=' a device, not '" << m << "'\n";
        return kExitUsage;
      }
      setenv(variable.c_str(), m.substr(eq + 1).c_str(), 1);
      options.maps.emplace_back(port, m.substr(eq + 1));
    } else if (a == "--settings") {
      value(&options.settings);
    } else if (a == "--trace") {
      value(&options.trace);
    } else if (a == "--status") {
      options.status = true;
    } else if (a == "--strict") {
      options.strict = true;
    } else if (a.rfind("--", 0) == 0 && rest.empty()) {
      std::cerr << "kq: unknown option " << a << "\n" << Usage();
      return kExitUsage;
    } else {
      rest.push_back(a);
    }
  }
  if (rest.empty()) {
    std::cerr << Usage();
    return kExitUsage;
  }
  const std::string& command = rest[0];
  if (command == "list") {
    if (rest.size() != 1) {
      std::cerr << "kq: list takes no arguments\n";
      return kExitUsage;
    }
    for (const Function& f : kFunctions) PrintSummary(f, std::cout);
    return 0;
  }
  if (command == "ports") {
    const bool json = rest.size() == 2 && rest[1] == "--json";
    if (rest.size() > 2 || (rest.size() == 2 && !json)) {
      std::cerr << "kq: ports takes only --json\n";
      return kExitUsage;
    }
    return kqtool::ListPorts(json, std::cout, std::cerr);
  }
  if (command == "help") {
    if (rest.size() != 2) {
      std::cout << Usage();
      return rest.size() == 1 ? 0 : kExitUsage;
    }
    const Function* f = Find(rest[1]);
    if (f == nullptr) {
      std::cerr << "kq: no function named '" << rest[1] << "'\n";
      return kExitUsage;
    }
    PrintHelp(*f, std::cout);
    return 0;
  }
  const Function* function = nullptr;
  if (command == "call") {
    if (rest.size() < 2) {
      std::cerr << "kq: call needs a function name\n";
      return kExitUsage;
    }
    function = Find(rest[1]);
    if (function == nullptr) {
      std::cerr << "kq: no function named '" << rest[1] << "' (kq list shows them)\n";
      return kExitUsage;
    }
  } else if (command == "run" || command == "replay") {
    if (rest.size() != 2) {
      std::cerr << "kq: " << command << " takes one file\n";
      return kExitUsage;
    }
  } else {
    std::cerr << "kq: unknown command '" << command << "'\n" << Usage();
    return kExitUsage;
  }
  std::ifstream script;
  if (command == "run" && rest[1] != "-") {
    script.open(rest[1]);
    if (!script) {
      std::cerr << "kq: cannot read " << rest[1] << ": " << std::strerror(errno) << "\n";
      return kExitUsage;
    }
  }

  if (!options.trace.empty()) setenv("KQ_TRACE", options.trace.c_str(), 1);
  for (const auto& m : options.maps) {
    if (KQOpenPort(m.first, options.settings.c_str()) != 1) {
      std::cerr << kqtool::OpenError("kq", PortName(m.first), m.second, WinErrCode());
      for (const auto& opened : options.maps) KQClosePort(opened.first);
      return kExitFailed;
    }
  }
  int status = 0;
  if (command == "call") {
    status = Call(*function, std::vector<std::string>(rest.begin() + 2, rest.end()), options);
  } else if (command == "run") {
    status = RunScript(rest[1] == "-" ? std::cin : script, options);
  } else {
    status = Replay(rest[1], options);
  }
  for (const auto& m : options.maps) KQClosePort(m.first);
  return status;
}
