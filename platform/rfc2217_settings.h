// What a port's line settings are in the Telnet COM port control (RFC 2217): the values of
// SET-PARITY, SET-STOPSIZE and the outbound and inbound SET-CONTROL flow settings. No I/O: both
// platforms' serial-server ports send them.
#pragma once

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

}  // namespace kq::platform::rfc2217
