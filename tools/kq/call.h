// One call of a library function from its arguments' text: converted, made, printed.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "tools/kq/functions.h"
#include "tools/kq/session.h"

namespace kqtool {

// Integers in decimal or 0x hex over the signed and unsigned 32-bit range.
bool ParseInt(const std::string& text, int* value);
// Pairs of hex digits, "1b40".
bool ParseHex(const std::string& hex, std::vector<unsigned char>* out);
std::string Hex(const unsigned char* data, std::size_t size);

// Runs one call and prints its result on stdout, each line whole and behind `out_prefix`;
// messages go to stderr behind `prefix` ("kq" or "kq: line 3"). Returns the exit status it
// stands for. A call whose arguments cannot be read prints nothing on stdout.
int Call(const Function& f, const std::vector<std::string>& words, const Options& options,
         Session& session, const std::string& prefix, const std::string& out_prefix = "");

}  // namespace kqtool
