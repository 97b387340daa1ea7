// The calls of a job: read from the request's JSON and checked in full before anything runs (a
// job with one bad call sends nothing), then run one by one through the library.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tools/kq-serve/api_table.h"

namespace kqserve {

constexpr std::size_t kMaxCalls = 1000;

struct Call {
  const Function* function = nullptr;
  Args args;
  bool takes_port = false;  // the first parameter is the port index, which the service supplies
};

// Why a job was refused: the HTTP status and a message naming what is wrong.
struct Refusal {
  int status = 0;
  std::string error;
};

// Reads {"calls":[["Name", arg...], ...]} for a device of `family`. Refuses with 400 (malformed,
// wrong types or counts, unknown function), 409 (a function of another family) or 413 (more than
// kMaxCalls calls).
bool ReadCalls(const nlohmann::json& body, const std::string& family, std::vector<Call>* calls,
               Refusal* refusal);

// Runs one call on `port` through the library. `ok` is set by the function's success rule; the
// answer is its result as a number, a returned text as a string, or for a call that fills a
// buffer {"result": n, "buffer": [bytes]} / {"result": n, "text": "..."}.
nlohmann::json RunCall(Call& call, int port, bool* ok);

// 8-bit text as JSON text: each byte is the code point of the same number (Latin-1).
std::string Latin1ToUtf8(const std::string& bytes);

}  // namespace kqserve
