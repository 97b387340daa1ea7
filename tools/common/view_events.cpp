// The live views' Server-Sent Events: each stream is sent the last update at once and then every
// newer one, a stream that falls behind skipping to the newest.
#include <microhttpd.h>
#include <poll.h>

#include <chrono>
#include <cstring>

#include "tools/common/view_server.h"

namespace kq::tools {
namespace {

// A stream sends a comment line this often, so that a dead client is found and the browser
// keeps the connection.
constexpr auto kKeepAlive = std::chrono::seconds(15);
// How often a quiet stream looks whether its client is still there.
constexpr auto kHangUpCheck = std::chrono::milliseconds(250);

struct StreamState {
  ViewServer* server;
  const void* key;
  int fd = -1;
  std::uint64_t seen = 0;
  std::string pending;
};

ssize_t OnStream(void* cls, std::uint64_t, char* buf, std::size_t max) {
  auto* s = static_cast<StreamState*>(cls);
  return s->server->Stream(s->key, s->fd, s->seen, s->pending, buf, max);
}

void OnStreamEnd(void* cls) {
  auto* s = static_cast<StreamState*>(cls);
  s->server->StreamClosed();
  delete s;
}

}  // namespace

void ViewServer::Publish(std::string data) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    data_ = std::move(data);
    ++version_;
  }
  published_.notify_all();
}

int ViewServer::streams() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return streams_;
}

int ViewServer::StartStream(void* c) {
  auto* connection = static_cast<MHD_Connection*>(c);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    ++streams_;
  }
  const MHD_ConnectionInfo* info =
      MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
  guard_.StreamStarted(connection);
  auto* stream = new StreamState{this, connection, info != nullptr ? info->connect_fd : -1, 0, {}};
  MHD_Response* response =
      MHD_create_response_from_callback(MHD_SIZE_UNKNOWN, 4096, &OnStream, stream, &OnStreamEnd);
  if (response == nullptr) {
    OnStreamEnd(stream);
    return MHD_NO;
  }
  MHD_add_response_header(response, "Content-Type", "text/event-stream");
  MHD_add_response_header(response, "Cache-Control", "no-store");
  const MHD_Result result = MHD_queue_response(connection, MHD_HTTP_OK, response);
  MHD_destroy_response(response);
  return result;
}

long ViewServer::Stream(const void* key, int fd, std::uint64_t& seen, std::string& pending,
                        char* buf, std::size_t max) {
  if (pending.empty()) {
    const auto keep_alive = std::chrono::steady_clock::now() + kKeepAlive;
    std::unique_lock<std::mutex> lock(mutex_);
    while (true) {
      const bool news = published_.wait_for(
          lock, kHangUpCheck, [&] { return stopping_ || (version_ != seen && version_ != 0); });
      if (stopping_) return MHD_CONTENT_READER_END_OF_STREAM;
      if (news) {
        seen = version_;
        pending = "data: " + data_ + "\n\n";
        break;
      }
      if (std::chrono::steady_clock::now() >= keep_alive) {
        pending = ": still here\n\n";
        break;
      }
      // A client that has gone frees its connection now, not at the next keep-alive.
      pollfd p{fd, POLLRDHUP, 0};
      if (fd >= 0 && poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)))
        return MHD_CONTENT_READER_END_WITH_ERROR;
    }
  }
  const std::size_t n = std::min(max, pending.size());
  std::memcpy(buf, pending.data(), n);
  pending.erase(0, n);
  guard_.Took(key, n);
  return static_cast<long>(n);
}

void ViewServer::StreamClosed() {
  std::lock_guard<std::mutex> lock(mutex_);
  --streams_;
}

}  // namespace kq::tools
