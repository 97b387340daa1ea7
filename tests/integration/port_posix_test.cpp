// One file past 400 lines: every test here shares the pty and file fixtures at its top.
// The ports on the real Linux backend: pseudo-terminals standing in for serial devices, files the
// test makes standing in for printers and for devices opened by path.
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>

#include "exports/library_state.h"
#include "include/kq.h"
#include "platform/platform.h"
#include "platform/posix/posix_backend.h"
#include "port/port_table.h"
#include "tests/support/bytes.h"
#include "tests/support/pty_device.h"
#include "tests/support/real_backend_test.h"
#include "tests/support/temp_folder.h"

namespace kq::test {
namespace {

using platform::Handle;
using platform::LineSettings;
using platform::Parity;
using platform::StopBits;
using Clock = std::chrono::steady_clock;

constexpr std::uint8_t kXon = 0x11;
constexpr std::uint8_t kXoff = 0x13;

Bytes AllByteValues() {
  Bytes b(256);
  for (int i = 0; i < 256; ++i) b[i] = static_cast<std::uint8_t>(i);
  return b;
}

// Sets an environment variable for the scope, putting the old value back afterwards.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value != nullptr) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      setenv(name_.c_str(), old_->c_str(), 1);
    } else {
      unsetenv(name_.c_str());
    }
  }

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// A file the test made, removed afterwards.
class TempFile {
 public:
  explicit TempFile(const Bytes& contents = {}) {
    std::string pattern = ::testing::TempDir() + "kq_posix_XXXXXX";
    int fd = mkstemp(pattern.data());
    EXPECT_GE(fd, 0);
    if (!contents.empty()) {
      EXPECT_EQ(write(fd, contents.data(), contents.size()), ssize_t(contents.size()));
    }
    close(fd);
    path_ = pattern;
  }
  ~TempFile() { unlink(path_.c_str()); }
  const std::string& path() const { return path_; }
  Bytes Contents() const {
    std::ifstream in(path_, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
  }

 private:
  std::string path_;
};

class PosixPort : public RealBackendTest {
 protected:
  platform::Platform& backend() { return platform::DefaultPlatform(); }

  // Reads from the port until n bytes came or two seconds passed (the pty hands bytes on
  // asynchronously).
  Bytes ReadFromPort(int port, std::size_t n) {
    Bytes out;
    const auto deadline = Clock::now() + std::chrono::seconds(2);
    unsigned char buffer[512];
    while (out.size() < n && Clock::now() < deadline) {
      int want = static_cast<int>(std::min(sizeof buffer, n - out.size()));
      int got = KQReadPort(port, buffer, want);
      out.insert(out.end(), buffer, buffer + got);
      if (got == 0) usleep(1000);
    }
    return out;
  }

