// The Windows backend of KQ.dll: every operation is the kernel32, user32 or gdi32 call that does
// it on Windows. One file over 400 lines: the backend is one class, the Platform interface whole.
//
// Handles are the Win32 handles themselves, or the handles of the DLL's own ports (network
// connections and print queues, own_ports.h), whose calls go to their objects. A failed CreateFileA
// gives INVALID_HANDLE_VALUE, which becomes kNoHandle; Windows never hands out a null handle for an
// open file or device.
//
// Port names ("COM1".."COM9", "LPT1".."LPT4") go through their mappings (port_names.h); a target
// that names a network port or a print queue opens one (open_target.h), any other goes to
// CreateFileA as it stands.
//
// Line settings. The library reads the port's settings record, changes a few fields and writes
// it back (the DCB round trip of a serial open). The backend keeps the whole DCB of the last
// read or build, so the fields the platform seam does not model (those BuildCommDCBA sets
// besides baud, framing and flow, such as fParity, and the port's own XON/XOFF limits) reach
// SetCommState exactly as Windows made them. Like the library, this state is not guarded.
#include <windows.h>

#include <cstddef>
#include <cstring>

// windows.h maps these names to their A/W forms; here they are the platform's own operations.
#undef CreateFont
#undef DrawText

#include "platform/platform.h"
#include "platform/win32/driver_errors.h"
#include "platform/win32/open_target.h"
#include "platform/win32/own_ports.h"
#include "platform/win32/port_names.h"
#include "platform/win32/port_writes.h"

