// Formatters that name linked records through the resolver: precombined meshes, stars, NPC
// appearance entries, legendary modifications and the linked-record summaries; with and without
// a resolver double.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "formatter_rows.hpp"
#include "handler_call.hpp"
#include "handlers/present/formatter.hpp"
#include "handlers/present/formatters.hpp"
#include "semantic/handler.hpp"
#include "handlers/builtin.hpp"

namespace orvex::handlers {
namespace {
namespace linked_formatters_cases {

using nlohmann::json;
using semantic::FieldValue;
using semantic::HandlerOutput;
using semantic::InvocationKind;
using semantic::SharedBytes;
using testing::describe;
using testing::FakeResolver;
using testing::HandlerCall;
using namespace formatter_rows;


// Checks formatters that turn raw field values into record-aware text, both with no resolver
// (nullptr) and with a FakeResolver double whose maps and callbacks stand in for record lookups.
// Small helpers build FieldValues: floats, bytes, FormIDs, structs whose members carry a name and
// a path, and arrays. Each test sets up a HandlerCall with a configuration JSON, and sometimes a
// record scope, filter indices, a form ID or a game. It then passes rows of invocation kind, input
// value and expected result ("text:", "int:", "uint:", "none" or a failure message) to check.
// Several tests change one shared resolver or configuration between check calls, so the order of
// the blocks matters.
FieldValue f_value(double v) { return FieldValue::from_float(v); }
// Two raw bytes used as compiled script data; the script-summary rows show that a text value under
// a compiled-named member does not count as compiled.
FieldValue bytes_value() { return FieldValue::from_bytes(SharedBytes::copy_of(std::string_view("\x01\x02"))); }
// Builds a FormID value from the bare ID; the resolver double finds link information by this same
// number in its forms map.
FieldValue form(std::uint32_t id) { return FieldValue(semantic::FormIdValue{id, {}}); }

// A struct whose members carry display names (and the name as path).
FieldValue record_struct(std::vector<std::pair<std::string, FieldValue>> members) {
    semantic::StructValue s;
    for (auto& [name, value] : members) {
        semantic::NamedValue m;
        // Name and path are set to the same string, so a member can be reached by either one. For
        // example, legendary_config's "Filters" and "Mods" paths match the member names given
        // here.
        m.name = SharedBytes::copy_of(name);
        m.path = SharedBytes::copy_of(name);
        m.value = std::move(value);
        s.members.push_back(std::move(m));
    }
    return FieldValue(std::move(s));
}
// Wraps an element list as an array value; nested calls give arrays of arrays for the nested
// legendary mods.
FieldValue array(semantic::ElementList elements) { return FieldValue(semantic::ArrayValue{std::move(elements)}); }

template <class H>
H with(const std::shared_ptr<FakeResolver>& r) {
    return H(r);
}

TEST(LinkedFormatters, CombinedMeshId) {
    const std::string_view id = FormatCombinedMeshId::kId;
    const FormatCombinedMeshId bare(nullptr);
    HandlerCall call;
    // The record's form ID 0x0100ABCD appears in mesh names as 0000ABCD, so the rows show its top
    // byte dropped while the low 24 bits are kept.
    call.form_id = 0x0100ABCD;
    // Parse takes the hex after the last underscore: "1234ABCD" (or lowercase, behind any folder
    // prefix) gives 0x1234ABCD = 305441741, and "+234ABCD" gives 0x0234ABCD = 37006285. Seven
    // digits, a non-hex digit or no underscore give 0. Edit of -1 prints its low 32 bits as
    // FFFFFFFF, but display rejects values above 32 bits.
    check(bare, call,
          {{kDisplay, u(0x1234ABCD), "text:Precombined\\0000ABCD_1234ABCD_OC.nif"},
           {kEdit, i(-1), "text:Precombined\\0000ABCD_FFFFFFFF_OC.nif"},
           {kSort, u(0xAB), "text:000000AB"},
           {kAlternate, u(0xAB), "text:000000AB"},
           {kValidate, u(0xAB), "text:"},
           {kSelect, u(0xAB), "none"},
           {kParse, text("Precombined\\0000ABCD_1234ABCD_OC.nif"), "uint:305441741"},
           {kParse, text("C:\\Data/meshes\\Precombined\\0000ABCD_1234abcd_OC.nif"), "uint:305441741"},
           {kParse, text("x_+234ABCD"), "uint:37006285"},
           {kParse, text("0000ABCD_1234ABC_OC.nif"), "uint:0"},
           {kParse, text("0000ABCD_1234ABCG_OC.nif"), "uint:0"},
           {kParse, text("nounderscore"), "uint:0"},
           {kParse, u(1), failure(id, "combined-mesh edit parsing requires text")},
           {kDisplay, u(0x100000000ull), failure(id, "callback value exceeds 32 bits")},
           {kDisplay, std::nullopt, failure(id, "combined-mesh ID requires an integer")}});
    // With a resolver, the summary puts the resolver's mesh_folder between "Precombined" and the
    // name, and pads the value 1 to eight hex digits.
    auto resolver = std::make_shared<FakeResolver>();
    resolver->mesh_folder = "Fallout4.esm";
    check(FormatCombinedMeshId(resolver), call, {{kSummary, u(1), "text:Precombined\\Fallout4.esm\\0000ABCD_00000001_OC.nif"}});
}

TEST(LinkedFormatters, StarId) {
    const std::string_view id = FormatStarId::kId;
    const FormatStarId bare(nullptr);
    HandlerCall call;
    // Star lookups read the string key `index`. Without it only the sentinel -1 formats; see the
    // no_index block below.
    call.config(json{{"index", "stars"}});
    // Parse skips leading spaces, maps "None" and "Universe" to -1, and keeps the leading number
    // of " 42x". It answers -1 for "4-2", a lone "-" and a value past i64. Sort prints at least
    // eight hex digits, with -1 shown as its 64-bit two's complement.
    check(bare, call,
          {{kParse, text("None"), "int:-1"},
           {kParse, text("Universe"), "int:-1"},
           {kParse, text(" None"), "int:-1"},
           {kParse, text(" 42x"), "int:42"},
           {kParse, text("4-2"), "int:-1"},
           {kParse, text("-"), "int:-1"},
           {kParse, text("-17"), "int:-17"},
           {kParse, text("99999999999999999999"), "int:-1"},
           {kParse, u(1), failure(id, "star-ID edit parsing requires text")},
           {kDisplay, i(5), "text:5 <Warning: Could not resolve Star>"},
           {kSummary, i(5), "text:5"},
           {kEdit, i(5), "text:5"},
           {kAlternate, i(5), "text:"},
           {kValidate, i(5), "text:<Warning: Could not resolve Star [5]>"},
           {kSelect, i(5), "none"},
           {kSort, i(-1), "text:FFFFFFFFFFFFFFFF"},
           {kSort, i(5), "text:00000005"},
           {kDisplay, u(~0ull), failure(id, "star ID exceeds i64")},
           {kDisplay, std::nullopt, failure(id, "star ID requires an integer")}});
    // With no configuration, -1 still displays as "Universe" and sort needs no index. Display of
    // any other value fails because `index` is missing.
    HandlerCall no_index;
    check(bare, no_index,
          {{kDisplay, i(-1), "text:Universe"},
           {kEdit, i(-1), "text:Universe"},
           {kValidate, i(-1), "text:"},
           {kSelect, i(-1), "none"},
           {kSort, i(5), "text:00000005"},
           {kDisplay, i(5), failure(id, "record metadata callback requires string configuration `index`")}});

    auto resolver = std::make_shared<FakeResolver>();
    // The double answers only for the "stars" index and reads the key as int64. Key 5 adds entry
    // text, 6 adds a display name, 7 keeps only the short name, and 8 is unresolved.
    resolver->indexed = [](std::string_view index, const semantic::IndexedRecordKey& key) -> std::optional<semantic::IndexedRecordInfo> {
        if (index != "stars") return std::nullopt;
        semantic::IndexedRecordInfo info;
        info.info.short_name = "short";
        const auto k = std::get<std::int64_t>(key);
        if (k == 5) info.entry_text = "Sol";
        if (k == 6) info.info.display_name = "Alpha";
        if (k == 8) return std::nullopt;
        return info;
    };
    const FormatStarId resolved(resolver);
    // The rows show the lookup order: entry text "Sol" wins over the short name for 5, display
    // name "Alpha" wins for 6, and 7 falls back to "short". Validation is empty once a key
    // resolves and warns with the key in brackets when it does not, as with 8.
    check(resolved, call,
          {{kDisplay, i(5), "text:5 (Sol)"},
           {kSummary, i(6), "text:6 (Alpha)"},
           {kEdit, i(7), "text:7 (short)"},
           {kValidate, i(5), "text:"},
           {kValidate, i(8), "text:<Warning: Could not resolve Star [8]>"}});
}

// Baseline tint-layer configuration. Tests copy it and change single keys, so each key's effect
// can be seen by itself.
json tint_config() {
    return json{{"kind", "tint_layer"},          {"numeric", "decimal"},          {"unresolved_label", "tint layer index"},
                {"missing_label", "Tint Layer Index"}, {"resolved_edit_value", false}, {"opposite_gender_fallback", false},
                {"quoted_race", false},           {"pad_width", 0}};
}

TEST(LinkedFormatters, NpcAppearanceIndexUnresolved) {
    const std::string_view id = FormatNpcAppearanceIndex::kId;
    const FormatNpcAppearanceIndex bare(nullptr);
    HandlerCall call("NPC_");
    call.config(tint_config());
    // With no resolver, display adds the unresolved_label warning while summary and edit print the
    // bare number. Decimal parse skips spaces and stops at the first non-digit (" 12abc " gives
    // 12). It yields 0 for negatives, empty text and values past i64.
    check(bare, call,
          {{kDisplay, u(3), "text:3 <Warning: Could not resolve tint layer index>"},
           {kSummary, u(3), "text:3"},
           {kEdit, u(3), "text:3"},
           {kSort, u(3), "text:00000003"},
           {kAlternate, u(3), "text:"},
           {kValidate, u(3), "text:<Warning: Could not resolve tint layer index>"},
           {kSelect, u(3), "text:"},
           {kParse, text(" 12abc "), "int:12"},
           {kParse, text("-12"), "int:0"},
           {kParse, text(""), "int:0"},
           {kParse, text("99999999999999999999"), "int:0"},
           {kParse, u(1), failure(id, "NPC appearance edit parsing requires text")},
           {kDisplay, std::nullopt, failure(id, "NPC appearance index requires an integer")},
           {kDisplay, u(~0ull), failure(id, "NPC appearance index exceeds i64")}});

    // In hex mode parse stops at the first non-hex character ("1fz" gives 0x1F = 31), and nine hex
    // digits give 0. Display and sort show -1 as sixteen F digits.
    json hex = tint_config();
    hex["numeric"] = "hex";
    HandlerCall hex_call("NPC_");
    hex_call.config(hex);
    check(bare, hex_call,
          {{kParse, text("1fz"), "int:31"},
           {kParse, text("123456789"), "int:0"},
           {kDisplay, i(-1), "text:FFFFFFFFFFFFFFFF <Warning: Could not resolve tint layer index>"},
           {kSort, i(-1), "text:FFFFFFFFFFFFFFFF"}});

    // Only the kinds that print the warning (display, validate) need unresolved_label; sort and
    // alternate still succeed without it.
    json no_label = tint_config();
    no_label.erase("unresolved_label");
    HandlerCall unlabeled("NPC_");
    unlabeled.config(no_label);
    const std::string missing = failure(id, "record metadata callback requires string configuration `unresolved_label`");
    check(bare, unlabeled,
          {{kDisplay, u(3), missing}, {kValidate, u(3), missing}, {kSort, u(3), "text:00000003"}, {kAlternate, u(3), "text:"}});

    // Each patch replaces single keys of the baseline. Kind is matched case-sensitively and
    // checked only where the appearance lookup is needed: "Tint_Layer" fails display but still
    // sorts. An unknown numeric format fails even sort and parse.
    const std::pair<json, Row> configs[] = {
        {json{{"kind", "tint_layers"}}, {kDisplay, u(1), failure(id, "unknown NPC appearance kind \"tint_layers\"")}},
        {json{{"kind", "Tint_Layer"}}, {kDisplay, u(1), failure(id, "unknown NPC appearance kind \"Tint_Layer\"")}},
        {json{{"kind", "Tint_Layer"}}, {kSort, u(1), "text:00000001"}},
        {json{{"numeric", "octal"}}, {kSort, u(1), failure(id, "unknown NPC appearance numeric format \"octal\"")}},
        {json{{"numeric", "octal"}}, {kParse, text("1"), failure(id, "unknown NPC appearance numeric format \"octal\"")}},
        {json{{"numeric", 1}}, {kParse, text("1"), failure(id, "record metadata callback requires string configuration `numeric`")}},
        {json{{"quoted_race", "yes"}}, {kDisplay, u(1), failure(id, "configuration key quoted_race is not a boolean")}},
    };
    // json::update overwrites the patched keys and keeps the rest of tint_config, so each row
    // tests one bad key.
    for (const auto& [patch, row] : configs) {
        json config = tint_config();
        config.update(patch);
        HandlerCall c("NPC_");
        c.config(config);
        check(bare, c, {row});
    }
}

TEST(LinkedFormatters, NpcAppearanceIndexResolved) {
    auto resolver = std::make_shared<FakeResolver>();
    // Entries are (display label, summary label, index). The second entry has empty labels, and
    // index 9 exists only among the opposite-gender entries.
    semantic::NpcAppearanceInfo info;
    info.race_name = "Nord";
    info.race_label = "NordRace";
    info.collection_qualifier = "tint";
    info.is_race = true;
    info.has_collection = true;
    info.entries = {{"Cheeks", "Cheek tint", 3}, {"", "", 4}};
    info.opposite_gender_entries = {{"Lips", "Lip tint", 9}};
    resolver->appearance = info;
    // The handler holds the same shared resolver that later blocks change through
    // resolver->appearance, so each check sees the state set just before it.
    const FormatNpcAppearanceIndex resolved(resolver);

    json config = tint_config();
    // pad_width 3 pads resolved indices to three digits ("003"). Unresolved negatives such as -5
    // stay unpadded.
    config["pad_width"] = 3;
    config["quoted_race"] = true;
    HandlerCall call("NPC_");
    call.config(config);
    // Display uses an entry's first label and summary its second. Index 4 has empty labels, so
    // only the padded number shows. Index 9 is not found because the opposite-gender fallback is
    // off; quoted_race puts race_name in quotes in that message.
    check(resolved, call,
          {{kDisplay, u(3), "text:003 Cheeks"},
           {kSummary, u(3), "text:003 Cheek tint"},
           {kEdit, u(3), "text:3"},
           {kValidate, u(3), "text:"},
           {kDisplay, u(4), "text:004"},
           {kDisplay, i(-5), "text:-5 <Tint Layer Index [-5] not found in \"Nord\">"},
           {kValidate, u(9), "text:<Tint Layer Index [9] not found in \"Nord\">"},
           {kEdit, u(9), "text:9"}});
    // Turning on the fallback finds 9 among the opposite-gender entries. Turning on
    // resolved_edit_value makes edit add the label ("3 Cheeks").
    config["opposite_gender_fallback"] = true;
    config["resolved_edit_value"] = true;
    config["pad_width"] = 65536;  // too wide counts as none
    call.config(config);
    check(resolved, call, {{kDisplay, u(9), "text:9 Lips"}, {kEdit, u(3), "text:3 Cheeks"}});
    // A negative pad width also means no padding, so -5 prints as "-5".
    config["pad_width"] = -4;
    config["numeric"] = "decimal";
    call.config(config);
    check(resolved, call, {{kDisplay, i(-5), "text:-5 <Tint Layer Index [-5] not found in \"Nord\">"}});

    // Without a collection, the warning names race_label and joins collection_qualifier with the
    // configured collection_label ("tint layers"). Summary still prints the bare number.
    resolver->appearance->has_collection = false;
    config["collection_label"] = "layers";
    call.config(config);
    check(resolved, call,
          {{kDisplay, u(3), "text:3 <Warning: \"NordRace\" does not contain tint layers>"},
           {kValidate, u(3), "text:<Warning: \"NordRace\" does not contain tint layers>"},
           {kSummary, u(3), "text:3"}});
    // A non-string collection_label fails here. The next block keeps this config and turns off
    // is_race, and its validation row returns the Race warning, not this failure.
    config["collection_label"] = 5;
    call.config(config);
    check(resolved, call, {{kDisplay, u(3), failure(FormatNpcAppearanceIndex::kId, "callback configuration `collection_label` must be a string")}});
    resolver->appearance->is_race = false;
    check(resolved, call, {{kValidate, u(3), "text:<Warning: \"NordRace\" is not a Race record>"}});

    // Without appearance information the entry lookup answers by itself.
    resolver->appearance.reset();
    // With appearance info cleared, the handler asks appearance_entries directly. The double
    // answers only kind 0 with index 3, and the tint_layer config reaches it, since index 3
    // resolves.
    resolver->appearance_entries = [](std::uint8_t kind, std::int64_t index) -> std::optional<semantic::ResolvedElementInfo> {
        if (kind != 0 || index != 3) return std::nullopt;
        semantic::ResolvedElementInfo e;
        e.label = "Cheeks [3]";
        return e;
    };
    // Edit is back to the bare number. The looked-up label is used as-is for display ("Cheeks
    // [3]"), with no number added in front, and index 4 gets the unresolved warning.
    config["resolved_edit_value"] = false;
    call.config(config);
    check(resolved, call,
          {{kDisplay, u(3), "text:Cheeks [3]"},
           {kEdit, u(3), "text:3"},
           {kValidate, u(3), "text:"},
           {kSelect, u(3), "none"},
           {kValidate, u(4), "text:<Warning: Could not resolve tint layer index>"}});
}

// A record scope with filters (each holding a star slot and the formatted offset) and mods.
FieldValue legendary_scope(FieldValue mods) {
    // Each filter holds a star slot and an offset. Filter 0 has slot 1 and filter 1 has slot 0;
    // indices() in the calls picks which filter is read.
    auto filter = [](std::int64_t slot) { return record_struct({{"Star Slot", i(slot)}, {"Offset", u(0)}}); };
    return record_struct({{"Filters", array({filter(1), filter(0)})}, {"Mods", std::move(mods)}});
}

FieldValue flat_mods() {
    auto mod = [](std::int64_t slot, std::uint32_t id) { return record_struct({{"Star Slot", i(slot)}, {"Legendary Modifier", form(id)}}); };
    // Element 1's slot is text. In flat mode it only fails to match and does not abort, so the
    // slot-1 mods are elements 2 (0x11) and 3 (0x12).
    return array({mod(0, 0x10), record_struct({{"Star Slot", text("x")}}), mod(1, 0x11), mod(1, 0x12)});
}

FieldValue nested_mods() {
    auto mod = [](std::uint32_t id) { return record_struct({{"Object Modification", form(id)}}); };
    // In nested mode the slot picks a sub-array: slot 0 holds 0x20, and slot 1 holds 0x21, 0x22
    // and 0x23 in that order.
    return array({array({mod(0x20)}), array({mod(0x21), mod(0x22), mod(0x23)})});
}

// Paths name members of the scope; mode picks flat (slot plus offset) or nested (slot, then index)
// lookup.
json legendary_config(std::string_view mode) {
    return json{{"filters_path", "Filters"}, {"mods_path", "Mods"}, {"mode", mode}};
}

TEST(LinkedFormatters, LegendaryFilterModUnresolved) {
    const std::string_view id = FormatLegendaryFilterMod::kId;
    const FormatLegendaryFilterMod bare(nullptr);
    HandlerCall flat;
    flat.config(legendary_config("flat_slot_offset")).with_scope(legendary_scope(flat_mods())).indices({0});
    // Without a resolver, flat mode prints "Unknown Ref" for display, sort and select alike. Parse
    // trims spaces and leading zeros (" 07 " gives 7) and gives 0 for negatives. Unlike the other
    // formatters, a missing value and a text value fail with different messages.
    check(bare, flat,
          {{kDisplay, u(1), "text:Unknown Ref"},
           {kSort, u(1), "text:Unknown Ref"},
           {kSelect, u(1), "text:Unknown Ref"},
           {kValidate, u(1), "text:<Warning: Could not resolve mod index>"},
           {kParse, text(" 07 "), "int:7"},
           {kParse, text("-3"), "int:0"},
           {kParse, u(1), failure(id, "legendary-filter edit parsing requires text")},
           {kDisplay, std::nullopt, failure(id, "legendary-filter offset requires an integer")},
           {kDisplay, text("1"), failure(id, "callback requires an integer value")}});
    HandlerCall nested;
    nested.config(legendary_config("nested_slot_index")).with_scope(legendary_scope(nested_mods())).indices({0});
    // Nested mode without a resolver prints the bare number plus a warning. Sort pads to eight hex
    // digits (-2 gives sixteen digits ending in E). Display of the largest u64 prints it as
    // unsigned decimal.
    check(bare, nested,
          {{kDisplay, u(2), "text:2 <Warning: Could not resolve mod index>"},
           {kSummary, u(2), "text:"},
           {kSort, u(2), "text:00000002"},
           {kEdit, u(2), "text:2"},
           {kAlternate, u(2), "text:"},
           {kValidate, u(2), "text:<Warning: Could not resolve mod index>"},
           {kSelect, u(2), "none"},
           {kSort, i(-2), "text:FFFFFFFFFFFFFFFE"},
           {kDisplay, u(~0ull), "text:18446744073709551615 <Warning: Could not resolve mod index>"}});
    // The validation pass gives no scope: only the mode is read.
    HandlerCall unscoped;
    // Only mode is read here: a valid mode still warns, a wrong-case mode fails as unknown, and no
    // mode fails for the missing string key.
    unscoped.config(json{{"mode", "nested_slot_index"}});
    check(bare, unscoped, {{kValidate, u(2), "text:<Warning: Could not resolve mod index>"}});
    unscoped.config(json{{"mode", "Flat"}});
    check(bare, unscoped, {{kDisplay, u(2), failure(id, "unknown legendary-filter mode \"Flat\"")}});
    unscoped.config(json::object());
    check(bare, unscoped, {{kDisplay, u(2), failure(id, "record metadata callback requires string configuration `mode`")}});

    // A mods path naming a struct fails once the filter's slot is found.
    HandlerCall struct_mods;
    struct_mods.config(legendary_config("nested_slot_index")).with_scope(legendary_scope(record_struct({}))).indices({0});
    // Filter 0 exists with slot 1, so the lookup reaches the "Mods" member and fails because it is
    // a struct, not an array.
    check(bare, struct_mods, {{kDisplay, u(0), failure(id, "legendary mods path \"Mods\" is not an array")}});
    HandlerCall no_filter = struct_mods;
    // With no filter at index 5, the lookup stops before reading Mods and returns the plain
    // warning instead of the array failure.
    no_filter.indices({5});
    check(bare, no_filter, {{kDisplay, u(0), "text:0 <Warning: Could not resolve mod index>"}});
    // The filter's own slot holding text fails.
    HandlerCall text_slot;
    text_slot.config(legendary_config("nested_slot_index"))
        .with_scope(record_struct({{"Filters", array({record_struct({{"Star Slot", text("x")}})})}, {"Mods", nested_mods()}}))
        .indices({0});
    // Here the selected filter's own star slot is text, so validation fails with the integer error
    // instead of skipping the filter.
    check(bare, text_slot, {{kValidate, u(0), failure(id, "callback requires an integer value")}});
}

TEST(LinkedFormatters, LegendaryFilterModResolved) {
    auto resolver = std::make_shared<FakeResolver>();
    // Every mod ID gets a name and short name. 0x22 also gets a display name, and 0x21 gets an
    // empty one to show the short-name fallback.
    for (std::uint32_t id : {0x10u, 0x11u, 0x12u, 0x20u, 0x21u, 0x22u, 0x23u}) {
        semantic::FormLinkInfo info;
        info.name = fmt::format("Mod {:X}", id);
        info.short_name = fmt::format("m{:X}", id);
        if (id == 0x22) info.display_name = "Shown";
        if (id == 0x21) info.display_name = "";
        resolver->forms[id] = info;
    }
    const FormatLegendaryFilterMod resolved(resolver);
    HandlerCall flat;
    flat.config(legendary_config("flat_slot_offset")).with_scope(legendary_scope(flat_mods())).indices({0});
    // Filter 0 has slot 1: the first mod with slot 1 is element 2 (the text slot only fails to match).
    check(resolved, flat,
          {{kDisplay, u(0), "text:Mod 11"}, {kDisplay, u(1), "text:Mod 12"}, {kDisplay, u(2), "text:Unknown Ref"},
           {kValidate, u(1), "text:"}});
    HandlerCall nested;
    nested.config(legendary_config("nested_slot_index")).with_scope(legendary_scope(nested_mods())).indices({0});
    // Filter 0 (slot 1) selects the second sub-array. Display and edit prefix a two-digit index to
    // the full name ("01 Mod 22"). Summary uses the display name ("Shown") and falls back to the
    // short name "m21" when the display name is empty. Index 3 is past the three mods and warns.
    check(resolved, nested,
          {{kDisplay, u(1), "text:01 Mod 22"},
           {kSummary, u(1), "text:Shown"},
           {kSummary, u(0), "text:m21"},
           {kEdit, u(2), "text:02 Mod 23"},
           {kValidate, u(2), "text:"},
           {kDisplay, u(3), "text:3 <Warning: Could not resolve mod index>"}});
    nested.indices({1});  // filter 1 has slot 0
    check(resolved, nested, {{kDisplay, u(0), "text:00 Mod 20"}});
}

TEST(LinkedFormatters, LinkedRecordSummaries) {
    auto resolver = std::make_shared<FakeResolver>();
    semantic::FormLinkInfo iron;
    iron.name = "Iron Ingot";
    iron.short_name = "IngotIron";
    // Iron has only a name and short name, damage also has a display name, and the curve has only
    // a short name. The summaries below differ by which of these they read.
    resolver->forms[0x5ACE4] = iron;
    semantic::FormLinkInfo damage;
    damage.name = "Damage AV";
    damage.short_name = "DamageAV";
    damage.display_name = "Damage";
    resolver->forms[0x100] = damage;
    semantic::FormLinkInfo curve;
    curve.short_name = "CurveA";
    resolver->forms[0x200] = curve;

    const FormatItemSummary items(resolver);
    const FormatItemSummary bare_items(nullptr);
    const std::string_view item_id = FormatItemSummary::kId;
    auto entry = [](FieldValue a, FieldValue b) { return record_struct({{"Item", std::move(a)}, {"Count", std::move(b)}}); };
    // Item summaries print the count with "x" and the short name, and accept signed or unsigned
    // counts. A struct wrapped in one more struct ("Entry") is still found. An unknown form gives
    // none, as does a missing value for display.
    check(items, HandlerCall(),
          {{kSummary, entry(form(0x5ACE4), i(3)), "text:3x IngotIron"},
           {kSummary, record_struct({{"Entry", entry(form(0x5ACE4), u(2))}}), "text:2x IngotIron"},
           {kSummary, entry(form(0x999), i(3)), "none"},
           {kDisplay, std::nullopt, "none"}});
    // Without a resolver a valid entry gives none, yet bad shapes still fail. Fields are matched
    // by position: the FormID must come first, and the count must be an integer.
    check(bare_items, HandlerCall(),
          {{kSummary, entry(form(0x5ACE4), i(2)), "none"},
           {kSummary, entry(i(2), form(0x5ACE4)), failure(item_id, "item summary requires a FormID as its first field")},
           {kSummary, entry(form(0x5ACE4), text("2")), failure(item_id, "callback requires an integer value")},
           {kSummary, record_struct({{"Item", form(1)}}), failure(item_id, "item summary requires item and count fields")},
           {kSummary, i(1), failure(item_id, "summary requires a struct value")},
           {kSummary, std::nullopt, failure(item_id, "item summary requires a value")}});

    const std::string_view faction_id = FormatFactionRelation::kId;
    const FormatFactionRelation factions(resolver);
    const FormatFactionRelation bare_factions(nullptr);
    auto relation = [](std::vector<std::pair<std::string, FieldValue>> m) { return record_struct(std::move(m)); };
    const FieldValue two = relation({{"Faction", form(0x5ACE4)}, {"Modifier", i(0)}});
    // Without a resolver, even a relation lacking the reaction field gives none rather than
    // failing.
    check(bare_factions, HandlerCall(), {{kSummary, two, "none"}});
    // The default game needs a reaction field: a named enum prints its name, an unnamed one its
    // number, and a FormID there fails as not scalar. Field order is checked, so a modifier first
    // fails.
    check(factions, HandlerCall(),
          {{kSummary, two, failure(faction_id, "modern faction relation requires a combat reaction field")},
           {kSummary, relation({{"Faction", form(0x5ACE4)}, {"Modifier", i(0)}, {"Reaction", FieldValue(semantic::EnumValue{2, SharedBytes::copy_of("Ally")})}}),
            "text:Ally Iron Ingot"},
           {kSummary, relation({{"Faction", form(0x5ACE4)}, {"Modifier", i(0)}, {"Reaction", FieldValue(semantic::EnumValue{7, std::nullopt})}}),
            "text:7 Iron Ingot"},
           {kSummary, relation({{"Faction", form(0x5ACE4)}, {"Modifier", i(0)}, {"Reaction", form(1)}}),
            failure(faction_id, "summary field is not a scalar display value")},
           {kSummary, relation({{"Modifier", i(0)}, {"Faction", form(0x5ACE4)}}),
            failure(faction_id, "faction relation requires a FormID as its first field")},
           {kSummary, relation({{"Faction", form(0x5ACE4)}}), failure(faction_id, "faction relation requires faction and modifier fields")},
           {kSummary, std::nullopt, failure(faction_id, "faction relation summary requires a value")}});
    HandlerCall oblivion;
    // For game 8 the reaction field is not needed. The modifier prints with an explicit sign (+0,
    // -5), and a float modifier fails.
    oblivion.for_game(8);
    check(factions, oblivion,
          {{kSummary, two, "text:+0 Iron Ingot"},
           {kSummary, relation({{"Faction", form(0x5ACE4)}, {"Modifier", i(-5)}}), "text:-5 Iron Ingot"},
           {kSummary, relation({{"Faction", form(0x5ACE4)}, {"Modifier", f_value(10.0)}}),
            failure(faction_id, "callback requires an integer value")}});

    const std::string_view object_id = FormatObjectProperty::kId;
    const FormatObjectProperty objects(resolver);
    const FormatCrowdProperty crowds(nullptr);
    auto property = [](std::vector<std::pair<std::string, FieldValue>> m) { return record_struct(std::move(m)); };
    // Object properties need the property's display name (iron has none, so none) and a float
    // value; an integer value fails. The curve member is ignored for the default game.
    check(objects, HandlerCall(),
          {{kSummary, property({{"Property", form(0x100)}, {"Value", f_value(12.5)}}), "text:Damage = 12.5"},
           {kSummary, property({{"Property", form(0x5ACE4)}, {"Value", f_value(1)}}), "none"},  // no display name
           {kSummary, property({{"Property", form(0x100)}, {"Value", f_value(1)}, {"Curve", form(0x200)}}), "text:Damage = 1"},
           {kSummary, property({{"Property", form(0x100)}, {"Value", i(1)}}),
            failure(object_id, "linked property requires a floating-point second field")},
           {kSummary, property({{"Property", form(0x100)}}), failure(object_id, "linked property requires form and value fields")},
           {kSummary, property({{"Property", i(1)}, {"Value", f_value(1)}}),
            failure(object_id, "linked property requires a FormID as its first field")},
           {kSummary, std::nullopt, failure(object_id, "object property summary requires a value")},
           {kValidate, std::nullopt, "none"}});
    HandlerCall fallout76;
    fallout76.for_game(7);
    // Game 7 adds the curve's short name in braces. Large values use exponent form: 123456.0
    // prints as 1.2346E005. An unresolvable curve (0x999) is left out.
    check(objects, fallout76,
          {{kSummary, property({{"Property", form(0x100)}, {"Value", f_value(123456.0)}, {"Curve", form(0x200)}}),
            "text:Damage = 1.2346E005 {Curve Table: CurveA}"},
           {kSummary, property({{"Property", form(0x100)}, {"Value", f_value(1)}, {"Curve", form(0x999)}}), "text:Damage = 1"}});
    // The crowd property handler with no resolver gives none for a valid pair but still checks the
    // value's type and presence.
    check(crowds, HandlerCall(),
          {{kSummary, property({{"Property", form(0x100)}, {"Value", f_value(1)}}), "none"},
           {kSummary, property({{"Property", form(0x100)}, {"Value", i(1)}}),
            failure(FormatCrowdProperty::kId, "linked property requires a floating-point second field")},
           {kSummary, std::nullopt, failure(FormatCrowdProperty::kId, "crowd property summary requires a value")}});
}

TEST(LinkedFormatters, ScriptSummary) {
    // This formatter is fetched from the built-in registry by its ID rather than constructed, so
    // the rows also check that the registration exists.
    const auto reg = handlers::builtin_registry();
    const auto& h = *reg.find("format.script_summary");
    const std::string_view id = "format.script_summary";
    // Builds a script struct with an unrelated header, and optionally compiled bytes nested under
    // "Data" and source text, so the search must reach nested members.
    auto script = [](std::optional<std::string> source, bool compiled) {
        std::vector<std::pair<std::string, FieldValue>> members{{"Header", record_struct({{"Unused", i(0)}})}};
        if (compiled) members.emplace_back("Data", record_struct({{"Compiled Data", bytes_value()}}));
        if (source) members.emplace_back("Script Source", text(*source));
        return record_struct(std::move(members));
    };
    // Results depend on whether compiled bytes and source exist. Comment-only or blank source
    // counts as missing. One code line is shown trimmed, and more are counted with \r\n, \r or \n
    // each ending a line. Member names are matched case-insensitively by substring. Compiled text
    // or source given as an array counts as absent.
    check(h, HandlerCall(),
          {{kSummary, script(std::nullopt, false), "text:<Empty>"},
           {kSummary, script("begin", false), "text:<Source not compiled>"},
           {kSummary, script(std::nullopt, true), "text:<Source missing>"},
           {kSummary, script("; comment\n   \n", true), "text:<Source missing>"},
           {kSummary, script("  set x to 1  \n; note", true), "text:set x to 1"},
           {kSummary, script("begin\r\nend\r\n", true), "text:<2 lines>"},
           {kSummary, script("a\rb\nc", true), "text:<3 lines>"},
           {kSummary, record_struct({{"COMPILED", bytes_value()}, {"sOuRcE text", text("x")}}), "text:x"},
           {kSummary, record_struct({{"Compiled", text("not bytes")}, {"Source", text("x")}}), "text:<Source not compiled>"},
           {kSummary, record_struct({{"Compiled", bytes_value()}, {"Lines", array({text("x")})}}), "text:<Source missing>"},
           {kSummary, i(1), failure(id, "script summary requires a struct value")},
           {kSummary, std::nullopt, failure(id, "script summary requires a value")},
           {kDisplay, std::nullopt, "none"}});
}

}  // namespace linked_formatters_cases
}  // namespace
}  // namespace orvex::handlers
