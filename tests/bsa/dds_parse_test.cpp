// DDS input of texture archives: format decisions, the checks and their texts, the mip chain.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "bsa/write/dds_parse.hpp"
#include "io/byte_reader.hpp"

using orvex::bsa::dds_parse;
using Bytes = std::vector<std::uint8_t>;

namespace {

struct Dds {
    std::uint32_t width = 4, height = 4, mips = 1;
    std::uint32_t pf_flags = 0x4;
    const char* fourcc = "DXT1";
    std::uint32_t bits = 0, r_mask = 0, a_mask = 0;
    std::uint32_t caps2 = 0;
    int dx10_format = -1;  // >= 0: a DX10 extension with this format byte
    std::size_t data = 8;  // bytes of pixel data behind the headers
};

Bytes make(const Dds& d) {
    Bytes b(d.dx10_format >= 0 ? 148 : 128, 0);
    auto put = [&](std::size_t off, std::uint32_t v) { orvex::io::store_le(b.data() + off, v); };
    std::memcpy(b.data(), "DDS ", 4);
    put(4, 124);
    put(12, d.height);
    put(16, d.width);
    put(28, d.mips);
    put(76, 32);
    put(80, d.pf_flags);
    std::memcpy(b.data() + 84, d.dx10_format >= 0 ? "DX10" : d.fourcc, 4);
    put(88, d.bits);
    put(92, d.r_mask);
    put(104, d.a_mask);
    put(112, d.caps2);
    if (d.dx10_format >= 0) put(128, static_cast<std::uint32_t>(d.dx10_format));
    for (std::size_t i = 0; i < d.data; ++i) b.push_back(static_cast<std::uint8_t>(i * 7));
    return b;
}

std::string error_of(const Bytes& b) {
    auto r = dds_parse(b, "t.dds");
    return r ? std::string("ok") : r.error().to_string();
}

int code_of(const Dds& d) {
    auto r = dds_parse(make(d), "t.dds");
    return r ? r->dxgi_format : -1;
}

}  // namespace

TEST(DdsParse, FormatDecisions) {
    struct Case {
        const char* name;
        Dds dds;
        int code;
    };
    const Case cases[] = {
        {"DXT1", {.fourcc = "DXT1"}, 71},
        {"DXT3", {.fourcc = "DXT3", .data = 16}, 74},
        {"DXT5", {.fourcc = "DXT5", .data = 16}, 77},
        {"ATI1", {.fourcc = "ATI1"}, 80},
        {"BC4U", {.fourcc = "BC4U"}, 80},
        {"BC4S", {.fourcc = "BC4S"}, 81},
        {"ATI2", {.fourcc = "ATI2", .data = 16}, 83},
        {"BC5U", {.fourcc = "BC5U", .data = 16}, 83},
        {"BC5S", {.fourcc = "BC5S", .data = 16}, 84},
        {"DX10 BC7", {.dx10_format = 98, .data = 16}, 98},
        {"DX10 R8_UINT", {.dx10_format = 62, .data = 16}, 62},
        // The FourCC flag wins over the RGB flag.
        {"FourCC and RGB", {.pf_flags = 0x44, .fourcc = "DXT1", .bits = 32, .r_mask = 0xFF}, 71},
        {"RGB 16 0xFF", {.pf_flags = 0x40, .bits = 16, .r_mask = 0xFF, .data = 32}, 49},
        {"RGB 16 0x7C00", {.pf_flags = 0x40, .bits = 16, .r_mask = 0x7C00, .data = 32}, 86},
        {"RGB 16 0xF800", {.pf_flags = 0x40, .bits = 16, .r_mask = 0xF800, .data = 32}, 85},
        {"RGBA 32 0xFF", {.pf_flags = 0x41, .bits = 32, .r_mask = 0xFF, .data = 64}, 28},
        {"RGB 32 0xFF0000 any alpha mask", {.pf_flags = 0x40, .bits = 32, .r_mask = 0xFF0000, .a_mask = 0xFF000000, .data = 64}, 88},
        {"RGBA 32 0xFF0000", {.pf_flags = 0x41, .bits = 32, .r_mask = 0xFF0000, .a_mask = 0xFF000000, .data = 64}, 87},
        {"luminance 8", {.pf_flags = 0x20000, .bits = 8, .data = 16}, 61},
        {"luminance 16 alpha", {.pf_flags = 0x20000, .bits = 16, .a_mask = 0xFF00, .data = 32}, 49},
        {"alpha only", {.pf_flags = 0x2, .bits = 99, .data = 16}, 65},
    };
    for (const auto& c : cases) EXPECT_EQ(code_of(c.dds), c.code) << c.name;
}

