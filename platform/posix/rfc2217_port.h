// The state of a port behind a serial device server and the calls that send to it and take what
// it sent, shared by rfc2217_port.cpp (the open, the data path) and rfc2217_line.cpp (the line
// settings, purges, status and line functions).
#pragma once

#include <poll.h>

#include <cstddef>
#include <cstdint>

#include "platform/posix/net_port.h"
#include "platform/posix/posix_backend.h"
#include "platform/rfc2217_codec.h"

namespace kq::platform::posix::rfc2217_port {

namespace rfc = rfc2217;

constexpr std::size_t kInputSize = 4096;
constexpr std::size_t kWireChunk = 4096;
constexpr std::size_t kPendingSize = 256;
constexpr int kSendRecords = 16;
constexpr int kFirstModemWaitMs = 200;
constexpr int kPumpReads = 16;  // a server that floods the line cannot keep a call in the pump
constexpr std::uint8_t kModemStateMask = 0xFF;  // every line and every change
// No line-state notifications: the status record has no place for line errors, as on a serial
// line, so the server is told to send none rather than asked for what would be dropped.
constexpr std::uint8_t kLineStateMask = 0x00;
constexpr std::uint8_t kModemLineBits = 0xF0;  // the lines without the change bits

struct SendRecord {
  std::uint32_t wire = 0;
  std::uint32_t data = 0;
};

struct Rfc2217Port {
  int fd = -1;
  rfc::ClientCodec codec;
  LineSettings settings;
  bool settings_sent = false;  // `sent` holds what the server was last told
  LineSettings sent;
  bool dtr_on = false, rts_on = false, lines_known = false;
  bool gone = false;
  bool suspended = false;  // the XOFF line function holds our output
  bool modem_waited = false;
  std::uint8_t input[kInputSize] = {};
  std::size_t input_size = 0;
  // Wire bytes that must go out before anything else: the rest of a command, or the second
  // half of a doubled 0xFF, that a stalled socket did not take.
  std::uint8_t pending[kPendingSize] = {};
  std::size_t pending_size = 0;
  StallMark stall;                 // the socket stopped taking bytes (write_drain.cpp)
  SendRecord sends[kSendRecords];  // the latest sends, for the output queue count
  int next_send = 0;
};

Rfc2217Port& PortOf(const Entry& e);

// Sends protocol bytes (commands, negotiation replies) whole: what the socket does not take now
// waits in the pending bytes. False when it cannot even be kept.
bool SendProtocol(Rfc2217Port& p, const std::uint8_t* wire, std::size_t count);
bool SendCommand(Rfc2217Port& p, std::uint8_t command, const std::uint8_t* value, std::size_t size);
bool SendControl(Rfc2217Port& p, std::uint8_t value);
// Takes what the server has sent, as far as the input buffer has room; answers the negotiation.
void Pump(Rfc2217Port& p);

// Pumps until `done` holds or the deadline has passed; returns whether it held.
template <typename Done>
bool PumpUntil(Rfc2217Port& p, Deadline deadline, Done done) {
  while (true) {
    Pump(p);
    if (done() || p.gone) return done();
    const int left = deadline.RemainingMs();
    if (left == 0) return false;
    pollfd q{p.fd, POLLIN, 0};
    poll(&q, 1, left);
  }
}

// The line calls of the port kind.
extern const LineCalls kLine;

}  // namespace kq::platform::posix::rfc2217_port
