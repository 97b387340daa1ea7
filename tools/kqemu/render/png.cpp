// PNG files through zlib: one IHDR, one IDAT, one IEND; filter type 0 on every row.
#include "tools/kqemu/render/png.h"

#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <system_error>
#include <thread>

namespace kqemu {
namespace {

constexpr std::uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};

void Put32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 24));
  out.push_back(static_cast<std::uint8_t>(v >> 16));
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}

std::uint32_t Get32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
         p[3];
}

void Chunk(std::vector<std::uint8_t>& out, const char type[4],
           const std::vector<std::uint8_t>& data) {
  Put32(out, static_cast<std::uint32_t>(data.size()));
  const std::size_t start = out.size();
  out.insert(out.end(), type, type + 4);
  out.insert(out.end(), data.begin(), data.end());
  const uLong crc = crc32(0L, out.data() + start, static_cast<uInt>(out.size() - start));
  Put32(out, static_cast<std::uint32_t>(crc));
}

// Level 3: a receipt of a thousand lines is 2.6 MB of rows, which level 6 takes twice as long
// over for a file 28 % smaller (208 KB against 287 KB); level 1 saves little time for a file
// 14 % larger.
constexpr int kLevel = 3;
// Pieces of at least this much are deflated side by side.
constexpr std::size_t kPiece = 128 * 1024;
constexpr std::size_t kWindow = 32 * 1024;

// One piece of a deflate stream: raw deflate of data[begin, end), primed with the window before
// it, ended by a sync flush (a byte boundary the next piece starts at) or, for the last, by the
// final block.
bool DeflatePiece(const std::uint8_t* data, std::size_t begin, std::size_t end, bool last,
                  std::vector<std::uint8_t>& out, uLong& check) {
  check = adler32(1L, data + begin, static_cast<uInt>(end - begin));
  z_stream z{};
  if (deflateInit2(&z, kLevel, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) return false;
  if (begin > 0) {
    const std::size_t from = begin > kWindow ? begin - kWindow : 0;
    deflateSetDictionary(&z, data + from, static_cast<uInt>(begin - from));
  }
  out.resize(deflateBound(&z, static_cast<uLong>(end - begin)) + 16);
  z.next_in = const_cast<Bytef*>(data + begin);
  z.avail_in = static_cast<uInt>(end - begin);
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&z, last ? Z_FINISH : Z_SYNC_FLUSH);
  const bool ok = last ? rc == Z_STREAM_END : rc == Z_OK && z.avail_in == 0;
  out.resize(out.size() - z.avail_out);
  deflateEnd(&z);
  return ok;
}

// The zlib stream of `raw`: a large picture is deflated in pieces on threads of their own, as
// one stream (each piece sees the 32 KiB before it, as it would in one pass).
bool Deflate(const std::vector<std::uint8_t>& raw, std::vector<std::uint8_t>& out) {
  const std::size_t size = raw.size();
  const std::size_t cores = std::max(1u, std::thread::hardware_concurrency());
  const std::size_t count =
      std::max<std::size_t>(1, std::min({size / kPiece, cores, std::size_t{8}}));
  // Kept from picture to picture, like the rows below: a long receipt's megabytes are not
  // asked of the system afresh each time.
  static thread_local std::vector<std::vector<std::uint8_t>> kept;
  if (kept.size() < count) kept.resize(count);
  std::vector<std::vector<std::uint8_t>>& pieces = kept;  // the threads' names for this one
  std::vector<char> ok(count, 0);
  std::vector<uLong> checks(count);
  auto piece = [&](std::size_t i) {
    ok[i] = DeflatePiece(raw.data(), size * i / count, size * (i + 1) / count, i + 1 == count,
                         pieces[i], checks[i]);
  };
  std::vector<std::thread> threads;
  for (std::size_t i = 1; i < count; ++i) {
    try {
      threads.emplace_back(piece, i);
    } catch (const std::system_error&) {
      piece(i);  // no thread to be had: this one does it
    }
  }
  piece(0);
  for (std::thread& t : threads) t.join();
  if (std::find(ok.begin(), ok.end(), 0) != ok.end()) return false;
  out = {0x78, 0x5E};  // deflate, 32 KiB window, a fast level
  for (std::size_t i = 0; i < count; ++i) out.insert(out.end(), pieces[i].begin(), pieces[i].end());
  uLong check = checks[0];
  for (std::size_t i = 1; i < count; ++i) {
    const auto length = static_cast<z_off_t>(size * (i + 1) / count - size * i / count);
    check = adler32_combine(check, checks[i], length);
  }
  Put32(out, static_cast<std::uint32_t>(check));
  return true;
}

std::vector<std::uint8_t> Encode(int width, int height, int depth, int colour_type,
                                 const std::vector<std::uint8_t>& raw) {
  std::vector<std::uint8_t> out(kSignature, kSignature + 8);
  std::vector<std::uint8_t> ihdr;
  Put32(ihdr, static_cast<std::uint32_t>(width));
  Put32(ihdr, static_cast<std::uint32_t>(height));
  ihdr.push_back(static_cast<std::uint8_t>(depth));
  ihdr.push_back(static_cast<std::uint8_t>(colour_type));
  ihdr.push_back(0);  // deflate
  ihdr.push_back(0);  // adaptive filtering
  ihdr.push_back(0);  // no interlace
  Chunk(out, "IHDR", ihdr);
  std::vector<std::uint8_t> z;
  if (!Deflate(raw, z)) return {};
  Chunk(out, "IDAT", z);
  Chunk(out, "IEND", {});
  return out;
}

}  // namespace

