// What a port's line settings are in the Telnet COM port control (RFC 2217): the values of
// SET-PARITY, SET-STOPSIZE and the outbound and inbound SET-CONTROL flow settings, and the
// commands for the settings that changed. No I/O: both platforms' serial-server ports send them.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/platform.h"
#include "platform/rfc2217_codec.h"

namespace kq::platform::rfc2217 {

inline std::uint8_t ParityValue(Parity parity) {
  switch (parity) {
    case Parity::kOdd:
      return kParityOdd;
    case Parity::kEven:
      return kParityEven;
    case Parity::kMark:
      return kParityMark;
    case Parity::kSpace:
      return kParitySpace;
    case Parity::kNone:
    default:
      return kParityNone;
  }
}

inline std::uint8_t StopValue(StopBits stop) {
  switch (stop) {
    case StopBits::kTwo:
      return kStopTwo;
    case StopBits::kOneAndHalf:
      return kStopOneAndHalf;
    case StopBits::kOne:
    default:
      return kStopOne;
  }
}

inline std::uint8_t OutboundFlow(const LineSettings& s) {
  if (s.cts_out_flow) return kFlowHardware;
  if (s.dsr_out_flow) return kFlowDsr;
  if (s.xon_xoff_out) return kFlowXonXoff;
  return kFlowNone;
}

inline std::uint8_t InboundFlow(const LineSettings& s) {
  if (s.rts_control == kLineHandshake) return kInboundHardware;
  if (s.xon_xoff_in) return kInboundXonXoff;
  return kInboundNone;
}

// The commands that set `s` on the server, encoded into `wire`: those of the settings that
// differ from `was`, or all of them when nothing was sent yet (`was` null). Returns the bytes
// written.
inline std::size_t EncodeSettingsChange(const LineSettings& s, const LineSettings* was,
                                        std::uint8_t* wire, std::size_t size) {
  std::size_t n = 0;
  auto add = [&](std::uint8_t command, const std::uint8_t* value, std::size_t length) {
    n += ClientCodec::EncodeCommand(command, value, length, wire + n, size - n);
  };
  if (was == nullptr || s.baud != was->baud) {
    const std::uint8_t baud[4] = {
        static_cast<std::uint8_t>(s.baud >> 24), static_cast<std::uint8_t>(s.baud >> 16),
        static_cast<std::uint8_t>(s.baud >> 8), static_cast<std::uint8_t>(s.baud)};
    add(kSetBaudRate, baud, 4);
  }
  if (was == nullptr || s.data_bits != was->data_bits) add(kSetDataSize, &s.data_bits, 1);
  if (was == nullptr || s.parity != was->parity) {
    const std::uint8_t v = ParityValue(s.parity);
    add(kSetParity, &v, 1);
  }
  if (was == nullptr || s.stop_bits != was->stop_bits) {
    const std::uint8_t v = StopValue(s.stop_bits);
    add(kSetStopSize, &v, 1);
  }
  if (was == nullptr || OutboundFlow(s) != OutboundFlow(*was)) {
    const std::uint8_t v = OutboundFlow(s);
    add(kSetControl, &v, 1);
  }
  if (was == nullptr || InboundFlow(s) != InboundFlow(*was)) {
    const std::uint8_t v = InboundFlow(s);
    add(kSetControl, &v, 1);
  }
  return n;
}

}  // namespace kq::platform::rfc2217
