/*
 * Record migrations as pure functions: each reads a record's subrecords or one payload and returns
 * either a list of mutations (replace, insert or remove, addressed by path strings such as
 * "REFR/37:Lock Data") or an optional new payload. An empty list or nullopt means the record needs
 * no change, so callers can skip rewriting it. None of these functions changes its input; callers
 * apply the returned mutations. Only the first subrecord of a signature is looked at, except for
 * LVLO entries, which are addressed by occurrence.
 */
#include "handlers/fixup/record_migrations.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <string>
#include <unordered_map>

#include <fmt/format.h>

#include "handlers/fixup/after_load_frame.hpp"
#include "handlers/support/config.hpp"
#include "io/byte_reader.hpp"
#include "schema/manifest.hpp"

namespace orvex::handlers {

namespace {

using core::Signature;
using semantic::OwnedFieldValue;
using Bytes = std::vector<std::uint8_t>;

Bytes copy_of(PayloadView payload) { return Bytes(payload.begin(), payload.end()); }

// Clears `mask` in the little-endian T at `offset`; whether a bit was set.
template <class T>
bool clear_bits(Bytes& bytes, std::size_t offset, T mask) {
    // Returns without writing when no masked bit is set, so the bool tells the caller whether the
    // copy differs from the input.
    const T v = io::load_le<T>(bytes.data() + offset);
    if ((v & mask) == 0) return false;
    io::store_le<T>(bytes.data() + offset, static_cast<T>(v & ~mask));
    return true;
}

}  // namespace

MigrationMutations skyrim_reference_mutations(MigrationSubrecords subrecords) {
    MigrationMutations out;
    const auto* lock = first_subrecord(subrecords, "XLOC");
    // Without XLOC nothing is returned, so an XPTL is left in place too.
    if (!lock) return out;
    // A lock data payload whose first byte is 0 is copied with that byte set to 1; the other bytes
    // are kept.
    if (!lock->data.empty() && lock->data[0] == 0) {
        Bytes payload(lock->data.begin(), lock->data.end());
        payload[0] = 1;
        out.push_back(replace_payload("REFR/37:Lock Data", std::move(payload)));
    }
    if (first_subrecord(subrecords, "XPTL")) out.push_back(remove_first_raw("REFR", "XPTL"));
    return out;
}

MigrationMutations skyrim_cell_mutations(MigrationSubrecords subrecords, std::string_view data_path,
                                         std::string_view water_height_path) {
    MigrationMutations out;
    const auto* data = first_subrecord(subrecords, "DATA");
    const auto* height = first_subrecord(subrecords, "XCLW");
    // A one-byte DATA is widened to two bytes, e.g. {0x02} becomes {0x02, 0x00}.
    if (data && data->data.size() == 1) out.push_back(replace_payload(data_path, Bytes{data->data[0], 0x00}));
    if (!height) {
        // The flag test reads the original first byte, so it works on both one- and two-byte DATA.
        if (data && !data->data.empty() && (data->data[0] & 0x02) != 0)
            out.push_back(insert_value(water_height_path, OwnedFieldValue::from_float(std::numeric_limits<float>::max())));
    } else if (height->data.size() == 4 && io::load_le<std::uint32_t>(height->data.data()) == 0xFF7FFFFFu) {
        out.push_back(replace_payload(water_height_path, Bytes(4, 0)));
    }
    return out;
}

std::optional<Bytes> clear_skyrim_weapon_flags(PayloadView dnam) {
    Bytes out = copy_of(dnam);
    // Reads a u16 at offset 12 and a u32 at offset 40, so dnam must be at least 44 bytes long.
    const bool low = clear_bits<std::uint16_t>(out, 12, 0x40);
    const bool high = clear_bits<std::uint32_t>(out, 40, 0x100);
    if (!low && !high) return std::nullopt;
    return out;
}

bool light_data_size_accepted(std::uint8_t game, std::size_t size) noexcept {
    using G = schema::SchemaGame;
    // The game byte is cast to SchemaGame; any game not listed accepts no size.
    switch (static_cast<G>(game)) {
        case G::SkyrimLe:
        case G::SkyrimSe:
        case G::SkyrimVr: return size == 48;
        case G::Fallout3:
        case G::FalloutNv:
        case G::Oblivion: return size == 32;
        case G::Fallout4:
        case G::Fallout4Vr: return size == 64;
        // Fallout 76 accepts any size from 64 up; the other games need an exact size.
        case G::Fallout76: return size >= 64;
        default: return false;
    }
}

std::optional<Bytes> light_data_defaults(PayloadView data) {
    // A value counts as unset when its magnitude is at most 1e-16; NaN never does.
    const auto unset = [&](std::size_t offset) {
        return std::fabs(static_cast<double>(io::load_le<float>(data.data() + offset))) <= 1e-16;
    };
    // Exponent at offset 16 and field of view at offset 20; e.g. exponent 0.0 and field of view
    // 45.0 gives a copy with only the exponent set to 1.0.
    const bool exponent = unset(16);
    const bool field_of_view = unset(20);
    if (!exponent && !field_of_view) return std::nullopt;
    Bytes out = copy_of(data);
    if (exponent) io::store_le<float>(out.data() + 16, 1.0f);
    if (field_of_view) io::store_le<float>(out.data() + 20, 90.0f);
    return out;
}

std::optional<Bytes> drop_empty_default_objects(PayloadView dnam) {
    Bytes kept;
    // Entries are 8 bytes and are kept when their first u32 is nonzero; trailing bytes that don't
    // fill an entry are dropped.
    for (std::size_t at = 0; at + 8 <= dnam.size(); at += 8)
        if (io::load_le<std::uint32_t>(dnam.data() + at) != 0) kept.insert(kept.end(), dnam.begin() + at, dnam.begin() + at + 8);
    // A size that is not a multiple of 8 always differs here, so such a payload is always
    // rewritten.
    if (kept.size() == dnam.size()) return std::nullopt;
    return kept;
}

bool has_orphaned_keyword_array(MigrationSubrecords subrecords) noexcept {
    // True only for a KWDA with no KSIZ anywhere in the subrecords.
    return !first_subrecord(subrecords, "KSIZ") && first_subrecord(subrecords, "KWDA");
}

void append_fallout_npc_morph_mutations(MigrationMutations& mutations, MigrationSubrecords subrecords,
                                        std::span<const std::uint32_t> key_order, std::string_view keys_path,
                                        std::string_view values_path) {
    const auto* keys = first_subrecord(subrecords, "MSDK");
    const auto* values = first_subrecord(subrecords, "MSDV");
    if (!keys || !values) return;
    const std::size_t n = keys->data.size() / 4;
    // MSDK and MSDV are parallel arrays of 4-byte entries; they must be the same size and hold at
    // least as many entries as key_order.
    if (keys->data.size() % 4 != 0 || values->data.size() != keys->data.size() || n < key_order.size()) return;

    std::unordered_map<std::uint32_t, std::size_t> position;
    position.reserve(key_order.size());
    // position maps each ordered key to its target index.
    for (std::size_t i = 0; i < key_order.size(); ++i)
        if (!position.emplace(key_order[i], i).second) return;  // a key listed twice

    std::vector<std::size_t> target(n);
    // Keys not in key_order get indexes from key_order.size() up, in their current order, so they
    // follow every listed key.
    std::size_t next_free = key_order.size();
    std::size_t listed = 0;
    bool moved = false;
    for (std::size_t i = 0; i < n; ++i) {
        const auto it = position.find(io::load_le<std::uint32_t>(keys->data.data() + 4 * i));
        if (it == position.end()) {
            target[i] = next_free++;
            continue;
        }
        target[i] = it->second;
        ++listed;
        moved = moved || it->second != i;
    }
    // Nothing is written unless every listed key was found and at least one is out of place.
    if (!moved || listed != key_order.size()) return;

    std::vector<std::size_t> order(n);
    std::iota(order.begin(), order.end(), std::size_t{0});
    // E.g. key_order [B, A] and MSDK [A, C, B] give targets [1, 2, 0], so the order is [2, 0, 1]
    // and keys become [B, A, C], with values moved the same way.
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return target[a] < target[b]; });
    Bytes new_keys;
    Bytes new_values;
    new_keys.reserve(keys->data.size());
    new_values.reserve(values->data.size());
    for (const std::size_t i : order) {
        new_keys.insert(new_keys.end(), keys->data.begin() + 4 * i, keys->data.begin() + 4 * i + 4);
        new_values.insert(new_values.end(), values->data.begin() + 4 * i, values->data.begin() + 4 * i + 4);
    }
    mutations.push_back(replace_payload(keys_path, std::move(new_keys)));
    mutations.push_back(replace_payload(values_path, std::move(new_values)));
}

