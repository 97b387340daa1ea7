// The line side of a port behind a serial device server (rfc2217_port.h): settings go out as the
// commands for the fields that changed, DTR, RTS, break and the XOFF hold as SET-CONTROL, purges
// as PURGE-DATA; the status and modem lines come from what the server has reported.
#include <algorithm>

#include "platform/rfc2217_settings.h"
#include "platform/win32/rfc2217_port.h"

namespace kq::platform::win32 {
namespace {

namespace rfc = rfc2217;
using rfc::ClientCodec;

}  // namespace

bool Rfc2217Port::SetSettings(const LineSettings& s) {
  if (gone_) {
    ::SetLastError(WSAENOTCONN);
    return false;
  }
  Pump();
  // All the commands go out in one send.
  std::uint8_t wire[8 * rfc::kMaxCommandBytes];
  std::size_t n =
      rfc::EncodeSettingsChange(s, settings_sent_ ? &sent_ : nullptr, wire, sizeof wire);
  auto add = [&](std::uint8_t command, const std::uint8_t* value, std::size_t size) {
    n += ClientCodec::EncodeCommand(command, value, size, wire + n, sizeof wire - n);
  };
  // Disable and enable set the line; handshake and toggle leave it to the server.
  if (s.dtr_control == kLineDisable || s.dtr_control == kLineEnable) {
    const bool on = s.dtr_control == kLineEnable;
    if (!lines_known_ || on != dtr_on_) {
      const std::uint8_t v = on ? rfc::kDtrOn : rfc::kDtrOff;
      add(rfc::kSetControl, &v, 1);
      dtr_on_ = on;
    }
  }
  if (s.rts_control == kLineDisable || s.rts_control == kLineEnable) {
    const bool on = s.rts_control == kLineEnable;
    if (!lines_known_ || on != rts_on_) {
      const std::uint8_t v = on ? rfc::kRtsOn : rfc::kRtsOff;
      add(rfc::kSetControl, &v, 1);
      rts_on_ = on;
    }
  }
  lines_known_ = true;
  if (!SendProtocol(wire, n)) return false;
  settings_ = s;
  sent_ = s;
  settings_sent_ = true;
  return true;
}

bool Rfc2217Port::Purge(std::uint32_t flag) {
  switch (flag) {
    case kPurgeTxAbort:
    case kPurgeRxAbort:
      return true;
    case kPurgeTxClear: {
      const std::uint8_t v = rfc::kPurgeTransmit;
      return SendCommand(rfc::kPurgeData, &v, 1);
    }
    case kPurgeRxClear: {
      const std::uint8_t v = rfc::kPurgeReceive;
      const bool ok = SendCommand(rfc::kPurgeData, &v, 1);
      // What has arrived is dropped; the notifications among it still count.
      for (int round = 0; round < kPumpReads; ++round) {
        input_size_ = 0;
        Pump();
        if (input_size_ < sizeof input_) break;
      }
      input_size_ = 0;
      return ok;
    }
    default:
      ::SetLastError(ERROR_INVALID_PARAMETER);
      return false;
  }
}

// Winsock does not tell what the peer has not acknowledged: the output queue reads 0.
bool Rfc2217Port::Status(LineStatus* status) {
  Pump();
  const rfc::ServerState& server = codec_.state();
  LineStatus s;
  s.in_queue = static_cast<std::uint32_t>(input_size_);
  if (server.modem_known) {
    if (settings_.cts_out_flow && (server.modem_state & kModemCts) == 0) s.flags |= 1u << 0;
    if (settings_.dsr_out_flow && (server.modem_state & kModemDsr) == 0) s.flags |= 1u << 1;
  }
  if (suspended_ || server.suspended) s.flags |= 1u << 3;
  codec_.TakeLineState();  // the line errors are cleared as the status is read
  *status = s;
  return true;
}

bool Rfc2217Port::ModemLines(std::uint32_t* lines) {
  Pump();
  if (!codec_.state().modem_known && !modem_waited_) {
    modem_waited_ = true;
    PumpUntil(kFirstModemWaitMs, [this] { return codec_.state().modem_known; });
  }
  if (gone_) {
    *lines = 0;  // the line is down
    return true;
  }
  if (!codec_.state().modem_known) {
    ::SetLastError(WSAEWOULDBLOCK);  // the server has not reported its modem lines
    return false;
  }
  *lines = codec_.state().modem_state & kModemLineBits;
  return true;
}

int Rfc2217Port::Function(int code) {
  if (gone_) {
    ::SetLastError(WSAENOTCONN);
    return 0;
  }
  Pump();
  std::uint8_t control = 0;
  switch (code) {
    case kSetXoff:
    case kSetXon:
      suspended_ = code == kSetXoff;
      return 1;
    case kSetRts:
    case kClearRts:
      control = code == kSetRts ? rfc::kRtsOn : rfc::kRtsOff;
      rts_on_ = code == kSetRts;
      break;
    case kSetDtr:
    case kClearDtr:
      control = code == kSetDtr ? rfc::kDtrOn : rfc::kDtrOff;
      dtr_on_ = code == kSetDtr;
      break;
    case kSetBreak:
      control = rfc::kBreakOn;
      break;
    case kClearBreak:
      control = rfc::kBreakOff;
      break;
    case kResetDevice:
      ::SetLastError(ERROR_NOT_SUPPORTED);  // the protocol has no such command
      return 0;
    default:
      ::SetLastError(ERROR_INVALID_PARAMETER);
      return 0;
  }
  return SendCommand(rfc::kSetControl, &control, 1) ? 1 : 0;
}

}  // namespace kq::platform::win32