  // Waits until the port's input queue holds n bytes; false after two seconds.
  bool WaitForInput(int port, std::uint32_t n) {
    const auto deadline = Clock::now() + std::chrono::seconds(2);
    while (Clock::now() < deadline) {
      platform::LineStatus status;
      if (backend().GetLineStatus(port::SlotHandle(port), &status) && status.in_queue >= n) {
        return true;
      }
      usleep(1000);
    }
    return false;
  }
};

// --- line settings as the device side sees them ---------------------------------------------

// A pty keeps every line flag but two: it forces the character size to 8 bits and the parity
// switch off. Those two are checked on the encoding itself (LineSettingsEncoding below).
TEST_F(PosixPort, SettingsStringReachesTheLine) {
  struct Case {
    const char* settings;
    std::uint32_t baud;
    tcflag_t parity_kind;  // PARODD | CMSPAR bits
    bool two_stop;
    bool crtscts;
    bool xon_xoff;
  } cases[] = {
      {"9600,N,8,1", 9600, 0, false, false, false},
      {"19200,E,7,2", 19200, 0, true, false, false},
      {"1200,O,5,1.5", 1200, PARODD, true, false, false},
      {"4800,M,6,1", 4800, PARODD | CMSPAR, false, false, false},
      {"2400,S,8,1", 2400, CMSPAR, false, false, false},
      {"250000,N,8,1", 250000, 0, false, false, false},  // no B constant: termios2
      {"115200,N,8,1,p", 115200, 0, false, true, false},
      {"38400,N,8,1,x", 38400, 0, false, false, true},
      {"baud=57600 parity=O data=8 stop=2", 57600, PARODD, true, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.settings);
    PtyDevice device(1);
    ASSERT_EQ(KQOpenPort(1, c.settings), 1);
    const termios t = device.LineSettings();
    EXPECT_EQ(device.Baud(), c.baud);
    EXPECT_EQ(t.c_cflag & (PARODD | CMSPAR), c.parity_kind);
    EXPECT_EQ((t.c_cflag & CSTOPB) != 0, c.two_stop);
    EXPECT_EQ((t.c_cflag & CRTSCTS) != 0, c.crtscts);
    EXPECT_EQ((t.c_iflag & IXON) != 0, c.xon_xoff);
    EXPECT_EQ((t.c_iflag & IXOFF) != 0, c.xon_xoff);
    EXPECT_EQ(KQClosePort(1), 1);
  }
}

TEST(PosixBackendPieces, LineSettingsEncoding) {
  using platform::posix::DecodeLineSettings;
  using platform::posix::EncodeLineSettings;
  using platform::posix::LineFlags;
  struct Case {
    std::uint32_t baud;
    std::uint8_t data;
    Parity parity;
    StopBits stop;
    bool cts, xon_out, xon_in;
    tcflag_t cflag;  // the bits under kMask
    tcflag_t iflag;  // IXON | IXOFF
  } cases[] = {
      {9600, 8, Parity::kNone, StopBits::kOne, false, false, false, B9600 | CS8, 0},
      {19200, 7, Parity::kEven, StopBits::kTwo, false, false, false, B19200 | CS7 | PARENB | CSTOPB,
       0},
      {300, 5, Parity::kOdd, StopBits::kOneAndHalf, false, false, false,
       B300 | CS5 | PARENB | PARODD | CSTOPB, 0},
      {4800, 6, Parity::kMark, StopBits::kOne, true, false, false,
       B4800 | CS6 | PARENB | PARODD | CMSPAR | CRTSCTS, 0},
      {1200, 8, Parity::kSpace, StopBits::kOne, false, true, false, B1200 | CS8 | PARENB | CMSPAR,
       IXON},
      {250000, 8, Parity::kNone, StopBits::kOne, false, false, true, CBAUDEX | CS8, IXOFF},
      {4000000, 8, Parity::kNone, StopBits::kOne, false, true, true, B4000000 | CS8, IXON | IXOFF},
  };
  constexpr tcflag_t kMask = CBAUD | CSIZE | PARENB | PARODD | CMSPAR | CSTOPB | CRTSCTS;
  constexpr tcflag_t kOtherC = CREAD | CLOCAL | HUPCL;
  constexpr tcflag_t kOtherI = IGNPAR | INPCK;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.baud);
    LineSettings s;
    s.baud = c.baud;
    s.data_bits = c.data;
    s.parity = c.parity;
    s.stop_bits = c.stop;
    s.cts_out_flow = c.cts;
    s.xon_xoff_out = c.xon_out;
    s.xon_xoff_in = c.xon_in;
    // Start from a line with every mapped flag set the other way and a few unrelated ones.
    LineFlags f{IXON | IXOFF | kOtherI, kMask | kOtherC, 1, 1};
    EncodeLineSettings(s, &f);
    EXPECT_EQ(f.cflag & kMask, c.cflag);
    EXPECT_EQ(f.cflag & ~kMask, kOtherC);
    EXPECT_EQ(f.iflag, c.iflag | kOtherI);
    EXPECT_EQ(f.ospeed, c.baud);
    EXPECT_EQ(f.cflag & CIBAUD, 0u) << "input speed follows the output speed";

    LineSettings back;
    back.dtr_control = platform::kLineDisable;  // not a termios field: left alone
    DecodeLineSettings(f, &back);
    LineSettings expected = s;
    expected.dtr_control = platform::kLineDisable;
    EXPECT_EQ(back, expected);
  }
  // Two stop bits with five data bits is what a UART sends as one and a half.
  LineSettings back;
  DecodeLineSettings(LineFlags{0, B9600 | CS5 | CSTOPB, 0, 0}, &back);
  EXPECT_EQ(back.stop_bits, StopBits::kOneAndHalf);
  DecodeLineSettings(LineFlags{0, B9600 | CS8 | CSTOPB, 0, 0}, &back);
  EXPECT_EQ(back.stop_bits, StopBits::kTwo);
}

