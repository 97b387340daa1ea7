// The COM port control client codec. Option negotiation keeps one state per side of each
// supported option (off, asked, on) and answers only a request that changes it, so that two
// parties that both ask cannot loop; a request for any other option is refused.
#include "platform/rfc2217_codec.h"

#include <cstring>

namespace kq::platform::rfc2217 {

std::size_t ClientCodec::Greeting(std::uint8_t* out, std::size_t capacity) {
  const std::uint8_t greeting[] = {kIac,       kWill,   kOptComPort, kIac,       kDo,
                                   kOptBinary, kIac,    kWill,       kOptBinary, kIac,
                                   kDo,        kOptSga, kIac,        kWill,      kOptSga};
  if (capacity < sizeof greeting) return 0;
  std::memcpy(out, greeting, sizeof greeting);
  our_com_port_ = our_binary_ = our_sga_ = Side::kAsked;
  their_binary_ = their_sga_ = Side::kAsked;
  return sizeof greeting;
}

std::size_t ClientCodec::Feed(const std::uint8_t* wire, std::size_t count, std::uint8_t* data) {
  std::size_t out = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const std::uint8_t b = wire[i];
    switch (parse_) {
      case Parse::kData:
        if (b == kIac) {
          parse_ = Parse::kIac;
        } else {
          data[out++] = b;
        }
        break;
      case Parse::kIac:
        if (b == kIac) {
          data[out++] = b;
          parse_ = Parse::kData;
        } else if (b >= kWill) {
          verb_ = b;
          parse_ = Parse::kVerb;
        } else if (b == kSb) {
          parse_ = Parse::kSbOption;
        } else {
          parse_ = Parse::kData;  // NOP, data mark, go ahead and the rest carry nothing for us
        }
        break;
      case Parse::kVerb:
        Negotiate(verb_, b);
        parse_ = Parse::kData;
        break;
      case Parse::kSbOption:
        sb_[0] = b;
        sb_size_ = 1;
        sb_overflow_ = false;
        parse_ = Parse::kSbData;
        break;
      case Parse::kSbData:
        if (b == kIac) {
          parse_ = Parse::kSbIac;
        } else if (sb_size_ < sizeof sb_) {
          sb_[sb_size_++] = b;
        } else {
          sb_overflow_ = true;
        }
        break;
      case Parse::kSbIac:
        if (b == kIac) {
          if (sb_size_ < sizeof sb_) {
            sb_[sb_size_++] = b;
          } else {
            sb_overflow_ = true;
          }
          parse_ = Parse::kSbData;
        } else if (b == kSe) {
          if (!sb_overflow_) Subnegotiation();
          parse_ = Parse::kData;
        } else {
          // IAC and a command inside a subnegotiation: the subnegotiation was cut short. Drop
          // it and read the command as the stream goes on.
          sb_size_ = 0;
          if (b >= kWill) {
            verb_ = b;
            parse_ = Parse::kVerb;
          } else if (b == kSb) {
            parse_ = Parse::kSbOption;
          } else {
            parse_ = Parse::kData;
          }
        }
        break;
    }
  }
  return out;
}

std::uint8_t ClientCodec::TakeLineState() {
  const std::uint8_t bits = state_.line_state;
  state_.line_state = 0;
  return bits;
}

ClientCodec::Side* ClientCodec::Ours(std::uint8_t option) {
  switch (option) {
    case kOptBinary:
      return &our_binary_;
    case kOptSga:
      return &our_sga_;
    case kOptComPort:
      return &our_com_port_;
    default:
      return nullptr;
  }
}

ClientCodec::Side* ClientCodec::Theirs(std::uint8_t option) {
  switch (option) {
    case kOptBinary:
      return &their_binary_;
    case kOptSga:
      return &their_sga_;
    default:
      return nullptr;
  }
}

