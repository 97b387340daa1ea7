// The PAPPL drivers, one per printer family: their capabilities (width, resolution, roll
// media), the raster callbacks that print a page with the family's bit-image calls, and the
// text/plain filter that prints text as the family's text.
#pragma once

#include <pappl/pappl.h>

#include <vector>

namespace kqapp {

// The format PAPPL hands the drivers' own filters (text, PNG); never printed as it is.
constexpr const char* kDriverFormat = "application/octet-stream";

std::vector<pappl_pr_driver_t>& DriverList();
bool DriverCallback(pappl_system_t* system, const char* driver_name, const char* device_uri,
                    const char* device_id, pappl_pr_driver_data_t* data, ipp_t** attrs,
                    void* cbdata);
const char* AutoAddCallback(const char* device_info, const char* device_uri, const char* device_id,
                            void* data);
// Adds the text/plain filter and its detection to the system.
void AddTextFilter(pappl_system_t* system);

}  // namespace kqapp
