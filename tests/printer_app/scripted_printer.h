// A KQ71 or a generic ESC/POS printer on tcp:// whose answers a test scripts: a loopback
// listener, one connection at a time (the app opens the port for each job and each status poll),
// that records every byte it read, answers each status request (the KQ71's ESC v, ESC/POS DLE
// EOT n) with its status byte, and can stop reading for good once a given sequence came, as a
// printer whose input has jammed.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

namespace kqapp_test {

class ScriptedPrinter {
 public:
  struct Script {
    // Answers DLE EOT 1, 2 and 4 rather than ESC v.
    bool escpos = false;
    // Once this has been read, each status request is answered with paper out, not all clear.
    std::string paper_out_after;
    // Once this has been read, nothing more is (the connection stays open).
    std::string stop_reading_at;
    // Sent right behind each answer, in the same write: a stray byte in the printer's input.
    std::string after_each_answer;
  };
  explicit ScriptedPrinter(Script script);
  ~ScriptedPrinter();
  ScriptedPrinter(const ScriptedPrinter&) = delete;
  ScriptedPrinter& operator=(const ScriptedPrinter&) = delete;

  // "tcp://127.0.0.1:PORT", "" when it could not listen.
  std::string Uri() const;
  // Every byte read so far, over all connections.
  std::string Received() const;

 private:
  void Serve();
  // Reads one connection until the peer closes it, the script stops reading or the listener ends.
  void ServeConnection(int fd);
  bool Seen(const std::string& text) const;
  // The answer to a status request ending `received`, "" when it ends with none.
  std::string Answer(const std::string& received) const;

  Script script_;
  int listener_ = -1, port_ = 0;
  int stop_[2] = {-1, -1};
  mutable std::mutex lock_;
  std::string received_;
  std::thread thread_;
};

}  // namespace kqapp_test