// The pty starts as a fresh terminal does: echo, line editing, CR/LF translation, XON/XOFF.
TEST_F(PosixPort, OpenMakesTheLineRawAndKeepsItsFraming) {
  PtyDevice device(1);
  termios before = device.LineSettings();
  ASSERT_NE(before.c_lflag & ECHO, 0u) << "the pty should start cooked";
  ASSERT_NE(before.c_iflag & IXON, 0u) << "the pty should start with XON/XOFF";
  before.c_cflag |= CSTOPB | PARODD | CRTSCTS;
  cfsetospeed(&before, B2400);
  cfsetispeed(&before, B2400);
  ASSERT_EQ(tcsetattr(device.master_fd(), TCSANOW, &before), 0);

  // No settings string: only raw mode and immediate reads are applied.
  ASSERT_EQ(KQOpenPort(1, ""), 1);
  const termios t = device.LineSettings();
  EXPECT_EQ(t.c_lflag & (ECHO | ECHONL | ICANON | ISIG | IEXTEN), 0u);
  EXPECT_EQ(t.c_oflag & OPOST, 0u);
  EXPECT_EQ(t.c_iflag & (ICRNL | INLCR | IGNCR | ISTRIP | IXON | IXOFF), 0u);
  EXPECT_EQ(t.c_cflag & (CLOCAL | CREAD), tcflag_t(CLOCAL | CREAD));
  EXPECT_EQ(t.c_cc[VMIN], 0);
  EXPECT_EQ(t.c_cc[VTIME], 0);
  EXPECT_EQ(t.c_cflag & (CSTOPB | PARODD | CRTSCTS), tcflag_t(CSTOPB | PARODD | CRTSCTS));
  EXPECT_EQ(device.Baud(), 2400u);

  // And the bytes show it: no translation either way, no echo, no XON/XOFF or signal eaten.
  const Bytes down = {'a', '\r', '\n', kXoff, kXon, 0x03, 0x7F};
  device.Reply(down);
  EXPECT_EQ(ReadFromPort(1, down.size()), down);
  const Bytes up = {'\n', '\r', 'b', 0x04};
  ASSERT_EQ(KQSendPort(1, up.data(), static_cast<int>(up.size())), 4);
  EXPECT_EQ(device.ReadMaster(up.size() + 1, 200), up);  // nothing added, nothing echoed
}

TEST_F(PosixPort, SettingsReadBackAsSet) {
  PtyDevice device(1);
  ASSERT_EQ(KQOpenPort(1, ""), 1);
  const Handle h = port::SlotHandle(1);

  LineSettings initial;
  ASSERT_TRUE(backend().GetLineSettings(h, &initial));
  EXPECT_EQ(initial.dtr_control, platform::kLineEnable);
  EXPECT_EQ(initial.rts_control, platform::kLineEnable);
  EXPECT_FALSE(initial.dsr_out_flow);
  EXPECT_FALSE(initial.xon_xoff_out);

  // What a pty can hold: 8 data bits without parity (see SettingsStringReachesTheLine).
  LineSettings odd;
  odd.baud = 250000;
  odd.stop_bits = StopBits::kTwo;
  odd.cts_out_flow = true;
  odd.dsr_out_flow = true;
  odd.xon_xoff_in = true;
  odd.dtr_control = platform::kLineDisable;
  odd.rts_control = platform::kLineHandshake;
  LineSettings other;
  other.baud = 110;
  other.xon_xoff_out = true;
  other.dtr_control = platform::kLineHandshake;
  other.rts_control = platform::kLineToggle;
  for (const LineSettings& s : {odd, other, LineSettings{}}) {
    ASSERT_TRUE(backend().SetLineSettings(h, s));
    LineSettings back;
    ASSERT_TRUE(backend().GetLineSettings(h, &back));
    EXPECT_EQ(back, s) << "baud " << s.baud;
  }
}

// --- bytes -------------------------------------------------------------------------------

TEST_F(PosixPort, EveryByteValueArrivesExactly) {
  PtyDevice device(1);
  ASSERT_EQ(KQOpenPort(1, "115200,N,8,1"), 1);
  const Bytes all = AllByteValues();

  EXPECT_EQ(KQSendPort(1, all.data(), 256), 256);
  EXPECT_EQ(device.ReadMaster(256), all);

  device.Reply(all);
  EXPECT_EQ(ReadFromPort(1, 256), all);

  Bytes sent;
  for (int v : {0x00, 0x0A, 0x0D, 0x11, 0x13, 0xFF, 0x1FF}) {
    EXPECT_EQ(KQSendByte(1, v), 1);
    sent.push_back(static_cast<std::uint8_t>(v));
  }
  EXPECT_EQ(KQSendStr(1, "\r\nok"), 4);
  Bytes expected = sent;
  for (char c : std::string("\r\nok")) expected.push_back(static_cast<std::uint8_t>(c));
  EXPECT_EQ(device.ReadMaster(expected.size()), expected);
}

