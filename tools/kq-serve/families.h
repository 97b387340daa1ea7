// The device families kq-serve drives: which library functions belong to each, and how each
// family's status query is asked and read.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

namespace kqserve {

// Whether `family` is one of vfd, lcd, d304, p20, kq3, kq7, kq71, kq9, drawer.
bool KnownFamily(const std::string& family);
// The families, for messages: "vfd, lcd, ...".
const char* FamilyList();
// Printers are asked for their status after every job.
bool IsPrinter(const std::string& family);
// The drawer is reached through its driver, not a port.
bool UsesPort(const std::string& family);

// Whether a job for a device of `family` may call `function`: the family's own functions and,
// where the device sits on a port, the port-level sends, reads and status queries.
bool InFamily(const std::string& family, const std::string& function);
// The functions that take no port index and send to the library's current port.
bool SendsToCurrentPort(const std::string& function);

// A status query's outcome.
struct Status {
  bool reached = false;  // the device answered (or, without a query, nothing says otherwise)
  bool ready = true;     // nothing stops it from printing
  nlohmann::json json = nlohmann::json::object();  // {"code":..., named flags}
};

// Whether the family has a status query at all.
bool HasStatusQuery(const std::string& family);
// Asks a device of `family` on `port` for its status through the library (for the drawer, its
// driver). A family without a query gives {} and reached.
Status QueryStatus(const std::string& family, int port);

}  // namespace kqserve
