// The command table: every command this printer reads, one row each, with the bytes it starts
// with, its fixed parameter bytes, the rule for what follows them (devices/command_reader.h),
// its handler and what it does. A command that starts as none of these is not understood.
#include "tools/kqemu/devices/escpos/escpos_printer.h"

namespace kqemu::escpos {
namespace {

using P = EscposPrinter;
// The ASCII space has a name here because it is the second byte of a command: 1B 20 n sets the
// character spacing, so the space after ESC is not text to print.
constexpr std::uint8_t kSp = 0x20;

// Builds the row of a two-byte command that starts with ESC. `params` counts the fixed bytes
// alone, never those the tail rule works out, but it does include the bytes that rule reads. ESC *
// has 3 (m nL nH): with m = 33, nL = 100 and nH = 0 the tail is 100 columns of 3 bytes, so the
// command is 2 + 3 + 300 = 305 bytes long.
Row Esc(std::uint8_t b, std::uint8_t params, Handler h, const char* meaning,
        Tail tail = Tail::kNone) {
  // The third prefix byte is a filler, and the size of 2 says that it is not part of the command.
  // A handler given the command's bytes therefore finds the first parameter at index 2, which is
  // where CodeTable and International read their n.
  return {{kEsc, b, 0}, 2, params, tail, h, meaning};
}
// The same for GS. A row that names no tail ends with its fixed bytes, so GS L with 2 parameters
// is always 4 bytes long. GS V needs its tail because m decides the length: 3 bytes for m = 0, 4
// for m = 66, whose feed byte would otherwise be read as the start of what follows.
Row Gs(std::uint8_t b, std::uint8_t params, Handler h, const char* meaning,
       Tail tail = Tail::kNone) {
  // Where a two-byte row shares its start with a three-byte one, its parameters include the byte
  // that the longer prefix takes in. GS ( has 3 and GS ( L has 2, so with pL = 5 and pH = 0 both
  // come to 10 bytes. GS 8 with 5 and GS 8 L with 4 agree in the same way.
  return {{kGs, b, 0}, 2, params, tail, h, meaning};
}
// The same for FS. The count is a single byte, so up to 255 fixed bytes fit without a tail: FS 2
// simply lists its 74 and is 76 bytes long.
Row Fs(std::uint8_t b, std::uint8_t params, Handler h, const char* meaning,
       Tail tail = Tail::kNone) {
  return {{kFs, b, 0}, 2, params, tail, h, meaning};
}
// Builds the row of a command known only by its third byte. The tail has no default here and comes
// before the handler, so a row must name it even when nothing follows, as FS g 2 does with kNone.
Row Three(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t params, Tail tail, Handler h,
          const char* meaning) {
  // With a prefix of 3 the first parameter moves to index 3 of the command. For GS v 0 the last
  // four of the five parameters give the size: x = 48 and y = 10 make 3 + 5 + 480 = 488 bytes.
  return {{a, b, c}, 3, params, tail, h, meaning};
}
// Builds the row of a lone control byte, which is complete as soon as it arrives. Its rows share
// one handler, so the byte itself is what tells them apart.
Row One(std::uint8_t b, Handler h, const char* meaning) {
  return {{b, 0, 0}, 1, 0, Tail::kNone, h, meaning};
}
// Builds the row of a DLE command, with the handler and the one parameter already filled in. Under
// kRealTime that parameter sets the length: DLE EOT 1 is 3 bytes, DLE EOT 7 is 4, DLE DC4 1 is 5
// and DLE DC4 8 is 10.
Row Dle(std::uint8_t b, Tail tail, const char* meaning) {
  return {{kDle, b, 0}, 2, 1, tail, &P::RealTimeRead, meaning};
}

}  // namespace

// Gives the printer's whole command set. A new row needs its exact length even if it goes to Skip:
// a count too small leaves data bytes to be read as text or commands, and one too large swallows
// the start of what follows.
const std::vector<Row>& CommandTable() {
  // Built on the first call and kept until the program ends, so references and pointers to its
  // rows stay valid.
  static const std::vector<Row> rows = {
      // Text and layout (text.cpp)
      One(kLf, &P::LineControl, "print the line and feed the line spacing"),
      One(kCr, &P::LineControl, "carriage return: nothing, the line ends at LF"),
      One(kHt, &P::LineControl, "move to the next tab stop"),
      One(kFf, &P::LineControl, "print the line"),
      One(kCan, &P::LineControl, "cancel the line gathered so far"),
      Esc('@', 0, &P::Reset, "initialise: every setting back to its default"),
      Esc('!', 1, &P::PrintMode, "print mode: font B, bold, double height and width, underline"),
      Gs('!', 1, &P::PrintMode, "character size: width and height 1 to 8"),
      Esc('E', 1, &P::TextStyle, "bold on or off"),
      Esc('G', 1, &P::TextStyle, "double-strike on or off (printed bold)"),
      Esc('-', 1, &P::TextStyle, "underline: off, 1 or 2 dots"),
      Esc('M', 1, &P::TextStyle, "font A or B"),
      Esc(kSp, 1, &P::TextStyle, "right-side character spacing"),
      Esc('{', 1, &P::TextStyle, "upside-down printing on or off"),
      Esc('V', 1, &P::TextStyle, "90 degree rotation on or off"),
      Gs('B', 1, &P::TextStyle, "white on black on or off"),
      Esc('2', 0, &P::LineSpacing, "default line spacing"),
      Esc('3', 1, &P::LineSpacing, "line spacing n dots"),
      Esc('a', 1, &P::Layout, "justification: left, centre, right"),
      Gs('L', 2, &P::Layout, "left margin"),
      Gs('W', 2, &P::Layout, "print area width"),
      Esc('$', 2, &P::Position, "absolute print position"),
      Esc('\\', 2, &P::Position, "relative print position"),
      Esc('D', 0, &P::TabStops, "tab stops, up to a 00", Tail::kTabs),
      Fs('&', 0, &P::KanjiMode, "Kanji mode on"),
      Fs('.', 0, &P::KanjiMode, "Kanji mode off"),
      // Code tables (code_tables.cpp)
      Esc('t', 1, &P::CodeTable, "character code table"),
      Esc('R', 1, &P::International, "international character set"),
      // Images (images.cpp)
      Esc('*', 3, &P::BitImage, "bit image: m nL nH and the columns", Tail::kColumnBytes),
      Three(kGs, 'v', '0', 5, Tail::kRasterBytes, &P::RasterImage, "raster image"),
      Three(kGs, '(', 'L', 2, Tail::kWord, &P::GraphicsParenthesized, "graphics: store, print"),
      Three(kGs, '8', 'L', 4, Tail::kLong, &P::GraphicsLong, "graphics, 32-bit length"),
      Gs('*', 2, &P::Skip, "define a downloaded bit image", Tail::kDownload),
      Fs('q', 1, &P::Skip, "define NV bit images", Tail::kImages),
      // Symbols (symbols.cpp)
      Gs('H', 1, &P::BarcodeSetting, "barcode text above, below"),
      Gs('f', 1, &P::BarcodeSetting, "barcode text font"),
      Gs('h', 1, &P::BarcodeSetting, "barcode height"),
      Gs('w', 1, &P::BarcodeSetting, "barcode module width"),
      Gs('k', 1, &P::Barcode, "barcode: m, then data to a 00 or counted", Tail::kSymbol),
      Three(kGs, '(', 'k', 2, Tail::kWord, &P::Symbol, "QR code and PDF417"),
      Esc('Z', 5, &P::EscZ, "QR code: version, level, module, dL dH and data", Tail::kWord),
      // Paper and cuts (paper.cpp)
      Esc('J', 1, &P::Feed, "print and feed n dots"),
      Esc('d', 1, &P::Feed, "print and feed n lines"),
      Esc('K', 1, &P::Feed, "print and feed back n dots"),
      Esc('e', 1, &P::Feed, "print and feed back n lines"),
      Esc('i', 0, &P::CutPaper, "full cut"),
      Esc('m', 0, &P::CutPaper, "partial cut"),
      Gs('V', 1, &P::CutPaper, "cut; m 65, 66, 97, 98, 103, 104 feed n dots first", Tail::kCutFeed),
      // Status and drawer (status.cpp)
      Dle(kEot, Tail::kRealTime, "real-time status; n 7, 8 with one byte more"),
      Dle(kEnq, Tail::kNone, "real-time request"),
      Dle(kDc4, Tail::kRealTime, "real-time functions: fn 1 the drawer pulse"),
      Esc('p', 3, &P::DrawerPulse, "drawer pulse: pin, on and off time"),
      Esc('v', 0, &P::StatusQuery, "paper sensor status"),
      Esc('u', 1, &P::StatusQuery, "drawer status"),
      Gs('r', 1, &P::StatusQuery, "paper sensor or drawer status"),
      Gs('a', 1, &P::AutomaticStatusSetting, "automatic status back"),
      Gs('I', 1, &P::PrinterIdQuery, "printer ID"),
      // Read by their length and not acted on
      Esc('<', 0, &P::Skip, "return home"),
      Esc('L', 0, &P::Skip, "page mode"),
      Esc('S', 0, &P::Skip, "standard mode"),
      Esc(kFf, 0, &P::Skip, "print the page (page mode)"),
      Esc('%', 1, &P::Skip, "user-defined characters on or off"),
      Esc('=', 1, &P::Skip, "peripheral device"),
      Esc('?', 1, &P::Skip, "cancel a user-defined character"),
      Esc('T', 1, &P::Skip, "print direction (page mode)"),
      Esc('U', 1, &P::Skip, "unidirectional printing"),
      Esc('r', 1, &P::Skip, "print colour"),
      Esc('c', 2, &P::Skip, "paper sensors, panel buttons"),
      Esc('W', 8, &P::Skip, "print area (page mode)"),
      Esc('(', 3, &P::Skip, "ESC ( functions: x pL pH and data", Tail::kWord),
      Esc('&', 3, &P::Skip, "define user-defined characters", Tail::kCharacters),
      Gs(':', 0, &P::Skip, "macro definition"),
      Gs('c', 0, &P::Skip, "print the counter"),
      Gs('E', 1, &P::Skip, "head control"),
      Gs('T', 1, &P::Skip, "print position to the line start"),
      Gs('b', 1, &P::Skip, "smoothing"),
      Gs('j', 1, &P::Skip, "automatic ink status back"),
      Gs('/', 1, &P::Skip, "print a downloaded bit image"),
      Gs('Z', 1, &P::Skip, "2D symbol type"),
      Gs('$', 2, &P::Skip, "vertical position (page mode)"),
      Gs('\\', 2, &P::Skip, "relative vertical position (page mode)"),
      Gs('P', 2, &P::Skip, "motion units"),
      Gs('^', 3, &P::Skip, "run a macro"),
      Gs('g', 4, &P::Skip, "maintenance counter"),
      Gs('z', 3, &P::Skip, "online recovery wait"),
      Gs('C', 1, &P::Skip, "counter settings", Tail::kCounter),
      Gs('(', 3, &P::Skip, "GS ( functions: x pL pH and data", Tail::kWord),
      Gs('8', 5, &P::Skip, "GS 8 functions, 32-bit length", Tail::kLong),
      // Commands of other printers' sets that generators send to every printer: read by their
      // length, so that they neither mark the paper nor leave a byte behind.
      Esc('4', 0, &P::Skip, "italics on (another command set's)"),
      Esc('5', 0, &P::Skip, "italics off (another command set's)"),
      Gs('x', 1, &P::Skip, "barcode left spacing (another command set's)"),
      Fs('!', 1, &P::Skip, "Kanji print mode"),
      Fs('-', 1, &P::Skip, "Kanji underline"),
      Fs('C', 1, &P::Skip, "Kanji code system"),
      Fs('W', 1, &P::Skip, "Kanji quadruple size"),
      Fs('S', 2, &P::Skip, "Kanji spacing"),
      Fs('p', 2, &P::Skip, "print an NV bit image"),
      Fs('2', 74, &P::Skip, "define a Kanji character"),
      Fs('(', 3, &P::Skip, "FS ( functions: x pL pH and data", Tail::kWord),
      Three(kFs, 'g', '1', 7, Tail::kWord, &P::Skip, "write the NV user memory"),
      Three(kFs, 'g', '2', 7, Tail::kNone, &P::Skip, "read the NV user memory"),
  };
  return rows;
}

}  // namespace kqemu::escpos
