// The library's exported functions as the tools call them through kq.h: one row per name,
// generated at build time from the public header, the export list and the table of results by
// the reader the Python binding uses, so it always matches the module; and each function's rule
// of success. Shared by kq and kq-serve.
#pragma once

#include <span>
#include <string>
#include <vector>

namespace kq::tools::api {

enum Kind { kVoid, kInt, kText, kBytes, kOutBytes, kOutText, kRecord };

constexpr int kMaxParams = 8;

// The arguments of one call, converted from their text or from a request.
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
  const char* note;  // what the header says about the function's whole family, or ""
  Rule rule;
  const char* exit_line;  // the rule in words: "exit: 0 when ..., 1 when ..."
  Kind result;
  int count;
  Kind kinds[kMaxParams];
  const char* params[kMaxParams];
  int sizes[kMaxParams];  // a record's size in bytes
  Result (*call)(Args&);
};

std::span<const Function> Functions();

// The function of that exact name, or nullptr.
const Function* Find(const std::string& name);

// Whether the function's result means success by its own contract.
bool Succeeded(const Function& f, const Result& r);

}  // namespace kq::tools::api
