// The tools' secrets: random tokens, and the comparison every token a client sends goes through.
#pragma once

#include <cstddef>
#include <string>

namespace kq::tools {

// `bytes` random bytes from the kernel, in lower-case hex; false when it gives none.
bool RandomToken(std::size_t bytes, std::string& hex);

// Whether `given` equals `token`, in a time that depends on the token's length only.
bool SameToken(const std::string& given, const std::string& token);

}  // namespace kq::tools
