#pragma once
// The name hashes stored beside every name in BSA and BA2 archives. Readers never need them
// (lookups go through the path index); writers store them and order records by them, and the
// games look files up by them.
#include <cstdint>
#include <string_view>

namespace orvex::bsa {

// TES4-family BSA (Oblivion to Skyrim SE) hash of a file or folder name. For a file, `stem` is
// the file name before its last '.', `ext` the rest from that '.' on (".dds"); for a folder,
// `stem` is the whole folder path with '\' separators and `ext` is empty. ASCII letters are
// lowered first, so the hash does not depend on case. An empty stem hashes to 0.
std::uint64_t hash_tes4_file(std::string_view stem, std::string_view ext) noexcept;

// Morrowind BSA hash of a file's path: the whole path, lower-cased, with '/' read as '\' (the
// form Morrowind archives store). It is built from two 32-bit sums; the first is in the high
// half of the result, so that ordering by the u64 value is the order Morrowind archives keep.
// Archives store the first sum first: write the result with store_tes3_hash.
std::uint64_t hash_tes3_name(std::string_view path) noexcept;

// Writes a hash_tes3_name result as Morrowind archives store it: the first sum (high half) as
// a little-endian u32, then the second sum (low half). 8 bytes.
inline void store_tes3_hash(std::uint8_t* out, std::uint64_t hash) noexcept {
    const auto first = static_cast<std::uint32_t>(hash >> 32);
    const auto second = static_cast<std::uint32_t>(hash);
    for (int i = 0; i < 4; ++i) {
        out[i] = static_cast<std::uint8_t>(first >> (8 * i));
        out[4 + i] = static_cast<std::uint8_t>(second >> (8 * i));
    }
}
// The inverse of store_tes3_hash.
inline std::uint64_t load_tes3_hash(const std::uint8_t* in) noexcept {
    std::uint64_t first = 0, second = 0;
    for (int i = 0; i < 4; ++i) {
        first |= std::uint64_t{in[i]} << (8 * i);
        second |= std::uint64_t{in[4 + i]} << (8 * i);
    }
    return (first << 32) | second;
}

// BA2 (Fallout 4, Fallout 76) hash of a name part (stem or directory): CRC-32 (reflected
// polynomial 0xEDB88320, start value 0, no final inversion) over the bytes with ASCII letters
// lowered and '/' fed as '\'; bytes of 0x80 and above are skipped.
std::uint32_t hash_fo4(std::string_view bytes) noexcept;

}  // namespace orvex::bsa
