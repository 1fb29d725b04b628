#pragma once
// The DDS header put in front of a texture's pixel data when it is extracted from a DX10 BA2
// archive, and the DXGI format codes that header can describe.
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace orvex::bsa {

// A DXGI format code as BA2 texture records store it. from() keeps the codes the library can
// describe in a DDS header (and accepts from DDS input) and turns every other code into 0.
struct DxgiFormat {
    static constexpr std::uint8_t kUnknown = 0;
    static constexpr std::uint8_t kR8G8B8A8Unorm = 28;
    static constexpr std::uint8_t kR8G8Unorm = 49;
    static constexpr std::uint8_t kR8Unorm = 61;
    static constexpr std::uint8_t kR8Uint = 62;
    static constexpr std::uint8_t kR8Snorm = 63;
    static constexpr std::uint8_t kA8Unorm = 65;
    static constexpr std::uint8_t kBc1Unorm = 71;
    static constexpr std::uint8_t kBc2Unorm = 74;
    static constexpr std::uint8_t kBc3Unorm = 77;
    static constexpr std::uint8_t kBc4Unorm = 80;
    static constexpr std::uint8_t kBc4Snorm = 81;
    static constexpr std::uint8_t kBc5Unorm = 83;
    static constexpr std::uint8_t kBc5Snorm = 84;
    static constexpr std::uint8_t kB5G6R5Unorm = 85;
    static constexpr std::uint8_t kB5G5R5A1Unorm = 86;
    static constexpr std::uint8_t kB8G8R8A8Unorm = 87;
    static constexpr std::uint8_t kB8G8R8X8Unorm = 88;
    static constexpr std::uint8_t kBc7Unorm = 98;

    std::uint8_t code = kUnknown;

    static constexpr DxgiFormat from(std::uint8_t c) noexcept {
        switch (c) {
            case 28: case 49: case 61: case 62: case 63: case 65: case 71: case 74: case 77:
            case 80: case 81: case 83: case 84: case 85: case 86: case 87: case 88: case 98:
                return DxgiFormat{c};
            default: return DxgiFormat{kUnknown};
        }
    }
    constexpr bool known() const noexcept { return code != kUnknown; }
};

// BA2 texture flags (cubemap byte low, tile byte high) that mark a cube map.
inline constexpr std::uint16_t kCubeMapFlags = 0x0801;

// The header bytes: 128, or 148 with the DX10 extension.
struct DdsHeader {
    std::array<std::uint8_t, 148> bytes{};
    std::size_t size = 0;
    std::span<const std::uint8_t> span() const noexcept { return {bytes.data(), size}; }
};

// The header length build_dds_header gives for a DXGI code (128 or 148).
std::size_t dds_header_size(std::uint8_t dxgi_code) noexcept;

// Builds the DDS header of a texture from what a BA2 texture record stores. Codes that
// from() does not know get a DX10-extension header carrying the code as given.
DdsHeader build_dds_header(std::uint16_t width, std::uint16_t height, std::uint8_t mip_count, std::uint8_t dxgi_code,
                           std::uint16_t texture_flags) noexcept;

}  // namespace orvex::bsa
