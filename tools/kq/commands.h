// The commands of kq that take more than one call: run a script, replay a trace, watch a port.
#pragma once

#include <istream>
#include <string>
#include <vector>

#include "tools/kq/session.h"

namespace kqtool {

// Splits a script line into words: blanks separate, double quotes group (with \" and \\).
// False for an unclosed quote.
bool SplitLine(const std::string& line, std::vector<std::string>* words);

// One call a line; messages are "kq: line N: ...". Returns the exit status.
int RunScript(std::istream& in, const Options& options, Session& session);

// Sends the "out" transfers of a trace again, paced as recorded. Returns the exit status.
int Replay(const std::string& path, const Options& options, Session& session);

// kq monitor PORT [--seconds S] [--hex] [--send HEX]: prints what the port receives, a line a
// read, until Ctrl-C or S seconds. `words` are the words after "monitor".
int Monitor(const std::vector<std::string>& words, Session& session);

}  // namespace kqtool
