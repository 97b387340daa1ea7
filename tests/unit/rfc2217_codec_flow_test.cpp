// The server's flow control notifications, which carry no value: a suspend holds until the resume,
// in one read or split across reads, and an empty notification of any other kind changes nothing.
#include <gtest/gtest.h>

#include <vector>

#include "platform/rfc2217_codec.h"

namespace kq::platform::rfc2217 {
namespace {

using Bytes = std::vector<std::uint8_t>;

// The wire bytes as the server sends them, numbers from the protocol: IAC SB COM-PORT-OPTION
// (server command) ... IAC SE.
const Bytes kSuspend = {255, 250, 44, 108, 255, 240};
const Bytes kResume = {255, 250, 44, 109, 255, 240};
const Bytes kEmptyModemState = {255, 250, 44, 107, 255, 240};

bool SuspendedAfter(ClientCodec& codec, const Bytes& wire, std::size_t step) {
  std::uint8_t data[64];
  for (std::size_t i = 0; i < wire.size(); i += step) {
    const std::size_t n = std::min(step, wire.size() - i);
    EXPECT_EQ(codec.Feed(wire.data() + i, n, data), 0u) << "no data bytes in a notification";
  }
  return codec.state().suspended;
}

TEST(Rfc2217CodecFlow, SuspendHoldsUntilResumeInPiecesOfAnySize) {
  for (std::size_t step : {std::size_t{1}, std::size_t{2}, std::size_t{6}}) {
    SCOPED_TRACE(step);
    ClientCodec codec;
    EXPECT_FALSE(codec.state().suspended);
    EXPECT_TRUE(SuspendedAfter(codec, kSuspend, step));
    EXPECT_TRUE(SuspendedAfter(codec, kSuspend, step));  // twice is still once
    EXPECT_FALSE(SuspendedAfter(codec, kResume, step));
    EXPECT_FALSE(SuspendedAfter(codec, kResume, step));
  }
}

TEST(Rfc2217CodecFlow, ANotificationWithoutItsValueChangesNothing) {
  ClientCodec codec;
  const Bytes modem = {255, 250, 44, 107, 0x30, 255, 240};
  EXPECT_FALSE(SuspendedAfter(codec, modem, 7));
  ASSERT_TRUE(codec.state().modem_known);
  const Bytes line_state = {255, 250, 44, 106, 0x10, 255, 240};  // a break came in
  EXPECT_FALSE(SuspendedAfter(codec, line_state, 7));
  EXPECT_FALSE(SuspendedAfter(codec, kEmptyModemState, 6));
  EXPECT_EQ(codec.state().modem_state, 0x30);
}

}  // namespace
}  // namespace kq::platform::rfc2217
