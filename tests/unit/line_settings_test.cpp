// The settings-string parser shared by every backend.
#include <gtest/gtest.h>

#include <string>

#include "platform/platform.h"

namespace kq::platform {
namespace {

// A record unlike what any string below produces, so that a field left alone shows.
LineSettings Start() {
  LineSettings s;
  s.baud = 1200;
  s.data_bits = 7;
  s.parity = Parity::kOdd;
  s.stop_bits = StopBits::kTwo;
  s.cts_out_flow = true;
  s.dsr_out_flow = true;
  s.xon_xoff_out = true;
  s.xon_xoff_in = true;
  s.dtr_control = kLineHandshake;
  s.rts_control = kLineToggle;
  return s;
}

// The positional form resets flow control and sets both lines to enable unless it ends in x or p.
LineSettings NoFlow(LineSettings s) {
  s.cts_out_flow = s.dsr_out_flow = s.xon_xoff_out = s.xon_xoff_in = false;
  s.dtr_control = s.rts_control = kLineEnable;
  return s;
}

LineSettings With(LineSettings s, std::uint32_t baud, Parity parity, std::uint8_t data,
                  StopBits stop) {
  s.baud = baud;
  s.parity = parity;
  s.data_bits = data;
  s.stop_bits = stop;
  return s;
}

TEST(LineSettingsParser, PositionalForm) {
  const LineSettings flow_off = NoFlow(Start());
  LineSettings xon = flow_off;
  xon.xon_xoff_out = xon.xon_xoff_in = true;
  LineSettings hardware = flow_off;
  hardware.cts_out_flow = hardware.dsr_out_flow = true;
  hardware.dtr_control = hardware.rts_control = kLineHandshake;

  struct Case {
    const char* text;
    LineSettings expected;
  } cases[] = {
      {"9600,N,8,1", With(flow_off, 9600, Parity::kNone, 8, StopBits::kOne)},
      {"19200,e,7,2", With(flow_off, 19200, Parity::kEven, 7, StopBits::kTwo)},
      {"300,O,5,1.5", With(flow_off, 300, Parity::kOdd, 5, StopBits::kOneAndHalf)},
      {"4800,M,6,1", With(flow_off, 4800, Parity::kMark, 6, StopBits::kOne)},
      {"2400,s,8,1", With(flow_off, 2400, Parity::kSpace, 8, StopBits::kOne)},
      {"250000,N,8,1", With(flow_off, 250000, Parity::kNone, 8, StopBits::kOne)},
      {" 9600 , N , 8 , 1 ", With(flow_off, 9600, Parity::kNone, 8, StopBits::kOne)},
      {"COM1: 9600,N,8,1", With(flow_off, 9600, Parity::kNone, 8, StopBits::kOne)},
      {"com3:115200,n,8,1", With(flow_off, 115200, Parity::kNone, 8, StopBits::kOne)},
      // Fields left out or empty keep what the record had.
      {"57600", With(flow_off, 57600, Parity::kOdd, 7, StopBits::kTwo)},
      {"9600,,8", With(flow_off, 9600, Parity::kOdd, 8, StopBits::kTwo)},
      {"9600,N,8,1,", With(flow_off, 9600, Parity::kNone, 8, StopBits::kOne)},
      {"9600,N,8,1,x", With(xon, 9600, Parity::kNone, 8, StopBits::kOne)},
      {"9600,N,8,1,P", With(hardware, 9600, Parity::kNone, 8, StopBits::kOne)},
      // The two-digit speeds of the MODE command.
      {"96,N,8,1", With(flow_off, 9600, Parity::kNone, 8, StopBits::kOne)},
      {"19,N,8,1", With(flow_off, 19200, Parity::kNone, 8, StopBits::kOne)},
      {"11", With(flow_off, 110, Parity::kOdd, 7, StopBits::kTwo)},
  };
  for (const Case& c : cases) {
    LineSettings s = Start();
    EXPECT_TRUE(ParseLineSettings(c.text, &s)) << c.text;
    EXPECT_EQ(s, c.expected) << c.text;
  }
}

TEST(LineSettingsParser, KeywordFormChangesOnlyTheNamedFields) {
  struct Case {
    const char* text;
    void (*apply)(LineSettings*);
  } cases[] = {
      {"baud=9600 parity=N data=8 stop=1",
       [](LineSettings* s) { *s = With(*s, 9600, Parity::kNone, 8, StopBits::kOne); }},
      {"BAUD=38400", [](LineSettings* s) { s->baud = 38400; }},
      {"baud=96", [](LineSettings* s) { s->baud = 9600; }},
      {"  stop=1.5\tdata=5  ",
       [](LineSettings* s) {
         s->stop_bits = StopBits::kOneAndHalf;
         s->data_bits = 5;
       }},
      {"xon=off", [](LineSettings* s) { s->xon_xoff_out = s->xon_xoff_in = false; }},
      {"octs=off odsr=OFF",
       [](LineSettings* s) {
         s->cts_out_flow = false;
         s->dsr_out_flow = false;
       }},
      {"dtr=off rts=on",
       [](LineSettings* s) {
         s->dtr_control = kLineDisable;
         s->rts_control = kLineEnable;
       }},
      {"dtr=hs rts=hs", [](LineSettings* s) { s->rts_control = kLineHandshake; }},
      {"rts=tg", [](LineSettings*) {}},
      // Accepted although the record has no field for them.
      {"idsr=on to=off", [](LineSettings*) {}},
      {"COM2: baud=1200 parity=e", [](LineSettings* s) { s->parity = Parity::kEven; }},
  };
  for (const Case& c : cases) {
    LineSettings s = Start();
    LineSettings expected = Start();
    c.apply(&expected);
    EXPECT_TRUE(ParseLineSettings(c.text, &s)) << c.text;
    EXPECT_EQ(s, expected) << c.text;
  }
}

TEST(LineSettingsParser, UnusableStringsChangeNothing) {
  const char* cases[] = {
      "",
      "   ",
      "0,N,8,1",             // no speed of zero
      "abc",                 // not a number
      "9600,X,8,1",          // parity letter
      "9600,NN,8,1",         // parity is one letter
      "9600,N,4,1",          // data bits 5..8
      "9600,N,9,1",          //
      "9600,N,8,3",          // stop bits 1, 1.5, 2
      "9600,N,8,1.0",        //
      "9600,N,8,1,q",        // flow letter x or p
      "9600,N,8,1,x,1",      // six fields
      "99999999999,N,8,1",   // more than 32 bits
      "4294967296",          //
      "-9600,N,8,1",         //
      "COM1",                // a port name without its colon
      "COM1:",               // and nothing after it
      "baud=",               // keyword without a value
      "=9600",               // value without a keyword
      "baud=9600 speed=1",   // unknown keyword, even after a good one
      "baud 9600",           // no '='
      "xon=yes",             // on/off only
      "dtr=tg",              // toggle is for RTS only
      "parity=N data=8,N",   // positional fields inside the keyword form
      "baud=9600 parity=Q",  //
  };
  for (const char* text : cases) {
    LineSettings s = Start();
    EXPECT_FALSE(ParseLineSettings(text, &s)) << '"' << text << '"';
    EXPECT_EQ(s, Start()) << '"' << text << '"';
  }
}

TEST(LineSettingsParser, NullArgumentsFail) {
  LineSettings s = Start();
  EXPECT_FALSE(ParseLineSettings(nullptr, &s));
  EXPECT_EQ(s, Start());
  EXPECT_FALSE(ParseLineSettings("9600,N,8,1", nullptr));
}

TEST(LineSettingsParser, LargestSpeedIsTaken) {
  LineSettings s;
  ASSERT_TRUE(ParseLineSettings("4294967295,N,8,1", &s));
  EXPECT_EQ(s.baud, 4294967295u);
}

}  // namespace
}  // namespace kq::platform
