// When kqemu escpos prints and when it stops: each receipt's file is there once the printer has
// read its cut, while the host is still connected and goes on (no snapshot, no exit), and every
// fault that stops a printer (paper out, cover open, offline) drops what comes while it lasts
// and answers status all the same.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/emulator/escpos_support.h"
#include "tests/emulator/tcp_client.h"
#include "tests/support/bytes.h"
#include "tests/support/kqemu_process.h"

namespace {

using namespace kq::test::escpos;
using kq::test::Cat;
using kq::test::Hex;
using kq::test::KqemuProcess;
using kq::test::Str;
using kq::test::TcpClient;

const Bytes kStatus = Hex("10 04 01");  // DLE EOT 1

int TcpPort(const KqemuProcess& emu) {
  const std::string prefix = "kqemu: escpos on tcp://127.0.0.1:";
  if (emu.first_line().compare(0, prefix.size(), prefix) != 0) return 0;
  return std::stoi(emu.first_line().substr(prefix.size()));
}

TEST(EscposPrinting, EachReceiptIsWrittenWhenItIsCut) {
  KqemuProcess emu("escpos", {"--tcp", "0"}, /*link=*/false);
  ASSERT_GT(TcpPort(emu), 0) << emu.first_line() << emu.Stderr();
  TcpClient client(TcpPort(emu));
  ASSERT_TRUE(client.connected());
  const std::string out = emu.out();
  for (const std::string text : {"KQ first receipt", "KQ second receipt"}) {
    SCOPED_TRACE(text);
    // The answer to the status asked after the cut comes once the printer has read the cut;
    // the next one once it has also done what that read asked for, the receipt's file included.
    client.Send(Cat({Str(text + "\n"), Hex("1D 56 00"), kStatus}));
    ASSERT_EQ(client.Take(1), Bytes{0x12});
    client.Send(kStatus);
    ASSERT_EQ(client.Take(1), Bytes{0x12});
  }
  for (const char* name : {"/receipt-001.png", "/receipt-002.png"}) {
    SCOPED_TRACE(name);
    int width = 0, height = 0;
    Bytes rgb;
    EXPECT_TRUE(kqemu::DecodePng(ReadFile(out + name), width, height, rgb));
    EXPECT_NE(Ocr(out + name).find("receipt"), std::string::npos) << Ocr(out + name);
  }
  EXPECT_FALSE(fs::exists(out + "/receipt-003.png"));
}

// A stopped printer reads on and answers, but prints nothing until the fault is cleared.
TEST(EscposPrinting, EachFaultThatStopsThePrinterDropsWhatComesNotTheAnswers) {
  for (const kqemu::Fault fault :
       {kqemu::Fault::kPaperOut, kqemu::Fault::kCoverOpen, kqemu::Fault::kOffline}) {
    SCOPED_TRACE(kqemu::FaultName(fault));
    Printer printer;
    printer.faults.Set(fault, true);
    // DLE EOT 1: offline (08) beside bits 1 and 4.
    EXPECT_EQ(printer.Feed(Cat({Str("lost line\n"), Hex("1D 56 00"), kStatus})), Bytes{0x1A});
    printer.faults.Set(fault, false);
    EXPECT_EQ(printer.Feed(Cat({Str("kept line\n"), kStatus, Hex("1D 56 00")})), Bytes{0x12});
    TempDir out;
    const std::vector<fs::path> receipts = printer.Receipts(out.path());
    ASSERT_EQ(receipts.size(), 1u);
    EXPECT_EQ(Ocr(receipts[0]), "kept line");
    ASSERT_EQ(printer.log.size(), 1u);
    EXPECT_NE(printer.log[0].find("not printing"), std::string::npos) << printer.log[0];
  }
}

}  // namespace
