/*
 * Gives out one process-wide mutex, made on the first call.
 */
#include "tools/kq-printer-app/library.h"

namespace kqapp {

std::mutex& LibraryLock() {
  static std::mutex lock;
  return lock;
}

}  // namespace kqapp
