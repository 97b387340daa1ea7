// The table of functions, generated into kq_table.inc, and what each result means.
#include "tools/common/api_table.h"

#include "include/kq.h"

namespace kq::tools::api {
namespace {

const Function kFunctions[] = {
#include "kq_table.inc"
};

}  // namespace

std::span<const Function> Functions() { return kFunctions; }

const Function* Find(const std::string& name) {
  // A linear scan that compares whole names, case included. The pointer returned points into the
  // static table, so it stays valid and is not the caller's to free.
  for (const Function& f : kFunctions) {
    if (name == f.name) return &f;
  }
  return nullptr;
}

bool Succeeded(const Function& f, const Result& r) {
  if (f.rule.op == Rule::kAlways) return true;
  if (f.rule.op == Rule::kText) {
    return r.pointer != nullptr && *static_cast<const unsigned char*>(r.pointer) != 0;
  }
  // The remaining rules compare numbers, so a result that carries no integer fails whatever its
  // default value of 0 would satisfy. With a rule value of 0, a result of 0 passes kAtLeast and
  // fails kAbove.
  if (!r.has_int) return false;
  switch (f.rule.op) {
    case Rule::kAbove:
      return r.value > f.rule.value;
    case Rule::kAtLeast:
      return r.value >= f.rule.value;
    case Rule::kEquals:
      return r.value == f.rule.value;
    case Rule::kNotEquals:
      return r.value != f.rule.value;
    default:
      return false;
  }
}

}  // namespace kq::tools::api
