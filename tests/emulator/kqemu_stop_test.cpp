// How kqemu ends: bytes the host wrote before the stop are read and printed, even when the stop
// comes before the emulator had its turn to read them, as when a script closes the port and
// stops the emulator at once.
#include <signal.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "include/kq.h"
#include "tests/support/kqemu_process.h"
#include "tests/support/kqemu_session.h"

namespace {

using kq::test::KqemuProcess;
using Bytes = std::vector<std::uint8_t>;

class Stop : public kq::test::KqemuSession {};

TEST_F(Stop, BytesWaitingOnTheLineArePrintedBeforeTheEnd) {
  const struct {
    const char* how;
    int signal;
  } cases[] = {{"SIGTERM", SIGTERM}, {"SIGINT", SIGINT}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.how);
    KqemuProcess emu("kq9");
    Open(emu);
    // The emulator is held while the receipt is written, so that the stop reaches it with every
    // byte still unread on the line.
    ASSERT_TRUE(emu.Hold());
    const std::string receipt = "\x1b@Coffee          2.50\nTOTAL           2.50\n\n\n\x0c";
    ASSERT_EQ(KQSendStr(1, receipt.c_str()), static_cast<int>(receipt.size()));
    KQClosePort(1);
    emu.Signal(c.signal);
    emu.Signal(SIGCONT);
    ASSERT_EQ(emu.Wait(), 0) << emu.Stderr();
    EXPECT_EQ(emu.Received(), Bytes(receipt.begin(), receipt.end()));
    EXPECT_TRUE(std::filesystem::exists(emu.out() + "/receipt-001.png")) << emu.Stderr();
  }
}

}  // namespace
