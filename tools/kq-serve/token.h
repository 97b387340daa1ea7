// The service's token: a file only its owner can read, made with 32 random bytes (hex) the first
// time. Requests' tokens are compared with it by kq::tools::SameToken.
#pragma once

#include <string>

namespace kqserve {

// $XDG_STATE_HOME/kq-serve/token, or ~/.local/state/kq-serve/token.
std::string DefaultTokenFile();

// Reads the token from `file`, making it (and its folder, 0700) when missing. Refuses a file that
// others may read or write, or one that is empty.
bool LoadToken(const std::string& file, std::string* token, std::string* error);

}  // namespace kqserve