// More than the pty can buffer: the send waits for room while the device reads, and all of it
// goes out in order.
TEST_F(PosixPort, LargeSendWaitsForRoomAndSendsEverything) {
  PtyDevice device(1);
  ASSERT_EQ(KQOpenPort(1, "115200,N,8,1"), 1);
  Bytes data(256 * 1024);
  for (std::size_t i = 0; i < data.size(); ++i)
    data[i] = static_cast<std::uint8_t>(i * 31 + i / 256);
  device.Serve();
  EXPECT_EQ(KQSendPort(1, data.data(), static_cast<int>(data.size())), int(data.size()));
  EXPECT_EQ(device.WaitFor(data.size()), data);
}

TEST_F(PosixPort, ReadByteReturnsAtOnceAndThenTheByte) {
  PtyDevice device(1);
  ASSERT_EQ(KQOpenPort(1, "9600,N,8,1"), 1);

  // Nothing pending: -1 without waiting (a blocking read would never return here).
  const auto start = Clock::now();
  for (int i = 0; i < 100; ++i) ASSERT_EQ(KQReadByte(1), -1);
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(1));

  device.Reply({0x00, 0xFF});
  ASSERT_TRUE(WaitForInput(1, 2));
  EXPECT_EQ(KQReadByte(1), 0x00);  // a zero byte is a byte, not "nothing"
  EXPECT_EQ(KQReadByte(1), 0xFF);
  EXPECT_EQ(KQReadByte(1), -1);
}

TEST_F(PosixPort, ReadPortAndReadStrTakeWhatHasArrived) {
  PtyDevice device(1);
  ASSERT_EQ(KQOpenPort(1, "9600,N,8,1"), 1);
  unsigned char buffer[16] = {};
  EXPECT_EQ(KQReadPort(1, buffer, sizeof buffer), 0);

  device.Reply(Str("ABCDEFGH"));
  ASSERT_TRUE(WaitForInput(1, 8));
  EXPECT_EQ(KQReadPort(1, buffer, 3), 3);
  EXPECT_EQ(Bytes(buffer, buffer + 3), Str("ABC"));

  char text[] = "......";  // asks for six, five are there; the terminator stays
  EXPECT_EQ(KQReadStr(1, text), 5);
  EXPECT_EQ(std::string(text, 7), std::string("DEFGH.\0", 7));
}

TEST_F(PosixPort, PurgeDiscardsPendingInput) {
  PtyDevice device(1);
  ASSERT_EQ(KQOpenPort(1, "9600,N,8,1"), 1);
  device.Reply(Str("stale reply"));
  ASSERT_TRUE(WaitForInput(1, 11));

  EXPECT_EQ(KQPurgeComm(1), 1);
  EXPECT_EQ(KQReadByte(1), -1);

  device.Reply({0x42});
  EXPECT_EQ(ReadFromPort(1, 1), Bytes{0x42});
}

// --- port modes and devices that are not there -----------------------------------------------

TEST_F(PosixPort, OpenPerCallOpensAndClosesTheDeviceForEachSend) {
  PtyDevice device(2);
  termios t = device.LineSettings();
  cfsetospeed(&t, B1200);
  ASSERT_EQ(tcsetattr(device.master_fd(), TCSANOW, &t), 0);
  KqOpnCls(1);

  const Bytes first = {0x1B, 0x40};
  EXPECT_EQ(KQSendPort(2, first.data(), 2), 2);
  EXPECT_EQ(port::SlotHandle(2), platform::kNoHandle);
  EXPECT_EQ(device.Baud(), 9600u);  // opened with the default settings
  EXPECT_EQ(KQSendByte(2, 0x0C), 1);
  EXPECT_EQ(port::SlotHandle(2), platform::kNoHandle);
  EXPECT_EQ(device.ReadMaster(3), (Bytes{0x1B, 0x40, 0x0C}));

  // The text send opens and closes the port as well.
  EXPECT_EQ(KQSendStr(2, "text"), 4);
  EXPECT_EQ(port::SlotHandle(2), platform::kNoHandle);
  EXPECT_EQ(device.ReadMaster(4), Str("text"));
}

