// One file past 400 lines: the recorded run is one grid of calls and situations, written as one.
// The recorded run: every exported function called over a grid of arguments in a set of
// situations (ports open, closed, failing, parallel printers ready or busy, the open-per-call
// mode, indexes outside the table), each call written down with its result, every platform call
// it made (clock readings included, so timing is part of the record) and the library state it
// left. The transcript is compared with tests/data/recorded_calls.txt: a change of any byte sent,
// any result or any wait shows up as a difference there.
//
// When a change of behaviour is meant, write the new transcript with
//   KQ_RECORD_WRITE=1 build/tests/unit_recorder_test
// and commit it with the change, so that the diff shows exactly what moved.
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "exports/library_state.h"
#include "include/kq.h"
#include "platform/platform.h"
#include "port/port_table.h"
#include "port/timing.h"
#include "port/transfer.h"
#include "raster/raster_buffer.h"
#include "tests/support/bmp_writer.h"
#include "tests/support/fake_platform.h"
#include "tests/support/kq_test.h"

namespace kq::test {
namespace {

using Result = std::int64_t;

// ---- the calls ------------------------------------------------------------------------------

struct Call {
  std::string text;
  std::function<Result()> run;
};
using Calls = std::vector<Call>;

// Pointer results are recorded by what they point at, never by address.
Result Of(int value) { return value; }
constexpr Result kNull = -1000000;
constexpr Result kStatusBufferAddress = 1000000;
constexpr Result kRowBufferAddress = 2000000;
constexpr Result kOtherAddress = 3000000;
constexpr Result kVersionTextAddress = 4000000;
Result Of(const char* p) {
  if (p == nullptr) return kNull;
  if (p == library.host.version.service_pack) return kVersionTextAddress;
  return kOtherAddress;
}
Result Of(unsigned char* p) {
  if (p == nullptr) return kNull;
  if (p == port::StatusBuffer()) return kStatusBufferAddress;
  if (p == GetMACaddress()) return kRowBufferAddress;
  return kOtherAddress;
}

#define RECORDED_CALL(expr)         \
  Call {                            \
#expr, [=] { return Of(expr); } \
  }

constexpr unsigned char kPattern[5] = {0x7E, 0x11, 0x11, 0x11, 0x7E};
constexpr unsigned char kImage[6] = {0xFF, 0x81, 0x1B, 0x4F, 0x00, 0x18};

// The bitmap file names every bitmap function is tried with.
const char* const kBitmaps[] = {"img.bmp",   "tall17.bmp", "light0.bmp", "notbmp.bmp",
                                "short.bmp", "wide.bmp",   "escape.bmp", "missing.bmp",
                                "holes.bmp", "sign65.bmp", nullptr};

Calls BitmapCalls(const std::function<Call(const char*)>& one) {
  Calls out;
  for (const char* name : kBitmaps) out.push_back(one(name));
  return out;
}

struct Entry {
  const char* name;
  std::function<Calls(int p)> calls;
};

// Every exported name with the calls it is tried with on port p of the situation.
std::vector<Entry> Grid() {
  const char* const long_text =
      "0123456789012345678901234567890123456789012345678901234567890123456789";
  return {
      // Ports: opening and closing
      {"KQOpenPort",
       [=](int p) {
         return Calls{RECORDED_CALL(KQOpenPort(p, "9600,N,8,1")),
                      RECORDED_CALL(KQOpenPort(p, "19200,E,7,2")),
                      RECORDED_CALL(KQClosePort(p)),
                      RECORDED_CALL(KQOpenPort(p, "")),
                      RECORDED_CALL(KQClosePort(p)),
                      RECORDED_CALL(KQOpenPort(p, " 9600,N,8,1")),
                      RECORDED_CALL(KQClosePort(p)),
                      RECORDED_CALL(KQOpenPort(p, "/,N,8,1")),
                      RECORDED_CALL(KQClosePort(p)),
                      RECORDED_CALL(KQOpenPort(p, "0")),
                      RECORDED_CALL(KQClosePort(p)),
                      RECORDED_CALL(KQOpenPort(p, nullptr)),
                      RECORDED_CALL(KQOpenPort(2, "bogus")),
                      RECORDED_CALL(KQOpenPort(11, "")),
                      RECORDED_CALL(KQOpenPort(13, ""))};
       }},
      {"KQOpenPort13",
       [](int) {
         return Calls{RECORDED_CALL(KQOpenPort13("/dev/kqpath")),
                      RECORDED_CALL(KQOpenPort13("/dev/kqpath")), RECORDED_CALL(KQClosePort13()),
                      RECORDED_CALL(KQOpenPort13("/dev/none")),
                      RECORDED_CALL(KQOpenPort13(nullptr))};
       }},
      {"KQClosePort",
       [](int p) {
         return Calls{RECORDED_CALL(KQClosePort(p)), RECORDED_CALL(KQClosePort(p)),
                      RECORDED_CALL(KQClosePort(0)), RECORDED_CALL(KQClosePort(14)),
                      RECORDED_CALL(KQClosePort(INT_MIN))};
       }},
      {"KQClosePort13",
       [](int) {
         return Calls{RECORDED_CALL(KQClosePort13()), RECORDED_CALL(KQClosePort13())};
       }},
      {"KqOpnCls",
       [](int p) {
         return Calls{RECORDED_CALL(KqOpnCls(5)), RECORDED_CALL(KQSendByte(p, 0x41)),
                      RECORDED_CALL(KqOpnCls(0)), RECORDED_CALL(KQSendByte(p, 0x42)),
                      RECORDED_CALL(KqOpnCls(-1))};
       }},
      {"KQDtrOn",
       [](int p) {
         return Calls{RECORDED_CALL(KQDtrOn(1)),
                      RECORDED_CALL(KQClosePort(p)),
                      RECORDED_CALL(KQOpenPort(p, "9600,N,8,1,p")),
                      RECORDED_CALL(KQDtrOn(0)),
                      RECORDED_CALL(KQClosePort(p)),
                      RECORDED_CALL(KQOpenPort(p, "baud=4800 dtr=off rts=off")),
                      RECORDED_CALL(KQDtrOn(7)),
                      RECORDED_CALL(KQClosePort(p)),
                      RECORDED_CALL(KQOpenPort(p, ""))};
       }},
      {"KQIsLpt",
       [](int) {
         return Calls{RECORDED_CALL(KQIsLpt(1)),      RECORDED_CALL(KQIsLpt(4)),
                      RECORDED_CALL(KQIsLpt(10)),     RECORDED_CALL(KQIsLpt(13)),
                      RECORDED_CALL(KQIsLpt(0)),      RECORDED_CALL(KQIsLpt(9)),
                      RECORDED_CALL(KQIsLpt(-7)),     RECORDED_CALL(KQIsLpt(INT_MAX)),
                      RECORDED_CALL(KQIsLpt(INT_MIN))};
       }},
      {"KQI17",
       [](int) {
         return Calls{RECORDED_CALL(KQI17(1, 0x41)), RECORDED_CALL(KQI17(12, 0x142)),
                      RECORDED_CALL(KQI17(0, 0x43)), RECORDED_CALL(KQI17(INT_MAX, 0x44)),
                      RECORDED_CALL(KQI17(INT_MIN, 0x45))};
       }},
      // Ports: data transfer
      {"KQSendPort",
       [=](int p) {
         return Calls{
             RECORDED_CALL(KQSendPort(p, kImage, 2)), RECORDED_CALL(KQSendPort(p, kImage, 6)),
             RECORDED_CALL(KQSendPort(p, kImage, 0)), RECORDED_CALL(KQSendPort(p, kImage, -1)),
             RECORDED_CALL(KQSendPort(p, nullptr, 4))};
       }},
      {"KQSendByte",
       [](int p) {
         return Calls{RECORDED_CALL(KQSendByte(p, 0x5B)), RECORDED_CALL(KQSendByte(p, 0x1234)),
                      RECORDED_CALL(KQSendByte(p, -1))};
       }},
      {"KQSendStr",
       [](int p) {
         return Calls{RECORDED_CALL(KQSendStr(p, "Thank you")), RECORDED_CALL(KQSendStr(p, "")),
                      RECORDED_CALL(KQSendStr(p, nullptr))};
       }},
      {"KQReadByte",
       [](int p) {
         return Calls{RECORDED_CALL(KQSendByte(p, 0x10)), RECORDED_CALL(KQReadByte(p)),
                      RECORDED_CALL(KQReadByte(p)), RECORDED_CALL(KQReadByte(p)),
                      RECORDED_CALL(KQReadByte(p))};
       }},
      {"KQReadPort",
       [](int p) {
         return Calls{RECORDED_CALL(KQSendByte(p, 0x10)),
                      Call{"KQReadPort(p, buffer, 3)",
                           [p] {
                             unsigned char b[8] = {};
                             const int n = KQReadPort(p, b, 3);
                             return Result{n} * 0x1000000 + b[0] * 0x10000 + b[1] * 0x100 + b[2];
                           }},
                      RECORDED_CALL(KQReadPort(p, nullptr, 5))};
       }},
      {"KQReadStr",
       [](int p) {
         return Calls{RECORDED_CALL(KQSendByte(p, 0x10)),
                      Call{"KQReadStr(p, \"xxxxx\")",
                           [p] {
                             char b[8] = "xxxxx";
                             const int n = KQReadStr(p, b);
                             Result r = n;
                             for (int i = 0; i < 6; ++i)
                               r = r * 256 + static_cast<unsigned char>(b[i]);
                             return r;
                           }},
                      Call{"KQReadStr(p, \"\")",
                           [p] {
                             char b[2] = "";
                             return Result{KQReadStr(p, b)};
                           }},
                      RECORDED_CALL(KQReadStr(p, nullptr))};
       }},
      {"KQPurgeComm", [](int p) { return Calls{RECORDED_CALL(KQPurgeComm(p))}; }},
      // Time and device replies
      {"GetSec1000",
       [](int) {
         return Calls{RECORDED_CALL(GetSec1000()), RECORDED_CALL(GetSec1000())};
       }},
      {"jWait",
       [](int) {
         return Calls{RECORDED_CALL(jWait(0)), RECORDED_CALL(jWait(-5)), RECORDED_CALL(jWait(1)),
                      RECORDED_CALL(jWait(3)), RECORDED_CALL(jWait(20000))};
       }},
      {"WaitBaseSet",
       [](int p) {
         return Calls{RECORDED_CALL(WaitBaseSet(1)), RECORDED_CALL(WaitBaseSet(6)),
                      RECORDED_CALL(KQ9Sta(p)),      RECORDED_CALL(WaitBaseSet(0)),
                      RECORDED_CALL(WaitBaseSet(7)), RECORDED_CALL(WaitBaseSet(-1)),
                      RECORDED_CALL(KQ9Sta(p))};
       }},
      {"GetKqSta",
       [](int p) {
         return Calls{RECORDED_CALL(GetComSta(p)),
                      Call{"GetKqSta(buffer)",
                           [] {
                             unsigned char b[17];
                             for (auto& c : b) c = 0xEE;
                             Result r = GetKqSta(b);
                             for (int i = 0; i < 5; ++i) r = r * 256 + b[i];
                             return r * 256 + b[16];
                           }},
                      RECORDED_CALL(GetKqSta(nullptr))};
       }},
      {"GetKqStaNum",
       [](int p) {
         return Calls{RECORDED_CALL(KQ7Sta(p)),           RECORDED_CALL(GetKqStaNum(0)),
                      RECORDED_CALL(GetKqStaNum(1)),      RECORDED_CALL(GetKqStaNum(15)),
                      RECORDED_CALL(GetKqStaNum(16)),     RECORDED_CALL(GetKqStaNum(-1)),
                      RECORDED_CALL(GetKqStaNum(INT_MIN))};
       }},
      // Serial line status and modem control
      {"GetComErr",
       [](int p) {
         Calls c;
         for (int s = 0; s <= 11; ++s) {
           c.push_back(Call{"GetComErr(p, " + std::to_string(s) + ")",
                            [p, s] { return Result{GetComErr(p, s)}; }});
         }
         c.push_back(RECORDED_CALL(GetComErr(0, 1)));
         return c;
       }},
      {"GetComSta",
       [](int p) {
         return Calls{RECORDED_CALL(GetComSta(p)), RECORDED_CALL(GetComSta(0))};
       }},
      {"SetComSta",
       [](int p) {
         Calls c;
         for (int code = 0; code <= 10; ++code) {
           c.push_back(Call{"SetComSta(p, " + std::to_string(code) + ")",
                            [p, code] { return Result{SetComSta(p, code)}; }});
         }
         return c;
       }},
      // Infrared adapter
      {"KQOpenIr",
       [](int p) {
         return Calls{RECORDED_CALL(KQClosePort(p)),
                      RECORDED_CALL(KQOpenIr(p, "115200,N,8,1")),
                      RECORDED_CALL(KQOpenIr(p, "57600,N,8,1")),
                      RECORDED_CALL(KQClosePort(p)),
                      RECORDED_CALL(KQOpenIr(p, "4800,N,8,1")),
                      RECORDED_CALL(KQClosePort(p)),
                      RECORDED_CALL(KQOpenIr(p, nullptr)),
                      RECORDED_CALL(KQOpenIr(10, "9600"))};
       }},
      // VFD
      {"VFDSay",
       [=](int p) {
         return Calls{RECORDED_CALL(VFDSay(p, 1, 2, "AB")), RECORDED_CALL(VFDSay(p, 0x101, -1, "")),
                      RECORDED_CALL(VFDSay(p, 2, 20, nullptr)),
                      RECORDED_CALL(VFDSay(p, 1, 1, long_text))};
       }},
      {"VFDMovCrs",
       [](int p) {
         return Calls{RECORDED_CALL(VFDMovCrs(p, 2, 20)), RECORDED_CALL(VFDMovCrs(p, -1, 256))};
       }},
      {"VFDCsrLef", [](int p) { return Calls{RECORDED_CALL(VFDCsrLef(p))}; }},
      {"VFDCsrRit", [](int p) { return Calls{RECORDED_CALL(VFDCsrRit(p))}; }},
      {"KQ9Tab", [](int p) { return Calls{RECORDED_CALL(KQ9Tab(p))}; }},
      {"VFDCsrUp", [](int p) { return Calls{RECORDED_CALL(VFDCsrUp(p))}; }},
      {"VFDCsrDn", [](int p) { return Calls{RECORDED_CALL(VFDCsrDn(p))}; }},
      {"VFDCsrLEnd", [](int p) { return Calls{RECORDED_CALL(VFDCsrLEnd(p))}; }},
      {"KQ9Cr", [](int p) { return Calls{RECORDED_CALL(KQ9Cr(p))}; }},
      {"VFDCsrREnd", [](int p) { return Calls{RECORDED_CALL(VFDCsrREnd(p))}; }},
      {"VFDCsrHom", [](int p) { return Calls{RECORDED_CALL(VFDCsrHom(p))}; }},
      {"VFDCsrBot", [](int p) { return Calls{RECORDED_CALL(VFDCsrBot(p))}; }},
      {"VFDCls", [](int p) { return Calls{RECORDED_CALL(VFDCls(p))}; }},
      {"KQ3Eject", [](int p) { return Calls{RECORDED_CALL(KQ3Eject(p))}; }},
      {"KQ71Eject", [](int p) { return Calls{RECORDED_CALL(KQ71Eject(p))}; }},
      {"KQ9Eject", [](int p) { return Calls{RECORDED_CALL(KQ9Eject(p))}; }},
      {"VFDBriAdj",
       [](int p) {
         return Calls{RECORDED_CALL(VFDBriAdj(p, 4)), RECORDED_CALL(VFDBriAdj(p, 0x1FF))};
       }},
      {"VFDBlnSet", [](int p) { return Calls{RECORDED_CALL(VFDBlnSet(p, 20))}; }},
      {"VFDReset",
       [](int p) {
         return Calls{RECORDED_CALL(KQSendByte(p, 0x77)), RECORDED_CALL(VFDReset(p))};
       }},
      {"VFDCodSet", [](int p) { return Calls{RECORDED_CALL(VFDCodSet(p, 1))}; }},
      {"VFDChrSet", [](int p) { return Calls{RECORDED_CALL(VFDChrSet(p, 8))}; }},
      {"KQ3ChrSet", [](int p) { return Calls{RECORDED_CALL(KQ3ChrSet(p, 3))}; }},
      {"KQ71ChrSet", [](int p) { return Calls{RECORDED_CALL(KQ71ChrSet(p, 4))}; }},
      {"KQ9ChrSet", [](int p) { return Calls{RECORDED_CALL(KQ9ChrSet(p, -2))}; }},
      {"VFDChrRev", [](int p) { return Calls{RECORDED_CALL(VFDChrRev(p, 1))}; }},
      {"VFDOvrMod", [](int p) { return Calls{RECORDED_CALL(VFDOvrMod(p))}; }},
      {"VFDVerScr", [](int p) { return Calls{RECORDED_CALL(VFDVerScr(p))}; }},
      {"VFDHorScr", [](int p) { return Calls{RECORDED_CALL(VFDHorScr(p))}; }},
      {"VFDChrDnLoad",
       [](int p) {
         return Calls{RECORDED_CALL(VFDChrDnLoad(p, 0x41, kPattern)),
                      RECORDED_CALL(VFDChrDnLoad(p, 0x42, nullptr))};
       }},
      {"VFDDelDnLoad", [](int p) { return Calls{RECORDED_CALL(VFDDelDnLoad(p))}; }},
      {"VFDEblDnLoad", [](int p) { return Calls{RECORDED_CALL(VFDEblDnLoad(p, 1))}; }},
      {"VFDSetWin", [](int p) { return Calls{RECORDED_CALL(VFDSetWin(p, 1, 1, 2, 3, 4, 0x105))}; }},
      {"VFDSelDec", [](int p) { return Calls{RECORDED_CALL(VFDSelDec(p, 2))}; }},
      {"VFDMacSet", [](int p) { return Calls{RECORDED_CALL(VFDMacSet(p))}; }},
      {"VFDMacRun", [](int p) { return Calls{RECORDED_CALL(VFDMacRun(p, 3, 4))}; }},
      {"VFDTest",
       [](int p) {
         return Calls{RECORDED_CALL(KQSendByte(p, 0x77)), RECORDED_CALL(VFDTest(p))};
       }},
      {"VFDSetTim", [](int p) { return Calls{RECORDED_CALL(VFDSetTim(p, 12, 34))}; }},
      {"VFDShwTim", [](int p) { return Calls{RECORDED_CALL(VFDShwTim(p))}; }},
      // LCD
      {"Lcd2Row",
       [](int p) {
         return Calls{RECORDED_CALL(Lcd2Row(p, 1, "Total")), RECORDED_CALL(Lcd2Row(p, 2, "")),
                      RECORDED_CALL(Lcd2Row(p, 7, nullptr))};
       }},
      {"Lcd2RowIns",
       [](int p) {
         return Calls{RECORDED_CALL(Lcd2RowIns(p, 1, "A")), RECORDED_CALL(Lcd2RowIns(p, 0, "B"))};
       }},
      {"Lcd4Row",
       [](int p) {
         return Calls{RECORDED_CALL(Lcd4Row(p, 1, "A")), RECORDED_CALL(Lcd4Row(p, 4, "D")),
                      RECORDED_CALL(Lcd4Row(p, 5, nullptr))};
       }},
      {"Lcd4RowIns",
       [](int p) {
         return Calls{RECORDED_CALL(Lcd4RowIns(p, 3, "C")), RECORDED_CALL(Lcd4RowIns(p, -1, "X"))};
       }},
      {"LcdCls", [](int p) { return Calls{RECORDED_CALL(LcdCls(p))}; }},
      {"LcdOpenBox", [](int p) { return Calls{RECORDED_CALL(LcdOpenBox(p))}; }},
      // D304
      {"D304Bmp",
       [](int p) {
         return BitmapCalls([p](const char* f) {
           return Call{std::string("D304Bmp(p, 3, 4, ") + (f ? f : "NULL") + ")",
                       [p, f] { return Result{D304Bmp(p, 3, 4, f)}; }};
         });
       }},
      {"GetD304",
       [](int) {
         return Calls{RECORDED_CALL(GetD304(0, 0)),     RECORDED_CALL(GetD304(127, 127)),
                      RECORDED_CALL(GetD304(128, 0)),   RECORDED_CALL(GetD304(-1, 5)),
                      RECORDED_CALL(GetD304(0, 16384)), RECORDED_CALL(GetD304(INT_MAX, INT_MAX))};
       }},
      // P20
      {"P20Open", [](int p) { return Calls{RECORDED_CALL(P20Open(p))}; }},
      {"P20Cut", [](int p) { return Calls{RECORDED_CALL(P20Cut(p))}; }},
      {"P20Stamp", [](int p) { return Calls{RECORDED_CALL(P20Stamp(p))}; }},
      {"P20Reset", [](int p) { return Calls{RECORDED_CALL(P20Reset(p))}; }},
      {"P20CutFom",
       [](int p) {
         return Calls{RECORDED_CALL(P20CutFom(p, 1)), RECORDED_CALL(P20CutFom(p, 2)),
                      RECORDED_CALL(P20CutFom(p, 9))};
       }},
      {"P20LinFed",
       [](int p) {
         return Calls{RECORDED_CALL(P20LinFed(p, 1, 3)), RECORDED_CALL(P20LinFed(p, 3, 0x1D2))};
       }},
      {"P20Prn",
       [](int p) {
         return Calls{RECORDED_CALL(P20Prn(p, 1, 2, "Item")), RECORDED_CALL(P20Prn(p, 2, 0, "")),
                      RECORDED_CALL(P20Prn(p, 0, 1, nullptr))};
       }},
      {"P20PrnBig",
       [=](int p) {
         return Calls{RECORDED_CALL(P20PrnBig(p, 1, 2, "Big")),
                      RECORDED_CALL(P20PrnBig(p, 2, 0, "\xB0\xA1X\xC1")),
                      RECORDED_CALL(P20PrnBig(p, 3, 1, long_text)),
                      RECORDED_CALL(P20PrnBig(p, 1, 1, nullptr))};
       }},
      {"P20SetHed",
       [](int p) {
         return Calls{RECORDED_CALL(P20SetHed(p, "Shop", "", "Street", nullptr, "")),
                      RECORDED_CALL(P20SetHed(p, "A", "B", "C", "D", "E"))};
       }},
      {"P20CanHed", [](int p) { return Calls{RECORDED_CALL(P20CanHed(p))}; }},
      {"P20Sta", [](int p) { return Calls{RECORDED_CALL(P20Sta(p))}; }},
      {"P20IsOpen", [](int p) { return Calls{RECORDED_CALL(P20IsOpen(p))}; }},
      // KQ3
      {"KQ3Reset",
       [](int p) {
         return Calls{RECORDED_CALL(KQSendByte(p, 0x77)), RECORDED_CALL(KQ3Reset(p))};
       }},
      {"KQ3SetLin", [](int p) { return Calls{RECORDED_CALL(KQ3SetLin(p, 24))}; }},
      {"KQ71SetLin", [](int p) { return Calls{RECORDED_CALL(KQ71SetLin(p, 30))}; }},
      {"KQ3SetPag", [](int p) { return Calls{RECORDED_CALL(KQ3SetPag(p, 66))}; }},
      {"KQ71SetPag", [](int p) { return Calls{RECORDED_CALL(KQ71SetPag(p, 60))}; }},
      {"KQ9SetPag", [](int p) { return Calls{RECORDED_CALL(KQ9SetPag(p, 70))}; }},
      {"KQ3LinFed",
       [](int p) {
         return Calls{RECORDED_CALL(KQ3LinFed(p, 3)), RECORDED_CALL(KQ3LinFed(p, 0)),
                      RECORDED_CALL(KQ3LinFed(p, -2))};
       }},
      {"KQ71LinFed", [](int p) { return Calls{RECORDED_CALL(KQ71LinFed(p, 2))}; }},
      {"KQ3SmlFed",
       [](int p) {
         return Calls{RECORDED_CALL(KQ3SmlFed(p, 10)), RECORDED_CALL(KQ3SmlFed(p, -10)),
                      RECORDED_CALL(KQ3SmlFed(p, 0)), RECORDED_CALL(KQ3SmlFed(p, 0x1FF)),
                      RECORDED_CALL(KQ3SmlFed(p, INT_MIN))};
       }},
      {"KQ71SmlFed", [](int p) { return Calls{RECORDED_CALL(KQ71SmlFed(p, -3))}; }},
      {"KQ3Prn",
       [](int p) {
         return Calls{RECORDED_CALL(KQ3Prn(p, "Line", 2)), RECORDED_CALL(KQ3Prn(p, nullptr, 1))};
       }},
      {"KQ71Prn", [](int p) { return Calls{RECORDED_CALL(KQ71Prn(p, "Line", 1))}; }},
      {"KQ3PrnBig",
       [](int p) {
         return Calls{RECORDED_CALL(KQ3PrnBig(p, "BIG", 1)), RECORDED_CALL(KQ3PrnBig(p, "", 0))};
       }},
      {"KQ3Open", [](int p) { return Calls{RECORDED_CALL(KQ3Open(p))}; }},
      {"KQ71Open", [](int p) { return Calls{RECORDED_CALL(KQ71Open(p))}; }},
      {"KQ3ChrSpc", [](int p) { return Calls{RECORDED_CALL(KQ3ChrSpc(p, 2))}; }},
      {"KQ71ChrSpc", [](int p) { return Calls{RECORDED_CALL(KQ71ChrSpc(p, 3))}; }},
      {"KQ9ChrSpc", [](int p) { return Calls{RECORDED_CALL(KQ9ChrSpc(p, 4))}; }},
      {"KQ3FulCut", [](int p) { return Calls{RECORDED_CALL(KQ3FulCut(p))}; }},
      {"KQ71FulCut", [](int p) { return Calls{RECORDED_CALL(KQ71FulCut(p))}; }},
      {"KQ7Cut", [](int p) { return Calls{RECORDED_CALL(KQ7Cut(p))}; }},
      {"KQ3PatCut", [](int p) { return Calls{RECORDED_CALL(KQ3PatCut(p))}; }},
      {"KQ71PatCut", [](int p) { return Calls{RECORDED_CALL(KQ71PatCut(p))}; }},
      {"KQ3BitMap",
       [](int p) {
         return Calls{
             RECORDED_CALL(KQ3BitMap(p, 0, kImage, 6)), RECORDED_CALL(KQ3BitMap(p, 33, kImage, 0)),
             RECORDED_CALL(KQ3BitMap(p, 1, nullptr, 3)), RECORDED_CALL(KQ3BitMap(p, 1, kImage, -1)),
             RECORDED_CALL(KQ3BitMap(p, 1, kImage, 0x10000))};
       }},
      {"KQ71BitMap", [](int p) { return Calls{RECORDED_CALL(KQ71BitMap(p, 1, kImage, 3))}; }},
      {"KQ9BitMap", [](int p) { return Calls{RECORDED_CALL(KQ9BitMap(p, 32, kImage, 4))}; }},
      // KQ9
      {"KQ9Reset",
       [](int p) {
         return Calls{RECORDED_CALL(KQSendByte(p, 0x77)), RECORDED_CALL(KQ9Reset(p))};
       }},
      {"KQ9LinFed",
       [](int p) {
         return Calls{RECORDED_CALL(KQ9LinFed(p, 2)), RECORDED_CALL(KQ9LinFed(p, -1))};
       }},
      {"KQ9FntMod", [](int p) { return Calls{RECORDED_CALL(KQ9FntMod(p, 0x30))}; }},
      {"KQ9Fnt79", [](int p) { return Calls{RECORDED_CALL(KQ9Fnt79(p))}; }},
      {"KQ9Fnt99", [](int p) { return Calls{RECORDED_CALL(KQ9Fnt99(p))}; }},
      {"KQ9SetDWid", [](int p) { return Calls{RECORDED_CALL(KQ9SetDWid(p))}; }},
      {"KQ9CanDWid", [](int p) { return Calls{RECORDED_CALL(KQ9CanDWid(p))}; }},
      {"KQ9ChoDWid", [](int p) { return Calls{RECORDED_CALL(KQ9ChoDWid(p, 1))}; }},
      {"KQ9ChoDHig", [](int p) { return Calls{RECORDED_CALL(KQ9ChoDHig(p, 0))}; }},
      {"KQ9DblHig", [](int p) { return Calls{RECORDED_CALL(KQ9DblHig(p))}; }},
      {"KQ9QuaHig", [](int p) { return Calls{RECORDED_CALL(KQ9QuaHig(p))}; }},
      {"KQ9SetHnd", [](int p) { return Calls{RECORDED_CALL(KQ9SetHnd(p))}; }},
      {"KQ9CanHnd", [](int p) { return Calls{RECORDED_CALL(KQ9CanHnd(p))}; }},
      {"KQ9ChoHnd", [](int p) { return Calls{RECORDED_CALL(KQ9ChoHnd(p, 1))}; }},
      {"KQ9PanSwi", [](int p) { return Calls{RECORDED_CALL(KQ9PanSwi(p, 0))}; }},
      {"KQ9ChnMod", [](int p) { return Calls{RECORDED_CALL(KQ9ChnMod(p, 2))}; }},
      {"KQ9TabPos",
       [](int p) {
         return Calls{RECORDED_CALL(KQ9TabPos(p, "\x08\x10\x18")), RECORDED_CALL(KQ9TabPos(p, "")),
                      RECORDED_CALL(KQ9TabPos(p, nullptr))};
       }},
      {"KQ9Open",
       [](int p) {
         return Calls{RECORDED_CALL(KQ9Open(p, 0)), RECORDED_CALL(KQ9Open(p, 1)),
                      RECORDED_CALL(KQ9Open(p, 2)), RECORDED_CALL(KQ9Open(p, 3))};
       }},
      {"KQ9Sta", [](int p) { return Calls{RECORDED_CALL(KQ9Sta(p))}; }},
      // KQ7
      {"KQ7Reset",
       [](int p) {
         return Calls{RECORDED_CALL(KQSendByte(p, 0x77)), RECORDED_CALL(KQ7Reset(p))};
       }},
      {"KQ7Cover",
       [](int p) {
         return Calls{RECORDED_CALL(KQ7Cover(p, 1)), RECORDED_CALL(KQ7Cover(p, 0))};
       }},
      {"KQ7ChkSum",
       [](int p) {
         return Calls{RECORDED_CALL(KQ7Reset(p)), RECORDED_CALL(KQ7PrnMod(p, 1, 2, 3)),
                      RECORDED_CALL(KQ7ChkSum(p))};
       }},
      {"KQ7LinFed", [](int p) { return Calls{RECORDED_CALL(KQ7LinFed(p, 5))}; }},
      {"KQ7CsrLEnd", [](int p) { return Calls{RECORDED_CALL(KQ7CsrLEnd(p))}; }},
      {"KQ7MovCrs", [](int p) { return Calls{RECORDED_CALL(KQ7MovCrs(p, 1, 2))}; }},
      {"KQ7PrnMod", [](int p) { return Calls{RECORDED_CALL(KQ7PrnMod(p, 1, 2, 0x103))}; }},
      {"KQ7Prn",
       [](int p) {
         return Calls{RECORDED_CALL(KQ7Prn(p, 1, 2, 3, 4, 5, "Text")),
                      RECORDED_CALL(KQ7Prn(p, 1, 2, 3, 4, 5, ""))};
       }},
      {"KQ7PrnCod",
       [](int p) {
         return Calls{RECORDED_CALL(KQ7PrnCod(p, 1, 2, 3, 4, 5, "Code")),
                      RECORDED_CALL(KQ7PrnCod(p, 0, 0, 0, 0, 0, nullptr))};
       }},
      {"KQ7PrnBar",
       [](int p) {
         return Calls{RECORDED_CALL(KQ7PrnBar(p, 1, 2, 3, 4, 5, "4901234567894")),
                      RECORDED_CALL(KQ7PrnBar(p, 0, 0, 0, 0, 0, nullptr))};
       }},
      {"KQ7PrnBig", [](int p) { return Calls{RECORDED_CALL(KQ7PrnBig(p, 1, 2, 3, 4, 5, "Big"))}; }},
      {"KQ7Eject", [](int p) { return Calls{RECORDED_CALL(KQ7Eject(p))}; }},
      {"KQ7Sta", [](int p) { return Calls{RECORDED_CALL(KQ7Sta(p))}; }},
      {"KQ7BitMap",
       [](int p) {
         return BitmapCalls([p](const char* f) {
           return Call{std::string("KQ7BitMap(p, 5, 6, ") + (f ? f : "NULL") + ")",
                       [p, f] { return Result{KQ7BitMap(p, 5, 6, f)}; }};
         });
       }},
      // KQ71
      {"KQ71Reset",
       [](int p) {
         return Calls{RECORDED_CALL(KQSendByte(p, 0x77)), RECORDED_CALL(KQ71Reset(p))};
       }},
      {"KQ71PrnBig",
       [](int p) {
         return Calls{RECORDED_CALL(KQ71PrnBig(p, "Big", 2)),
                      RECORDED_CALL(KQ71PrnBig(p, nullptr, 0))};
       }},
      {"KQ71BitMapD",
       [](int p) {
         return BitmapCalls([p](const char* f) {
           return Call{std::string("KQ71BitMapD(p, ") + (f ? f : "NULL") + ")",
                       [p, f] { return Result{KQ71BitMapD(p, f)}; }};
         });
       }},
      {"KQ71BitMapDP", [](int p) { return Calls{RECORDED_CALL(KQ71BitMapDP(p, 3))}; }},
      {"KQ71PrnBar",
       [](int p) {
         return Calls{RECORDED_CALL(KQ71PrnBar(p, 67, "123456", 80, 2)),
                      RECORDED_CALL(KQ71PrnBar(p, 65, "9", 0, 3)),
                      RECORDED_CALL(KQ71PrnBar(p, 65, nullptr, -1, 3))};
       }},
      {"KQ71PrnPos", [](int p) { return Calls{RECORDED_CALL(KQ71PrnPos(p, 1))}; }},
      {"KQ71Sta",
       [](int p) {
         return Calls{RECORDED_CALL(KQ71Sta(p)), RECORDED_CALL(KQ71Sta(p))};
       }},
      // D304 text and KQ3 text in host fonts
      {"D304Show",
       [](int) {
         return Calls{RECORDED_CALL(D304Show(1, 2, 0, 16, "Sans", "#A#", 1)),
                      RECORDED_CALL(D304Show(3, 4, 8, -12, nullptr, "##", 0)),
                      RECORDED_CALL(D304Show(0, 0, 0, 0, "Sans", "", 0))};
       }},
      {"KQ3GPrn",
       [](int) {
         return Calls{RECORDED_CALL(KQ3GPrn("Sans", 24, "#.#", 1)),
                      RECORDED_CALL(KQ3GPrn(nullptr, 0, "#", 0)),
                      RECORDED_CALL(KQ3GPrn("Sans", 16, nullptr, 0))};
       }},
      // Screen drawing
      {"jSetFont",
       [](int) {
         return Calls{RECORDED_CALL(jSetFont(10, 20, 700, 16, "Sans", "#", 0)),
                      RECORDED_CALL(jSetFont(0, 0, 50, 0, nullptr, nullptr, 1)),
                      RECORDED_CALL(jSetFont(5, 5, 400, 12, "Mono", "##", 2))};
       }},
      {"jSetFontN",
       [](int) {
         return Calls{RECORDED_CALL(jSetFontN(0, 0, 400, 16, "Sans", "#", 1)),
                      RECORDED_CALL(jSetFontN(2, 3, 1000, 8, nullptr, "##", 0)),
                      RECORDED_CALL(GetKqStaNum(0)), RECORDED_CALL(GetKqStaNum(1))};
       }},
      {"JTextOut",
       [](int) {
         return Calls{RECORDED_CALL(JTextOut(1, 1, "#")),
                      RECORDED_CALL(jSetFontN(0, 0, 400, 16, "Sans", "", 1)),
                      RECORDED_CALL(JTextOut(4, 8, "##")), RECORDED_CALL(JTextOut(0, 0, nullptr))};
       }},
      {"jGetPixel",
       [](int) {
         return Calls{RECORDED_CALL(jGetPixel(0, 0)),
                      RECORDED_CALL(jSetFontN(0, 0, 400, 16, "Sans", "#", 1)),
                      RECORDED_CALL(jGetPixel(1, 1)), RECORDED_CALL(jGetPixel(30, 30)),
                      RECORDED_CALL(jGetPixel(-1, 900))};
       }},
      {"JGetRgb",
       [](int) {
         return Calls{
             RECORDED_CALL(JGetRgb(1)),      RECORDED_CALL(jSetFont(0, 0, 400, 16, "Sans", "#", 1)),
             RECORDED_CALL(jGetPixel(0, 0)), RECORDED_CALL(JGetRgb(1)),
             RECORDED_CALL(JGetRgb(2)),      RECORDED_CALL(JGetRgb(3)),
             RECORDED_CALL(JGetRgb(0)),      RECORDED_CALL(JGetRgb(4))};
       }},
      {"JTrsRgb",
       [](int) {
         return Calls{RECORDED_CALL(JTrsRgb(1, 0x123456)), RECORDED_CALL(JTrsRgb(2, 0x123456)),
                      RECORDED_CALL(JTrsRgb(3, 0x123456)), RECORDED_CALL(JTrsRgb(0, 0x123456)),
                      RECORDED_CALL(JTrsRgb(3, -1))};
       }},
      // Cash drawer
      {"NxdfDrwOpen",
       [](int) {
         return Calls{RECORDED_CALL(NxdfDrwOpen()), RECORDED_CALL(NxdfDrwOpen())};
       }},
      {"NxdfDrwStatus",
       [](int) {
         return Calls{RECORDED_CALL(NxdfDrwStatus()), RECORDED_CALL(NxdfDrwOpen()),
                      RECORDED_CALL(NxdfDrwStatus()), RECORDED_CALL(NxdfDrwEnd()),
                      RECORDED_CALL(NxdfDrwStatus())};
       }},
      {"NxdfDrwEnd",
       [](int) {
         return Calls{RECORDED_CALL(NxdfDrwEnd()), RECORDED_CALL(NxdfDrwOpen()),
                      RECORDED_CALL(NxdfDrwEnd()), RECORDED_CALL(NxdfDrwEnd())};
       }},
      // Host information
      {"WinVersion",
       [](int) {
         Calls c;
         for (int selector = 0; selector <= 5; ++selector) {
           c.push_back(Call{"WinVersion(" + std::to_string(selector) + ")",
                            [selector] { return Result{WinVersion(selector)}; }});
         }
         return c;
       }},
      {"WinVersionx",
       [](int) {
         return Calls{Call{"WinVersionx(record)",
                           [] {
                             KQVersionRecord r{};
                             r.major = 99;
                             const int ok = WinVersionx(&r);
                             Result out = ok;
                             for (unsigned v : {r.size, r.major, r.minor, r.build, r.platform_id}) {
                               out = out * 1000 + v % 1000;
                             }
                             return out * 256 + static_cast<unsigned char>(r.version_text[0]);
                           }},
                      RECORDED_CALL(WinVersionx(nullptr))};
       }},
      {"WinVersionRem",
       [](int) {
         return Calls{RECORDED_CALL(WinVersionRem()), RECORDED_CALL(WinVersionRem()[0]),
                      RECORDED_CALL(WinVersionRem()[1])};
       }},
      {"WinErrCode",
       [](int p) {
         return Calls{RECORDED_CALL(WinErrCode()), RECORDED_CALL(KQOpenPort(2, "")),
                      RECORDED_CALL(WinErrCode()), RECORDED_CALL(KQSendPort(p, kImage, 2)),
                      RECORDED_CALL(WinErrCode())};
       }},
      {"ScreenXRes", [](int) { return Calls{RECORDED_CALL(ScreenXRes())}; }},
      {"ScreenYRes", [](int) { return Calls{RECORDED_CALL(ScreenYRes())}; }},
      {"JGetCursorPos",
       [](int) {
         return Calls{RECORDED_CALL(JGetCursorPos(1)), RECORDED_CALL(JGetCursorPos(2)),
                      RECORDED_CALL(JGetCursorPos(0))};
       }},
      {"DrawBottom",
       [](int) {
         return Calls{RECORDED_CALL(DrawBottom(1, 2, 30, 40, 1)),
                      RECORDED_CALL(DrawBottom(0, 0, 0, 0, 2))};
       }},
      {"GetMACaddress",
       [](int p) {
         return Calls{RECORDED_CALL(GetMACaddress()), RECORDED_CALL(KQ71BitMapD(p, "img.bmp")),
                      RECORDED_CALL(GetMACaddress()[0]), RECORDED_CALL(GetMACaddress()[1])};
       }},
  };
}

// ---- the situations -------------------------------------------------------------------------

// A device that answers every write: a control byte, "A1", CR and LF, which every status query
// of the printer families takes as a reply of its own kind; the block-check request gets the
// XOR of everything the device has received.
void Answer(FakeDevice& d, const Bytes& written) {
  if (written == Bytes{0x1B, 0x59}) {
    d.Queue({0x07, XorOf(d.received)});
    return;
  }
  d.Queue({0x05, 0x41, 0x31, 0x0D, 0x0A});
}

constexpr char kDrawerDevice[] = "\\\\.\\CSHDW0";

struct Situation {
  const char* name;
  std::vector<int> ports;
  std::function<void(FakePlatform&)> set_up;
};

void AddFiles(FakePlatform& f) {
  const std::vector<std::string> picture = {"##..#..#.#", ".#.#.#.#.#", "#........#"};
  f.AddFile("img.bmp", BmpFile(picture));
  std::vector<std::string> tall = SolidPicture(8, 17, '.');
  tall[0] = "########";
  tall[16] = "#......#";
  f.AddFile("tall17.bmp", BmpFile(tall));
  BmpOptions light;
  light.colour0 = 0xFFFFFF;
  light.colour1 = 0x000000;
  f.AddFile("light0.bmp", BmpFile(picture, light));
  BmpOptions not_bmp;
  not_bmp.first_byte = 'X';
  f.AddFile("notbmp.bmp", BmpFile(picture, not_bmp));
  BmpOptions cut;
  cut.truncate = 40;
  f.AddFile("short.bmp", BmpFile(picture, cut));
  f.AddFile("wide.bmp", BmpFile(SolidPicture(1025, 2, '#')));
  // Ink bytes 1B 4F, split over a row boundary as well.
  f.AddFile("escape.bmp", BmpFile({"...##.##.#..####", "...........##.##", ".#..####........"}));
  BmpOptions holes;
  holes.stored_rows = 2;
  holes.height = 6;
  f.AddFile("holes.bmp", BmpFile(SolidPicture(12, 6, '#'), holes));
  f.AddFile("sign65.bmp", BmpFile(SolidPicture(16, 65, '#')));
}

FakeDevice& Opened(FakePlatform& f, int port, const char* settings = "9600,N,8,1") {
  FakeDevice& d = f.Device(port::PortName(port));
  KQOpenPort(port, settings);
  return d;
}

std::vector<Situation> Situations() {
  return {
      {"COM1 open, silent", {1}, [](FakePlatform& f) { Opened(f, 1); }},
      {"COM1 open, answering, CTS and DSR on",
       {1},
       [](FakePlatform& f) {
         FakeDevice& d = Opened(f, 1);
         d.on_write = Answer;
         f.ControlDevice(kDrawerDevice).reply = {0x01, 0x07};
         f.version_text = "Service Pack 1";
         f.cursor_x = 17;
         f.cursor_y = 29;
         d.modem_lines = platform::kModemCts | platform::kModemDsr;
         d.line_status.flags = 0x2A5;
         d.line_status.in_queue = 7;
         d.line_status.out_queue = 3;
       }},
      {"COM1 open, infrared adapter at 38400",
       {1},
       [](FakePlatform& f) {
         FakeDevice& d = Opened(f, 1);
         d.on_write = [](FakeDevice& dev, const Bytes& w) {
           if (w == Bytes{0x0F} && dev.settings.baud == 38400) dev.Queue({0x0F});
         };
       }},
      {"COM1 closed",
       {1},
       [](FakePlatform& f) {
         f.AddDevice("COM1");
         f.ControlDevice(kDrawerDevice).gone = true;
       }},
      {"COM1 open, writes and reads failing",
       {1},
       [](FakePlatform& f) {
         FakeDevice& d = Opened(f, 1);
         d.write_fails = true;
         d.get_settings_fails = true;
         d.line_status_fails = true;
         d.modem_fails = true;
         f.line_function_result = 0;
         f.ControlDevice(kDrawerDevice).refuses = true;
         f.version_fails = true;
         f.has_screen = false;
         f.measure_fails = true;
         f.cursor_readable = false;
         f.draw_text_result = false;
       }},
      {"9x host, LPT1 open and ready",
       {10},
       [](FakePlatform& f) {
         f.platform_id = 1;
         FakeDevice& d = Opened(f, 10);
         d.on_write = Answer;
       }},
      {"9x host, LPT1 open, printer turns busy",
       {10},
       [](FakePlatform& f) {
         f.platform_id = 1;
         Opened(f, 10);
         f.lpt_status[0] = 0x10;
       }},
      {"9x host, path device in slot 13, LPT4 busy",
       {13},
       [](FakePlatform& f) {
         f.platform_id = 1;
         f.AddDevice("/dev/kqpath");
         KQOpenPort13("/dev/kqpath");
         f.lpt_status[3] = 0x30;
       }},
      {"open-per-call mode, COM1 closed",
       {1},
       [](FakePlatform& f) {
         f.AddDevice("COM1").on_write = Answer;
         KqOpnCls(1);
       }},
      {"port indexes outside the table",
       {0, 14, -1, INT_MIN},
       [](FakePlatform& f) { Opened(f, 1); }},
  };
}

// ---- the transcript -------------------------------------------------------------------------

std::string SettingsText(const platform::LineSettings& s) {
  std::ostringstream o;
  o << s.baud << "," << int(s.data_bits) << ",p" << int(s.parity) << ",s" << int(s.stop_bits)
    << " cts" << s.cts_out_flow << " dsr" << s.dsr_out_flow << " xo" << s.xon_xoff_out << " xi"
    << s.xon_xoff_in << " dtr" << int(s.dtr_control) << " rts" << int(s.rts_control);
  return o.str();
}

std::string CallLine(const FakeCall& c) {
  std::ostringstream o;
  o << c.op;
  if (c.op == "TickCount" || c.op == "GetSystemTime") return o.str();
  if (!c.device.empty()) o << " " << c.device;
  if (c.op == "Write") o << " [" << ToHex(c.bytes) << "]";
  if (c.op == "SetLineSettings") o << " {" << SettingsText(c.settings) << "}";
  if (c.a != 0 || c.b != 0) o << " a=" << c.a;
  if (c.b != 0) o << " b=" << c.b;
  // Drawing calls: their text, font, rectangle and result.
  if (!c.text.empty()) o << " \"" << c.text << "\"";
  if (c.op == "CreateFont") {
    o << " {" << c.font.height << "," << c.font.width << "," << c.font.weight << ","
      << c.font.charset << "}";
  }
  if (c.op == "CreateRectRegion" || c.op == "DrawEdge") {
    o << " [" << c.rect.left << "," << c.rect.top << "," << c.rect.right << "," << c.rect.bottom
      << "]";
  }
  if (c.result != 0) o << " r=" << c.result;
  return o.str();
}

// Repeated blocks of up to `max_block` lines are written once with their count.
std::vector<std::string> Compress(const std::vector<std::string>& lines, std::size_t max_block) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < lines.size()) {
    std::size_t best_k = 1;
    std::size_t best_m = 1;
    for (std::size_t k = 1; k <= max_block && i + k <= lines.size(); ++k) {
      std::size_t m = 1;
      while (i + (m + 1) * k <= lines.size()) {
        bool same = true;
        for (std::size_t j = 0; j < k && same; ++j) same = lines[i + m * k + j] == lines[i + j];
        if (!same) break;
        ++m;
      }
      if (m > 1 && m * k > best_m * best_k) {
        best_k = k;
        best_m = m;
      }
    }
    if (best_m == 1) {
      out.push_back(lines[i++]);
      continue;
    }
    std::string block = std::to_string(best_m) + " x {";
    for (std::size_t j = 0; j < best_k; ++j) block += (j ? "; " : "") + lines[i + j];
    out.push_back(block + "}");
    i += best_m * best_k;
  }
  return out;
}