void ClientCodec::Negotiate(std::uint8_t verb, std::uint8_t option) {
  const bool ours = verb == kDo || verb == kDont;
  const bool enable = verb == kDo || verb == kWill;
  Side* side = ours ? Ours(option) : Theirs(option);
  if (side == nullptr) {
    if (enable) Reply(ours ? kWont : kDont, option);
    return;
  }
  if (enable) {
    if (*side == Side::kOff) Reply(ours ? kWill : kDo, option);
    *side = Side::kOn;
  } else {
    if (*side == Side::kOn) Reply(ours ? kWont : kDont, option);
    if (option == kOptComPort) state_.com_port_refused = true;
    *side = Side::kOff;
  }
  SyncState();
}

void ClientCodec::SyncState() {
  state_.com_port_accepted = our_com_port_ == Side::kOn;
  state_.binary_out = our_binary_ == Side::kOn;
  state_.binary_in = their_binary_ == Side::kOn;
  if (state_.com_port_accepted) state_.com_port_refused = false;
}

void ClientCodec::Reply(std::uint8_t verb, std::uint8_t option) {
  if (reply_size_ + 3 > sizeof replies_) return;
  replies_[reply_size_++] = kIac;
  replies_[reply_size_++] = verb;
  replies_[reply_size_++] = option;
}

void ClientCodec::Subnegotiation() {
  // sb_: option, command, value bytes. The flow control notifications alone carry no value.
  if (sb_size_ < 2 || sb_[0] != kOptComPort || sb_[1] < kServerOffset) return;
  const std::uint8_t command = static_cast<std::uint8_t>(sb_[1] - kServerOffset);
  const std::uint8_t* value = sb_ + 2;
  const std::size_t size = sb_size_ - 2;
  if (command == kFlowControlSuspend || command == kFlowControlResume) {
    state_.suspended = command == kFlowControlSuspend;
    return;
  }
  if (size == 0) return;
  switch (command) {
    case kSetBaudRate:
      if (size == 4) {
        state_.acked_baud = (std::uint32_t{value[0]} << 24) | (std::uint32_t{value[1]} << 16) |
                            (std::uint32_t{value[2]} << 8) | std::uint32_t{value[3]};
      }
      break;
    case kSetDataSize:
      state_.acked_data_size = value[0];
      break;
    case kSetParity:
      state_.acked_parity = value[0];
      break;
    case kSetStopSize:
      state_.acked_stop_size = value[0];
      break;
    case kSetControl:
      state_.acked_control = value[0];
      break;
    case kNotifyLineState:
      state_.line_state = static_cast<std::uint8_t>(state_.line_state | value[0]);
      break;
    case kNotifyModemState:
      state_.modem_state = value[0];
      state_.modem_known = true;
      break;
    default:
      break;  // mask and purge confirmations, a signature: nothing to keep
  }
}

std::size_t ClientCodec::EncodeCommand(std::uint8_t command, const std::uint8_t* value,
                                       std::size_t size, std::uint8_t* out, std::size_t capacity) {
  if (size > 4 || capacity < kMaxCommandBytes) return 0;
  std::size_t n = 0;
  out[n++] = kIac;
  out[n++] = kSb;
  out[n++] = kOptComPort;
  out[n++] = command;
  for (std::size_t i = 0; i < size; ++i) {
    out[n++] = value[i];
    if (value[i] == kIac) out[n++] = kIac;
  }
  out[n++] = kIac;
  out[n++] = kSe;
  return n;
}

std::size_t ClientCodec::EncodeData(const std::uint8_t* data, std::size_t count, std::uint8_t* out,
                                    std::size_t capacity, std::size_t* consumed) {
  std::size_t i = 0, n = 0;
  while (i < count) {
    const std::uint8_t b = data[i];
    if (b == kIac) {
      if (n + 2 > capacity) break;
      out[n++] = kIac;
      out[n++] = kIac;
    } else {
      if (n + 1 > capacity) break;
      out[n++] = b;
    }
    ++i;
  }
  *consumed = i;
  return n;
}

}  // namespace kq::platform::rfc2217
