// The requests of every client and the drawer's pulse, without sockets: the loop hands the
// service the bytes each client sent and sends the replies it gives back.
//
// Each client's requests are answered in the order it sent them. Nothing waits for a pulse:
// an opening fires the drawer and waits for the end of its pulse, which the loop reports with
// Tick once its time has come; meanwhile every other client is answered at once. Openings
// asked while a pulse is in progress, by any client (a burst written at once included), fire
// nothing more: they are answered as that pulse is, when it ends.
//
// An opening fires the drawer only when the client is still connected just before the pulse
// begins: a till that gave up on its call has closed its connection first, and a drawer that
// opens after its till was told it did not is a drawer left open.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>

#include "tools/kq-drawerd/clock.h"
#include "tools/kq-drawerd/drawers.h"
#include "tools/kq-drawerd/protocol.h"

namespace kqd {

// The points of a request's life in the driver, in order. A test build of the driver stops it
// at one of them to show what a client that gives up meanwhile gets.
enum class Point {
  kPolled,   // the wait ended with the client's request readable, not yet read
  kRead,     // its bytes were read, not yet looked at
  kChecked,  // an opening: the client was found connected, the drawer not yet fired
  kFired,    // the drawer was fired, the pulse not yet timed
  kQueued,   // the reply is queued, not yet sent
  kSent,     // the reply was sent
};
const char* PointName(Point point);

class Seam {
 public:
  virtual ~Seam() = default;
  virtual void At(Point) {}
};

class Service {
 public:
  Service(Drawer& drawer, Clock& clock, Seam& seam) : drawer_(drawer), clock_(clock), seam_(seam) {}
  // Whether a client is still there; asked just before an opening fires the drawer.
  using Connected = std::function<bool()>;

  void Add(int id) { streams_[id]; }
  // Forgets the client; a pulse it began goes on to its end.
  void Remove(int id) { streams_.erase(id); }
  // Takes bytes from the client and answers what they complete. False when the client turned
  // out to have gone before an opening it asked for was fired (nothing was carried out).
  bool Feed(int id, const std::uint8_t* data, std::size_t size, const Connected& connected);
  // Ends the pulse once its time has come, and answers the openings that waited for it.
  void Tick();
  // Ends a pulse in progress now (the driver stops): the line must not stay up.
  void Finish();

  // The replies to send the client, taken out of the service.
  std::string TakeReplies(int id);
  // Bytes the client sent that are not answered yet (a request begun, or requests behind an
  // opening that waits for its pulse).
  std::size_t Unanswered(int id) const;
  // When the pulse in progress ends; -1 when there is none.
  std::int64_t PulseEndsMs() const { return pulse_.on ? pulse_.ends_ms : -1; }

 private:
  struct Stream {
    std::string input;     // received, not answered yet
    std::size_t owed = 0;  // openings waiting for the end of the pulse
    std::string replies;   // to send
  };
  struct Pulse {
    bool on = false;
    int by = 0;  // the client whose opening fired it
    std::int64_t ends_ms = 0;
    int joined = 0;  // openings asked during it
  };
  // Answers the complete requests of `s`'s input, in order, up to an opening that waits for the
  // pulse. With `ended`, the pulse that just ended answers the openings (they came during it).
  bool Advance(int id, Stream& s, const Connected& connected, const bool* ended);
  void Reply(Stream& s, bool done, std::uint8_t first);

  Drawer& drawer_;
  Clock& clock_;
  Seam& seam_;
  std::map<int, Stream> streams_;
  Pulse pulse_;
};

}  // namespace kqd
