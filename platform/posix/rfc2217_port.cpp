// Serial ports behind a serial device server ("rfc2217://HOST:PORT"), through the client codec of
// platform/rfc2217_codec.h.
//
// The open connects, sends the greeting and waits (within the open budget) only for the server
// to agree to COM-PORT-OPTION, then asks for every modem line change (SET-MODEMSTATE-MASK) and for
// no line errors (SET-LINESTATE-MASK 0: nothing reports them, as on a serial line). From then on
// nothing waits for a confirmation: servers confirm some commands and not others. Line settings go
// out as SET-BAUDRATE, SET-DATASIZE, SET-PARITY, SET-STOPSIZE and SET-CONTROL, the fields that
// changed only; DTR, RTS, break and flow control as SET-CONTROL; purges as PURGE-DATA.
//
// Every call that looks at the line first takes what the server has sent (the pump): data bytes
// go into the port's input buffer, notifications into the codec's state. The modem lines are the
// last NOTIFY-MODEMSTATE; until one has come they cannot be read, and the first query waits a
// short while for it. The queue counts are data bytes: the input buffer for the input queue, and
// for the output queue the socket's unacknowledged bytes less the protocol's own among them, as
// far as the record of recent sends tells.
#include "platform/posix/rfc2217_port.h"

#include <errno.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

namespace kq::platform::posix {
namespace rfc2217_port {

using rfc::ClientCodec;

Rfc2217Port g_ports[kMaxNetPorts];

Rfc2217Port& PortOf(const Entry& e) { return PortOfSocket(g_ports, e.fd); }

namespace {

void Record(Rfc2217Port& p, std::uint32_t wire, std::uint32_t data) {
  if (wire == 0) return;
  p.sends[p.next_send] = SendRecord{wire, data};
  p.next_send = (p.next_send + 1) % kSendRecords;
}

// Hands wire bytes to the kernel within the stall limit; the count it took.
std::uint32_t SendWire(Rfc2217Port& p, const std::uint8_t* wire, std::size_t count) {
  if (count == 0) return 0;
  const std::uint32_t n = WriteBounded(p.fd, wire, static_cast<std::uint32_t>(count),
                                       WriteMode{.socket = true}, &p.stall);
  if (n < count && IsGoneError(static_cast<int>(GetLastError()))) p.gone = true;
  return n;
}

// Sends what is pending; true when nothing is left.
bool SendPending(Rfc2217Port& p) {
  if (p.pending_size == 0) return true;
  const std::uint32_t n = SendWire(p, p.pending, p.pending_size);
  Record(p, n, 0);
  std::memmove(p.pending, p.pending + n, p.pending_size - n);
  p.pending_size -= n;
  return p.pending_size == 0;
}

}  // namespace

bool SendProtocol(Rfc2217Port& p, const std::uint8_t* wire, std::size_t count) {
  std::uint32_t n = 0;
  if (SendPending(p)) {
    n = SendWire(p, wire, count);
    Record(p, n, 0);
  }
  const std::size_t rest = count - n;
  if (rest == 0) return true;
  if (p.pending_size + rest > sizeof p.pending) {
    SetLastError(ENOBUFS);
    return false;
  }
  std::memcpy(p.pending + p.pending_size, wire + n, rest);
  p.pending_size += rest;
  return true;
}

bool SendCommand(Rfc2217Port& p, std::uint8_t command, const std::uint8_t* value,
                 std::size_t size) {
  std::uint8_t wire[rfc::kMaxCommandBytes];
  const std::size_t n = ClientCodec::EncodeCommand(command, value, size, wire, sizeof wire);
  return SendProtocol(p, wire, n);
}

bool SendControl(Rfc2217Port& p, std::uint8_t value) {
  return SendCommand(p, rfc::kSetControl, &value, 1);
}

void Pump(Rfc2217Port& p) {
  std::uint8_t wire[kWireChunk];
  for (int reads = 0; reads < kPumpReads && !p.gone && p.input_size < sizeof p.input; ++reads) {
    const std::size_t room = std::min(sizeof wire, sizeof p.input - p.input_size);
    const ssize_t n = recv(p.fd, wire, room, MSG_DONTWAIT);
    if (n == 0) {
      p.gone = true;
      break;
    }
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) {
        SetLastError(errno);
        p.gone = true;
      }
      break;
    }
    p.input_size += p.codec.Feed(wire, static_cast<std::size_t>(n), p.input + p.input_size);
    if (p.codec.reply_size() != 0) {
      SendProtocol(p, p.codec.replies(), p.codec.reply_size());
      p.codec.ClearReplies();
    }
    if (static_cast<std::size_t>(n) < room) break;
  }
}

