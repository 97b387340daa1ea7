// A serial device server on loopback that misbehaves on request, for the tests of the library's
// RFC 2217 client: it may refuse the COM port option, never report its modem lines, stop reading
// (with a small receive buffer, so that the client's writes back up), flood the client with
// data or notifications, hold the open until the client has answered its own requests, or hold a
// report (a late modem state, the resume of a suspended output) until the client has answered a
// request of the server's. It keeps everything the client sent as it came off the wire, and the
// COM port commands among it.
//
// Like the suite's other server it is written from the protocol alone, with its own names for the
// protocol's numbers, and shares nothing with the library.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kq::test {

class ScriptedComServer {
 public:
  using Bytes = std::vector<std::uint8_t>;

  struct Script {
    bool agree_com_port = true;  // false: DONT COM-PORT-OPTION
    int modem_lines = -1;    // sent as NOTIFY-MODEMSTATE when the client sets its mask; -1 never
    int receive_buffer = 0;  // above 0: the connection's receive buffer
    // true: asks the client at once to do TERMINAL-TYPE and offers to ECHO, and agrees to the COM
    // port option only once the client has refused both.
    bool insist_on_replies = false;
  };

  // One COM port command of the client: the command number and its value.
  struct Command {
    std::uint8_t command;
    Bytes value;
    friend bool operator==(const Command&, const Command&) = default;
  };

  explicit ScriptedComServer(Script script);
  ~ScriptedComServer();
  ScriptedComServer(const ScriptedComServer&) = delete;
  ScriptedComServer& operator=(const ScriptedComServer&) = delete;

  // "rfc2217://127.0.0.1:PORT".
  std::string Url() const;

  // Stops or resumes reading from the client.
  void Reading(bool on) { reading_ = on; }
  // Stops reading, and returns once the server has finished the read it was in.
  void PauseReading();
  // Sends raw wire bytes to the client, as they stand.
  void SendWire(const Bytes& wire);
  // Asks the client to do TERMINAL-TYPE and sends `then` once the client has refused. A client
  // answers in the next call that looks at the line, so `then` comes while that call runs: a
  // modem state report that comes while the first query of the lines waits for it, or the resume
  // that a send held by FLOWCONTROL-SUSPEND waits for.
  void AskThen(const Bytes& then);
  // Keeps sending `wire` again and again until Flood(false) or the end.
  void Flood(const Bytes& wire);
  void StopFlood() { flooding_ = false; }
  // Ends the connection from the server's side.
  void Drop();
  // The bytes the client sent that wait unread in the server's receive buffer.
  int Unread();

  // Waits up to timeout_ms until at least `n` data bytes have come; the data bytes so far.
  Bytes WaitForData(std::size_t n, int timeout_ms = 2000);
  // The COM port commands so far, once at least `n` have come or timeout_ms passed.
  std::vector<Command> WaitForCommands(std::size_t n, int timeout_ms = 2000);
  // Whether the client's wire held anything that is not well-formed Telnet (a lone 0xFF before a
  // byte that is no Telnet verb, for one).
  bool malformed();

 private:
  void Run();
  void Take(const std::uint8_t* wire, std::size_t count);
  void Answer(std::uint8_t verb, std::uint8_t option);
  void Write(const Bytes& wire);

  Script script_;
  int listen_fd_ = -1;
  std::atomic<int> client_{-1};
  std::uint16_t port_ = 0;
  std::thread thread_;
  std::atomic<bool> stopping_{false};
  std::atomic<bool> reading_{true};
  std::atomic<bool> paused_{false};  // the server saw reading_ off and reads no more
  std::atomic<bool> flooding_{false};

  std::mutex mutex_;  // guards everything below
  Bytes flood_;
  Bytes data_;
  std::vector<Command> commands_;
  bool malformed_ = false;
  bool refused_terminal_type_ = false, refused_echo_ = false, agree_deferred_ = false;
  bool asked_ = false;  // AskThen's request waits for its answer
  Bytes then_;
  // Parser state.
  enum class State { kData, kIac, kVerb, kSb, kSbIac } state_ = State::kData;
  std::uint8_t verb_ = 0;
  Bytes sb_;
};

}  // namespace kq::test
