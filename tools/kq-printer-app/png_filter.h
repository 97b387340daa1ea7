// PNG documents, read here rather than by PAPPL's own reader: PAPPL 1.3's reader turns a
// one-bit PNG into black and never finishes a job whose PNG is damaged. The picture goes to
// PAPPL's image placement (papplJobFilterImage) and from there to the drivers.
#pragma once

#include <pappl/pappl.h>

namespace kqapp {

// Registered for the drivers' own format, which PAPPL tries before its own filters.
void AddPngFilter(pappl_system_t* system, const char* driver_format);

}  // namespace kqapp