std::vector<std::uint8_t> EncodePng(const Canvas& canvas) {
  // A PNG has at least one row and column; an empty canvas becomes one white dot.
  if (canvas.width() == 0 || canvas.height() == 0) {
    return Encode(1, 1, 1, 0, {0, 0x80});
  }
  const int stride = canvas.stride();
  static thread_local std::vector<std::uint8_t> raw;
  raw.resize(static_cast<std::size_t>(stride + 1) * canvas.height());
  const std::uint8_t* bits = canvas.bits().data();
  for (int y = 0; y < canvas.height(); ++y) {
    std::uint8_t* row = &raw[static_cast<std::size_t>(y) * (stride + 1)];
    row[0] = 0;
    // Greyscale 1-bit: 0 is black, so the canvas' 1 = black bits are inverted.
    for (int i = 0; i < stride; ++i) row[1 + i] = static_cast<std::uint8_t>(~bits[y * stride + i]);
    const int spare = stride * 8 - canvas.width();
    if (spare > 0) row[stride] |= static_cast<std::uint8_t>((1 << spare) - 1);
  }
  return Encode(canvas.width(), canvas.height(), 1, 0, raw);
}

std::vector<std::uint8_t> EncodePngRgb(int width, int height,
                                       const std::vector<std::uint8_t>& rgb) {
  if (width <= 0 || height <= 0 ||
      rgb.size() < static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 3) {
    return Encode(1, 1, 1, 0, {0, 0x80});
  }
  const std::size_t stride = static_cast<std::size_t>(width) * 3;
  std::vector<std::uint8_t> raw((stride + 1) * height);
  for (int y = 0; y < height; ++y) {
    raw[y * (stride + 1)] = 0;
    std::memcpy(&raw[y * (stride + 1) + 1], &rgb[y * stride], stride);
  }
  return Encode(width, height, 8, 2, raw);
}

bool WriteFileAtomic(const std::string& path, const std::vector<std::uint8_t>& bytes) {
  const std::string temp = path + ".tmp";
  std::FILE* f = std::fopen(temp.c_str(), "wb");
  if (f == nullptr) return false;
  const bool written = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  if (std::fclose(f) != 0 || !written) {
    std::remove(temp.c_str());
    return false;
  }
  return std::rename(temp.c_str(), path.c_str()) == 0;
}

bool WritePng(const std::string& path, const Canvas& canvas) {
  return WriteFileAtomic(path, EncodePng(canvas));
}

bool DecodePng(const std::vector<std::uint8_t>& png, int& width, int& height,
               std::vector<std::uint8_t>& rgb) {
  if (png.size() < 8 || std::memcmp(png.data(), kSignature, 8) != 0) return false;
  std::size_t pos = 8;
  int depth = 0, colour = -1;
  std::vector<std::uint8_t> z;
  while (pos + 12 <= png.size()) {
    const std::uint32_t len = Get32(&png[pos]);
    if (len > png.size() - pos - 12) return false;
    const std::uint8_t* type = &png[pos + 4];
    const std::uint8_t* data = &png[pos + 8];
    if (std::memcmp(type, "IHDR", 4) == 0 && len >= 13) {
      width = static_cast<int>(Get32(data));
      height = static_cast<int>(Get32(data + 4));
      depth = data[8];
      colour = data[9];
      if (data[12] != 0) return false;
    } else if (std::memcmp(type, "IDAT", 4) == 0) {
      z.insert(z.end(), data, data + len);
    } else if (std::memcmp(type, "IEND", 4) == 0) {
      break;
    }
    pos += 12 + len;
  }
  if (width <= 0 || height <= 0 || width > 100000 || height > 1000000) return false;
  int channels;
  if (depth == 1 && colour == 0) {
    channels = 0;
  } else if (depth == 8 && colour == 2) {
    channels = 3;
  } else {
    return false;
  }
  const std::size_t stride = channels == 0 ? (static_cast<std::size_t>(width) + 7) / 8
                                           : static_cast<std::size_t>(width) * 3;
  uLongf size = static_cast<uLongf>((stride + 1) * height);
  std::vector<std::uint8_t> raw(size);
  if (uncompress(raw.data(), &size, z.data(), static_cast<uLong>(z.size())) != Z_OK ||
      size != raw.size()) {
    return false;
  }
  rgb.assign(static_cast<std::size_t>(width) * height * 3, 0);
  for (int y = 0; y < height; ++y) {
    const std::uint8_t* row = &raw[y * (stride + 1)];
    if (row[0] != 0) return false;  // only the unfiltered rows this writer makes
    for (int x = 0; x < width; ++x) {
      std::uint8_t* px = &rgb[(static_cast<std::size_t>(y) * width + x) * 3];
      if (channels == 0) {
        const std::uint8_t v = (row[1 + x / 8] & (0x80 >> (x % 8))) ? 255 : 0;
        px[0] = px[1] = px[2] = v;
      } else {
        std::memcpy(px, row + 1 + x * 3, 3);
      }
    }
  }
  return true;
}

}  // namespace kqemu
