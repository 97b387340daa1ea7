// The VFD model with a clock of the caller's choosing, for tests of its clock display.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "tools/kqemu/devices/device.h"

namespace kqemu {

// `seconds` is a monotonic second counter that drives the display's clock.
std::unique_ptr<Device> MakeVfdWithClock(Log* log, std::function<std::int64_t()> seconds);

}  // namespace kqemu