// Runs of one line first, so that a clock busy-wait counts as one line in a repeated block.
void WriteCompressed(const std::vector<std::string>& lines, std::ostream& out) {
  for (const std::string& line : Compress(Compress(lines, 1), 4)) out << "    " << line << "\n";
}

std::uint32_t Fnv(const std::uint8_t* p, std::size_t n) {
  std::uint32_t h = 2166136261u;
  for (std::size_t i = 0; i < n; ++i) h = (h ^ p[i]) * 16777619u;
  return h;
}

std::string StateLine(FakePlatform& f) {
  unsigned char status[16];
  GetKqSta(status);
  std::ostringstream o;
  char buf[64];
  std::snprintf(buf, sizeof buf, "bc=%02X cur=%d", port::BlockCheck(), port::State().current_port);
  o << buf << " sta=";
  for (unsigned char b : status) {
    std::snprintf(buf, sizeof buf, "%02X", b);
    o << buf;
  }
  std::snprintf(buf, sizeof buf, " row=%08X raster=%08X", Fnv(GetMACaddress(), 256),
                Fnv(raster::RasterBuffer(), raster::kRasterSize));
  o << buf << " open=";
  for (const char* name : {"COM1", "COM2", "LPT1", "LPT2", "LPT4", "/dev/kqpath"}) {
    if (f.HasDevice(name) && f.Device(name).is_open) o << name << ",";
  }
  if (f.pixel_reads != 0) o << " pixels read=" << f.pixel_reads;
  if (!f.LiveObjects().empty()) o << " drawing objects=" << f.LiveObjects().size();
  return o.str();
}

