#include "tests/support/scripted_ipp_queue.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>

namespace kq::test {
namespace {

constexpr int kReceiveBuffer = 65536;
// The pace of kReadsSlowly: about 800 KB/s for the first 3 MiB of a document, then as fast as it
// comes (the sender's buffers, a few MiB, then empty at once).
constexpr std::size_t kSlowPiece = 16384;
constexpr std::size_t kSlowBytes = 3 << 20;
constexpr int kSlowPauseMs = 20;

constexpr int kCreateJob = 0x0005, kSendDocument = 0x0006, kGetPrinterAttributes = 0x000B;

// An HTTP answer holding an IPP answer: status, the request's id, the operation attributes and
// `groups`.
std::string IppAnswer(int status, std::uint32_t id, const std::string& groups = "") {
  std::string ipp = {2, 0, static_cast<char>(status >> 8), static_cast<char>(status)};
  PutIpp32(&ipp, id);
  ipp.push_back(0x01);
  PutIppAttribute(&ipp, 0x47, "attributes-charset", "utf-8");
  PutIppAttribute(&ipp, 0x48, "attributes-natural-language", "en");
  ipp += groups;
  ipp.push_back(0x03);
  return "HTTP/1.1 200 OK\r\nContent-Type: application/ipp\r\nContent-Length: " +
         std::to_string(ipp.size()) + "\r\n\r\n" + ipp;
}

// Where the document starts in a request's body: after the attributes' end tag.
std::size_t DocumentStart(const std::string& body) {
  std::size_t at = 8;  // version, operation, request id
  const auto length = [&body](std::size_t i) {
    return static_cast<std::size_t>(static_cast<unsigned char>(body[i]) << 8 |
                                    static_cast<unsigned char>(body[i + 1]));
  };
  while (at < body.size()) {
    const char tag = body[at++];
    if (tag == 0x03) return at;
    if (tag < 0x10) continue;  // the start of a group
    if (at + 2 > body.size()) break;
    at += 2 + length(at);  // the name
    if (at + 2 > body.size()) break;
    at += 2 + length(at);  // the value
  }
  return body.size();
}

}  // namespace

void PutIpp32(std::string* out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out->push_back(static_cast<char>(v >> shift));
}

void PutIppAttribute(std::string* out, char tag, const std::string& name,
                     const std::string& value) {
  out->push_back(tag);
  out->push_back(static_cast<char>(name.size() >> 8));
  out->push_back(static_cast<char>(name.size()));
  *out += name;
  out->push_back(static_cast<char>(value.size() >> 8));
  out->push_back(static_cast<char>(value.size()));
  *out += value;
}

bool SendAll(int fd, const std::string& data) {
  for (std::size_t at = 0; at < data.size();) {
    const ssize_t n = send(fd, data.data() + at, data.size() - at, MSG_NOSIGNAL);
    if (n <= 0) return false;
    at += static_cast<std::size_t>(n);
  }
  return true;
}

// A request's body as it arrives, chunked or of a given length.
struct ScriptedQueue::Body {
  int peer = -1;
  bool chunked = false;
  std::size_t left = 0;  // of the body, or of the chunk being read
  bool ended = false;
  bool in_chunk = false;
  bool slow = false;  // read at kReadsSlowly's pace
  std::string data;
};

ScriptedQueue::ScriptedQueue(QueueScript script)
    : script_(script), listener_("127.0.0.1", 8, kReceiveBuffer) {
  thread_ = std::thread([this] { Serve(); });
}

ScriptedQueue::~ScriptedQueue() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
    changed_.notify_all();
  }
  thread_.join();
  for (std::thread& t : peers_) t.join();
}

std::string ScriptedQueue::Url() const {
  return "ipp://127.0.0.1:" + std::to_string(listener_.port()) + "/printers/receipt";
}

void ScriptedQueue::HoldNextState() {
  std::lock_guard<std::mutex> lock(mutex_);
  hold_next_ = true;
}

bool ScriptedQueue::WaitHeld(int timeout_ms) {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                           [this] { return holding_; });
}

void ScriptedQueue::Release() {
  std::lock_guard<std::mutex> lock(mutex_);
  hold_next_ = false;
  holding_ = false;
  changed_.notify_all();
}

std::vector<std::string> ScriptedQueue::Documents() {
  std::lock_guard<std::mutex> lock(mutex_);
  return documents_;
}

void ScriptedQueue::Serve() {
  while (!stop_) {
    const int peer = listener_.Accept(100);
    if (peer < 0) continue;
    peers_.emplace_back([this, peer] {
      while (!stop_ && Answer(peer)) {
      }
      close(peer);
    });
  }
}

bool ScriptedQueue::ReadByte(int peer, char* c) {
  while (!stop_) {
    pollfd p{peer, POLLIN, 0};
    if (poll(&p, 1, 100) < 0) return false;
    if (p.revents != 0) return recv(peer, c, 1, 0) == 1;
  }
  return false;
}