TEST_F(PosixPort, MissingDeviceGivesZero) {
  const TempFolder folder;
  ScopedEnv com("KQ_COM3", folder.Missing("ttyX").c_str());
  EXPECT_EQ(KQOpenPort(3, "9600,N,8,1"), 0);
  EXPECT_EQ(backend().LastError(), std::uint32_t(ENOENT));
  EXPECT_EQ(port::SlotHandle(3), platform::kNoHandle);
  const Bytes data = {1, 2, 3};
  EXPECT_EQ(KQSendPort(3, data.data(), 3), 0);
  EXPECT_EQ(KQReadByte(3), -1);
  EXPECT_EQ(KQClosePort(3), 0);

  KqOpnCls(1);
  EXPECT_EQ(KQSendPort(3, data.data(), 3), 0);
  EXPECT_EQ(KQSendByte(3, 7), 0);
}

// The device goes away while the port is open: writes report nothing written and return.
TEST_F(PosixPort, DeviceThatDisappearsGivesZeroWritten) {
  PtyDevice device(1);
  ASSERT_EQ(KQOpenPort(1, "9600,N,8,1"), 1);
  device.CloseMaster();

  const Bytes data(4096, 0x55);
  EXPECT_EQ(KQSendPort(1, data.data(), static_cast<int>(data.size())), 0);
  EXPECT_EQ(KQSendByte(1, 0x55), 0);
  EXPECT_EQ(KQSendStr(1, "gone"), 0);
  EXPECT_EQ(KQReadByte(1), -1);
  EXPECT_EQ(KQClosePort(1), 1);
}

// A held line gives up after the stall limit with what went out (nothing here), and works again
// once released: XOFF from the device, and our own XOFF line function.
TEST_F(PosixPort, HeldOutputDoesNotHangTheCaller) {
  PtyDevice device(1);
  ASSERT_EQ(KQOpenPort(1, "9600,N,8,1,x"), 1);
  const Bytes data = Str("receipt line\n");
  const int n = static_cast<int>(data.size());

  // The marker after XOFF shows that the line discipline has seen the XOFF.
  device.Reply({kXoff, 'M'});
  ASSERT_EQ(ReadFromPort(1, 1), Bytes{'M'});
  EXPECT_EQ(KQSendPort(1, data.data(), n), 0);
  EXPECT_TRUE(device.ReadMaster(1, 100).empty());

  device.Reply({kXon, 'M'});
  ASSERT_EQ(ReadFromPort(1, 1), Bytes{'M'});
  EXPECT_EQ(KQSendPort(1, data.data(), n), n);
  EXPECT_EQ(device.ReadMaster(data.size()), data);

  ASSERT_EQ(SetComSta(1, platform::kSetXoff), 1);
  EXPECT_EQ(GetComErr(1, 1), 0);
  EXPECT_EQ(GetComErr(1, 4), 1);  // XOFF hold: we suspended the output ourselves
  EXPECT_EQ(KQSendPort(1, data.data(), n), 0);
  ASSERT_EQ(SetComSta(1, platform::kSetXon), 1);
  EXPECT_EQ(KQSendPort(1, data.data(), n), n);
  EXPECT_EQ(device.ReadMaster(data.size()), data);
}

// --- parallel ports and devices by path ------------------------------------------------------

TEST_F(PosixPort, ParallelPortMappedToAFileCollectsTheBytes) {
  TempFile printer;
  ScopedEnv lpt("KQ_LPT1", printer.path().c_str());
  ASSERT_EQ(KQOpenPort(10, "ignored"), 1);
  EXPECT_EQ(port::State().current_port, 10);
  const Bytes all = AllByteValues();
  EXPECT_EQ(KQSendPort(10, all.data(), 256), 256);
  EXPECT_EQ(KQSendByte(10, 0x0A), 1);
  EXPECT_EQ(KQReadByte(10), -1);
  EXPECT_EQ(KQClosePort(10), 1);
  Bytes expected = all;
  expected.push_back(0x0A);
  EXPECT_EQ(printer.Contents(), expected);
}

