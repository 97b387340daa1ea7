// Calls that may never come back (the spooler of a shared printer whose server stopped answering)
// made on a thread of their own, waited for no longer than their bound: the caller goes on, and a
// call still running then finishes by itself.
#pragma once

#include <windows.h>

#include <functional>

namespace kq::platform::win32 {

// Runs `work` on a thread of its own and waits up to `ms` for it; true when it finished. A call
// that has not finished is left to run; when it does, `undo` (if any) runs after it on its thread,
// to give back what the call got for a caller that is no longer there. Both must own what they use.
// Without a thread to be had, `work` runs on the caller's thread.
bool RunBounded(std::function<void()> work, DWORD ms, std::function<void()> undo = {});

}  // namespace kq::platform::win32
