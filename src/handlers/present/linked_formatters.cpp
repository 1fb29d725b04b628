// Formatters that name what a value points at through the optional link resolver: precombined
// meshes, stars, NPC appearance entries, legendary modifications; and one-line summaries of
// linked properties, faction relations, items and scripts. The built-in table builds them
// without a resolver, so they answer their unresolved texts.
#include <fmt/format.h>

#include <algorithm>

#include "handlers/present/formatter.hpp"
#include "handlers/present/formatters.hpp"
#include "handlers/support/config.hpp"
#include "text/escape.hpp"

namespace orvex::handlers {

using semantic::FieldValue;
using semantic::HandlerInvocation;
using semantic::HandlerOutput;
using semantic::InvocationKind;
using semantic::NamedValue;
using semantic::SemanticResult;
using Json = nlohmann::json;

namespace {

// Binds expr's result to name and returns its error from the enclosing function when it holds
// none, so that function must return a type constructible from std::unexpected.
#define TRY_ASSIGN(name, expr)                                       \
    auto name = (expr);                                              \
    if (!name) return std::unexpected(std::move(name.error()))

bool is_hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Every character must be a hex digit; c | 0x20 folds upper-case letters to lower case, so "Ff"
// gives 255.
std::uint32_t hex_value(std::string_view digits) {
    std::uint32_t v = 0;
    for (char c : digits) v = v << 4 | static_cast<std::uint32_t>(c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10);
    return v;
}

// The members of a struct value, or null.
const semantic::MemberList* members_of(const FieldValue* value) {
    const auto* s = value != nullptr ? value->get_if<semantic::StructValue>() : nullptr;
    return s != nullptr ? &s->members : nullptr;
}

// The first direct member with one of the display names.
const NamedValue* named_member(const semantic::MemberList& members, std::initializer_list<std::string_view> names) {
    for (const auto& m : members)
        for (auto n : names)
            if (m.name.text() == n) return &m;
    return nullptr;
}

// Trimmed text, then its longest leading run of decimal digits as an i64; none or overflow is 0.
std::int64_t parse_unsigned_decimal_prefix(std::string_view text) {
    const std::string_view t = text::trim_unicode_whitespace(text);
    std::uint64_t v = 0;
    for (char c : t) {
        if (c < '0' || c > '9') break;
        v = v * 10 + static_cast<unsigned>(c - '0');
        if (v > static_cast<std::uint64_t>(INT64_MAX)) return 0;
    }
    return static_cast<std::int64_t>(v);
}

// Trimmed text, then its longest leading run of hexadecimal digits as a u32; none or overflow is 0.
std::int64_t parse_hex_prefix(std::string_view text) {
    const std::string_view t = text::trim_unicode_whitespace(text);
    std::uint64_t v = 0;
    for (char c : t) {
        if (!is_hex_digit(c)) break;
        v = v << 4 | hex_value(std::string_view(&c, 1));
        if (v > 0xFFFFFFFFull) return 0;
    }
    return static_cast<std::int64_t>(v);
}

}  // namespace

// ---- combined meshes ----

Answer FormatCombinedMeshId::invoke(const HandlerInvocation& inv) const {
    if (inv.kind == InvocationKind::ParseEditText) {
        TRY_ASSIGN(text, edit_text(inv, kId, "combined-mesh edit parsing requires text"));
        // The edit text may be a path, so only the part after the last slash or backslash is read.
        // In "0001ABCD_12345678_OC.nif", the piece between the first and second underscores is
        // "12345678", read as hex; a '+' followed by seven hex digits reads those seven, and
        // anything else gives 0.
        std::string_view name = *text;
        if (const auto slash = name.find_last_of("\\/"); slash != std::string_view::npos) name = name.substr(slash + 1);
        std::uint32_t id = 0;
        if (const auto first = name.find('_'); first != std::string_view::npos) {
            std::string_view piece = name.substr(first + 1);
            piece = piece.substr(0, piece.find('_'));
            const bool hex8 = piece.size() == 8 && std::all_of(piece.begin(), piece.end(), is_hex_digit);
            const bool plus7 = piece.size() == 8 && piece[0] == '+' &&
                               std::all_of(piece.begin() + 1, piece.end(), is_hex_digit);
            if (hex8) id = hex_value(piece);
            else if (plus7) id = hex_value(piece.substr(1));
        }
        return value_output(FieldValue::from_uint(id));
    }
    if (inv.value == nullptr) return formatter_failure(kId, "combined-mesh ID requires an integer");
    TRY_ASSIGN(wide, callback_integer(*inv.value, kId));
    // callback_u32 fails when the value does not fit in 32 bits.
    TRY_ASSIGN(bits, callback_u32(*wide, kId));
    switch (inv.kind) {
        case InvocationKind::DisplayText:
        case InvocationKind::SummaryText:
        case InvocationKind::EditText: {
            std::string prefix;
            if (resolver() != nullptr)
                if (auto folder = resolver()->combined_mesh_folder(inv.identity)) prefix = *folder + "\\";
            // The low 24 bits of the record's own form id, then the stored value, each as eight
            // upper-case hex digits, after the resolver's folder when there is one: form id
            // 0x0100ABCD and value 0x1F give "Precombined\0000ABCD_0000001F_OC.nif".
            return text_output(fmt::format("Precombined\\{}{:08X}_{:08X}_OC.nif", prefix, inv.identity.form_id & 0xFFFFFF, *bits));
        }
        case InvocationKind::SortKey:
        case InvocationKind::AlternateText: return text_output(hex_upper(*bits, 8));
        case InvocationKind::Validate: return text_output({});
        default: return HandlerOutput{};
    }
}

// ---- stars ----

Answer FormatStarId::invoke(const HandlerInvocation& inv) const {
    if (inv.kind == InvocationKind::ParseEditText) {
        TRY_ASSIGN(text, edit_text(inv, kId, "star-ID edit parsing requires text"));
        // The two words are matched before trimming, so " Universe" falls through to the number
        // parse, which finds no digits and also gives -1.
        if (*text == "Universe" || *text == "None") return value_output(FieldValue::from_int(-1));
        const std::string_view t = text::trim_unicode_whitespace(*text);
        std::size_t run = 0;
        while (run < t.size() && ((t[run] >= '0' && t[run] <= '9') || t[run] == '-')) ++run;
        std::int64_t v = -1;
        if (run > 0) {
            const std::string_view digits = t.substr(0, run);
            const bool negative = digits.front() == '-';
            const std::string_view magnitude = negative ? digits.substr(1) : digits;
            std::uint64_t m = 0;
            bool ok = !magnitude.empty();
            for (char c : magnitude) {
                // The bound is checked before multiplying so m*10 + digit cannot pass UINT64_MAX;
                // on overflow ok is false and the result stays -1.
                if (c == '-' || m > (UINT64_MAX - unsigned(c - '0')) / 10) {
                    ok = false;
                    break;
                }
                m = m * 10 + unsigned(c - '0');
            }
            // A negative magnitude may reach 2^63, so "-9223372036854775808" parses; the negation
            // is done in unsigned arithmetic before the conversion. A positive magnitude must stay
            // at or below the i64 maximum.
            if (ok && negative && m <= 0x8000'0000'0000'0000ull) v = static_cast<std::int64_t>(0 - m);
            else if (ok && !negative && m <= static_cast<std::uint64_t>(INT64_MAX)) v = static_cast<std::int64_t>(m);
        }
        return value_output(FieldValue::from_int(v));
    }
    TRY_ASSIGN(v, formatter_i64(inv, kId, "star ID requires an integer", "star ID exceeds i64"));
    // The sort key is answered before the -1 case and before configuration is read, so it never
    // needs the "index" setting.
    if (inv.kind == InvocationKind::SortKey) return text_output(sort_key_hex(*v, 8));
    // -1 is the value that "Universe" and "None" parse to, and it is named without any lookup.
    if (*v == -1) {
        switch (inv.kind) {
            case InvocationKind::DisplayText:
            case InvocationKind::EditText: return text_output("Universe");
            case InvocationKind::SummaryText:
            case InvocationKind::AlternateText:
            case InvocationKind::Validate: return text_output({});
            default: return HandlerOutput{};
        }
    }
    TRY_ASSIGN(index, configured_text(kId, *inv.configuration, "index"));
    std::optional<std::string> star;
    if (resolver() != nullptr) {
        if (auto found = resolver()->find_indexed_record(inv.identity, *index, semantic::IndexedRecordKey(*v))) {
            // The star's name prefers the index entry's own text, then the record's display name,
            // then its short name.
            if (found->entry_text) star = std::move(*found->entry_text);
            else if (found->info.display_name) star = std::move(*found->info.display_name);
            else star = std::move(found->info.short_name);
        }
    }
    switch (inv.kind) {
        case InvocationKind::DisplayText:
            // With value 5 and star name "Sol", display gives "5 (Sol)"; unresolved it gives "5
            // <Warning: Could not resolve Star>".
            return text_output(star ? fmt::format("{} ({})", *v, *star)
                                    : fmt::format("{} <Warning: Could not resolve Star>", *v));
        case InvocationKind::SummaryText:
        case InvocationKind::EditText: return text_output(star ? fmt::format("{} ({})", *v, *star) : decimal_text(*v));
        case InvocationKind::AlternateText: return text_output({});
        case InvocationKind::Validate:
            return text_output(star ? std::string() : fmt::format("<Warning: Could not resolve Star [{}]>", *v));
        default: return HandlerOutput{};
    }
}

// ---- NPC appearance entries ----

namespace {

constexpr std::string_view kAppearanceId = FormatNpcAppearanceIndex::kId;

// In hex mode the pad width is ignored; in decimal mode zeros are inserted in front up to pad
// characters, so 7 with pad 3 becomes "007".
[[nodiscard]] SemanticResult<std::string> format_npc_appearance_number(std::int64_t v, std::string_view numeric, std::size_t pad) {
    if (numeric == "hex") return sort_key_hex(v, 8);
    if (numeric == "decimal") {
        std::string text = decimal_text(v);
        if (text.size() < pad) text.insert(0, pad - text.size(), '0');
        return text;
    }
    return formatter_failure(kAppearanceId, fmt::format("unknown NPC appearance numeric format {}", text::quoted(numeric)));
}

// The kind code is the index of the configured name in kKinds, so "tint_layer" is 0 and
// "face_morph_phenotype" is 4; the resolver receives this number.
[[nodiscard]] SemanticResult<std::uint8_t> configured_npc_appearance_kind(const Json& config) {
    TRY_ASSIGN(kind, configured_text(kAppearanceId, config, "kind"));
    static constexpr std::string_view kKinds[] = {"tint_layer", "morph_value", "face_morph", "face_dial",
                                                  "face_morph_phenotype"};
    for (std::uint8_t i = 0; i < std::size(kKinds); ++i)
        if (*kind == kKinds[i]) return i;
    return formatter_failure(kAppearanceId, fmt::format("unknown NPC appearance kind {}", text::quoted(*kind)));
}

// The texts without a resolved entry: unresolved, not a race, no collection, found in the
// race's entries, or missing from them.
Answer format_npc_appearance(const HandlerInvocation& inv, std::int64_t v, const std::string& number,
                             const semantic::NpcAppearanceInfo* info) {
    const auto kind = inv.kind;
    // Display, summary, edit and validate are the only kinds that reach the lookups; every other
    // kind gets an empty text rather than no output.
    if (kind != InvocationKind::DisplayText && kind != InvocationKind::SummaryText && kind != InvocationKind::EditText &&
        kind != InvocationKind::Validate)
        return text_output({});
    const Json& config = *inv.configuration;
    // All five settings are read up front, so a missing one fails even when the answer would not
    // use it.
    TRY_ASSIGN(unresolved_label, configured_text(kAppearanceId, config, "unresolved_label"));
    TRY_ASSIGN(missing_label, configured_text(kAppearanceId, config, "missing_label"));
    TRY_ASSIGN(resolved_edit_value, configured_bool(kAppearanceId, config, "resolved_edit_value"));
    TRY_ASSIGN(opposite_gender_fallback, configured_bool(kAppearanceId, config, "opposite_gender_fallback"));
    TRY_ASSIGN(quoted_race, configured_bool(kAppearanceId, config, "quoted_race"));
    // A width above 65535 counts as none, like any other unusable width.
    std::size_t pad_width = 0;
    // pad_width is optional; a missing, non-unsigned or too-large setting leaves it at 0, which
    // means no padding.
    if (const Json* w = configured_value(config, "pad_width"))
        if (auto u = json_unsigned(*w); u && *u <= 65535) pad_width = static_cast<std::size_t>(*u);

    // The warning alone for kind 11, after the number for kind 1, the number for kinds 2 and 4.
    auto answer = [&](std::string warning) -> Answer {
        if (kind == InvocationKind::Validate) return text_output(std::move(warning));
        if (kind == InvocationKind::DisplayText) return text_output(number + " " + warning);
        return text_output(number);
    };
    if (info == nullptr) return answer(fmt::format("<Warning: Could not resolve {}>", *unresolved_label));
    if (!info->is_race) return answer(fmt::format("<Warning: \"{}\" is not a Race record>", info->race_label));
    if (!info->has_collection) {
        // collection_label is read only on this path and may be absent, in which case the warning
        // ends with an empty label.
        TRY_ASSIGN(collection_label, configured_optional_text(kAppearanceId, config, "collection_label"));
        return answer(fmt::format("<Warning: \"{}\" does not contain {} {}>", info->race_label, info->collection_qualifier,
                                  collection_label->value_or("")));
    }
    auto find = [v](const std::vector<semantic::NpcAppearanceEntry>& entries) -> const semantic::NpcAppearanceEntry* {
        for (const auto& e : entries)
            if (e.index == v) return &e;
        return nullptr;
    };
    const auto* entry = find(info->entries);
    // The opposite gender's entries are searched only when the record's own list has no match and
    // the setting allows it.
    if (entry == nullptr && *opposite_gender_fallback) entry = find(info->opposite_gender_entries);
    if (entry != nullptr) {
        // With resolved_edit_value off, the edit text stays the bare number so it parses back
        // unchanged.
        if (kind == InvocationKind::EditText && !*resolved_edit_value) return text_output(number);
        if (kind == InvocationKind::Validate) return text_output({});
        TRY_ASSIGN(numeric, configured_text(kAppearanceId, config, "numeric"));
        // Unlike number, built with no padding, this text uses the configured width: decimal, pad
        // 3, value 7 and display text "Brow" give "007 Brow".
        TRY_ASSIGN(padded, format_npc_appearance_number(v, *numeric, pad_width));
        const std::string& text = kind == InvocationKind::SummaryText ? entry->summary_text : entry->display_text;
        return text_output(text.empty() ? *padded : *padded + " " + text);
    }
    const std::string race = *quoted_race ? "\"" + info->race_name + "\"" : info->race_name;
    // With missing_label "Tint", number "12" and quoting on, this gives "<Tint [12] not found in
    // "Human">".
    const std::string missing = fmt::format("<{} [{}] not found in {}>", *missing_label, number, race);
    if (kind == InvocationKind::Validate) return text_output(missing);
    if (kind == InvocationKind::DisplayText) return text_output(number + " " + missing);
    return text_output(number);
}

}  // namespace

Answer FormatNpcAppearanceIndex::invoke(const HandlerInvocation& inv) const {
    const Json& config = *inv.configuration;
    // numeric is read before the kind is examined, so every kind, edit parsing included, needs the
    // setting.
    TRY_ASSIGN(numeric, configured_text(kId, config, "numeric"));
    if (inv.kind == InvocationKind::ParseEditText) {
        TRY_ASSIGN(text, edit_text(inv, kId, "NPC appearance edit parsing requires text"));
        if (*numeric == "hex") return value_output(FieldValue::from_int(parse_hex_prefix(*text)));
        if (*numeric == "decimal") return value_output(FieldValue::from_int(parse_unsigned_decimal_prefix(*text)));
        return formatter_failure(kId, fmt::format("unknown NPC appearance numeric format {}", text::quoted(*numeric)));
    }
    TRY_ASSIGN(v, formatter_i64(inv, kId, "NPC appearance index requires an integer", "NPC appearance index exceeds i64"));
    // number is built before the sort-key check, so an unknown numeric format fails even for sort
    // keys.
    TRY_ASSIGN(number, format_npc_appearance_number(*v, *numeric, 0));
    if (inv.kind == InvocationKind::SortKey) return text_output(sort_key_hex(*v, 8));
    TRY_ASSIGN(kind_code, configured_npc_appearance_kind(config));
    std::optional<semantic::NpcAppearanceInfo> info;
    if (resolver() != nullptr) {
        // Race-level info is tried first; only when the resolver has none is a single entry looked
        // up by kind code and index, and its label answers directly.
        info = resolver()->npc_appearance_info(inv.identity);
        if (!info) {
            if (auto entry = resolver()->find_npc_appearance_entry(inv.identity, *kind_code, *v)) {
                TRY_ASSIGN(resolved_edit_value, configured_bool(kId, config, "resolved_edit_value"));
                switch (inv.kind) {
                    case InvocationKind::DisplayText:
                    case InvocationKind::SummaryText: return text_output(std::move(entry->label));
                    case InvocationKind::EditText:
                        return text_output(*resolved_edit_value ? std::move(entry->label) : *number);
                    case InvocationKind::AlternateText:
                    case InvocationKind::Validate: return text_output({});
                    default: return HandlerOutput{};
                }
            }
        }
    }
    // Shared text builder, given null info when there is no resolver or the resolver found
    // nothing.
    return format_npc_appearance(inv, *v, *number, info ? &*info : nullptr);
}

// ---- legendary modifications ----

namespace {

constexpr std::string_view kLegendaryId = FormatLegendaryFilterMod::kId;

// short_text answers summaries; name answers display and edit texts.
struct Modification {
    std::string short_text;
    std::string name;
};

// Accepts only the two known layouts; find_modification also calls it, solely for its failure.
[[nodiscard]] SemanticResult<std::string_view> legendary_mode(const Json& config) {
    TRY_ASSIGN(mode, configured_text(kLegendaryId, config, "mode"));
    if (*mode != "flat_slot_offset" && *mode != "nested_slot_index")
        return formatter_failure(kLegendaryId, fmt::format("unknown legendary-filter mode {}", text::quoted(*mode)));
    return *mode;
}

// The modification the offset selects, or none; failures only where the search names them.
[[nodiscard]] SemanticResult<std::optional<Modification>> find_modification(const HandlerInvocation& inv, CallbackInteger offset,
                                                              const semantic::FormLinkResolver* resolver) {
    using Found = std::optional<Modification>;
    // Negative offsets, offsets beyond u64 and a missing scope all answer none, not a failure.
    if (offset < 0 || offset > static_cast<CallbackInteger>(UINT64_MAX) || inv.scope == nullptr) return Found{};
    const Json& config = *inv.configuration;
    TRY_ASSIGN(filters_path, configured_text(kLegendaryId, config, "filters_path"));
    TRY_ASSIGN(mods_path, configured_text(kLegendaryId, config, "mods_path"));
    TRY_ASSIGN(mode, configured_text(kLegendaryId, config, "mode"));

    const NamedValue* filters = scoped_named_value(*inv.scope, *filters_path);
    if (filters == nullptr) return Found{};
    const FieldValue* entry = &filters->value;
    // index_path leads from the filters value to this invocation's filter, one array level per
    // index; any index out of bounds means none.
    for (const auto index : inv.index_path) {
        const auto* a = entry->get_if<semantic::ArrayValue>();
        if (a == nullptr || index >= a->elements.size()) return Found{};
        entry = &a->elements[static_cast<std::size_t>(index)];
    }
    const auto* filter_members = members_of(entry);
    const NamedValue* slot_member = filter_members != nullptr ? named_member(*filter_members, {"Star Slot"}) : nullptr;
    if (slot_member == nullptr) return Found{};
    TRY_ASSIGN(slot, callback_integer(slot_member->value, kLegendaryId));

    const NamedValue* mods_member = scoped_named_value(*inv.scope, *mods_path);
    if (mods_member == nullptr) return Found{};
    const auto* mods = mods_member->value.get_if<semantic::ArrayValue>();
    if (mods == nullptr)
        return formatter_failure(kLegendaryId, fmt::format("legendary mods path {} is not an array", text::quoted(*mods_path)));

    const FieldValue* mod_entry = nullptr;
    const auto off = static_cast<std::uint64_t>(offset);
    // Flat mode: the first mod whose Star Slot equals the filter's slot starts that slot's run,
    // and the offset counts from it. With the run starting at element 4 of 10, offset 3 selects
    // element 7, while offset 6 or more selects nothing.
    if (*mode == "flat_slot_offset") {
        for (std::size_t i = 0; i < mods->elements.size(); ++i) {
            const auto* m = members_of(&mods->elements[i]);
            const NamedValue* s = m != nullptr ? named_member(*m, {"Star Slot"}) : nullptr;
            if (s == nullptr) continue;
            auto slot_here = callback_integer(s->value, kLegendaryId);
            if (!slot_here || *slot_here != *slot) continue;
            // The bound is written as a subtraction so i + off cannot overflow; mods whose Star
            // Slot cannot be read are skipped, not failed.
            if (off < mods->elements.size() - i) mod_entry = &mods->elements[i + static_cast<std::size_t>(off)];
            break;
        }
    } else if (*mode == "nested_slot_index") {
        if (*slot < 0 || *slot >= static_cast<CallbackInteger>(mods->elements.size())) return Found{};
        const auto* inner = mods->elements[static_cast<std::size_t>(*slot)].get_if<semantic::ArrayValue>();
        if (inner == nullptr || off >= inner->elements.size()) return Found{};
        mod_entry = &inner->elements[static_cast<std::size_t>(off)];
    } else {
        // Reached only for an unknown mode; legendary_mode supplies the failure message.
        return std::unexpected(legendary_mode(config).error());
    }
    if (mod_entry == nullptr) return Found{};
    const auto* mod_members = members_of(mod_entry);
    const NamedValue* link =
        mod_members != nullptr ? named_member(*mod_members, {"Legendary Modifier", "Object Modification"}) : nullptr;
    if (link == nullptr) return Found{};
    TRY_ASSIGN(form_id, callback_form_id(link->value, kLegendaryId));
    if (resolver == nullptr) return Found{};
    auto info = resolver->lookup_form_id(inv.identity, *form_id, {});
    if (!info) return Found{};
    // An empty display name falls back to the short name, the same as a missing one.
    std::string short_text = info->display_name && !info->display_name->empty() ? *info->display_name : info->short_name;
    return Found(Modification{std::move(short_text), std::move(info->name)});
}

}  // namespace

Answer FormatLegendaryFilterMod::invoke(const HandlerInvocation& inv) const {
    if (inv.kind == InvocationKind::ParseEditText) {
        TRY_ASSIGN(text, edit_text(inv, kId, "legendary-filter edit parsing requires text"));
        // Only the leading decimal digits are read, so an edit text such as "03 Swift" parses back
        // to 3.
        return value_output(FieldValue::from_int(parse_unsigned_decimal_prefix(*text)));
    }
    if (inv.value == nullptr) return formatter_failure(kId, "legendary-filter offset requires an integer");
    TRY_ASSIGN(offset, callback_integer(*inv.value, kId));
    TRY_ASSIGN(modification, find_modification(inv, *offset, resolver()));
    // Checked here as well because the search can return none before it reaches its own mode
    // check.
    TRY_ASSIGN(mode, legendary_mode(*inv.configuration));
    // In flat mode every remaining kind, sort keys included, gets the full name or "Unknown Ref".
    if (*mode == "flat_slot_offset") {
        // Kind 11 as in the nested mode: valid when found, else the unresolved warning.
        if (inv.kind == InvocationKind::Validate)
            return text_output(modification->has_value() ? std::string() : "<Warning: Could not resolve mod index>");
        return text_output(*modification ? (*modification)->name : "Unknown Ref");
    }
    const auto& found = *modification;
    // The offset's decimal text; the i128 reader's value may lie outside i64 (a u64 offset).
    const std::string decimal = *offset < 0 ? decimal_text(static_cast<std::int64_t>(*offset))
                                            : fmt::format("{}", static_cast<std::uint64_t>(*offset));
    switch (inv.kind) {
        case InvocationKind::DisplayText:
            // "{:0>2}" pads the decimal offset with zeros to two characters, so offset 3 and name
            // "Swift" give "03 Swift".
            return text_output(found ? fmt::format("{:0>2} {}", decimal, found->name)
                                     : decimal + " <Warning: Could not resolve mod index>");
        case InvocationKind::SummaryText: return text_output(found ? found->short_text : std::string());
        // The cast keeps the two's-complement bits, so a negative offset gives a large hex sort
        // key.
        case InvocationKind::SortKey: return text_output(hex_upper(static_cast<std::uint64_t>(*offset), 8));
        case InvocationKind::EditText:
            return text_output(found ? fmt::format("{:0>2} {}", decimal, found->name) : decimal);
        case InvocationKind::AlternateText: return text_output({});
        case InvocationKind::Validate:
            return text_output(found ? std::string() : "<Warning: Could not resolve mod index>");
        default: return HandlerOutput{};
    }
}

// ---- linked-record summaries ----

namespace {

const semantic::FormIdValue* form_id_of(const NamedValue& m) { return m.value.get_if<semantic::FormIdValue>(); }

std::optional<semantic::FormLinkInfo> lookup(const semantic::FormLinkResolver* resolver, const HandlerInvocation& inv,
                                             const semantic::FormIdValue& form) {
    // Without a resolver every lookup is empty, so the summaries give no output.
    if (resolver == nullptr) return std::nullopt;
    // The field's allowed signatures are passed along to narrow the lookup.
    return resolver->lookup_form_id(inv.identity, form.form_id, form.allowed_signatures.items());
}

// Game codes compared with inv.identity.game to choose a summary layout.
constexpr std::uint8_t kGameOblivion = 8;
constexpr std::uint8_t kGameFallout76 = 7;
constexpr std::uint8_t kGameStarfield = 10;

Answer format_linked_float_property(const HandlerInvocation& inv, const semantic::FormLinkResolver* resolver,
                                    std::string_view id) {
    const auto* members = members_of(inv.value);
    if (members == nullptr) return formatter_failure(id, "summary requires a struct value");
    if (members->size() < 2) return formatter_failure(id, "linked property requires form and value fields");
    const auto* form = form_id_of((*members)[0]);
    if (form == nullptr) return formatter_failure(id, "linked property requires a FormID as its first field");
    const auto* number = (*members)[1].value.get_if<double>();
    if (number == nullptr) return formatter_failure(id, "linked property requires a floating-point second field");
    auto info = lookup(resolver, inv, *form);
    // A linked record without a display name gives no summary at all.
    if (!info || !info->display_name) return HandlerOutput{};
    std::string text = fmt::format("{} = {}", *info->display_name, format_delphi_general(5, *number));
    const auto game = inv.identity.game;
    // Only Fallout 76 and Starfield records append the third field's curve table, and only when
    // that field is a form id the resolver finds.
    if ((game == kGameFallout76 || game == kGameStarfield) && members->size() > 2)
        if (const auto* curve = form_id_of((*members)[2]))
            if (auto curve_info = lookup(resolver, inv, *curve)) text += " {Curve Table: " + curve_info->short_name + "}";
    return text_output(std::move(text));
}

// An enum without a name falls back to its number; any non-scalar value fails.
[[nodiscard]] SemanticResult<std::string> summary_scalar(const FieldValue& v) {
    if (const auto* i = v.get_if<std::int64_t>()) return decimal_text(*i);
    if (const auto* u = v.get_if<std::uint64_t>()) return fmt::format("{}", *u);
    if (const auto* s = v.get_if<semantic::StringValue>()) return std::string(s->text.text());
    if (const auto* e = v.get_if<semantic::EnumValue>()) return e->name ? std::string(e->name->text()) : decimal_text(e->value);
    return formatter_failure(FormatFactionRelation::kId, "summary field is not a scalar display value");
}

}  // namespace

Answer FormatCrowdProperty::invoke(const HandlerInvocation& inv) const {
    // Crowd and object properties share one summary; every kind but summary gets no output.
    if (inv.kind != InvocationKind::SummaryText) return HandlerOutput{};
    if (inv.value == nullptr) return formatter_failure(kId, "crowd property summary requires a value");
    return format_linked_float_property(inv, resolver(), kId);
}

Answer FormatObjectProperty::invoke(const HandlerInvocation& inv) const {
    if (inv.kind != InvocationKind::SummaryText) return HandlerOutput{};
    if (inv.value == nullptr) return formatter_failure(kId, "object property summary requires a value");
    return format_linked_float_property(inv, resolver(), kId);
}

Answer FormatFactionRelation::invoke(const HandlerInvocation& inv) const {
    if (inv.kind != InvocationKind::SummaryText) return HandlerOutput{};
    if (inv.value == nullptr) return formatter_failure(kId, "faction relation summary requires a value");
    const auto* members = members_of(inv.value);
    if (members == nullptr) return formatter_failure(kId, "summary requires a struct value");
    if (members->size() < 2) return formatter_failure(kId, "faction relation requires faction and modifier fields");
    const auto* form = form_id_of((*members)[0]);
    if (form == nullptr) return formatter_failure(kId, "faction relation requires a FormID as its first field");
    auto info = lookup(resolver(), inv, *form);
    if (!info) return HandlerOutput{};
    // Oblivion keeps a numeric modifier in the second field, shown with an explicit plus for zero
    // and above: 10 with name "Guards" gives "+10 Guards".
    if (inv.identity.game == kGameOblivion) {
        TRY_ASSIGN(modifier, callback_integer((*members)[1].value, kId));
        const std::string number = *modifier < 0 ? decimal_text(static_cast<std::int64_t>(*modifier))
                                                 : fmt::format("{}", static_cast<std::uint64_t>(*modifier));
        return text_output(fmt::format("{}{} {}", *modifier >= 0 ? "+" : "", number, info->name));
    }
    // Other games need a third field, the combat reaction, which is shown before the faction's
    // name.
    if (members->size() == 2) return formatter_failure(kId, "modern faction relation requires a combat reaction field");
    TRY_ASSIGN(reaction, summary_scalar((*members)[2].value));
    return text_output(fmt::format("{} {}", *reaction, info->name));
}

Answer FormatItemSummary::invoke(const HandlerInvocation& inv) const {
    if (inv.kind != InvocationKind::SummaryText) return HandlerOutput{};
    if (inv.value == nullptr) return formatter_failure(kId, "item summary requires a value");
    const auto* members = members_of(inv.value);
    if (members == nullptr) return formatter_failure(kId, "summary requires a struct value");
    // When the first member is itself a struct it is read as the item entry, so a flat and a
    // wrapped layout give the same summary.
    if (!members->empty())
        if (const auto* inner = members_of(&(*members)[0].value)) members = inner;
    if (members->size() < 2) return formatter_failure(kId, "item summary requires item and count fields");
    const auto* form = form_id_of((*members)[0]);
    if (form == nullptr) return formatter_failure(kId, "item summary requires a FormID as its first field");
    TRY_ASSIGN(count, callback_integer((*members)[1].value, kId));
    auto info = lookup(resolver(), inv, *form);
    if (!info) return HandlerOutput{};
    const std::string number = *count < 0 ? decimal_text(static_cast<std::int64_t>(*count))
                                          : fmt::format("{}", static_cast<std::uint64_t>(*count));
    // A count of 3 and the short name "Apple" give "3x Apple".
    return text_output(fmt::format("{}x {}", number, info->short_name));
}

namespace {

constexpr char kScriptSummary[] = "format.script_summary";

// Every window of the needle's length is compared; an empty needle matches any haystack.
bool contains_ignoring_case(std::string_view haystack, std::string_view needle) {
    if (needle.size() > haystack.size()) return false;
    for (std::size_t i = 0; i + needle.size() <= haystack.size(); ++i)
        if (text::ascii_equal_ignoring_case(haystack.substr(i, needle.size()), needle)) return true;
    return false;
}

// The first member, depth first through struct members and array elements, that `match` accepts.
template <class Match>
const NamedValue* find_member_depth_first(const FieldValue& value, const Match& match) {
    // Each member is tested before its own children are searched, so a matching parent wins over a
    // matching child.
    if (const auto* s = value.get_if<semantic::StructValue>()) {
        for (const auto& m : s->members) {
            if (match(m)) return &m;
            if (const auto* inner = find_member_depth_first(m.value, match)) return inner;
        }
    } else if (const auto* a = value.get_if<semantic::ArrayValue>()) {
        for (const auto& e : a->elements)
            if (const auto* inner = find_member_depth_first(e, match)) return inner;
    }
    return nullptr;
}

Answer script_summary(const HandlerInvocation& inv) {
    if (inv.kind != InvocationKind::SummaryText) return HandlerOutput{};
    if (inv.value == nullptr) return formatter_failure(kScriptSummary, "script summary requires a value");
    if (inv.value->get_if<semantic::StructValue>() == nullptr)
        return formatter_failure(kScriptSummary, "script summary requires a struct value");
    // Compiled means some bytes member has "compiled" in its name, in any case; source is the
    // first text member whose name contains "source".
    const bool compiled = find_member_depth_first(*inv.value, [](const NamedValue& m) {
        return m.value.get_if<semantic::BytesValue>() != nullptr && contains_ignoring_case(m.name.text(), "compiled");
    }) != nullptr;
    const NamedValue* source = find_member_depth_first(*inv.value, [](const NamedValue& m) {
        return m.value.get_if<semantic::StringValue>() != nullptr && contains_ignoring_case(m.name.text(), "source");
    });
    // No source gives "<Source missing>" when compiled bytes exist and "<Empty>" otherwise; source
    // without compiled bytes gives "<Source not compiled>".
    if (source == nullptr) return text_output(compiled ? "<Source missing>" : "<Empty>");
    if (!compiled) return text_output("<Source not compiled>");
    const std::string_view text = source->value.get_if<semantic::StringValue>()->text.text();
    std::size_t lines = 0;
    std::string_view only;
    // Lines split at each CR or LF, so a CRLF pair yields an empty piece that is skipped; blank
    // lines and lines that start with ';' after trimming are not counted.
    for (std::size_t start = 0; start <= text.size();) {
        const auto end = text.find_first_of("\r\n", start);
        const std::string_view piece =
            text::trim_unicode_whitespace(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
        if (!piece.empty() && piece.front() != ';') {
            if (lines == 0) only = piece;
            ++lines;
        }
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    // A source of only comments and blank lines counts as missing.
    if (lines == 0) return text_output("<Source missing>");
    // A single code line is shown as it is: "; note\nbegin" gives "begin", while three code lines
    // give "<3 lines>".
    if (lines == 1) return text_output(std::string(only));
    return text_output(fmt::format("<{} lines>", lines));
}

using FormatScriptSummary = StatelessHandler<kScriptSummary, script_summary>;

// Every resolving formatter in the table is built with a null resolver, whatever text the factory
// is given.
template <class Handler>
semantic::SharedHandler make_unresolved(std::string_view) {
    return std::make_shared<const Handler>(nullptr);
}

}  // namespace

const std::vector<BuiltinEntry>& linked_formatter_factories() {
    // Built once on the first call; initialization of a function-local static is thread-safe in
    // C++11 and later.
    static const std::vector<BuiltinEntry> kFactories{
        {FormatCombinedMeshId::kId, make_unresolved<FormatCombinedMeshId>},
        {FormatStarId::kId, make_unresolved<FormatStarId>},
        {FormatNpcAppearanceIndex::kId, make_unresolved<FormatNpcAppearanceIndex>},
        {FormatLegendaryFilterMod::kId, make_unresolved<FormatLegendaryFilterMod>},
        {FormatCrowdProperty::kId, make_unresolved<FormatCrowdProperty>},
        {FormatObjectProperty::kId, make_unresolved<FormatObjectProperty>},
        {FormatFactionRelation::kId, make_unresolved<FormatFactionRelation>},
        {FormatItemSummary::kId, make_unresolved<FormatItemSummary>},
        {FormatScriptSummary::kId, make_handler<FormatScriptSummary>},
    };
    return kFactories;
}

#undef TRY_ASSIGN

}  // namespace orvex::handlers