namespace kq::platform::win32 {
namespace {

static_assert(kErrorFileNotFound == ERROR_FILE_NOT_FOUND &&
              kErrorInvalidHandle == ERROR_INVALID_HANDLE && kErrorBadUnit == ERROR_BAD_UNIT &&
              kErrorDevNotExist == ERROR_DEV_NOT_EXIST && kErrorBrokenPipe == ERROR_BROKEN_PIPE &&
              kErrorDeviceNotConnected == ERROR_DEVICE_NOT_CONNECTED &&
              kErrorDeviceRemoved == ERROR_DEVICE_REMOVED);

static_assert(sizeof(OSVERSIONINFOA) == sizeof(VersionRecord) &&
              offsetof(OSVERSIONINFOA, dwPlatformId) == offsetof(VersionRecord, platform_id) &&
              offsetof(OSVERSIONINFOA, szCSDVersion) == offsetof(VersionRecord, service_pack));

// What a 9x host's printer service would report for a ready printer. A Win32 module has no way
// to the PC BIOS; the printer ports are used as the NT family uses them.
constexpr std::uint8_t kPrinterReadyStatus = 0x90;

HANDLE ToWin(Handle h) { return reinterpret_cast<HANDLE>(h); }

// Device contexts and GDI objects travel as handles too; 0 is none.
HDC Dc(Handle h) { return reinterpret_cast<HDC>(h); }
HGDIOBJ Gdi(Handle h) { return reinterpret_cast<HGDIOBJ>(h); }
template <typename T>
Handle FromGdi(T object) {
  return reinterpret_cast<Handle>(object);
}

Handle FromWin(HANDLE h) {
  return h == INVALID_HANDLE_VALUE || h == nullptr ? kNoHandle : reinterpret_cast<Handle>(h);
}

// The handle of a call, or null with ERROR_INVALID_HANDLE for "none".
HANDLE Checked(Handle h) {
  if (h == kNoHandle) ::SetLastError(ERROR_INVALID_HANDLE);
  return ToWin(h);
}

void Decode(const DCB& dcb, LineSettings* s) {
  s->baud = dcb.BaudRate;
  s->data_bits = dcb.ByteSize;
  s->parity = dcb.Parity <= SPACEPARITY ? static_cast<Parity>(dcb.Parity) : Parity::kNone;
  s->stop_bits = dcb.StopBits <= TWOSTOPBITS ? static_cast<StopBits>(dcb.StopBits) : StopBits::kOne;
  s->cts_out_flow = dcb.fOutxCtsFlow != 0;
  s->dsr_out_flow = dcb.fOutxDsrFlow != 0;
  s->xon_xoff_out = dcb.fOutX != 0;
  s->xon_xoff_in = dcb.fInX != 0;
  s->dtr_control = static_cast<std::uint8_t>(dcb.fDtrControl);
  s->rts_control = static_cast<std::uint8_t>(dcb.fRtsControl);
}

void Encode(const LineSettings& s, DCB* dcb) {
  dcb->BaudRate = s.baud;
  dcb->ByteSize = s.data_bits;
  dcb->Parity = static_cast<BYTE>(s.parity);
  dcb->StopBits = static_cast<BYTE>(s.stop_bits);
  dcb->fOutxCtsFlow = s.cts_out_flow ? 1 : 0;
  dcb->fOutxDsrFlow = s.dsr_out_flow ? 1 : 0;
  dcb->fOutX = s.xon_xoff_out ? 1 : 0;
  dcb->fInX = s.xon_xoff_in ? 1 : 0;
  dcb->fDtrControl = s.dtr_control & 3u;
  dcb->fRtsControl = s.rts_control & 3u;
}

// The DCB of the last read or build; `port` is the handle it was read from (none after a build
// from a string alone).
struct KeptRecord {
  DCB dcb{};
  HANDLE port = nullptr;
  bool valid = false;
};
KeptRecord g_kept;

class Win32Platform final : public Platform {
 public:
  Handle Open(const char* name, OpenKind kind) override {
    char target_name[kMaxTarget];
    bool mapped = false;
    if (kind != OpenKind::kPath) {
      if (!PortTarget(name, target_name, sizeof target_name, &mapped)) {
        if (::GetLastError() != ERROR_FILENAME_EXCED_RANGE) ::SetLastError(ERROR_FILE_NOT_FOUND);
        return kNoHandle;
      }
      name = target_name;
    }
    bool own = false;
    const Handle port = OpenOwnPort(name, &own);
    if (own) return port;
    // A mapping may name a file, which is then written through the file cache.
    const DWORD flags = kind == OpenKind::kSerial || mapped
                            ? FILE_ATTRIBUTE_SYSTEM
                            : FILE_FLAG_NO_BUFFERING | FILE_ATTRIBUTE_SYSTEM;
    const char* target = name != nullptr ? name : "";
    HANDLE w = ::CreateFileA(target, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, flags,
                             nullptr);
    // A port mapped to a file that is not there yet gets it made, in a folder that exists.
    if (w == INVALID_HANDLE_VALUE && mapped && ::GetLastError() == ERROR_FILE_NOT_FOUND &&
        std::strncmp(target, "\\\\.\\", 4) != 0) {
      w = ::CreateFileA(target, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_ALWAYS,
                        FILE_ATTRIBUTE_NORMAL, nullptr);
    }
    const Handle h = FromWin(w);
    if (h == kNoHandle) return h;
    // A file standing in for a device collects everything it would have received.
    if (::GetFileType(w) == FILE_TYPE_DISK) ::SetFilePointer(w, 0, nullptr, FILE_END);
    BoundWrites(w);
    return h;
  }

  bool Close(Handle h) override {
    if (OwnPortOf(h) != nullptr) return CloseOwnPort(h);
    HANDLE w = Checked(h);
    if (w == g_kept.port) g_kept.valid = false;
    if (h != kNoHandle) ForgetWrites(w);
    return h != kNoHandle && ::CloseHandle(w) != 0;
  }

  // Writes end when the device has taken nothing for two seconds (port_writes.h).
  std::uint32_t Write(Handle h, const std::uint8_t* data, std::uint32_t count) override {
    if (OwnPort* p = OwnPortOf(h)) return count == 0 ? 0 : p->Write(data, count);
    if (Checked(h) == nullptr || count == 0) return 0;
    return BoundedWrite(ToWin(h), data, count);
  }

  // After a write that ended on the bound the device is not taking data: FlushFileBuffers, which
  // has no timeout, would wait for it for ever.
  bool Flush(Handle h) override {
    if (OwnPort* p = OwnPortOf(h)) return p->Flush();
    if (Checked(h) == nullptr) return false;
    if (WritesStalled(ToWin(h))) {
      ::SetLastError(ERROR_TIMEOUT);
      return false;
    }
    return ::FlushFileBuffers(ToWin(h)) != 0;
  }