TEST(DdsParse, RefusalsAndTheirTexts) {
    Bytes wrong_magic = make({});
    wrong_magic[0] = 'X';
    Bytes wrong_size = make({});
    orvex::io::store_le<std::uint32_t>(wrong_size.data() + 4, 100);
    Bytes short_dx10 = make({});
    std::memcpy(short_dx10.data() + 84, "DX10", 4);
    short_dx10.resize(140);

    struct Case {
        Bytes input;
        const char* text;
    };
    const Case cases[] = {
        {Bytes(127, 0), "invalid DDS input: DDS too short for header"},
        {wrong_magic, "invalid DDS input: not a DDS file"},
        {wrong_size, "invalid DDS input: DDS_HEADER.dwSize expected 124, got 100"},
        {short_dx10, "invalid DDS input: DDS too short for DX10 extension"},
        {make({.fourcc = "DXT2"}), "invalid DDS input: unknown FourCC [68, 88, 84, 50]"},
        {make({.pf_flags = 0x40, .bits = 32, .r_mask = 0xFF, .data = 64}),
         "invalid DDS input: unrecognised uncompressed format: 32 bpp, r_mask=0x000000ff"},
        {make({.pf_flags = 0x20000, .bits = 16, .a_mask = 0xF000, .data = 64}),
         "invalid DDS input: unrecognised luminance format: 16 bpp, a_mask=0x0000f000"},
        {make({.pf_flags = 0x1}), "invalid DDS input: cannot determine pixel format"},
        {make({.dx10_format = 72, .data = 16}), "unsupported DXGI format: 72"},
        // 1x1 A8 with mip count 0 (read as 1) and no pixel data.
        {make({.width = 1, .height = 1, .mips = 0, .pf_flags = 0x2, .data = 0}),
         "invalid DDS input: DDS mip data too short: need 1 bytes at offset 0, have 0"},
        // Width is checked only after the mip chain.
        {make({.width = 70000, .height = 1, .pf_flags = 0x2, .data = 10}),
         "invalid DDS input: DDS mip data too short: need 70000 bytes at offset 0, have 10"},
        {make({.width = 70000, .height = 1, .pf_flags = 0x2, .data = 70000}), "invalid DDS input: width 70000 exceeds u16"},
        {make({.width = 1, .height = 65536, .pf_flags = 0x2, .data = 65536}), "invalid DDS input: height 65536 exceeds u16"},
        // A level larger than 64 bits can count is reported exactly, without wrapping round.
        {make({.width = 0xFFFFFFFF, .height = 0xFFFFFFFF, .pf_flags = 0x41, .bits = 32, .r_mask = 0xFF, .data = 4}),
         "invalid DDS input: DDS mip data too short: need 73786976260478468100 bytes at offset 0, have 4"},
    };
    for (const auto& c : cases) EXPECT_EQ(error_of(c.input), c.text);
}

TEST(DdsParse, MipChainOfABc1Texture) {
    // 256x256 with 9 mips: 32768 + 8192 + 2048 + 512 + 128 + 32 + 8 + 8 + 8 bytes.
    const std::size_t chain = 43704;
    EXPECT_EQ(error_of(make({.width = 256, .height = 256, .mips = 9, .data = chain - 1})),
              "invalid DDS input: DDS mip data too short: need 8 bytes at offset 43696, have 43703");
    auto r = dds_parse(make({.width = 256, .height = 256, .mips = 9, .data = chain + 5}), "textures/a.dds");
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(r->path, "textures/a.dds");
    EXPECT_EQ(r->width, 256);
    EXPECT_EQ(r->height, 256);
    EXPECT_EQ(r->mip_count, 9);
    EXPECT_EQ(r->flags, 0);
    // Trailing bytes stay with the texture.
    ASSERT_EQ(r->data.size(), chain + 5);
    EXPECT_EQ(r->data.data()[chain + 4], static_cast<std::uint8_t>((chain + 4) * 7));
}

TEST(DdsParse, MipCountIsClamped) {
    auto many = dds_parse(make({.width = 1, .height = 1, .mips = 300, .data = 255 * 8}), "t.dds");
    ASSERT_TRUE(many) << many.error().to_string();
    EXPECT_EQ(many->mip_count, 255);
    auto none = dds_parse(make({.mips = 0}), "t.dds");
    ASSERT_TRUE(none);
    EXPECT_EQ(none->mip_count, 1);
}

TEST(DdsParse, EveryFaceOfACubeMapIsChecked) {
    // 8x8 BC3 with 4 mips: 64 + 16 + 16 + 16 = 112 bytes per face.
    const Dds cube{.width = 8, .height = 8, .mips = 4, .fourcc = "DXT5", .caps2 = 0xFE00, .data = 6 * 112};
    auto r = dds_parse(make(cube), "sky.dds");
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(r->flags, 0x0801);
    EXPECT_EQ(r->data.size(), 6u * 112);

    Dds five_faces = cube;
    five_faces.data = 5 * 112 + 100;
    EXPECT_EQ(error_of(make(five_faces)), "invalid DDS input: DDS mip data too short: need 16 bytes at offset 656, have 660");
}

TEST(DdsParse, Dx10ExtensionDataStartsAt148) {
    auto r = dds_parse(make({.dx10_format = 98, .data = 16}), "t.dds");
    ASSERT_TRUE(r);
    ASSERT_EQ(r->data.size(), 16u);
    EXPECT_EQ(r->data.data()[1], 7);
}
