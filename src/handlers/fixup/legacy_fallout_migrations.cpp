// Transformations of the Fallout 3 and New Vegas after-load migrations: sound, water, weapon,
// faction, effect shader, magic effect, effect item, cell and embedded script.
#include <array>
#include <bit>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "handlers/fixup/older_game_migrations.hpp"
#include "handlers/support/config.hpp"

namespace orvex::handlers::fixup {

namespace {

using semantic::HandlerOutput;

constexpr std::string_view kSoundId = kLegacySoundAfterLoadId;

// f32 +0.0 or -0.0.
bool is_zero_f32(std::uint32_t bits) noexcept { return (bits & 0x7FFF'FFFFu) == 0; }

}  // namespace

// A missing subrecord is not an error and leaves the caller's default bytes in place; a present
// one must be exactly `size` bytes and is copied to `offset`. The caller must size `target` to
// hold `offset + size` bytes.
semantic::SemanticResult<void> copy_legacy_sound_value(Subrecords subs, core::Signature signature, std::size_t size,
                                                       std::span<std::uint8_t> target, std::size_t offset) {
    const auto* sub = first_subrecord(subs, signature);
    if (!sub) return {};
    if (sub->data.size() != size)
        return std::unexpected(handler_error(kSoundId, fmt::format("legacy sound migration requires {}-byte {}, got {} bytes",
                                                                   size, signature.to_string(), sub->data.size())));
    std::memcpy(target.data() + offset, sub->data.data(), size);
    return {};
}

Answer migrate_legacy_sound(Subrecords subs, std::string_view new_data_path) {
    // An existing SNDD means the record already has the new layout, so it is left as is.
    if (has(subs, "SNDD")) return HandlerOutput::None{};
    const auto* sndx = first_subrecord(subs, "SNDX");
    if (!sndx) return HandlerOutput::None{};
    if (sndx->data.size() != 12)
        return std::unexpected(handler_error(
            kSoundId, fmt::format("legacy sound migration requires 12-byte SNDX, got {} bytes", sndx->data.size())));

    // Layout of the new 36-byte payload: bytes 0–11 come from SNDX, bytes 12–21 hold five u16
    // defaults, byte 22 a u16, byte 24 a u32, and bytes 28–35 stay zero.
    Bytes data(36, 0);
    std::memcpy(data.data(), sndx->data.data(), 12);
    constexpr std::array<std::uint16_t, 5> kCurve{100, 50, 20, 5, 0};
    for (std::size_t i = 0; i < kCurve.size(); ++i) write_at<std::uint16_t>(data, 12 + 2 * i, kCurve[i]);
    write_at<std::uint16_t>(data, 22, 80);
    write_at<std::uint32_t>(data, 24, 128);

    struct Part {
        core::Signature signature;
        std::size_t size;
        std::size_t offset;
    };
    // Each part overwrites the default at its offset when present: ANAM covers all ten curve bytes
    // at 12, GNAM the u16 at 22, and HNAM the u32 at 24.
    constexpr std::array<Part, 3> kParts{{{"ANAM", 10, 12}, {"GNAM", 2, 22}, {"HNAM", 4, 24}}};
    // Every part is size-checked before any mutation is queued, so a wrong-sized part fails with
    // no partial migration.
    for (const auto& part : kParts)
        if (auto r = copy_legacy_sound_value(subs, part.signature, part.size, data, part.offset); !r)
            return std::unexpected(std::move(r.error()));

    std::vector<semantic::HandlerMutation> out;
    out.push_back(remove_first_raw("SOUN", "SNDX"));
    // Only the parts that were present are removed, matching what was copied into the new payload.
    for (const auto& part : kParts)
        if (has(subs, part.signature)) out.push_back(remove_first_raw("SOUN", part.signature));
    out.push_back(insert_raw_payload(new_data_path, std::move(data)));
    return mutations_or_none(std::move(out));
}

Answer migrate_legacy_water(Subrecords subs, std::string_view damage_path, std::string_view new_visual_path,
                            std::string_view old_visual_path) {
    // A present DNAM marks the record as already migrated.
    if (has(subs, "DNAM")) return HandlerOutput::None{};
    const core::WritableSubRecord* old_data = nullptr;
    bool has_damage = false;
    for (const auto& sub : subs) {
        if (sub.signature != core::Signature("DATA")) continue;
        // Only the first 186-byte DATA is taken as the old layout; a 2-byte DATA marks an existing
        // damage value.
        if (sub.data.size() == 186 && !old_data) old_data = &sub;
        if (sub.data.size() == 2) has_damage = true;
    }
    if (!old_data) return HandlerOutput::None{};

    // The new visual block keeps the first 184 old bytes and appends three floats, 1.0, 0.5 and
    // 0.25, at 184, 188 and 192, for 196 bytes in all.
    Bytes visual(196, 0);
    std::memcpy(visual.data(), old_data->data.data(), 184);
    write_at<float>(visual, 184, 1.0f);
    write_at<float>(visual, 188, 0.5f);
    write_at<float>(visual, 192, 0.25f);
    // The last two old bytes (186 − 184) become the damage payload.
    Bytes damage(old_data->data.begin() + 184, old_data->data.end());

    std::vector<semantic::HandlerMutation> out;
    out.push_back(remove_occurrence(old_visual_path, 0));
    // An existing 2-byte DATA is overwritten rather than duplicated by a second insert.
    if (has_damage)
        out.push_back(replace_payload(damage_path, std::move(damage)));
    else
        out.push_back(insert_raw_payload(damage_path, std::move(damage)));
    out.push_back(insert_raw_payload(new_visual_path, std::move(visual)));
    return mutations_or_none(std::move(out));
}

Answer migrate_legacy_weapon(Subrecords subs, std::string_view data_path) {
    const auto* dnam = first_subrecord(subs, "DNAM");
    // DNAM must be at least 8 bytes to hold the float at offset 4.
    if (!dnam || dnam->data.size() < 8) return HandlerOutput::None{};
    Bytes payload(dnam->data.begin(), dnam->data.end());
    bool changed = false;
    for (std::size_t offset : {std::size_t{4}, std::size_t{60}}) {
        // The float at 60 is considered only when the payload has at least 64 bytes; for example,
        // a 40-byte DNAM can change only offset 4.
        if (offset + 4 > payload.size()) continue;
        // Either sign of zero is replaced by 1.0, and nonzero values are kept.
        if (!is_zero_f32(read_at<std::uint32_t>(payload, offset))) continue;
        write_at<float>(payload, offset, 1.0f);
        changed = true;
    }
    if (!changed) return HandlerOutput::None{};
    std::vector<semantic::HandlerMutation> out;
    out.push_back(replace_payload(data_path, std::move(payload)));
    return mutations_or_none(std::move(out));
}

Answer migrate_legacy_faction(Subrecords subs) {
    std::vector<semantic::HandlerMutation> out;
    if (has(subs, "CNAM")) out.push_back(remove_first_raw("FACT", "CNAM"));
    return mutations_or_none(std::move(out));
}

// Worked values: 0.5 becomes 39.0 and 1.0 becomes 78.0, while 0.01 stays because 0.78 is not above
// 1, and 2.0 stays because it is above 1.
float migrated_birth_ratio(float ratio) noexcept {
    // A stored fraction is scaled to a count per second. The scaled value is above 1, so a record
    // opened again keeps it: zero, negatives, NaN and ratios whose product stays at or below 1 are
    // left as stored.
    const float product = ratio * 78.0f;
    return ratio <= 1.0f && product > 1.0f ? product : ratio;
}

Answer migrate_effect_shader_ratios(Subrecords subs, std::string_view data_path) {
    const auto* data = first_subrecord(subs, "DATA");
    // A DATA shorter than 128 bytes is skipped entirely, while the ratio at 128 is read only from
    // 132 bytes up.
    if (!data || data->data.size() < 128) return HandlerOutput::None{};
    Bytes payload(data->data.begin(), data->data.end());
    bool changed = false;
    for (std::size_t offset : {std::size_t{124}, std::size_t{128}}) {
        if (offset + 4 > payload.size()) continue;
        const float ratio = read_at<float>(payload, offset);
        const float migrated = migrated_birth_ratio(ratio);
        // Bit patterns are compared rather than floats, so an unchanged NaN does not count as a
        // change (NaN never equals itself).
        if (std::bit_cast<std::uint32_t>(migrated) == std::bit_cast<std::uint32_t>(ratio)) continue;
        write_at<float>(payload, offset, migrated);
        changed = true;
    }
    if (!changed) return HandlerOutput::None{};
    std::vector<semantic::HandlerMutation> out;
    out.push_back(replace_payload(data_path, std::move(payload)));
    return mutations_or_none(std::move(out));
}

// Maps an archetype to the actor value it requires. Archetypes 35 and 36 have values only for New
// Vegas, and any unlisted archetype yields nothing, so its record is left alone.
std::optional<std::int32_t> archetype_actor_value(std::uint32_t archetype, bool new_vegas) noexcept {
    switch (archetype) {
        case 1: case 2: case 3: case 13: case 16: case 17: case 18: case 19: case 30: case 31: case 32: case 33:
            return -1;
        case 11: return 48;
        case 12: return 49;
        case 24: return 47;
        case 35: return new_vegas ? std::optional<std::int32_t>(-1) : std::nullopt;
        case 36: return new_vegas ? std::optional<std::int32_t>(51) : std::nullopt;
        default: return std::nullopt;
    }
}

Answer migrate_legacy_magic_effect(Subrecords subs, bool new_vegas) {
    const auto* data = first_subrecord(subs, "DATA");
    // The archetype is a u32 at 64 and the actor value an i32 at 68, so 72 bytes are needed.
    if (!data || data->data.size() < 72) return HandlerOutput::None{};
    const auto value = archetype_actor_value(read_at<std::uint32_t>(data->data, 64), new_vegas);
    // A write happens only when a required value exists and differs. For example, archetype 11
    // with 0 stored at 68 gets 48.
    if (!value || read_at<std::int32_t>(data->data, 68) == *value) return HandlerOutput::None{};
    Bytes payload(data->data.begin(), data->data.end());
    write_at<std::int32_t>(payload, 68, *value);
    std::vector<semantic::HandlerMutation> out;
    out.push_back(replace_payload("MGEF/5:Data", std::move(payload)));
    return mutations_or_none(std::move(out));
}

Answer migrate_legacy_efit(Subrecords subs, std::uint64_t index, const semantic::FormLinkResolver* resolver,
                           const semantic::RecordIdentity& identity) {
    // `index` names the EFIT; its EFID must directly precede it, so index 0 has no predecessor and
    // yields nothing.
    if (index == 0) return HandlerOutput::None{};
    const auto& efid = subs[index - 1];
    if (efid.signature != core::Signature("EFID") || efid.data.size() != 4) return HandlerOutput::None{};
    if (!resolver) return HandlerOutput::None{};
    semantic::RecordIdentity asking = identity;
    // The lookup uses a copy of the identity with `localized` cleared, and accepts only MGEF.
    asking.localized = 0;
    const std::array<core::Signature, 1> accepted{core::Signature("MGEF")};
    const auto info = resolver->lookup_form_id(asking, read_at<std::uint32_t>(efid.data, 0), accepted);
    if (!info || !info->value) return HandlerOutput::None{};
    const std::int64_t value = *info->value;
    // A resolved value outside the i32 range is an error rather than being truncated into the
    // 4-byte field.
    if (value < std::numeric_limits<std::int32_t>::min() || value > std::numeric_limits<std::int32_t>::max())
        return std::unexpected(handler_error(kLegacyEfitAfterLoadId, fmt::format("resolved magic-effect actor value {} exceeds i32", value)));
    const auto& efit = subs[index].data;
    if (read_at<std::int32_t>(efit, 16) == static_cast<std::int32_t>(value)) return HandlerOutput::None{};
    Bytes payload(efit.begin(), efit.end());
    write_at<std::int32_t>(payload, 16, static_cast<std::int32_t>(value));
    // Returns the EFIT payload itself rather than mutations of other paths.
    return HandlerOutput::Payload{std::move(payload)};
}

Answer migrate_fallout_cell(Subrecords subs, std::string_view water_height_path, std::string_view water_noise_path) {
    const auto* data = first_subrecord(subs, "DATA");
    // Only cells whose first DATA byte has bit 0x02 set qualify; for example, 0x03 does while 0x01
    // does not.
    if (!data || data->data.empty() || (data->data[0] & 0x02) == 0) return HandlerOutput::None{};
    std::vector<semantic::HandlerMutation> out;
    // Missing water values are inserted, with float max as the height and an empty string as the
    // noise, and existing ones are never overwritten.
    if (!has(subs, "XCLW"))
        out.push_back(insert_value(water_height_path,
                         semantic::OwnedFieldValue::from_float(std::numeric_limits<float>::max())));
    if (!has(subs, "XNAM"))
        out.push_back(insert_value(water_noise_path, semantic::OwnedFieldValue::from_string(std::string())));
    return mutations_or_none(std::move(out));
}

Answer migrate_embedded_script(std::span<const std::uint8_t> schr) {
    // Only a u16 of 1 at offset 16 is changed, to 0; any other value returns no output.
    if (read_at<std::uint16_t>(schr, 16) != 1) return HandlerOutput::None{};
    Bytes payload(schr.begin(), schr.end());
    write_at<std::uint16_t>(payload, 16, 0);
    return HandlerOutput::Payload{std::move(payload)};
}

}  // namespace orvex::handlers::fixup