  std::uint32_t Read(Handle h, std::uint8_t* buffer, std::uint32_t count) override {
    if (OwnPort* p = OwnPortOf(h)) return count == 0 ? 0 : p->Read(buffer, count);
    DWORD read = 0;
    if (Checked(h) == nullptr || count == 0) return 0;
    ::ReadFile(ToWin(h), buffer, count, &read, nullptr);
    return read;
  }

  bool GetLineSettings(Handle h, LineSettings* settings) override {
    if (OwnPort* p = OwnPortOf(h)) return settings != nullptr && p->GetSettings(settings);
    if (Checked(h) == nullptr || settings == nullptr) return false;
    DCB dcb{};
    dcb.DCBlength = sizeof dcb;
    if (::GetCommState(ToWin(h), &dcb) == 0) return false;
    g_kept = {dcb, ToWin(h), true};
    Decode(dcb, settings);
    return true;
  }

  bool BuildLineSettings(const char* text, LineSettings* settings) override {
    if (settings == nullptr) return false;
    DCB dcb = g_kept.valid ? g_kept.dcb : DCB{};
    dcb.DCBlength = sizeof dcb;
    Encode(*settings, &dcb);
    if (::BuildCommDCBA(text != nullptr ? text : "", &dcb) == 0) return false;
    g_kept.dcb = dcb;
    g_kept.valid = true;
    Decode(dcb, settings);
    return true;
  }

  bool SetLineSettings(Handle h, const LineSettings& settings) override {
    if (OwnPort* p = OwnPortOf(h)) return p->SetSettings(settings);
    HANDLE w = Checked(h);
    if (w == nullptr) return false;
    DCB dcb{};
    dcb.DCBlength = sizeof dcb;
    if (g_kept.valid && (g_kept.port == w || g_kept.port == nullptr)) {
      dcb = g_kept.dcb;
    } else if (::GetCommState(w, &dcb) == 0) {
      return false;
    }
    Encode(settings, &dcb);
    g_kept = {dcb, w, true};
    if (::SetCommState(w, &dcb) == 0) return false;
    LineSpeedChanged(w, dcb.BaudRate);
    return true;
  }

  // An own port's reads return at once already; its queues are its own.
  bool SetReadsImmediate(Handle h) override {
    if (OwnPortOf(h) != nullptr) return true;
    HANDLE w = Checked(h);
    if (w == nullptr) return false;
    COMMTIMEOUTS timeouts{};
    const bool read = ::GetCommTimeouts(w, &timeouts) != 0;
    // With the interval at MAXDWORD and both total fields 0, a read returns at once with what
    // has arrived. The other fields (the write bound among them) go back as the port had them.
    timeouts.ReadIntervalTimeout = MAXDWORD;
    return ::SetCommTimeouts(w, &timeouts) != 0 && read;
  }

  bool SetQueueSizes(Handle h, std::uint32_t in_size, std::uint32_t out_size) override {
    if (OwnPortOf(h) != nullptr) return true;
    return Checked(h) != nullptr && ::SetupComm(ToWin(h), in_size, out_size) != 0;
  }

  bool Purge(Handle h, std::uint32_t flag) override {
    if (OwnPort* p = OwnPortOf(h)) return p->Purge(flag);
    return Checked(h) != nullptr && ::PurgeComm(ToWin(h), flag) != 0;
  }

  bool GetLineStatus(Handle h, LineStatus* status) override {
    if (OwnPort* p = OwnPortOf(h)) return status != nullptr && p->Status(status);
    if (Checked(h) == nullptr || status == nullptr) return false;
    DWORD errors = 0;
    COMSTAT stat{};
    if (::ClearCommError(ToWin(h), &errors, &stat) == 0) return false;
    status->flags = (stat.fCtsHold ? 1u << 0 : 0u) | (stat.fDsrHold ? 1u << 1 : 0u) |
                    (stat.fRlsdHold ? 1u << 2 : 0u) | (stat.fXoffHold ? 1u << 3 : 0u) |
                    (stat.fXoffSent ? 1u << 4 : 0u) | (stat.fEof ? 1u << 5 : 0u) |
                    (stat.fTxim ? 1u << 6 : 0u) | (static_cast<std::uint32_t>(stat.fReserved) << 7);
    status->in_queue = stat.cbInQue;
    status->out_queue = stat.cbOutQue;
    return true;
  }

