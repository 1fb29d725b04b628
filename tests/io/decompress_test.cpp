#include <gtest/gtest.h>
#include <lz4frame.h>

#include "io/decompress.hpp"
#include "plugin_builder.hpp"

using namespace orvex;
using orvex::test::Bytes;

namespace {

Bytes pattern(std::size_t n) {
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>((i * 7) ^ (i >> 5));
    return b;
}

Bytes lz4_frame(const Bytes& data, bool checksum = true) {
    LZ4F_preferences_t prefs{};
    prefs.frameInfo.contentChecksumFlag = checksum ? LZ4F_contentChecksumEnabled : LZ4F_noContentChecksum;
    Bytes out(LZ4F_compressFrameBound(data.size(), &prefs));
    std::size_t n = LZ4F_compressFrame(out.data(), out.size(), data.data(), data.size(), &prefs);
    out.resize(n);
    return out;
}

std::string text(const io::IoResult<io::Buffer>& r) { return r ? "ok" : r.error().to_string(); }

TEST(Zlib, DeclaredSizeIsOnlyAHint) {
    const Bytes data = pattern(100);
    const Bytes z = test::zlib_compress(data);
    for (std::uint64_t declared : {0ull, 10ull, 100ull, 1000ull, 0xFFFFFFFFull}) {
        auto r = io::decompress_zlib(z, declared);
        ASSERT_TRUE(r) << r.error().to_string();
        EXPECT_EQ(Bytes(r->data(), r->data() + r->size()), data) << declared;
        EXPECT_LE(r->capacity(), 1u << 20) << "declared " << declared << " reserved too much";
    }
}

TEST(Zlib, TrailingGarbageIsIgnored) {
    const Bytes data = pattern(5000);
    Bytes z = test::zlib_compress(data);
    z.insert(z.end(), {1, 2, 3, 4, 5});
    auto r = io::decompress_zlib(z, 5000);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->size(), 5000u);
}

TEST(Zlib, CorruptOrCutStreamsFail) {
    const Bytes z = test::zlib_compress(pattern(5000));
    Bytes bad_trailer = z;
    bad_trailer.back() ^= 0xFF;
    Bytes cut(z.begin(), z.begin() + static_cast<long>(z.size() / 2));
    Bytes no_trailer(z.begin(), z.end() - 4);
    for (const Bytes& in : {bad_trailer, cut, no_trailer, Bytes{}, Bytes{0x78, 0x9C}, Bytes{1, 2, 3, 4}}) {
        EXPECT_EQ(text(io::decompress_zlib(in, 5000)), "Decompression failed: corrupt deflate stream");
    }
}

TEST(Decompress, OutputNeverPassesTheCeiling) {
    // A small stream that expands far: the output stops at the ceiling, whatever is declared.
    const Bytes zeros(4u << 20, 0);
    const std::size_t limit = 1u << 20;
    auto z = io::decompress_zlib(test::zlib_compress(zeros), 0xFFFFFFFF, limit);
    ASSERT_FALSE(z);
    EXPECT_EQ(z.error().to_string(), "Decompression failed: inflated data exceeds the limit of 1048576 bytes");
    auto l = io::decompress_lz4_frame(lz4_frame(zeros), 16, limit);
    ASSERT_FALSE(l);
    EXPECT_EQ(l.error().to_string(), "Decompression failed: inflated data exceeds the limit of 1048576 bytes");
    EXPECT_TRUE(io::decompress_zlib(test::zlib_compress(zeros), 16));  // the real ceiling is 1 GiB
}

TEST(Lz4, DecodesFramesWithAndWithoutChecksums) {
    const Bytes data = pattern(300000);
    for (bool checksum : {true, false}) {
        for (std::uint64_t declared : {0ull, 300000ull, 0xFFFFFFFFull}) {
            auto r = io::decompress_lz4_frame(lz4_frame(data, checksum), declared);
            ASSERT_TRUE(r) << r.error().to_string();
            EXPECT_EQ(Bytes(r->data(), r->data() + r->size()), data);
        }
    }
}

TEST(Lz4, CorruptOrCutFramesFail) {
    const Bytes f = lz4_frame(pattern(100000));
    ASSERT_GT(f.size(), 8u);
    auto flipped = [&](std::size_t at) {
        Bytes b = f;
        b.at(at) ^= 0xFF;
        return b;
    };
    const Bytes bad_magic = flipped(0), bad_sum = flipped(f.size() - 1);
    Bytes cut(f.begin(), f.begin() + static_cast<long>(f.size() / 2));
    for (const Bytes& in : {bad_magic, bad_sum, cut, Bytes{}}) {
        auto r = io::decompress_lz4_frame(in, 100000);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().to_string().rfind("Decompression failed: ", 0), 0u) << r.error().to_string();
    }
}

}  // namespace
