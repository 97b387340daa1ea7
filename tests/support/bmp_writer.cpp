#include "tests/support/bmp_writer.h"

#include <cstdio>

namespace kq::test {

namespace {

void Put16(Bytes& out, std::size_t at, std::uint32_t v) {
  out[at] = static_cast<std::uint8_t>(v);
  out[at + 1] = static_cast<std::uint8_t>(v >> 8);
}

void Put32(Bytes& out, std::size_t at, std::uint32_t v) {
  Put16(out, at, v & 0xFFFF);
  Put16(out, at + 2, v >> 16);
}

// The default options with the changes `change` makes to them.
template <typename Change>
BmpOptions With(Change change) {
  BmpOptions o;
  change(o);
  return o;
}

// Brightness on a 0..255000 scale, enough to tell the darker entry of the table.
std::uint32_t Brightness(std::uint32_t rgb) {
  return 299 * ((rgb >> 16) & 0xFF) + 587 * ((rgb >> 8) & 0xFF) + 114 * (rgb & 0xFF);
}

}  // namespace

Bytes BmpFile(const std::vector<std::string>& picture, const BmpOptions& o) {
  const int w = picture.empty() ? 0 : static_cast<int>(picture[0].size());
  const int h = static_cast<int>(picture.size());
  const std::size_t stride = ((static_cast<std::size_t>(w) + 31) / 32) * 4;

  int black = 0;
  int white = 1;
  if (Brightness(o.colour0) > Brightness(o.colour1)) {
    black = 1;
    white = 0;
  }
  if (o.black_index) black = *o.black_index;
  if (o.white_index) white = *o.white_index;

  const std::size_t table_at = 14 + o.info_header_size;
  const std::size_t data_at = table_at + 8;
  Bytes out(data_at, 0);
  out[0] = static_cast<std::uint8_t>(o.first_byte);
  out[1] = 'M';
  Put32(out, 10, o.data_offset.value_or(static_cast<std::uint32_t>(data_at)));
  Put32(out, 14, o.info_size_field.value_or(o.info_header_size));
  if (o.info_header_size >= 12) {
    Put32(out, 18, static_cast<std::uint32_t>(o.width.value_or(w)));
    Put32(out, 22, static_cast<std::uint32_t>(o.height.value_or(h)));
  }
  if (o.info_header_size >= 16) {
    Put16(out, 26, 1);  // planes
    Put16(out, 28, 1);  // bits per pixel
  }
  if (o.info_header_size >= 40) {
    Put32(out, 34, static_cast<std::uint32_t>(stride * static_cast<std::size_t>(h)));
    Put32(out, 38, 2835);  // 72 dpi
    Put32(out, 42, 2835);
    Put32(out, 46, 2);  // colours used
  }
  // RGBQUAD entries: blue, green, red, reserved.
  for (int i = 0; i < 2; ++i) {
    const std::uint32_t c = i == 0 ? o.colour0 : o.colour1;
    out[table_at + 4 * static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(c);
    out[table_at + 4 * static_cast<std::size_t>(i) + 1] = static_cast<std::uint8_t>(c >> 8);
    out[table_at + 4 * static_cast<std::size_t>(i) + 2] = static_cast<std::uint8_t>(c >> 16);
  }

  const int rows = o.stored_rows.value_or(h);
  for (int s = 0; s < rows && s < h; ++s) {
    const std::string& line = picture[static_cast<std::size_t>(h - 1 - s)];
    Bytes row(stride, o.pad_value);
    for (int x = 0; x < w; ++x) {
      const int bit = line[static_cast<std::size_t>(x)] == '#' ? black : white;
      const auto mask = static_cast<std::uint8_t>(0x80 >> (x % 8));
      std::uint8_t& byte = row[static_cast<std::size_t>(x / 8)];
      byte = static_cast<std::uint8_t>(bit != 0 ? byte | mask : byte & ~mask);
    }
    out.insert(out.end(), row.begin(), row.end());
  }
  out.insert(out.end(), o.extra_bytes, o.extra_value);
  if (o.truncate && *o.truncate < out.size()) out.resize(*o.truncate);
  return out;
}

std::vector<std::string> SolidPicture(int width, int height, char fill) {
  return std::vector<std::string>(static_cast<std::size_t>(height),
                                  std::string(static_cast<std::size_t>(width), fill));
}

Bytes InkRow(const std::string& row) {
  Bytes out((row.size() + 7) / 8, 0);
  for (std::size_t x = 0; x < row.size(); ++x)
    if (row[x] == '#') out[x / 8] |= static_cast<std::uint8_t>(0x80 >> (x % 8));
  return out;
}

std::vector<PrinterBmpRefusal> PrinterBmpRefusals() {
  return {
      {"missing file", false, BmpOptions{}, -9},
      {"57 bytes", true, With([](BmpOptions& o) { o.truncate = 57; }), -1},
      {"not a bitmap", true, With([](BmpOptions& o) { o.first_byte = 'b'; }), -2},
      {"width 1025", true, With([](BmpOptions& o) { o.width = 1025; }), -3},
      {"width 0", true, With([](BmpOptions& o) { o.width = 0; }), -4},
      {"height 0", true, With([](BmpOptions& o) { o.height = 0; }), -5},
      {"height 1025", true, With([](BmpOptions& o) { o.height = 1025; }), -5},
      {"top-down", true, With([](BmpOptions& o) { o.height = -2; }), -5},
  };
}

bool WriteFile(const std::string& path, const Bytes& bytes) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return false;
  const bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  return std::fclose(f) == 0 && ok;
}

}  // namespace kq::test