std::optional<Bytes> capped_legacy_npc_nam5(MigrationSubrecords subrecords) {
    const auto* nam5 = first_subrecord(subrecords, "NAM5");
    // E.g. a NAM5 starting with 300 becomes 255; values below 256 and payloads under 2 bytes give
    // nullopt.
    if (!nam5 || nam5->data.size() < 2 || io::load_le<std::uint16_t>(nam5->data.data()) < 256) return std::nullopt;
    Bytes out(nam5->data.begin(), nam5->data.end());
    io::store_le<std::uint16_t>(out.data(), 255);
    return out;
}

MigrationMutations leveled_entry_mutations(MigrationSubrecords subrecords, std::string_view entry_path) {
    MigrationMutations out;
    std::uint64_t occurrence = 0;
    for (const auto& s : subrecords) {
        if (s.signature != Signature("LVLO")) continue;
        // Counted before the skip so the occurrence index stays the LVLO's position among all LVLO
        // subrecords.
        const std::uint64_t this_occurrence = occurrence++;
        if (s.data.size() >= 11 && s.data[10] == 0) continue;
        Bytes payload(s.data.begin(), s.data.end());
        // Short entries are zero-padded to 11 bytes so byte 10 exists; e.g. an 8-byte LVLO becomes
        // 11 bytes.
        if (payload.size() < 11) payload.resize(11, 0);
        payload[10] = 0;
        out.push_back(replace_payload(entry_path, std::move(payload), this_occurrence));
    }
    return out;
}

