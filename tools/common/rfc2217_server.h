// A small RFC 2217 (Telnet COM port control) server with virtual modem lines, for the test
// suite and the device emulators. It stands where a serial device server would: it takes one
// client at a time on a loopback port, agrees to COM-PORT-OPTION, BINARY and SGA, and keeps what
// the client asks of the serial line: line settings, control changes (DTR, RTS, break, flow
// control) and purges. Its modem input lines (CTS, DSR, RI, DCD) are set by the owner and
// reported to the client with NOTIFY-MODEMSTATE (the mask starts at 255), when the client agrees
// to COM-PORT-OPTION, at once when the client sets its mask and on
// every change after. Data from the client goes to a callback; data to the client goes out with
// 0xFF doubled.
//
// It is written from the protocol alone and shares no code with the library: a wrong byte on one
// side is caught by the other.
//
// Threads: the server runs one thread of its own. Every public function may be called from any
// thread; the data callback runs on the server's thread and may call Send and the getters.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kq::tools {

class Rfc2217Server {
 public:
  using Bytes = std::vector<std::uint8_t>;

  struct Options {
    std::string address = "127.0.0.1";  // "::1" for IPv6; only loopback addresses are for tests
    std::uint16_t port = 0;             // 0: a free port, see port()
    bool negotiate = true;              // false: accept and never answer (a hung server)
    bool acknowledge = true;            // false: take commands without confirming them
  };

  // The serial line as the client set it. Zero until the client sets a value.
  struct Line {
    std::uint32_t baud = 0;
    std::uint8_t data_size = 0;
    std::uint8_t parity = 0;     // 1 none, 2 odd, 3 even, 4 mark, 5 space
    std::uint8_t stop_size = 0;  // 1 one, 2 two, 3 one and a half
    bool dtr = false;
    bool rts = false;
    bool brk = false;
  };

  // Called with each chunk of data bytes from the client, in wire order: the line settings and
  // controls that came before the data are already applied when it runs.
  using DataHandler = std::function<void(Rfc2217Server&, const Bytes& data)>;

  explicit Rfc2217Server(Options options);
  Rfc2217Server() : Rfc2217Server(Options{}) {}
  ~Rfc2217Server();
  Rfc2217Server(const Rfc2217Server&) = delete;
  Rfc2217Server& operator=(const Rfc2217Server&) = delete;

  // Starts listening and serving. False when the address cannot be bound, with errno saying why.
  bool Start();
  // Stops serving and closes every socket. Called by the destructor.
  void Stop();
  std::uint16_t port() const { return port_; }

  void OnData(DataHandler handler);
  // Sets the modem input lines: bits 0x10 CTS, 0x20 DSR, 0x40 RI, 0x80 DCD.
  void SetModemLines(std::uint8_t lines);
  // Sends data bytes to the client (dropped when none is connected).
  void Send(const Bytes& data);
  // Closes the client's connection; the server then waits for the next one.
  void Disconnect();

  Line line();
  // Every SET-CONTROL value the client sent, in order (queries included).
  Bytes controls();
  // Every PURGE-DATA value the client sent, in order.
  Bytes purges();
  // Every data byte the client sent.
  Bytes received();
  void ClearReceived();
  // Connections accepted so far.
  int connections();
  // Whether the client has agreed COM-PORT-OPTION, and BINARY in both directions.
  bool com_port_agreed();
  bool binary_agreed();

  // Waits up to timeout_ms until `done` holds (checked whenever something arrives, and every
  // 10 ms); returns whether it did. `done` may call the getters.
  bool WaitUntil(const std::function<bool(Rfc2217Server&)>& done, int timeout_ms = 2000);

 private:
  void Run();
  void Serve(int client);
  void Process(const std::uint8_t* wire, std::size_t count, Bytes* data);
  void Deliver(Bytes* data, const DataHandler& handler);
  void Command(std::uint8_t verb, std::uint8_t option);
  void Subnegotiation();
  void SendRaw(const std::uint8_t* bytes, std::size_t count);
  void SendCommand(std::uint8_t command, const std::uint8_t* value, std::size_t size);
  void NotifyModemLocked();

  Options options_;
  std::uint16_t port_ = 0;
  int listen_fd_ = -1;
  int wake_[2] = {-1, -1};
  std::thread thread_;

  std::mutex mutex_;  // guards everything below and writes to the client
  std::condition_variable changed_;
  bool stopping_ = false;
  int client_ = -1;
  DataHandler handler_;
  Line line_;
  Bytes controls_;
  Bytes purges_;
  Bytes received_;
  int connections_ = 0;
  std::uint8_t modem_ = 0;
  std::uint8_t modem_mask_ = 0xFF;
  bool com_port_ = false;
  bool binary_in_ = false;
  bool binary_out_ = false;
  bool disconnect_ = false;

  // Parser state of the current connection (server thread only).
  enum class Parse { kData, kIac, kVerb, kSbData, kSbIac } parse_ = Parse::kData;
  std::uint8_t verb_ = 0;
  Bytes sb_;
};

}  // namespace kq::tools
