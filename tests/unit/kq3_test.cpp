// The KQ3 command set and the KQ71, KQ9 and KQ7 names that share its bodies.
#include <climits>

#include "port/transfer.h"
#include "tests/support/kq_test.h"

namespace kq::test {
namespace {

Bytes Image(int size) {
  Bytes image(static_cast<std::size_t>(size));
  for (int i = 0; i < size; ++i)
    image[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(i * 7 + 1);
  return image;
}

class Kq3 : public KqTest {};

TEST_F(Kq3, EveryNameSendsItsGroupsAndReturnsItsCount) {
  OpenPort(1);
  const Bytes image300 = Image(300);
  const Bytes image_max = Image(65535);
  const Bytes lf = Hex("0A");
  const Bytes none;
  CheckSends(
      {
          {"KQ3Reset", [](int p) { return KQ3Reset(p); }, {Hex("1B 40")}, 2},
          {"KQ3SetLin 0x141", [](int p) { return KQ3SetLin(p, 0x141); }, {Hex("1B 33 41")}, 3},
          {"KQ71SetLin 24", [](int p) { return KQ71SetLin(p, 24); }, {Hex("1B 33 18")}, 3},
          {"KQ3SetPag 0x142", [](int p) { return KQ3SetPag(p, 0x142); }, {Hex("1B 43 42")}, 3},
          {"KQ71SetPag 0x142", [](int p) { return KQ71SetPag(p, 0x142); }, {Hex("1B 43 42")}, 3},
          {"KQ9SetPag 0x142", [](int p) { return KQ9SetPag(p, 0x142); }, {Hex("1B 43 42")}, 3},
          {"KQ3LinFed 3", [](int p) { return KQ3LinFed(p, 3); }, {lf, lf, lf}, 1},
          {"KQ3LinFed 0", [](int p) { return KQ3LinFed(p, 0); }, {}, 0},
          {"KQ3LinFed -2", [](int p) { return KQ3LinFed(p, -2); }, {}, 0},
          {"KQ71LinFed 1", [](int p) { return KQ71LinFed(p, 1); }, {lf}, 1},
          {"KQ3SmlFed 24", [](int p) { return KQ3SmlFed(p, 24); }, {Hex("1B 4A 18")}, 3},
          {"KQ3SmlFed -24", [](int p) { return KQ3SmlFed(p, -24); }, {Hex("1B 4B 18")}, 3},
          {"KQ3SmlFed 0", [](int p) { return KQ3SmlFed(p, 0); }, {}, 0},
          {"KQ3SmlFed 300", [](int p) { return KQ3SmlFed(p, 300); }, {Hex("1B 4A 2C")}, 3},
          {"KQ71SmlFed -300", [](int p) { return KQ71SmlFed(p, -300); }, {Hex("1B 4B 2C")}, 3},
          {"KQ3SmlFed INT_MIN", [](int p) { return KQ3SmlFed(p, INT_MIN); }, {Hex("1B 4B 00")}, 3},
          {"KQ3Prn empty, 2", [](int p) { return KQ3Prn(p, "", 2); }, {none, lf, lf}, 0},
          {"KQ3Prn NULL, 1", [](int p) { return KQ3Prn(p, nullptr, 1); }, {none, lf}, 0},
          {"KQ3Prn HELLO, 0", [](int p) { return KQ3Prn(p, "HELLO", 0); }, {Str("HELLO")}, 5},
          {"KQ71Prn ab, 1", [](int p) { return KQ71Prn(p, "ab", 1); }, {Str("ab"), lf}, 2},
          {"KQ3PrnBig BIG!, 1",
           [](int p) { return KQ3PrnBig(p, "BIG!", 1); },
           {Hex("1B 21 21"), Hex("1B 7E 02"), Str("BIG!"), Hex("1B 21 01"), Hex("1B 7E 05"), lf},
           4},
          {"KQ3PrnBig empty, 0",
           [](int p) { return KQ3PrnBig(p, "", 0); },
           {Hex("1B 21 21"), Hex("1B 7E 02"), none, Hex("1B 21 01"), Hex("1B 7E 05")},
           0},
          {"KQ3Open", [](int p) { return KQ3Open(p); }, {Hex("1B 70 00 64 64")}, 5},
          {"KQ71Open", [](int p) { return KQ71Open(p); }, {Hex("1B 70 00 64 64")}, 5},
          {"KQ3ChrSpc 0x141", [](int p) { return KQ3ChrSpc(p, 0x141); }, {Hex("1B 20 41")}, 3},
          {"KQ71ChrSpc 2", [](int p) { return KQ71ChrSpc(p, 2); }, {Hex("1B 20 02")}, 3},
          {"KQ9ChrSpc -1", [](int p) { return KQ9ChrSpc(p, -1); }, {Hex("1B 20 FF")}, 3},
          {"KQ3FulCut", [](int p) { return KQ3FulCut(p); }, {Hex("1B 69")}, 2},
          {"KQ71FulCut", [](int p) { return KQ71FulCut(p); }, {Hex("1B 69")}, 2},
          {"KQ7Cut", [](int p) { return KQ7Cut(p); }, {Hex("1B 69")}, 2},
          {"KQ3PatCut", [](int p) { return KQ3PatCut(p); }, {Hex("1B 6D")}, 2},
          {"KQ71PatCut", [](int p) { return KQ71PatCut(p); }, {Hex("1B 6D")}, 2},
          {"KQ3BitMap 0, 300",
           [&](int p) { return KQ3BitMap(p, 0, image300.data(), 300); },
           {Hex("1B 2A 00 2C 01"), image300},
           300},
          {"KQ71BitMap 0x121, 0",
           [](int p) { return KQ71BitMap(p, 0x121, nullptr, 0); },
           {Hex("1B 2A 21 00 00"), none},
           0},
          {"KQ9BitMap 33, 3",
           [&](int p) { return KQ9BitMap(p, 33, image300.data(), 3); },
           {Hex("1B 2A 21 03 00"), Bytes(image300.begin(), image300.begin() + 3)},
           3},
          {"KQ3BitMap 1, 65535",
           [&](int p) { return KQ3BitMap(p, 1, image_max.data(), 65535); },
           {Hex("1B 2A 01 FF FF"), image_max},
           65535},
      },
      1, "COM1");
}

// The header can only declare 0..65535 image bytes, and it must be followed by exactly that many;
// a call that cannot keep both promises sends nothing rather than desynchronise the printer.
TEST_F(Kq3, BitImageTheHeaderCannotDescribeSendsNothing) {
  OpenPort(1);
  const Bytes image = Image(8);
  CheckSends(
      {
          {"count 65536", [&](int p) { return KQ3BitMap(p, 0, image.data(), 65536); }, {}, 0},
          {"count -1", [&](int p) { return KQ3BitMap(p, 0, image.data(), -1); }, {}, 0},
          {"no data, count 4", [](int p) { return KQ3BitMap(p, 0, nullptr, 4); }, {}, 0},
      },
      1, "COM1");
  EXPECT_EQ(port::BlockCheck(), 0);
}

// A parallel printer that is not ready at one probe refuses just that send; the multi-send
// functions go on with the rest and return the count their table names.
TEST_F(Kq3, MultiSendFunctionsGoOnAfterARefusedSend) {
  fake.platform_id = 1;  // the 9x family probes the printer before every send
  OpenPort(10, "");
  const Bytes image = Image(3);
  const Bytes lf = Hex("0A");
  CheckRefusals({
      {{false}, {"LinFed 3, first refused", [](int p) { return KQ3LinFed(p, 3); }, {lf, lf}, 1}},
      {{true, true, false},
       {"LinFed 3, last refused", [](int p) { return KQ3LinFed(p, 3); }, {lf, lf}, 0}},
      {{false}, {"Prn, text refused", [](int p) { return KQ3Prn(p, "abc", 2); }, {lf, lf}, 0}},
      {{true, false, false},
       {"Prn, feeds refused", [](int p) { return KQ3Prn(p, "abc", 2); }, {Str("abc")}, 3}},
      {{false},
       {"PrnBig, first mode refused",
        [](int p) { return KQ3PrnBig(p, "xy", 1); },
        {Hex("1B 7E 02"), Str("xy"), Hex("1B 21 01"), Hex("1B 7E 05"), lf},
        2}},
      {{false},
       {"BitMap, header refused",
        [&](int p) { return KQ3BitMap(p, 0, image.data(), 3); },
        {image},
        3}},
      {{true, false},
       {"BitMap, image refused",
        [&](int p) { return KQ3BitMap(p, 0, image.data(), 3); },
        {Hex("1B 2A 00 03 00")},
        0}},
  });
}

// The reset starts a fresh block check before its own bytes: afterwards it holds 1B ^ 40 when
// the send function took the port index (written or not), and stays cleared when it did not.
TEST_F(Kq3, ResetClearsTheBlockCheckBeforeSending) {
  CheckReset(KQ3Reset, 'Z',
             {
                 {"open port", 1, true, 2, 0x5B},
                 {"accepted index, port not open", 2, true, 0, 0x5B},
                 {"index 0", 0, true, 0, 0x00},
                 {"index 14", 14, true, 0, 0x00},
                 {"printer not ready", 10, false, 0, 0x00},
             });
}

}  // namespace
}  // namespace kq::test
