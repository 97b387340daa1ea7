// `PROGRAM --version`, the same answer in every program of the project.
#pragma once

#include <cstdio>
#include <cstring>

#include "kq_version.h"

namespace kqtools {

// True when the command line starts with --version, after printing "NAME X.Y.Z" on stdout: the
// version the programs and the library were built as.
inline bool AnswerVersion(int argc, char** argv, const char* name) {
  if (argc < 2 || std::strcmp(argv[1], "--version") != 0) return false;
  std::printf("%s %s\n", name, KQ_VERSION_STRING);
  return true;
}

}  // namespace kqtools
