// A magic effect's data kept consistent when its archetype, second actor-value weight or
// associated item changes.
#include <fmt/format.h>

#include "handlers/fixup/after_set.hpp"
#include "handlers/fixup/after_set_frame.hpp"
#include "schema/manifest.hpp"

namespace orvex::handlers {

namespace {

using G = schema::SchemaGame;

// The actor value an archetype works on, by game; -1 for every archetype not listed.
std::int64_t magic_effect_actor_value(std::uint8_t game, std::int64_t archetype) noexcept {
    // The game byte is read as a schema game, and only Fallout 3 and New Vegas follow the first
    // column of the table below.
    const auto g = static_cast<G>(game);
    const bool fallout3_family = g == G::Fallout3 || g == G::FalloutNv;
    // Example: archetype 11 gives 48 in Fallout 3 or New Vegas and 54 in any other game. Archetype
    // 36 gives 51 only in New Vegas.
    switch (archetype) {
        case 6:
        case 8: return fallout3_family ? -1 : 0;
        case 7:
        case 38:
        case 42: return fallout3_family ? -1 : 1;
        case 11: return fallout3_family ? 48 : 54;
        case 12: return fallout3_family ? 49 : -1;
        case 21: return fallout3_family ? -1 : 53;
        case 24: return fallout3_family ? 47 : 1;
        case 36: return g == G::FalloutNv ? 51 : -1;
        default: return -1;
    }
}

// The value an actor value is stored as in the game's data structure.
[[nodiscard]] SemanticResult<OwnedFieldValue> magic_effect_actor_value_owned(std::uint8_t game, std::uint16_t form_version,
                                                               std::int64_t actor_value) {
    // Truncating to 32 bits turns -1 into 0xFFFFFFFF for the games that store a form ID or an
    // unsigned value.
    const auto low = static_cast<std::uint32_t>(actor_value);
    switch (static_cast<G>(game)) {
        case G::SkyrimLe:
        case G::SkyrimSe:
        case G::SkyrimVr:
        case G::Fallout3:
        case G::FalloutNv: return OwnedFieldValue::from_int(actor_value);
        case G::Fallout4:
        case G::Fallout4Vr: return OwnedFieldValue::from_form_id(low);
        case G::Fallout76:
            // Fallout 76 records with form version 77 or later store a form ID, and older ones
            // store an unsigned integer.
            if (form_version >= 77) return OwnedFieldValue::from_form_id(low);
            return OwnedFieldValue::from_uint(low);
        default:
            // Any game not listed fails under the archetype handler's id, which is the only
            // caller.
            return fail(MagicEffectArchetypeAfterSet::kId,
                        fmt::format("unsupported game {}", schema::schema_game_name(static_cast<G>(game))));
    }
}

}  // namespace

Answer MagicEffectArchetypeAfterSet::invoke(const HandlerInvocation& inv) const {
    // Without a new value there is nothing to fit; the new value is parsed before the previous one
    // is checked, so a bad value fails even on insert.
    if (!is_after_set(inv) || inv.value == nullptr) return HandlerOutput{};
    ORVEX_FIXUP_TRY(now, integer_i64(*inv.value, kId, "magic-effect archetype exceeds i64"));
    // A freshly inserted archetype has no previous value and is left as written.
    if (inv.previous == nullptr) return HandlerOutput{};
    ORVEX_FIXUP_TRY(before, integer_i64(*inv.previous, kId, "previous magic-effect archetype exceeds i64"));
    // 255 is the generic archetype that the other two handlers write.
    if (now > 254 || now == before || before > 254) return HandlerOutput{};
    const Json& config = configuration_of(inv);
    ORVEX_FIXUP_TRY(assoc_item_path, configured_text(kId, config, "assoc_item_path"));
    ORVEX_FIXUP_TRY(actor_value_path, configured_text(kId, config, "actor_value_path"));
    const auto& identity = inv.identity;
    ORVEX_FIXUP_TRY(actor_value, magic_effect_actor_value_owned(identity.game, identity.form_version,
                                                                magic_effect_actor_value(identity.game, now)));
    Mutations out;
    // The associated item is cleared to four zero bytes whenever the archetype changes between two
    // specific values.
    out.push_back(assign(assoc_item_path, OwnedFieldValue::from_bytes({0, 0, 0, 0})));
    out.push_back(assign(actor_value_path, std::move(actor_value)));
    // The second actor value is reset to -1, in the game's stored form, only when the
    // configuration names its path.
    ORVEX_FIXUP_TRY(second_path, configured_optional_text(kId, config, "second_actor_value_path"));
    if (second_path) {
        ORVEX_FIXUP_TRY(none, magic_effect_actor_value_owned(identity.game, identity.form_version, -1));
        out.push_back(assign(*second_path, std::move(none)));
    }
    ORVEX_FIXUP_TRY(weight_path, configured_optional_text(kId, config, "second_av_weight_path"));
    // The weight is reset to 0.0 only when a weight path is configured.
    if (weight_path) out.push_back(assign(*weight_path, OwnedFieldValue::from_float(0.0)));
    return mutations_answer(std::move(out));
}

Answer MagicEffectSecondAvWeightAfterSet::invoke(const HandlerInvocation& inv) const {
    if (!is_after_set(inv) || inv.value == nullptr) return HandlerOutput{};
    const auto* weight = inv.value->get_if<double>();
    // A weight that is not a double fails instead of being converted.
    if (weight == nullptr) return fail(kId, "second actor-value weight callback requires a float");
    if (*weight == 0.0) return HandlerOutput{};  // -0.0 too; NaN goes on
    ORVEX_FIXUP_TRY(archetype_path, configured_text(kId, configuration_of(inv), "archetype_path"));
    // The archetype becomes 255 only while it still equals 0, so a more specific archetype that is
    // already set is kept.
    return mutations_answer({assign_if_equal(archetype_path, OwnedFieldValue::from_int(0), OwnedFieldValue::from_int(255))});
}

Answer MagicEffectAssocItemAfterSet::invoke(const HandlerInvocation& inv) const {
    if (!is_after_set(inv)) return HandlerOutput{};
    ORVEX_FIXUP_CHECK(require_binding_path(inv, kId, "assoc_item_path",
                                           "associated-item configuration does not match its binding path"));
    // A missing value and a non-FormID value both fail with the same message.
    const auto* item = inv.value ? inv.value->get_if<semantic::FormIdValue>() : nullptr;
    if (item == nullptr) return fail(kId, "associated-item updates require a FormID value");
    // Clearing the item to form ID 0 leaves the archetype as it is.
    if (item->form_id == 0) return HandlerOutput{};
    const Json& config = configuration_of(inv);
    ORVEX_FIXUP_TRY(archetype_path, configured_text(kId, config, "archetype_path"));
    ORVEX_FIXUP_TRY(unset, configured_i64(kId, config, "unset_archetype"));
    ORVEX_FIXUP_TRY(generic, configured_i64(kId, config, "generic_archetype"));
    // As in the weight handler, the archetype moves from the unset value to the generic one only
    // while it still holds the unset value. Here both values come from the configuration.
    return mutations_answer({assign_if_equal(archetype_path, OwnedFieldValue::from_int(unset), OwnedFieldValue::from_int(generic))});
}

}  // namespace orvex::handlers
