#include "tools/kq-printer-app/drivers.h"

#include <chrono>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "include/kq.h"
#include "tools/kq-printer-app/families.h"
#include "tools/kq-printer-app/kq_device.h"
#include "tools/kq-printer-app/library.h"
#include "tools/kq-printer-app/status.h"
#include "tools/kq-printer-app/text.h"

namespace kqapp {
namespace {

constexpr int kDpi = 203;
constexpr const char* kOpenDrawer = "kq-open-drawer";
constexpr const char* kCut = "kq-cut";
constexpr int kTabStop = 8;
// Hundredths of a millimetre: the narrow roll and the margin PAPPL keeps on each side.
constexpr int kNarrowRoll = 5800;
constexpr int kMargin = 400;

struct JobState {
  std::unique_ptr<FamilyDriver> driver;
  int port = 0;
  int dots = 0;     // printable width of the job's roll
  int columns = 0;  // text columns on it
  bool cut_each_page = false;
  bool open_drawer = false;
  std::string scratch;
  // The page as PAPPL renders it, one bit a dot, ink set.
  int src_width = 0, src_height = 0, src_stride = 0;
  std::vector<std::uint8_t> src;
};

bool VendorTrue(pappl_pr_options_t* options, const char* name) {
  const char* v = cupsGetOption(name, options->num_vendor, options->vendor);
  return v != nullptr && std::strcmp(v, "true") == 0;
}

const Family& FamilyOfJob(pappl_job_t* job) {
  const Family* f = FindFamily(papplPrinterGetDriverName(papplJobGetPrinter(job)));
  return f ? *f : Families().front();
}

// Waits, the job held, while the printer cannot print; false when the job was cancelled.
bool WaitUntilReady(pappl_job_t* job, KqPort* port, const Family& family) {
  if (!family.has_status) return true;
  KqPort query = *port;
  query.family = &family;
  pappl_printer_t* printer = papplJobGetPrinter(job);
  while ((QueryAndApply(printer, &query) & kStopping) != 0) {
    papplJobSetReasons(job, PAPPL_JREASON_PRINTER_STOPPED, PAPPL_JREASON_NONE);
    for (int i = 0; i < PollSeconds() * 10; ++i) {
      if (papplJobIsCanceled(job)) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
  papplJobSetReasons(job, PAPPL_JREASON_NONE, PAPPL_JREASON_PRINTER_STOPPED);
  return true;
}

JobState* StartJob(pappl_job_t* job, pappl_pr_options_t* options, pappl_device_t* device) {
  KqPort* port = PortOf(device);
  if (port == nullptr) return nullptr;
  const Family& family = FamilyOfJob(job);
  if (!WaitUntilReady(job, port, family)) return nullptr;
  auto* state = new JobState;
  state->driver = MakeDriver(family);
  state->port = port->index;
  // A 58 mm roll (the generic printer takes one) has 48 mm, 384 dots, 32 columns.
  const bool narrow = family.narrow_dots > 0 && options->media.size_width > 0 &&
                      options->media.size_width <= kNarrowRoll;
  state->dots = narrow ? family.narrow_dots : family.dots;
  state->columns = family.columns * state->dots / family.dots;
  state->open_drawer = VendorTrue(options, kOpenDrawer);
  const char* cut = cupsGetOption(kCut, options->num_vendor, options->vendor);
  state->cut_each_page = cut != nullptr && std::strcmp(cut, "page") == 0;
  const char* file = papplJobGetFilename(job);
  state->scratch = file ? std::string(file).substr(0, std::string(file).rfind('/')) : "/tmp";
  {
    std::lock_guard<std::mutex> lock(LibraryLock());
    state->driver->Begin(state->port);
  }
  return state;
}

// After the job's last byte: the cut, the drawer, the status.
void EndJob(pappl_job_t* job, JobState* state, KqPort* port) {
  {
    std::lock_guard<std::mutex> lock(LibraryLock());
    if (!state->cut_each_page) state->driver->Cut(state->port);
    if (state->open_drawer && NxdfDrwOpen() != 1) {
      papplLogJob(job, PAPPL_LOGLEVEL_ERROR, "The cash drawer did not open.");
    }
  }
  if (port != nullptr && state->driver->family().has_status) {
    KqPort query = *port;
    query.family = &state->driver->family();
    QueryAndApply(papplJobGetPrinter(job), &query);
  }
}

bool RStartJob(pappl_job_t* job, pappl_pr_options_t* options, pappl_device_t* device) {
  JobState* state = StartJob(job, options, device);
  if (state == nullptr) return false;
  papplJobSetData(job, state);
  return true;
}

bool RStartPage(pappl_job_t* job, pappl_pr_options_t* options, pappl_device_t*, unsigned) {
  auto* state = static_cast<JobState*>(papplJobGetData(job));
  state->src_width = static_cast<int>(options->header.cupsWidth);
  state->src_height = static_cast<int>(options->header.cupsHeight);
  state->src_stride = static_cast<int>(options->header.cupsBytesPerLine);
  state->src.assign(static_cast<std::size_t>(state->src_stride) * state->src_height, 0);
  papplLogJob(job, PAPPL_LOGLEVEL_DEBUG, "Page raster %dx%d, %u bits a dot", state->src_width,
              state->src_height, options->header.cupsBitsPerPixel);
  return true;
}

bool RWriteLine(pappl_job_t* job, pappl_pr_options_t*, pappl_device_t*, unsigned y,
                const unsigned char* line) {
  auto* state = static_cast<JobState*>(papplJobGetData(job));
  if (static_cast<int>(y) < state->src_height) {
    std::memcpy(state->src.data() + static_cast<std::size_t>(y) * state->src_stride, line,
                static_cast<std::size_t>(state->src_stride));
  }
  return true;
}

bool SrcDot(const JobState& s, int x, int y) {
  return (s.src[static_cast<std::size_t>(y) * s.src_stride + x / 8] & (0x80 >> (x % 8))) != 0;
}

// The page at the printer's width. PAPPL renders the roll's whole width and keeps the picture
// inside its margins: that middle part is taken, and one wider than the printer's width is scaled
// down to it (never cut off). Blank rows before and after the picture are left out: PAPPL places
// a picture in the middle of a page, and the roll is only as long as what is printed on it.
Bitmap Fit(const JobState& s, int dots, int margin) {
  Bitmap out;
  out.width = dots;
  int left = 0;
  double scale = 1.0;
  if (s.src_width > dots) {
    const int inside = std::max(dots, s.src_width - 2 * margin);
    if (inside <= dots + 2) {
      left = (s.src_width - dots) / 2;
    } else {
      left = (s.src_width - inside) / 2;
      scale = static_cast<double>(inside) / dots;
    }
  }
  const int height = static_cast<int>(s.src_height / scale);
  out.height = height;
  out.bits.assign(static_cast<std::size_t>(out.Stride()) * height, 0);
  int first = -1, last = -1;
  for (int y = 0; y < height; ++y) {
    const int sy = std::min(s.src_height - 1, static_cast<int>(y * scale));
    for (int x = 0; x < dots; ++x) {
      const int sx = left + static_cast<int>(x * scale);
      if (sx >= s.src_width) break;
      if (SrcDot(s, sx, sy)) {
        out.bits[static_cast<std::size_t>(y) * out.Stride() + x / 8] |= 0x80 >> (x % 8);
        if (first < 0) first = y;
        last = y;
      }
    }
  }
  if (first < 0) {
    out.height = 0;
    out.bits.clear();
    return out;
  }
  const auto stride = static_cast<std::size_t>(out.Stride());
  out.bits.erase(out.bits.begin() + static_cast<long>((last + 1) * stride), out.bits.end());
  out.bits.erase(out.bits.begin(), out.bits.begin() + static_cast<long>(first * stride));
  out.height = last - first + 1;
  return out;
}

bool REndPage(pappl_job_t* job, pappl_pr_options_t*, pappl_device_t*, unsigned) {
  auto* state = static_cast<JobState*>(papplJobGetData(job));
  const Family& f = state->driver->family();
  const int margin = f.full_width ? 0 : kMargin * kDpi / 2540;
  const Bitmap page = Fit(*state, state->dots, margin);
  std::lock_guard<std::mutex> lock(LibraryLock());
  if (page.height > 0 && !state->driver->Picture(state->port, page, state->scratch)) {
    papplLogJob(job, PAPPL_LOGLEVEL_ERROR, "The printer did not take page's picture.");
    return false;
  }
  if (state->cut_each_page) state->driver->Cut(state->port);
  return true;
}

// A document PAPPL could not type: never sent to the printer as it is.
bool PrintFile(pappl_job_t* job, pappl_pr_options_t*, pappl_device_t*) {
  papplLogJob(job, PAPPL_LOGLEVEL_ERROR,
              "Unsupported document: printed only as text, PNG, JPEG or raster.");
  return false;
}

bool REndJob(pappl_job_t* job, pappl_pr_options_t*, pappl_device_t* device) {
  auto* state = static_cast<JobState*>(papplJobGetData(job));
  EndJob(job, state, PortOf(device));
  delete state;
  papplJobSetData(job, nullptr);
  return true;
}

// text/plain: each line printed as the family's text, tabs every 8 columns, long lines wrapped,
// a form feed a cut.
bool TextFilter(pappl_job_t* job, pappl_device_t* device, void*) {
  pappl_pr_options_t* options = papplJobCreatePrintOptions(job, 1, false);
  JobState* state = StartJob(job, options, device);
  papplJobDeletePrintOptions(options);
  if (state == nullptr) return false;
  std::ifstream in(papplJobGetFilename(job), std::ios::binary);
  const int columns = state->columns;
  std::string raw;
  auto print = [&](const std::string& line) {
    std::lock_guard<std::mutex> lock(LibraryLock());
    state->driver->TextLine(state->port, line);
  };
  while (std::getline(in, raw)) {
    if (papplJobIsCanceled(job)) break;
    if (!raw.empty() && raw.back() == '\r') raw.pop_back();
    std::string line;
    for (char c : ToCp1252(raw)) {
      if (c == '\f') {
        if (!line.empty()) print(line);
        line.clear();
        std::lock_guard<std::mutex> lock(LibraryLock());
        state->driver->Cut(state->port);
        continue;
      }
      if (c == '\t') {
        do line += ' ';
        while (line.size() % kTabStop != 0);
      } else {
        line += c;
      }
      while (static_cast<int>(line.size()) > columns) {
        print(line.substr(0, columns));
        line.erase(0, columns);
      }
    }
    print(line);
  }
  // The end of the text ends its last page: cut there when each page is cut.
  if (state->cut_each_page) {
    std::lock_guard<std::mutex> lock(LibraryLock());
    state->driver->Cut(state->port);
  }
  EndJob(job, state, PortOf(device));
  delete state;
  papplJobSetImpressions(job, 1);
  papplJobSetImpressionsCompleted(job, 1);
  return true;
}

std::vector<pappl_pr_driver_t> MakeDriverList() {
  std::vector<pappl_pr_driver_t> list;
  for (const Family& f : Families()) {
    list.push_back({f.name, f.make_and_model, nullptr, nullptr});
  }
  return list;
}

}  // namespace

std::vector<pappl_pr_driver_t>& DriverList() {
  static std::vector<pappl_pr_driver_t> list = MakeDriverList();
  return list;
}

bool DriverCallback(pappl_system_t*, const char* driver_name, const char*, const char*,
                    pappl_pr_driver_data_t* data, ipp_t** attrs, void*) {
  const Family* f = FindFamily(driver_name ? driver_name : "");
  if (f == nullptr) return false;
  data->printfile_cb = PrintFile;
  data->rstartjob_cb = RStartJob;
  data->rstartpage_cb = RStartPage;
  data->rwriteline_cb = RWriteLine;
  data->rendpage_cb = REndPage;
  data->rendjob_cb = REndJob;
  data->status_cb = f->has_status ? StatusCallback : nullptr;
  // Documents of no other format are not sent to the printer as they are: the device refuses
  // raw writes, so such a job is aborted with nothing printed.
  data->format = kDriverFormat;
  std::snprintf(data->make_and_model, sizeof data->make_and_model, "%s", f->make_and_model);
  data->ppm = 30;
  data->orient_default = IPP_ORIENT_PORTRAIT;
  // A picture is fitted to the roll's width, never cropped to fill a page.
  data->scaling_default = PAPPL_SCALING_FIT;
  data->kind = static_cast<pappl_kind_t>(PAPPL_KIND_RECEIPT | PAPPL_KIND_ROLL);
  data->color_supported =
      static_cast<pappl_color_mode_t>(PAPPL_COLOR_MODE_AUTO | PAPPL_COLOR_MODE_MONOCHROME);
  data->color_default = PAPPL_COLOR_MODE_MONOCHROME;
  data->raster_types = static_cast<pappl_raster_type_t>(PAPPL_PWG_RASTER_TYPE_BLACK_1 |
                                                        PAPPL_PWG_RASTER_TYPE_SGRAY_8);
  data->force_raster_type = PAPPL_PWG_RASTER_TYPE_BLACK_1;
  data->num_resolution = 1;
  data->x_resolution[0] = data->y_resolution[0] = kDpi;
  data->x_default = data->y_default = kDpi;
  const int roll_width = f->roll_mm * 100;
  data->left_right = f->full_width ? 0 : kMargin;
  data->bottom_top = 0;
  // A roll of the family's width; the length is what is printed (blank rows at the end are
  // left out), the sizes only bound a page.
  static const char* const media80[] = {"om_receipt-80_80x297mm", "om_receipt-80-long_80x1000mm",
                                        "om_receipt-58_58x297mm", "om_receipt-58-long_58x1000mm"};
  data->num_media = f->narrow_dots > 0 ? 4 : 2;
  for (int i = 0; i < data->num_media; ++i) data->media[i] = media80[i];
  data->num_source = 1;
  data->source[0] = "main-roll";
  data->num_type = 1;
  data->type[0] = "continuous";
  pappl_media_col_t& m = data->media_default;
  std::memset(&m, 0, sizeof m);
  // The long page by default, so that a tall receipt is not shrunk to fit an A4 length.
  std::snprintf(m.size_name, sizeof m.size_name, "%s", media80[1]);
  m.size_width = roll_width;
  m.size_length = 100000;
  m.left_margin = m.right_margin = data->left_right;
  std::snprintf(m.source, sizeof m.source, "%s", "main-roll");
  std::snprintf(m.type, sizeof m.type, "%s", "continuous");
  data->media_ready[0] = m;
  data->num_vendor = 2;
  data->vendor[0] = kOpenDrawer;
  data->vendor[1] = kCut;
  *attrs = VendorAttributes("unknown");
  return true;
}

const char* AutoAddCallback(const char*, const char* device_uri, const char*, void*) {
  KqPort port;
  if (device_uri == nullptr || !ParseKqUri(device_uri, &port)) return nullptr;
  return port.family->name;
}

void AddTextFilter(pappl_system_t* system) {
  papplSystemAddMIMEFilter(system, "text/plain", kDriverFormat, TextFilter, nullptr);
  papplSystemSetMIMECallback(system, DetectText, nullptr);
}

}  // namespace kqapp
