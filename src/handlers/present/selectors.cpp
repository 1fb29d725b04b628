// Union variant selectors: each answers the index of the variant to use (kind 7) from an earlier
// subrecord, the record flags, a sibling text or the value's own bytes.
#include "handlers/present/selectors.hpp"

#include <cstring>

#include <array>

#include <fmt/format.h>

#include "handlers/present/source_subrecord.hpp"
#include "handlers/support/config.hpp"
#include "text/escape.hpp"
#include "handlers/support/values.hpp"

namespace orvex::handlers {

namespace {

using semantic::HandlerInvocation;
using semantic::HandlerOutput;
using semantic::InvocationKind;

bool selecting(const HandlerInvocation& inv) { return inv.kind == InvocationKind::UnionSelect; }

// The first byte of the nearest earlier subrecord, or nothing when it is absent or empty.
[[nodiscard]] semantic::SemanticResult<std::optional<std::uint8_t>> first_byte(const HandlerInvocation& inv, core::Signature sig,
                                                                 std::string_view id) {
    auto b = source_subrecord_bytes(inv, sig, id);
    if (!b) return std::unexpected(std::move(b.error()));
    if (!*b || (*b)->empty()) return std::optional<std::uint8_t>{};
    return std::optional<std::uint8_t>((**b)[0]);
}

std::uint32_t record_flags(const HandlerInvocation& inv) {
    if (inv.record != nullptr) return inv.record->flags();
    if (inv.writable_record != nullptr) return inv.writable_record->flags;
    return 0;
}


// A sibling text found through the configured path.
[[nodiscard]] semantic::SemanticResult<std::string_view> sibling_text(const HandlerInvocation& inv, std::string_view id,
                                                        std::string_view what) {
    auto path = configured_text(id, *inv.configuration, "path");
    if (!path) return std::unexpected(std::move(path.error()));
    std::optional<std::string_view> text;
    if (inv.scope != nullptr) text = scoped_string(*inv.scope, *path);
    if (!text) return std::unexpected(handler_error(id, fmt::format("{} selector cannot resolve sibling field {}", what, *path)));
    return *text;
}

// A little-endian u32 at the start of the nearest earlier subrecord; none when absent.
[[nodiscard]] semantic::SemanticResult<std::optional<std::uint32_t>> leading_u32(const HandlerInvocation& inv, core::Signature sig,
                                                                   std::string_view id, const char* short_message) {
    auto b = source_subrecord_bytes(inv, sig, id);
    if (!b) return std::unexpected(std::move(b.error()));
    if (!*b) return std::optional<std::uint32_t>{};
    if ((*b)->size() < 4) return std::unexpected(handler_error(id, short_message));
    const auto& v = **b;
    return std::optional<std::uint32_t>(std::uint32_t(v[0]) | std::uint32_t(v[1]) << 8 | std::uint32_t(v[2]) << 16 |
                                        std::uint32_t(v[3]) << 24);
}

#define ORVEX_TRY_ASSIGN(var, expr)                              \
    auto var##_result = (expr);                                  \
    if (!var##_result) return std::unexpected(std::move(var##_result.error())); \
    auto& var = *var##_result

constexpr char kEmptyString[] = "select.empty_string";
Answer select_empty_string(const HandlerInvocation& inv) {
    if (!selecting(inv)) return HandlerOutput{};
    ORVEX_TRY_ASSIGN(text, sibling_text(inv, kEmptyString, "string"));
    return integer_output(text.empty() ? 1 : 0);
}

constexpr char kBoneModifier[] = "select.bone_modifier_type";
Answer select_bone_modifier_type(const HandlerInvocation& inv) {
    if (!selecting(inv)) return HandlerOutput{};
    ORVEX_TRY_ASSIGN(text, sibling_text(inv, kBoneModifier, "bone-modifier"));
    static constexpr std::string_view kNames[] = {"lookatchain", "morphdriver", "posedeformer", "springbone"};
    for (std::size_t i = 0; i < 4; ++i)
        if (text::ascii_equal_ignoring_case(text, kNames[i])) return integer_output(std::int64_t(i) + 1);
    return integer_output(0);
}

constexpr char kRecordFlag[] = "select.record_flag";
Answer select_record_flag(const HandlerInvocation& inv) {
    if (!selecting(inv)) return HandlerOutput{};
    const Json* mask = configured_value(*inv.configuration, "mask");
    auto m = mask ? json_unsigned(*mask) : std::nullopt;
    if (!m || *m == 0 || *m > 0xFFFF'FFFFull) return std::unexpected(handler_error(kRecordFlag, "record-flag selector requires a nonzero u32 mask"));
    const auto bits = static_cast<std::uint32_t>(*m);
    return integer_output((record_flags(inv) & bits) == bits ? 1 : 0);
}

constexpr char kPerkEpf3[] = "select.perk_epf3";
Answer select_perk_epf3(const HandlerInvocation& inv) {
    if (!selecting(inv)) return HandlerOutput{};
    ORVEX_TRY_ASSIGN(b, first_byte(inv, "EPFT", kPerkEpf3));
    return integer_output(b && *b == 8 ? 1 : 0);
}

constexpr char kPerkEntryPoint[] = "select.perk_entry_point_data";
Answer select_perk_entry_point_data(const HandlerInvocation& inv) {
    if (!selecting(inv)) return HandlerOutput{};
    ORVEX_TRY_ASSIGN(epft, first_byte(inv, "EPFT", kPerkEntryPoint));
    if (!epft) return integer_output(0);
    if (*epft != 2) return integer_output(*epft);
    ORVEX_TRY_ASSIGN(data, source_subrecord_bytes(inv, "DATA", kPerkEntryPoint));
    if (!data || data->size() < 2) return integer_output(2);
    const std::uint8_t f = (*data)[1];
    using G = schema::SchemaGame;
    switch (static_cast<G>(inv.identity.game)) {
        case G::SkyrimLe:
        case G::SkyrimSe:
        case G::SkyrimVr:
        case G::Fallout4:
        case G::Fallout4Vr:
        case G::Fallout76:
        case G::Starfield: {
            static constexpr std::uint8_t kTable[10] = {8, 2, 2, 2, 2, 2, 2, 8, 8, 8};
            return integer_output(f >= 5 && f <= 14 ? kTable[f - 5] : 2);
        }
        case G::Fallout3:
        case G::FalloutNv: return integer_output(f == 5 ? 5 : 2);
        default: return integer_output(2);
    }
}

constexpr char kPerkEffect[] = "select.perk_effect_data";
Answer select_perk_effect_data(const HandlerInvocation& inv) {
    if (!selecting(inv)) return HandlerOutput{};
    ORVEX_TRY_ASSIGN(b, first_byte(inv, "PRKE", kPerkEffect));
    return integer_output(b ? *b : 0);
}

constexpr char kMiscActorValue[] = "select.oblivion_misc_actor_value";
Answer select_oblivion_misc_actor_value(const HandlerInvocation& inv) {
    if (!selecting(inv)) return HandlerOutput{};
    return integer_output((record_flags(inv) & 0xC0u) == 0xC0u ? 1 : 0);
}

constexpr char kMorrowindGlobal[] = "select.morrowind_global_value";
Answer select_morrowind_global_value(const HandlerInvocation& inv) {
    if (!selecting(inv)) return HandlerOutput{};
    ORVEX_TRY_ASSIGN(b, first_byte(inv, "FNAM", kMorrowindGlobal));
    return integer_output(!b ? 0 : *b == 'f' ? 2 : *b == 'l' ? 1 : 0);
}

constexpr char kPackageInput[] = "select.package_input_value";
Answer select_package_input_value(const HandlerInvocation& inv) {
    if (!selecting(inv)) return HandlerOutput{};
    ORVEX_TRY_ASSIGN(t, source_subrecord_text(inv, "ANAM", kPackageInput));
    if (!t) return integer_output(0);
    if (*t == "Bool") return integer_output(1);
    if (*t == "Int") return integer_output(2);
    if (*t == "Float" || *t == "ObjectList") return integer_output(3);
    return integer_output(0);
}

constexpr char kLegacyNoteVoice[] = "select.legacy_note_voice";
Answer select_legacy_note_voice(const HandlerInvocation& inv) {
    if (!selecting(inv)) return HandlerOutput{};
    ORVEX_TRY_ASSIGN(b, first_byte(inv, "DATA", kLegacyNoteVoice));
    return integer_output(b && *b == 3 ? 1 : 0);
}

constexpr char kGameSetting[] = "select.game_setting_value";
Answer select_game_setting_value(const HandlerInvocation& inv) {
    if (!selecting(inv)) return HandlerOutput{};
    ORVEX_TRY_ASSIGN(t, source_subrecord_text(inv, "EDID", kGameSetting));
    if (!t || t->empty()) return integer_output(1);
    switch ((*t)[0]) {
        case 's': return integer_output(0);
        case 'f': return integer_output(2);
        case 'b': return integer_output(3);
        case 'u': return integer_output(4);
        default: return integer_output(1);
    }
}

// The byte at `index` of the nearest earlier EFME; 0 when absent or too short.
Answer efme_byte(const HandlerInvocation& inv, std::size_t index, std::string_view id) {
    if (!selecting(inv)) return HandlerOutput{};
    ORVEX_TRY_ASSIGN(b, source_subrecord_bytes(inv, "EFME", id));
    return integer_output(b && b->size() > index ? (*b)[index] : 0);
}
constexpr char kObmeEfix[] = "select.oblivion_obme_efix_parameter";
Answer select_obme_efix(const HandlerInvocation& inv) { return efme_byte(inv, 5, kObmeEfix); }
constexpr char kObmeEfit[] = "select.oblivion_obme_efit_parameter";
Answer select_obme_efit(const HandlerInvocation& inv) { return efme_byte(inv, 4, kObmeEfit); }

constexpr char kComponentDat2[] = "select.starfield_component_dat2";
Answer select_component_dat2(const HandlerInvocation& inv) {
    if (!selecting(inv)) return HandlerOutput{};
    ORVEX_TRY_ASSIGN(t, source_subrecord_text(inv, "BFCB", kComponentDat2));
    return integer_output(t && *t == "BlockHeightAdjustment_Component" ? 1 : 0);
}

constexpr char kComponentData[] = "select.starfield_component_data";
Answer select_component_data(const HandlerInvocation& inv) {
    if (!selecting(inv)) return HandlerOutput{};
    ORVEX_TRY_ASSIGN(t, source_subrecord_text(inv, "BFCB", kComponentData));
    static constexpr std::string_view kNames[] = {
        "BGSStarDataComponent_Component",    "BGSOrbitedDataComponent_Component",
        "BGSOrbitalDataComponent_Component", "BGSBlockEditorMetaData_Component",
        "UniqueOverlayList_Component",       "UniquePatternPlacementInfo_Component"};
    if (t)
        for (std::size_t i = 0; i < 6; ++i)
            if (*t == kNames[i]) return integer_output(std::int64_t(i) + 1);
    return integer_output(0);
}

constexpr char kAudioEffect[] = "select.audio_effect_data";
Answer select_audio_effect_data(const HandlerInvocation& inv) {
    if (!selecting(inv)) return HandlerOutput{};
    ORVEX_TRY_ASSIGN(v, leading_u32(inv, "KNAM", kAudioEffect, "AECH KNAM payload is shorter than four bytes"));
    return integer_output(!v ? 0 : *v == 0xEF575F7Fu ? 1 : *v == 0x18837B4Fu ? 2 : 0);
}

constexpr char kSoundDescriptor[] = "select.sound_descriptor_data";
Answer select_sound_descriptor_data(const HandlerInvocation& inv) {
    if (!selecting(inv)) return HandlerOutput{};
    ORVEX_TRY_ASSIGN(v, leading_u32(inv, "CNAM", kSoundDescriptor, "SNDR CNAM payload is shorter than four bytes"));
    return integer_output(v && *v == 0xED157AE3u ? 1 : 0);
}

constexpr char kNoteData[] = "select.note_data";
Answer select_note_data(const HandlerInvocation& inv) {
    if (!selecting(inv)) return HandlerOutput{};
    ORVEX_TRY_ASSIGN(b, source_subrecord_bytes(inv, "DNAM", kNoteData));
    if (!b) return integer_output(0);
    if (b->empty()) return std::unexpected(handler_error(kNoteData, "NOTE DNAM payload is empty"));
    static constexpr std::int64_t kMap[] = {1, 2, 0, 3};
    return integer_output((*b)[0] < 4 ? kMap[(*b)[0]] : 0);
}

#undef ORVEX_TRY_ASSIGN

}  // namespace

Answer SelectCoedOwner::invoke(const HandlerInvocation& inv) const {
    if (!selecting(inv)) return HandlerOutput{};
    const auto* bytes = inv.value ? inv.value->get_if<semantic::BytesValue>() : nullptr;
    if (bytes == nullptr) return std::unexpected(handler_error(kId, "owner union selection requires payload bytes"));
    const Json* off = configured_value(*inv.configuration, "owner_offset");
    auto offset = off ? json_unsigned(*off) : std::nullopt;
    if (!offset) return std::unexpected(handler_error(kId, "owner_offset is missing or invalid"));
    if (*offset > UINT64_MAX - 4) return std::unexpected(handler_error(kId, "owner offset overflowed"));
    const auto b = bytes->bytes.bytes();
    if (b.size() < *offset + 4) return std::unexpected(handler_error(kId, "owner FormID exceeds the callback payload"));
    if (!resolver_) return integer_output(0);
    std::uint32_t form_id = 0;
    std::memcpy(&form_id, b.data() + *offset, 4);
    static constexpr std::array<core::Signature, 2> kAccepted{core::Signature("NPC_"), core::Signature("FACT")};
    auto info = resolver_->lookup_form_id(inv.identity, form_id, kAccepted);
    if (!info) return integer_output(0);
    if (!info->signature)
        return std::unexpected(handler_error(kId, "FormID resolver did not supply the owner record signature"));
    return integer_output(*info->signature == core::Signature("NPC_") ? 1 : *info->signature == core::Signature("FACT") ? 2 : 0);
}

using SelectEmptyString = StatelessHandler<kEmptyString, select_empty_string>;
using SelectBoneModifierType = StatelessHandler<kBoneModifier, select_bone_modifier_type>;
using SelectRecordFlag = StatelessHandler<kRecordFlag, select_record_flag>;
using SelectPerkEpf3 = StatelessHandler<kPerkEpf3, select_perk_epf3>;
using SelectPerkEntryPointData = StatelessHandler<kPerkEntryPoint, select_perk_entry_point_data>;
using SelectPerkEffectData = StatelessHandler<kPerkEffect, select_perk_effect_data>;
using SelectOblivionMiscActorValue = StatelessHandler<kMiscActorValue, select_oblivion_misc_actor_value>;
using SelectMorrowindGlobalValue = StatelessHandler<kMorrowindGlobal, select_morrowind_global_value>;
using SelectPackageInputValue = StatelessHandler<kPackageInput, select_package_input_value>;
using SelectLegacyNoteVoice = StatelessHandler<kLegacyNoteVoice, select_legacy_note_voice>;
using SelectGameSettingValue = StatelessHandler<kGameSetting, select_game_setting_value>;
using SelectOblivionObmeEfixParameter = StatelessHandler<kObmeEfix, select_obme_efix>;
using SelectOblivionObmeEfitParameter = StatelessHandler<kObmeEfit, select_obme_efit>;
using SelectStarfieldComponentDat2 = StatelessHandler<kComponentDat2, select_component_dat2>;
using SelectStarfieldComponentData = StatelessHandler<kComponentData, select_component_data>;
using SelectAudioEffectData = StatelessHandler<kAudioEffect, select_audio_effect_data>;
using SelectSoundDescriptorData = StatelessHandler<kSoundDescriptor, select_sound_descriptor_data>;
using SelectNoteData = StatelessHandler<kNoteData, select_note_data>;

const std::vector<BuiltinEntry>& selector_factories() {
    static const std::vector<BuiltinEntry> kFactories{
        {SelectEmptyString::kId, make_handler<SelectEmptyString>},
        {SelectBoneModifierType::kId, make_handler<SelectBoneModifierType>},
        {SelectRecordFlag::kId, make_handler<SelectRecordFlag>},
        {SelectPerkEpf3::kId, make_handler<SelectPerkEpf3>},
        {SelectPerkEntryPointData::kId, make_handler<SelectPerkEntryPointData>},
        {SelectPerkEffectData::kId, make_handler<SelectPerkEffectData>},
        {SelectOblivionMiscActorValue::kId, make_handler<SelectOblivionMiscActorValue>},
        {SelectMorrowindGlobalValue::kId, make_handler<SelectMorrowindGlobalValue>},
        {SelectPackageInputValue::kId, make_handler<SelectPackageInputValue>},
        {SelectLegacyNoteVoice::kId, make_handler<SelectLegacyNoteVoice>},
        {SelectGameSettingValue::kId, make_handler<SelectGameSettingValue>},
        {SelectOblivionObmeEfixParameter::kId, make_handler<SelectOblivionObmeEfixParameter>},
        {SelectOblivionObmeEfitParameter::kId, make_handler<SelectOblivionObmeEfitParameter>},
        {SelectStarfieldComponentDat2::kId, make_handler<SelectStarfieldComponentDat2>},
        {SelectStarfieldComponentData::kId, make_handler<SelectStarfieldComponentData>},
        {SelectAudioEffectData::kId, make_handler<SelectAudioEffectData>},
        {SelectSoundDescriptorData::kId, make_handler<SelectSoundDescriptorData>},
        {SelectNoteData::kId, make_handler<SelectNoteData>},
        {SelectCoedOwner::kId, [](std::string_view) -> semantic::SharedHandler { return std::make_shared<const SelectCoedOwner>(nullptr); }},
    };
    return kFactories;
}

}  // namespace orvex::handlers