void push_package_insert(MigrationMutations& mutations, MigrationSubrecords subrecords, std::string_view path,
                         Signature signature, Bytes payload) {
    // Inserts only when no subrecord of that signature exists, so repeated runs add nothing twice.
    if (first_subrecord(subrecords, signature)) return;
    mutations.push_back(insert_raw_payload(path, std::move(payload)));
}

MigrationMutations legacy_package_mutations(MigrationSubrecords subrecords) {
    MigrationMutations out;
    const auto* data = first_subrecord(subrecords, "PKDT");
    // Byte 4 of PKDT picks the package type; a PKDT of 4 bytes or fewer gives no mutations.
    if (!data || data->data.size() <= 4) return out;

    const bool has_location = first_subrecord(subrecords, "PLDT") != nullptr;
    // A PSDT with a PLD2 before it: the package already has its locations in the later layout.
    bool second_location_first = false;
    for (const auto& s : subrecords) {
        if (s.signature == Signature("PLD2")) second_location_first = true;
        // Without a PSDT the loop reaches the end, so a PLD2 anywhere would set the flag; the next
        // line requires a PSDT to exist.
        if (s.signature == Signature("PSDT")) break;
    }
    const bool scheduled_second_location = second_location_first && first_subrecord(subrecords, "PSDT");

    const auto target = [&] { push_package_insert(out, subrecords, "PACK/4:Target 1", "PTDT", Bytes(16, 0)); };
    const auto patrol = [&] { push_package_insert(out, subrecords, "PACK/11:Patrol Flags", "PKPT", Bytes(2, 0)); };
    const auto location = [&](std::uint8_t type) {
        Bytes payload(12, 0);
        payload[0] = type;
        // Unlike the other inserts this one checks for no existing subrecord; callers guard it
        // with has_location.
        out.push_back(insert_raw_payload("PACK/2:Locations/0:Location 1", std::move(payload)));
    };
    switch (data->data[4]) {
        case 0: target(); break;
        case 1:
            push_package_insert(out, subrecords, "PACK/10:Follow - Start Location - Trigger Radius", "PKFD", Bytes(4, 0));
            break;
        case 3:
            target();
            push_package_insert(out, subrecords, "PACK/8:Eat Marker", "PKED", Bytes{});
            break;
        case 4:
            if (!has_location && !scheduled_second_location) location(3);
            break;
        case 13:
            if (!has_location && !scheduled_second_location) location(6);
            patrol();
            break;
        // Other package types, including 2, get no inserts.
        default: break;
    }
    return out;
}

MigrationMutations legacy_info_mutations(MigrationSubrecords subrecords) {
    MigrationMutations out;
    const auto* data = first_subrecord(subrecords, "DATA");
    // Without DATA the challenge bit counts as clear, so a DNAM is removed.
    const bool keeps_challenge = data && data->data.size() > 2 && (data->data[2] & 0x80) != 0;
    if (!keeps_challenge && first_subrecord(subrecords, "DNAM")) out.push_back(remove_first_raw("INFO", "DNAM"));
    if (first_subrecord(subrecords, "SNDD")) out.push_back(remove_first_raw("INFO", "SNDD"));
    // A first DATA byte of 3 becomes 0; SNDD is removed whenever present.
    if (data && !data->data.empty() && data->data[0] == 3) {
        Bytes payload(data->data.begin(), data->data.end());
        payload[0] = 0;
        out.push_back(replace_payload("INFO/0:DATA", std::move(payload)));
    }
    return out;
}

semantic::SemanticResult<std::optional<Bytes>> migrate_legacy_ctda(std::string_view handler, PayloadView ctda) {
    if (ctda.empty()) return std::unexpected(handler_error(handler, "legacy CTDA payload is empty"));
    // Bit 0x02 clear means no change, returned as an empty optional rather than an error.
    if ((ctda[0] & 0x02) == 0) return std::optional<Bytes>{};
    // Sizes 20 and 24 or more pass; 1 to 19 and 21 to 23 are errors.
    if (ctda.size() != 20 && ctda.size() < 24)
        return std::unexpected(handler_error(handler, fmt::format("legacy CTDA payload has unsupported size {}", ctda.size())));
    Bytes out = copy_of(ctda);
    if (out.size() == 20) out.resize(28, 0);
    out[0] = static_cast<std::uint8_t>(out[0] & ~0x02);
    // E.g. a 20-byte CTDA with first byte 0x03 becomes 28 bytes with first byte 0x01, u32 1 at
    // offset 20 and zeros after; a longer payload has its u32 at offset 20 overwritten.
    io::store_le<std::uint32_t>(out.data() + 20, 1);
    return std::optional<Bytes>(std::move(out));
}

}  // namespace orvex::handlers