bool ScriptedQueue::ReadLine(int peer, std::string* line) {
  line->clear();
  char c;
  while (line->size() < 2 || line->compare(line->size() - 2, 2, "\r\n") != 0) {
    if (!ReadByte(peer, &c)) return false;
    line->push_back(c);
  }
  return true;
}

// Reads more of the body, until it ends or `data` holds `limit` bytes.
bool ScriptedQueue::Read(Body* b, std::size_t limit) {
  std::string line;
  while (!b->ended) {
    while (b->left > 0) {
      if (b->data.size() >= limit) return true;
      const std::size_t want = std::min({b->left, limit - b->data.size(), kSlowPiece});
      pollfd p{b->peer, POLLIN, 0};
      if (stop_ || poll(&p, 1, 100) < 0) return false;
      if (p.revents == 0) continue;
      char piece[kSlowPiece];
      const ssize_t got = recv(b->peer, piece, want, 0);
      if (got <= 0) return false;
      b->data.append(piece, static_cast<std::size_t>(got));
      b->left -= static_cast<std::size_t>(got);
      if (b->slow && b->data.size() < kSlowBytes)
        std::this_thread::sleep_for(std::chrono::milliseconds(kSlowPauseMs));
    }
    if (!b->chunked) {
      b->ended = true;
      break;
    }
    if (b->in_chunk && !ReadLine(b->peer, &line)) return false;  // the chunk's end
    b->in_chunk = true;
    if (!ReadLine(b->peer, &line)) return false;
    b->left = std::stoul(line, nullptr, 16);
    if (b->left == 0) {
      b->ended = true;
      if (!ReadLine(b->peer, &line)) return false;  // the empty trailer
    }
  }
  return true;
}

bool ScriptedQueue::AnswerState(int peer, std::uint32_t id) {
  {
    std::unique_lock<std::mutex> lock(mutex_);
    if (hold_next_) {
      hold_next_ = false;
      holding_ = true;
      changed_.notify_all();
      changed_.wait(lock, [this] { return !holding_ || stop_; });
    }
  }
  std::string printer = {0x04};
  PutIppAttribute(&printer, 0x23, "printer-state", std::string("\0\0\0\3", 4));  // idle
  PutIppAttribute(&printer, 0x22, "printer-is-accepting-jobs", std::string(1, '\1'));
  return SendAll(peer, IppAnswer(0, id, printer));
}

bool ScriptedQueue::Answer(int peer) {
  std::string head, line;
  do {
    if (!ReadLine(peer, &line)) return false;
    head += line;
  } while (line != "\r\n");
  if (head.find("100-continue") != std::string::npos &&
      !SendAll(peer, "HTTP/1.1 100 Continue\r\n\r\n")) {
    return false;
  }
  const std::size_t at = head.find("Content-Length: ");
  Body body;
  body.peer = peer;
  body.chunked = head.find("chunked") != std::string::npos;
  body.left = at == std::string::npos || body.chunked ? 0 : std::stoul(head.substr(at + 16));
  if (!Read(&body, 8) || body.data.size() < 8) return false;
  body.slow = script_ == QueueScript::kReadsSlowly;
  const int operation =
      static_cast<unsigned char>(body.data[2]) << 8 | static_cast<unsigned char>(body.data[3]);
  std::uint32_t id = 0;
  for (int i = 4; i < 8; ++i) id = id << 8 | static_cast<unsigned char>(body.data[i]);
  if (operation == kSendDocument && script_ == QueueScript::kStalls) {
    while (!stop_) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return false;
  }
  if (operation == kSendDocument && script_ == QueueScript::kResetsDocument) {
    Read(&body, 20000);
    const linger reset{1, 0};
    setsockopt(peer, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    return false;
  }
  if (!Read(&body, std::string::npos)) return false;
  switch (operation) {
    case kGetPrinterAttributes:
      return AnswerState(peer, id);
    case kCreateJob: {
      if (script_ == QueueScript::kNotAccepting) return SendAll(peer, IppAnswer(0x0506, id));
      std::string job = {0x02};
      PutIppAttribute(&job, 0x21, "job-id", std::string("\0\0\0\7", 4));
      return SendAll(peer, IppAnswer(script_ == QueueScript::kForbidsJob ? 0x0401 : 0, id, job));
    }
    case kSendDocument: {
      if (script_ == QueueScript::kForbidsDocument) {
        return SendAll(peer, "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n");
      }
      if (script_ != QueueScript::kPrints && script_ != QueueScript::kReadsSlowly) {
        return SendAll(peer, IppAnswer(0x0500, id));
      }
      {
        std::lock_guard<std::mutex> lock(mutex_);
        documents_.push_back(body.data.substr(DocumentStart(body.data)));
      }
      return SendAll(peer, IppAnswer(0, id));
    }
    default:
      return SendAll(peer, IppAnswer(0, id));  // Cancel-Job and the rest
  }
}

}  // namespace kq::test
