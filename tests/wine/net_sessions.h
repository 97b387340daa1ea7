// The sessions of a POS application on a network port or print queue behind COM1, through the
// public header only: the Windows programs make them on KQ.dll under wine
// (tests/windows/net_session.cpp), the Linux side makes them on libKQ.so against a device of the
// same kind, and the two must give the same results call by call and put the same bytes on the
// connection.
//
// `Host` gives what differs between the two: Print(name, value) for one result, NowMs() for a
// clock, and Go(), which returns once the other side has done what the session waits for (the
// emulator stopped, or gone); a session with several such steps calls Go for each. Results whose
// names end in "_err" are last errors, which the two platforms number each in their own way.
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

// The peer ends the connection once the port is open (Go) while the session only sends: sends go
// on until one finds the connection gone (the first may still be taken), and from then on the
// line reads down and sends fail at once.
inline constexpr int kLostTries = 100000;
template <typename Host>
void LostWhileSendingSession(Host& host) {
  host.Print("open", KQOpenPort(kNetPort, kNetSettings));
  host.Go();
  int tries = 0;
  while (KQSendStr(kNetPort, "DATA") != 0 && ++tries < kLostTries) {
  }
  host.Print("refused", tries < kLostTries ? 1 : 0);
  host.Print("comsta", GetComSta(kNetPort));
  host.Print("send", KQSendStr(kNetPort, "AFTER"));
  host.Print("send_err", WinErrCode());
  host.Print("read", KQReadByte(kNetPort));
  host.Print("close", KQClosePort(kNetPort));
}

// A job to a printer that reports its status again and again while it prints, until it has read
// the end of the job; it starts reading once the port is open (Go). The close must let it read
// every byte and see the orderly end of the connection.
inline constexpr int kTalkingJob = 256 * 1024;
template <typename Host>
void TalkingPrinterSession(Host& host, unsigned char* job) {
  for (int i = 0; i < kTalkingJob; ++i) job[i] = static_cast<unsigned char>(i * 13);
  host.Print("open", KQOpenPort(kNetPort, kNetSettings));
  host.Go();
  host.Print("sent", KQSendPort(kNetPort, job, kTalkingJob));
  host.Print("close", KQClosePort(kNetPort));
}

// The device sends a reply of kReplyBytes data bytes once the port is open (Go): the session
// reads its first byte as soon as it has come, the input queue counts the rest, and a read takes
// them.
inline constexpr int kReplyBytes = 6;
inline constexpr int kWaitTries = 100000;
template <typename Host>
void InputQueueSession(Host& host) {
  host.Print("open", KQOpenPort(kNetPort, kNetSettings));
  host.Go();
  int first = -1;
  for (int i = 0; i < kWaitTries && first < 0; ++i) first = KQReadByte(kNetPort);
  host.Print("first", first);
  host.Print("cts_hold", GetComErr(kNetPort, 1));
  host.Print("in_queue", GetComErr(kNetPort, 9));
  unsigned char rest[64] = {};
  const int n = KQReadPort(kNetPort, rest, sizeof rest);
  int bytes[sizeof rest];
  for (int i = 0; i < n; ++i) bytes[i] = rest[i];
  host.PrintList("rest", bytes, n);
  GetComErr(kNetPort, 1);
  host.Print("in_queue_after", GetComErr(kNetPort, 9));
  host.Print("close", KQClosePort(kNetPort));
}

// A serial device server that waits for the client's answers: it agrees to the COM port option
// only once the client has answered requests of its own, and (Go) reports its modem lines only
// once the client has answered one more, which it does in the first query of the lines.
template <typename Host>
void AnswersSession(Host& host) {
  host.Print("open", KQOpenPort(kNetPort, kNetSettings));
  host.Go();
  host.Print("comsta", GetComSta(kNetPort));
  host.Print("close", KQClosePort(kNetPort));
}

// Hardware flow control behind a serial device server that reports DSR on and CTS off: the CTS
// hold. Then (Go) it reports CTS on and DSR off and suspends our output (FLOWCONTROL-SUSPEND): the
// DSR and XOFF holds, and a send that gives up on the stall limit. Then (Go) it asks the client
// something and resumes once answered: a send waits for the resume and goes out.
template <typename Host>
void FlowSession(Host& host) {
  host.Print("open", KQOpenPort(kNetPort, "9600,N,8,1,p"));
  host.Print("comsta", GetComSta(kNetPort));
  host.Print("cts_hold", GetComErr(kNetPort, 1));
  host.Print("dsr_hold", GetComErr(kNetPort, 2));
  host.Print("xoff_hold", GetComErr(kNetPort, 4));
  host.Go();
  int lines = -1;
  for (int i = 0; i < kWaitTries && lines != 0x10; ++i) lines = GetComSta(kNetPort);
  host.Print("suspended_comsta", lines);
  host.Print("suspended_cts_hold", GetComErr(kNetPort, 1));
  host.Print("suspended_dsr_hold", GetComErr(kNetPort, 2));
  host.Print("suspended_xoff_hold", GetComErr(kNetPort, 4));
  const std::uint64_t start = host.NowMs();
  host.Print("held_send", KQSendStr(kNetPort, "NO"));
  host.Print("held_ms", static_cast<int>(host.NowMs() - start));
  host.Print("held_err", WinErrCode());
  host.Go();
  host.Print("resumed_send", KQSendStr(kNetPort, "GO"));
  host.Print("resumed_cts_hold", GetComErr(kNetPort, 1));  // reads the holds afresh
  host.Print("resumed_xoff_hold", GetComErr(kNetPort, 4));
  host.Print("close", KQClosePort(kNetPort));
}

// A send of kCutBytes bytes 0xFF, each doubled on the wire, that the socket takes only in part,
// cut inside a doubled byte, and then takes nothing more: it ends on the stall bound with part of
// it sent. Then (Go) the socket takes bytes again: the next send goes out right after that part.
inline constexpr int kCutBytes = 2000;
template <typename Host>
void CutSession(Host& host) {
  unsigned char block[kCutBytes];
  for (unsigned char& b : block) b = 0xFF;
  host.Print("open", KQOpenPort(kNetPort, kNetSettings));
  host.Print("sent", KQSendPort(kNetPort, block, kCutBytes));
  host.Go();
  host.Print("end", KQSendStr(kNetPort, "END"));
  host.Print("close", KQClosePort(kNetPort));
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
