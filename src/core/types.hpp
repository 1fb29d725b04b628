#pragma once
// Small value types shared by the whole plugin model.
#include <array>
#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace orvex::core {

// The 4 stored bytes naming a record, subrecord or top-level group.
struct Signature {
    std::array<std::uint8_t, 4> bytes{};

    constexpr Signature() = default;
    constexpr explicit Signature(std::array<std::uint8_t, 4> b) : bytes(b) {}
    // From a 4-character literal such as "TES4".
    constexpr Signature(const char (&s)[5])
        : bytes{static_cast<std::uint8_t>(s[0]), static_cast<std::uint8_t>(s[1]), static_cast<std::uint8_t>(s[2]),
                static_cast<std::uint8_t>(s[3])} {}
    static Signature from_bytes(const std::uint8_t* p) noexcept {
        Signature s;
        std::memcpy(s.bytes.data(), p, 4);
        return s;
    }
    // The bytes as a little-endian u32 (the order they are stored in).
    constexpr std::uint32_t as_u32() const noexcept {
        return std::uint32_t(bytes[0]) | (std::uint32_t(bytes[1]) << 8) | (std::uint32_t(bytes[2]) << 16) |
               (std::uint32_t(bytes[3]) << 24);
    }
    static constexpr Signature from_u32(std::uint32_t v) noexcept {
        return Signature(std::array<std::uint8_t, 4>{std::uint8_t(v), std::uint8_t(v >> 8), std::uint8_t(v >> 16),
                                                     std::uint8_t(v >> 24)});
    }
    // Bytes 32..126 as characters, every other byte as "\xHH".
    std::string to_string() const;

    constexpr bool operator==(const Signature&) const = default;
    constexpr auto operator<=>(const Signature&) const = default;
};

// The signature that opens every group header.
inline constexpr Signature kGRUP("GRUP");

// A 32-bit form identifier as stored.
struct FormId {
    std::uint32_t value = 0;

    constexpr FormId() = default;
    constexpr explicit FormId(std::uint32_t v) : value(v) {}
    constexpr std::uint8_t file_index() const noexcept { return static_cast<std::uint8_t>(value >> 24); }
    constexpr bool is_light() const noexcept { return file_index() == 0xFE; }
    constexpr std::uint16_t light_slot() const noexcept { return static_cast<std::uint16_t>((value >> 12) & 0xFFF); }
    constexpr std::uint32_t local_id() const noexcept { return is_light() ? (value & 0xFFF) : (value & 0xFFFFFF); }
    // "0x" and eight upper-case hexadecimal digits.
    std::string to_string() const;

    constexpr bool operator==(const FormId&) const = default;
    constexpr auto operator<=>(const FormId&) const = default;
};

// The supported games, in this order.
enum class Game : std::uint8_t {
    SkyrimSE,
    SkyrimLE,
    SkyrimVR,
    Fallout4,
    Fallout4VR,
    Fallout76,
    Starfield,
    Oblivion,
    Fallout3,
    FalloutNV,
    Morrowind,
};
inline constexpr std::size_t kGameCount = 11;

// The game behind a C game code (the schema-game numbering), or nothing above 10.
std::optional<Game> game_from_code(std::uint32_t code) noexcept;
// The C game code of a game.
std::uint32_t game_code(Game g) noexcept;
// "TES3" for Morrowind, "TES4" for every other game.
Signature file_header_signature(Game g) noexcept;
// The header version reported when HEDR is missing or short.
float default_header_version(Game g) noexcept;
// The enumerator's name ("SkyrimSE", ...).
std::string_view game_name(Game g) noexcept;

}  // namespace orvex::core

template <>
struct std::hash<orvex::core::Signature> {
    std::size_t operator()(const orvex::core::Signature& s) const noexcept { return std::hash<std::uint32_t>{}(s.as_u32()); }
};
template <>
struct std::hash<orvex::core::FormId> {
    std::size_t operator()(const orvex::core::FormId& f) const noexcept { return std::hash<std::uint32_t>{}(f.value); }
};
