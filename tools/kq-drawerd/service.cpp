/*
 * Cuts the bytes of each client into requests and collects the replies, with one pulse shared by
 * all clients. Feed adds bytes to a client's stream and Advance answers them in order, until an
 * opening has to wait for the pulse. Tick ends the pulse when its time has come; Finish ends it at
 * once, pays the replies owed and lets every stream go on. The caller fetches replies with
 * TakeReplies after either path.
 */
#include "tools/kq-drawerd/service.h"

#include <cstring>

#include "tools/kq-drawerd/log.h"

namespace kqd {

const char* PointName(Point point) {
  switch (point) {
    case Point::kPolled:
      return "polled";
    case Point::kRead:
      return "read";
    case Point::kChecked:
      return "checked";
    case Point::kFired:
      return "fired";
    case Point::kQueued:
      return "queued";
    case Point::kSent:
      return "sent";
  }
  return "?";
}

void Service::Reply(Stream& s, bool done, std::uint8_t first) {
  char reply[kReplySize] = {};
  reply[0] = static_cast<char>(done ? kCarriedOut : kRefused);
  reply[1] = static_cast<char>(done ? first : 0);
  s.replies.append(reply, kReplySize);
}

bool Service::Feed(int id, const std::uint8_t* data, std::size_t size, const Connected& connected) {
  Stream& s = streams_[id];
  s.input.append(reinterpret_cast<const char*>(data), size);
  return Advance(id, s, connected, nullptr);
}

// `ended` is null for fresh input; from Finish it points to the outcome of the pulse just over.
// False means the client had gone before its opening was fired.
bool Service::Advance(int id, Stream& s, const Connected& connected, const bool* ended) {
  int refused = 0, failed = 0;
  std::uint32_t last_refused = 0, last_failed = 0;
  std::size_t at = 0;
  bool gone = false;
  // An owed reply holds back whatever follows, so replies keep the order of the requests. With
  // open, read, open (42 bytes), the first fires and 28 bytes stay in the input until the pulse
  // ends.
  while (s.owed == 0 && s.input.size() - at >= kRequestSize) {
    const auto* request = reinterpret_cast<const std::uint8_t*>(s.input.data() + at);
    const std::uint32_t code = CodeOf(request);
    // This opening waited behind another request while the pulse ran, so it shares that outcome
    // instead of firing again.
    if (code == kOpenDrawerCode && ended != nullptr) {
      Reply(s, *ended, 0);
      ++pulse_.joined;
    } else if (code == kOpenDrawerCode && pulse_.on) {
      ++s.owed;
      ++pulse_.joined;
    } else if (code == kOpenDrawerCode) {
      // Asked right before firing, so that a client that has given up does not open the drawer.
      if (!connected()) {
        gone = true;
        break;
      }
      seam_.At(Point::kChecked);
      if (drawer_.BeginOpen()) {
        seam_.At(Point::kFired);
        pulse_ = {true, id, clock_.NowMs() + drawer_.PulseMs(), 0};
        ++s.owed;
        Log(kDebug, "client %d: drawer fired, for %d ms", id, drawer_.PulseMs());
      } else {
        Reply(s, false, 0);
        ++failed;
        last_failed = code;
      }
    } else if (code == kReadStateCode) {
      bool open = false;
      const bool read = drawer_.ReadState(&open);
      Reply(s, read, open ? 1 : 0);
      if (read) {
        Log(kDebug, "client %d: drawer %s", id, open ? "open" : "closed");
      } else {
        ++failed;
        last_failed = code;
      }
    } else {
      Reply(s, false, 0);
      ++refused;
      last_refused = code;
    }
    at += kRequestSize;
  }
  // Openings right behind one that waits for the pulse were asked during it: they join it.
  while (!gone && s.owed > 0 && s.input.size() - at >= kRequestSize &&
         CodeOf(reinterpret_cast<const std::uint8_t*>(s.input.data() + at)) == kOpenDrawerCode) {
    // Three openings in one read: the first fires, the other two are counted here, giving `owed`
    // 3, `joined` 2 and an empty input.
    ++s.owed;
    ++pulse_.joined;
    at += kRequestSize;
  }
  // The start of an incomplete request stays: of 20 bytes, 14 are handled and 6 wait for the rest.
  s.input.erase(0, at);
  if (failed > 0) {
    Log(kError, "client %d: the drawer could not carry out %d request(s) (last code 0x%08X)", id,
        failed, last_failed);
  }
  if (refused > 0) {
    Log(kWarning, "client %d: %d request(s) refused (last code 0x%08X)", id, refused, last_refused);
  }
  return !gone;
}

void Service::Tick() {
  if (!pulse_.on || clock_.NowMs() < pulse_.ends_ms) return;
  Finish();
}

void Service::Finish() {
  // Without a pulse this does nothing, so the loop's destructor can call it in any state.
  if (!pulse_.on) return;
  const bool done = drawer_.EndOpen();
  pulse_.on = false;
  for (auto& [id, s] : streams_) {
    // The debt must reach zero first, as Advance handles nothing while a reply is owed.
    for (; s.owed > 0; --s.owed) Reply(s, done, 0);
    Advance(
        id, s, [] { return true; }, &done);
  }
  if (done && pulse_.joined > 0) {
    Log(kInfo, "client %d: drawer opened (and %d opening(s) asked during the pulse answered)",
        pulse_.by, pulse_.joined);
  } else if (done) {
    Log(kInfo, "client %d: drawer opened", pulse_.by);
  } else {
    Log(kError, "client %d: the drawer could not be opened: the pulse line did not drop",
        pulse_.by);
  }
}

std::string Service::TakeReplies(int id) {
  auto it = streams_.find(id);
  if (it == streams_.end()) return {};
  std::string out;
  out.swap(it->second.replies);
  return out;
}

std::size_t Service::Unanswered(int id) const {
  auto it = streams_.find(id);
  return it == streams_.end() ? 0 : it->second.input.size();
}

}  // namespace kqd