TEST_F(PosixPort, OpenByPathUsesThePathAsItStands) {
  TempFile device;
  ASSERT_EQ(KQOpenPort13(device.path().c_str()), 1);
  EXPECT_EQ(port::State().current_port, 13);
  EXPECT_EQ(KQOpenPort13(device.path().c_str()), 9);
  EXPECT_EQ(KQSendStr(13, "to the device"), 13);
  EXPECT_EQ(KQClosePort13(), 1);
  EXPECT_EQ(device.Contents(), Str("to the device"));

  const std::string missing = device.path() + ".missing";
  EXPECT_EQ(KQOpenPort13(missing.c_str()), 0);
  EXPECT_NE(access(missing.c_str(), F_OK), 0) << "an open by path must not create the file";
  EXPECT_EQ(KQOpenPort13(nullptr), 0);
}

// A pty opened by path is a terminal too: it comes up raw.
TEST_F(PosixPort, TerminalOpenedByPathIsRaw) {
  PtyDevice device(9);
  ASSERT_EQ(KQOpenPort13(device.slave_path().c_str()), 1);
  EXPECT_EQ(device.LineSettings().c_oflag & OPOST, 0u);
  EXPECT_EQ(KQSendStr(13, "a\n"), 2);
  EXPECT_EQ(device.ReadMaster(3, 200), Str("a\n"));
}

TEST_F(PosixPort, PrinterServiceStatus) {
  TempFile printer;
  {
    ScopedEnv lpt("KQ_LPT2", printer.path().c_str());
    EXPECT_EQ(backend().ParallelStatus(1), platform::posix::kPrinterReadyStatus);
    EXPECT_EQ(backend().ParallelPrint(1, 'A'), platform::posix::kPrinterReadyStatus);
    EXPECT_EQ(backend().ParallelPrint(1, 'B'), platform::posix::kPrinterReadyStatus);
    EXPECT_EQ(printer.Contents(), Str("AB"));
  }
  {
    const TempFolder folder;
    ScopedEnv lpt("KQ_LPT3", folder.Missing("lp").c_str());
    EXPECT_EQ(backend().ParallelStatus(2), 0x09);
    EXPECT_EQ(backend().ParallelPrint(2, 'A'), 0x09);
  }
  {
    ScopedEnv lpt("KQ_LPT4", "/dev/null");  // opens, but is no printer
    EXPECT_EQ(backend().ParallelStatus(3), 0x09);
  }
  EXPECT_EQ(backend().ParallelStatus(4), 0x09);
  EXPECT_EQ(backend().ParallelStatus(-1), 0x09);
}

TEST(PosixBackendPieces, BiosPrinterStatusFromTheLpRegister) {
  struct Case {
    int lp;
    int bios;
  } cases[] = {
      {0xD8, 0x90},  // not busy, selected, no error: ready
      {0x58, 0x10},  // busy
      {0x78, 0x30},  // busy, paper out
      {0xD0, 0x98},  // error line active
      {0xDF, 0x90},  // the low three bits mean nothing
      {0x00, 0x48},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(platform::posix::BiosPrinterStatus(c.lp), c.bios) << std::hex << c.lp;
  }
}

// --- the backend's own pieces ---------------------------------------------------------------

TEST(PosixBackendPieces, PortNamesMapThroughTheEnvironment) {
  ScopedEnv com1("KQ_COM1", nullptr);
  ScopedEnv com3("KQ_COM3", nullptr);
  ScopedEnv com9("KQ_COM9", "/dev/custom");
  ScopedEnv lpt4("KQ_LPT4", "");  // empty means the default
  struct Case {
    const char* name;
    const char* path;  // nullptr: not a port name
  } cases[] = {
      {"COM3", "/dev/ttyS2"}, {"com1", "/dev/ttyS0"}, {"COM9", "/dev/custom"}, {"LPT4", "/dev/lp3"},
      {"COM0", nullptr},      {"COM10", nullptr},     {"LPT5", nullptr},       {"PRN1", nullptr},
      {"", nullptr},          {nullptr, nullptr},
  };
  for (const Case& c : cases) {
    char out[64] = {};
    const bool ok = platform::posix::PortDevicePath(c.name, out, sizeof out);
    EXPECT_EQ(ok, c.path != nullptr) << (c.name ? c.name : "(null)");
    if (ok && c.path != nullptr) {
      EXPECT_STREQ(out, c.path);
    }
  }
  char tiny[8];
  EXPECT_FALSE(platform::posix::PortDevicePath("COM9", tiny, sizeof tiny));  // does not fit
}

