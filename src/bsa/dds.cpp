#include "bsa/dds.hpp"

#include <algorithm>

#include "io/byte_reader.hpp"

namespace orvex::bsa {

namespace {

constexpr std::uint32_t fourcc(const char (&s)[5]) {
    return std::uint32_t(std::uint8_t(s[0])) | std::uint32_t(std::uint8_t(s[1])) << 8 |
           std::uint32_t(std::uint8_t(s[2])) << 16 | std::uint32_t(std::uint8_t(s[3])) << 24;
}

// DDS_HEADER.dwFlags: CAPS | HEIGHT | WIDTH | PIXELFORMAT, with MIPMAPCOUNT and LINEARSIZE for
// block formats, or PITCH for uncompressed ones.
constexpr std::uint32_t kFlagsBlock = 0xA1007;
constexpr std::uint32_t kFlagsPitch = 0x2100F;
constexpr std::uint32_t kFlagMipMapCount = 0x20000;

struct PixelFormat {
    std::uint32_t flags_field;  // dwFlags
    std::uint32_t pitch;        // dwPitchOrLinearSize
    std::uint32_t pf_flags;
    std::uint32_t fourcc;
    std::uint32_t bits;
    std::uint32_t r, g, b, a;
    bool dx10;
};

PixelFormat describe(std::uint8_t code, std::uint32_t w, std::uint32_t h) {
    const std::uint32_t area = w * h;  // unsigned 32-bit, as the format defines
    switch (DxgiFormat::from(code).code) {
        case 28: return {kFlagsPitch, w * 4, 0x41, 0, 32, 0xFF, 0xFF00, 0xFF0000, 0xFF000000, false};
        case 87: return {kFlagsPitch, w * 4, 0x41, 0, 32, 0xFF0000, 0xFF00, 0xFF, 0xFF000000, false};
        case 88: return {kFlagsPitch, w * 4, 0x40, 0, 32, 0xFF0000, 0xFF00, 0xFF, 0, false};
        case 85: return {kFlagsPitch, w * 2, 0x40, 0, 16, 0xF800, 0x7E0, 0x1F, 0, false};
        case 86: return {kFlagsPitch, w * 2, 0x41, 0, 16, 0x7C00, 0x3E0, 0x1F, 0x8000, false};
        case 49: return {kFlagsPitch, w * 2, 0x20001, 0, 16, 0xFF, 0, 0, 0xFF00, false};
        case 61: return {kFlagsPitch, w, 0x20000, 0, 8, 0xFF, 0, 0, 0, false};
        case 65: return {kFlagsPitch, w, 0x2, 0, 8, 0, 0, 0, 0xFF, false};
        case 62:
        case 63: return {kFlagsPitch, w, 0x4, fourcc("DX10"), 0, 0, 0, 0, 0, true};
        case 71: return {kFlagsBlock, std::max(area / 2, 8u), 0x4, fourcc("DXT1"), 0, 0, 0, 0, 0, false};
        case 80: return {kFlagsBlock, std::max(area / 2, 8u), 0x4, fourcc("ATI1"), 0, 0, 0, 0, 0, false};
        case 81: return {kFlagsBlock, std::max(area / 2, 8u), 0x4, fourcc("BC4S"), 0, 0, 0, 0, 0, false};
        case 74: return {kFlagsBlock, std::max(area, 16u), 0x4, fourcc("DXT3"), 0, 0, 0, 0, 0, false};
        case 77: return {kFlagsBlock, std::max(area, 16u), 0x4, fourcc("DXT5"), 0, 0, 0, 0, 0, false};
        case 83: return {kFlagsBlock, std::max(area, 16u), 0x4, fourcc("ATI2"), 0, 0, 0, 0, 0, false};
        case 84: return {kFlagsBlock, std::max(area, 16u), 0x4, fourcc("BC5S"), 0, 0, 0, 0, 0, false};
        case 98: return {kFlagsBlock, std::max(area, 16u), 0x4, fourcc("DX10"), 0, 0, 0, 0, 0, true};
        default: return {kFlagsBlock, 0, 0x4, fourcc("DX10"), 0, 0, 0, 0, 0, true};
    }
}

}  // namespace

std::size_t dds_header_size(std::uint8_t dxgi_code) noexcept {
    const auto c = DxgiFormat::from(dxgi_code).code;
    return (c == 0 || c == 62 || c == 63 || c == 98) ? 148 : 128;
}

DdsHeader build_dds_header(std::uint16_t width, std::uint16_t height, std::uint8_t mip_count, std::uint8_t dxgi_code,
                           std::uint16_t texture_flags) noexcept {
    const PixelFormat pf = describe(dxgi_code, width, height);
    const bool cube = texture_flags == kCubeMapFlags;
    std::uint32_t flags = pf.flags_field;
    if (mip_count == 0) flags &= ~kFlagMipMapCount;

    DdsHeader h;
    std::uint8_t* p = h.bytes.data();
    const auto put = [&](std::size_t at, std::uint32_t v) { io::store_le<std::uint32_t>(p + at, v); };
    put(0, fourcc("DDS "));
    put(4, 124);
    put(8, flags);
    put(12, height);
    put(16, width);
    put(20, pf.pitch);
    put(24, 1);
    put(28, mip_count);
    // 32..75: dwReserved1, zero.
    put(76, 32);
    put(80, pf.pf_flags);
    put(84, pf.fourcc);
    put(88, pf.bits);
    put(92, pf.r);
    put(96, pf.g);
    put(100, pf.b);
    put(104, pf.a);
    put(108, cube ? 0x1008 : (mip_count >= 2 ? 0x401008 : 0x1000));
    put(112, cube ? 0xFE00 : 0);
    // 116..127: dwCaps3, dwCaps4, dwReserved2, zero.
    h.size = 128;
    if (pf.dx10) {
        put(128, dxgi_code);
        put(132, 3);  // D3D10_RESOURCE_DIMENSION_TEXTURE2D
        put(136, cube ? 4 : 0);  // D3D10_RESOURCE_MISC_TEXTURECUBE
        put(140, 1);
        put(144, 0);
        h.size = 148;
    }
    return h;
}

}  // namespace orvex::bsa
