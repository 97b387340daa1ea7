// The running block check shared by every send function, across all ports.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kq::port {

std::uint8_t BlockCheck();
void ClearBlockCheck();
void FoldIntoBlockCheck(const std::uint8_t* data, std::size_t count);

}  // namespace kq::port
