#include <gtest/gtest.h>

#include "bsa/error.hpp"
#include "bsa/hash.hpp"
#include "bsa/path.hpp"

using namespace orvex;

namespace {

TEST(HashTes4, KnownValuesAndCaseInsensitivity) {
    EXPECT_EQ(bsa::hash_tes4_file("abc", ""), 0x61036263u);
    EXPECT_EQ(bsa::hash_tes4_file("ABC", ""), 0x61036263u);
    EXPECT_EQ(bsa::hash_tes4_file("", ".dds"), 0u);
    // Short stems use no middle bytes; a one-byte stem is both first and last byte.
    EXPECT_EQ(bsa::hash_tes4_file("a", ""), 0x61010061u);
    EXPECT_EQ(bsa::hash_tes4_file("ab", ""), 0x61020062u);
    // Extension flags match the whole extension, in any case.
    const std::uint64_t plain = bsa::hash_tes4_file("x", "");
    const auto ext_part = [&](std::string_view ext) {
        std::uint32_t h2 = 0;
        for (char c : ext) h2 = h2 * 0x1003Fu + static_cast<std::uint8_t>(std::tolower(static_cast<unsigned char>(c)));
        return static_cast<std::uint64_t>(h2) << 32;
    };
    EXPECT_EQ(bsa::hash_tes4_file("x", ".NIF"), plain + ext_part(".nif") + 0x8000);
    EXPECT_EQ(bsa::hash_tes4_file("x", ".kf"), plain + ext_part(".kf") + 0x80);
    EXPECT_EQ(bsa::hash_tes4_file("x", ".dds"), plain + ext_part(".dds") + 0x8080);
    EXPECT_EQ(bsa::hash_tes4_file("x", ".wav"), plain + ext_part(".wav") + 0x80000000u);
    EXPECT_EQ(bsa::hash_tes4_file("x", ".nifx"), plain + ext_part(".nifx"));
}

TEST(HashTes3, MatchesStoredArchiveHashes) {
    // Hashes as the Morrowind archive of the corpus stores them (first sum, second sum).
    EXPECT_EQ(bsa::hash_tes3_name("share\\license.txt"), 0x1B0D3416'F5D5F30Eull);
    EXPECT_EQ(bsa::hash_tes3_name("share/License.TXT"), 0x1B0D3416'F5D5F30Eull);
    EXPECT_EQ(bsa::hash_tes3_name("characters\\character_0000.png"), 0x74491918'2BEBCD0Bull);
    EXPECT_EQ(bsa::hash_tes3_name("abc"), 0x61'80006318ull);
    EXPECT_EQ(bsa::hash_tes3_name(""), 0u);
    // The whole path counts, not only the file name.
    EXPECT_NE(bsa::hash_tes3_name("a/abc"), bsa::hash_tes3_name("b/abc"));
    std::uint8_t stored[8];
    bsa::store_tes3_hash(stored, 0x1B0D3416'F5D5F30Eull);
    const std::uint8_t expected[8] = {0x16, 0x34, 0x0d, 0x1b, 0x0e, 0xf3, 0xd5, 0xf5};
    EXPECT_TRUE(std::equal(stored, stored + 8, expected));
    EXPECT_EQ(bsa::load_tes3_hash(stored), 0x1B0D3416'F5D5F30Eull);
}

TEST(HashFo4, Crc32OfTheFoldedName) {
    EXPECT_EQ(bsa::hash_fo4(""), 0u);
    EXPECT_EQ(bsa::hash_fo4("abc"), 0xCA6598D0u);
    EXPECT_EQ(bsa::hash_fo4("ABC"), 0xCA6598D0u);
    EXPECT_EQ(bsa::hash_fo4("Textures/Armor"), bsa::hash_fo4("textures\\armor"));
    EXPECT_EQ(bsa::hash_fo4("a\xC3\xA9" "bc"), bsa::hash_fo4("abc"));
}

TEST(NormalisePath, LowersAsciiAndTurnsBackslashes) {
    EXPECT_EQ(bsa::normalise_path("Textures\\Armor\\Iron.DDS"), "textures/armor/iron.dds");
    EXPECT_EQ(bsa::normalise_path("\\\\A//b "), "//a//b ");
    // Non-ASCII text stays the same UTF-8 text.
    EXPECT_EQ(bsa::normalise_path("Caf\xC3\x89/X"), "caf\xC3\x89/x");
}

TEST(BsaError, Texts) {
    using E = bsa::BsaError;
    EXPECT_EQ(E::from_io(io::IoError::unexpected_eof(12, 4)).to_string(), "I/O error: Unexpected end of data at offset 12");
    EXPECT_EQ(E::invalid_magic({90, 73, 80, 33}).to_string(), "invalid archive magic: [90, 73, 80, 33]");
    EXPECT_EQ(E::unsupported_version(106).to_string(), "unsupported archive version: 0x6a");
    EXPECT_EQ(E::unsupported_ba2_sub_type({'A', 'B', 'C', 'D'}).to_string(), "unsupported BA2 sub-type: [65, 66, 67, 68]");
    EXPECT_EQ(E::corrupt("x").to_string(), "corrupt archive: x");
    EXPECT_EQ(E::empty_archive().to_string(), "cannot write an empty archive");
    EXPECT_EQ(E::invalid_dds_input("not a DDS file").to_string(), "invalid DDS input: not a DDS file");
    EXPECT_EQ(E::unsupported_dxgi_format(72).to_string(), "unsupported DXGI format: 72");
    EXPECT_EQ(E::io_write("disk full").to_string(), "I/O write error: disk full");
    EXPECT_EQ(E::io_write(io::IoError::from_errno(28)).to_string(),
              "I/O write error: " + io::IoError::from_errno(28).message);
}

}  // namespace
