// The driver's one loop: it serves every client of the listening socket and never waits on one
// of them. Several may be connected at a time, their requests are answered one after another,
// and replies a client does not take at once are queued for it. What a client does wrong costs
// only its own connection: a partial request left incomplete for kIncompleteLimitMs, a queue of
// replies it does not read, garbage (refused, request by request). When every place is taken, a
// new client takes the place of the one that has been idle longest (the library connects again
// by itself when it finds its connection closed).
//
// An opening is carried out only for a client that is still connected when the drawer is about
// to be fired: a till that gave up on its call has closed its connection first, and a drawer that
// opens long after its till was told it did not is a drawer left open.
#pragma once

#include <signal.h>

#include <cstdint>
#include <string>
#include <vector>

#include "tools/kq-drawerd/drawerd.h"

namespace kqd {

// The points of a request's life in the loop, in order. A test build of the driver stops it at
// one of them to show what a client that gives up meanwhile gets.
enum class Point {
  kPolled,   // the wait ended with the client's request readable, not yet read
  kRead,     // its bytes were read, not yet looked at
  kChecked,  // an opening: the client was found connected, the drawer not yet fired
  kFired,    // the drawer was fired, the reply not yet queued
  kQueued,   // the reply is queued, not yet sent
  kSent,     // the reply was sent
};
const char* PointName(Point point);

class Seam {
 public:
  virtual ~Seam() = default;
  virtual void At(Point) {}
};

class Loop {
 public:
  Loop(int listener, Drawer& drawer, Clock& clock, Seam& seam)
      : listener_(listener), drawer_(drawer), clock_(clock), seam_(seam) {}
  ~Loop();
  Loop(const Loop&) = delete;
  Loop& operator=(const Loop&) = delete;
  // Waits for the next event, with `mask` as the signal mask meanwhile, and handles it. False
  // when the wait failed for another reason than a signal.
  bool Step(const sigset_t* mask);

 private:
  struct Client {
    int fd = -1;
    int id = 0;
    RequestStream stream;
    std::uint64_t heard = 0;            // when last heard from, in the order of events
    std::int64_t heard_ms = 0;          // and on the clock
    std::int64_t request_began_ms = 0;  // when the incomplete part of the stream began
    std::string queued;                 // replies the client has not taken yet
  };
  bool Flush(Client& c);
  bool Serve(Client& c, short events);
  const timespec* NextExpiry(timespec* ts);
  void Accept();

  int listener_;
  Drawer& drawer_;
  Clock& clock_;
  Seam& seam_;
  std::vector<Client> clients_;
  int next_id_ = 1;
  std::uint64_t order_ = 0;
};

}  // namespace kqd
