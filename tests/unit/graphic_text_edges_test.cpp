// KQ3GPrn at the edges of what it scans: the colour JGetRgb reports is that of the last pixel
// scanned, white included, and ink that overhangs the text's cell below its last band is not
// printed.
#include <string>

#include "raster/raster_buffer.h"
#include "tests/support/kq_test.h"

namespace kq::test {
namespace {

class GraphicTextEdges : public Com1Test {};

TEST_F(GraphicTextEdges, TheColourOfTheLastScannedPixelIsReportedWhiteOrBlack) {
  // One character 8 wide and 16 high: the last pixel scanned is its bottom-right one.
  struct Case {
    const char* what;
    bool last_inked;
    int component;
  };
  for (const Case& c : {Case{"ink", true, 255}, Case{"background", false, 0}}) {
    SCOPED_TRACE(c.what);
    const bool last_inked = c.last_inked;
    fake.ink = [last_inked](char, int gx, int gy) {
      const bool last = gx == 7 && gy == 15;
      return last ? last_inked : !last_inked;  // every other pixel the other colour
    };
    ClearWrites("COM1");
    EXPECT_EQ(KQ3GPrn("", 16, "*", 1), 2);
    for (int which = 1; which <= 3; ++which) EXPECT_EQ(JGetRgb(which), c.component) << which;
  }
}

TEST_F(GraphicTextEdges, InkBelowTheCellIsNotPrintedInTheLastBand) {
  // Boxes 10 wide and 20 high, inked 4 rows further down: the third band holds rows 16..19 of
  // the cell only.
  fake.overhang_rows = 4;
  EXPECT_EQ(KQ3GPrn("", 20, "##", 1), 3);
  const std::vector<Bytes> w = WritesTo("COM1");
  ASSERT_EQ(w.size(), 9u);
  EXPECT_EQ(w[7], Bytes(20, 0xF0));
  EXPECT_EQ(GetD304(2, 0), 0xF0);
  EXPECT_EQ(GetD304(2, 19), 0xF0);
}

}  // namespace
}  // namespace kq::test
