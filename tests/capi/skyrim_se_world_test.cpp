// Plugins written with the library's writer, holding a world, quest, dialogue or AI record of
// the Skyrim SE package per record type and per size or form-version variant, with every
// subrecord the type can hold: each record decodes under the built-in package with no unknown or
// out-of-place subrecord and no decode error, localized and not, and validates without grammar
// or decoding findings; a table of (record, path, value) shows values as they were written.
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "orvex.h"
#include "plugin_builder.hpp"

namespace {
namespace skyrim_se_world_cases {

using orvex::test::Bytes;
using orvex::test::cat;
using orvex::test::le16;
using orvex::test::le32;
using orvex::test::lef32;
using orvex::test::u8s;

// One subrecord: its four signature bytes (a NUL byte included) and payload; a localizable text
// has the 4-byte string id it holds in a localized plugin as well.
struct Sub {
    // Takes the signature as a string literal, so N counts its closing NUL and is five for four
    // characters. The std::string is built from exactly four bytes, which keeps a signature whose
    // first byte is 0 (the IMAD loop at n = 0) four bytes long instead of cutting it at the NUL.
    template <std::size_t N>
    Sub(const char (&s)[N], Bytes d) : sig(s, 4), data(std::move(d)) {
        // A literal of any other length is rejected at compile time, so every written signature is
        // four bytes.
        static_assert(N == 5, "a signature is four bytes");
    }
    // Always four bytes; it is handed to the writer as raw bytes, not as a C string.
    std::string sig;
    // The payload written in a plain plugin, and in a localized one when no localized form is set.
    Bytes data;
    // Set only by lsub; WrittenPlugin writes it in place of data when the plugin is localized.
    std::optional<Bytes> localized;
};

// n zero bytes, used for payloads whose content the tests do not read.
Bytes zeros(std::size_t n) { return Bytes(n, 0); }
Bytes z(std::string_view s) { return orvex::test::zstr(s); }
// A FormID written as the four bytes le32 gives, so fid(0x805) and le32(0x805) are the same
// payload.
Bytes fid(std::uint32_t id) { return le32(id); }
// Reads the text two hex digits at a time, so "0a0b" gives the bytes 0x0A, 0x0B, which the value
// table reads back as 0x0A0B. A trailing odd digit is dropped because the loop needs i + 1 < size.
// A character that is not a hex digit makes std::stoul throw.
Bytes hex(std::string_view h) {
    Bytes b;
    for (std::size_t i = 0; i + 1 < h.size(); i += 2) b.push_back(std::uint8_t(std::stoul(std::string(h.substr(i, 2)), nullptr, 16)));
    return b;
}

// A localizable text: inline in a plain plugin, string id 0x100 + n in a localized one.
template <std::size_t N>
Sub lsub(const char (&sig)[N], std::string_view text) {
    // One counter for the whole program, since every call passes a four-character literal and so
    // uses the same instantiation. Ids go up in call order from 0x100, and specs() builds its list
    // once, so each text keeps its id for the run. The DIAL check reads the id back from the Sub
    // rather than hard-coding it.
    static std::uint32_t next = 0x100;
    // The plain form is the zero-terminated text; the localized form is only the next id as a
    // 32-bit word.
    Sub s(sig, z(text));
    s.localized = le32(next++);
    return s;
}

// One record to write: its type, its form version and its subrecords in the order they are
// written.
struct RecordFixture {
    std::string label;       // names the record in messages and in the value table
    // Also the key of the top-level group the record is written into, and the type whose schema
    // nodes TheRecordsOfATypeFillEverySubrecordNode checks.
    std::string signature;
    // Passed to the writer for the record header; fixtures use 31, 39, 43 and 44 to reach older
    // layouts of the same type.
    std::uint16_t form_version;
    // Written in this order, so fixtures can test out-of-order or repeated subrecords just by
    // arranging this list.
    std::vector<Sub> subs;
};

// ---- Script data -------------------------------------------------------------------------------

// A text with a u16 length before it.
Bytes pstr(std::string_view s) { return cat({le16(std::uint16_t(s.size())), orvex::test::str(s)}); }
// An object of format 2: unused u16, alias, FormID.
Bytes object2(std::int16_t alias, std::uint32_t form_id) { return cat({le16(0), le16(std::uint16_t(alias)), fid(form_id)}); }

// One script holding a property of every type, in the format of VMAD version 5.
Bytes scripts_of_every_property_type(std::string_view script) {
    // One property: its length-prefixed name, its type code, a constant 1 byte, then its value
    // bytes. The type codes used here (1 to 5, and 11 to 15 for arrays) are what the value table
    // reads as Object, String, Int32, Float, Bool and their Array forms.
    auto prop = [](std::string_view name, std::uint8_t type, const Bytes& value) {
        return cat({pstr(name), u8s({type, 1}), value});
    };
    // One script (count 1), its name, a zero byte, then a property count of 10 that must match the
    // ten prop calls below; adding a property without raising the count misaligns everything after
    // it. The value table's occurrence n at the Value path is the n-th property here, so row 6 is
    // "Lines".
    return cat({le16(1), pstr(script), u8s({0}), le16(10),
                prop("Target", 1, object2(-1, 0x00000014)),
                prop("Greeting", 2, pstr("Hello")),
                prop("Count", 3, le32(std::uint32_t(-7))),
                prop("Scale", 4, lef32(2.5f)),
                prop("Enabled", 5, u8s({1})),
                prop("Targets", 11, cat({le32(2), object2(3, 0x00000800), object2(-1, 0x00000801)})),
                prop("Lines", 12, cat({le32(2), pstr("one"), pstr("two")})),
                prop("Counts", 13, cat({le32(3), le32(1), le32(2), le32(3)})),
                prop("Scales", 14, cat({le32(1), lef32(0.5f)})),
                prop("Switches", 15, cat({le32(2), u8s({0, 1})}))});
}

// The defaults, version 5 and object format 2, match the object2 layout used in
// scripts_of_every_property_type.
Bytes vmad_head(std::int16_t version = 5, std::int16_t object_format = 2) {
    return cat({le16(std::uint16_t(version)), le16(std::uint16_t(object_format))});
}
// One fragment entry: a leading 1 byte, then the script name and the fragment name, both
// length-prefixed.
Bytes fragment(std::string_view script, std::string_view name) { return cat({u8s({1}), pstr(script), pstr(name)}); }

// VMADs with each record type's fragment section after the scripts.
Bytes vmad_plain() { return cat({vmad_head(), scripts_of_every_property_type("PlainScript")}); }
// After the scripts comes the INFO fragment section: a 2 byte, a flag byte, the file name the
// value table reads as "TIF_Info", and two fragments. The flag byte 0x03 has two bits set with two
// fragments following, as vmad_package pairs 0x07 with three.
Bytes vmad_info() {
    return cat({vmad_head(), scripts_of_every_property_type("InfoScript"), u8s({2, 0x03}), pstr("TIF_Info"),
                fragment("TIF_Info", "Fragment_0"), fragment("TIF_Info", "Fragment_1")});
}
// The package section has three fragments; the value table reads the third one's name, occurrence
// 2, as "Fragment_2".
Bytes vmad_package() {
    return cat({vmad_head(), scripts_of_every_property_type("PackScript"), u8s({2, 0x07}), pstr("PF_Pack"),
                fragment("PF_Pack", "Fragment_0"), fragment("PF_Pack", "Fragment_1"), fragment("PF_Pack", "Fragment_2")});
}
// The perk section: a 2 byte, the file name, then one entry whose 16-bit 4 the value table reads
// as Fragment Index 4, followed by that fragment's script and name "Fragment_4".
Bytes vmad_perk() {
    return cat({vmad_head(), scripts_of_every_property_type("PerkScript"), u8s({2}), pstr("PRKF_Perk"), le16(1),
                le16(4), le16(0), u8s({1}), pstr("PRKF_Perk"), pstr("Fragment_4")});
}
// The quest section holds one stage fragment with stage 20, then one alias given as a format-2
// object with alias 3, which carries a whole nested VMAD head and script block. The table reads
// the nested script's name as "AliasScript", proving the decoder walks into it.
Bytes vmad_quest() {
    return cat({vmad_head(), scripts_of_every_property_type("QuestScript"), u8s({2}), le16(1), pstr("QF_Quest"),
                le16(20), le16(0), le32(1), u8s({1}), pstr("QF_Quest"), pstr("Fragment_20"),
                le16(1), object2(3, 0), vmad_head(), scripts_of_every_property_type("AliasScript")});
}
// The scene section has two begin/end fragments and then one phase fragment, which the value table
// reads back as "Fragment_Phase".
Bytes vmad_scene() {
    return cat({vmad_head(), scripts_of_every_property_type("SceneScript"), u8s({2, 0x03}), pstr("SF_Scene"),
                fragment("SF_Scene", "Fragment_0"), fragment("SF_Scene", "Fragment_1"), le16(1), u8s({1}), le32(0),
                u8s({1}), pstr("SF_Scene"), pstr("Fragment_Phase")});
}
// Version 3, object format 1: no flags bytes, objects as FormID, alias, unused u16.
Bytes vmad_version3() {
    // The version-3 layout has neither the script's flag byte nor the property's, and the one
    // property is an object written FormID first. The table reads it as "<Object v1> {FormID:
    // 00000014, Alias: 2, Unused: 0x0000}", so the variant follows the object format in the head.
    return cat({vmad_head(3, 1), le16(1), pstr("OldScript"), le16(1), pstr("Target"), u8s({1}),
                fid(0x00000014), le16(2), le16(0)});
}

// ---- Conditions --------------------------------------------------------------------------------

// CTDA: type, 3 unused, comparison value, function, 2 padding, parameters 1 and 2, run on,
// reference, parameter 3.
Bytes ctda(std::uint8_t type, std::uint16_t function, std::uint32_t p1 = 0, std::uint32_t p2 = 0, std::uint32_t run_on = 0,
           std::uint32_t reference = 0, Bytes comparison = lef32(1.0f)) {
    return cat({u8s({type, 0, 0, 0}), comparison, le16(function), le16(0), le32(p1), le32(p2), le32(run_on),
                fid(reference), le32(0xFFFFFFFF)});
}

// ---- Model data --------------------------------------------------------------------------------

// A 4-byte file extension, NUL-padded.
Bytes ext(std::string_view e) {
    // The extension's characters, then resize pads a shorter one with NULs ("dds" becomes d, d, s,
    // 0) and would cut a longer one to four.
    Bytes b(e.begin(), e.end());
    b.resize(4, 0);
    return b;
}

// Model information from form version 40: four header counts, then textures, addons, materials.
Bytes modt_headers() {
    // After the leading words come one texture (hash 0x11111111, "dds", folder hash), one addon
    // (7) and one material ("bgsm"). The value table reads these as File Hash 286331153, which is
    // 0x11111111 in decimal, Addons [7] and Extension "bgsm".
    return cat({le32(4), le32(1), le32(1), le32(0), le32(1),
                le32(0x11111111), ext("dds"), le32(0x22222222),
                le32(7),
                le32(0x33333333), ext("bgsm"), le32(0x44444444)});
}
// The layout of form versions 38 and 39: texture entries only.
Bytes modt_textures_only() {
    // One texture entry only; under form version 39 the table reads it as File Hash 1431655765
    // (0x55555555) and Folder Hash 1717986918 (0x66666666).
    return cat({le32(0x55555555), ext("dds"), le32(0x66666666)});
}

// ---- The records -------------------------------------------------------------------------------

// The placed-reference subrecords ACHR, PGRE and PHZD share (extra data in one unordered group).
std::vector<Sub> placed(const Bytes& vmad, std::vector<Sub> own = {}) {
    // EDID comes first and DATA (position and rotation) last. DATA's fourth float, about −π/2
    // radians, is what the value table expects to read as an X rotation of 270. PDTO appears
    // twice, once as a topic subtype "HELO" and once zeroed.
    std::vector<Sub> subs = {{"EDID", z("PlacedRef")}, {"VMAD", vmad}, {"NAME", fid(0x00000801)}, {"XEZN", fid(0)},
            {"XRGD", zeros(28)}, {"XRGB", zeros(12)}, {"XPRD", lef32(3.0f)}, {"XPPA", Bytes{}}, {"INAM", fid(0)},
            {"SCHR", zeros(20)}, {"SCDA", hex("1d00")}, {"SCTX", z("scn Patrol")}, {"QNAM", fid(0)}, {"SCRO", fid(0)},
            {"PDTO", cat({le32(1), orvex::test::str("HELO")})}, {"PDTO", zeros(8)}, {"XLCM", le32(2)},
            {"XLCN", fid(0)}, {"XLKR", cat({fid(0), fid(0x00000802)})}, {"XAPD", u8s({1})},
            {"XAPR", cat({fid(0x00000803), lef32(0.5f)})}, {"XLRT", fid(0)}, {"XOWN", fid(0)}, {"XRNK", le32(1)},
            {"XESP", cat({fid(0x00000804), le32(1)})}, {"XLRL", fid(0)}, {"XIS2", Bytes{}}, {"XSCL", lef32(1.5f)},
            {"DATA", cat({lef32(100.0f), lef32(-200.0f), lef32(50.0f), lef32(-1.57079633f), lef32(0.0f), lef32(3.14159265f)})}};
    // end() - 1 is DATA, so a type's own subrecords land between XSCL and DATA and DATA stays
    // last; with no own subrecords nothing moves.
    subs.insert(subs.end() - 1, own.begin(), own.end());
    return subs;
}

// CTDAs of each parameter kind, with the function whose parameter has that kind, then the
// alias, package-data, unknown-function and event-data cases.
struct ConditionCase {
    // The condition Type byte: 0 for plain cases, 0x02 and 0x08 for the alias and package-data
    // cases below.
    std::uint8_t type;
    // The function index written into the CTDA; 4000 is used as one the table lacks.
    std::uint16_t function;
    // Each case is checked on one parameter only; function 407 and 576 appear twice to check both.
    int parameter;          // 1 or 2: the parameter whose variant is checked
    const char* variant;    // the variant the decoder chooses
};

// Built once and shared by conditions_record, which writes one CTDA per case in this order, and by
// the test that reads them back. The test finds a case's condition by its index in this vector, so
// the two stay aligned only while conditions_record writes nothing before or between these CTDAs.
const std::vector<ConditionCase>& condition_cases() {
    static const std::vector<ConditionCase> cases = {
        {0, 0, 1, "None"}, {0, 1, 1, "Object Reference"}, {0, 6, 1, "Axis"}, {0, 14, 1, "Actor Value"},
        {0, 36, 1, "Integer"}, {0, 42, 1, "Actor"}, {0, 47, 1, "Inventory Object"}, {0, 53, 2, "Variable Name"},
        {0, 56, 1, "Quest"}, {0, 59, 2, "Quest Stage"}, {0, 60, 1, "Faction"}, {0, 67, 1, "Cell"},
        {0, 68, 1, "Class"}, {0, 69, 1, "Race"}, {0, 70, 1, "Sex"}, {0, 72, 1, "Referenceable Object"},
        {0, 74, 1, "Global"}, {0, 84, 1, "Actor Base"}, {0, 117, 1, "Region"}, {0, 122, 2, "Crime Type"},
        {0, 149, 1, "Weather"}, {0, 161, 1, "Package"}, {0, 163, 1, "Furniture"}, {0, 180, 2, "Keyword"},
        {0, 181, 1, "Alias"}, {0, 214, 1, "Magic Effect"}, {0, 223, 1, "Magic Item"}, {0, 247, 1, "Form Type"},
        {0, 248, 1, "Scene"}, {0, 250, 1, "Location"}, {0, 258, 2, "Association Type"}, {0, 262, 1, "Form List"},
        {0, 278, 1, "Owner"}, {0, 310, 1, "Worldspace"}, {0, 312, 1, "Misc Stat"}, {0, 325, 1, "Packdata ID"},
        {0, 378, 1, "Shout"}, {0, 407, 1, "VATS Value Function"}, {0, 407, 2, "VATS Value Param"},
        {0, 426, 1, "Voice Type"}, {0, 445, 1, "Encounter Zone"}, {0, 448, 1, "Perk"}, {0, 450, 1, "Idle Form"},
        {0, 473, 1, "Alignment"}, {0, 479, 1, "Equip Type"}, {0, 493, 1, "Knowable"}, {0, 528, 1, "Critical Stage"},
        {0, 561, 1, "Location Ref Type"}, {0, 570, 1, "Casting Source"}, {0, 602, 1, "Ward State"},
        {0, 613, 1, "Furniture Anim"}, {0, 614, 1, "Furniture Entry"}, {0, 639, 2, "Float"},
        {0, 692, 1, "Advance Action"},
        // GetEventData: the event function and member in parameter 1, the event data in 2.
        {0, 576, 1, "Event Function"}, {0, 576, 2, "Event Data"},
        // "Use aliases" on an aliasable parameter, "use package data"; a "maybe" is not aliasable;
        // GetIsCurrentPackage's package may be an alias.
        {0x02, 1, 1, "Alias"}, {0x08, 1, 1, "Packdata ID"}, {0x02, 72, 1, "Referenceable Object"},
        {0x02, 161, 1, "Alias"},
        // A function the table lacks.
        {0, 4000, 1, "Unknown"}, {0, 4000, 2, "Unknown"},
    };
    // The three conditions conditions_record adds after these are read at indexes cases.size() and
    // cases.size() + 1.
    return cases;
}

// An INFO whose conditions hold every case above, GetScriptVariable's with its CIS2.
RecordFixture conditions_record() {
    // Form version 44, with an EDID and a 4-byte ENAM before the conditions.
    RecordFixture s{"INFO conditions", "INFO", 44, {{"EDID", z("Conditions")}, {"ENAM", zeros(4)}}};
    for (const auto& c : condition_cases()) {
        // Every case gets parameter 1 = 0x14 and parameter 2 = 0x15, so only the function and Type
        // decide which variant each parameter decodes as.
        s.subs.push_back({"CTDA", ctda(c.type, c.function, 0x00000014, 0x00000015)});
        // Only function 53's condition is followed by a CIS2, so the first Condition-level
        // Parameter #2 the test reads is "::counter_var".
        if (c.function == 53) s.subs.push_back({"CIS2", z("::counter_var")});
    }
    // Use-global Type 0x04 with the comparison value as the FormID of a global, Run On 2 and
    // reference 0x14. The test reads the comparison as "<Global> 00000805" and Run On as
    // "Reference".
    s.subs.push_back({"CTDA", ctda(0x04, 0, 0, 0, 2, 0x00000014, fid(0x00000805))});  // against a global
    // The only CIS1 in this record, attached to the global condition; the test reads it as
    // "Param1".
    s.subs.push_back({"CIS1", z("Param1")});
    // GetEventData (576) with parameter 1 = 0x00020007, which the test reads as "<Event Function>
    // 131079" (0x20007 in decimal), and parameter 2 as "<Event Data> 00000806".
    s.subs.push_back({"CTDA", ctda(0, 576, 0x00020007, 0x00000806)});
    return s;
}

// Every record fixture in one list. Its index i becomes FormID 0x800 + i when written, and lookups
// by label go through index_of, so the list's order also fixes each record's FormID.
const std::vector<RecordFixture>& specs() {
    // Filled once by an immediately invoked lambda, so the lsub ids and the record order are the
    // same for every test that calls specs().
    static const std::vector<RecordFixture> all = [] {
        std::vector<RecordFixture> v;
        // The ACHR-only subrecords are passed to placed, which puts them just before DATA.
        v.push_back({"ACHR", "ACHR", 44, placed(vmad_plain(), {{"XHOR", fid(0)}, {"XHTW", lef32(0.5f)}, {"XFVC", lef32(1.0f)},
                                                                {"XEMI", fid(0)}, {"XMBR", fid(0)}, {"XMRC", fid(0)},
                                                                {"XCNT", le32(2)}, {"XRDS", lef32(1.0f)}, {"XHLP", lef32(0.5f)},
                                                                {"XCLP", zeros(8)}, {"XIBS", Bytes{}}})});
        // VMAD version 3 with objects of format 1; a linked reference without its keyword.
        v.push_back({"ACHR VMAD v3", "ACHR", 31, placed(vmad_version3())});
        // The v3 fixture's linked reference keeps only its 4-byte reference, dropping the keyword.
        // The table reads it as "<Reference Only> {Reference: 00000802}", so the variant is chosen
        // by the payload's size.
        for (Sub& sub : v.back().subs)
            if (sub.sig == "XLKR") sub.data = fid(0x00000802);
        // PGRE and PHZD use the shared placed subrecords with nothing of their own, at form
        // version 44.
        v.push_back({"PGRE", "PGRE", 44, placed(vmad_plain())});
        v.push_back({"PHZD", "PHZD", 44, placed(vmad_plain())});
        // DATA 0x0003 is read back as the flags "Is Interior Cell | Has Water" and XCLW 12.5 as
        // Water Height 12.5; "CELL short" writes 0x01 in one byte and reads only "Is Interior
        // Cell".
        v.push_back({"CELL", "CELL", 44, {
            {"EDID", z("TestCell")}, lsub("FULL", "Test Cell"), {"DATA", le16(0x0003)},
            {"XCLC", cat({le32(std::uint32_t(-3)), le32(7), le32(0)})}, {"XCLL", zeros(92)},
            {"TVDT", zeros(684)}, {"MHDT", zeros(1028)}, {"LTMP", fid(0)}, {"LNAM", zeros(4)},
            {"XCLW", lef32(12.5f)}, {"XNAM", zeros(1)}, {"XCLR", cat({fid(0x00000807), fid(0x00000808)})},
            {"XLCN", fid(0)}, {"XWCS", le32(1)}, {"XWCN", le32(1)}, {"XWCU", zeros(16)}, {"XCWT", fid(0)},
            {"XOWN", fid(0)}, {"XRNK", zeros(4)}, {"XILL", fid(0)}, {"XWEM", z("water.dds")}, {"XCCM", fid(0)},
            {"XCAS", fid(0)}, {"XEZN", fid(0)}, {"XCMO", fid(0)}, {"XCIM", fid(0)}}});
        // A 1-byte DATA and the 64-byte lighting of older cells.
        v.push_back({"CELL short", "CELL", 43, {{"EDID", z("OldCell")}, {"DATA", u8s({0x01})}, {"XCLL", zeros(64)},
                                                {"LTMP", fid(0)}, {"XCLW", lef32(-1.0f)}}});
        // TNAM's six bytes: the table reads the first, 36, as Sunrise Begin and the last, 0xC3, as
        // Moons and Phase Length 195.
        v.push_back({"CLMT", "CLMT", 44, {
            {"EDID", z("Climate")}, {"WLST", cat({fid(0x00000809), le32(60), fid(0)})}, {"FNAM", z("sun.dds")},
            {"GNAM", z("glare.dds")}, {"MODL", z("Sky\\Stars.nif")}, {"MODT", modt_headers()},
            {"MODS", cat({le32(1), le32(5), orvex::test::str("Shape"), fid(0x0000080A), le32(2)})},
            {"TNAM", u8s({36, 48, 108, 120, 50, 0xC3})}}});
        // A 12-byte DATA: FormID, four bytes, FormID.
        v.push_back({"ECZN", "ECZN", 44, {{"EDID", z("Zone")}, {"DATA", cat({fid(0), u8s({0xFF, 0, 0, 10}), fid(0)})}}});
        // The 8-byte DATA without the trailing FormID, at the same form version, so the decoder
        // tells the two apart by size.
        v.push_back({"ECZN short", "ECZN", 44, {{"EDID", z("OldZone")}, {"DATA", cat({fid(0), u8s({0, 0, 0, 5})})}}});
        // DNAM: flags, duration, one key count per list (each list below holds one key), the
        // radial blur's use-target word and centre, the depth-of-field flags among the counts.
        Bytes imad_data = cat({le32(1), lef32(2.0f)});
        // Forty-eight lists, each given a key count of 1; every counted list needs its one key
        // subrecord below for the record to decode cleanly.
        for (int list = 0; list < 48; ++list) imad_data = cat({imad_data, le32(1)});
        // The radial blur centre 0.5, 0.25 is read back as {X: 0.5, Y: 0.25}, and the table reads
        // DOF Flags as "Use Target | Mode - Front" and Motion Blur Strength Count as 1.
        imad_data = cat({imad_data, le32(1), lef32(0.5f), lef32(0.25f), le32(1), le32(1), le32(1), le32(0x0101),
                         le32(1), le32(1), le32(1), le32(1)});
        // The fixed key subrecords, each sized to its one key.
        std::vector<Sub> imad = {{"EDID", z("Adapter")}, {"DNAM", imad_data},
                                 {"BNAM", cat({lef32(0.0f), lef32(1.0f)})}, {"VNAM", zeros(8)}, {"TNAM", zeros(20)},
                                 {"NAM3", zeros(20)}, {"RNAM", zeros(8)}, {"SNAM", zeros(8)}, {"UNAM", zeros(8)},
                                 {"NAM1", zeros(8)}, {"NAM2", zeros(8)}, {"WNAM", zeros(8)}, {"XNAM", zeros(8)},
                                 {"YNAM", zeros(8)}, {"NAM4", zeros(8)}};
        // Twenty-one pairs of key subrecords whose signatures differ only in the first byte: n for
        // the multiply key and 0x40 + n for the add key, so n = 0 gives a signature beginning with
        // a NUL byte.
        for (int n = 0; n < 21; ++n) {
            const char multiply[5] = {char(n), 'I', 'A', 'D', 0};
            const char add[5] = {char(0x40 + n), 'I', 'A', 'D', 0};
            // Each key is two floats, 0.5 and n (or −n for the add key), so every pair is
            // distinct.
            imad.push_back({multiply, cat({lef32(0.5f), lef32(float(n))})});
            imad.push_back({add, cat({lef32(0.5f), lef32(float(-n))})});
        }
        // The IMAD fixture, its key subrecords after the fixed ones.
        v.push_back({"IMAD", "IMAD", 44, imad});
        // The IMGS fixture with separate HNAM, CNAM and TNAM and a 16-byte DNAM.
        v.push_back({"IMGS", "IMGS", 44, {{"EDID", z("ImageSpace")}, {"HNAM", zeros(36)},
                                          {"CNAM", cat({lef32(1.0f), lef32(1.25f), lef32(1.5f)})},
                                          {"TNAM", zeros(16)}, {"DNAM", zeros(16)}}});
        // The combined ENAM of two master records and the 12-byte depth of field.
        v.push_back({"IMGS combined", "IMGS", 44, {{"EDID", z("Combined")}, {"ENAM", zeros(56)}, {"DNAM", zeros(12)}}});
        // DATA 0x1F then vertex normals, heights (a −512 offset then its rows) and colours. BTXT's
        // layer word 0xFFFF and ATXT's 1 are read back as Layer 65535 and 1, and VTXT holds two
        // 8-byte entries.
        v.push_back({"LAND", "LAND", 44, {
            {"DATA", le32(0x1F)}, {"VNML", zeros(3267)}, {"VHGT", cat({lef32(-512.0f), zeros(1092)})},
            {"VCLR", zeros(3267)}, {"BTXT", cat({fid(0x0000080B), u8s({2, 0}), le16(0xFFFF)})},
            {"ATXT", cat({fid(0x0000080C), u8s({2, 0}), le16(1)})},
            {"VTXT", cat({le16(288), le16(0), lef32(0.75f), le16(17), le16(0), lef32(0.25f)})}}});
        // Every LCTN subrecord once, most zeroed, with a localizable name and one keyword with its
        // count.
        v.push_back({"LCTN", "LCTN", 44, {
            {"EDID", z("Location")}, {"ACPR", zeros(12)}, {"LCPR", zeros(12)}, {"RCPR", zeros(4)},
            {"ACUN", zeros(12)}, {"LCUN", zeros(12)}, {"ACSR", zeros(16)}, {"LCSR", zeros(16)}, {"ACEC", zeros(8)},
            {"LCEC", zeros(8)}, {"ACEP", zeros(12)}, {"LCEP", zeros(12)}, {"ACID", zeros(4)}, {"LCID", zeros(4)},
            {"RCUN", fid(0)}, {"RCSR", fid(0)}, {"RCEC", zeros(8)},
            lsub("FULL", "Riverwood"), {"KSIZ", le32(1)}, {"KWDA", fid(0x0000080D)}, {"PNAM", fid(0)},
            {"NAM1", fid(0)}, {"FNAM", lef32(0.0f)}, {"MNAM", fid(0)}, {"RNAM", lef32(0.0f)}, {"NAM0", fid(0)},
            {"CNAM", zeros(4)}}});
        // A LENS with only an Editor ID, so the decoder must accept one with no other subrecords.
        v.push_back({"LENS", "LENS", 44, {{"EDID", z("LensFlare")}}});
        // A 32-byte DALC; the next fixture is the 24-byte form at the same form version.
        v.push_back({"LGTM", "LGTM", 44, {{"EDID", z("Template")}, {"DATA", zeros(92)}, {"DALC", zeros(32)}}});
        v.push_back({"LGTM short", "LGTM", 44, {{"EDID", z("OldTemplate")}, {"DATA", zeros(92)}, {"DALC", zeros(24)}}});
        // GNAM twice, so the repeated grass list takes more than one entry.
        v.push_back({"LTEX", "LTEX", 44, {{"EDID", z("Dirt")}, {"TNAM", fid(0)}, {"MNAM", fid(0)}, {"HNAM", u8s({30, 40})},
                                          {"SNAM", u8s({30})}, {"GNAM", fid(0)}, {"GNAM", fid(0)}}});
        // NVER 12 and fixed NVMI and NVPP payloads given as hex.
        v.push_back({"NAVI", "NAVI", 44, {
            {"EDID", z("NavInfo")}, {"NVER", le32(12)},
            {"NVMI", hex("0000000000000000000000000000000000000000000000000100000000000000010000000000000001000000000000000000000000000000000000000000000000")},
            {"NVPP", hex("010000000100000000000000010000000000000000000000")}, {"NVSI", zeros(4)}}});
        // A navmesh whose NVNM is a fixed payload given as hex, followed by three 2-byte
        // subrecords.
        v.push_back({"NAVM", "NAVM", 44, {
            {"EDID", z("Navmesh")}, {"NVNM", hex("0000000000000000000000000000000001000000000000000000000000000000010000000000000000000000000000000000000001000000000000000000000000000100000000000000000000000000010000000000000000000000000000000000000000000000000000000000000000000000000000000000")},
            {"ONAM", zeros(2)}, {"PNAM", zeros(2)}, {"NNAM", zeros(2)}}});
        // Every subrecord, in the official editor's order.
        v.push_back({"REFR", "REFR", 44, {
            {"EDID", z("Door01")}, {"VMAD", vmad_plain()}, {"NAME", fid(0x0000080E)},
            {"XMBO", zeros(12)}, {"XPRM", zeros(32)}, {"XORD", fid(0)}, {"XOCP", zeros(4)}, {"XPOD", zeros(8)},
            {"XPTL", hex("0102")}, {"XRMR", zeros(4)}, {"LNAM", fid(0)}, {"INAM", fid(0)}, {"XLRM", fid(0)},
            {"XMBP", Bytes{}}, {"XRGD", zeros(56)}, {"XRGB", zeros(12)}, {"XRDS", lef32(1.25f)},
            {"XPWR", cat({fid(0), le32(1)})}, {"XLTW", fid(0)}, {"XEMI", fid(0)}, {"XLIG", zeros(20)},
            {"XALP", u8s({1, 2})}, {"XTEL", cat({fid(0x0000080F), zeros(24), le32(1)})}, {"XTNM", fid(0)},
            {"XMBR", fid(0)}, {"XWCN", le32(1)}, {"XWCS", le32(1)}, {"XWCU", zeros(4)}, {"XCVL", zeros(12)},
            {"XCZR", fid(0)}, {"XCZA", zeros(4)}, {"XCZC", fid(0)}, {"XSCL", lef32(2.0f)}, {"XSPC", fid(0)},
            {"XAPD", zeros(1)}, {"XAPR", zeros(8)}, {"XLIB", fid(0)}, {"XLCM", zeros(4)}, {"XLCN", fid(0)},
            {"XTRI", zeros(4)}, {"XLOC", cat({u8s({50, 0, 0, 0}), fid(0x00000810), u8s({0x04, 0, 0, 0}), zeros(8)})},
            {"XEZN", fid(0)}, {"XNDP", cat({fid(0x00000811), le16(7), le16(0)})}, {"XLRT", fid(0)}, {"XIS2", Bytes{}},
            {"XOWN", fid(0)}, {"XRNK", zeros(4)}, {"XCNT", le32(3)}, {"XCHG", zeros(4)}, {"XLRL", fid(0)},
            {"XESP", zeros(8)}, {"XLKR", zeros(8)}, {"XPRD", zeros(4)}, {"XPPA", Bytes{}}, {"INAM", fid(0)},
            {"SCHR", zeros(20)}, {"SCDA", hex("1d00")}, {"SCTX", z("scn Patrol")}, {"QNAM", fid(0)}, {"SCRO", fid(0)},
            {"PDTO", zeros(8)}, {"XACT", zeros(4)}, {"XHTW", zeros(4)},
            {"XFVC", zeros(4)}, {"ONAM", Bytes{}}, {"XMRK", Bytes{}}, {"FNAM", u8s({0x03})}, lsub("FULL", "Whiterun"),
            {"TNAM", u8s({2, 0})}, {"XATR", fid(0)}, {"XLOD", zeros(12)}, {"DATA", zeros(24)}}});
        // The extra data in an order other files use: scale, ownership, enable parent, location
        // reference and linked reference after the lock, the light data before its radius.
        v.push_back({"REFR reordered", "REFR", 44, {
            {"NAME", fid(0x0000080E)}, {"XLIG", zeros(16)}, {"XRDS", lef32(1.0f)},
            {"XLOC", cat({u8s({25, 0, 0, 0}), fid(0), zeros(12)})}, {"XOWN", fid(0)}, {"XESP", zeros(8)},
            {"XLRL", fid(0)}, {"XLKR", zeros(8)}, {"XSCL", lef32(0.5f)}, {"DATA", zeros(24)}}});
        // 16-byte light data; lock data without its unexplained tail.
        v.push_back({"REFR short", "REFR", 44, {{"NAME", fid(0x0000080E)}, {"XLIG", zeros(16)},
                                                {"XLOC", cat({u8s({255, 0, 0, 0}), fid(0), zeros(4)})}, {"DATA", zeros(24)}}});
        // RDOT is a FormID, the word 0xFFFF and 46 zero bytes; RDMP is localizable, so it holds a
        // string id in the localized pass.
        v.push_back({"REGN", "REGN", 44, {
            {"EDID", z("Region")}, {"RCLR", zeros(4)}, {"WNAM", fid(0)}, {"RPLI", le32(8)},
            {"RPLD", cat({lef32(-10.0f), lef32(20.0f)})}, {"RDAT", zeros(8)}, {"RDMO", fid(0)}, {"RDSA", zeros(12)},
            {"RDWT", zeros(12)}, {"RDOT", cat({fid(0), le16(0xFFFF), zeros(46)})}, {"ICON", z("map.dds")}, lsub("RDMP", "Map Name")}});
        // Twelve float subrecords; the table reads CNAM's 2.0 as Intensity 2.
        v.push_back({"VOLI", "VOLI", 44, {
            {"EDID", z("VolumetricDay")}, {"CNAM", lef32(2.0f)}, {"DNAM", lef32(0.0f)}, {"ENAM", lef32(1.0f)},
            {"FNAM", lef32(1.0f)}, {"GNAM", lef32(1.0f)}, {"HNAM", lef32(0.3f)}, {"INAM", lef32(10.0f)},
            {"JNAM", lef32(15.0f)}, {"KNAM", lef32(0.3f)}, {"LNAM", lef32(0.75f)}, {"MNAM", lef32(0.8f)},
            {"NNAM", lef32(40.0f)}}});
        // The full water record with a 232-byte DNAM and the four noise textures after the
        // velocities.
        v.push_back({"WATR", "WATR", 44, {
            {"EDID", z("Water")}, lsub("FULL", "Water"), {"ANAM", u8s({60})}, {"FNAM", zeros(1)}, {"MNAM", zeros(1)},
            {"XNAM", fid(0)}, {"SNAM", fid(0)}, {"INAM", fid(0)}, {"TNAM", fid(0)}, {"DATA", le16(5)},
            {"DNAM", zeros(232)}, {"GNAM", zeros(12)}, {"NAM0", zeros(12)}, {"NAM1", zeros(12)},
            {"NNAM", z("noise.dds")}, {"NAM2", z("a.dds")}, {"NAM3", z("b.dds")}, {"NAM4", z("c.dds")},
            {"NAM5", z("flow.dds")}}});
        // The noise textures before the velocities.
        v.push_back({"WATR textures first", "WATR", 44, {{"EDID", z("FlowWater")}, {"ANAM", u8s({60})}, {"FNAM", zeros(1)},
                                                         {"DATA", le16(0)}, {"DNAM", zeros(232)}, {"GNAM", zeros(12)},
                                                         {"NAM2", z("a.dds")}, {"NAM3", z("b.dds")}, {"NAM4", z("c.dds")},
                                                         {"NAM5", z("flow.dds")}, {"NAM0", zeros(12)}, {"NAM1", zeros(12)}}});
        // The 228-byte DNAM the decoder must also accept, with nothing after GNAM.
        v.push_back({"WATR short", "WATR", 44, {{"EDID", z("OldWater")}, {"ANAM", u8s({60})}, {"FNAM", zeros(1)},
                                                {"DATA", le16(0)}, {"DNAM", zeros(228)}, {"GNAM", zeros(12)}}});
        // NAM0 −4096 is read back as Object Bounds Min X −4096, and OFST's six words as [[10, 11,
        // 12], [20, 21, 22]], two rows of three.
        v.push_back({"WRLD", "WRLD", 44, {
            {"EDID", z("Tamriel")}, {"RNAM", cat({le16(0), le16(0), le32(1), fid(0x00000812), le16(1), le16(2)})},
            {"MHDT", cat({le16(std::uint16_t(-1)), le16(0), le16(0), le16(0), zeros(8)})}, lsub("FULL", "Skyrim"),
            {"WCTR", zeros(4)}, {"LTMP", fid(0)}, {"XEZN", fid(0)}, {"XLCN", fid(0)}, {"WNAM", fid(0x00000813)},
            {"PNAM", zeros(2)}, {"CNAM", fid(0)}, {"NAM2", fid(0)}, {"NAM3", fid(0)}, {"NAM4", lef32(0.0f)},
            {"DNAM", zeros(8)}, {"MODL", z("world.nif")}, {"MODT", modt_headers()},
            {"MODS", cat({le32(1), le32(5), orvex::test::str("Shape"), fid(0), le32(0)})}, {"MNAM", zeros(28)},
            {"ONAM", zeros(16)}, {"NAMA", lef32(1.0f)}, {"DATA", u8s({0x01})},
            {"NAM0", cat({lef32(-4096.0f), lef32(-8192.0f)})}, {"NAM9", cat({lef32(4096.0f), lef32(8192.0f)})},
            {"ZNAM", fid(0)}, {"NNAM", z("canopy.dds")}, {"XNAM", z("noise.dds")}, {"TNAM", z("lod_d.dds")},
            {"UNAM", z("lod_n.dds")}, {"XWEM", z("env.dds")},
            {"OFST", cat({le32(10), le32(11), le32(12), le32(20), le32(21), le32(22)})}}});
        // The 16-byte map data of older worldspaces.
        v.push_back({"WRLD short map", "WRLD", 43, {{"EDID", z("OldWorld")}, {"MNAM", zeros(16)}, {"NAMA", lef32(1.0f)},
                                                    {"DATA", u8s({0})}}});
        // The weather record: an Editor ID, then a cloud texture per layer signature, then every
        // other subrecord.
        std::vector<Sub> wthr = {{"EDID", z("Weather")}};
        // Twenty-nine characters (0–9, then ":;<=>?@", then A–L); each makes a signature of that
        // character followed by "0TX". The std::string excludes the literal's closing NUL, so no
        // extra layer is written.
        for (char layer : std::string("0123456789:;<=>?@ABCDEFGHIJKL")) {
            const char sig[5] = {layer, '0', 'T', 'X', 0};
            wthr.push_back({sig, z("cloud.dds")});
        }
        // The rest of the weather subrecords in write order, with four DALC entries and a full
        // model block.
        for (auto& s : std::vector<Sub>{
                 {"DNAM", z("old0.dds")}, {"CNAM", z("old1.dds")}, {"ANAM", z("old2.dds")}, {"BNAM", z("old3.dds")},
                 {"LNAM", le32(4)}, {"MNAM", fid(0)}, {"NNAM", fid(0)}, {"RNAM", zeros(32)}, {"QNAM", zeros(32)},
                 {"ONAM", zeros(4)}, {"PNAM", zeros(512)}, {"JNAM", zeros(512)}, {"NAM0", zeros(272)},
                 {"FNAM", zeros(32)}, {"DATA", zeros(19)}, {"NAM1", zeros(4)}, {"SNAM", cat({fid(0), le32(2)})},
                 {"TNAM", fid(0)}, {"IMSP", zeros(16)}, {"HNAM", cat({fid(0x00000814), fid(0), fid(0), fid(0)})},
                 {"DALC", zeros(32)}, {"DALC", zeros(32)}, {"DALC", zeros(32)}, {"DALC", zeros(32)},
                 {"NAM2", zeros(16)}, {"NAM3", zeros(16)}, {"MODL", z("aurora.nif")}, {"MODT", modt_headers()},
                 {"MODS", cat({le32(1), le32(5), orvex::test::str("Shape"), fid(0), le32(0)})}})
            wthr.push_back(std::move(s));
        // The WTHR fixture at form version 44.
        v.push_back({"WTHR", "WTHR", 44, wthr});
        // The colour tables of 13 and 14 entries; 24-byte ambient lighting.
        v.push_back({"WTHR 13 colors", "WTHR", 43, {{"EDID", z("Old13")}, {"PNAM", zeros(512)}, {"NAM0", zeros(208)},
                                                   {"DATA", zeros(19)}, {"DALC", zeros(24)}}});
        // NAM0 of 224 bytes against 208 in the previous fixture, with form version 43 and no DALC.
        v.push_back({"WTHR 14 colors", "WTHR", 43, {{"EDID", z("Old14")}, {"PNAM", zeros(512)}, {"NAM0", zeros(224)},
                                                   {"DATA", zeros(19)}}});
        // DATA's third byte 14 is read as Subtype 14, and SNAM's "CUST" as the 32-bit number
        // 1414747459, its four characters taken as a little-endian word. FULL is subs[1], which
        // ValuesReadAsWritten relies on.
        v.push_back({"DIAL", "DIAL", 44, {
            {"EDID", z("Topic")}, lsub("FULL", "What news?"), {"PNAM", lef32(50.0f)}, {"BNAM", fid(0)},
            {"QNAM", fid(0x00000815)}, {"DATA", u8s({1, 7, 14, 0})}, {"SNAM", orvex::test::str("CUST")},
            {"TIFC", le32(2)}}});
        // One of each DLBR subrecord with zeroed or 0 values.
        v.push_back({"DLBR", "DLBR", 44, {{"EDID", z("Branch")}, {"QNAM", fid(0)}, {"TNAM", zeros(4)}, {"DNAM", le32(1)},
                                          {"SNAM", fid(0)}}});
        // One of each DLVW subrecord with zeroed or 0 values.
        v.push_back({"DLVW", "DLVW", 44, {{"EDID", z("View")}, {"QNAM", fid(0)}, {"BNAM", fid(0)}, {"TNAM", fid(0)},
                                          {"ENAM", zeros(4)}, {"DNAM", zeros(1)}}});
        // Every INFO subrecord once, TCLT twice; PNAM 0x123 is read back as Previous INFO
        // 00000123.
        v.push_back({"INFO", "INFO", 44, {
            {"EDID", z("Info")}, {"VMAD", vmad_info()}, {"ENAM", cat({le16(0x0001), le16(24)})}, {"TPIC", fid(0)},
            {"PNAM", fid(0x00000123)}, {"CNAM", u8s({2})}, {"TCLT", fid(0)}, {"TCLT", fid(0)}, {"DNAM", fid(0)},
            {"TRDT", cat({le32(1), le32(50), zeros(4), u8s({1, 0, 0, 0}), fid(0), u8s({1, 0, 0, 0})})},
            lsub("NAM1", "Hello there."), {"NAM2", z("notes")}, {"NAM3", z("edits")}, {"SNAM", fid(0)},
            {"LNAM", fid(0)}, {"CTDA", ctda(0, 0)}, {"CIS1", z("a")}, {"CIS2", z("b")}, lsub("RNAM", "Ask"),
            {"ANAM", fid(0)}, {"TWAT", fid(0)}, {"ONAM", fid(0)}}});
        // Form version 31: the old 8-byte DATA in place of ENAM.
        v.push_back({"INFO old", "INFO", 31, {{"EDID", z("OldInfo")}, {"DATA", zeros(8)}, {"PNAM", fid(0)}}});
        // The condition-parameter INFO, appended after the form-version-31 INFO above.
        v.push_back(conditions_record());
        // One condition with its CIS1 and CIS2 among the loading-screen subrecords.
        v.push_back({"LSCR", "LSCR", 44, {
            {"EDID", z("Loading")}, {"ICON", z("icon.dds")}, {"MICO", z("small.dds")}, lsub("DESC", "Tip"), {"CTDA", ctda(0, 0)}, {"CIS1", z("Var1")}, {"CIS2", z("Var2")}, {"NNAM", fid(0)}, {"SNAM", lef32(2.0f)},
            {"RNAM", zeros(6)}, {"ONAM", zeros(4)}, {"XNAM", zeros(12)}, {"MOD2", z("path.nif")}}});
        // A loading screen of text alone.
        v.push_back({"LSCR text only", "LSCR", 44, {{"EDID", z("TextOnly")}, lsub("DESC", "Tip")}});
        // DNAM 1 is read back as the flags "Message Box" and TNAM 5 as Display Time 5; the two
        // ITXT buttons hold a condition between them.
        v.push_back({"MESG", "MESG", 44, {
            {"EDID", z("Message")}, lsub("DESC", "Body"), lsub("FULL", "Title"), {"INAM", fid(0)}, {"QNAM", fid(0)},
            {"DNAM", le32(1)}, {"TNAM", le32(5)}, lsub("ITXT", "OK"), {"CTDA", ctda(0, 0)}, {"CIS1", z("Var1")}, {"CIS2", z("Var2")}, lsub("ITXT", "Cancel")}});
        // A quest with dialogue and event conditions, one stage with a log entry and old script
        // block, one objective, and two aliases, each alias closed by ALED. ANAM 3 comes before
        // the aliases, and the last NNAM after them.
        v.push_back({"QUST", "QUST", 44, {
            {"EDID", z("Quest")}, {"VMAD", vmad_quest()}, lsub("FULL", "The Quest"),
            {"DNAM", cat({le16(0x0101), u8s({60, 0}), zeros(4), le32(6)})}, {"ENAM", orvex::test::str("SCPT")},
            {"QTGL", fid(0)}, {"FLTR", z("Folder\\Quests")}, {"CTDA", ctda(0, 0)}, {"CIS1", z("a")},
            {"CIS2", z("b")}, {"NEXT", Bytes{}}, {"CTDA", ctda(0, 0)}, {"CIS1", z("Var1")}, {"CIS2", z("Var2")}, {"INDX", cat({le16(10), u8s({0x02, 0})})},
            {"QSDT", u8s({1})}, {"CTDA", ctda(0, 0)}, {"CIS1", z("Var1")}, {"CIS2", z("Var2")}, lsub("CNAM", "A log entry"), {"NAM0", fid(0)},
            {"SCHR", zeros(20)}, {"SCDA", hex("1d00")}, {"SCTX", z("scn Stage")}, {"QNAM", fid(0)}, {"SCRO", fid(0)},
            {"QOBJ", le16(10)}, {"FNAM", le32(1)}, lsub("NNAM", "Find the thing"),
            {"QSTA", cat({le32(2), le32(0)})}, {"CTDA", ctda(0, 0)}, {"CIS1", z("Var1")}, {"CIS2", z("Var2")}, {"ANAM", le32(3)},
            // A reference alias with every fill kind and list, then a location alias.
            {"ALST", le32(0)}, {"ALID", z("Hero")}, {"FNAM", le32(0x00000001)}, {"ALFI", le32(0)}, {"ALFL", fid(0)},
            {"ALFR", fid(0)}, {"ALUA", fid(0)}, {"ALFA", le32(1)}, {"KNAM", fid(0)}, {"ALRT", fid(0)}, {"ALEQ", fid(0)},
            {"ALEA", le32(2)}, {"ALCO", fid(0)}, {"ALCA", le32(0)}, {"ALCL", le32(1)}, {"ALNA", le32(1)},
            {"ALNT", le32(0)}, {"ALFE", orvex::test::str("KILL")}, {"ALFD", orvex::test::str("VICT")},
            {"CTDA", ctda(0x02, 1, 2)}, {"CIS1", z("Var1")}, {"CIS2", z("Var2")}, {"KSIZ", le32(1)}, {"KWDA", fid(0)}, {"COCT", le32(1)},
            {"CNTO", cat({fid(0x00000816), le32(3)})}, {"COED", zeros(12)}, {"SPOR", fid(0)}, {"OCOR", fid(0)},
            {"GWOR", fid(0)}, {"ECOR", fid(0)}, {"ALDN", fid(0)}, {"ALSP", fid(0)}, {"ALFC", fid(0)},
            {"ALPC", fid(0)}, {"VTCK", fid(0)}, {"ALED", Bytes{}},
            {"ALLS", le32(1)}, {"ALID", z("Place")}, {"FNAM", le32(0)}, {"ALFI", le32(0)}, {"ALFL", fid(0)},
            {"ALFA", le32(0)}, {"KNAM", fid(0)}, {"ALEQ", fid(0)}, {"ALEA", le32(0)},
            {"ALFE", orvex::test::str("CLRL")}, {"ALFD", orvex::test::str("LOC1")}, {"CTDA", ctda(0, 0)}, {"CIS1", z("Var1")}, {"CIS2", z("Var2")},
            {"KSIZ", le32(1)}, {"KWDA", fid(0)}, {"COCT", le32(1)}, {"CNTO", cat({fid(0), le32(1)})},
            {"COED", zeros(12)}, {"VTCK", fid(0)}, {"ALED", Bytes{}}, lsub("NNAM", "What the quest is about")}});
        // A quest's scripts without a fragment section.
        v.push_back({"QUST scripts only", "QUST", 44, {{"EDID", z("Plain")}, {"VMAD", vmad_plain()},
                                                        {"DNAM", zeros(12)}, {"NEXT", Bytes{}}, {"ANAM", le32(0)}}});
        // The subrecords in the official editor's order, every old script block complete.
        const std::vector<Sub> old_script = {{"SCHR", zeros(20)}, {"SCDA", hex("1d00")}, {"SCTX", z("scn S")},
                                             {"QNAM", fid(0)}, {"SCRO", fid(0)}};
        // A scene with one phase: its start and completion conditions, then the old-script blocks
        // and actions appended below in the order the lambda calls and push_backs run.
        std::vector<Sub> scene = {
            {"EDID", z("Scene")}, {"VMAD", vmad_scene()}, {"FNAM", le32(0x0C)},
            {"HNAM", Bytes{}}, {"NAM0", z("Phase1")}, {"CTDA", ctda(0, 0)}, {"CIS1", z("a")}, {"CIS2", z("b")},
            {"NEXT", Bytes{}}, {"CTDA", ctda(0, 0)}, {"CIS1", z("Var1")}, {"CIS2", z("Var2")}};
        // Captures scene by reference and appends one five-subrecord old-script block each time it
        // is called.
        const auto with_old_script = [&] { scene.insert(scene.end(), old_script.begin(), old_script.end()); };
        // Six blocks go in below, one after each phase and action boundary.
        with_old_script();
        scene.push_back({"NEXT", Bytes{}});
        with_old_script();
        // One action; the HTID of −1 is written as 0xFFFFFFFF.
        for (auto& sub : std::vector<Sub>{
                 {"WNAM", le32(350)}, {"HNAM", Bytes{}}, {"ALID", le32(0)}, {"LNAM", le32(1)}, {"DNAM", le32(2)},
                 {"ANAM", le16(0)}, {"NAM0", z("Say hello")}, {"ALID", le32(0)}, {"LNAM", zeros(4)}, {"INAM", le32(1)},
                 {"FNAM", le32(0)}, {"SNAM", le32(0)}, {"ENAM", le32(0)}, {"SNAM", lef32(0.0f)}, {"PNAM", fid(0)},
                 {"DATA", fid(0x00000817)}, {"HTID", le32(std::uint32_t(-1))}, {"DMAX", lef32(10.0f)},
                 {"DMIN", lef32(1.0f)}, {"DEMO", le32(0)}, {"DEVA", le32(50)}})
            scene.push_back(std::move(sub));
        // After the action block, an empty ANAM, then a NEXT, each followed by its own script
        // block.
        with_old_script();
        scene.push_back({"ANAM", Bytes{}});
        with_old_script();
        scene.push_back({"NEXT", Bytes{}});
        with_old_script();
        // PNAM 0x818 is read back as Quest 00000818, and INAM 2 as Last Action Index 2.
        for (auto& sub : std::vector<Sub>{{"PNAM", fid(0x00000818)}, {"INAM", le32(2)}, {"VNAM", zeros(16)},
                                          {"CTDA", ctda(0, 0)}, {"CIS1", z("Var1")}, {"CIS2", z("Var2")}})
            scene.push_back(std::move(sub));
        // The SCEN fixture with all its phases, actions and script blocks.
        v.push_back({"SCEN", "SCEN", 44, scene});
        // A timer action, and the quest right after the last action.
        v.push_back({"SCEN timer", "SCEN", 44, {
            {"EDID", z("Timer")}, {"FNAM", le32(0)}, {"ANAM", le16(2)}, {"NAM0", z("Wait")}, {"ALID", le32(0)},
            {"INAM", le32(1)}, {"SNAM", le32(0)}, {"ENAM", le32(0)}, {"SNAM", lef32(5.0f)}, {"ANAM", Bytes{}},
            {"PNAM", fid(0x00000818)}, {"INAM", le32(1)}, {"VNAM", zeros(16)}}});
        // Only the VMAD with a perk fragment section, a description and a 5-byte DATA.
        v.push_back({"PERK fragments", "PERK", 44, {
            {"EDID", z("Perk")}, {"VMAD", vmad_perk()}, lsub("DESC", "A perk"), {"DATA", zeros(5)}}});
        // Full model data in the form-version-40 layout.
        v.push_back({"CAMS", "CAMS", 44, {
            {"EDID", z("Shot")}, {"MODL", z("cam.nif")}, {"MODT", modt_headers()},
            {"MODS", cat({le32(1), le32(5), orvex::test::str("Shape"), fid(0), le32(0)})}, {"DATA", zeros(44)},
            {"MNAM", fid(0)}}});
        // Model information in the form version 38/39 layout, malformed, and empty.
        v.push_back({"CAMS textures only", "CAMS", 39, {{"EDID", z("Old")}, {"MODL", z("cam.nif")},
                                                         {"MODT", modt_textures_only()}, {"DATA", zeros(40)}}});
        // A 2-byte MODT that fits no layout, read back as "<Invalid Model Information> {Data:
        // 0x0102}".
        v.push_back({"CAMS invalid model", "CAMS", 44, {{"EDID", z("Bad")}, {"MODL", z("cam.nif")},
                                                         {"MODT", hex("0102")}, {"DATA", zeros(44)}}});
        // An empty MODT, read back as "absent".
        v.push_back({"CAMS empty model", "CAMS", 44, {{"EDID", z("Empty")}, {"MODL", z("cam.nif")},
                                                       {"MODT", Bytes{}}, {"DATA", zeros(44)}}});
        // One condition with its CIS1 and CIS2, two related-path FormIDs, and SNAM twice.
        v.push_back({"CPTH", "CPTH", 44, {{"EDID", z("Path")}, {"CTDA", ctda(0, 0)}, {"CIS1", z("Var1")}, {"CIS2", z("Var2")}, {"ANAM", cat({fid(0), fid(0)})},
                                          {"DATA", u8s({1})}, {"SNAM", fid(0)}, {"SNAM", fid(0)}}});
        // A condition with its CIS1 and CIS2, behaviour and event names, related idles and a
        // 6-byte DATA.
        v.push_back({"IDLE", "IDLE", 44, {{"EDID", z("Idle")}, {"CTDA", ctda(0, 0)}, {"CIS1", z("Var1")}, {"CIS2", z("Var2")}, {"DNAM", z("Actors\\Character")},
                                          {"ENAM", z("IdleStart")}, {"ANAM", cat({fid(0), fid(0)})},
                                          {"DATA", cat({u8s({1, 2, 0x01, 0}), le16(30)})}}});
        // One idle marker with one of each IDL subrecord.
        v.push_back({"IDLM", "IDLM", 44, {{"EDID", z("Marker")}, {"OBND", zeros(12)}, {"IDLF", u8s({1})},
                                          {"IDLC", u8s({2})}, {"IDLT", lef32(5.0f)}, {"IDLA", cat({fid(0), fid(0)})}}});
        // Four data inputs whose CNAM differs in size and type; the table reads them as "<Bool>
        // True", "<Int> -5", "<Float> 256" and "<Unknown> 0x0A0B", so the 2-byte CNAM under
        // "Location" falls to the unknown variant. Then the procedure tree and the three POBA,
        // POEA and POCA blocks, each with its script block.
        v.push_back({"PACK", "PACK", 44, {
            {"EDID", z("Package")}, {"VMAD", vmad_package()}, {"PKDT", zeros(12)}, {"PSDT", zeros(12)},
            {"CTDA", ctda(0, 0)}, {"CIS1", z("a")}, {"CIS2", z("b")}, {"IDLB", le32(0)}, {"IDLF", u8s({1})}, {"IDLC", u8s({1})},
            {"IDLT", lef32(1.0f)}, {"IDLA", fid(0)}, {"CNAM", fid(0)}, {"QNAM", fid(0)},
            {"PKCU", cat({le32(4), fid(0), le32(0)})},
            {"ANAM", z("Bool")}, {"CNAM", u8s({1})}, {"ANAM", z("Int")}, {"CNAM", le32(std::uint32_t(-5))},
            {"ANAM", z("Float")}, {"CNAM", lef32(256.0f)}, {"ANAM", z("Location")}, {"CNAM", hex("0a0b")},
            {"PLDT", cat({le32(1), fid(0x00000819), le32(0)})}, {"ANAM", z("TargetSelector")},
            {"PTDA", cat({le32(0), fid(0), le32(1)})}, {"ANAM", z("Topic")}, {"PDTO", zeros(8)}, {"PDTO", zeros(8)}, {"TPIC", Bytes{}},
            {"UNAM", u8s({0})}, {"UNAM", u8s({1})}, {"XNAM", u8s({0})},
            {"ANAM", z("Procedure")}, {"CITC", le32(1)}, {"CTDA", ctda(0, 0)}, {"CIS1", z("Var1")}, {"CIS2", z("Var2")}, {"PRCB", zeros(8)},
            {"PNAM", z("Travel")}, {"FNAM", zeros(4)}, {"PKC2", u8s({0})}, {"PFO2", zeros(16)}, {"PFOR", zeros(4)},
            {"UNAM", u8s({0})}, {"BNAM", z("Destination")}, {"PNAM", le32(1)},
            {"POBA", Bytes{}}, {"INAM", fid(0)}, {"SCHR", zeros(20)}, {"SCDA", hex("1d00")}, {"SCTX", z("scn P")},
            {"QNAM", fid(0)}, {"SCRO", fid(0)}, {"TNAM", fid(0)}, {"PDTO", zeros(8)}, {"PDTO", zeros(8)},
            {"POEA", Bytes{}}, {"INAM", fid(0)}, {"SCHR", zeros(20)}, {"SCDA", hex("1d00")}, {"SCTX", z("scn P")},
            {"QNAM", fid(0)}, {"SCRO", fid(0)}, {"TNAM", fid(0)}, {"PDTO", zeros(8)},
            {"POCA", Bytes{}}, {"INAM", fid(0)}, {"SCHR", zeros(20)}, {"SCDA", hex("1d00")}, {"SCTX", z("scn P")},
            {"QNAM", fid(0)}, {"SCRO", fid(0)}, {"TNAM", fid(0)}, {"PDTO", cat({le32(1), orvex::test::str("HELO")})}}});
        // The three story-manager node types share the node subrecords; SMEN and SMQN add their
        // own after them.
        for (const char* sig : {"SMBN", "SMEN", "SMQN"}) {
            // One child count of 1 with one condition and its CIS1 and CIS2.
            RecordFixture s{sig, sig, 44, {{"EDID", z("Node")}, {"PNAM", fid(0)}, {"SNAM", fid(0)}, {"CITC", le32(1)},
                                  {"CTDA", ctda(0, 0)}, {"CIS1", z("a")}, {"CIS2", z("b")}, {"DNAM", le32(0)},
                                  {"XNAM", le32(1)}}};
            // The event node's event type "KILL".
            if (s.signature == "SMEN") s.subs.push_back({"ENAM", orvex::test::str("KILL")});
            // The quest node's five extra subrecords, appended after XNAM.
            if (s.signature == "SMQN")
                for (auto& m : std::vector<Sub>{{"MNAM", le32(2)}, {"QNAM", le32(1)}, {"NNAM", fid(0)}, {"FNAM", le32(0)},
                                                {"RNAM", lef32(24.0f)}})
                    s.subs.push_back(m);
            // Pushed by copy, since s is rebuilt on every pass of the loop.
            v.push_back(s);
        }
        // The first child of a node has no previous sibling.
        v.push_back({"SMQN first child", "SMQN", 44, {{"PNAM", fid(0)}, {"CITC", le32(0)}, {"DNAM", le32(0)},
                                                      {"XNAM", le32(1)}, {"QNAM", le32(0)}}});
        // Form version 31; SCHR's five words, SCDA, SCTX, one each of QNAM and SCRO, and SCRV 1.
        v.push_back({"SCPT", "SCPT", 31, {{"EDID", z("OldScript")}, {"SCHR", cat({le32(0), le32(2), le32(2), le32(0), le32(0x10000)})},
                                          {"SCDA", hex("1d00")}, {"SCTX", orvex::test::str("scn OldScript")},
                                          {"QNAM", fid(0)}, {"SCRO", fid(0)}, {"SCRV", le32(1)}}});
        // HEDR's third word 0x900 is read back as Next Object ID 2304. This header is an ordinary
        // record inside the written plugin, at FormID 0x800 + its index, like every other fixture.
        v.push_back({"TES4", "TES4", 44, {
            {"HEDR", cat({lef32(1.71f), le32(12), le32(0x00000900)})}, {"OFST", zeros(12)}, {"CNAM", z("Author")},
            {"SNAM", z("Description")}, {"MAST", z("Skyrim.esm")}, {"DATA", zeros(8)}, {"ONAM", fid(0x00000014)},
            {"INTV", le32(7)}, {"INCC", le32(0)}}});
        // The list's order is final here, and each record's FormID follows it.
        return v;
    }();
    return all;
}

// ---- Writing and reading back ------------------------------------------------------------------

struct Context {
    // Each handle is freed right after the next one is made from it: catalog, then package, then
    // context. Only the context is kept.
    Context() {
        OrvexSchemaCatalog* catalog = orvex_schema_catalog_embedded();
        OrvexSchemaPackage* package = orvex_schema_catalog_package(catalog, ORVEX_GAME_SKYRIM_SE);
        orvex_schema_catalog_free(catalog);
        context = orvex_semantic_context_new(package);
        orvex_schema_package_free(package);
    }
    // Frees only the semantic context.
    ~Context() { orvex_semantic_context_free(context); }
    // Stays null when creation fails; each test asserts it before use.
    OrvexSemanticContext* context = nullptr;
};

// The specs written with the library's writer into one plugin, one top-level group per record
// type, record i with FormID 0x800 + i; opened again from the written bytes.
class WrittenPlugin {
public:
    // Writes every spec into one plugin, in plain or localized form, then reopens the written
    // bytes, so every decode goes through a full write and read.
    WrittenPlugin(const std::vector<RecordFixture>& specs, bool localized) {
        // Version 1.71, the value HEDR in the TES4 fixture also carries.
        OrvexPluginWriter* writer = orvex_plugin_writer_new(ORVEX_GAME_SKYRIM_SE, 1.71f);
        // Decides whether the localized forms of lsub subrecords are written; the read side is
        // told separately through the views' localized argument.
        orvex_plugin_writer_set_localized(writer, localized);
        // One group per record type, found by signature; std::map would visit them sorted, so
        // order keeps the order in which types first appear.
        std::map<std::string, OrvexWritableGroup*> groups;
        std::vector<std::string> order;
        for (std::size_t i = 0; i < specs.size(); ++i) {
            const RecordFixture& spec = specs[i];
            // The writer takes the four signature bytes as a raw pointer; signature always holds
            // exactly four.
            const auto* sig = reinterpret_cast<const std::uint8_t*>(spec.signature.data());
            // Record i gets FormID 0x800 + i, so the fixture at index 5 is FormID 0x805; record(i)
            // finds it the same way.
            OrvexWritableRecord* r = orvex_writable_record_new(sig, 0, 0x800 + std::uint32_t(i), spec.form_version);
            for (const Sub& s : spec.subs) {
                // Only subrecords made by lsub have a localized form; every other subrecord writes
                // data in both passes.
                const Bytes& data = localized && s.localized ? *s.localized : s.data;
                // An empty payload still passes a non-null pointer with length 0, here to a static
                // zero byte, so no null pointer reaches the writer.
                static const std::uint8_t none = 0;
                EXPECT_EQ(orvex_writable_record_add_subrecord(r, reinterpret_cast<const std::uint8_t*>(s.sig.data()),
                                                              data.empty() ? &none : data.data(), data.size()),
                          0);
            }
            // operator[] puts a null entry in for a new type, which the next line turns into a
            // group.
            auto& g = groups[spec.signature];
            if (g == nullptr) {
                // Created once per type, on the first spec of that type.
                g = orvex_writable_group_new(sig, 0);
                order.push_back(spec.signature);
            }
            // Every record of a type goes into that type's one group, in spec order.
            EXPECT_EQ(orvex_writable_group_add_record(g, r), 0) << orvex_last_error();
        }
        // Groups are added in first-seen order, not the map's sorted order.
        for (const auto& sig : order) EXPECT_EQ(orvex_plugin_writer_add_group(writer, groups[sig]), 0);
        std::size_t len = 0;
        // len receives the byte count of the written plugin.
        std::uint8_t* bytes = orvex_plugin_writer_write_to_bytes(writer, &len);
        orvex_plugin_writer_free(writer);
        // A failed write leaves bytes null; the check records it without stopping the constructor.
        EXPECT_NE(bytes, nullptr) << orvex_last_error();
        // The plugin is opened from the written bytes and those bytes are freed right after, so
        // the plugin is read only through this handle.
        plugin = orvex_plugin_open_from_bytes(bytes, len, ORVEX_GAME_SKYRIM_SE);
        orvex_bytes_free(bytes, len);
        EXPECT_NE(plugin, nullptr) << orvex_last_error();
    }
    // Frees the plugin, which every OrvexRecord from record() points into, so those records are
    // used only while this object lives.
    ~WrittenPlugin() { orvex_plugin_free(plugin); }
    // Null when no record has that FormID.
    const OrvexRecord* record(std::size_t i) const { return orvex_plugin_find_record(plugin, 0x800 + std::uint32_t(i)); }

