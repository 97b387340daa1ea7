// The serial line status record that GetComErr refreshes and reads.
#pragma once

namespace kq::port {

// Forgets the last refreshed line status record (all fields back to zero).
void ResetLineStatus();

}  // namespace kq::port
