#include <gtest/gtest.h>

#include "bsa/dds.hpp"
#include "io/byte_reader.hpp"

using namespace orvex;

namespace {

std::uint32_t field(const bsa::DdsHeader& h, std::size_t at) { return io::load_le<std::uint32_t>(h.bytes.data() + at); }
std::string fourcc(const bsa::DdsHeader& h) { return std::string(reinterpret_cast<const char*>(h.bytes.data() + 84), 4); }

struct Case {
    const char* what;
    std::uint16_t w, h;
    std::uint8_t mips, code;
    std::uint16_t flags;
    std::size_t size;
    std::uint32_t dw_flags, pitch;
    std::string fourcc;
    std::uint32_t caps, caps2;
};

TEST(DdsHeader, FieldsPerFormatMipsAndCubeMaps) {
    const std::string none(4, '\0');
    const std::vector<Case> cases = {
        {"BC1 256x256, 9 mips", 256, 256, 9, 71, 0, 128, 0xA1007, 32768, "DXT1", 0x401008, 0},
        {"BC1 4x4", 4, 4, 1, 71, 0, 128, 0xA1007, 8, "DXT1", 0x1000, 0},
        {"BC3 2x2", 2, 2, 1, 77, 0, 128, 0xA1007, 16, "DXT5", 0x1000, 0},
        {"B8G8R8A8 cube, 10 mips", 64, 64, 10, 87, 0x0801, 128, 0x2100F, 256, none, 0x1008, 0xFE00},
        {"BC7 cube", 16, 16, 5, 98, 0x0801, 148, 0xA1007, 256, "DX10", 0x1008, 0xFE00},
        {"unaccepted code 72", 16, 16, 1, 72, 0, 148, 0xA1007, 0, "DX10", 0x1000, 0},
        {"BC1, mip count 0", 8, 8, 0, 71, 0, 128, 0x81007, 32, "DXT1", 0x1000, 0},
        {"R8G8B8A8, mip count 0", 8, 8, 0, 28, 0, 128, 0x100F, 32, none, 0x1000, 0},
        {"flags 0x0001 is no cube map", 8, 8, 2, 71, 0x0001, 128, 0xA1007, 32, "DXT1", 0x401008, 0},
        {"R8_UINT", 8, 8, 1, 62, 0, 148, 0x2100F, 8, "DX10", 0x1000, 0},
        {"BC4 signed", 8, 8, 1, 81, 0, 128, 0xA1007, 32, "BC4S", 0x1000, 0},
        {"BC5 unsigned", 8, 8, 1, 83, 0, 128, 0xA1007, 64, "ATI2", 0x1000, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto h = bsa::build_dds_header(c.w, c.h, c.mips, c.code, c.flags);
        ASSERT_EQ(h.size, c.size);
        EXPECT_EQ(bsa::dds_header_size(c.code), c.size);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(h.bytes.data()), 4), "DDS ");
        EXPECT_EQ(field(h, 4), 124u);
        EXPECT_EQ(field(h, 8), c.dw_flags);
        EXPECT_EQ(field(h, 12), c.h);
        EXPECT_EQ(field(h, 16), c.w);
        EXPECT_EQ(field(h, 20), c.pitch);
        EXPECT_EQ(field(h, 24), 1u);
        EXPECT_EQ(field(h, 28), c.mips);
        EXPECT_EQ(field(h, 76), 32u);
        EXPECT_EQ(fourcc(h), c.fourcc);
        EXPECT_EQ(field(h, 108), c.caps);
        EXPECT_EQ(field(h, 112), c.caps2);
        if (h.size == 148) {
            EXPECT_EQ(field(h, 128), c.code);
            EXPECT_EQ(field(h, 132), 3u);
            EXPECT_EQ(field(h, 136), c.flags == 0x0801 ? 4u : 0u);
            EXPECT_EQ(field(h, 140), 1u);
            EXPECT_EQ(field(h, 144), 0u);
        }
    }
}

TEST(DdsHeader, UncompressedMasks) {
    struct M {
        std::uint8_t code;
        std::uint32_t pf_flags, bits, r, g, b, a;
    };
    for (const M& m : {M{28, 0x41, 32, 0xFF, 0xFF00, 0xFF0000, 0xFF000000}, M{88, 0x40, 32, 0xFF0000, 0xFF00, 0xFF, 0},
                       M{85, 0x40, 16, 0xF800, 0x7E0, 0x1F, 0}, M{86, 0x41, 16, 0x7C00, 0x3E0, 0x1F, 0x8000},
                       M{49, 0x20001, 16, 0xFF, 0, 0, 0xFF00}, M{61, 0x20000, 8, 0xFF, 0, 0, 0}, M{65, 0x2, 8, 0, 0, 0, 0xFF}}) {
        SCOPED_TRACE(int(m.code));
        const auto h = bsa::build_dds_header(8, 8, 1, m.code, 0);
        EXPECT_EQ(field(h, 80), m.pf_flags);
        EXPECT_EQ(field(h, 84), 0u);
        EXPECT_EQ(field(h, 88), m.bits);
        EXPECT_EQ(field(h, 92), m.r);
        EXPECT_EQ(field(h, 96), m.g);
        EXPECT_EQ(field(h, 100), m.b);
        EXPECT_EQ(field(h, 104), m.a);
    }
    EXPECT_EQ(bsa::DxgiFormat::from(98).code, 98);
    EXPECT_EQ(bsa::DxgiFormat::from(72).code, 0);
    EXPECT_FALSE(bsa::DxgiFormat::from(0).known());
}

}  // namespace
