// The app's text for the printers: UTF-8 to Windows-1252, and which documents count as text.
#include <gtest/gtest.h>

#include <string>

#include "tools/kq-printer-app/text.h"

namespace {

TEST(PrinterAppText, Utf8ToCp1252) {
  struct Case {
    const char* name;
    std::string in, out;
  };
  const Case cases[] = {
      {"ASCII", "TOTAL 4.30", "TOTAL 4.30"},
      {"Latin-1", "caf\xc3\xa9 \xc3\x9f", "caf\xe9 \xdf"},
      {"euro sign", "\xe2\x82\xac 5", "\x80 5"},
      {"outside the code page", "\xe4\xb8\xad|\xf0\x9f\x98\x80", "?|?"},
      {"the last of Latin-1", "\xc3\xbf", "\xff"},
      {"a sequence cut short", "a\xc3", "a?"},
      {"a sequence broken by a character",
       "\xc3"
       "A\xe2\x82"
       "B",
       "?A?B"},
      {"a lone continuation byte", "a\x80z", "a?z"},
      {"tab and form feed kept, other controls dropped", "a\tb\fc\x01", "a\tb\fc"},
  };
  for (const Case& c : cases) EXPECT_EQ(kqapp::ToCp1252(c.in), c.out) << c.name;
}

TEST(PrinterAppText, TellsTextFromBinary) {
  const std::string text = "TABLE 7\r\n\tSOUP\f";
  const std::string escpos = "\x1b@HELLO";
  const auto* t = reinterpret_cast<const unsigned char*>(text.data());
  const auto* b = reinterpret_cast<const unsigned char*>(escpos.data());
  EXPECT_STREQ(kqapp::DetectText(t, text.size(), nullptr), "text/plain");
  EXPECT_EQ(kqapp::DetectText(b, escpos.size(), nullptr), nullptr);
  EXPECT_EQ(kqapp::DetectText(t, 0, nullptr), nullptr);
  const std::string del = "TABLE\x7f";
  EXPECT_EQ(
      kqapp::DetectText(reinterpret_cast<const unsigned char*>(del.data()), del.size(), nullptr),
      nullptr);
}

}  // namespace
