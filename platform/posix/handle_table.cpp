// The fixed handle table. The low bits of a handle are its index; the bits above are a serial
// number that keeps a stale handle from naming a later entry in the same place.
#include "platform/posix/handle_table.h"

#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/posix/posix_backend.h"

namespace kq::platform::posix {
namespace {

constexpr int kTableSize = 64;  // power of two: the low bits of a handle are its index

Entry g_table[kTableSize];
std::uint32_t g_next_serial = 1;

}  // namespace

Entry* Find(Handle h) {
  if (h <= 0) return nullptr;
  Entry& e = g_table[static_cast<std::uintptr_t>(h) % kTableSize];
  return e.handle == h ? &e : nullptr;
}

Entry* FindOrFail(Handle h) {
  Entry* e = Find(h);
  if (e == nullptr) SetLastError(EBADF);
  return e;
}

Entry* FindTerminal(Handle h) {
  Entry* e = FindOrFail(h);
  if (e != nullptr && !e->kind->terminal) {
    SetLastError(ENOTTY);
    return nullptr;
  }
  return e;
}

Handle AddEntry(int fd, const HandleKind& kind) {
  for (int i = 0; i < kTableSize; ++i) {
    Entry& e = g_table[i];
    if (e.handle != kNoHandle) continue;
    e = Entry{};
    e.handle = static_cast<Handle>(static_cast<std::uintptr_t>(g_next_serial++) * kTableSize +
                                   static_cast<std::uintptr_t>(i));
    if (g_next_serial > (UINT32_MAX >> 8)) g_next_serial = 1;
    e.fd = fd;
    e.kind = &kind;
    struct stat st {};
    if (fstat(fd, &st) == 0) {
      e.device = DeviceId{static_cast<std::uint64_t>(st.st_dev),
                          static_cast<std::uint64_t>(st.st_ino), true};
    }
    e.stall = RecallStall(e.device);
    return e.handle;
  }
  close(fd);
  SetLastError(EMFILE);
  return kNoHandle;
}

bool CloseEntry(Entry* e) {
  if (e->kind->closing != nullptr) e->kind->closing(*e);
  RememberStall(e->device, e->stall);
  const int closing_error = e->close_error;
  int rc = close(e->fd);
  int error = errno;
  *e = Entry{};
  if (closing_error != 0) {
    SetLastError(closing_error);
    return false;
  }
  // Linux releases the descriptor even when close reports EINTR.
  if (rc != 0 && error != EINTR) {
    SetLastError(error);
    return false;
  }
  return true;
}

}  // namespace kq::platform::posix
