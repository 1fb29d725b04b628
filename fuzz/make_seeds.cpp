// Writes the seed inputs of every harness, made with the tests' builders, into
// <folder>/<harness>/gen-<name> (existing files of those names are replaced, others kept):
//
//   orvex_fuzz_seeds fuzz/seeds
//
// With --records, writes the records of real plugins as inputs of the record, editor and
// address harnesses instead (for a local fuzzing corpus; never into the project):
//
//   orvex_fuzz_seeds --records <out-folder> <plugin>...
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include <openssl/evp.h>

#include "archive_bytes.hpp"
#include "compile.hpp"
#include "harness.hpp"
#include "package_source.hpp"
#include "plugin_builder.hpp"
#include "string_table_builder.hpp"

namespace {

namespace fs = std::filesystem;
using namespace orvex::test;
using orvex::fuzz::Input;

// Each write replaces a file of the same name. written_ counts calls, not checked successes.
class SeedWriter {
public:
    explicit SeedWriter(fs::path root) : root_(std::move(root)) {}
    void write(const std::string& harness, const std::string& name, const Bytes& bytes) {
        const fs::path dir = root_ / harness;
        // The harness folder is created on demand for each write.
        fs::create_directories(dir);
        std::ofstream out(dir / name, std::ios::binary);
        out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        ++written_;
    }
    int written() const { return written_; }

private:
    fs::path root_;
    int written_ = 0;
};

// The prefix comes first: an options, game or mode byte that the harness reads before the payload.
Bytes with_prefix(std::initializer_list<std::uint8_t> prefix, const Bytes& rest) {
    Bytes out(prefix);
    append(out, rest);
    return out;
}

// ----- Plugins and records -----------------------------------------------------------------

RecordOptions at(std::uint32_t form_id, bool compress = false) {
    RecordOptions o;
    o.form_id = form_id;
    o.compress = compress;
    return o;
}

// A condition: GetIsID (72) == 1.0 on the subject, parameter 0x800.
Bytes condition() { return cat({u8s({0, 0, 0, 0}), lef32(1.0f), le16(72), le16(0), le32(0x800), le32(0), le32(0), le32(0), le32(0xFFFFFFFF)}); }

// Skyrim SE records of several shapes: plain values, structs, arrays with counts, unions,
// conditions, scripts, a compressed payload.
std::map<std::string, Bytes> skyrim_records() {
    // The builder functions used below come from the test headers included above.
    const Bytes bounds(12, 0);
    const Bytes script = cat({le16(5), le16(2), le16(1), le16(6), str("Script"), u8s({0}), le16(1), le16(4), str("Prop"), u8s({3, 1}),
                              le32(7)});
    std::map<std::string, Bytes> r;
    // Form IDs run upward from 0x800, one per record. The map is keyed by seed name, so iteration
    // goes in name order, not insertion order.
    r["weap"] = record("WEAP", {subrecord("EDID", zstr("IronSword")), subrecord("OBND", bounds), subrecord("FULL", zstr("Iron Sword")),
                                subrecord("KSIZ", le32(2)), subrecord("KWDA", cat({le32(0x1E717), le32(0xA8668)})),
                                subrecord("DATA", cat({le32(25), lef32(9.0f), le16(7)}))},
                       at(0x800));
    r["armo-compressed"] = record("ARMO", {subrecord("EDID", zstr("Hide")), subrecord("KSIZ", le32(2)),
                                           subrecord("KWDA", cat({le32(0x14), le32(0x15)}))},
                                  at(0x801, true));
    r["cont"] = record("CONT", {subrecord("EDID", zstr("Chest")), subrecord("OBND", bounds), subrecord("COCT", le32(2)),
                                subrecord("CNTO", cat({le32(0xF), le32(25)})), subrecord("CNTO", cat({le32(0xA), le32(1)})),
                                subrecord("DATA", cat({u8s({0}), lef32(0)}))},
                       at(0x802));
    r["mgef"] = record("MGEF", {subrecord("EDID", zstr("Fire")), subrecord("DATA", cat({le32(0x14), le32(7), le32(8), lef32(0.5f), le32(0)}))},
                       at(0x803));
    r["gmst-float"] = record("GMST", {subrecord("EDID", zstr("fX")), subrecord("DATA", lef32(1.5f))}, at(0x804));
    r["gmst-string"] = record("GMST", {subrecord("EDID", zstr("sName")), subrecord("DATA", zstr("Text"))}, at(0x805));
    r["cpth"] = record("CPTH", {subrecord("EDID", zstr("P")), subrecord("CTDA", condition()), subrecord("ANAM", Bytes(8, 0)),
                                subrecord("DATA", u8s({0}))},
                       at(0x806));
    r["perk"] = record("PERK", {subrecord("EDID", zstr("P")), subrecord("PRKE", Bytes{2, 0, 0}), subrecord("DATA", Bytes{0, 0, 2}),
                                subrecord("PRKC", Bytes{0}), subrecord("CTDA", condition()), subrecord("EPFT", Bytes{1}),
                                subrecord("EPFD", lef32(2.0f)), subrecord("PRKF", {})},
                       at(0x807));
    r["acti"] = record("ACTI", {subrecord("EDID", zstr("Lever")), subrecord("VMAD", script), subrecord("OBND", bounds)}, at(0x808));
    r["mesg"] = record("MESG", {subrecord("EDID", zstr("Note")), subrecord("DESC", zstr("Hello")), subrecord("DNAM", le32(0)),
                                subrecord("TNAM", le32(5))},
                       at(0x809));
    r["flst"] = record("FLST", {subrecord("EDID", zstr("Weapons")), subrecord("LNAM", le32(0x20)), subrecord("LNAM", le32(0x21))},
                       at(0x80A));
    r["dial"] = record("DIAL", {subrecord("EDID", zstr("Topic")), subrecord("DATA", Bytes{1, 0, 2, 0}), subrecord("SNAM", le32(1330468178))},
                       at(0x80B));
    r["kywd"] = record("KYWD", {subrecord("EDID", zstr("Key")), subrecord("CNAM", le32(0xFF00FF))}, at(0x80C));
    r["glob"] = record("GLOB", {subrecord("EDID", zstr("G")), subrecord("FNAM", u8s({'f'})), subrecord("FLTV", lef32(3.0f))}, at(0x80D));
    r["unknown"] = record("ZZZZ", {subrecord("EDID", zstr("Odd")), subrecord("DATA", u8s({1, 2, 3}))}, at(0x80E));
    return r;
}

Bytes skyrim_plugin(const std::map<std::string, Bytes>& records) {
    std::map<std::string, Bytes> groups;
    // Records are grouped by the signature in their first four bytes, so both GMST records land in
    // one group. Groups are then emitted in signature order by the map.
    for (const auto& [name, bytes] : records) append(groups[std::string(bytes.begin(), bytes.begin() + 4)], bytes);
    HeaderOptions header;
    // num_records counts the records, not the groups.
    header.num_records = static_cast<std::uint32_t>(records.size());
    header.author = "orvex";
    header.description = "seed";
    Bytes out = tes4_header(header);
    for (const auto& [signature, children] : groups) append(out, group_top(signature, children));
    return out;
}

void plugin_seeds(SeedWriter& w) {
    const auto records = skyrim_records();
    const Bytes all = skyrim_plugin(records);
    // The leading byte of every plugin seed is the game code the harness opens it with.
    w.write("plugin", "gen-skyrim-se", with_prefix({ORVEX_GAME_SKYRIM_SE}, all));
    HeaderOptions with_masters;
    with_masters.masters = {"Skyrim.esm", "Update.esm"};
    w.write("plugin", "gen-header-only", with_prefix({ORVEX_GAME_SKYRIM_SE}, tes4_header(with_masters)));
    HeaderOptions light_localized;
    light_localized.flags = 0x200 | 0x80;
    w.write("plugin", "gen-light-localized",
            with_prefix({ORVEX_GAME_SKYRIM_SE}, cat({tes4_header(light_localized), group_top("WEAP", records.at("weap"))})));
    // A cell with its children groups, as interior cells are stored.
    const Bytes cell = record("CELL", {subrecord("EDID", zstr("Room")), subrecord("DATA", le16(1))}, at(0x900));
    const Bytes refr = record("REFR", {subrecord("NAME", le32(0x808)), subrecord("DATA", Bytes(24, 0))}, at(0x901));
    // The REFR is nested two groups deep under the cell's form ID. The cell record plus that
    // children group then sit inside two further groups labelled 0.
    const Bytes children = group_u32(0x900, 6, group_u32(0x900, 9, refr));
    const Bytes block = group_u32(0, 2, group_u32(0, 3, cat({cell, children})));
    w.write("plugin", "gen-cell-tree", with_prefix({ORVEX_GAME_SKYRIM_SE}, cat({tes4_header(), group_top("CELL", block)})));
    HeaderOptions version_1;
    version_1.version = 1.0f;
    // This is copied from version_1, so the Fallout 4 header also has version 1.0, with form
    // version 131 added.
    HeaderOptions fallout4 = version_1;
    fallout4.form_version = 131;
    w.write("plugin", "gen-fallout4", with_prefix({ORVEX_GAME_FALLOUT_4}, cat({tes4_header(fallout4),
                                                                            group_top("KYWD", records.at("kywd"))})));
    w.write("plugin", "gen-oblivion", with_prefix({ORVEX_GAME_OBLIVION}, tes4_header(version_1)));

    // Patcher seeds carry no leading byte; they are plugin bytes exactly as built.
    w.write("patcher", "gen-skyrim-se", all);
    w.write("patcher", "gen-cell-tree", cat({tes4_header(), group_top("CELL", block)}));
}

void record_seeds(SeedWriter& w) {
    for (const auto& [name, bytes] : skyrim_records()) {
        w.write("record", "gen-" + name, with_prefix({0}, bytes));
        // 1 | (2 << 1) is 5: bit 0 marks a localized plugin, and bits 1-2 carry inline encoding
        // code 2, following the options layout of edit_fuzzed_record.
        w.write("record", "gen-" + name + "-localized-1252", with_prefix({1 | (2 << 1)}, bytes));
        // Edits: set, insert and remove at snapshot addresses, then the typed setters.
        w.write("editor", "gen-" + name, cat({with_prefix({0}, bytes), u8s({0, 1, 0, 5, 7, 1, 2, 0, 2, 3, 3, 0, 1, 5, 0, 0, 'a', 'b',
                                                                          6, 1, 0, 3, 9, 2, 0})}));
        // 3 << 1 is 6: not localized, with inline encoding code 3.
        w.write("editor", "gen-" + name + "-prefer-utf8", cat({with_prefix({3 << 1}, bytes), u8s({10, 0, 0, 1, 5, 'x', 0xC3, 0, 1, 0, 4})}));
    }
}

// A wire value without the keys a snapshot adds to it (addresses, paths), members by name.
nlohmann::json bare_value(const nlohmann::json& v) {
    // at() throws if the value has no kind. Every other key is copied only when present.
    nlohmann::json out = {{"kind", v.at("kind")}};
    if (v.contains("value")) out["value"] = v.at("value");
    if (v.contains("fields")) {
        out["fields"] = nlohmann::json::array();
        // Fields keep just their name and value, recursively stripped. Keys such as path and
        // address are dropped at every level.
        for (const auto& m : v.at("fields")) out["fields"].push_back({{"name", m.at("name")}, {"value", bare_value(m.at("value"))}});
    }
    if (v.contains("items")) {
        out["items"] = nlohmann::json::array();
        for (const auto& item : v.at("items")) out["items"].push_back(bare_value(item));
    }
    return out;
}

// Address seeds: the address and wire value of a field of each record, from a snapshot.
void address_seeds(SeedWriter& w) {
    const OrvexSemanticContext* context = orvex::fuzz::skyrim_se_context(0);
    for (const auto& [name, bytes] : skyrim_records()) {
        const Bytes file = orvex::fuzz::plugin_around_record(bytes);
        OrvexPlugin* plugin = orvex_plugin_open_from_bytes(file.data(), file.size(), ORVEX_GAME_SKYRIM_SE);
        // Each step runs only if the previous one gave a result, so a plugin that does not open,
        // or a record the editor rejects, writes no seed for that name.
        OrvexRecordEditor* editor = plugin ? orvex_record_editor_new(context, orvex::fuzz::only_record(plugin), false) : nullptr;
        char* text = editor ? orvex_record_editor_snapshot_json(editor) : nullptr;
        if (text != nullptr) {
            const nlohmann::json doc = nlohmann::json::parse(text);
            orvex_string_free(text);
            const auto& fields = doc.at("fields");
            Bytes input = with_prefix({0}, bytes);
            // At most the first three fields are used. For each, the input gets an op byte, then
            // the address, the stripped value and the path, each as zero-terminated text.
            for (std::size_t i = 0; i < fields.size() && i < 3; ++i) {
                const auto& value = fields[i].at("value");
                const std::string path = fields[i].at("path").get<std::string>();
                const std::uint8_t op = static_cast<std::uint8_t>(i % 4);  // set, insert, remove, insert by path
                append(input, u8s({op}));
                append(input, zstr(value.at("address").dump()));
                append(input, zstr(bare_value(value).dump()));
                append(input, zstr(path));
            }
            w.write("address", "gen-" + name, input);
        }
        orvex_record_editor_free(editor);
        orvex_plugin_free(plugin);
    }
}

// ----- Archives, string tables, schema packages ---------------------------------------------

void archive_seeds(SeedWriter& w) {
    const Bytes text = str("plain text\n");
    Bytes big(3000);
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<std::uint8_t>(i * 7);
    w.write("archive", "gen-tes3", tes3_archive({{"share\\license.txt", text}, {"meshes\\a.nif", big}}));
    for (std::uint32_t version : {103u, 104u, 105u}) {
        w.write("archive", "gen-tes4-" + std::to_string(version),
                tes4_archive(version, 0x3, {{"textures\\sky", {{"clouds.dds", text}, {"z.bin", tes4_compressed(big, version), true}}},
                                            {"", {{"root.txt", text}}}}));
    }
    w.write("archive", "gen-tes4-105-embedded",
            tes4_archive(105, 0x3 | 0x4 | 0x100, {{"f", {{"b.bin", tes4_embed("f\\b.bin", tes4_compressed(big, 105))}}}}));
    for (std::uint32_t version : {1u, 7u, 8u}) {
        w.write("archive", "gen-ba2-gnrl-" + std::to_string(version),
                ba2_gnrl(version, {ba2_file("gnrl/a.txt", text, false), ba2_file("gnrl/b.bin", big, true)}));
    }
    Ba2Texture texture;
    texture.name = "textures/t.dds";
    texture.chunks.push_back(ba2_chunk(Bytes(8, 0x11), false));
    w.write("archive", "gen-ba2-dx10", ba2_dx10(1, {texture}));
    texture.chunks = {ba2_chunk(Bytes(16, 0x22), true)};
    texture.format = 98;
    w.write("archive", "gen-ba2-dx10-compressed", ba2_dx10(7, {texture}));
}

void strings_seeds(SeedWriter& w) {
    for (std::uint8_t kind : {0, 1, 2}) {
        StringTableFile f(kind != 0);
        f.add(1, "Iron Sword");
        f.add(2, "");
        f.add(0x12345678, "caf\xE9");
        w.write("strings", "gen-kind-" + std::to_string(kind), with_prefix({kind}, f.bytes()));
    }
}

Bytes small_package(std::string_view game, const std::string& records) {
    return orvex::tools::make_container(
        orvex::tools::encode_payload(orvex::tools::compile_sources({{"seed.schema", manifest_source(game) + records}})));
}

void schema_seeds(SeedWriter& w) {
    // One node of each kind the decoder reads: unions, optional members, counted, packed and
    // remainder arrays, terminated and localized strings.
    const std::string records =
        "record TEST \"Test\"\n"
        "  subrecord EDID \"Editor ID\": zstring\n"
        "  subrecord FULL \"Name\": lstring\n"
        "  repeat \"Entries\" min=1\n"
        "    subrecord ENTR \"Entry\"\n"
        "      optional_struct from=1\n"
        "        uint16 \"Id\" big_endian\n"
        "        float32 \"Weight\" scale=0.5 digits=2\n"
        "        flags(uint8) \"Flags\"\n"
        "          0 \"First\"\n"
        "  subrecord VALU \"Value\"\n"
        "    union selector=(select (equal (payload_length) 4) 0 1)\n"
        "      int32 \"Wide\"\n"
        "      uint8 \"Narrow\"\n"
        "  subrecord ITMS \"Items\": array count=packed terminator=0: formid(WEAP ARMO)\n"
        "  subrecord TAIL \"Tail\": array count=remainder: terminated terminator=0x7C: string prefix=1\n";
    const Bytes package = small_package("skyrim_se", records);
    // Mode 2 seals the payload's length and digest; mode 0 keeps them as written.
    w.write("schema", "gen-package", with_prefix({2}, package));
    w.write("schema", "gen-package-unsealed", with_prefix({0}, package));
    const Bytes other = small_package("fallout_4", "record KYWD \"Keyword\"\n  subrecord EDID \"Editor ID\": zstring\n");
    Bytes bundle = str("OVCT");
    put_u16(bundle, 3);
    put_u16(bundle, 0);
    put_u32(bundle, 2);
    for (const Bytes* p : {&package, &other}) {
        put_u64(bundle, p->size());
        append(bundle, *p);
    }
    w.write("schema", "gen-bundle", with_prefix({3}, bundle));
}

// ----- Records of real plugins, for a local corpus -------------------------------------------

void walk_records(const OrvexGroup* group, std::vector<const OrvexRecord*>& out) {
    // This walk is depth first, so records come out in stored order, with each nested group's
    // records in the place of that group.
    for (std::size_t i = 0; i < orvex_group_child_count(group); ++i) {
        if (orvex_group_child_is_record(group, i)) {
            out.push_back(orvex_group_child_as_record(group, i));
        } else {
            walk_records(orvex_group_child_as_group(group, i), out);
        }
    }
}

// The record's bytes as stored: header, then the subrecords (the payload uncompressed).
Bytes stored_record(const OrvexRecord* record) {
    Bytes payload;
    const auto subs = orvex::fuzz::subrecords_of(record);
    // A record whose subrecords cannot be read gives empty bytes, and extract_records skips those.
    if (!subs) return {};
    for (const auto& s : *subs) append(payload, subrecord(std::string(reinterpret_cast<const char*>(s.signature), 4), s.bytes));
    std::uint8_t signature[4];
    orvex_record_signature(record, signature);
    RecordOptions o;
    // The payload is rebuilt uncompressed from the decoded subrecords, and bit 0x40000 is dropped
    // from the copied flags. Form ID and form version are kept.
    o.flags = orvex_record_flags(record) & ~0x40000u;
    o.form_id = orvex_record_form_id(record);
    o.form_version = orvex_record_form_version(record);
    return record_raw(std::string(reinterpret_cast<const char*>(signature), 4), payload, o);
}

// The SHA-1 of the bytes in hex, as libFuzzer names the inputs it adds.
std::string sha1_name(const Bytes& bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha1(), nullptr) != 1) throw std::runtime_error("EVP_Digest failed");
    std::string name;
    for (unsigned int i = 0; i < length; ++i) {
        // Each digest byte becomes two lowercase hex digits, high nibble first, so a 20-byte SHA-1
        // gives 40 characters.
        name += "0123456789abcdef"[digest[i] >> 4];
        name += "0123456789abcdef"[digest[i] & 0xF];
    }
    return name;
}

