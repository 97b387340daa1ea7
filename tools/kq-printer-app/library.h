// The library keeps its state process-wide and its calls must not overlap, while PAPPL prints
// each printer's jobs and answers its clients on threads of their own: every call into the
// library goes through this one lock.
#pragma once

#include <mutex>

namespace kqapp {

std::mutex& LibraryLock();

}  // namespace kqapp
