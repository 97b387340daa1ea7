// The COM port control client codec: negotiation, data transparency, server notifications and
// commands split across reads.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "platform/rfc2217_codec.h"

namespace kq::platform::rfc2217 {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Feeds `wire` in pieces of `step` bytes; returns the data bytes.
Bytes FeedInSteps(ClientCodec& codec, const Bytes& wire, std::size_t step) {
  Bytes data;
  for (std::size_t i = 0; i < wire.size(); i += step) {
    const std::size_t n = std::min(step, wire.size() - i);
    std::uint8_t out[64];
    const std::size_t got = codec.Feed(wire.data() + i, n, out);
    data.insert(data.end(), out, out + got);
  }
  return data;
}

Bytes Replies(ClientCodec& codec) {
  Bytes r(codec.replies(), codec.replies() + codec.reply_size());
  codec.ClearReplies();
  return r;
}

Bytes Notify(std::uint8_t command, Bytes value) {
  Bytes b = {kIac, kSb, kOptComPort, static_cast<std::uint8_t>(command + kServerOffset)};
  for (std::uint8_t v : value) {
    b.push_back(v);
    if (v == kIac) b.push_back(kIac);
  }
  b.push_back(kIac);
  b.push_back(kSe);
  return b;
}

TEST(Rfc2217Codec, GreetingAsksForTheOptionsAndAgreementNeedsNoReply) {
  ClientCodec codec;
  std::uint8_t out[32];
  const std::size_t n = codec.Greeting(out, sizeof out);
  EXPECT_EQ(Bytes(out, out + n),
            (Bytes{255, 251, 44, 255, 253, 0, 255, 251, 0, 255, 253, 3, 255, 251, 3}));
  // The server's agreement to what was asked for is not answered again.
  FeedInSteps(codec, {255, 253, 44, 255, 253, 0, 255, 251, 0, 255, 251, 3, 255, 253, 3}, 64);
  EXPECT_TRUE(Replies(codec).empty());
  EXPECT_TRUE(codec.state().com_port_accepted);
  EXPECT_TRUE(codec.state().binary_in);
  EXPECT_TRUE(codec.state().binary_out);
}

TEST(Rfc2217Codec, AnswersOffersOnceAndRefusesOtherOptions) {
  ClientCodec codec;  // no greeting: the server asks first
  FeedInSteps(codec, {255, 253, 0, 255, 253, 0, 255, 251, 3, 255, 251, 1, 255, 253, 24}, 64);
  // DO BINARY -> WILL BINARY once; WILL SGA -> DO SGA; WILL ECHO -> DONT; DO TTYPE -> WONT.
  EXPECT_EQ(Replies(codec), (Bytes{255, 251, 0, 255, 253, 3, 255, 254, 1, 255, 252, 24}));
  // Turning an option off is confirmed once; a refusal of something off is not answered.
  FeedInSteps(codec, {255, 254, 0, 255, 254, 0, 255, 252, 1}, 64);
  EXPECT_EQ(Replies(codec), (Bytes{255, 252, 0}));
}

TEST(Rfc2217Codec, RefusedComPortIsReported) {
  ClientCodec codec;
  std::uint8_t out[32];
  codec.Greeting(out, sizeof out);
  FeedInSteps(codec, {255, 254, 44}, 64);
  EXPECT_TRUE(codec.state().com_port_refused);
  EXPECT_FALSE(codec.state().com_port_accepted);
  EXPECT_TRUE(Replies(codec).empty());
}

TEST(Rfc2217Codec, DataIsEightBitCleanAndCommandsSplitAnywhere) {
  Bytes wire = {'A', 255, 255, 0x0D, 0x00, 0x0D, 0x0A};
  const Bytes modem = Notify(kNotifyModemState, {0x31});
  wire.insert(wire.end(), modem.begin(), modem.end());
  wire.insert(wire.end(), {255, 241, 'B', 255, 255});  // NOP in the data
  const Bytes baud = Notify(kSetBaudRate, {0x00, 0x01, 0xC2, 0x00});
  wire.insert(wire.end(), baud.begin(), baud.end());
  const Bytes line = Notify(kNotifyLineState, {0xFF});  // a doubled IAC inside a value
  wire.insert(wire.end(), line.begin(), line.end());
  wire.push_back('C');
  const Bytes expected = {'A', 255, 0x0D, 0x00, 0x0D, 0x0A, 'B', 255, 'C'};
  for (std::size_t step : {1u, 2u, 3u, 5u, 64u}) {
    SCOPED_TRACE(step);
    ClientCodec codec;
    EXPECT_EQ(FeedInSteps(codec, wire, step), expected);
    EXPECT_TRUE(codec.state().modem_known);
    EXPECT_EQ(codec.state().modem_state, 0x31);
    EXPECT_EQ(codec.state().acked_baud, 115200u);
    EXPECT_EQ(codec.TakeLineState(), 0xFF);
    EXPECT_EQ(codec.TakeLineState(), 0);
  }
}

TEST(Rfc2217Codec, OverlongOrCutSubnegotiationsAreDropped) {
  ClientCodec codec;
  Bytes wire = {255, 250, 44, 107};
  const Bytes overlong(100, 0x10);  // longer than the codec keeps
  wire.insert(wire.end(), overlong.begin(), overlong.end());
  wire.insert(wire.end(), {255, 240, 'x'});
  // A subnegotiation cut by a negotiation: the negotiation still counts, the data goes on.
  wire.insert(wire.end(), {255, 250, 44, 107, 0x30, 255, 253, 24, 'y'});
  EXPECT_EQ(FeedInSteps(codec, wire, 7), (Bytes{'x', 'y'}));
  EXPECT_FALSE(codec.state().modem_known);
  EXPECT_EQ(Replies(codec), (Bytes{255, 252, 24}));
}

TEST(Rfc2217Codec, EncodesDataAndCommandsWithDoubledIac) {
  const Bytes data = {1, 255, 2, 255};
  std::uint8_t out[16];
  std::size_t consumed = 0;
  std::size_t n = ClientCodec::EncodeData(data.data(), data.size(), out, sizeof out, &consumed);
  EXPECT_EQ(Bytes(out, out + n), (Bytes{1, 255, 255, 2, 255, 255}));
  EXPECT_EQ(consumed, 4u);
  // A doubled byte is never split: with room for 2, only the first byte goes.
  n = ClientCodec::EncodeData(data.data(), data.size(), out, 2, &consumed);
  EXPECT_EQ(Bytes(out, out + n), (Bytes{1}));
  EXPECT_EQ(consumed, 1u);

  const std::uint8_t baud[4] = {0x00, 0x00, 0xFF, 0x00};
  n = ClientCodec::EncodeCommand(kSetBaudRate, baud, 4, out, sizeof out);
  EXPECT_EQ(Bytes(out, out + n), (Bytes{255, 250, 44, 1, 0, 0, 255, 255, 0, 255, 240}));
}

}  // namespace
}  // namespace kq::platform::rfc2217
