/*
 * Looks up a library function by its exact name in a table built from kq_table.inc, and judges a
 * call's result by the rule in that function's entry.
 */
#include "tools/kq-serve/api_table.h"

#include <cstring>

#include "include/kq.h"

namespace kqserve {
namespace {

const Function kFunctions[] = {
#include "kq_table.inc"
};

}  // namespace

const Function* FindFunction(const std::string& name) {
  for (const Function& f : kFunctions) {
    if (name == f.name) return &f;
  }
  return nullptr;
}

bool Succeeded(const Function& f, const Result& r) {
  switch (f.rule.op) {
    case Rule::kAlways:
      return true;
    case Rule::kText:
      return r.pointer != nullptr && *static_cast<const unsigned char*>(r.pointer) != 0;
    case Rule::kAbove:
      // A result without an integer fails every numeric rule; with value 0, a result of 0 fails
      // kAbove but passes kAtLeast.
      return r.has_int && r.value > f.rule.value;
    case Rule::kAtLeast:
      return r.has_int && r.value >= f.rule.value;
    case Rule::kEquals:
      return r.has_int && r.value == f.rule.value;
    case Rule::kNotEquals:
      return r.has_int && r.value != f.rule.value;
  }
  return false;
}

}  // namespace kqserve