TEST_F(PosixPort, EnvironmentIsReadAtEveryOpen) {
  PtyDevice first(4);
  ASSERT_EQ(KQOpenPort(4, "9600,N,8,1"), 1);
  ASSERT_EQ(KQClosePort(4), 1);
  PtyDevice second(4);  // KQ_COM4 now names another pty
  ASSERT_EQ(KQOpenPort(4, "9600,N,8,1"), 1);
  EXPECT_EQ(KQSendStr(4, "2"), 1);
  EXPECT_EQ(second.ReadMaster(1), Str("2"));
  EXPECT_TRUE(first.ReadMaster(1, 100).empty());
}

TEST_F(PosixPort, LineStatusAndModemLinesOnAPty) {
  PtyDevice device(1);
  ASSERT_EQ(KQOpenPort(1, "9600,N,8,1"), 1);
  const Handle h = port::SlotHandle(1);
  device.Reply(Str("12345"));
  ASSERT_TRUE(WaitForInput(1, 5));

  platform::LineStatus status;
  ASSERT_TRUE(backend().GetLineStatus(h, &status));
  EXPECT_EQ(status.in_queue, 5u);
  EXPECT_EQ(status.out_queue, 0u);
  EXPECT_EQ(status.flags, 0u);
  EXPECT_EQ(GetComErr(1, 1), 0);
  EXPECT_EQ(GetComErr(1, 9), 5);

  // A pty has no modem lines: reading them fails, and so does driving them.
  std::uint32_t lines = 0;
  EXPECT_FALSE(backend().GetModemLines(h, &lines));
  EXPECT_EQ(GetComSta(1), -1);
  EXPECT_EQ(backend().LineFunction(h, platform::kSetDtr), 0);
  EXPECT_EQ(backend().LineFunction(h, platform::kResetDevice), 0);
  EXPECT_EQ(backend().LineFunction(h, 0), 0);
  EXPECT_EQ(backend().LineFunction(h, 10), 0);
  // Queues are fixed on Linux; the size request is accepted.
  EXPECT_TRUE(backend().SetQueueSizes(h, 1024, 1024));
}

TEST_F(PosixPort, TerminalOperationsFailOnOtherHandles) {
  TempFile file;
  const Handle h = backend().Open(file.path().c_str(), platform::OpenKind::kPath);
  ASSERT_NE(h, platform::kNoHandle);
  LineSettings s;
  platform::LineStatus status;
  std::uint32_t lines = 0;
  EXPECT_FALSE(backend().GetLineSettings(h, &s));
  EXPECT_FALSE(backend().SetLineSettings(h, s));
  EXPECT_FALSE(backend().GetLineStatus(h, &status));
  EXPECT_FALSE(backend().GetModemLines(h, &lines));
  EXPECT_FALSE(backend().Purge(h, platform::kPurgeRxClear));
  EXPECT_EQ(backend().LineFunction(h, platform::kSetBreak), 0);
  EXPECT_TRUE(backend().Flush(h));
  EXPECT_TRUE(backend().Close(h));

  // A closed handle, and one never handed out, name nothing.
  EXPECT_FALSE(backend().Close(h));
  EXPECT_EQ(backend().LastError(), std::uint32_t(EBADF));
  const std::uint8_t byte = 1;
  EXPECT_EQ(backend().Write(h, &byte, 1), 0u);
  EXPECT_FALSE(backend().Close(platform::kNoHandle));
  EXPECT_FALSE(backend().Close(12345));
  EXPECT_FALSE(backend().GetLineStatus(12345, &status));
}

TEST_F(PosixPort, StaleHandleDoesNotReachALaterDevice) {
  TempFile a;
  TempFile b;
  const Handle first = backend().Open(a.path().c_str(), platform::OpenKind::kPath);
  ASSERT_TRUE(backend().Close(first));
  const Handle second = backend().Open(b.path().c_str(), platform::OpenKind::kPath);
  ASSERT_NE(second, platform::kNoHandle);
  EXPECT_NE(second, first);
  const std::uint8_t byte = 'x';
  EXPECT_EQ(backend().Write(first, &byte, 1), 0u);
  EXPECT_TRUE(backend().Close(second));
  EXPECT_TRUE(b.Contents().empty());
}

