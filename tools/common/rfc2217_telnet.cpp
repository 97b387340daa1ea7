// The RFC 2217 server's Telnet side: the client's bytes read as data, option negotiation and
// COM-PORT-OPTION subnegotiations, and the commands it sends back.
#include <sys/socket.h>

#include <cstring>

#include "tools/common/rfc2217_codes.h"
#include "tools/common/rfc2217_server.h"

namespace kq::tools {

using namespace rfc2217;

// Parser state lives in parse_, verb_ and sb_, so a command cut in two by a read goes on with the
// next call. The mutex is released before parsing because Command and Subnegotiation lock it
// themselves and std::mutex is not recursive. The copied handler serves the whole call; a change
// of handler_ meanwhile counts from the next one.
void Rfc2217Server::Process(const std::uint8_t* wire, std::size_t count, Bytes* data) {
  DataHandler handler;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    handler = handler_;
  }
  for (std::size_t i = 0; i < count; ++i) {
    const std::uint8_t b = wire[i];
    switch (parse_) {
      case Parse::kData:
        if (b == IAC) {
          parse_ = Parse::kIac;
        } else {
          data->push_back(b);
        }
        break;
      case Parse::kIac:
        if (b == IAC) {
          // A doubled IAC stands for one data byte 255: the wire bytes 255 255 65 add 255 65 to
          // the data.
          data->push_back(b);
          parse_ = Parse::kData;
        } else if (b == WILL || b == WONT || b == DO || b == DONT) {
          verb_ = b;
          parse_ = Parse::kVerb;
        } else if (b == SB) {
          sb_.clear();
          parse_ = Parse::kSbData;
        } else {
          // Any other command byte, such as a Telnet NOP, is swallowed and leaves no trace in the
          // data.
          parse_ = Parse::kData;
        }
        break;
      case Parse::kVerb:
        Command(verb_, b);
        parse_ = Parse::kData;
        break;
      case Parse::kSbData:
        if (b == IAC) {
          parse_ = Parse::kSbIac;
        } else if (sb_.size() < 64) {
          // At most 64 bytes are kept. Longer input is dropped, but the parser still looks for IAC
          // SE, so it finds its way back to plain data.
          sb_.push_back(b);
        }
        break;
      case Parse::kSbIac:
        if (b == SE) {
          // Data before a command reaches the callback before the command takes effect.
          Deliver(data, handler);
          Subnegotiation();
          parse_ = Parse::kData;
        } else {
          // Inside a subnegotiation a doubled IAC is one value byte 255. An IAC before any other
          // byte except SE is dropped together with that byte, and the subnegotiation goes on.
          if (b == IAC && sb_.size() < 64) sb_.push_back(b);
          parse_ = Parse::kSbData;
        }
        break;
    }
  }
  Deliver(data, handler);
}

// Updates the option flags and answers under the mutex. BINARY and COM-PORT are confirmed only
// when their flag was off, so a client repeating its request gets no second answer and the two
// sides cannot confirm each other without end.
void Rfc2217Server::Command(std::uint8_t verb, std::uint8_t option) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto reply = [this](std::uint8_t v, std::uint8_t o) {
    const std::uint8_t bytes[] = {IAC, v, o};
    SendRaw(bytes, sizeof bytes);
  };
  if (verb == WILL) {
    // The client offers to perform an option.
    if (option == OPT_COMPORT) {
      const bool first = !com_port_;
      if (first) reply(DO, option);
      com_port_ = true;
      // The mask starts at 255: a client that never sets one still learns CTS, DSR and CD.
      if (first) NotifyModemLocked();
    } else if (option == OPT_BINARY) {
      if (!binary_in_) reply(DO, option);
      binary_in_ = true;
    } else if (option == OPT_SGA) {
      reply(DO, option);
    } else {
      reply(DONT, option);
    }
  } else if (verb == DO) {
    // The client asks the server to perform an option.
    if (option == OPT_BINARY) {
      if (!binary_out_) reply(WILL, option);
      binary_out_ = true;
    } else if (option == OPT_SGA) {
      reply(WILL, option);
    } else {
      reply(WONT, option);
    }
  } else if (verb == WONT) {
    // With the flag cleared, a later WILL counts as the first again and is answered, with a new
    // modem state notice.
    if (option == OPT_COMPORT) com_port_ = false;
    if (option == OPT_BINARY) binary_in_ = false;
  } else if (verb == DONT) {
    if (option == OPT_BINARY) binary_out_ = false;
  }
  // Sent even when no flag changed, so a waiter has to test its own condition again.
  changed_.notify_all();
}

