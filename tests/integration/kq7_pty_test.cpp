// KQ7 sessions on the POSIX backend: the library opens the slave side of a pseudo-terminal as a
// COM port, and a simulated printer on the master side follows the command stream and answers
// the queries the way the printer does.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstring>

#include "exports/library_state.h"
#include "include/kq.h"
#include "port/transfer.h"
#include "tests/support/kq_test.h"
#include "tests/support/pty_device.h"

namespace kq::test {
namespace {

// The device side of a KQ7 printer. It parses the commands it receives (so that parameter and
// text bytes are never taken for commands), keeps the XOR of every byte received since its last
// reset, and answers: the cover query with the cover state, the block-check request with its
// XOR, the print-code command with 01 (printed), the status request with its status text.
class Kq7Printer {
 public:
  static constexpr std::uint8_t kCoverClosed = 0x00;

  explicit Kq7Printer(Bytes status_text) : status_text_(std::move(status_text)) {}

  void Feed(PtyDevice& line, const Bytes& chunk) {
    for (std::uint8_t b : chunk) Take(line, b);
  }

 private:
  static constexpr std::uint8_t kEsc = 0x1B;
  static constexpr std::uint8_t kGs = 0x1D;

  void Take(PtyDevice& line, std::uint8_t b) {
    sum_ ^= b;
    if (params_ > 0) {
      if (--params_ == 0 && text_end_ >= 0) in_text_ = true;
      return;
    }
    if (in_text_) {
      if (b == text_end_) {
        in_text_ = false;
        text_end_ = -1;
        if (answer_after_text_) line.Reply({0x01});
        answer_after_text_ = false;
      }
      return;
    }
    if (esc_) {
      esc_ = false;
      Command(line, b);
    } else if (gs_) {
      gs_ = false;
      if (b == 'k') Expect(5, 0x00);  // barcode: five values, then the data up to 00
    } else if (b == kEsc) {
      esc_ = true;
    } else if (b == kGs) {
      gs_ = true;
    }
  }

  void Command(PtyDevice& line, std::uint8_t b) {
    switch (b) {
      case '@':  // reset: the block check starts after the reset command
        sum_ = 0;
        break;
      case '$':  // cursor position
        Expect(2);
        break;
      case '!':  // print mode
        Expect(3);
        break;
      case 'c':  // big text: five values, then the text up to 00
        Expect(5, 0x00);
        break;
      case 'P':  // print code: the text up to 0D, then the verdict
        in_text_ = true;
        text_end_ = 0x0D;
        answer_after_text_ = true;
        break;
      case 'C':
        line.Reply({kCoverClosed});
        break;
      case 'Y':
        line.Reply({sum_});
        break;
      case 'O':
        line.Reply(status_text_);
        break;
      default:  // cut, eject: no parameters
        break;
    }
  }

  void Expect(int params, int text_end = -1) {
    params_ = params;
    text_end_ = text_end;
  }

  Bytes status_text_;
  std::uint8_t sum_ = 0;
  bool esc_ = false;
  bool gs_ = false;
  int params_ = 0;
  int text_end_ = -1;
  bool in_text_ = false;
  bool answer_after_text_ = false;
};

class Kq7Pty : public ::testing::Test {
 protected:
  void SetUp() override { ResetLibraryState(); }
  void TearDown() override {
    KQClosePort(1);
    KQClosePort(2);
    ResetLibraryState();
  }
};

TEST_F(Kq7Pty, ReceiptSessionWithEveryQueryAnswered) {
  PtyDevice line(1);
  // Status text with a leading control byte, which the library drops.
  Kq7Printer printer(Cat({Hex("02"), Str("PAPER OK\n")}));
  line.Serve([&printer](PtyDevice& dev, const Bytes& chunk) { printer.Feed(dev, chunk); });
  ASSERT_EQ(KQOpenPort(1, "19200,N,8,1"), 1);

  // Something sent before the reset is not in the printer's block check.
  EXPECT_EQ(KQ7Eject(1), 2);
  EXPECT_EQ(KQ7Reset(1), 2);
  EXPECT_EQ(KQ7Cover(1, 0), Kq7Printer::kCoverClosed);
  EXPECT_EQ(KQ7Prn(1, 0, 1, 0, 0, 0, "KQ MARKET  TILL 3"), 1);
  EXPECT_EQ(KQ7LinFed(1, 2), 1);
  EXPECT_EQ(KQ7PrnMod(1, 1, 0, 0), 5);
  EXPECT_EQ(KQ7Prn(1, 0, 4, 1, 0, 0, "2 x COFFEE        5.80"), 1);
  EXPECT_EQ(KQ7PrnBig(1, 2, 2, 0, 0, 0, "TOTAL 5.80"), 1);
  EXPECT_EQ(KQ7PrnBar(1, 67, 2, 60, 2, 0, "4006381333931"), 1);
  EXPECT_EQ(KQ7PrnCod(1, 0, 9, 0, 0, 0, "RCPT-0042"), 1);
  EXPECT_EQ(KQ7CsrLEnd(1), 1);
  EXPECT_EQ(KQ7Cut(1), 2);

  EXPECT_EQ(KQ7ChkSum(1), 1);
  EXPECT_EQ(GetKqStaNum(0), 2);
  EXPECT_EQ(GetKqStaNum(1), port::BlockCheck());
  EXPECT_EQ(GetKqStaNum(2), port::BlockCheck());

  unsigned char* status = KQ7Sta(1);
  EXPECT_STREQ(reinterpret_cast<const char*>(status), "PAPER OK\n");
  unsigned char copy[16];
  ASSERT_EQ(GetKqSta(copy), 1);
  EXPECT_EQ(std::memcmp(copy, status, sizeof copy), 0);

  const Bytes expected = Cat({
      Hex("1B 0C 1B 40 1B 43"),
      Hex("1B 24 01 00 1B 21 00 00 00"),
      Str("KQ MARKET  TILL 3"),
      Hex("0A 1B 21 01 00 00"),
      Hex("1B 24 04 00 1B 21 01 00 00"),
      Str("2 x COFFEE        5.80"),
      Hex("1B 63 00 02 02 00 00"),
      Str("TOTAL 5.80"),
      Hex("00"),
      Hex("1D 6B 43 3C 02 02 00"),
      Str("4006381333931"),
      Hex("00"),
      Hex("1B 24 09 00 1B 21 00 00 00 1B 50"),
      Str("RCPT-0042"),
      Hex("0D"),
      Hex("0D 1B 69 1B 59 1B 4F"),
  });
  EXPECT_EQ(ToHex(line.WaitFor(expected.size())), ToHex(expected));
}

// A printer that reads but never answers: the query gives its no-reply result once the reply
// wait (initially two changes of the wall-clock second) has run out, one to two seconds.
TEST_F(Kq7Pty, SilentPrinterQueryEndsAfterTheReplyWait) {
  PtyDevice line(2);
  line.Serve();
  ASSERT_EQ(KQOpenPort(2, "9600,N,8,1"), 1);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(KQ7Cover(2, 1), -1);
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - start);
  EXPECT_GE(elapsed.count(), 950);
  EXPECT_LE(elapsed.count(), 3000);
  EXPECT_EQ(ToHex(line.WaitFor(2)), "1B 63");
}

}  // namespace
}  // namespace kq::test
