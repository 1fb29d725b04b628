#include "bsa/write/dds_parse.hpp"

#include <algorithm>
#include <optional>

#include <fmt/format.h>

#include "io/byte_reader.hpp"

namespace orvex::bsa {

namespace {

constexpr std::size_t kDdsHeaderSize = 128;
constexpr std::size_t kDx10HeaderSize = 148;

constexpr std::uint32_t kPfAlphaPixels = 0x1;
constexpr std::uint32_t kPfAlpha = 0x2;
constexpr std::uint32_t kPfFourCC = 0x4;
constexpr std::uint32_t kPfRgb = 0x40;
constexpr std::uint32_t kPfLuminance = 0x20000;
constexpr std::uint32_t kCaps2Cubemap = 0x200;

using io::u32_at;

BsaError invalid(std::string text) { return BsaError::invalid_dds_input(std::move(text)); }

// Block size (bytes per 4x4 block) of the block-compressed formats, or bytes per pixel of the
// uncompressed ones; nothing for a code no texture archive can describe.
struct LevelShape {
    bool blocks;
    unsigned bytes;
};
std::optional<LevelShape> level_shape(std::uint8_t code) {
    switch (code) {
        case 71: case 80: case 81: return LevelShape{true, 8};
        case 74: case 77: case 83: case 84: case 98: return LevelShape{true, 16};
        case 61: case 62: case 63: case 65: return LevelShape{false, 1};
        case 49: case 85: case 86: return LevelShape{false, 2};
        case 28: case 87: case 88: return LevelShape{false, 4};
        default: return std::nullopt;
    }
}

BsaResult<std::uint8_t> fourcc_to_dxgi(std::span<const std::uint8_t> dds, std::size_t& data_offset) {
    const std::string_view cc(reinterpret_cast<const char*>(dds.data() + 84), 4);
    if (cc == "DX10") {
        if (dds.size() < kDx10HeaderSize) return std::unexpected(invalid("DDS too short for DX10 extension"));
        data_offset = kDx10HeaderSize;
        return dds[128];
    }
    static constexpr std::pair<std::string_view, std::uint8_t> table[] = {
        {"DXT1", 71}, {"DXT3", 74}, {"DXT5", 77}, {"ATI1", 80}, {"BC4U", 80},
        {"BC4S", 81}, {"ATI2", 83}, {"BC5U", 83}, {"BC5S", 84},
    };
    for (const auto& [name, code] : table) {
        if (cc == name) return code;
    }
    return std::unexpected(invalid(fmt::format("unknown FourCC [{}, {}, {}, {}]", dds[84], dds[85], dds[86], dds[87])));
}

BsaResult<std::uint8_t> rgb_to_dxgi(std::uint32_t pf_flags, std::uint32_t bits, std::uint32_t r_mask, std::uint32_t a_mask) {
    const bool alpha = (pf_flags & kPfAlphaPixels) != 0;
    if (bits == 16) {
        if (r_mask == 0xFF) return 49;
        if (r_mask == 0x7C00) return 86;
        if (r_mask == 0xF800) return 85;
    } else if (bits == 32) {
        if (r_mask == 0xFF && alpha) return 28;
        if (r_mask == 0xFF0000 && !alpha) return 88;
        if (r_mask == 0xFF0000 && alpha && a_mask == 0xFF000000) return 87;
    }
    return std::unexpected(invalid(fmt::format("unrecognised uncompressed format: {} bpp, r_mask={:#010x}", bits, r_mask)));
}

}  // namespace

BsaResult<std::uint8_t> luminance_to_dxgi(std::uint32_t bit_count, std::uint32_t alpha_mask) {
    if (bit_count == 8 && alpha_mask == 0) return 61;
    if (bit_count == 16 && alpha_mask == 0xFF00) return 49;
    return std::unexpected(
        invalid(fmt::format("unrecognised luminance format: {} bpp, a_mask={:#010x}", bit_count, alpha_mask)));
}

BsaResult<Dx10Entry> dds_parse(std::span<const std::uint8_t> dds, std::string path) {
    if (dds.size() < kDdsHeaderSize) return std::unexpected(invalid("DDS too short for header"));
    if (std::string_view(reinterpret_cast<const char*>(dds.data()), 4) != "DDS ")
        return std::unexpected(invalid("not a DDS file"));
    if (const auto size = u32_at(dds, 4); size != 124)
        return std::unexpected(invalid(fmt::format("DDS_HEADER.dwSize expected 124, got {}", size)));

    const std::uint32_t height = u32_at(dds, 12);
    const std::uint32_t width = u32_at(dds, 16);
    const std::uint32_t declared_mips = u32_at(dds, 28);
    const std::uint8_t mips = declared_mips == 0 ? 1 : static_cast<std::uint8_t>(std::min<std::uint32_t>(declared_mips, 255));
    const bool cubemap = (u32_at(dds, 112) & kCaps2Cubemap) != 0;

    const std::uint32_t pf_flags = u32_at(dds, 80);
    std::size_t data_offset = kDdsHeaderSize;
    BsaResult<std::uint8_t> code = std::unexpected(invalid("cannot determine pixel format"));
    if (pf_flags & kPfFourCC) {
        code = fourcc_to_dxgi(dds, data_offset);
    } else if (pf_flags & kPfRgb) {
        code = rgb_to_dxgi(pf_flags, u32_at(dds, 88), u32_at(dds, 92), u32_at(dds, 104));
    } else if (pf_flags & kPfLuminance) {
        code = luminance_to_dxgi(u32_at(dds, 88), u32_at(dds, 104));
    } else if (pf_flags & kPfAlpha) {
        code = 65;
    }
    if (!code) return std::unexpected(std::move(code.error()));
    const auto shape = level_shape(*code);
    if (!shape) return std::unexpected(BsaError::unsupported_dxgi_format(*code));

    const std::span<const std::uint8_t> data = dds.subspan(data_offset);

    // The first mip chain of every face must be present. Sizes are computed in 128 bits: a
    // 2^32 x 2^32 texture's level does not fit in 64 bits, and its need must still be reported.
    using Size = unsigned __int128;
    const unsigned faces = cubemap ? 6 : 1;
    Size offset = 0;
    for (unsigned face = 0; face < faces; ++face) {
        std::uint64_t w = width, h = height;
        for (unsigned level = 0; level < mips; ++level) {
            w = std::max<std::uint64_t>(w, 1);
            h = std::max<std::uint64_t>(h, 1);
            const Size size = shape->blocks ? Size{(w + 3) / 4} * ((h + 3) / 4) * shape->bytes : Size{w} * h * shape->bytes;
            if (offset + size > data.size()) {
                return std::unexpected(invalid(
                    fmt::format("DDS mip data too short: need {} bytes at offset {}, have {}", size, offset, data.size())));
            }
            offset += size;
            w /= 2;
            h /= 2;
        }
    }

    if (width > 0xFFFF) return std::unexpected(invalid(fmt::format("width {} exceeds u16", width)));
    if (height > 0xFFFF) return std::unexpected(invalid(fmt::format("height {} exceeds u16", height)));

    Dx10Entry e;
    e.path = std::move(path);
    e.data.append(data.data(), data.size());
    e.width = static_cast<std::uint16_t>(width);
    e.height = static_cast<std::uint16_t>(height);
    e.flags = cubemap ? kCubemapFlags : 0;
    e.mip_count = mips;
    e.dxgi_format = *code;
    return e;
}

}  // namespace orvex::bsa