// sb_ holds the option, the command and then the value with its IACs already undoubled. Anything
// shorter than two bytes or for another option is ignored without an answer.
void Rfc2217Server::Subnegotiation() {
  if (sb_.size() < 2 || sb_[0] != OPT_COMPORT) return;
  std::lock_guard<std::mutex> lock(mutex_);
  const std::uint8_t command = sb_[1];
  const std::uint8_t* value = sb_.data() + 2;
  const std::size_t size = sb_.size() - 2;
  // RFC 2217 numbers the server's answers 100 above the client's commands, so SET-BAUDRATE, 1, is
  // answered with 101.
  const std::uint8_t answer = static_cast<std::uint8_t>(command + SERVER);
  switch (command) {
    case 1: {  // SET-BAUDRATE
      if (size != 4) break;
      // Four bytes, highest first: 0, 1, 194, 0 give 65536 + 49664 = 115200.
      const std::uint32_t baud = (std::uint32_t{value[0]} << 24) | (std::uint32_t{value[1]} << 16) |
                                 (std::uint32_t{value[2]} << 8) | value[3];
      // Zero asks for the current rate: line_ keeps its value, and the answer carries that value
      // rather than the zero.
      if (baud != 0) line_.baud = baud;
      const std::uint8_t now[4] = {
          static_cast<std::uint8_t>(line_.baud >> 24), static_cast<std::uint8_t>(line_.baud >> 16),
          static_cast<std::uint8_t>(line_.baud >> 8), static_cast<std::uint8_t>(line_.baud)};
      if (options_.acknowledge) SendCommand(answer, now, 4);
      break;
    }
    case 2:  // SET-DATASIZE
    case 3:  // SET-PARITY
    case 4:  // SET-STOPSIZE
    {
      if (size != 1) break;
      // The reference picks the field that the value goes to and that the answer is read from, so
      // a value of 0 changes nothing and reports the current setting.
      std::uint8_t& field = command == 2   ? line_.data_size
                            : command == 3 ? line_.parity
                                           : line_.stop_size;
      if (value[0] != 0) field = value[0];
      if (options_.acknowledge) SendCommand(answer, &field, 1);
      break;
    }
    case 5:  // SET-CONTROL
      if (size != 1) break;
      // Each one-byte control value is recorded, including those the switch below ignores; only
      // break, DTR and RTS change line_.
      controls_.push_back(value[0]);
      switch (value[0]) {
        case 5:
          line_.brk = true;
          break;
        case 6:
          line_.brk = false;
          break;
        case 8:
          line_.dtr = true;
          break;
        case 9:
          line_.dtr = false;
          break;
        case 11:
          line_.rts = true;
          break;
        case 12:
          line_.rts = false;
          break;
        default:
          break;
      }
      if (options_.acknowledge) SendCommand(answer, value, 1);
      break;
    case 10:  // SET-LINESTATE-MASK
      // The mask is echoed but not stored.
      if (size == 1 && options_.acknowledge) SendCommand(answer, value, 1);
      break;
    case 11:  // SET-MODEMSTATE-MASK
      if (size != 1) break;
      modem_mask_ = value[0];
      if (options_.acknowledge) SendCommand(answer, value, 1);
      // The client learns the current state under its new mask at once, after the acknowledgement.
      // The mutex is already held here, as NotifyModemLocked needs.
      NotifyModemLocked();
      break;
    case 12:  // PURGE-DATA
      if (size != 1) break;
      purges_.push_back(value[0]);
      if (options_.acknowledge) SendCommand(answer, value, 1);
      break;
    default:
      break;
  }
  changed_.notify_all();
}

// The caller must hold mutex_. Only the bits in the mask are reported: state 0xB0 with mask 0x30
// sends 0x30. A mask of 0 turns the notice off, while a masked state of 0 is still sent. 107 is
// NOTIFY-MODEMSTATE in RFC 2217.
void Rfc2217Server::NotifyModemLocked() {
  const std::uint8_t state = static_cast<std::uint8_t>(modem_ & modem_mask_);
  if (modem_mask_ != 0) SendCommand(107, &state, 1);
}

// Loops because send may take only part of the bytes. MSG_NOSIGNAL turns a closed connection into
// an error instead of a SIGPIPE that would end the process. A failure is not reported to the
// caller, and a negative client_ sends nothing.
void Rfc2217Server::SendRaw(const std::uint8_t* bytes, std::size_t count) {
  std::size_t done = 0;
  while (client_ >= 0 && done < count) {
    ssize_t n = send(client_, bytes + done, count - done, MSG_NOSIGNAL);
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

void Rfc2217Server::SendCommand(std::uint8_t command, const std::uint8_t* value, std::size_t size) {
  Bytes out = {IAC, SB, OPT_COMPORT, command};
  for (std::size_t i = 0; i < size; ++i) {
    out.push_back(value[i]);
    // A 255 in the value must be doubled, or the client would take it for the start of a command:
    // acknowledging a modem mask of 255 sends 111, 255, 255 and then IAC SE.
    if (value[i] == IAC) out.push_back(IAC);
  }
  out.push_back(IAC);
  out.push_back(SE);
  SendRaw(out.data(), out.size());
}

}  // namespace kq::tools