    // Null when the written bytes could not be opened; the test asserts on it.
    OrvexPlugin* plugin = nullptr;
};

// The problems of one decoded record: a failed view, a field of unknown or out-of-place origin,
// a grammar or decoding finding of validation.
std::vector<std::string> problems(const OrvexSemanticContext* context, const OrvexRecord* record, bool localized) {
    // Collects problem texts; an empty result means the record decoded and validated cleanly.
    std::vector<std::string> out;
    // The view decodes the record under the package, reading localizable texts as string ids when
    // localized is true.
    OrvexRecordView* view = orvex_record_view_new(context, record, localized);
    // A record that cannot be viewed yields one problem, the library's last error, and is not
    // validated.
    if (view == nullptr) return {orvex_last_error()};
    for (std::size_t i = 0; i < orvex_record_view_field_count(view); ++i) {
        OrvexFieldMetadata meta;
        orvex_record_view_field_metadata(view, i, &meta);
        // A field whose origin is 1 or 2 is counted as a problem by its schema path.
        if (meta.origin == 1 || meta.origin == 2) out.push_back(std::string("field ") + meta.path);
    }
    // The view is freed before validation, which works from the record alone.
    orvex_record_view_free(view);
    // A null report yields the last error as the only problem.
    char* report = orvex_semantic_validate_json(context, record, localized, 0);
    if (report == nullptr) return {orvex_last_error()};
    const auto doc = nlohmann::json::parse(report);
    for (const auto& d : doc["diagnostics"]) {
        const auto code = d["code"].get<std::string>();
        // Only these four codes count as problems; other findings of validation, warnings
        // included, are ignored.
        if (code == "missing_required" || code == "invalid_order" || code == "invalid_payload" || code == "unknown_subrecord")
            out.push_back(code + ": " + d["message"].get<std::string>());
    }
    // The report string is freed only after its JSON has been parsed.
    orvex_string_free(report);
    return out;
}

// A value as text: numbers in decimal (floats shortest), FormIDs and bytes in hex, an
// enumeration by its name, flags by their names, structs and arrays in braces and brackets.
std::string render(const OrvexFieldValue& v);

// Renders named members as "{name: value, name: value}", each member through render.
std::string render_entries(const OrvexFieldEntries* entries) {
    std::string out = "{";
    for (std::size_t i = 0; i < orvex_field_entries_len(entries); ++i) {
        const OrvexNamedField* f = orvex_field_entries_get(entries, i);
        out += (i ? ", " : "") + std::string(f->name) + ": " + render(f->value);
    }
    return out + "}";
}

// Renders one value as the value table expects: 12.5 as "12.5", FormID 0x123 as "00000123", bytes
// 0x0A, 0x0B as "0x0A0B", a struct as "{X: 0.5, Y: 0.25}".
std::string render(const OrvexFieldValue& v) {
    // 64 bytes is enough for any %g, %08X or %02X text below.
    char buf[64];
    switch (v.tag) {
        // Signed integers in decimal, so −7 stays "-7".
        case ORVEX_FIELD_INT: return std::to_string(v.payload.int_value);
        case ORVEX_FIELD_UINT: return std::to_string(v.payload.uint_value);
        // %g keeps at most six significant digits and drops trailing zeros, so 256.0 renders "256"
        // and 2.5 "2.5".
        case ORVEX_FIELD_FLOAT: std::snprintf(buf, sizeof buf, "%g", v.payload.float_value); return buf;
        // Strings are quoted, which the value table relies on for entries like "\"Hello\"".
        case ORVEX_FIELD_STRING: return std::string("\"") + v.payload.string_value + "\"";
        case ORVEX_FIELD_FORM_ID:
        // Both FormID kinds print the ID as eight upper-case hex digits; the signatures of the
        // second kind are not shown.
        case ORVEX_FIELD_FORM_ID_WITH_SIGNATURES: std::snprintf(buf, sizeof buf, "%08X", v.payload.form_id.form_id); return buf;
        // Bytes print as "0x" followed by two upper-case hex digits per byte; an empty array
        // prints as "0x" alone.
        case ORVEX_FIELD_BYTES: {
            std::string out = "0x";
            for (std::uint64_t i = 0; i < v.payload.bytes.len; ++i) {
                std::snprintf(buf, sizeof buf, "%02X", v.payload.bytes.data[i]);
                out += buf;
            }
            return out;
        }
        case ORVEX_FIELD_ENUM:
            // The enumeration's name when it has one, otherwise its number, so an unnamed value
            // still renders.
            return v.payload.enum_value.name ? v.payload.enum_value.name : std::to_string(v.payload.enum_value.value);
        // Set flags are joined with " | " in the order the library lists them.
        case ORVEX_FIELD_FLAGS: {
            std::string out;
            for (std::uint64_t i = 0; i < v.payload.flags.name_count; ++i) out += (i ? " | " : "") + std::string(v.payload.flags.names[i]);
            // With no named flags the raw bits are printed in decimal, so a zero flag set renders
            // "0".
            return out.empty() ? std::to_string(v.payload.flags.bits) : out;
        }
        // Structs recurse through render_entries.
        case ORVEX_FIELD_STRUCT: return render_entries(v.payload.entries);
        // Arrays render as "[a, b]", each element through render, so nested arrays nest brackets
        // as in the OFST row.
        case ORVEX_FIELD_ARRAY: {
            std::string out = "[";
            for (std::size_t i = 0; i < orvex_field_values_len(v.payload.values); ++i)
                out += (i ? ", " : "") + render(*orvex_field_values_get(v.payload.values, i));
            return out + "]";
        }
        // A field the schema has but the record lacks, such as an empty MODT.
        case ORVEX_FIELD_ABSENT: return "absent";
        // Any tag this switch does not know renders "?", which fails any comparison against a real
        // value.
        default: return "?";
    }
}

// Every field and struct member of a view with its schema path, in file order, depth first; a
// union member's text starts with the variant that produced it, in angle brackets.
void collect(const OrvexFieldEntries* entries, std::vector<std::pair<std::string, std::string>>& out);

// Adds the field itself first and then, for a struct, its members, so a parent always comes before
// its children.
void collect_value(const OrvexFieldMetadata& meta, const OrvexFieldValue& v, std::vector<std::pair<std::string, std::string>>& out) {
    std::string text = render(v);
    // Set only for a value chosen among variants; the text after its last ':' names the chosen
    // variant.
    if (meta.effective_path) {
        std::string variant = meta.effective_path;
        // A path ending in "/2:Bool" gives "Bool", so the text becomes "<Bool> True". With no ':'
        // at all, rfind returns npos and npos + 1 wraps to 0, keeping the whole path.
        variant = variant.substr(variant.rfind(':') + 1);
        text = "<" + variant + "> " + text;
    }
    // Paired with the schema path, not the effective one, so every variant of a union is found
    // under one path.
    out.emplace_back(meta.path, text);
    // A struct's members are added after it under their own paths.
    if (v.tag == ORVEX_FIELD_STRUCT) collect(v.payload.entries, out);
    if (v.tag == ORVEX_FIELD_ARRAY)
        for (std::size_t i = 0; i < orvex_field_values_len(v.payload.values); ++i) {
            const OrvexFieldValue* item = orvex_field_values_get(v.payload.values, i);
            // Only struct elements are walked; scalar elements and nested arrays appear only
            // inside their array's rendered text.
            if (item->tag == ORVEX_FIELD_STRUCT) collect(item->payload.entries, out);
        }
}

// Visits every member in order, passing each member's own metadata so variants nested in structs
// are marked too.
void collect(const OrvexFieldEntries* entries, std::vector<std::pair<std::string, std::string>>& out) {
    for (std::size_t i = 0; i < orvex_field_entries_len(entries); ++i) {
        OrvexFieldMetadata meta;
        orvex_field_entries_metadata(entries, i, &meta);
        collect_value(meta, orvex_field_entries_get(entries, i)->value, out);
    }
}

// Flattens a whole record into path and text pairs in file order, depth first.
std::vector<std::pair<std::string, std::string>> values_of(const OrvexSemanticContext* context, const OrvexRecord* record,
                                                           bool localized) {
    std::vector<std::pair<std::string, std::string>> out;
    OrvexRecordView* view = orvex_record_view_new(context, record, localized);
    // A record that cannot be viewed gives an empty list, so every value_at lookup for it returns
    // "missing".
    if (view == nullptr) return out;
    for (std::size_t i = 0; i < orvex_record_view_field_count(view); ++i) {
        OrvexFieldMetadata meta;
        orvex_record_view_field_metadata(view, i, &meta);
        collect_value(meta, orvex_record_view_field_get(view, i)->value, out);
    }
    orvex_record_view_free(view);
    return out;
}

// The text of the n-th value at `path` (0 the first), or "missing".
std::string value_at(const std::vector<std::pair<std::string, std::string>>& values, const std::string& path, int n = 0) {
    // n counts down on each match, so n = 2 returns the third value at path; other paths do not
    // use up n.
    for (const auto& [p, text] : values)
        if (p == path && n-- == 0) return text;
    // Returned when path has fewer than n + 1 values, which fails any row expecting a real value.
    return "missing";
}

// Finds a fixture's position by label, the same index that picks its FormID and its decoded
// values.
std::size_t index_of(const std::vector<RecordFixture>& specs, const std::string& label) {
    for (std::size_t i = 0; i < specs.size(); ++i)
        if (specs[i].label == label) return i;
    // An unknown label records a failure and falls back to index 0, so a mistyped label gives a
    // wrong comparison instead of a crash.
    ADD_FAILURE() << "no record spec " << label;
    return 0;
}

TEST(SkyrimSeWrittenRecords, EveryRecordDecodesCleanLocalizedAndNot) {
    // One context decodes and validates both plugins.
    Context c;
    ASSERT_NE(c.context, nullptr) << orvex_last_error();
    const auto& all = specs();
    // Both passes write the same specs, so a fixture that decodes only in plain or only in
    // localized form fails.
    for (bool localized : {false, true}) {
        // The plugin is rewritten and reopened on each pass and freed when the pass ends.
        WrittenPlugin p(all, localized);
        ASSERT_NE(p.plugin, nullptr);
        for (std::size_t i = 0; i < all.size(); ++i) {
            const OrvexRecord* r = p.record(i);
            // A record missing from the reopened plugin stops the test, since nothing later can
            // check it.
            ASSERT_NE(r, nullptr) << all[i].label;
            // Each problem is reported with the fixture's label and pass, and the loop continues
            // with the rest.
            for (const auto& why : problems(c.context, r, localized))
                ADD_FAILURE() << all[i].label << (localized ? " (localized)" : "") << ": " << why;
        }
    }
}


// The decoded values of the written records, as the value table reads them.
struct Decoded {
    // Writes and decodes both plugins once; the values are kept as text, so nothing refers to a
    // plugin after it is freed at the end of each pass.
    Decoded() {
        // The same list, in the same order, that the value table's labels are looked up in.
        const auto& all = specs();
        for (bool localized : {false, true}) {
            WrittenPlugin p(all, localized);
            for (std::size_t i = 0; i < all.size(); ++i)
                values[localized].push_back(values_of(c.context, p.record(i), localized));
        }
    }
    // The decoded values of the fixture named label in either pass; an unknown label falls back to
    // index 0 through index_of.
    const std::vector<std::pair<std::string, std::string>>& of(const std::string& label, bool localized = false) const {
        return values[localized][index_of(specs(), label)];
    }
    // Members are built before the constructor body runs, so this context is ready when the body
    // decodes.
    Context c;
    // Indexed by the localized flag, then by fixture index.
    std::vector<std::vector<std::pair<std::string, std::string>>> values[2];
};

// Built on first use and shared, so the plugins are written and decoded only once for all the
// tests that read values.
const Decoded& decoded() {
    static const Decoded d;
    return d;
}

TEST(SkyrimSeWrittenRecords, ValuesReadAsWritten) {
    // The property values of the quest's own script; occurrence n is the n-th property that
    // scripts_of_every_property_type writes.
    const std::string vmad = "QUST/1:Virtual Machine Adapter/payload/2:Scripts/element/2:Properties/element/3:Value";
    // Combined with a record type, it reaches that record's fragment section, whose variant is
    // named after the type.
    const std::string fragments = "/1:Virtual Machine Adapter/payload/3:Script Fragments";
    // The form-version-40 model information of the CAMS fixture.
    const std::string model = "CAMS/1:Model/1:Model Information/payload";
    // The package's data input values; each occurrence is one ANAM and CNAM pair.
    const std::string input = "PACK/9:Package Data/0:Data Input Values/repeat/0:Value/1:Value";
    // One expected value: fixture label, path, which value at that path, rendered text, and pass.
    struct Row {
        const char* record;
        std::string path;
        int occurrence;
        std::string value;
        // Every row here reads the plain pass; the localized check follows the loop.
        bool localized = false;
    };
    // Each row names a fixture, a path and an occurrence, and the text that value must render as;
    // the fixtures' comments trace where each written value comes from.
    const std::vector<Row> rows = {
        {"CELL", "CELL/2:Flags/payload/0:Flags", 0, "Is Interior Cell | Has Water"},
        {"CELL", "CELL/9:Water Height", 0, "12.5"},
        {"CELL short", "CELL/2:Flags/payload/0:Flags", 0, "Is Interior Cell"},
        {"CLMT", "CLMT/5:Timing/payload/0:Sunrise/0:Begin", 0, "36"},
        {"CLMT", "CLMT/5:Timing/payload/3:Moons and Phase Length", 0, "195"},
        {"IMAD", "IMAD/1:Data/payload/1:Duration", 0, "2"},
        {"IMAD", "IMAD/1:Data/payload/2:Key Counts/43:Blur Radius", 0, "1"},
        {"IMAD", "IMAD/1:Data/payload/4:Radial Blur Center", 0, "{X: 0.5, Y: 0.25}"},
        {"IMAD", "IMAD/1:Data/payload/8:DOF Flags", 0, "Use Target | Mode - Front"},
        {"IMAD", "IMAD/1:Data/payload/12:Motion Blur Strength Count", 0, "1"},
        {"LAND", "LAND/4:Layers/repeat/0:Quadrant Layers/0:Base Layer Header/payload/3:Layer", 0, "65535"},
        {"LAND", "LAND/4:Layers/repeat/0:Quadrant Layers/1:Alpha Layers/repeat/0:Alpha Layer/0:Alpha Layer Header/payload/3:Layer", 0, "1"},
        {"DIAL", "DIAL/5:Data/payload/2:Subtype", 0, "14"},
        {"DIAL", "DIAL/6:Subtype Name", 0, "1414747459"},
        {"INFO", "INFO/5:Previous INFO", 0, "00000123"},
        {"MESG", "MESG/5:Flags", 0, "Message Box"},
        {"MESG", "MESG/6:Display Time", 0, "5"},
        {"PACK", input, 0, "<Bool> True"},
        {"PACK", input, 1, "<Int> -5"},
        {"PACK", input, 2, "<Float> 256"},
        {"PACK", input, 3, "<Unknown> 0x0A0B"},
        {"REFR", "REFR/8:Room Portal (unused)", 0, "0x0102"},
        {"REFR", "REFR/37:Lock Data/payload/0:Level", 0, "50"},
        {"REFR", "REFR/39:Navmesh Door Link/payload/1:Teleport Marker Triangle", 0, "7"},
        {"REFR short", "REFR/37:Lock Data/payload/0:Level", 0, "255"},
        {"WRLD", "WRLD/1:Worldspace Data/18:Object Bounds Min/payload/0:X", 0, "-4096"},
        {"WRLD", "WRLD/2:Offset Data", 0, "[[10, 11, 12], [20, 21, 22]]"},
        {"TES4", "TES4/0:Header/payload/2:Next Object ID", 0, "2304"},
        {"ACHR VMAD v3", "ACHR/3:Reference Data/6:Linked References/repeat/0:Linked Reference", 0, "<Reference Only> {Reference: 00000802}"},
        {"WRLD short map", "WRLD/1:Worldspace Data/14:Map Data", 0,
         "{Usable Dimensions: {X: 0, Y: 0}, Cell Coordinates: {NW Cell: {X: 0, Y: 0}, SE Cell: {X: 0, Y: 0}}, Camera Data: absent}"},
        {"QUST scripts only", "QUST/1:Virtual Machine Adapter/payload/3:Script Fragments", 0, "absent"},
        {"SCEN", "SCEN/7:Quest", 0, "00000818"},
        {"SCEN", "SCEN/8:Last Action Index", 0, "2"},
        {"SCEN timer", "SCEN/5:Actions/repeat/0:Action/8:Timer Seconds", 0, "5"},
        {"SCEN timer", "SCEN/7:Quest", 0, "00000818"},
        {"REFR reordered", "REFR/37:Lock Data/payload/0:Level", 0, "25"},
        {"REFR reordered", "REFR/31:Scale", 0, "0.5"},
        {"REFR reordered", "REFR/20:Light Data/payload/0:FOV 90+-", 0, "0"},
        {"VOLI", "VOLI/1:Intensity", 0, "2"},
        {"VOLI", "VOLI/4:Green", 0, "255"},
        {"QUST", vmad, 0, "<Object v2> {Unused: 0x0000, Alias: -1, FormID: 00000014}"},
        {"QUST", vmad, 1, "<String> \"Hello\""},
        {"QUST", vmad, 2, "<Int32> -7"},
        {"QUST", vmad, 3, "<Float> 2.5"},
        {"QUST", vmad, 4, "<Bool> 1"},
        {"QUST", vmad, 6, "<Array of String> [\"one\", \"two\"]"},
        {"QUST", vmad, 7, "<Array of Int32> [1, 2, 3]"},
        {"QUST", vmad, 9, "<Array of Bool> [0, 1]"},
        {"INFO", "INFO" + fragments + "/variants/1:Info/2:File Name", 0, "\"TIF_Info\""},
        {"PACK", "PACK" + fragments + "/variants/2:Package/3:Fragments/element/2:Fragment Name", 2, "\"Fragment_2\""},
        {"PERK fragments", "PERK" + fragments + "/variants/3:Perk/2:Fragments/element/0:Fragment Index", 0, "4"},
        {"QUST", "QUST" + fragments + "/variants/4:Quest/3:Fragments/element/0:Quest Stage", 0, "20"},
        {"QUST", "QUST" + fragments + "/variants/4:Quest/4:Aliases/element/1:Alias Scripts/2:Scripts/element/0:Script Name", 0,
         "\"AliasScript\""},
        {"SCEN", "SCEN" + fragments + "/variants/5:Scene/4:Phase Fragments/element/4:Fragment Name", 0, "\"Fragment_Phase\""},
        {"ACHR VMAD v3", "ACHR/1:Virtual Machine Adapter/payload/2:Scripts/element/2:Properties/element/3:Value", 0,
         "<Object v1> {FormID: 00000014, Alias: 2, Unused: 0x0000}"},
        {"CAMS", model + "/variants/0:Model Information/1:Textures/element/0:File Hash", 0, "286331153"},
        {"CAMS", model + "/variants/0:Model Information/2:Addons", 0, "[7]"},
        {"CAMS", model + "/variants/0:Model Information/3:Materials/element/1:Extension", 0, "\"bgsm\""},
        {"CAMS textures only", "CAMS/1:Model/1:Model Information", 0, "<Textures (Form Version 38)> [{File Hash: 1431655765, Extension: \"dds?\", Folder Hash: 1717986918}]"},
        {"CAMS invalid model", "CAMS/1:Model/1:Model Information", 0, "<Invalid Model Information> {Data: 0x0102}"},
        {"CAMS empty model", "CAMS/1:Model/1:Model Information", 0, "absent"},
        {"DIAL", "DIAL/1:Name", 0, "\"What news?\""},
        // A rotation is read into one turn: -90 degrees is 270.
        {"ACHR", "ACHR/4:Position and Rotation/payload/1:Rotation/0:X", 0, "270"},
    };
    // A failing row reports its fixture, path and occurrence.
    for (const auto& row : rows)
        EXPECT_EQ(value_at(decoded().of(row.record, row.localized), row.path, row.occurrence), row.value)
            << row.record << " " << row.path << " #" << row.occurrence;

    // In a localized plugin a localizable text is its string id.
    const Sub& full = specs()[index_of(specs(), "DIAL")].subs[1];
    // Stops the test if the subrecord has no localized form, which only happens if it was not made
    // by lsub.
    ASSERT_TRUE(full.localized);
    // The four bytes of the string id written for this text.
    const auto& id = *full.localized;
    // Assembles the id from its four bytes, low byte first. The top byte is widened to uint32_t
    // before the shift by 24 so a byte of 0x80 or more cannot overflow an int.
    EXPECT_EQ(value_at(decoded().of("DIAL", true), "DIAL/1:Name"),
              std::to_string(id[0] | id[1] << 8 | id[2] << 16 | std::uint32_t(id[3]) << 24));
}

// Every parameter kind of the condition functions decodes as its own variant; "use aliases" and
// "use package data" switch an aliasable parameter; an unknown function's parameters stay raw.
TEST(SkyrimSeWrittenRecords, ConditionParametersTakeTheirFunctionsKinds) {
    // The INFO that holds one condition per case in condition_cases, then three more.
    const auto& values = decoded().of("INFO conditions");
    // Prefix of a condition's decoded members; the parameter and comparison paths are added to it.
    const std::string ctda = "INFO/10:Conditions/repeat/0:Condition/0:Condition Data/payload/";
    const auto& cases = condition_cases();
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto& c = cases[i];
        // Case i wrote the i-th CTDA, so its parameter is the i-th value at that path; each
        // condition has one Parameter #1 and one Parameter #2.
        const std::string text = value_at(values, ctda + (c.parameter == 1 ? "5:Parameter #1" : "6:Parameter #2"), int(i));
        // Compares only the "<variant>" prefix. A text with no '>' gives an empty prefix, since
        // npos + 1 wraps to 0, and the comparison fails.
        EXPECT_EQ(text.substr(0, text.find('>') + 1), std::string("<") + c.variant + ">")
            << "function " << c.function << " type " << int(c.type) << " parameter " << c.parameter;
    }
    // The condition written right after all the cases, the one against a global.
    const int global = int(cases.size());
    EXPECT_EQ(value_at(values, ctda + "2:Comparison Value", global), "<Global> 00000805");
    EXPECT_EQ(value_at(values, ctda + "7:Run On", global), "Reference");
    // global + 1 is the GetEventData condition, written last.
    EXPECT_EQ(value_at(values, ctda + "5:Parameter #1", global + 1), "<Event Function> 131079");
    EXPECT_EQ(value_at(values, ctda + "6:Parameter #2", global + 1), "<Event Data> 00000806");
    // This path is the CIS2 beside a condition, not the CTDA member; only function 53's condition
    // has one.
    EXPECT_EQ(value_at(values, "INFO/10:Conditions/repeat/0:Condition/2:Parameter #2"), "\"::counter_var\"");
    // The only CIS1 in the record, the one beside the global condition.
    EXPECT_EQ(value_at(values, "INFO/10:Conditions/repeat/0:Condition/1:Parameter #1"), "\"Param1\"");
}

// The subrecord node paths of a record definition, from the package's graph document; a
// subrecord's payload is not walked.
void subrecord_paths(const nlohmann::json& node, std::set<std::string>& out) {
    // Arrays and scalars are not nodes and contribute nothing on their own.
    if (!node.is_object()) return;
    // A subrecord node adds its path and stops, so subrecord nodes nested in its payload are never
    // collected.
    if (node.value("kind", "") == "subrecord") {
        out.insert(node["path"].get<std::string>());
        return;
    }
    // Every object member and every array element is searched, whatever its key, so subrecords in
    // groups and unions are found.
    for (const auto& [key, value] : node.items()) {
        if (value.is_array())
            for (const auto& child : value) subrecord_paths(child, out);
        else if (value.is_object())
            subrecord_paths(value, out);
    }
}

// Together the written records of a type fill every subrecord node of its definition.
TEST(SkyrimSeWrittenRecords, TheRecordsOfATypeFillEverySubrecordNode) {
    // The same handle order as Context: catalog, then package, then the graph read from the
    // package.
    OrvexSchemaCatalog* catalog = orvex_schema_catalog_embedded();
    OrvexSchemaPackage* package = orvex_schema_catalog_package(catalog, ORVEX_GAME_SKYRIM_SE);
    orvex_schema_catalog_free(catalog);
    char* graph = orvex_schema_package_graph_json(package);
    orvex_schema_package_free(package);
    ASSERT_NE(graph, nullptr) << orvex_last_error();
    const auto doc = nlohmann::json::parse(graph);
    // The graph text is freed once parsed; only the JSON document is used after this.
    orvex_string_free(graph);

    // For each record type, every schema path that any of its written fixtures decoded.
    std::map<std::string, std::set<std::string>> seen;
    const auto& all = specs();
    for (std::size_t i = 0; i < all.size(); ++i)
        for (const auto& [path, text] : decoded().of(all[i].label))
            if (path.find('/') != std::string::npos) seen[all[i].signature].insert(path);
    // Each record definition in the graph; its root's path is its signature.
    for (const auto& record : doc["records"]) {
        const std::string sig = record["root"]["path"].get<std::string>();
        // Types with no written fixture are skipped, and so is PERK.
        if (!seen.contains(sig) || sig == "PERK") continue;
        std::set<std::string> declared;
        // The declared subrecord paths of this type, matched against the decoded ones by exact
        // text.
        subrecord_paths(record["root"], declared);
        // A declared subrecord that no fixture of its type decoded fails with its path.
        for (const auto& path : declared)
            EXPECT_TRUE(seen[sig].contains(path)) << "no written record fills " << path;
    }
}

}  // namespace skyrim_se_world_cases
}  // namespace
