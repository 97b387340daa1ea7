#include "exports/library_state.h"

#include "port/port_table.h"
#include "port/timing.h"
#include "port/transfer.h"

namespace kq {

void ResetLibraryState() {
  port::ResetState();
  port::ClearBlockCheck();
  port::ResetTimingState();
}

}  // namespace kq
