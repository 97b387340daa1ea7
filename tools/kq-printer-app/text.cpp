#include "tools/kq-printer-app/text.h"

namespace kqapp {

// UTF-8 to the printers' Windows-1252: ASCII and Latin-1 as they are, the euro sign, anything
// else a question mark.
std::string ToCp1252(const std::string& in) {
  std::string out;
  for (std::size_t i = 0; i < in.size();) {
    const unsigned char c = static_cast<unsigned char>(in[i]);
    unsigned cp = 0;
    int len = 1;
    if (c < 0x80)
      cp = c;
    else if ((c & 0xE0) == 0xC0)
      cp = c & 0x1F, len = 2;
    else if ((c & 0xF0) == 0xE0)
      cp = c & 0x0F, len = 3;
    else if ((c & 0xF8) == 0xF0)
      cp = c & 0x07, len = 4;
    else
      cp = '?';
    for (int k = 1; k < len; ++k) {
      if (i + k >= in.size() || (static_cast<unsigned char>(in[i + k]) & 0xC0) != 0x80) {
        cp = '?';
        len = k;
        break;
      }
      cp = (cp << 6) | (static_cast<unsigned char>(in[i + k]) & 0x3F);
    }
    i += len;
    if (cp == 0x20AC)
      out += static_cast<char>(0x80);
    else if (cp >= 0x20 && cp < 0x7F)
      out += static_cast<char>(cp);
    else if (cp >= 0xA0 && cp <= 0xFF)
      out += static_cast<char>(cp);
    else if (cp == '\t')
      out += '\t';
    else if (cp == '\f')
      out += '\f';
    else if (cp >= 0x20)
      out += '?';
  }
  return out;
}

// A document sent as application/octet-stream that is all text is text/plain.
const char* DetectText(const unsigned char* header, size_t size, void*) {
  if (size == 0) return nullptr;
  for (size_t i = 0; i < size; ++i) {
    const unsigned char c = header[i];
    if (c < 0x20 && c != '\n' && c != '\r' && c != '\t' && c != '\f') return nullptr;
    if (c == 0x7F) return nullptr;
  }
  return "text/plain";
}

}  // namespace kqapp
