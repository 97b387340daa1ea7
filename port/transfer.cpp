// Sending and reading bytes, with the block check every send keeps.
#include "port/transfer.h"

#include <cstring>

#include "include/kq.h"
#include "port/port_table.h"

namespace kq::port {
namespace {

std::uint8_t g_block_check = 0;

// What a send opens a closed port with in open-per-call mode.
constexpr char kOpenPerCallSettings[] = "9600,N,8,1";

// Sends that probe a parallel port first: KQSendPort skips slot 13, which may hold a device
// opened by path; KQSendByte probes it as LPT4.
bool PrinterNotReady(int port, int last_probed) {
  return port >= kFirstParallelPort && port <= last_probed && KQIsLpt(port - 9) != kPrinterReady;
}

void OpenForCall(int port) {
  if (State().open_per_call != 0) KQOpenPort(port, kOpenPerCallSettings);
}

void CloseAfterCall(int port) {
  if (State().open_per_call != 0) KQClosePort(port);
}

}  // namespace

std::uint8_t BlockCheck() { return g_block_check; }
void ClearBlockCheck() { g_block_check = 0; }
void FoldIntoBlockCheck(const std::uint8_t* data, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) g_block_check ^= data[i];
}

}  // namespace kq::port

using namespace kq::port;

extern "C" int KQSendPort(int port, const unsigned char* data, int count) {
  if (PrinterNotReady(port, kPathSlot - 1)) return 0;
  if (!IsPortIndex(port)) return 0;
  OpenForCall(port);
  // A missing buffer or a negative count sends nothing, as a count of 0 does.
  const std::uint32_t n = (data == nullptr || count < 0) ? 0 : static_cast<std::uint32_t>(count);
  FoldIntoBlockCheck(data, n);
  kq::platform::Platform& p = kq::platform::Get();
  const kq::platform::Handle h = SlotHandle(port);
  const std::uint32_t written = p.Write(h, data, n);
  p.Flush(h);
  CloseAfterCall(port);
  return static_cast<int>(written);
}

extern "C" int KQSendByte(int port, int value) {
  if (PrinterNotReady(port, kPathSlot)) return 0;
  if (!IsPortIndex(port)) return 0;
  OpenForCall(port);
  const std::uint8_t byte = static_cast<std::uint8_t>(value);
  kq::platform::Platform& p = kq::platform::Get();
  const kq::platform::Handle h = SlotHandle(port);
  const std::uint32_t written = p.Write(h, &byte, 1);
  FoldIntoBlockCheck(&byte, 1);
  p.Flush(h);
  CloseAfterCall(port);
  return static_cast<int>(written);
}

extern "C" int KQSendStr(int port, const char* text) {
  const std::size_t length = text == nullptr ? 0 : std::strlen(text);
  if (!IsPortIndex(port)) return 0;
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text);
  const std::uint32_t written =
      kq::platform::Get().Write(SlotHandle(port), bytes, static_cast<std::uint32_t>(length));
  FoldIntoBlockCheck(bytes, length);
  return static_cast<int>(written);
}

extern "C" int KQReadByte(int port) {
  if (!IsPortIndex(port)) return -1;
  std::uint8_t byte = 0;
  return kq::platform::Get().Read(SlotHandle(port), &byte, 1) == 1 ? byte : -1;
}

extern "C" int KQReadPort(int port, unsigned char* buffer, int count) {
  if (!IsPortIndex(port)) return 0;
  const std::uint32_t n = (buffer == nullptr || count < 0) ? 0 : static_cast<std::uint32_t>(count);
  return static_cast<int>(kq::platform::Get().Read(SlotHandle(port), buffer, n));
}

extern "C" int KQReadStr(int port, char* buffer) {
  const std::size_t length = buffer == nullptr ? 0 : std::strlen(buffer);
  if (!IsPortIndex(port)) return 0;
  return static_cast<int>(kq::platform::Get().Read(SlotHandle(port),
                                                   reinterpret_cast<std::uint8_t*>(buffer),
                                                   static_cast<std::uint32_t>(length)));
}

extern "C" int KQPurgeComm(int port) {
  if (!IsPortIndex(port)) return 0;
  kq::platform::Platform& p = kq::platform::Get();
  const kq::platform::Handle h = SlotHandle(port);
  p.Purge(h, kq::platform::kPurgeTxAbort);
  p.Purge(h, kq::platform::kPurgeRxAbort);
  p.Purge(h, kq::platform::kPurgeTxClear);
  return p.Purge(h, kq::platform::kPurgeRxClear) ? 1 : 0;
}
