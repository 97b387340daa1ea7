// Receipts and signs in scripts that join, stack and run right to left: host-font text printed
// with KQ3GPrn on the emulated kq3 and shown with D304Show on the emulated d304, read back from
// the emulators' pictures by tesseract in the script's language, words in reading order.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "exports/library_state.h"
#include "include/kq.h"
#include "platform/platform.h"
#include "tests/support/kqemu_process.h"
#include "tests/support/kqemu_session.h"

namespace {

using kq::test::KqemuProcess;

std::string Output(const std::string& command) {
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  char buffer[4096];
  std::size_t n = 0;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
  pclose(pipe);
  return out;
}

bool HasLanguage(const std::string& language) {
  const std::string list = Output("tesseract --list-langs 2>/dev/null");
  return list.find("\n" + language + "\n") != std::string::npos;
}

// What tesseract reads in the picture (one line of text, in `language`) once ImageMagick has
// applied `prepare` to it and given it a white border.
std::string Ocr(const std::string& png, const std::string& language, const std::string& prepare) {
  const std::string ready = png + ".ocr.png";
  const std::string convert =
      "convert " + png + " " + prepare + " -bordercolor white -border 16 " + ready + " 2>/dev/null";
  if (system(convert.c_str()) != 0) return {};
  // One OpenMP thread, as every OCR run of the tests (see escpos_support.h).
  return Output("OMP_THREAD_LIMIT=1 tesseract " + ready + " - --psm 7 -l " + language +
                " 2>/dev/null");
}

// A receipt line is drawn at a receipt's size: twice as large reads better.
constexpr const char* kReceipt = "-scale 200%";
// The sign's lit dots on a dark board: blurred into strokes, made black on white.
constexpr const char* kSign = "-colorspace Gray -blur 0x2 -threshold 20% -negate";

// True when every word is in `text`, each after the one before it.
bool InOrder(const std::string& text, const std::vector<std::string>& words) {
  std::size_t at = 0;
  for (const std::string& w : words) {
    at = text.find(w, at);
    if (at == std::string::npos) return false;
    at += w.size();
  }
  return true;
}

class Scripts : public kq::test::KqemuSession {
 protected:
  void SetUp() override {
    setenv("KQ_CODEPAGE", "UTF-8", 1);
    if (Output("command -v tesseract").empty() || Output("command -v convert").empty())
      GTEST_SKIP() << "tesseract or ImageMagick missing";
  }
  void TearDown() override {
    KqemuSession::TearDown();
    unsetenv("KQ_CODEPAGE");
  }
  static void Finish(KqemuProcess& emu) {
    KQClosePort(1);
    ASSERT_EQ(emu.Control("snapshot"), "ok");  // everything sent has been read
    ASSERT_EQ(emu.Control("quit"), "ok");
    ASSERT_EQ(emu.Wait(), 0);
  }
};

TEST_F(Scripts, Kq3ReceiptLinesReadBackInTheirLanguage) {
  struct Case {
    const char* language;
    const char* face;
    const char* text;
    std::vector<std::string> words;  // in reading order
  };
  const Case cases[] = {
      {"ara", "DejaVu Sans", "شكرا لزيارتكم", {"شكرا", "لزيارتكم"}},
      {"heb", "DejaVu Sans", "תודה רבה ולהתראות", {"תודה", "רבה", "ולהתראות"}},
      {"tha", "Loma", "ขอบคุณที่ใช้บริการ", {"ขอบคุณ", "บริการ"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.language);
    if (!HasLanguage(c.language)) {
      ADD_FAILURE() << "tesseract has no " << c.language << " (tesseract-ocr-" << c.language << ")";
      continue;
    }
    KqemuProcess emu("kq3");
    Open(emu);
    ASSERT_GT(KQ3GPrn(c.face, 40, c.text, 1), 0);
    Finish(emu);
    EXPECT_EQ(emu.Stderr(), "");  // every byte understood
    const std::string read = Ocr(emu.out() + "/receipt-001.png", c.language, kReceipt);
    EXPECT_TRUE(InOrder(read, c.words)) << "read: " << read;
  }
}

TEST_F(Scripts, D304ShowsAHebrewPrice) {
  if (!HasLanguage("heb")) GTEST_SKIP() << "tesseract-ocr-heb missing";
  KqemuProcess emu("d304");
  Open(emu);
  EXPECT_GT(D304Show(1, 1, 0, 40, "DejaVu Sans", "שוקו 7.50 ₪", 1), 0);
  Finish(emu);
  const std::string read = Ocr(emu.out() + "/sign.png", "heb", kSign);
  // The word, then the price with its digits left to right and the shekel sign after it.
  EXPECT_TRUE(InOrder(read, {"שוקו", "7.50", "₪"})) << "read: " << read;
}

}  // namespace
