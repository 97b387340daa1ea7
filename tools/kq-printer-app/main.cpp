// kq-printer-app: every KQ receipt printer an IPP Everywhere printer. A PAPPL system with one
// driver per printer family and the kq: device scheme; PAPPL's main loop gives the
// sub-commands (server, add, delete, devices, drivers, jobs, status, shutdown, ...).
#include <pappl/pappl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "tools/common/version.h"
#include "tools/kq-printer-app/drivers.h"
#include "tools/kq-printer-app/kq_device.h"
#include "tools/kq-printer-app/png_filter.h"
#include "tools/kq-printer-app/status.h"

namespace {

constexpr const char* kName = "kq-printer-app";
constexpr int kDefaultPoll = 5;
constexpr int kDefaultPort = 8631;
constexpr const char* kDefaultListen = "localhost";

// PAPPL keeps the pointer to this text for its later saves, so the string must outlive MakeSystem
// and stay unchanged once the save callback is set.
std::string state_file;

// A missing option and an unknown word both give the warning level, as "warn" itself does.
pappl_loglevel_t LogLevel(const char* v) {
  if (v == nullptr) return PAPPL_LOGLEVEL_WARN;
  const std::string s = v;
  if (s == "fatal") return PAPPL_LOGLEVEL_FATAL;
  if (s == "error") return PAPPL_LOGLEVEL_ERROR;
  if (s == "info") return PAPPL_LOGLEVEL_INFO;
  if (s == "debug") return PAPPL_LOGLEVEL_DEBUG;
  return PAPPL_LOGLEVEL_WARN;
}

// A missing option is a success that leaves *out alone, so the caller's default stands; a refused
// value leaves it alone too. The text must be a number to its end: "80x" and "" are refused.
bool Number(const char* v, int low, int high, int* out) {
  if (v == nullptr) return true;
  char* end = nullptr;
  // strtol sets errno on overflow but does not clear it on success, so an old error would refuse a
  // good number.
  errno = 0;
  const long n = std::strtol(v, &end, 10);
  if (errno != 0 || end == v || *end != '\0' || n < low || n > high) return false;
  *out = static_cast<int>(n);
  return true;
}

// The user's id in the name gives each user who is not root a folder of their own, even when they
// share /tmp.
std::string DefaultSpool() {
  if (getuid() == 0) return "/var/lib/kq-printer-app/spool";
  const char* tmp = std::getenv("TMPDIR");
  return std::string(tmp && *tmp ? tmp : "/tmp") + "/kq-printer-app-" + std::to_string(getuid());
}

// Makes each parent in turn: "/srv/kq/jobs" gives /srv, then /srv/kq, and when no further slash is
// found substr takes the whole path and the loop ends. A folder that is already there is no
// failure. New ones are open to their owner only.
bool MakeFolders(const std::string& path) {
  for (std::size_t at = 1; at != std::string::npos;) {
    at = path.find('/', at + 1);
    const std::string part = path.substr(0, at);
    if (mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) return false;
  }
  return true;
}

// Builds the server's system from the -o options, or prints the reason and returns null when an
// option, the spool folder or the listener fails. Options and folder are checked before the system
// exists; a failure after that has to delete it.
pappl_system_t* MakeSystem(int num_options, cups_option_t* options, void*) {
  auto opt = [&](const char* name) { return cupsGetOption(name, num_options, options); };
  int port = kDefaultPort, poll = kDefaultPoll;
  if (!Number(opt("server-port"), 0, 65535, &port)) {
    std::fprintf(stderr, "%s: bad server-port\n", kName);
    return nullptr;
  }
  if (!Number(opt("kq-poll-interval"), 1, 3600, &poll)) {
    std::fprintf(stderr, "%s: bad kq-poll-interval (1 to 3600 seconds)\n", kName);
    return nullptr;
  }
  // Trailing slashes are dropped because the state file's name is made by appending to this path:
  // "jobs/" would give "jobs/.state", inside the folder and not beside it.
  std::string spool = opt("spool-directory") ? opt("spool-directory") : DefaultSpool();
  while (spool.size() > 1 && spool.back() == '/') spool.pop_back();
  if (!MakeFolders(spool)) {
    std::fprintf(stderr, "%s: cannot make %s: %s\n", kName, spool.c_str(), std::strerror(errno));
    return nullptr;
  }
  const char* log = opt("log-file") ? opt("log-file") : "-";
  pappl_system_t* system = papplSystemCreate(
      static_cast<pappl_soptions_t>(PAPPL_SOPTIONS_MULTI_QUEUE | PAPPL_SOPTIONS_WEB_INTERFACE |
                                    PAPPL_SOPTIONS_NO_TLS),
      "KQ Printer App", port, "_print,_universal", spool.c_str(), log, LogLevel(opt("log-level")),
      nullptr, false);
  if (system == nullptr) return nullptr;
  // With the default, only clients on this machine reach the server; others need listen-hostname
  // to be set.
  const char* listen = opt("listen-hostname") ? opt("listen-hostname") : kDefaultListen;
  if (!papplSystemAddListeners(system, listen)) {
    std::fprintf(stderr, "%s: cannot listen on %s:%d\n", kName, listen, port);
    papplSystemDelete(system);
    return nullptr;
  }
  papplSystemSetHostName(system, listen);
  kqapp::AddTextFilter(system);
  kqapp::AddPngFilter(system, kqapp::kDriverFormat);
  // The drivers have to be in place before the state is loaded, because PAPPL sets up each saved
  // printer again through its driver's name and DriverCallback.
  auto& drivers = kqapp::DriverList();
  papplSystemSetPrinterDrivers(system, static_cast<int>(drivers.size()), drivers.data(),
                               kqapp::AutoAddCallback, nullptr, kqapp::DriverCallback, nullptr);
  // The state file sits beside the spool folder.
  state_file = spool + ".state";
  // The result is not looked at: on a first run there is no state file yet, and the server starts
  // without saved printers.
  papplSystemLoadState(system, state_file.c_str());
  papplSystemSetSaveCallback(system, reinterpret_cast<pappl_save_cb_t>(papplSystemSaveState),
                             const_cast<char*>(state_file.c_str()));
  // This only registers the timer; the polls themselves run from PAPPL's system loop, after
  // MakeSystem has returned.
  kqapp::StartStatusPoll(system, poll);
  return system;
}

// Only the port and the poll interval come from the constants, through the two %d in that order.
// Driver names, port ranges and the other defaults are spelled out in the text and must be changed
// here by hand.
void Usage(void*) {
  std::printf(
      "Usage: kq-printer-app SUB-COMMAND [OPTIONS] [FILES]\n"
      "commands: add autoadd cancel default delete devices drivers jobs modify options printers\n"
      "          server shutdown status submit\n"
      "Options:\n"
      "  -a                    all printers (cancel)\n"
      "  -d PRINTER            the printer\n"
      "  -j JOB-ID             the job (cancel)\n"
      "  -m DRIVER             the driver: kq71 kq7 kq3 kq9 escpos\n"
      "  -n COPIES             copies (submit)\n"
      "  -o NAME=VALUE         an option (below) or a job attribute\n"
      "  -u URI                the server's URI\n"
      "  -v DEVICE-URI         the printer's device, kq://COM1..COM9 or kq://LPT1..LPT4\n"
      "                        with ?family=kq71|kq7|kq3|kq9|escpos[&settings=9600,N,8,1]\n"
      "  --help                this text\n"
      "  --version             the version\n"
      "Server options (-o NAME=VALUE):\n"
      "  spool-directory=DIR   jobs and state (the state file is DIR.state)\n"
      "  listen-hostname=NAME  address to listen on (default localhost)\n"
      "  server-port=PORT      TCP port (default %d)\n"
      "  kq-poll-interval=S    seconds between status queries (default %d)\n"
      "  log-file=FILE         the log (default: standard error)\n"
      "  log-level=LEVEL       fatal, error, warn, info or debug\n"
      "Job options: kq-open-drawer=true opens the cash drawer after the job;\n"
      "  kq-cut=page cuts after every page (default kq-cut=job).\n",
      kDefaultPort, kDefaultPoll);
}

}  // namespace

// The scheme is registered before the main loop starts, since both the server and the devices
// sub-command need it to reach a port. The loop calls MakeSystem only when it is to run a server;
// the driver list is passed here as well for the sub-commands that work without one.
int main(int argc, char** argv) {
  if (kqtools::AnswerVersion(argc, argv, kName)) return 0;
  auto& drivers = kqapp::DriverList();
  kqapp::AddKqScheme();
  return papplMainloop(argc, argv, KQ_VERSION_STRING, nullptr, static_cast<int>(drivers.size()),
                       drivers.data(), kqapp::AutoAddCallback, kqapp::DriverCallback, nullptr,
                       nullptr, MakeSystem, Usage, nullptr);
}
