// Direction: the Unicode bidirectional algorithm by FriBidi. A paragraph's base direction is that
// of its first strong character (left to right when it has none); numbers and left-to-right words
// inside right-to-left text keep their own order.
#include <fribidi.h>

#include <algorithm>

#include "platform/font/font_internal.h"

namespace kq::font {

void BidiLevels(const char32_t* text, std::size_t length, std::vector<std::int8_t>* levels) {
  thread_local std::vector<FriBidiCharType> types;
  thread_local std::vector<FriBidiBracketType> brackets;
  thread_local std::vector<FriBidiLevel> found;
  levels->assign(length, 0);
  if (length == 0 || length > 0x7FFFFFFF) return;
  const auto* chars = reinterpret_cast<const FriBidiChar*>(text);
  const auto n = static_cast<FriBidiStrIndex>(length);
  types.resize(length);
  brackets.resize(length);
  found.resize(length);
  fribidi_get_bidi_types(chars, n, types.data());
  // Text with no right-to-left letter, Arabic number, embedding, override or isolate is all at
  // level 0, as the algorithm itself finds: its paragraph is left to right, each European
  // number takes the L before it (or the paragraph's start), and every neutral then lies
  // between L's. Thai, Indic and Khmer lines need no more.
  constexpr FriBidiCharType kNotLeftToRight =
      FRIBIDI_MASK_RTL | FRIBIDI_MASK_ARABIC | FRIBIDI_MASK_EXPLICIT | FRIBIDI_MASK_ISOLATE;
  bool left_to_right = true;
  for (std::size_t i = 0; i < length && left_to_right; ++i)
    left_to_right = (types[i] & kNotLeftToRight) == 0;
  if (left_to_right) return;
  fribidi_get_bracket_types(chars, n, types.data(), brackets.data());
  FriBidiParType base = FRIBIDI_PAR_ON;
  if (fribidi_get_par_embedding_levels_ex(types.data(), brackets.data(), n, &base, found.data()) ==
      0)
    return;
  for (std::size_t i = 0; i < length; ++i) (*levels)[i] = static_cast<std::int8_t>(found[i]);
}

void VisualOrder(const std::vector<Run>& runs, std::vector<std::size_t>* order) {
  order->resize(runs.size());
  int highest = 0, lowest_odd = 127;
  for (std::size_t i = 0; i < runs.size(); ++i) {
    (*order)[i] = i;
    highest = std::max(highest, runs[i].level);
    if ((runs[i].level & 1) != 0) lowest_odd = std::min(lowest_odd, runs[i].level);
  }
  // From the highest level down to the lowest odd one, each stretch of runs at that level or
  // higher is reversed.
  for (int level = highest; level >= lowest_odd; --level) {
    std::size_t i = 0;
    while (i < order->size()) {
      if (runs[(*order)[i]].level < level) {
        ++i;
        continue;
      }
      std::size_t end = i;
      while (end < order->size() && runs[(*order)[end]].level >= level) ++end;
      std::reverse(order->begin() + static_cast<std::ptrdiff_t>(i),
                   order->begin() + static_cast<std::ptrdiff_t>(end));
      i = end;
    }
  }
}

}  // namespace kq::font
