// The line side of a port behind a serial device server: settings go out as the commands for the
// fields that changed, DTR, RTS, break and the XOFF hold as SET-CONTROL, purges as PURGE-DATA; the
// status and modem lines come from what the server has reported.
#include <errno.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <cstring>

#include "platform/posix/rfc2217_port.h"
#include "platform/rfc2217_settings.h"

namespace kq::platform::posix::rfc2217_port {
namespace {

using rfc::ClientCodec;

bool GetSettings(Entry& e, LineSettings* settings) {
  *settings = PortOf(e).settings;
  return true;
}

bool SetSettings(Entry& e, const LineSettings& s) {
  Rfc2217Port& p = PortOf(e);
  if (p.gone) {
    SetLastError(EPIPE);
    return false;
  }
  Pump(p);
  // All the commands go out in one send.
  std::uint8_t wire[8 * rfc::kMaxCommandBytes];
  std::size_t n =
      rfc::EncodeSettingsChange(s, p.settings_sent ? &p.sent : nullptr, wire, sizeof wire);
  auto add = [&](std::uint8_t command, const std::uint8_t* value, std::size_t size) {
    n += ClientCodec::EncodeCommand(command, value, size, wire + n, sizeof wire - n);
  };
  // Disable and enable set the line; handshake and toggle leave it to the server. What the
  // lines are is recorded once the commands are sent: a send that failed sends them next time.
  bool dtr_on = p.dtr_on, rts_on = p.rts_on;
  if (s.dtr_control == kLineDisable || s.dtr_control == kLineEnable) {
    dtr_on = s.dtr_control == kLineEnable;
    if (!p.lines_known || dtr_on != p.dtr_on) {
      const std::uint8_t v = dtr_on ? rfc::kDtrOn : rfc::kDtrOff;
      add(rfc::kSetControl, &v, 1);
    }
  }
  if (s.rts_control == kLineDisable || s.rts_control == kLineEnable) {
    rts_on = s.rts_control == kLineEnable;
    if (!p.lines_known || rts_on != p.rts_on) {
      const std::uint8_t v = rts_on ? rfc::kRtsOn : rfc::kRtsOff;
      add(rfc::kSetControl, &v, 1);
    }
  }
  if (!SendProtocol(p, wire, n)) return false;
  p.dtr_on = dtr_on;
  p.rts_on = rts_on;
  p.lines_known = true;
  p.settings = s;
  p.sent = s;
  p.settings_sent = true;
  return true;
}

bool Purge(Entry& e, std::uint32_t flag) {
  Rfc2217Port& p = PortOf(e);
  switch (flag) {
    case kPurgeTxAbort:
    case kPurgeRxAbort:
      return true;
    case kPurgeTxClear: {
      const std::uint8_t v = rfc::kPurgeTransmit;
      return SendCommand(p, rfc::kPurgeData, &v, 1);
    }
    case kPurgeRxClear: {
      const std::uint8_t v = rfc::kPurgeReceive;
      const bool ok = SendCommand(p, rfc::kPurgeData, &v, 1);
      // What has arrived is dropped; the notifications among it still count.
      for (int round = 0; round < kPumpReads; ++round) {
        p.input_size = 0;
        Pump(p);
        if (p.input_size < sizeof p.input) break;
      }
      p.input_size = 0;
      return ok;
    }
    default:
      SetLastError(EINVAL);
      return false;
  }
}

// Data bytes among the socket's last `wire` unacknowledged bytes, from the record of sends.
std::uint32_t DataAmongLast(const Rfc2217Port& p, std::uint32_t wire) {
  std::uint64_t data = 0;
  for (int i = 1; i <= kSendRecords && wire > 0; ++i) {
    const SendRecord& r = p.sends[(p.next_send - i + kSendRecords) % kSendRecords];
    if (r.wire == 0) break;
    const std::uint32_t part = std::min(wire, r.wire);
    data += part == r.wire ? r.data : std::uint64_t{part} * r.data / r.wire;
    wire -= part;
  }
  return static_cast<std::uint32_t>(data + wire);  // older than the record: taken as data
}

bool Status(Entry& e, LineStatus* status) {
  Rfc2217Port& p = PortOf(e);
  Pump(p);
  int out = 0;
  if (ioctl(e.fd, SIOCOUTQ, &out) != 0) {
    SetLastError(errno);
    return false;
  }
  const rfc::ServerState& server = p.codec.state();
  LineStatus s;
  s.in_queue = static_cast<std::uint32_t>(p.input_size);
  s.out_queue = DataAmongLast(p, out > 0 ? static_cast<std::uint32_t>(out) : 0);
  if (server.modem_known) {
    if (p.settings.cts_out_flow && (server.modem_state & kModemCts) == 0) s.flags |= 1u << 0;
    if (p.settings.dsr_out_flow && (server.modem_state & kModemDsr) == 0) s.flags |= 1u << 1;
  }
  if (p.suspended || server.suspended) s.flags |= 1u << 3;

  *status = s;
  return true;
}

bool ModemLines(Entry& e, std::uint32_t* lines) {
  Rfc2217Port& p = PortOf(e);
  Pump(p);
  if (!p.codec.state().modem_known && !p.modem_waited) {
    p.modem_waited = true;
    PumpUntil(p, Deadline::In(kFirstModemWaitMs), [&p] { return p.codec.state().modem_known; });
  }
  if (p.gone) {
    *lines = 0;  // the line is down
    return true;
  }
  if (!p.codec.state().modem_known) {
    SetLastError(EAGAIN);  // the server has not reported its modem lines
    return false;
  }
  *lines = p.codec.state().modem_state & kModemLineBits;
  return true;
}

int Function(Entry& e, int code) {
  Rfc2217Port& p = PortOf(e);
  if (p.gone) {
    SetLastError(EPIPE);
    return 0;
  }
  Pump(p);
  std::uint8_t control = 0;
  switch (code) {
    case kSetXoff:
    case kSetXon:
      p.suspended = code == kSetXoff;
      return 1;
    case kSetRts:
    case kClearRts:
      control = code == kSetRts ? rfc::kRtsOn : rfc::kRtsOff;
      break;
    case kSetDtr:
    case kClearDtr:
      control = code == kSetDtr ? rfc::kDtrOn : rfc::kDtrOff;
      break;
    case kSetBreak:
      control = rfc::kBreakOn;
      break;
    case kClearBreak:
      control = rfc::kBreakOff;
      break;
    case kResetDevice:
      SetLastError(EOPNOTSUPP);  // the protocol has no such command
      return 0;
    default:
      SetLastError(EINVAL);
      return 0;
  }
  if (!SendControl(p, control)) return 0;
  // Recorded once sent, as the settings do.
  if (code == kSetRts || code == kClearRts) p.rts_on = code == kSetRts;
  if (code == kSetDtr || code == kClearDtr) p.dtr_on = code == kSetDtr;
  return 1;
}

}  // namespace

const LineCalls kLine{GetSettings, SetSettings, Purge, Status, ModemLines, Function};

}  // namespace kq::platform::posix::rfc2217_port