  bool GetModemLines(Handle h, std::uint32_t* lines) override {
    if (OwnPort* p = OwnPortOf(h)) return lines != nullptr && p->ModemLines(lines);
    if (Checked(h) == nullptr || lines == nullptr) return false;
    DWORD value = 0;
    if (::GetCommModemStatus(ToWin(h), &value) == 0) return false;
    *lines = value;
    return true;
  }

  // The line function codes are the EscapeCommFunction codes (SETXOFF 1 .. CLRBREAK 9).
  int LineFunction(Handle h, int code) override {
    if (OwnPort* p = OwnPortOf(h)) return p->Function(code);
    if (Checked(h) == nullptr) return 0;
    return ::EscapeCommFunction(ToWin(h), static_cast<DWORD>(code));
  }

  // A name that opens a device or a pipe instead of a disk file is refused.
  Handle OpenFile(const char* path) override {
    const HANDLE h = ::CreateFileA(path != nullptr ? path : "", GENERIC_READ, 0, nullptr,
                                   OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return kNoHandle;
    if (::GetFileType(h) != FILE_TYPE_DISK) {
      ::CloseHandle(h);
      ::SetLastError(ERROR_ACCESS_DENIED);
      return kNoHandle;
    }
    return FromWin(h);
  }

  bool FileSize(Handle h, std::uint64_t* size) override {
    if (Checked(h) == nullptr || size == nullptr) return false;
    LONG high = 0;
    const DWORD low = ::SetFilePointer(ToWin(h), 0, &high, FILE_END);
    if (low == INVALID_SET_FILE_POINTER && ::GetLastError() != NO_ERROR) return false;
    *size = (static_cast<std::uint64_t>(static_cast<DWORD>(high)) << 32) | low;
    return true;
  }

  std::uint32_t ReadAt(Handle h, std::uint64_t offset, std::uint8_t* buffer,
                       std::uint32_t count) override {
    if (Checked(h) == nullptr || buffer == nullptr) return 0;
    LONG high = static_cast<LONG>(offset >> 32);
    const DWORD low =
        ::SetFilePointer(ToWin(h), static_cast<LONG>(offset & 0xFFFFFFFFu), &high, FILE_BEGIN);
    if (low == INVALID_SET_FILE_POINTER && ::GetLastError() != NO_ERROR) return 0;
    DWORD read = 0;
    ::ReadFile(ToWin(h), buffer, count, &read, nullptr);
    return read;
  }

  std::uint32_t TickCount() override { return ::GetTickCount(); }

  SystemTime GetSystemTime() override {
    SYSTEMTIME st{};
    ::GetSystemTime(&st);
    SystemTime t;
    t.year = st.wYear;
    t.month = st.wMonth;
    t.day_of_week = st.wDayOfWeek;
    t.day = st.wDay;
    t.hour = st.wHour;
    t.minute = st.wMinute;
    t.second = st.wSecond;
    t.millisecond = st.wMilliseconds;
    return t;
  }

  // The record is laid out as OSVERSIONINFOA; its size field is the caller's.
  bool GetVersion(VersionRecord* record) override {
    if (record == nullptr) return false;
    return ::GetVersionExA(reinterpret_cast<OSVERSIONINFOA*>(record)) != 0;
  }

  std::uint32_t LastError() override { return ::GetLastError(); }

  // The 9x family's printer service (interrupt 17h) cannot be called from a Win32 module: the
  // printer ports are used as on the NT family, ready at every query and printing nothing.
  std::uint8_t ParallelStatus(int) override { return kPrinterReadyStatus; }
  std::uint8_t ParallelPrint(int, std::uint8_t) override { return 0; }

  Handle OpenControlDevice(const char* name) override {
    return FromWin(::CreateFileA(name != nullptr ? name : "", 0, 0, nullptr, CREATE_NEW,
                                 FILE_FLAG_DELETE_ON_CLOSE, nullptr));
  }

  bool DeviceControl(Handle h, std::uint32_t code, const void* in, std::uint32_t in_size, void* out,
                     std::uint32_t out_size, std::uint32_t* returned) override {
    if (Checked(h) == nullptr) return false;
    DWORD count = 0;
    const BOOL ok = ::DeviceIoControl(ToWin(h), code, const_cast<void*>(in), in_size, out, out_size,
                                      &count, nullptr);
    if (returned != nullptr) *returned = count;
    return ok != 0;
  }

  bool DeviceGone(std::uint32_t error) override { return DriverGone(error); }

  // --- drawing: the GDI and user32 calls ---------------------------------------------------
  Handle GetScreenContext() override { return FromGdi(::GetWindowDC(nullptr)); }
  bool ReleaseScreenContext(Handle context) override {
    return context != kNoHandle && ::ReleaseDC(nullptr, Dc(context)) == 1;
  }
  Handle CreateMemoryContext(Handle compatible) override {
    return FromGdi(::CreateCompatibleDC(Dc(compatible)));
  }
  bool DeleteContext(Handle context) override {
    return context != kNoHandle && ::DeleteDC(Dc(context)) != 0;
  }

  // Every other parameter of the font is 0: the engine's defaults.
  Handle CreateFont(const FontRequest& r) override {
    return FromGdi(::CreateFontA(r.height, r.width, 0, 0, r.weight, 0, 0, 0,
                                 static_cast<DWORD>(r.charset), 0, 0, 0, 0,
                                 r.face != nullptr ? r.face : ""));
  }
  Handle CreateBitmap(Handle context, int width, int height) override {
    return FromGdi(::CreateCompatibleBitmap(Dc(context), width, height));
  }
  Handle CreateRectRegion(const Rect& r) override {
    return FromGdi(::CreateRectRgn(r.left, r.top, r.right, r.bottom));
  }
  Handle SelectObject(Handle context, Handle object) override {
    const HGDIOBJ displaced = ::SelectObject(Dc(context), Gdi(object));
    return displaced == HGDI_ERROR ? kNoHandle : FromGdi(displaced);
  }
  bool SelectClipRegion(Handle context, Handle region) override {
    return ::SelectClipRgn(Dc(context), static_cast<HRGN>(Gdi(region))) != ERROR;
  }
  bool DeleteObject(Handle object) override {
    return object != kNoHandle && ::DeleteObject(Gdi(object)) != 0;
  }

  // CLR_INVALID, the failure of both, is kInvalidColour.
  Colour SetTextColour(Handle context, Colour colour) override {
    return ::SetTextColor(Dc(context), colour);
  }
  Colour SetBackgroundColour(Handle context, Colour colour) override {
    return ::SetBkColor(Dc(context), colour);
  }
  bool DrawText(Handle context, int x, int y, const char* text, int length) override {
    return ::TextOutA(Dc(context), x, y, text != nullptr ? text : "", length) != 0;
  }
  bool MeasureText(Handle context, const char* text, int length, int* cx, int* cy) override {
    SIZE size{};
    if (::GetTextExtentPoint32A(Dc(context), text != nullptr ? text : "", length, &size) == 0) {
      return false;
    }
    *cx = size.cx;
    *cy = size.cy;
    return true;
  }
  Colour GetPixel(Handle context, int x, int y) override { return ::GetPixel(Dc(context), x, y); }
  bool DrawEdge(Handle context, const Rect& r, int edge, int sides) override {
    RECT rect{r.left, r.top, r.right, r.bottom};
    return ::DrawEdge(Dc(context), &rect, static_cast<UINT>(edge), static_cast<UINT>(sides)) != 0;
  }

  // --- screen ------------------------------------------------------------------------------
  int ScreenWidth() override { return ::GetSystemMetrics(SM_CXSCREEN); }
  int ScreenHeight() override { return ::GetSystemMetrics(SM_CYSCREEN); }
  bool GetCursorPosition(int* x, int* y) override {
    POINT point{};
    if (::GetCursorPos(&point) == 0) return false;
    *x = point.x;
    *y = point.y;
    return true;
  }
};

}  // namespace
}  // namespace kq::platform::win32

namespace kq::platform {

Platform& DefaultPlatform() {
  static win32::Win32Platform instance;
  return instance;
}

}  // namespace kq::platform
