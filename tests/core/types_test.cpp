#include <gtest/gtest.h>

#include <bit>

#include "core/error.hpp"
#include "core/types.hpp"

using namespace orvex::core;

namespace {

TEST(Signature, TextShowsUnprintableBytesAsHex) {
    EXPECT_EQ(Signature("TES4").to_string(), "TES4");
    const std::uint8_t raw[] = {0x00, 0x41, 0x7F, 0x20};
    EXPECT_EQ(Signature::from_bytes(raw).to_string(), "\\x00A\\x7F ");
    EXPECT_EQ(Signature::from_u32(Signature("GRUP").as_u32()), Signature("GRUP"));
}

TEST(FormId, TextIsEightUpperCaseDigits) {
    EXPECT_EQ(FormId(0x0001A2B3).to_string(), "0x0001A2B3");
    EXPECT_EQ(FormId(0xFE000800).to_string(), "0xFE000800");
    EXPECT_EQ(FormId(0).to_string(), "0x00000000");
    EXPECT_TRUE(FormId(0xFE123456).is_light());
    EXPECT_EQ(FormId(0xFE123456).light_slot(), 0x123);
    EXPECT_EQ(FormId(0xFE123456).local_id(), 0x456u);
    EXPECT_EQ(FormId(0x01123456).local_id(), 0x123456u);
}

TEST(Game, CodesMapThroughTheTable) {
    const Game want[] = {Game::SkyrimLE, Game::SkyrimSE, Game::SkyrimVR,   Game::Fallout3,
                         Game::FalloutNV, Game::Fallout4, Game::Fallout4VR, Game::Fallout76,
                         Game::Oblivion, Game::Morrowind, Game::Starfield};
    for (std::uint32_t code = 0; code < 11; ++code) {
        ASSERT_EQ(game_from_code(code), want[code]) << code;
        EXPECT_EQ(game_code(want[code]), code);
    }
    EXPECT_FALSE(game_from_code(11));
    EXPECT_FALSE(game_from_code(0xFFFFFFFF));
    EXPECT_EQ(file_header_signature(Game::Morrowind), Signature("TES3"));
    EXPECT_EQ(file_header_signature(Game::Starfield), Signature("TES4"));
    EXPECT_EQ(std::bit_cast<std::uint32_t>(default_header_version(Game::SkyrimSE)), 0x3FD9999Au);
    EXPECT_EQ(std::bit_cast<std::uint32_t>(default_header_version(Game::Fallout76)), 0x42880000u);
}

TEST(CoreError, Texts) {
    struct Case {
        CoreError e;
        const char* want;
    };
    const Case cases[] = {
        {CoreError::from_io(orvex::io::IoError::unexpected_eof(24, 4)), "I/O error: Unexpected end of data at offset 24"},
        {CoreError::invalid_signature("TES4", "\\x00ABC"), "Invalid header signature: expected TES4, got \\x00ABC"},
        {CoreError::invalid_group_type(-1), "Invalid GRUP type: -1"},
        {CoreError::invalid_group_order("x"), "Invalid GRUP record order: x"},
        {CoreError::unexpected_eof("record header"), "Unexpected end of file while parsing record header"},
        {CoreError::load_order_index_overflow(), "load-order index overflow: file index 0xFE is reserved for light plugins"},
        {CoreError::light_slot_overflow(), "light-plugin slot overflow: more than 4096 ESL plugins"},
        {CoreError::invalid_string_table("y"), "Invalid string table: y"},
        {CoreError::invalid_encoding("z"), "Invalid field encoding: z"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.e.to_string(), c.want);
}

}  // namespace