// Files are named by their content: a call over other plugins adds to the folder, and a call
// over the same plugins writes the same files again.
int extract_records(const fs::path& out, const std::vector<std::string>& plugins) {
    SeedWriter w(out);
    std::map<std::string, int> per_signature;
    for (const std::string& path : plugins) {
        OrvexPlugin* plugin = orvex_plugin_open(path.c_str(), ORVEX_GAME_SKYRIM_SE);
        // A plugin that fails to open is reported with the library's message and skipped, and the
        // run still returns 0.
        if (plugin == nullptr) {
            std::fprintf(stderr, "%s: %s\n", path.c_str(), orvex_last_error());
            continue;
        }
        // Options bit 0: the record comes from a localized plugin.
        const std::uint8_t options = orvex_plugin_is_localized(plugin) ? 1 : 0;
        std::vector<const OrvexRecord*> records;
        for (std::size_t i = 0; i < orvex_plugin_group_count(plugin); ++i) walk_records(orvex_plugin_group_get(plugin, i), records);
        for (const OrvexRecord* r : records) {
            const Bytes bytes = stored_record(r);
            // Records over 4096 bytes are left out.
            if (bytes.empty() || bytes.size() > 4096) continue;
            const std::string signature(bytes.begin(), bytes.begin() + 4);
            // The post-increment lets the first eight records of each signature through (counts 0
            // to 7) and skips the rest.
            if (per_signature[signature]++ >= 8) continue;  // a few of each type
            const Bytes input = with_prefix({options}, bytes);
            // The same fixed edit bytes are appended to every extracted record to make the editor
            // input.
            const Bytes edited = cat({input, u8s({0, 1, 0, 5, 7, 2, 2, 0, 3, 3, 0})});
            w.write("record", sha1_name(input), input);
            w.write("editor", sha1_name(edited), edited);
            // The record and address inputs are identical bytes in different folders, so they
            // share a name.
            w.write("address", sha1_name(input), input);
        }
        orvex_plugin_free(plugin);
    }
    std::printf("%d inputs written under %s\n", w.written(), out.c_str());
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // --records needs at least an output folder. A call with no plugins writes nothing and still
    // succeeds.
    if (argc >= 3 && std::string(argv[1]) == "--records") {
        return extract_records(argv[2], std::vector<std::string>(argv + 3, argv + argc));
    }
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s SEEDS-FOLDER\n       %s --records OUT-FOLDER PLUGIN...\n", argv[0], argv[0]);
        // Any other argument count prints both usages and exits with 2.
        return 2;
    }
    SeedWriter w(argv[1]);
    plugin_seeds(w);
    record_seeds(w);
    // address_seeds opens plugins through the library and reads editor snapshots, unlike the
    // byte-only writers around it.
    address_seeds(w);
    archive_seeds(w);
    strings_seeds(w);
    schema_seeds(w);
    std::printf("%d seeds written under %s\n", w.written(), argv[1]);
    return 0;
}
