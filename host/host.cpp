// Host queries.
#include "include/kq.h"
#include "raster/bmp_reader.h"

extern "C" {

// The library reaches no network adapter: what callers get under this name is the row buffer of
// the bitmap reader, holding whatever row the last bitmap call left there.
unsigned char* GetMACaddress(void) { return kq::raster::RowBuffer(); }

}  // extern "C"
