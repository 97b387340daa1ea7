// The open and the data path of a port behind a serial device server (rfc2217_port.h).
#include "platform/win32/rfc2217_port.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace kq::platform::win32 {

namespace rfc = rfc2217;
using rfc::ClientCodec;

std::uint32_t Rfc2217Port::SendWire(const std::uint8_t* wire, std::size_t count) {
  if (count == 0) return 0;
  const std::uint32_t n = SendBounded(socket_, wire, static_cast<std::uint32_t>(count), &stalled_);
  if (n < count && IsGoneError(static_cast<int>(::GetLastError()))) gone_ = true;
  return n;
}

bool Rfc2217Port::SendPending() {
  if (pending_size_ == 0) return true;
  const std::uint32_t n = SendWire(pending_, pending_size_);
  std::memmove(pending_, pending_ + n, pending_size_ - n);
  pending_size_ -= n;
  return pending_size_ == 0;
}

bool Rfc2217Port::SendProtocol(const std::uint8_t* wire, std::size_t count) {
  std::uint32_t n = 0;
  if (SendPending()) n = SendWire(wire, count);
  const std::size_t rest = count - n;
  if (rest == 0) return true;
  if (pending_size_ + rest > sizeof pending_) {
    ::SetLastError(WSAENOBUFS);
    return false;
  }
  std::memcpy(pending_ + pending_size_, wire + n, rest);
  pending_size_ += rest;
  return true;
}

bool Rfc2217Port::SendCommand(std::uint8_t command, const std::uint8_t* value, std::size_t size) {
  std::uint8_t wire[rfc::kMaxCommandBytes];
  const std::size_t n = ClientCodec::EncodeCommand(command, value, size, wire, sizeof wire);
  return SendProtocol(wire, n);
}

void Rfc2217Port::Pump() {
  std::uint8_t wire[kWireChunk];
  for (int reads = 0; reads < kPumpReads && !gone_ && input_size_ < sizeof input_; ++reads) {
    const std::size_t room = std::min(sizeof wire, sizeof input_ - input_size_);
    const int n = ReceiveNow(socket_, wire, static_cast<std::uint32_t>(room));
    if (n < 0) {
      gone_ = true;
      break;
    }
    if (n == 0) break;
    input_size_ += codec_.Feed(wire, static_cast<std::size_t>(n), input_ + input_size_);
    if (codec_.reply_size() != 0) {
      SendProtocol(codec_.replies(), codec_.reply_size());
      codec_.ClearReplies();
    }
    if (static_cast<std::size_t>(n) < room) break;
  }
}

bool Rfc2217Port::Negotiate(std::uint64_t deadline_ms) {
  std::uint8_t greeting[32];
  const std::size_t n = codec_.Greeting(greeting, sizeof greeting);
  if (!SendProtocol(greeting, n)) return false;
  const std::uint64_t now = NowMs();
  const int left = now >= deadline_ms ? 0 : static_cast<int>(deadline_ms - now);
  const bool answered = PumpUntil(
      left, [this] { return codec_.state().com_port_accepted || codec_.state().com_port_refused; });
  if (gone_) {
    ::SetLastError(WSAECONNRESET);
    return false;
  }
  if (!answered) {
    ::SetLastError(WSAETIMEDOUT);
    return false;
  }
  if (!codec_.state().com_port_accepted) {
    ::SetLastError(WSAEPROTONOSUPPORT);  // no COM port server
    return false;
  }
  const std::uint8_t modem_mask = kModemStateMask, line_mask = kLineStateMask;
  SendCommand(rfc::kSetModemStateMask, &modem_mask, 1);
  SendCommand(rfc::kSetLineStateMask, &line_mask, 1);
  return true;
}

std::uint32_t Rfc2217Port::Write(const std::uint8_t* data, std::uint32_t count) {
  if (gone_) {
    ::SetLastError(WSAENOTCONN);
    return 0;
  }
  Pump();
  if (suspended_) {
    ::SetLastError(WSAETIMEDOUT);
    return 0;
  }
  // The server asked us to hold on: wait for it to resume, as long as a stalled line is waited for.
  if (codec_.state().suspended &&
      !PumpUntil(kNetStallLimitMs, [this] { return !codec_.state().suspended; })) {
    ::SetLastError(WSAETIMEDOUT);
    return 0;
  }
  if (!SendPending()) return 0;
  std::uint8_t wire[kWireChunk];
  std::uint32_t done = 0;
  while (done < count) {
    std::size_t consumed = 0;
    const std::size_t n =
        ClientCodec::EncodeData(data + done, count - done, wire, sizeof wire, &consumed);
    const std::uint32_t sent = SendWire(wire, n);
    if (sent == n) {
      done += static_cast<std::uint32_t>(consumed);
      continue;
    }
    // Count the data bytes whose wire bytes all went; a doubled 0xFF cut in two is finished
    // before anything else is sent, and counts as sent.
    std::size_t at = 0;
    while (at < sent) {
      const std::size_t width = wire[at] == rfc::kIac ? 2 : 1;
      if (at + width > sent) {
        pending_[pending_size_++] = rfc::kIac;  // pending is empty here: SendPending passed
        ++done;
        break;
      }
      at += width;
      ++done;
    }
    break;
  }
  return done;
}

// Every byte is with Winsock once Write returned, but for a cut protocol command.
bool Rfc2217Port::Flush() {
  const bool sent = SendPending();
  if (gone_) ::SetLastError(WSAENOTCONN);
  return sent && !gone_;
}

std::uint32_t Rfc2217Port::Read(std::uint8_t* buffer, std::uint32_t count) {
  Pump();
  const std::size_t n = std::min<std::size_t>(count, input_size_);
  std::memcpy(buffer, input_, n);
  std::memmove(input_, input_ + n, input_size_ - n);
  input_size_ -= n;
  return static_cast<std::uint32_t>(n);
}

bool Rfc2217Port::Close() {
  SendPending();
  DropUnread(socket_);
  return ::closesocket(socket_) == 0;
}

Handle OpenRfc2217Port(const PortUrl& url) {
  const std::uint64_t deadline = NowMs() + kNetOpenBudgetMs;
  const SOCKET s = ConnectTo(url, deadline);
  if (s == INVALID_SOCKET) return kNoHandle;
  auto* port = new (std::nothrow) Rfc2217Port(s);
  if (port == nullptr) {
    ::closesocket(s);
    ::SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return kNoHandle;
  }
  if (!port->Negotiate(deadline)) {
    const DWORD error = ::GetLastError();
    ::closesocket(s);
    delete port;
    ::SetLastError(error);
    return kNoHandle;
  }
  return Adopt(port);
}

}  // namespace kq::platform::win32
