// The driver's one loop: it serves every client of the listening socket and never waits on one
// of them, nor on the drawer (service.h has how requests are answered). Several clients may be
// connected at a time, and replies a client does not take at once are queued for it. What a
// client does wrong costs only its own connection: a partial request left incomplete for
// kIncompleteLimitMs, a queue of replies it does not read, garbage (refused, request by
// request). When every place is taken, a new client takes the place of the one that has been
// idle longest (the library connects again by itself when it finds its connection closed).
#pragma once

#include <signal.h>

#include <cstdint>
#include <string>
#include <vector>

#include "tools/kq-drawerd/clock.h"
#include "tools/kq-drawerd/drawers.h"
#include "tools/kq-drawerd/service.h"

namespace kqd {

class Loop {
 public:
  Loop(int listener, Drawer& drawer, Clock& clock, Seam& seam)
      : listener_(listener), clock_(clock), seam_(seam), service_(drawer, clock, seam) {}
  // Closes every client; a pulse in progress is ended first.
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
    bool closing = false;
    std::uint64_t heard = 0;            // when last heard from, in the order of events
    std::int64_t heard_ms = 0;          // and on the clock
    std::int64_t request_began_ms = 0;  // when the incomplete request began
    std::string queued;                 // replies the client has not taken yet
  };
  bool Flush(Client& c);
  bool Serve(Client& c, short events);
  bool Answer(Client& c);
  const timespec* NextWait(timespec* ts);
  void Accept();

  int listener_;
  Clock& clock_;
  Seam& seam_;
  Service service_;
  std::vector<Client> clients_;
  int next_id_ = 1;
  std::uint64_t order_ = 0;
};

}  // namespace kqd
