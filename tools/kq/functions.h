// The library's functions as kq knows them: one row per exported name, generated at build time
// from the public header, the export list and the table of results, so it always matches the
// module. Finding a name (with suggestions for a near miss) and describing it for list and help.
#pragma once

#include <cstddef>
#include <ostream>
#include <span>
#include <string>
#include <vector>

#include "tools/common/api_table.h"

namespace kqtool {

using namespace kq::tools::api;  // the table and its types are the tools' shared ones

// "no function named 'kq71sta': did you mean KQ71Sta?" (or the closest names, or a pointer to
// kq list when nothing is close).
std::string NoSuchFunction(const std::string& name);

// The index of the function's "port" argument, or -1.
int PortArgument(const Function& f);

// One line of "kq list".
void PrintSummary(const Function& f, std::ostream& out);
// "kq help NAME": signature, description, what kq prints and the exit status.
void PrintHelp(const Function& f, std::ostream& out);

}  // namespace kqtool
