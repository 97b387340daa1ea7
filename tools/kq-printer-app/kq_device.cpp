/*
 * Turns a kq: URI into a port index, line settings and a family, and gives PAPPL the callbacks
 * that list, open, read and close such a port. Open fills a heap KqPort and hangs it on the PAPPL
 * device; Read, Close and PortOf fetch it from there, and Close frees it. Open, Read and Close
 * each hold LibraryLock around their library call. Print data does not take this path, since Write
 * refuses it.
 */
#include "tools/kq-printer-app/kq_device.h"

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "include/kq.h"
#include "tools/kq-printer-app/library.h"

namespace kqapp {
namespace {

// COM ports use their own number as index and LPT ports follow from 10, so LPT1 is 10 and LPT4 is
// 13. A tenth COM port would collide with LPT1.
constexpr int kFirstLpt = 10;
constexpr int kComPorts = 9, kLptPorts = 4;
constexpr const char* kDefaultSettings = "9600,N,8,1";

std::string PortName(int index) {
  return index < kFirstLpt ? "COM" + std::to_string(index)
                           : "LPT" + std::to_string(index - kFirstLpt + 1);
}

// The device a port reaches: its variable, else its default path.
std::string Mapping(int index, bool* mapped) {
  const std::string var = "KQ_" + PortName(index);
  // A variable that is set but empty counts as unset, and the default path is used.
  const char* value = std::getenv(var.c_str());
  *mapped = value != nullptr && *value != '\0';
  if (*mapped) return value;
  // The device nodes count from 0: COM1 is /dev/ttyS0, and LPT2, index 11, is /dev/lp1.
  return index < kFirstLpt ? "/dev/ttyS" + std::to_string(index - 1)
                           : "/dev/lp" + std::to_string(index - kFirstLpt);
}

// The first item with the key wins and its value comes back as written, with no percent-decoding.
// A missing key and an empty value both give "", which ParseKqUri takes as a wish for the default.
std::string Query(const std::string& query, const std::string& key) {
  std::size_t at = 0;
  while (at <= query.size()) {
    std::size_t end = query.find('&', at);
    if (end == std::string::npos) end = query.size();
    const std::string item = query.substr(at, end - at);
    if (item.rfind(key + "=", 0) == 0) return item.substr(key.size() + 1);
    at = end + 1;
  }
  return "";
}

bool List(pappl_device_cb_t cb, void* data, pappl_deverror_cb_t, void*) {
  for (int i = 1; i <= kComPorts + kLptPorts; ++i) {
    // i runs from 1 to 13; 10 gives 10 + (10 - 9 - 1) = 10, which is LPT1.
    const int index = i <= kComPorts ? i : kFirstLpt + (i - kComPorts - 1);
    bool mapped = false;
    const std::string device = Mapping(index, &mapped);
    // A mapped port is listed without a look at its target, which may be a network address and not
    // a path; an unmapped one needs its device node.
    if (!mapped && access(device.c_str(), F_OK) != 0) continue;
    const std::string name = PortName(index);
    const std::string uri = "kq://" + name + "?family=kq71";
    const std::string info = name + " (" + device + ")";
    if (cb(info.c_str(), uri.c_str(), "MFG:KQ;MDL:KQ71;CMD:ESCPOS;", data)) return true;
  }
  return false;
}

bool Open(pappl_device_t* device, const char* uri, const char*) {
  auto* port = new KqPort;
  if (!ParseKqUri(uri, port)) {
    papplDeviceError(device, "Not a KQ port: %s", uri);
    delete port;
    return false;
  }
  int opened = 0;
  {
    std::lock_guard<std::mutex> lock(LibraryLock());
    opened = KQOpenPort(port->index, port->index < kFirstLpt ? port->settings.c_str() : nullptr);
  }
  // The port is not on the device yet, so Close would never find it: each failing path frees it
  // here.
  if (opened != 1) {
    papplDeviceError(device, "Unable to open %s.", PortName(port->index).c_str());
    delete port;
    return false;
  }
  papplDeviceSetData(device, port);
  return true;
}

void Close(pappl_device_t* device) {
  auto* port = static_cast<KqPort*>(papplDeviceGetData(device));
  if (port == nullptr) return;
  {
    std::lock_guard<std::mutex> lock(LibraryLock());
    KQClosePort(port->index);
  }
  delete port;
}

ssize_t Read(pappl_device_t* device, void* buffer, size_t bytes) {
  auto* port = static_cast<KqPort*>(papplDeviceGetData(device));
  std::lock_guard<std::mutex> lock(LibraryLock());
  // The cap keeps PAPPL's size_t within the int the library takes; a larger request just gets a
  // shorter read.
  return KQReadPort(port->index, static_cast<unsigned char*>(buffer),
                    static_cast<int>(std::min<size_t>(bytes, 65536)));
}

// The drivers print through the library's calls; bytes PAPPL would pass through as they came
// (a document it could not read) are not sent.
ssize_t Write(pappl_device_t* device, const void*, size_t) {
  papplDeviceError(device, "Documents are printed through the drivers, not sent as they are.");
  return -1;
}

// The printer's status comes from its family's query, run by the status poll.
pappl_preason_t Status(pappl_device_t*) { return PAPPL_PREASON_NONE; }

}  // namespace

bool ParseKqUri(const std::string& uri, KqPort* port) {
  if (uri.rfind("kq://", 0) != 0) return false;
  std::string rest = uri.substr(5);
  std::string query;
  if (const std::size_t q = rest.find('?'); q != std::string::npos) {
    query = rest.substr(q + 1);
    rest = rest.substr(0, q);
  }
  while (!rest.empty() && rest.back() == '/') rest.pop_back();
  int number = 0;
  bool lpt = false;
  // Four characters leave room for one digit, so COM10 is refused. A last character that is no
  // digit lands outside the range once '0' is taken off, and the range check refuses it.
  if (rest.size() == 4 && (rest.rfind("COM", 0) == 0 || rest.rfind("com", 0) == 0)) {
    number = rest[3] - '0';
    if (number < 1 || number > kComPorts) return false;
  } else if (rest.size() == 4 && (rest.rfind("LPT", 0) == 0 || rest.rfind("lpt", 0) == 0)) {
    number = rest[3] - '0';
    lpt = true;
    if (number < 1 || number > kLptPorts) return false;
  } else {
    return false;
  }
  port->index = lpt ? kFirstLpt + number - 1 : number;
  const std::string family = Query(query, "family");
  // Only a missing or empty family falls back to kq71; an unknown name fails the whole URI.
  port->family = FindFamily(family.empty() ? "kq71" : family);
  if (port->family == nullptr) return false;
  port->settings = Query(query, "settings");
  if (port->settings.empty()) port->settings = kDefaultSettings;
  return true;
}

void AddKqScheme() {
  papplDeviceAddScheme("kq", PAPPL_DEVTYPE_CUSTOM_LOCAL, List, Open, Close, Read, Write, Status,
                       nullptr);
}

KqPort* PortOf(pappl_device_t* device) {
  return device ? static_cast<KqPort*>(papplDeviceGetData(device)) : nullptr;
}

}  // namespace kqapp
