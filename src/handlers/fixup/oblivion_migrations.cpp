// Transformations of the Oblivion record migrations: magic-effect flags, leveled-list chance
// and flags, cell grid and lighting, and effect-item actor values.
#include <algorithm>
#include <array>
#include <limits>

#include <fmt/format.h>

#include "handlers/fixup/older_game_migrations.hpp"
#include "handlers/support/config.hpp"

namespace orvex::handlers::fixup {

namespace {

using semantic::HandlerOutput;


// Compares lengths too, so a prefix never matches; only A to Z are folded, and all other bytes
// must be equal.
bool equal_ascii_nocase(std::string_view a, std::string_view b) noexcept {
    return std::ranges::equal(a, b, [](char x, char y) {
        const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        return lower(x) == lower(y);
    });
}

// Copies the identity with the game set to 8, so the resolver always treats the record as an
// Oblivion record whatever game the caller passed.
semantic::RecordIdentity oblivion_identity(const semantic::RecordIdentity& identity) {
    semantic::RecordIdentity out = identity;
    out.game = 8;  // oblivion
    return out;
}

}  // namespace

// Acts only on effects defined in oblivion.esm. The resistance codes RSFI, RSFR, RSPA and RSSH
// gain flag 0x8, REAN loses 0x20000, and every other code is left alone. Example: REAN with flags
// 0x20008 becomes 0x8.
Answer migrate_oblivion_magic_effect(Subrecords subs, const semantic::FormLinkResolver* resolver,
                                     const semantic::RecordIdentity& identity) {
    if (!resolver) return HandlerOutput::None{};
    const auto plugin = resolver->defining_plugin(oblivion_identity(identity));
    // With no resolver, or an unknown defining plugin, no change is made.
    if (!plugin || !equal_ascii_nocase(*plugin, "oblivion.esm")) return HandlerOutput::None{};
    const auto* edid = first_subrecord(subs, "EDID");
    if (!edid) return HandlerOutput::None{};
    std::string_view code(reinterpret_cast<const char*>(edid->data.data()), edid->data.size());
    // The code ends at the first NUL; with no NUL, find returns npos and the whole payload is
    // kept.
    code = code.substr(0, code.find('\0'));
    const auto* data = first_subrecord(subs, "DATA");
    // The flags are the first four bytes of DATA, so a shorter payload is left alone.
    if (!data || data->data.size() < 4) return HandlerOutput::None{};
    const auto flags = read_at<std::uint32_t>(data->data, 0);

    std::uint32_t migrated = flags;
    constexpr std::array<std::string_view, 4> kResistances{"RSFI", "RSFR", "RSPA", "RSSH"};
    if (std::ranges::any_of(kResistances, [&](std::string_view c) { return equal_ascii_nocase(code, c); }))
        migrated |= 0x8u;
    else if (equal_ascii_nocase(code, "REAN"))
        migrated &= ~0x20000u;
    else
        return HandlerOutput::None{};
    // A resistance code that already has 0x8, or REAN without 0x20000, needs no rewrite.
    if (migrated == flags) return HandlerOutput::None{};
    Bytes payload(data->data.begin(), data->data.end());
    write_at<std::uint32_t>(payload, 0, migrated);
    std::vector<semantic::HandlerMutation> out;
    out.push_back(replace_payload("MGEF/7:Data", std::move(payload)));
    return mutations_or_none(std::move(out));
}

// Removes the first DATA subrecord from under the root whenever one exists. When the chance byte's
// high bit is set, clears that bit and sets flag bit 0x01, adding a one-byte flags subrecord if
// there is none. Example: chance 0x85 becomes 0x05, and flags 0x00 become 0x01.
Answer migrate_oblivion_leveled_list(Subrecords subs, std::string_view root, std::string_view chance_path,
                                     std::string_view flags_path) {
    std::vector<semantic::HandlerMutation> out;
    if (has(subs, "DATA")) out.push_back(remove_first_raw(root, "DATA"));
    const auto* chance = first_subrecord(subs, "LVLD");
    if (chance && !chance->data.empty() && (chance->data[0] & 0x80) != 0) {
        Bytes cleared(chance->data.begin(), chance->data.end());
        cleared[0] &= 0x7F;
        out.push_back(replace_payload(chance_path, std::move(cleared)));
        if (const auto* flags = first_subrecord(subs, "LVLF")) {
            // An empty flags payload is replaced by one zero byte, so the bit can be set at index
            // 0.
            Bytes set = flags->data.empty() ? Bytes{0} : Bytes(flags->data.begin(), flags->data.end());
            set[0] |= 0x01;
            out.push_back(replace_payload(flags_path, std::move(set)));
        } else {
            out.push_back(insert_raw_payload(flags_path, Bytes{0x01}));
        }
    }
    return mutations_or_none(std::move(out));
}

// When flag bit 0x01 is set, only a 36-byte zeroed lighting subrecord is added if missing.
// Otherwise an 8-byte zeroed grid is added if missing, and bit 0x02 is set when the resolver's
// cell state is 1.
Answer migrate_oblivion_cell(Subrecords subs, const semantic::FormLinkResolver* resolver,
                             const semantic::RecordIdentity& identity) {
    const auto* data = first_subrecord(subs, "DATA");
    if (!data || data->data.empty()) return HandlerOutput::None{};
    const std::uint8_t flags = data->data[0];
    std::vector<semantic::HandlerMutation> out;
    if (flags & 0x01) {
        if (!has(subs, "XCLL")) out.push_back(insert_raw_payload("CELL/4:Lighting", Bytes(36, 0)));
        return mutations_or_none(std::move(out));
    }
    if (!has(subs, "XCLC")) out.push_back(insert_raw_payload("CELL/3:Grid", Bytes(8, 0)));
    // With no resolver, the grid is still added but the flag is never changed.
    if (resolver && (flags & 0x02) == 0 && resolver->cell_state(oblivion_identity(identity)) == 1u) {
        Bytes payload(data->data.begin(), data->data.end());
        payload[0] |= 0x02;
        out.push_back(replace_payload("CELL/2:Flags", std::move(payload)));
    }
    return mutations_or_none(std::move(out));
}

// Looks up the effect named by the first four bytes, and writes its associated item into bytes 20
// to 23 only when the resolved flags include 0x1000000. The value must fit in a signed 32-bit
// integer, or the call fails.
Answer migrate_oblivion_efit(std::span<const std::uint8_t> efit, const semantic::FormLinkResolver* resolver,
                             const semantic::RecordIdentity& identity) {
    if (!resolver) return HandlerOutput::None{};
    semantic::RecordIdentity asking = oblivion_identity(identity);
    // The lookup is always made with localized set to 0, whatever the caller's identity says.
    asking.localized = 0;
    const auto info = resolver->resolve_effect_item(asking, read_at<std::uint32_t>(efit, 0));
    if (!info || !info->effect_flags || (*info->effect_flags & 0x1000000u) == 0 || !info->associated_item)
        return HandlerOutput::None{};
    const std::int64_t item = *info->associated_item;
    if (item < std::numeric_limits<std::int32_t>::min() || item > std::numeric_limits<std::int32_t>::max())
        return std::unexpected(handler_error(kOblivionEfitAfterLoadId, fmt::format("resolved associated item {} exceeds i32", item)));
    // An item already in place gives no output, so running this twice changes nothing.
    if (read_at<std::int32_t>(efit, 20) == static_cast<std::int32_t>(item)) return HandlerOutput::None{};
    Bytes payload(efit.begin(), efit.end());
    write_at<std::int32_t>(payload, 20, static_cast<std::int32_t>(item));
    return HandlerOutput::Payload{std::move(payload)};
}

}  // namespace orvex::handlers::fixup
