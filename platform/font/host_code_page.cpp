// The host code page: text bytes decoded into code points by iconv, from $KQ_CODEPAGE or the
// charset of the locale variables, with UTF-8 decoded here.
#include <iconv.h>
#include <strings.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "platform/font/font_engine.h"

namespace kq::font {

namespace {

// The result is never empty: an empty variable counts as unset, and a locale without a charset
// gives UTF-8. DecodeHostText relies on this, because an empty name is what its converter starts
// with. A name longer than the buffer is cut to fit and still terminated.
void CodePageFromEnvironment(char* out, std::size_t size) {
  const char* forced = std::getenv("KQ_CODEPAGE");
  if (forced != nullptr && forced[0] != '\0') {
    std::snprintf(out, size, "%s", forced);
    return;
  }
  const char* locale = nullptr;
  // The first non-empty variable wins even if it names no charset: LC_ALL=C with LANG=de_DE.CP1252
  // gives UTF-8.
  for (const char* name : {"LC_ALL", "LC_CTYPE", "LANG"}) {
    const char* v = std::getenv(name);
    if (v != nullptr && v[0] != '\0') {
      locale = v;
      break;
    }
  }
  // language_TERRITORY.CHARSET@modifier: the charset, where there is one.
  const char* dot = locale != nullptr ? std::strchr(locale, '.') : nullptr;
  if (dot == nullptr || dot[1] == '\0' || dot[1] == '@') {
    std::snprintf(out, size, "UTF-8");
    return;
  }
  // The charset ends at the modifier, not at a terminator, so its length is passed to the format:
  // de_DE.ISO-8859-15@euro gives n = 11 and "ISO-8859-15".
  const char* end = std::strchr(dot + 1, '@');
  const std::size_t n =
      end != nullptr ? static_cast<std::size_t>(end - dot - 1) : std::strlen(dot + 1);
  std::snprintf(out, size, "%.*s", static_cast<int>(n), dot + 1);
}

// One converter, kept for the code page it was opened for.
struct Converter {
  char code_page[64] = {};
  // The value iconv_open returns on failure, so it stands both for "nothing open" and for "name
  // not known".
  iconv_t cd = reinterpret_cast<iconv_t>(-1);
  bool utf8 = false;
};
Converter g_converter;
// Held through a whole decode, since the descriptor carries shift state that two threads would mix
// up.
std::mutex g_converter_mutex;

bool IsUtf8Name(const char* name) {
  return strcasecmp(name, "UTF-8") == 0 || strcasecmp(name, "UTF8") == 0;
}

// Decodes UTF-8 without iconv: the common case, and the fallback for an unknown code page.
std::size_t DecodeUtf8(const unsigned char* p, std::size_t length, char32_t* out,
                       std::size_t capacity, std::size_t* consumed) {
  std::size_t i = 0, n = 0;
  while (i < length && n < capacity) {
    const unsigned char c = p[i];
    // Counts the continuation bytes the lead byte announces; -1 marks a byte that cannot start a
    // sequence (0x80 to 0xBF, 0xF8 and up).
    int extra = c < 0x80             ? 0
                : (c & 0xE0) == 0xC0 ? 1
                : (c & 0xF0) == 0xE0 ? 2
                : (c & 0xF8) == 0xF0 ? 3
                                     : -1;
    char32_t cp = extra == 0 ? c : extra == 1 ? c & 0x1F : extra == 2 ? c & 0x0F : c & 0x07;
    bool ok = extra >= 0 && i + static_cast<std::size_t>(extra) < length;
    for (int k = 1; ok && k <= extra; ++k) {
      const unsigned char t = p[i + static_cast<std::size_t>(k)];
      if ((t & 0xC0) != 0x80) ok = false;
      cp = (cp << 6) | (t & 0x3F);
    }
    // Rejects overlong forms, surrogates and values past 0x10FFFF. C0 80 would give 0, below the
    // 0x80 a two-byte form must reach.
    if (ok && ((extra == 1 && cp < 0x80) || (extra == 2 && cp < 0x800) ||
               (extra == 3 && (cp < 0x10000 || cp > 0x10FFFF)) || (cp >= 0xD800 && cp <= 0xDFFF)))
      ok = false;
    if (ok) {
      out[n++] = cp;
      i += static_cast<std::size_t>(extra) + 1;
    } else {
      out[n++] = kUndecodable;
      // Only one byte is skipped, so a valid character right after a broken sequence survives: E2
      // 82 41 gives two kUndecodable, then 'A'.
      i += 1;
    }
  }
  if (consumed != nullptr) *consumed = i;
  return n;
}

}  // namespace

void HostCodePage(char* out, std::size_t size) { CodePageFromEnvironment(out, size); }

std::size_t DecodeHostText(const char* bytes, std::size_t length, char32_t* out,
                           std::size_t capacity, std::size_t* consumed) {
  if (consumed != nullptr) *consumed = 0;
  if (bytes == nullptr || length == 0 || capacity == 0) return 0;
  char code_page[64];
  CodePageFromEnvironment(code_page, sizeof code_page);

  std::lock_guard<std::mutex> lock(g_converter_mutex);
  Converter& conv = g_converter;
  // The environment is read on each call, so a changed variable takes effect here. A failed open
  // is remembered under its name too and not retried for each text.
  if (std::strcmp(conv.code_page, code_page) != 0) {
    if (conv.cd != reinterpret_cast<iconv_t>(-1)) iconv_close(conv.cd);
    std::snprintf(conv.code_page, sizeof conv.code_page, "%s", code_page);
    conv.utf8 = IsUtf8Name(code_page);
    // Naming the byte order keeps a byte order mark out of the output and lets the units be put
    // together by shifts on any host.
    conv.cd = conv.utf8 ? reinterpret_cast<iconv_t>(-1) : iconv_open("UTF-32LE", code_page);
  }
  const auto* in = reinterpret_cast<const unsigned char*>(bytes);
  if (conv.utf8 || conv.cd == reinterpret_cast<iconv_t>(-1))
    return DecodeUtf8(in, length, out, capacity, consumed);

  // An earlier call may have stopped in the middle of a shifted sequence.
  iconv(conv.cd, nullptr, nullptr, nullptr, nullptr);  // initial shift state
  std::size_t i = 0, n = 0;
  while (i < length && n < capacity) {
    unsigned char units[4 * 8];
    char* src = const_cast<char*>(bytes + i);
    std::size_t src_left = length - i;
    char* dst = reinterpret_cast<char*>(units);
    // A few code points at a time, so that no more are decoded than `out` can take.
    const std::size_t want = std::min<std::size_t>(capacity - n, 8);
    std::size_t dst_left = want * 4;
    const std::size_t r = iconv(conv.cd, &src, &src_left, &dst, &dst_left);
    const int error = r == static_cast<std::size_t>(-1) ? errno : 0;
    // Counted from the space left, not from r: iconv also stores what it converted before it
    // stopped at an error.
    const std::size_t produced = (want * 4 - dst_left) / 4;
    for (std::size_t k = 0; k < produced; ++k) {
      const unsigned char* u = units + 4 * k;
      out[n++] = static_cast<char32_t>(u[0] | (u[1] << 8) | (u[2] << 16) |
                                       (static_cast<char32_t>(u[3]) << 24));
    }
    i = static_cast<std::size_t>(src - bytes);
    if (error == EILSEQ || error == EINVAL) {
      // With `out` full the bad byte stays unconsumed, so a caller going on from `*consumed` meets
      // it first in the next piece.
      if (n < capacity) {
        out[n++] = kUndecodable;
        i += 1;
        iconv(conv.cd, nullptr, nullptr, nullptr, nullptr);
      }
    } else if (error != 0 && error != E2BIG) {
      break;
    } else if (produced == 0 && error == 0) {
      break;
    }
  }
  // A stateful code page (TSCII) may hold the last letter's code points until told the text
  // has ended: ask for them once the whole text is in.
  if (i == length && n < capacity) {
    unsigned char units[4 * 8];
    char* dst = reinterpret_cast<char*>(units);
    const std::size_t want = std::min<std::size_t>(capacity - n, 8);
    std::size_t dst_left = want * 4;
    // Null input with an output buffer makes iconv write out what it holds, where the all-null
    // call above only resets it.
    iconv(conv.cd, nullptr, nullptr, &dst, &dst_left);
    const std::size_t produced = (want * 4 - dst_left) / 4;
    for (std::size_t k = 0; k < produced; ++k) {
      const unsigned char* u = units + 4 * k;
      out[n++] = static_cast<char32_t>(u[0] | (u[1] << 8) | (u[2] << 16) |
                                       (static_cast<char32_t>(u[3]) << 24));
    }
  }
  if (consumed != nullptr) *consumed = i;
  return n;
}

}  // namespace kq::font
