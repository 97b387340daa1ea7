// The escpos model's ESC t tables against the system's iconv: under each table number, each byte
// from 80 up prints the character iconv reads in that code page, which the test prints through
// another table that has it too (the euro revisions of IBM pages left out there, where iconv has
// the older pages). And no two table numbers print the same table.
#include <iconv.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tests/emulator/escpos_support.h"
#include "tests/support/bytes.h"

namespace {

using namespace kq::test::escpos;
using kq::test::Cat;
using kq::test::Hex;

const Bytes kCut = Hex("0A 1D 56 00");

// The ESC t numbers, with iconv's name of the code page where iconv has it.
const std::vector<std::pair<int, const char*>> kTables = {
    {0, "CP437"},       {1, nullptr},        {2, "CP850"},   {3, "CP860"},       {4, "CP863"},
    {5, "CP865"},       {13, "CP857"},       {14, "CP737"},  {15, "ISO-8859-7"}, {16, "CP1252"},
    {17, "CP866"},      {18, "CP852"},       {19, "IBM858"}, {32, nullptr},      {33, "CP775"},
    {34, "CP855"},      {35, "CP861"},       {36, "CP862"},  {37, "CP864"},      {38, "CP869"},
    {39, "ISO-8859-2"}, {40, "ISO-8859-15"}, {44, "CP1125"}, {45, "CP1250"},     {46, "CP1251"},
    {47, "CP1253"},     {48, "CP1254"},      {49, "CP1255"}, {50, "CP1256"},     {51, "CP1257"},
    {52, "CP1258"},     {53, nullptr}};

// The bytes where a table is the euro revision of an older IBM page.
const std::map<int, std::uint8_t> kEuroRevisions = {{13, 0xD5}, {17, 0xFD}, {34, 0xCF}, {44, 0xFD}};

// Byte b of `code_page` as a code point by iconv; 0 where it has none or a C1 control code.
std::map<std::uint8_t, char32_t> IconvHalf(const char* code_page) {
  std::map<std::uint8_t, char32_t> half;
  iconv_t cd = iconv_open("UTF-32LE", code_page);
  if (cd == reinterpret_cast<iconv_t>(-1)) {
    ADD_FAILURE() << "iconv has no " << code_page;
    return half;
  }
  for (int b = 0x80; b <= 0xFF; ++b) {
    char in = static_cast<char>(b);
    unsigned char out[8] = {};
    char* from = &in;
    char* to = reinterpret_cast<char*>(out);
    std::size_t left = 1, room = sizeof out;
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
    if (iconv(cd, &from, &left, &to, &room) == static_cast<std::size_t>(-1) || room != 4) continue;
    const char32_t cp = out[0] | out[1] << 8 | out[2] << 16 | static_cast<char32_t>(out[3]) << 24;
    if (cp >= 0xA0 || cp < 0x80) half[static_cast<std::uint8_t>(b)] = cp;
  }
  iconv_close(cd);
  return half;
}

TEST(EscposCodeTables, EachByteOfEachTablePrintsTheCharacterIconvReads) {
  std::map<int, std::map<std::uint8_t, char32_t>> halves;
  for (const auto& [table, name] : kTables)
    if (name != nullptr) halves[table] = IconvHalf(name);
  for (const auto& [table, half] : halves) {
    SCOPED_TRACE("ESC t " + std::to_string(table));
    // The table's own bytes, and the same characters each through the first other table that
    // has it (the table's own byte where none has).
    Bytes own = Hex("1B 40"), others = Hex("1B 40");
    int checked = 0;
    for (const auto& [byte, cp] : half) {
      const auto revision = kEuroRevisions.find(table);
      if (revision != kEuroRevisions.end() && revision->second == byte) continue;
      std::pair<int, std::uint8_t> through{table, byte};
      for (const auto& [other, other_half] : halves) {
        if (other == table) continue;
        const auto found =
            std::find_if(other_half.begin(), other_half.end(),
                         [cp = cp](const auto& entry) { return entry.second == cp; });
        if (found != other_half.end()) {
          through = {other, found->first};
          break;
        }
      }
      checked += through.first != table;
      own.insert(own.end(), {0x1B, 0x74, static_cast<std::uint8_t>(table), byte});
      others.insert(others.end(),
                    {0x1B, 0x74, static_cast<std::uint8_t>(through.first), through.second});
    }
    EXPECT_GT(checked, 0);
    EXPECT_TRUE(PictureOf(Cat({own, kCut})) == PictureOf(Cat({others, kCut})))
        << "a character differs from iconv's";
  }
}

TEST(EscposCodeTables, EachTableNumberPrintsATableOfItsOwn) {
  // 80..FF under each ESC t number: no two numbers print the same characters, so none of them
  // falls back on another's table (or on the one selected before).
  Bytes high;
  for (int b = 0x80; b <= 0xFF; ++b) high.push_back(static_cast<std::uint8_t>(b));
  std::map<std::size_t, int> seen;  // a picture's hash, the table that printed it
  for (const auto& [table, name] : kTables) {
    const Bytes rgb =
        PictureOf(Cat({Hex("1B 40 1B 74"), {static_cast<std::uint8_t>(table)}, high, kCut}));
    const auto [at, added] =
        seen.emplace(std::hash<std::string_view>{}(
                         std::string_view(reinterpret_cast<const char*>(rgb.data()), rgb.size())),
                     table);
    EXPECT_TRUE(added) << "ESC t " << table << " prints as ESC t " << at->second;
  }
}

}  // namespace
