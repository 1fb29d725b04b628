// What the Skyrim, shared, NPC, leveled-list, package and dialogue migrations do to a record's
// subrecords once their handlers' checks have passed.
#include <gtest/gtest.h>

#include <cstring>
#include <initializer_list>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "after_load_fixtures.hpp"
#include "handler_call.hpp"
#include "handlers/fixup/record_migrations.hpp"
#include "migration_text.hpp"
#include "schema/manifest.hpp"

namespace orvex::handlers {
namespace {
namespace record_migrations_cases {

using testing::hex_bytes;
using testing::u32_words;
using testing::mutation_list_texts;
using testing::sig;
using Bytes = std::vector<std::uint8_t>;
using Subs = std::vector<core::WritableSubRecord>;
using Texts = std::vector<std::string>;

// Builds an ordered subrecord list from signature and byte pairs, copying each payload into
// io::Bytes. Order is kept because the migrations under test look at the first occurrence of a
// signature and at which subrecord comes after which.
Subs subs(std::initializer_list<std::pair<const char*, Bytes>> list) {
    Subs out;
    for (const auto& [s, data] : list) out.push_back(core::WritableSubRecord{sig(s), io::Bytes(data.begin(), data.end())});
    return out;
}

// Renders a result as hex, or "none" when absent, so an empty payload (which prints as "") stays
// distinct from no change at all.
std::string optional_hex(const std::optional<Bytes>& b) { return b ? hex_bytes(*b) : "none"; }

TEST(SkyrimRecordMigrations, ReferenceLockAndPortal) {
    // A lone XPTL is left alone. With an XLOC whose first byte is 0, that byte becomes 01 and only
    // the first XPTL is removed, however many there are. An XLOC with a nonzero first byte still
    // lets the XPTL be removed but is not rewritten.
    const std::vector<std::pair<Subs, Texts>> rows{
        {subs({{"XPTL", {1}}}), {}},
        {subs({{"XLOC", {0, 7}}, {"XPTL", {1}}, {"XPTL", {2}}}),
         {"replace REFR/37:Lock Data#0 01 07", "remove-first REFR XPTL"}},
        {subs({{"XLOC", {5}}}), {}},
        {subs({{"XLOC", {}}, {"XLOC", {0}}}), {}},  // only the first XLOC counts
        {subs({{"XLOC", {5}}, {"XPTL", {}}}), {"remove-first REFR XPTL"}},
    };
    // Mutations are compared as rendered text lists, so both their wording and their order must
    // match.
    for (const auto& [record, expected] : rows) EXPECT_EQ(mutation_list_texts(skyrim_reference_mutations(record)), expected);
}

TEST(SkyrimRecordMigrations, CellDataAndWaterHeight) {
    // The expected insert text is built with the same formatting as float max widened to double,
    // so the test does not depend on how that value happens to print.
    const std::string largest = fmt::format("insert W float:{}", static_cast<double>(std::numeric_limits<float>::max()));
    // A one-byte DATA is widened to two bytes with a trailing 00. The 0x02 bit with no XCLW adds
    // the insert, while 0x01 alone adds nothing. Only one exact XCLW bit pattern is rewritten to
    // zeros; float max, NaN and a five-byte payload are kept.
    const std::vector<std::pair<Subs, Texts>> rows{
        {subs({{"DATA", {0x02}}}), {"replace D#0 02 00", largest}},
        {subs({{"DATA", {0x01, 0x00}}}), {}},
        {subs({{"DATA", {0x03, 0x00}}}), {largest}},
        {subs({{"DATA", {}}}), {}},
        {subs({{"XCLW", u32_words({0xFF7FFFFF})}}), {"replace W#0 00 00 00 00"}},
        {subs({{"DATA", {0x02, 0x00}}, {"XCLW", fixtures::f32_bytes({std::numeric_limits<float>::max()})}}), {}},
        {subs({{"XCLW", u32_words({0x7FC00000})}}), {}},
        {subs({{"XCLW", {0xFF, 0xFF, 0x7F, 0xFF, 0x00}}}), {}},
        {subs({{"DATA", {0x00}}, {"XCLW", u32_words({0xFF7FFFFF})}}), {"replace D#0 00 00", "replace W#0 00 00 00 00"}},
        {subs({{"EDID", {0}}}), {}},
    };
    // The "D" and "W" arguments are the names that appear in the mutation texts, which keeps the
    // expectations short.
    for (const auto& [record, expected] : rows) EXPECT_EQ(mutation_list_texts(skyrim_cell_mutations(record, "D", "W")), expected);
}

TEST(SkyrimRecordMigrations, WeaponFlags) {
    // A 100-byte zeroed payload gives a clean baseline, so each case differs from it only in bytes
    // 12 and 41.
    Bytes clear(100, 0);
    EXPECT_EQ(clear_skyrim_weapon_flags(clear), std::nullopt);
    Bytes other = clear;
    other[12] = 0xBF;  // every low bit but 0x40
    other[41] = 0xFE;  // every bit of the second byte but 0x100
    EXPECT_EQ(clear_skyrim_weapon_flags(other), std::nullopt);

    // With both target bits set, only those bits drop: 0x41 becomes 0x01 and 0x03 becomes 0x02.
    // Every other bit is kept.
    Bytes set = clear;
    set[12] = 0x41;
    set[41] = 0x03;
    Bytes expected = clear;
    expected[12] = 0x01;
    expected[41] = 0x02;
    EXPECT_EQ(clear_skyrim_weapon_flags(set), expected);
    // The byte-41 bit alone is enough to produce a result, which equals the all-zero baseline once
    // that bit is cleared.
    set = clear;
    set[41] = 0x01;
    EXPECT_EQ(clear_skyrim_weapon_flags(set), clear);
}

TEST(SharedMigrations, LightDataSizesByGame) {
    using G = schema::SchemaGame;
    const std::vector<std::tuple<G, std::size_t, bool>> rows{
        {G::SkyrimSe, 48, true},   {G::SkyrimLe, 32, false},  {G::SkyrimVr, 48, true},  {G::Fallout3, 32, true},
        {G::Oblivion, 48, false},  {G::FalloutNv, 32, true},  {G::Fallout4, 64, true},  {G::Fallout4Vr, 80, false},
        {G::Fallout76, 80, true},  {G::Fallout76, 63, false}, {G::Starfield, 64, false}, {G::Morrowind, 32, false},
    };
    // The game is passed as its uint8 value, and a failing row reports the game number and size.
    for (const auto& [game, size, accepted] : rows)
        EXPECT_EQ(light_data_size_accepted(static_cast<std::uint8_t>(game), size), accepted)
            << static_cast<int>(game) << " " << size;
}

TEST(SharedMigrations, LightDataDefaults) {
    // The 0xAA filler shows that every byte outside the two floats at offsets 16 and 20 is carried
    // through unchanged.
    const auto data = [](float exponent, float field_of_view) {
        Bytes out(48, 0xAA);
        std::memcpy(out.data() + 16, &exponent, 4);
        std::memcpy(out.data() + 20, &field_of_view, 4);
        return out;
    };
    // Both floats at zero are replaced, giving 1.0 and 90.0.
    EXPECT_EQ(light_data_defaults(data(0.0f, 0.0f)), data(1.0f, 90.0f));
    // Negative zero counts as zero for the first float, while a nonzero second float is kept.
    EXPECT_EQ(light_data_defaults(data(-0.0f, 45.0f)), data(1.0f, 45.0f));
    // A second float as small as 1e-17 is treated as zero and becomes 90. Yet 1e-15 in the first
    // float (next line) is not treated as zero, and NaN or a negative second float triggers no
    // change.
    EXPECT_EQ(light_data_defaults(data(2.0f, 1e-17f)), data(2.0f, 90.0f));
    EXPECT_EQ(light_data_defaults(data(1e-15f, -45.0f)), std::nullopt);
    EXPECT_EQ(light_data_defaults(data(std::numeric_limits<float>::quiet_NaN(), 1.0f)), std::nullopt);
}

TEST(SharedMigrations, EmptyDefaultObjects) {
    // The payload is a sequence of pairs of u32 words. A pair whose first word is 0 is dropped, as
    // (0, 0x22) is below, while (7, 0) stays.
    const Bytes kept = u32_words({5, 0x11, 7, 0});
    EXPECT_EQ(optional_hex(drop_empty_default_objects(u32_words({5, 0x11, 0, 0x22, 7, 0}))), hex_bytes(kept));
    // When every pair is dropped, the result is an empty payload rather than nullopt.
    EXPECT_EQ(optional_hex(drop_empty_default_objects(u32_words({0, 0x22, 0, 0x22}))), "");
    EXPECT_EQ(drop_empty_default_objects(kept), std::nullopt);
    EXPECT_EQ(drop_empty_default_objects(Bytes{}), std::nullopt);
}

TEST(SharedMigrations, OrphanedKeywordArray) {
    // A KWDA counts as orphaned only when no KSIZ appears anywhere after it. An unrelated
    // subrecord in between does not matter, and a KSIZ with no KWDA is not orphaned.
    EXPECT_TRUE(has_orphaned_keyword_array(subs({{"KWDA", {}}, {"KWDA", {}}})));
    EXPECT_FALSE(has_orphaned_keyword_array(subs({{"KWDA", {}}, {"EDID", {}}, {"KSIZ", {}}})));
    EXPECT_FALSE(has_orphaned_keyword_array(subs({{"KSIZ", {}}})));
    EXPECT_FALSE(has_orphaned_keyword_array(subs({})));
}

TEST(NpcMigrations, MorphKeyOrder) {
    constexpr std::uint32_t A = 0xA, B = 0xB, X = 0x58;
    struct Row {
        std::vector<std::uint32_t> order;
        Bytes keys;
        Bytes values;
        Texts expected;
    };
    // The listed keys move to the front in the order given, unlisted keys follow in their old
    // order, and MSDV values move with their keys. For example, {B,X,A} becomes {A,B,X} and the
    // values {B0,50,A0} become {A0,B0,50}. Any mismatch (a missing or duplicated listed key,
    // lengths that differ, partial words) leaves the record untouched.
    const std::vector<Row> rows{
        {{A, B}, u32_words({B, X, A}), u32_words({0xB0, 0x50, 0xA0}),
         {"replace K#0 " + hex_bytes(u32_words({A, B, X})), "replace V#0 " + hex_bytes(u32_words({0xA0, 0xB0, 0x50}))}},
        {{A, B}, u32_words({A, B, X}), u32_words({1, 2, 3}), {}},
        {{A, B}, u32_words({B, X}), u32_words({1, 2}), {}},          // only one listed key is there
        {{A, A}, u32_words({A, B, A}), u32_words({1, 2, 3}), {}},    // a key listed twice
        {{A, B}, u32_words({B, A, X}), u32_words({1, 2}), {}},       // MSDV of another length
        {{A, B}, u32_words({B, A}), Bytes(8, 0), {"replace K#0 " + hex_bytes(u32_words({A, B})), "replace V#0 " + hex_bytes(Bytes(8, 0))}},
        {{A, B, X}, u32_words({B, A}), u32_words({1, 2}), {}},       // fewer keys than the order lists
        {{A}, Bytes{1, 2, 3, 4, 5}, Bytes{1, 2, 3, 4, 5}, {}},  // not whole keys
        {{}, u32_words({A}), u32_words({1}), {}},
    };
    for (const auto& row : rows) {
        MigrationMutations list;
        // Mutations are appended to the caller's list rather than returned, and MSDK and MSDV are
        // read from the record by signature.
        append_fallout_npc_morph_mutations(list, subs({{"MSDK", row.keys}, {"MSDV", row.values}}), row.order, "K", "V");
        EXPECT_EQ(mutation_list_texts(list), row.expected) << hex_bytes(row.keys);
    }
    MigrationMutations list;
    // Without an MSDV, nothing is appended even though the keys are out of order.
    append_fallout_npc_morph_mutations(list, subs({{"MSDK", u32_words({B, A})}}), std::vector<std::uint32_t>{A, B}, "K", "V");
    EXPECT_TRUE(list.empty());
}

TEST(NpcMigrations, LegacyNam5) {
    // The first two bytes 00 01 become FF 00 and the third byte is kept. Only the first NAM5 is
    // examined, so a capped first NAM5, a short payload or none at all gives no change.
    EXPECT_EQ(optional_hex(capped_legacy_npc_nam5(subs({{"NAM5", {0x00, 0x01, 0x33}}}))), "FF 00 33");
    EXPECT_EQ(optional_hex(capped_legacy_npc_nam5(subs({{"NAM5", {0xFF, 0x00}}, {"NAM5", {0, 9}}}))), "none");
    EXPECT_EQ(optional_hex(capped_legacy_npc_nam5(subs({{"NAM5", {0x00}}}))), "none");
    EXPECT_EQ(optional_hex(capped_legacy_npc_nam5(subs({}))), "none");
}

TEST(LeveledListMigration, EntriesGetChanceNoneZero) {
    Bytes long_entry(12, 0x11);
    long_entry[10] = 25;
    Bytes current(11, 0x22);
    current[10] = 0;
    // The LVLD and COED subrecords are skipped, and E#n counts LVLO occurrences only. So the
    // 8-byte entry is E#2, and it is padded to 11 bytes with byte 10 zeroed. The 12-byte entry
    // keeps its length but loses its 25.
    const Subs record = subs({{"LVLD", {5}}, {"LVLO", long_entry}, {"LVLO", current}, {"COED", {}}, {"LVLO", Bytes(8, 0x33)}});
    Bytes long_fixed = long_entry;
    long_fixed[10] = 0;
    EXPECT_EQ(mutation_list_texts(leveled_entry_mutations(record, "E")),
              (Texts{"replace E#0 " + hex_bytes(long_fixed), "replace E#2 33 33 33 33 33 33 33 33 00 00 00"}));
    // An 11-byte entry whose byte 10 is already 0 needs no mutation.
    EXPECT_TRUE(leveled_entry_mutations(subs({{"LVLO", current}}), "E").empty());
}

TEST(PackageMigration, InsertsWhatThePackageTypeNeeds) {
    // Builds an 8-byte PKDT with the package type in byte 4. A four-byte PKDT gives no mutations.
    const auto pack = [](std::uint8_t type) { return std::pair<const char*, Bytes>{"PKDT", Bytes{0, 0, 0, 0, type, 0, 0, 0}}; };
    const std::string target = "insert-raw PACK/4:Target 1 " + hex_bytes(Bytes(16, 0));
    const std::string patrol = "insert-raw PACK/11:Patrol Flags 00 00";
    const std::string location3 = "insert-raw PACK/2:Locations/0:Location 1 03 00 00 00 00 00 00 00 00 00 00 00";
    const std::string location6 = "insert-raw PACK/2:Locations/0:Location 1 06 00 00 00 00 00 00 00 00 00 00 00";
    // A PTDT suppresses the Target insert. A PLDT, or a PLD2 followed later by a PSDT, suppresses
    // the Location insert, but a PSDT before the PLD2 does not. Type 13 uses location kind 06 and
    // also needs Patrol Flags unless a PKPT is present.
    const std::vector<std::pair<Subs, Texts>> rows{
        {subs({pack(0)}), {target}},
        {subs({pack(0), {"PTDT", {}}}), {}},
        {subs({pack(1)}), {"insert-raw PACK/10:Follow - Start Location - Trigger Radius 00 00 00 00"}},
        {subs({pack(3), {"PTDT", {}}}), {"insert-raw PACK/8:Eat Marker "}},
        {subs({pack(3)}), {target, "insert-raw PACK/8:Eat Marker "}},
        {subs({pack(4)}), {location3}},
        {subs({pack(4), {"PLDT", {}}}), {}},
        {subs({pack(4), {"PLD2", {}}, {"PSDT", {}}}), {}},
        {subs({pack(4), {"PSDT", {}}, {"PLD2", {}}}), {location3}},
        {subs({pack(4), {"PLD2", {}}}), {location3}},
        {subs({pack(13)}), {location6, patrol}},
        {subs({pack(13), {"PLD2", {}}, {"PSDT", {}}}), {patrol}},
        {subs({pack(13), {"PLDT", {}}, {"PKPT", {}}}), {}},
        {subs({pack(7)}), {}},
        {subs({{"PKDT", {0, 0, 0, 0}}}), {}},
        {subs({{"EDID", {}}}), {}},
    };
    // An indexed loop lets each failure name its row.
    for (std::size_t i = 0; i < rows.size(); ++i)
        EXPECT_EQ(mutation_list_texts(legacy_package_mutations(rows[i].first)), rows[i].second) << "row " << i;
}

TEST(DialogueMigrations, LegacyInfo) {
    // Without DATA, both DNAM and SNDD are removed. A first DATA byte of 3 is rewritten to 00
    // while later bytes are kept. With 0x80 set in the third byte, DNAM is kept but SNDD is still
    // removed. An empty DATA still allows the DNAM removal.
    const std::vector<std::pair<Subs, Texts>> rows{
        {subs({{"DNAM", {}}, {"SNDD", {}}}), {"remove-first INFO DNAM", "remove-first INFO SNDD"}},
        {subs({{"DATA", {3, 0}}, {"DNAM", {}}}), {"remove-first INFO DNAM", "replace INFO/0:DATA#0 00 00"}},
        {subs({{"DATA", {1, 0, 0x80}}, {"DNAM", {}}, {"SNDD", {}}}), {"remove-first INFO SNDD"}},
        {subs({{"DATA", {3, 0, 0x81, 4}}}), {"replace INFO/0:DATA#0 00 00 81 04"}},
        {subs({{"DATA", {}}, {"DNAM", {}}}), {"remove-first INFO DNAM"}},
        {subs({{"DATA", {0, 0, 0}}}), {}},
    };
    for (const auto& [record, expected] : rows) EXPECT_EQ(mutation_list_texts(legacy_info_mutations(record)), expected);
}

TEST(DialogueMigrations, LegacyCtda) {
    // Folds success and failure into one string, so a single comparison checks the error text, the
    // rewritten bytes or "none".
    const auto answer = [](Bytes ctda) -> std::string {
        auto r = migrate_legacy_ctda("migrate.legacy_ctda_run_on", ctda);
        if (!r) return "failed:" + r.error().to_string();
        return optional_hex(*r);
    };
    Bytes old_form(20, 0x44);
    old_form[0] = 0x02;
    // The 20-byte form with first byte 02 grows to 28 bytes. Its first byte becomes 00, bytes 1 to
    // 19 are kept, and 01 followed by seven zero bytes is appended.
    EXPECT_EQ(answer(old_form), "00 " + hex_bytes(Bytes(19, 0x44)) + " 01 00 00 00 00 00 00 00");
    Bytes modern(28, 0x55);
    modern[0] = 0x03;
    Bytes modern_fixed = modern;
    modern_fixed[0] = 0x01;
    std::memcpy(modern_fixed.data() + 20, u32_words({1}).data(), 4);
    // A 28-byte payload keeps its size; 03 becomes 01 and the word at offset 20 becomes 1.
    EXPECT_EQ(answer(modern), hex_bytes(modern_fixed));
    EXPECT_EQ(answer(Bytes(22, 0x02)),
              "failed:semantic handler migrate.legacy_ctda_run_on failed: legacy CTDA payload has unsupported size 22");
    // A first byte of 01 needs no change, so the unsupported size 22 is never reported.
    EXPECT_EQ(answer(Bytes(22, 0x01)), "none");
    EXPECT_EQ(answer(Bytes{}), "failed:semantic handler migrate.legacy_ctda_run_on failed: legacy CTDA payload is empty");
}

}  // namespace record_migrations_cases
}  // namespace
}  // namespace orvex::handlers
