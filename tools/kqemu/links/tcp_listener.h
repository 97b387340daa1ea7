// The raw TCP port of a network printer (port 9100 on most): one connection at a time, bytes in
// as they come and the device's answers back on the same connection. A second client waits in
// the listen queue until the first one hangs up, as on a printer's own network card.
//
// Everything runs on the caller's thread: poll fd() for input and call Read when it is readable.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace kqemu {

class TcpListener {
 public:
  TcpListener() = default;
  ~TcpListener();
  TcpListener(const TcpListener&) = delete;
  TcpListener& operator=(const TcpListener&) = delete;

  // Splits "[HOST:]PORT" ("9100", "0.0.0.0:9100", "[::1]:0"); the host defaults to 127.0.0.1.
  // False when the text is not of that form or the port is not 0..65535, with `why` saying
  // what is wrong.
  static bool ParseAddress(const std::string& text, std::string& host, long& port,
                           std::string& why);

  // Binds and listens; port 0 picks a free one. False (with `error` set) when it cannot.
  bool Start(const std::string& host, long port, std::string& error);
  // "tcp://HOST:PORT" with the port actually bound (IPv6 hosts in brackets).
  std::string Address() const;

  // The connected client's socket, or the listening one while nobody is connected.
  int fd() const { return client_ >= 0 ? client_ : listen_; }
  // Accepts a waiting client (returning 0) or reads from the connected one; a client that hung
  // up is closed and 0 returned, so that the next one can come in.
  ssize_t Read(std::uint8_t* buf, std::size_t size);
  // Sends what the socket takes now and removes it from `bytes`; without a client the bytes are
  // dropped, as a printer's answers to a host that has gone. A client that does not read gets
  // at most kMaxWaiting bytes kept for it: the answers past those are dropped, as a printer's
  // small send buffer drops them.
  void Write(std::vector<std::uint8_t>& bytes);
  static constexpr std::size_t kMaxWaiting = 64 * 1024;
  bool connected() const { return client_ >= 0; }
  // True once after a client has been accepted.
  bool TakeNewClient() {
    const bool taken = new_client_;
    new_client_ = false;
    return taken;
  }

 private:
  void CloseClient();

  int listen_ = -1;
  int client_ = -1;
  bool new_client_ = false;
  std::string host_;
  std::uint16_t port_ = 0;
};

}  // namespace kqemu