std::string RecordAll() {
  std::ostringstream out;
  const std::vector<Entry> grid = Grid();
  for (const Situation& s : Situations()) {
    for (int port : s.ports) {
      out << "=== " << s.name << ", port " << port << "\n";
      // Where every entry starts: the state the situation set up.
      {
        ResetLibraryState();
        FakePlatform fake;
        platform::SetPlatform(&fake);
        AddFiles(fake);
        s.set_up(fake);
        out << "    = " << StateLine(fake) << "\n";
        platform::SetPlatform(nullptr);
      }
      for (const Entry& e : grid) {
        out << "--- " << e.name << "\n";
        ResetLibraryState();
        FakePlatform fake;
        platform::SetPlatform(&fake);
        AddFiles(fake);
        s.set_up(fake);
        fake.ClearCalls();
        fake.record_clock_reads = true;
        // The state is written where a call changed it.
        std::string state = StateLine(fake);
        for (const Call& c : e.calls(port)) {
          const Result r = c.run();
          out << c.text << " -> " << r << "\n";
          std::vector<std::string> lines;
          for (const FakeCall& fc : fake.Calls()) lines.push_back(CallLine(fc));
          WriteCompressed(lines, out);
          fake.ClearCalls();
          const std::string now = StateLine(fake);
          if (now != state) out << "    = " << now << "\n";
          state = now;
        }
        platform::SetPlatform(nullptr);
      }
    }
  }
  ResetLibraryState();
  return out.str();
}

