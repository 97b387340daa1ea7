// The sessions of a POS application on a network port or print queue behind COM1, through the
// public header only: the Windows programs make them on KQ.dll under wine
// (tests/windows/net_session.cpp), the Linux side makes them on libKQ.so against a device of the
// same kind, and the two must give the same results call by call and put the same bytes on the
// connection.
//
// `Host` gives what differs between the two: Print(name, value) for one result, NowMs() for a
// clock, and Go(), which returns once the other side has done what the session waits for (the
// emulator stopped, or gone).
#pragma once

#include <cstdint>

#include "include/kq.h"

namespace kq::wine {

inline constexpr int kNetPort = 1;
inline constexpr const char* kNetSettings = "9600,N,8,1";
// Far more than the sockets on both sides hold.
inline constexpr int kStallBlock = 24 << 20;

// A receipt for the KQ71 printer: text (8-bit bytes and 0xFF among it), a big line, a bar code
// and the cut. The results of its calls go to `results` ("r1,r2,...").
template <typename Host>
void PrintReceipt(Host& host) {
  const int results[] = {
      KQ71Reset(kNetPort),
      KQ71Prn(kNetPort, "KQ STORE 0042", 1),
      KQ71PrnBig(kNetPort, "TOTAL", 1),
      KQ71Prn(kNetPort, "Caf\xE9 \xFF\xFF 2 x 1.50", 2),
      KQ71PrnBar(kNetPort, 2, "4006381333931", 40, 2),
      KQ71FulCut(kNetPort),
  };
  host.PrintList("results", results, sizeof results / sizeof results[0]);
}

// Status queries, the receipt, and the status after the cut.
template <typename Host>
void ReceiptSession(Host& host) {
  host.Print("open", KQOpenPort(kNetPort, kNetSettings));
  host.Print("sta", KQ71Sta(kNetPort));
  host.Print("comsta", GetComSta(kNetPort));
  host.Print("cts_hold", GetComErr(kNetPort, 1));
  host.Print("xoff_hold", GetComErr(kNetPort, 4));
  host.Print("in_queue", GetComErr(kNetPort, 9));
  host.Print("purge", KQPurgeComm(kNetPort));
  PrintReceipt(host);
  host.Print("after", KQ71Sta(kNetPort));
  host.Print("close", KQClosePort(kNetPort));
}

// The device stops reading once the port is open (Go): a send of far more than the sockets hold
// ends on the stall bound with part of it sent, a status query ends within its reply wait, and the
// next send returns at once.
template <typename Host>
void StalledSession(Host& host, unsigned char* block) {
  host.Print("open", KQOpenPort(kNetPort, kNetSettings));
  host.Go();
  std::uint64_t start = host.NowMs();
  const int sent = KQSendPort(kNetPort, block, kStallBlock);
  host.Print("stall_ms", static_cast<int>(host.NowMs() - start));
  host.Print("stalled_part", sent > 0 && sent < kStallBlock ? 1 : 0);
  start = host.NowMs();
  host.Print("sta", KQ71Sta(kNetPort));
  host.Print("sta_ms", static_cast<int>(host.NowMs() - start));
  start = host.NowMs();
  host.Print("again", KQSendPort(kNetPort, block, kStallBlock));
  host.Print("again_ms", static_cast<int>(host.NowMs() - start));
  host.Print("close", KQClosePort(kNetPort));
}

// The device goes away once the port is open (Go): what reads, status queries and sends give.
template <typename Host>
void GoneSession(Host& host) {
  host.Print("open", KQOpenPort(kNetPort, kNetSettings));
  host.Go();
  host.Print("read", KQReadByte(kNetPort));
  host.Print("comsta", GetComSta(kNetPort));
  host.Print("send", KQSendStr(kNetPort, "AFTER"));
  host.Print("sta", KQ71Sta(kNetPort));
  host.Print("close", KQClosePort(kNetPort));
  host.Print("reopen", KQOpenPort(kNetPort, kNetSettings));
}

// Line settings and functions on a port behind a serial device server: odd parity, 7 data bits
// and 2 stop bits, DTR dropped, a break, and a send held by XOFF until XON.
template <typename Host>
void LineSession(Host& host) {
  host.Print("open", KQOpenPort(kNetPort, "19200,O,7,2"));
  host.Print("comsta", GetComSta(kNetPort));
  host.Print("dtr_off", SetComSta(kNetPort, 6));
  host.Print("break_on", SetComSta(kNetPort, 8));
  host.Print("break_off", SetComSta(kNetPort, 9));
  host.Print("xoff", SetComSta(kNetPort, 1));
  host.Print("held_send", KQSendStr(kNetPort, "HELD"));
  host.Print("xon", SetComSta(kNetPort, 2));
  host.Print("send", KQSendStr(kNetPort, "GO"));
  host.Print("close", KQClosePort(kNetPort));
}

// COM1 mapped to a print queue: a receipt as one session, a session that sends nothing, and one
// more session; each session that sends is one job.
template <typename Host>
void QueueSession(Host& host) {
  host.Print("open", KQOpenPort(kNetPort, kNetSettings));
  host.Print("comsta", GetComSta(kNetPort));
  host.Print("read", KQReadByte(kNetPort));
  PrintReceipt(host);
  host.Print("close", KQClosePort(kNetPort));
  host.Print("empty_open", KQOpenPort(kNetPort, kNetSettings));
  host.Print("empty_close", KQClosePort(kNetPort));
  host.Print("second_open", KQOpenPort(kNetPort, kNetSettings));
  host.Print("second_sent", KQSendStr(kNetPort, "SECOND SESSION\n"));
  host.Print("second_close", KQClosePort(kNetPort));
}

}  // namespace kq::wine
