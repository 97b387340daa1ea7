/*
 * Decodes a PNG job's file to 8-bit grey with libpng's simplified reader and hands the pixels to
 * PAPPL, which scales and places them for the driver. AddPngFilter registers PngFilter, which then
 * runs once for each PNG job and returns false when the picture cannot be read.
 */
#include "tools/kq-printer-app/png_filter.h"

#include <png.h>

#include <cstring>
#include <vector>

namespace kqapp {
namespace {

// Larger pictures are refused: 16384 x 16384 grey dots are 256 MB already.
constexpr png_uint_32 kMaxSide = 16384;

bool PngFilter(pappl_job_t* job, pappl_device_t* device, void*) {
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_file(&image, papplJobGetFilename(job))) {
    papplLogJob(job, PAPPL_LOGLEVEL_ERROR, "PNG: %s", image.message);
    return false;
  }
  // The sides come from the header alone, so an oversized picture is refused before any memory is
  // taken for its pixels.
  if (image.width == 0 || image.height == 0 || image.width > kMaxSide || image.height > kMaxSide) {
    papplLogJob(job, PAPPL_LOGLEVEL_ERROR, "PNG: %ux%u is too large to print.", image.width,
                image.height);
    png_image_free(&image);
    return false;
  }
  // Grey on white: transparent parts are paper.
  image.format = PNG_FORMAT_GRAY;
  png_color background = {255, 255, 255};
  std::vector<unsigned char> pixels(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, &background, pixels.data(), 0, nullptr)) {
    papplLogJob(job, PAPPL_LOGLEVEL_ERROR, "PNG: %s", image.message);
    png_image_free(&image);
    return false;
  }
  pappl_pr_options_t* options = papplJobCreatePrintOptions(job, 1, false);
  // The 1 is one byte a pixel, the 0 says the picture's resolution is unknown, and true asks for
  // smoothing when it is scaled.
  const bool ok =
      papplJobFilterImage(job, device, options, pixels.data(), static_cast<int>(image.width),
                          static_cast<int>(image.height), 1, 0, true);
  papplJobDeletePrintOptions(options);
  return ok;
}

}  // namespace

void AddPngFilter(pappl_system_t* system, const char* driver_format) {
  papplSystemAddMIMEFilter(system, "image/png", driver_format, PngFilter, nullptr);
}

}  // namespace kqapp
