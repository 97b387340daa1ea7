// Calls on a thread of their own, waited for within a bound (bounded_call.h).
#include "platform/win32/bounded_call.h"

#include <new>
#include <utility>

namespace kq::platform::win32 {
namespace {

enum : LONG { kRunning = 0, kFinished = 1, kAbandoned = 2 };

// Shared by the call's thread and its caller until both let go.
struct Call {
  LONG refs = 2;
  LONG state = kRunning;
  HANDLE done = nullptr;
  std::function<void()> work;
  std::function<void()> undo;
};

void Release(Call* c) {
  if (::InterlockedDecrement(&c->refs) != 0) return;
  ::CloseHandle(c->done);
  delete c;
}

DWORD WINAPI Run(void* argument) {
  auto* c = static_cast<Call*>(argument);
  c->work();
  // The caller may have given up in the meantime: then what the call got is given back here.
  if (::InterlockedCompareExchange(&c->state, kFinished, kRunning) == kAbandoned && c->undo)
    c->undo();
  ::SetEvent(c->done);
  Release(c);
  return 0;
}

}  // namespace

bool RunBounded(std::function<void()> work, DWORD ms, std::function<void()> undo) {
  auto* c = new (std::nothrow) Call;
  if (c != nullptr) c->done = ::CreateEventA(nullptr, TRUE, FALSE, nullptr);
  if (c == nullptr || c->done == nullptr) {
    delete c;
    work();
    return true;
  }
  c->work = std::move(work);
  c->undo = std::move(undo);
  HANDLE thread = ::CreateThread(nullptr, 0, Run, c, 0, nullptr);
  if (thread == nullptr) {
    c->work();
    ::CloseHandle(c->done);
    delete c;
    return true;
  }
  ::CloseHandle(thread);
  bool finished = ::WaitForSingleObject(c->done, ms) == WAIT_OBJECT_0;
  if (!finished) {
    // The call may finish right now: it counts as finished unless it is marked abandoned first.
    finished = ::InterlockedCompareExchange(&c->state, kAbandoned, kRunning) == kFinished;
  }
  Release(c);
  return finished;
}

}  // namespace kq::platform::win32
