#pragma once
// The built-in schema package: one package container compiled from schemas/skyrim_se at build
// time and embedded in the library as constant data.
#include <cstdint>
#include <span>

namespace orvex::ffi {

std::span<const std::uint8_t> builtin_package_bytes() noexcept;

}  // namespace orvex::ffi
