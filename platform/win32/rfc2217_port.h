// A port of KQ.dll behind a serial device server ("rfc2217://HOST:PORT"), through the client codec
// of platform/rfc2217_codec.h, with the rules of the Linux module: rfc2217_port.cpp has the open
// and the data path, rfc2217_line.cpp the line settings, purges, status and line functions.
//
// The open connects, sends the greeting and waits (within the open budget) only for the server to
// agree to COM-PORT-OPTION, then asks for every modem line change and for the line errors. Nothing
// waits for a confirmation after that. Every call that looks at the line first takes what the
// server has sent (the pump): data bytes into the input buffer, notifications into the codec.
#pragma once

#include "platform/rfc2217_codec.h"
#include "platform/win32/net_ports.h"
#include "platform/win32/own_ports.h"

namespace kq::platform::win32 {

class Rfc2217Port final : public OwnPort {
 public:
  static constexpr std::size_t kInputSize = 4096;
  static constexpr std::size_t kWireChunk = 4096;
  static constexpr std::size_t kPendingSize = 256;
  static constexpr int kFirstModemWaitMs = 200;
  static constexpr int kPumpReads = 16;  // a server that floods the line cannot keep a call here
  static constexpr std::uint8_t kModemStateMask = 0xFF;  // every line and every change
  // No line-state notifications, as on Linux: the status record has no place for line errors,
  // so the server is told to send none rather than asked for what would be dropped.
  static constexpr std::uint8_t kLineStateMask = 0x00;
  static constexpr std::uint8_t kModemLineBits = 0xF0;  // the lines without the change bits

  explicit Rfc2217Port(SOCKET s) : socket_(s) {}

  // The greeting and the wait for the server's agreement; false with the last error set.
  bool Negotiate(std::uint64_t deadline_ms);

  std::uint32_t Write(const std::uint8_t* data, std::uint32_t count) override;
  bool Flush() override;
  std::uint32_t Read(std::uint8_t* buffer, std::uint32_t count) override;
  bool Close() override;
  bool SetSettings(const LineSettings& settings) override;
  bool Purge(std::uint32_t flag) override;
  bool Status(LineStatus* status) override;
  bool ModemLines(std::uint32_t* lines) override;
  int Function(int code) override;

 private:
  // Protocol bytes (commands, negotiation replies) go out whole: what the socket does not take
  // now waits in the pending bytes. False when it cannot even be kept.
  bool SendProtocol(const std::uint8_t* wire, std::size_t count);
  bool SendCommand(std::uint8_t command, const std::uint8_t* value, std::size_t size);
  std::uint32_t SendWire(const std::uint8_t* wire, std::size_t count);
  bool SendPending();
  // Takes what the server has sent, as far as the input buffer has room; answers the negotiation.
  void Pump();
  // Pumps until `done()` holds or `ms` have passed; whether it held.
  template <typename Done>
  bool PumpUntil(int ms, Done done) {
    const std::uint64_t deadline = NowMs() + static_cast<std::uint64_t>(ms);
    while (true) {
      Pump();
      if (done() || gone_) return done();
      const std::uint64_t now = NowMs();
      if (now >= deadline) return false;
      WaitReadable(socket_, static_cast<int>(deadline - now));
    }
  }

  SOCKET socket_;
  rfc2217::ClientCodec codec_;
  bool settings_sent_ = false;  // `sent_` holds what the server was last told
  LineSettings sent_;
  bool dtr_on_ = false, rts_on_ = false, lines_known_ = false;
  bool gone_ = false;
  bool suspended_ = false;  // the XOFF line function holds our output
  bool modem_waited_ = false;
  bool stalled_ = false;
  std::uint8_t input_[kInputSize] = {};
  std::size_t input_size_ = 0;
  // Wire bytes that must go out before anything else: the rest of a command, or the second half
  // of a doubled 0xFF, that a stalled socket did not take.
  std::uint8_t pending_[kPendingSize] = {};
  std::size_t pending_size_ = 0;
};

}  // namespace kq::platform::win32
