// The library's process-wide state as a whole.
#pragma once

namespace kq {

// Puts every subsystem's state back to its load-time value, as if the module had just been
// loaded. Ports are forgotten, not closed. Not exported: tests use it between cases.
void ResetLibraryState();

}  // namespace kq
