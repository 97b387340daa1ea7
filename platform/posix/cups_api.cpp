// Finds libcups and its calls at the first print queue port.
#include "platform/posix/cups_api.h"

#include <dlfcn.h>

namespace kq::platform::posix {
namespace {

// Fills one process-wide table of libcups function pointers through dlopen and dlsym on first use;
// Cups() hands it out read-only, and `loaded` tells whether it can be used.
constexpr char kLibrary[] = "libcups.so.2";

// F is deduced from the table's field, so the pointer gets the type cups.h declares; dlsym checks
// no signature.
template <typename F>
bool Load(void* library, const char* name, F* out) {
  *out = reinterpret_cast<F>(dlsym(library, name));
  return *out != nullptr;
}

}  // namespace

CupsApi& CupsCallsForTests() {
  // Runs once, even when threads race here; a failed load is kept too, until the process ends.
  static CupsApi api = [] {
    CupsApi a;
    // The handle is never closed, since the pointers must stay valid.
    void* l = dlopen(kLibrary, RTLD_NOW | RTLD_LOCAL);
    if (l == nullptr) return a;
    // The chain stops at the first missing name: without httpGetFd, Connect, Close and SetTimeout
    // are set, the rest stay null and `loaded` is false.
    a.loaded =
        Load(l, "httpConnect2", &a.Connect) && Load(l, "httpClose", &a.Close) &&
        Load(l, "httpSetTimeout", &a.SetTimeout) && Load(l, "httpGetFd", &a.GetFd) &&
        Load(l, "httpGetState", &a.GetState) && Load(l, "httpAssembleURIf", &a.AssembleUri) &&
        Load(l, "ippNewRequest", &a.NewRequest) && Load(l, "ippAddString", &a.AddString) &&
        Load(l, "ippAddStrings", &a.AddStrings) && Load(l, "ippFindAttribute", &a.FindAttribute) &&
        Load(l, "ippGetInteger", &a.GetInteger) && Load(l, "ippGetBoolean", &a.GetBoolean) &&
        Load(l, "ippGetStatusCode", &a.GetStatusCode) && Load(l, "ippDelete", &a.Delete) &&
        Load(l, "cupsDoRequest", &a.DoRequest) && Load(l, "cupsSendRequest", &a.SendRequest) &&
        Load(l, "httpUpdate", &a.Update) && Load(l, "httpPeek", &a.Peek) &&
        Load(l, "httpFlush", &a.Flush) && Load(l, "httpWrite2", &a.Write) &&
        Load(l, "ippNew", &a.NewMessage) && Load(l, "ippRead", &a.ReadMessage) &&
        Load(l, "ippLength", &a.Length) && Load(l, "cupsLastError", &a.LastStatus) &&
        Load(l, "cupsStartDocument", &a.StartDocument) &&
        Load(l, "cupsWriteRequestData", &a.WriteData) && Load(l, "cupsCancelJob2", &a.CancelJob) &&
        Load(l, "cupsServer", &a.Server) && Load(l, "ippPort", &a.Port) &&
        Load(l, "cupsEncryption", &a.Encryption) && Load(l, "cupsUser", &a.User) &&
        Load(l, "cupsSetPasswordCB2", &a.SetPasswordCallback);
    return a;
  }();
  return api;
}

// Same object, so a pointer replaced by a test takes effect here.
const CupsApi& Cups() { return CupsCallsForTests(); }

}  // namespace kq::platform::posix
