// libcups, loaded at run time: the library loads where CUPS is not installed, and only the print
// queue ports fail to open there (ELIBACC). The calls the print queue ports make, found once.
#pragma once

#include <cups/cups.h>

namespace kq::platform::posix {

struct CupsApi {
  decltype(&httpConnect2) Connect = nullptr;
  decltype(&httpClose) Close = nullptr;
  decltype(&httpSetTimeout) SetTimeout = nullptr;
  decltype(&httpGetFd) GetFd = nullptr;
  decltype(&httpGetState) GetState = nullptr;
  decltype(&httpAssembleURIf) AssembleUri = nullptr;
  decltype(&ippNewRequest) NewRequest = nullptr;
  decltype(&ippAddString) AddString = nullptr;
  decltype(&ippAddStrings) AddStrings = nullptr;
  decltype(&ippFindAttribute) FindAttribute = nullptr;
  decltype(&ippGetInteger) GetInteger = nullptr;
  decltype(&ippGetBoolean) GetBoolean = nullptr;
  decltype(&ippGetStatusCode) GetStatusCode = nullptr;
  decltype(&ippDelete) Delete = nullptr;
  decltype(&cupsDoRequest) DoRequest = nullptr;
  decltype(&cupsSendRequest) SendRequest = nullptr;
  decltype(&httpUpdate) Update = nullptr;
  decltype(&httpPeek) Peek = nullptr;
  decltype(&httpFlush) Flush = nullptr;
  decltype(&httpWrite2) Write = nullptr;
  decltype(&ippNew) NewMessage = nullptr;
  decltype(&ippRead) ReadMessage = nullptr;
  decltype(&ippLength) Length = nullptr;
  decltype(&cupsLastError) LastStatus = nullptr;
  decltype(&cupsStartDocument) StartDocument = nullptr;
  decltype(&cupsWriteRequestData) WriteData = nullptr;
  decltype(&cupsCancelJob2) CancelJob = nullptr;
  decltype(&cupsServer) Server = nullptr;
  decltype(&ippPort) Port = nullptr;
  decltype(&cupsEncryption) Encryption = nullptr;
  decltype(&cupsUser) User = nullptr;
  decltype(&cupsSetPasswordCB2) SetPasswordCallback = nullptr;
  bool loaded = false;  // every call above was found
};

// libcups.so.2's calls, looked up at the first use.
const CupsApi& Cups();
// The same table, for the tests that make libcups fail a call in the middle of a job, a fault no
// server can be made to show on cue. Never used by the library itself.
CupsApi& CupsCallsForTests();

}  // namespace kq::platform::posix