std::string ReadWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string DataPath() {
  const char* dir = std::getenv("KQ_TEST_DATA");
  return std::string(dir != nullptr ? dir : KQ_SOURCE_DIR "/tests/data") + "/recorded_calls.txt";
}

TEST(Recorder, GridCoversEveryExportedName) {
  std::set<std::string> in_grid;
  for (const Entry& e : Grid()) EXPECT_TRUE(in_grid.insert(e.name).second) << e.name << " twice";
  std::ifstream in(KQ_SOURCE_DIR "/exports/exports.txt");
  std::string line;
  int names = 0;
  while (std::getline(in, line)) {
    line = line.substr(0, line.find('#'));
    std::istringstream words(line);
    std::string name;
    if (!(words >> name)) continue;
    ++names;
    EXPECT_EQ(in_grid.count(name), 1u) << name << " is exported but not in the recorder's grid";
    in_grid.erase(name);
  }
  EXPECT_GT(names, 0);
  for (const std::string& name : in_grid) ADD_FAILURE() << name << " is in the grid, not exported";
}

TEST(Recorder, EveryCallAsRecorded) {
  const std::string actual = RecordAll();
  const std::string path = DataPath();
  if (std::getenv("KQ_RECORD_WRITE") != nullptr) {
    std::ofstream(path, std::ios::binary) << actual;
    GTEST_SKIP() << "wrote " << path;
  }
  const std::string expected = ReadWhole(path);
  ASSERT_FALSE(expected.empty()) << "no transcript at " << path;
  if (actual == expected) return;
  std::ofstream("recorded_calls.actual.txt", std::ios::binary) << actual;
  // The first line that differs, with the call it belongs to.
  std::istringstream a(actual), e(expected);
  std::string la, le, last_call;
  int n = 0;
  while (true) {
    const bool ga = static_cast<bool>(std::getline(a, la));
    const bool ge = static_cast<bool>(std::getline(e, le));
    ++n;
    if (!ga && !ge) break;
    if (!ga || !ge || la != le) {
      ADD_FAILURE() << "recorded run differs at line " << n << " (after: " << last_call
                    << ")\n  expected: " << (ge ? le : "<end>")
                    << "\n  actual:   " << (ga ? la : "<end>")
                    << "\nwhole run written to recorded_calls.actual.txt";
      break;
    }
    if (la.rfind("    ", 0) != 0) last_call = la;
  }
}

}  // namespace
}  // namespace kq::test
