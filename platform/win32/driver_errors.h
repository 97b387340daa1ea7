// The Win32 errors a driver's control device gives once the driver behind it has gone: stopped,
// unloaded, or its device removed. A handle that gives one of them is dead and is opened afresh;
// any other error is the driver's answer to the request (ERROR_NOT_READY included: a driver says
// "not ready" of a drawer it still serves) and the handle stays. Kept free of windows.h, with
// the numbers of winerror.h, so that the rule is also built and tested where there is no Windows.
#pragma once

#include <cstdint>

namespace kq::platform::win32 {

inline constexpr std::uint32_t kErrorFileNotFound = 2;  // the device object no longer exists
inline constexpr std::uint32_t kErrorInvalidHandle = 6;
inline constexpr std::uint32_t kErrorBadUnit = 20;  // the system cannot find the device
inline constexpr std::uint32_t kErrorDevNotExist = 55;
inline constexpr std::uint32_t kErrorBrokenPipe = 109;
inline constexpr std::uint32_t kErrorDeviceNotConnected = 1167;
inline constexpr std::uint32_t kErrorDeviceRemoved = 1617;

constexpr bool DriverGone(std::uint32_t error) {
  return error == kErrorFileNotFound || error == kErrorInvalidHandle || error == kErrorBadUnit ||
         error == kErrorDevNotExist || error == kErrorBrokenPipe ||
         error == kErrorDeviceNotConnected || error == kErrorDeviceRemoved;
}

}  // namespace kq::platform::win32