namespace {

std::uint32_t Write(Entry& e, const std::uint8_t* data, std::uint32_t count) {
  Rfc2217Port& p = PortOf(e);
  if (p.gone) {
    SetLastError(EPIPE);
    return 0;
  }
  Pump(p);
  if (p.suspended) {
    SetLastError(ETIMEDOUT);
    return 0;
  }
  // The server asked us to hold on: wait for it to resume, as long as a stalled line is waited for.
  if (p.codec.state().suspended &&
      !PumpUntil(p, Deadline::In(kStallLimitMs), [&p] { return !p.codec.state().suspended; })) {
    SetLastError(ETIMEDOUT);
    return 0;
  }
  if (!SendPending(p)) return 0;
  std::uint8_t wire[kWireChunk];
  std::uint32_t done = 0;
  while (done < count) {
    std::size_t consumed = 0;
    const std::size_t n =
        ClientCodec::EncodeData(data + done, count - done, wire, sizeof wire, &consumed);
    const std::uint32_t sent = SendWire(p, wire, n);
    if (sent == n) {
      Record(p, sent, static_cast<std::uint32_t>(consumed));
      done += static_cast<std::uint32_t>(consumed);
      continue;
    }
    // Count the data bytes whose wire bytes all went; a doubled 0xFF cut in two is finished
    // before anything else is sent, and counts as sent.
    std::uint32_t whole = 0;
    std::size_t at = 0;
    while (at < sent) {
      const std::size_t width = wire[at] == rfc::kIac ? 2 : 1;
      if (at + width > sent) {
        p.pending[p.pending_size++] = rfc::kIac;  // pending is empty here: SendPending passed
        ++whole;
        at = sent;
        break;
      }
      at += width;
      ++whole;
    }
    Record(p, sent, whole);
    done += whole;
    break;
  }
  return done;
}

// Every byte is with the kernel once Write returned, but for a cut protocol command.
bool Flush(Entry& e) {
  Rfc2217Port& p = PortOf(e);
  return SendPending(p) && !p.gone;
}

std::uint32_t Read(Entry& e, std::uint8_t* buffer, std::uint32_t count) {
  Rfc2217Port& p = PortOf(e);
  Pump(p);
  const std::size_t n = std::min<std::size_t>(count, p.input_size);
  std::memcpy(buffer, p.input, n);
  std::memmove(p.input, p.input + n, p.input_size - n);
  p.input_size -= n;
  return static_cast<std::uint32_t>(n);
}

void Closing(Entry& e) {
  Rfc2217Port& p = PortOf(e);
  SendPending(p);
  DropUnread(e.fd);
  p = Rfc2217Port{};
}

constexpr HandleKind kRfc2217Kind{"rfc2217", false, Write, Flush, Read, Closing, &kLine};

}  // namespace
}  // namespace rfc2217_port

using rfc2217_port::g_ports;
using rfc2217_port::kLineStateMask;
using rfc2217_port::kModemStateMask;
using rfc2217_port::kRfc2217Kind;
using rfc2217_port::PumpUntil;
using rfc2217_port::Rfc2217Port;
using rfc2217_port::SendCommand;
using rfc2217_port::SendProtocol;
namespace rfc = rfc2217;

Handle OpenRfc2217Port(const PortUrl& url) {
  Rfc2217Port* slot = FreeSlot(g_ports);
  if (slot == nullptr) return kNoHandle;
  const Deadline deadline = Deadline::In(kNetOpenBudgetMs);
  const int fd = ConnectTo(url, deadline);
  if (fd < 0) return kNoHandle;
  Rfc2217Port& p = *slot;
  p = Rfc2217Port{};
  p.fd = fd;
  auto fail = [&p](int error) {
    close(p.fd);
    p = Rfc2217Port{};
    SetLastError(error);
    return kNoHandle;
  };

  std::uint8_t greeting[32];
  const std::size_t n = p.codec.Greeting(greeting, sizeof greeting);
  if (!SendProtocol(p, greeting, n)) return fail(EIO);
  const bool answered = PumpUntil(p, deadline, [&p] {
    return p.codec.state().com_port_accepted || p.codec.state().com_port_refused;
  });
  if (p.gone) return fail(ECONNRESET);
  if (!answered) return fail(ETIMEDOUT);
  if (!p.codec.state().com_port_accepted) return fail(EPROTONOSUPPORT);

  const std::uint8_t modem_mask = kModemStateMask, line_mask = kLineStateMask;
  SendCommand(p, rfc::kSetModemStateMask, &modem_mask, 1);
  SendCommand(p, rfc::kSetLineStateMask, &line_mask, 1);
  const Handle h = AddEntry(fd, kRfc2217Kind);
  if (h == kNoHandle) p = Rfc2217Port{};
  return h;
}

}  // namespace kq::platform::posix
