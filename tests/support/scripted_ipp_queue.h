// A print queue on loopback that answers as a CUPS server does (the queue's state, Create-Job,
// Send-Document, Cancel-Job) up to the moment its script fails the job, for the print queue
// tests that need a server to misbehave on cue or to hold an answer until the test lets it go.
// Each connection has a thread of its own: the library asks the queue's state on a second
// connection while the document is open. Beside it, the IPP encoding helpers the scripted
// servers share.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/loopback.h"

namespace kq::test {

// A big-endian 32-bit value, as IPP writes one.
void PutIpp32(std::string* out, std::uint32_t v);
// One IPP attribute value: tag, name (empty for a further value of the same attribute), value.
void PutIppAttribute(std::string* out, char tag, const std::string& name, const std::string& value);
// Sends all of `data`; false once the peer has gone.
bool SendAll(int fd, const std::string& data);

enum class QueueScript {
  kPrints,           // takes every job and keeps its document
  kNotAccepting,     // ready and accepting when asked, then Create-Job: not accepting jobs
  kResetsDocument,   // the document's connection reset after its first 20,000 bytes
  kStalls,           // the document's bytes never read
  kRefusesDocument,  // the whole document read, then answered with an internal error
  kForbidsDocument,  // the whole document read, then refused as HTTP (403 Forbidden)
  kForbidsJob,       // Create-Job answered "forbidden", with a job-id all the same
  kReadsSlowly,      // takes every job, reading its document's first 3 MiB 16 KiB every 20 ms
};

class ScriptedQueue {
 public:
  explicit ScriptedQueue(QueueScript script);
  ~ScriptedQueue();
  ScriptedQueue(const ScriptedQueue&) = delete;
  ScriptedQueue& operator=(const ScriptedQueue&) = delete;

  // "ipp://127.0.0.1:PORT/printers/receipt"
  std::string Url() const;
  // The answer to the next question about the queue's state waits until Release().
  void HoldNextState();
  // Waits until a held question has come (true), or timeout_ms passed.
  bool WaitHeld(int timeout_ms = 10000);
  void Release();
  // The documents of the jobs taken so far (kPrints), whole.
  std::vector<std::string> Documents();

 private:
  struct Body;
  void Serve();
  bool ReadByte(int peer, char* c);
  bool ReadLine(int peer, std::string* line);
  bool Read(Body* b, std::size_t limit);
  bool Answer(int peer);
  bool AnswerState(int peer, std::uint32_t id);

  QueueScript script_;
  LoopbackListener listener_;  // a small receive buffer: what is not read waits with the sender
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::condition_variable changed_;
  bool hold_next_ = false;
  bool holding_ = false;
  std::vector<std::string> documents_;
  std::thread thread_;
  std::vector<std::thread> peers_;
};

}  // namespace kq::test
