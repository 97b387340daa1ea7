// kq: calls the library's functions from a shell, for technicians and scripts.
//
//   kq list                                   every function with a line on what it does
//   kq help NAME                              one function: signature, description, exit status
//   kq ports [--json] [PATTERN]               the serial ports and printers of this machine
//   kq [OPTIONS] call NAME ARG...             one call
//   kq [OPTIONS] run SCRIPT|-                 one call a line
//   kq [OPTIONS] replay TRACE                 send a recorded trace's bytes again, paced as
//                                             recorded
//   kq [OPTIONS] monitor PORT [--seconds S] [--hex] [--send HEX]
//                                             print what a port receives as it arrives
//
// Ports named with --map are opened before the calls and closed after them; a port a call needs
// that is not open is opened from its KQ_COMn / KQ_LPTn variable.
//
// Exit status: 0 when the call succeeded by the function's own contract (exports/results.txt),
// 1 when the function reported failure or a port could not be opened, 2 for a usage error.
#include <errno.h>
#include <stdlib.h>

#include <cstring>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "tools/common/version.h"
#include "tools/kq/call.h"
#include "tools/kq/commands.h"
#include "tools/kq/ports.h"

namespace {

using kqtool::kExitUsage;

std::string Usage() {
  return "usage: kq list\n"
         "       kq help NAME\n"
         "       kq ports [--json] [PATTERN]\n"
         "       kq [OPTIONS] call NAME ARG...\n"
         "       kq [OPTIONS] run SCRIPT|-\n"
         "       kq [OPTIONS] replay TRACE\n"
         "       kq [OPTIONS] monitor PORT [--seconds S] [--hex] [--send HEX]\n"
         "options:\n"
         "  --map PORT=DEVICE   PORT is COM1..COM9 or LPT1..LPT4, DEVICE a path, a tcp:// or\n"
         "                      rfc2217:// address or a print queue (cups:QUEUE, ipp://...);\n"
         "                      the port is opened before the calls\n"
         "  --settings S        line settings for the mapped ports (default \"9600,N,8,1\")\n"
         "  --trace FILE        record every byte sent and received in FILE\n"
         "  --status            after each call, print the 16-byte status buffer in hex\n"
         "  --strict            run: stop at the first call that fails (see 'exit:' in kq help)\n"
         "  --help              this text\n"
         "  --version           the version of kq and the library\n"
         "arguments: integers in decimal or 0x hex; strings as given; byte arrays as x:1b40...\n"
         "or as text; an output buffer (unsigned char*) is given by its size, a string buffer\n"
         "(char*) by its initial text, a record (KQVersionRecord*) by '-'; all are printed after\n"
         "the call.\n"
         "exit status: 0 when the call succeeded by the function's contract (kq help NAME says\n"
         "which results), 1 when it failed or a port could not be opened, 2 for a usage error.\n"
         "ports: KQ_COM1..KQ_COM9 and KQ_LPT1..KQ_LPT4 name the devices of the ports; a port a\n"
         "call needs is opened from its variable as --map would; kq ports lists the devices\n"
         "this machine has.\n";
}

int List(const std::vector<std::string>& rest) {
  if (rest.size() != 1) {
    std::cerr << "kq: list takes no arguments\n";
    return kExitUsage;
  }
  for (const kqtool::Function& f : kqtool::Functions()) kqtool::PrintSummary(f, std::cout);
  return 0;
}

int Help(const std::vector<std::string>& rest) {
  if (rest.size() != 2) {
    std::cout << Usage();
    return rest.size() == 1 ? 0 : kExitUsage;
  }
  const kqtool::Function* f = kqtool::Find(rest[1]);
  if (f == nullptr) {
    std::cerr << "kq: " << kqtool::NoSuchFunction(rest[1]) << "\n";
    return kExitUsage;
  }
  kqtool::PrintHelp(*f, std::cout);
  return 0;
}

// kq ports [--json] [PATTERN]
int Ports(const std::vector<std::string>& rest) {
  bool json = false;
  std::optional<std::string> pattern;
  for (std::size_t i = 1; i < rest.size(); ++i) {
    if (rest[i] == "--json" && !json) {
      json = true;
    } else if (!pattern && rest[i].rfind("--", 0) != 0) {
      pattern = rest[i];
    } else {
      std::cerr << "kq: ports takes --json and one pattern\n";
      return kExitUsage;
    }
  }
  return kqtool::ListPorts(json, pattern, std::cout, std::cerr);
}

}  // namespace

int main(int argc, char** argv) {
  if (kqtools::AnswerVersion(argc, argv, "kq")) return 0;
  kqtool::Options options;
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
      int port = eq == std::string::npos ? 0 : kqtool::PortOfName(m.substr(0, eq), &variable);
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
  if (command == "list") return List(rest);
  if (command == "help") return Help(rest);
  if (command == "ports") return Ports(rest);
  const kqtool::Function* function = nullptr;
  if (command == "call") {
    if (rest.size() < 2) {
      std::cerr << "kq: call needs a function name\n";
      return kExitUsage;
    }
    function = kqtool::Find(rest[1]);
    if (function == nullptr) {
      std::cerr << "kq: " << kqtool::NoSuchFunction(rest[1]) << "\n";
      return kExitUsage;
    }
  } else if (command == "run" || command == "replay") {
    if (rest.size() != 2) {
      std::cerr << "kq: " << command << " takes one file\n";
      return kExitUsage;
    }
  } else if (command != "monitor") {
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
  kqtool::Session session(options);
  if (!session.OpenMapped()) return kqtool::kExitFailed;
  int status = 0;
  if (command == "call") {
    status = kqtool::Call(*function, std::vector<std::string>(rest.begin() + 2, rest.end()),
                          options, session, "kq");
  } else if (command == "monitor") {
    status = kqtool::Monitor(std::vector<std::string>(rest.begin() + 1, rest.end()), session);
  } else if (command == "run") {
    status = kqtool::RunScript(rest[1] == "-" ? std::cin : script, options, session);
  } else {
    status = kqtool::Replay(rest[1], options, session);
  }
  session.CloseAll();
  return status;
}
