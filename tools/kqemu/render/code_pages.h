// The escpos model's character code tables, chosen with ESC t n: the upper half of each as
// Unicode code points (0 where the table has no character). The lower half is ASCII.
#pragma once

#include <cstdint>

namespace kqemu {

struct CodePage {
  std::uint8_t number;  // ESC t n
  const char* name;
  char32_t high[128];  // codes 80..FF
};

extern const CodePage kCodePages[];
extern const int kCodePageCount;

// The table selected by ESC t n, or nullptr when there is none under that number.
inline const CodePage* FindCodePage(int number) {
  for (int i = 0; i < kCodePageCount; ++i)
    if (kCodePages[i].number == number) return &kCodePages[i];
  return nullptr;
}

}  // namespace kqemu
