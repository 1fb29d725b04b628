#include "core/types.hpp"

#include <bit>
#include <fmt/format.h>

namespace orvex::core {

std::string Signature::to_string() const {
    std::string out;
    out.reserve(4);
    for (std::uint8_t b : bytes) {
        if (b >= 32 && b <= 126) {
            out.push_back(static_cast<char>(b));
        } else {
            out += fmt::format("\\x{:02X}", b);
        }
    }
    return out;
}

std::string FormId::to_string() const { return fmt::format("0x{:08X}", value); }

namespace {
// C game code -> Game.
constexpr Game kGameCodeTable[kGameCount] = {
    Game::SkyrimLE, Game::SkyrimSE, Game::SkyrimVR,  Game::Fallout3,  Game::FalloutNV, Game::Fallout4,
    Game::Fallout4VR, Game::Fallout76, Game::Oblivion, Game::Morrowind, Game::Starfield,
};
constexpr std::uint32_t kDefaultVersionBits[kGameCount] = {
    0x3FD9999A, 0x3F70A3D7, 0x3FD9999A, 0x3F733333, 0x3F733333, 0x42880000,
    0x3F75C28F, 0x3F800000, 0x3F70A3D7, 0x3F70A3D7, 0x3FA66666,
};
constexpr std::string_view kGameNames[kGameCount] = {
    "SkyrimSE", "SkyrimLE", "SkyrimVR", "Fallout4", "Fallout4VR", "Fallout76",
    "Starfield", "Oblivion", "Fallout3", "FalloutNV", "Morrowind",
};
}  // namespace

std::optional<Game> game_from_code(std::uint32_t code) noexcept {
    if (code >= kGameCount) return std::nullopt;
    return kGameCodeTable[code];
}

std::uint32_t game_code(Game g) noexcept {
    for (std::uint32_t c = 0; c < kGameCount; ++c) {
        if (kGameCodeTable[c] == g) return c;
    }
    return 0;
}

Signature file_header_signature(Game g) noexcept { return g == Game::Morrowind ? Signature("TES3") : Signature("TES4"); }

float default_header_version(Game g) noexcept { return std::bit_cast<float>(kDefaultVersionBits[static_cast<int>(g)]); }

std::string_view game_name(Game g) noexcept { return kGameNames[static_cast<int>(g)]; }

}  // namespace orvex::core