TEST_F(PosixPort, FilesAreReadAtAnyOffset) {
  Bytes contents(10000);
  for (std::size_t i = 0; i < contents.size(); ++i) contents[i] = static_cast<std::uint8_t>(i * 7);
  TempFile file(contents);
  const Handle h = backend().OpenFile(file.path().c_str());
  ASSERT_NE(h, platform::kNoHandle);
  std::uint64_t size = 0;
  ASSERT_TRUE(backend().FileSize(h, &size));
  EXPECT_EQ(size, 10000u);

  struct Case {
    std::uint64_t offset;
    std::uint32_t count;
    std::uint32_t expected;
  } cases[] = {
      {0, 100, 100}, {4321, 1000, 1000}, {9990, 100, 10}, {10000, 5, 0}, {1ull << 40, 5, 0}};
  for (const Case& c : cases) {
    Bytes buffer(c.count);
    ASSERT_EQ(backend().ReadAt(h, c.offset, buffer.data(), c.count), c.expected) << c.offset;
    if (c.expected == 0) continue;
    const auto from = contents.begin() + static_cast<std::ptrdiff_t>(c.offset);
    EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + c.expected), Bytes(from, from + c.expected))
        << c.offset;
  }
  // Reading does not move anything: the same offset gives the same bytes again.
  std::uint8_t again[3];
  ASSERT_EQ(backend().ReadAt(h, 1, again, 3), 3u);
  EXPECT_EQ(Bytes(again, again + 3), Bytes(contents.begin() + 1, contents.begin() + 4));
  EXPECT_TRUE(backend().Close(h));

  EXPECT_EQ(backend().OpenFile((file.path() + ".missing").c_str()), platform::kNoHandle);
  EXPECT_EQ(backend().LastError(), std::uint32_t(ENOENT));
  EXPECT_EQ(backend().OpenFile(nullptr), platform::kNoHandle);
}

TEST(PosixBackendPieces, ClocksAndVersion) {
  platform::Platform& p = platform::DefaultPlatform();
  const std::uint32_t t0 = p.TickCount();
  usleep(20000);
  const std::uint32_t t1 = p.TickCount();
  EXPECT_GE(static_cast<std::int32_t>(t1 - t0), 15);

  const std::time_t now = std::time(nullptr);
  const platform::SystemTime st = p.GetSystemTime();
  std::tm utc{};
  gmtime_r(&now, &utc);
  EXPECT_EQ(st.year, utc.tm_year + 1900);
  EXPECT_EQ(st.month, utc.tm_mon + 1);
  EXPECT_GE(st.day, 1);
  EXPECT_LE(st.day_of_week, 6);
  EXPECT_LE(st.hour, 23);
  EXPECT_LE(st.second, 60);
  EXPECT_LE(st.millisecond, 999);

  platform::VersionRecord record;
  record.size = sizeof record;
  record.service_pack[0] = 'x';
  ASSERT_TRUE(p.GetVersion(&record));
  EXPECT_EQ(record.size, sizeof record);
  EXPECT_EQ(record.platform_id, platform::kPlatformNt);
  utsname u{};
  ASSERT_EQ(uname(&u), 0);
  EXPECT_STREQ(record.service_pack, u.version);  // the kernel's version text, as uname -v
  std::uint32_t major = 0, minor = 0, patch = 0;
  platform::posix::ParseKernelRelease(u.release, &major, &minor, &patch);
  EXPECT_EQ(record.major, major);
  EXPECT_EQ(record.minor, minor);
  EXPECT_EQ(record.build, patch);
  EXPECT_GE(record.major, 2u);
}

TEST(PosixBackendPieces, KernelReleaseNumbers) {
  struct Case {
    const char* release;
    std::uint32_t major, minor, patch;
  } cases[] = {
      {"6.1.0-18-amd64", 6, 1, 0},
      {"5.15.133.1-microsoft", 5, 15, 133},
      {"6.8", 6, 8, 0},
      {"4.19.0+", 4, 19, 0},
      {"", 0, 0, 0},
      {"rc1", 0, 0, 0},
      {nullptr, 0, 0, 0},
      {"99999999999.2.3", UINT32_MAX, 2, 3},
  };
  for (const Case& c : cases) {
    std::uint32_t major = 7, minor = 7, patch = 7;
    platform::posix::ParseKernelRelease(c.release, &major, &minor, &patch);
    EXPECT_EQ(major, c.major) << (c.release ? c.release : "(null)");
    EXPECT_EQ(minor, c.minor) << (c.release ? c.release : "(null)");
    EXPECT_EQ(patch, c.patch) << (c.release ? c.release : "(null)");
  }
}

}  // namespace
}  // namespace kq::test
