// Plain text for the printers: UTF-8 to their Windows-1252, and how a document of no named
// format is told to be text.
#pragma once

#include <cstddef>
#include <string>

namespace kqapp {

std::string ToCp1252(const std::string& in);
// PAPPL's format detection for application/octet-stream: "text/plain" for printable text.
const char* DetectText(const unsigned char* header, std::size_t size, void* data);

}  // namespace kqapp
