// The reasons behind drawer and print queue failures.
#include "tools/kq/reasons.h"

#include <errno.h>
#include <stdio.h>
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <set>

#include "tools/kq/open_error.h"

namespace kqtool {
namespace {

// The library finds the drawer daemon's socket through this variable, else at the default.
constexpr char kDrawerSocketVariable[] = "KQ_CSHDW0";
constexpr char kDrawerSocketDefault[] = "/run/kq/cshdw0";

std::string DrawerSocket() {
  const char* value = std::getenv(kDrawerSocketVariable);
  return value != nullptr && value[0] != '\0' ? value : kDrawerSocketDefault;
}

// The queue's name in "cups:QUEUE" or "ipp://HOST/printers/QUEUE".
std::string QueueName(const std::string& device) {
  const std::size_t slash = device.rfind('/');
  if (device.rfind("cups:", 0) == 0) return device.substr(5);
  return slash == std::string::npos ? device : device.substr(slash + 1);
}

// What the print server gives as the reason a queue is stopped or refuses jobs, the text CUPS
// keeps beside the queue's state ("cupsdisable -r" and "cupsreject -r" set it), one line each;
// "" when lpstat is not there or says nothing. lpstat asks the server kq's queue ports ask:
// CUPS_SERVER or the local one for cups:QUEUE, the URL's host for ipp://.
std::string ServerReasons(const std::string& prefix, const std::string& device,
                          const std::string& queue) {
  std::string server;
  if (device.rfind("ipp://", 0) == 0) {
    server = device.substr(6, device.find('/', 6) - 6);
  }
  // Queue and host names of a port that opened hold no quote, blank or shell character.
  for (const std::string& text : {queue, server}) {
    if (text.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789"
                               "._-:[]@+") != std::string::npos) {
      return "";
    }
  }
  const std::string command = "lpstat" + (server.empty() ? "" : " -h '" + server + "'") + " -p '" +
                              queue + "' -a '" + queue + "' 2>/dev/null";
  FILE* out = popen(command.c_str(), "r");
  if (out == nullptr) return "";
  std::set<std::string> seen;
  std::string text;
  char line[512];
  while (std::fgets(line, sizeof line, out) != nullptr) {
    std::string reason = line;
    if (reason.empty() || reason[0] != '\t') continue;  // reasons are the indented lines
    const std::size_t start = reason.find_first_not_of(" \t");
    const std::size_t end = reason.find_last_not_of(" \t\r\n");
    if (start == std::string::npos || end < start) continue;
    reason = reason.substr(start, end - start + 1);
    if (seen.insert(reason).second) text += prefix + ": the print server says: " + reason + "\n";
  }
  pclose(out);
  return text;
}

}  // namespace

std::string DrawerFailure(const std::string& prefix, int error) {
  const std::string p = prefix + ": ";
  const std::string socket = DrawerSocket();
  const std::string start = p + "start it (sudo systemctl start kq-drawerd), or point " +
                            kDrawerSocketVariable + " at the socket it serves\n";
  struct stat st {};
  switch (error) {
    case ENOENT:
      return p + "no drawer daemon at " + socket + " (nothing is there)\n" + start;
    case ECONNREFUSED:
      return p + "no drawer daemon at " + socket + " (nothing answers there)\n" + start;
    case EACCES:
    case EPERM:
      if (stat(socket.c_str(), &st) == 0) {
        return p + "the drawer daemon at " + socket + " lets you in only by group\n" +
               PermissionAdvice(p, socket, st);
      }
      return p + "you may not reach the drawer daemon at " + socket + "\n";
    case ETIMEDOUT:
      return p + "the drawer daemon at " + socket + " does not answer (stopped, or busy)\n";
    default:
      return p + "the drawer daemon at " + socket + " refused the request" +
             (error != 0 ? std::string(" (") + std::strerror(error) + ")" : std::string()) + "\n";
  }
}

std::string QueueFailure(const std::string& prefix, const std::string& port,
                         const std::string& device, int error) {
  const std::string p = prefix + ": " + port + " (" + device + "): ";
  const std::string queue = QueueName(device);
  switch (error) {
    case EAGAIN:
      return p + "the queue " + queue + " is stopped or does not accept jobs\n" +
             ServerReasons(prefix, device, queue) + prefix + ": 'cupsenable " + queue +
             "' and 'cupsaccept " + queue + "' take it back into service\n";
    case EACCES:
      return p + "the print server does not let you print on " + queue + "\n";
    case ETIMEDOUT:
      return p + "the print server stopped answering\n";
    case ENOENT:
      return p + "the print server no longer has the queue " + queue + "\n";
    default:
      return p + "the job failed" +
             (error != 0 ? std::string(": ") + std::strerror(error) : std::string()) + "\n";
  }
}

}  // namespace kqtool
