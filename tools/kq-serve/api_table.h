// The library's functions as a table, generated at build time from include/kq.h, the export list
// and the table of results by the reader the kq command and the Python binding use: for each
// name its parameter kinds, its success rule and a thunk that calls it with converted arguments.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace kqserve {

enum Kind { kVoid, kInt, kText, kBytes, kOutBytes, kOutText, kRecord };

constexpr int kMaxParams = 8;

// The arguments of one call, converted from the request.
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
  const char* note;
  Rule rule;
  const char* exit_line;
  Kind result;
  int count;
  Kind kinds[kMaxParams];
  const char* params[kMaxParams];
  int sizes[kMaxParams];
  Result (*call)(Args&);
};

// The exported function of that name, or nullptr.
const Function* FindFunction(const std::string& name);

// Whether a result means success by the function's own contract.
bool Succeeded(const Function& f, const Result& r);

}  // namespace kqserve
