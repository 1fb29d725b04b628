// The JSON forms of a package: the graph document of a builder-made package that uses every node
// kind, primitive, array count, expression operation and binding kind, compared with a golden
// text; the manifest object; and the compact JSON text conversion.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "ffi/json.hpp"
#include "orvex.h"
#include "package_builder.hpp"
#include "package_manifest.hpp"
#include "schema/package.hpp"
#include "schema/package_json.hpp"

namespace {
namespace schema_json_cases {

using namespace orvex;
using orvex::test::Cbor;
using orvex::test::integer_type;
using orvex::test::op;
using orvex::test::sig;
using orvex::test::tagged;
using Entries = orvex::test::CborEntries;

// A node map in the built-in key order; ids are handed out in the order the nodes are made.
struct Nodes {
    std::uint32_t next_id = 0;

    Cbor node(std::string path, std::string name, std::string kind, Entries fields, bool required = false,
              std::string priority = "normal", Cbor condition = Cbor::null()) {
        Entries e = {{"id", next_id++},      {"path", std::move(path)},         {"name", std::move(name)},
                     {"required", required}, {"conflict_priority", std::move(priority)}, {"condition", std::move(condition)},
                     {"kind", std::move(kind)}};
        e.insert(e.end(), fields.begin(), fields.end());
        return Cbor::map(e).indefinite();
    }
    Cbor primitive(std::string path, std::string name, Cbor type) {
        return node(std::move(path), std::move(name), "primitive", {{"primitive", std::move(type)}});
    }
};

Cbor u8() { return tagged("type", "integer", {{"integer", integer_type(1)}}); }

// One expression holding all 21 operations.
Cbor every_operation() {
    Cbor lookup = op("integer_lookup", {{"value", op("bit_count", {{"value", op("int", {{"value", 7}})}})},
                                        {"cases", Cbor::array({Cbor::map({{"input", 1}, {"output", 2}}),
                                                               Cbor::map({{"input", -3}, {"output", 4}})})},
                                        {"default", std::numeric_limits<std::int64_t>::min()}});
    Cbor arithmetic = op("select", {{"condition", op("bool", {{"value", false}})},
                                    {"if_true", op("add", {{"left", op("int", {{"value", 1}})}, {"right", op("int", {{"value", 2}})}})},
                                    {"if_false", op("subtract", {{"left", op("multiply", {{"left", op("int", {{"value", 3}})},
                                                                                          {"right", op("int", {{"value", 4}})}})},
                                                                 {"right", op("divide", {{"left", op("int", {{"value", 8}})},
                                                                                         {"right", op("int", {{"value", 2}})}})}})}});
    return op("and", {{"values", Cbor::array({
                                     op("bool", {{"value", true}}),
                                     op("not", {{"value", op("bit_set", {{"value", op("read_field", {{"path", "ACTI/0:EDID/payload"}})},
                                                                         {"bit", 3}})}}),
                                     op("or", {{"values", Cbor::array({
                                                              op("less_than", {{"left", op("payload_length")},
                                                                               {"right", op("int", {{"value", -5}})}}),
                                                              op("equal", {{"left", op("form_version")},
                                                                           {"right", op("int", {{"value", 44}})}}),
                                                              op("not_equal", {{"left", op("read_unsigned", {{"offset", 0}, {"width", 2}})},
                                                                               {"right", op("int", {{"value", std::numeric_limits<std::int64_t>::max()}})}}),
                                                          })}}),
                                     op("record_signature", {{"signature", sig("NPC_")}}),
                                     op("equal", {{"left", lookup}, {"right", arithmetic}}),
                                 })}});
}

Cbor every_kind_record() {
    Nodes n;
    const std::string r = "ACTI";
    // Ids follow the order in which the nodes are made (children before their parents).
    std::vector<Cbor> children;

    // 0: EDID, a subrecord holding a plain string; required, critical.
    {
        Cbor value = n.primitive(r + "/0:Editor ID/payload", "Editor ID",
                                 tagged("type", "string", {{"string", Cbor::map({{"encoding", "windows_1252"},
                                                                                 {"localized", false},
                                                                                 {"zero_terminated", true}})}}));
        children.push_back(n.node(r + "/0:Editor ID", "Editor ID", "subrecord", {{"signature", sig("EDID")}, {"payload", value}},
                                  true, "critical"));
    }
    // 1: unordered group of subrecords holding every primitive type.
    {
        std::vector<Cbor> members;
        auto sub = [&](std::string sig4, std::string name, Cbor type) {
            const std::string path = r + "/1:Values/" + std::to_string(members.size()) + ":" + name;
            Cbor value = n.primitive(path + "/payload", name, std::move(type));
            members.push_back(n.node(path, name, "subrecord", {{"signature", sig(sig4)}, {"payload", value}}));
        };
        sub("INTS", "Signed", tagged("type", "integer", {{"integer", integer_type(2, true, "big_endian")}}));
        sub("PACK", "Packed", tagged("type", "packed_unsigned"));
        sub("FLTD", "Default Float", tagged("type", "float", {{"width", 4}, {"byte_order", "little_endian"}}));
        sub("FLTS", "Scaled Float",
            tagged("type", "float", {{"width", 8}, {"byte_order", "big_endian"}, {"scale", 0.5}, {"digits", 2}}));
        sub("STRF", "Full String",
            tagged("type", "string", {{"string", Cbor::map({{"encoding", "utf8"},
                                                            {"localized", true},
                                                            {"zero_terminated", false},
                                                            {"fixed_length", 16},
                                                            {"length_prefix", Cbor::map({{"width", 2}, {"offset", 1}})},
                                                            {"trailing_terminator", 0},
                                                            {"allowed_values", Cbor::array({"a\"b", "tab\tline\n"})}})}}));
        sub("BYTS", "Bytes", tagged("type", "bytes"));
        sub("BYT4", "Four Bytes", tagged("type", "bytes", {{"length", 4}}));
        sub("FRMD", "Form", tagged("type", "form_id", {{"targets", Cbor::array({sig("NPC_"), sig("LVLN")})}}));
        sub("ENUM", "Enumeration",
            tagged("type", "enumeration",
                   {{"integer", integer_type(4, true)},
                    {"values", Cbor::array({Cbor::array({-1, "None"}), Cbor::array({std::numeric_limits<std::int64_t>::max(), "Max"})})}}));
        sub("FLAG", "Flags", tagged("type", "flags", {{"integer", integer_type(1)}, {"bits", Cbor::array({Cbor::array({0, "First"}), Cbor::array({7, "Last"})})}}));
        sub("UNUS", "Unused", tagged("type", "unused", {{"length", 3}}));
        children.push_back(n.node(r + "/1:Values", "Values", "unordered", {{"children", Cbor::array(members)}}));
    }
    // 2: a repeat without maximum around a subrecord whose struct holds one array per count kind.
    {
        const std::string rep = r + "/2:Lists";
        const std::string sub = rep + "/repeat/0:List";
        const std::string st = sub + "/payload";
        std::vector<Cbor> fields;
        auto array = [&](std::string name, Cbor count) {
            const std::string path = st + "/" + std::to_string(fields.size()) + ":" + name;
            Cbor element = n.primitive(path + "/element", name, u8());
            fields.push_back(n.node(path, name, "array", {{"element", element}, {"count", std::move(count)}}));
        };
        array("Fixed", tagged("kind", "fixed", {{"count", 3}}));
        array("Prefixed", tagged("kind", "prefixed", {{"integer", integer_type(4)}}));
        array("Packed", tagged("kind", "packed_prefixed", {{"square", true}, {"terminator", 0}}));
        array("Squared", tagged("kind", "squared_prefixed", {{"integer", integer_type(2)}, {"terminator", 255}}));
        array("Computed", tagged("kind", "expression", {{"expression", op("read_field", {{"path", st + "/1:Prefixed"}})}}));
        array("Called", tagged("kind", "callback", {{"callback_id", "array.count"}}));
        array("Rest", tagged("kind", "remainder"));
        Cbor payload = n.node(st, "List", "struct", {{"fields", Cbor::array(fields)}});
        Cbor subrecord = n.node(sub, "List", "subrecord", {{"signature", sig("LIST")}, {"payload", payload}});
        children.push_back(n.node(rep, "Lists", "repeat", {{"minimum", 0}, {"maximum", Cbor::null()}, {"child", subrecord}}));
    }
    // 3: a bounded repeat around a choice, a selected choice (callback selector) and a union
    // (expression selector) over the payload kinds.
    {
        const std::string rep = r + "/3:Shapes";
        const std::string ch = rep + "/repeat/0:Shape";
        std::vector<Cbor> alternatives;

        // 0: a subrecord whose payload is a union picked by an expression.
        {
            const std::string sub = ch + "/0:Data";
            const std::string un = sub + "/payload";
            std::vector<Cbor> variants;
            auto variant = [&](std::string name) { return un + "/variants/" + std::to_string(variants.size()) + ":" + name; };
            {
                const std::string p = variant("Optional");
                Cbor a = n.primitive(p + "/0:A", "A", u8());
                Cbor b = n.primitive(p + "/1:B", "B", u8());
                variants.push_back(n.node(p, "Optional", "optional_struct", {{"fields", Cbor::array({a, b})}, {"optional_from", 1}}));
            }
            {
                const std::string p = variant("Custom");
                variants.push_back(n.node(p, "Custom", "custom",
                                          {{"decoder", "vevir.dtinteger"},
                                           {"configuration", Cbor::map({{"vevir_def_type", "dtInteger"},
                                                                        {"big", std::numeric_limits<std::uint64_t>::max()},
                                                                        {"negative", -2},
                                                                        {"one", 1.0},
                                                                        {"list", Cbor::array({Cbor::null(), true, 0.25})}})}}));
            }
            {
                const std::string p = variant("Packed");
                Cbor inner = n.primitive(p + "/child/child", "Packed", tagged("type", "bytes", {{"length", 4}}));
                Cbor terminated = n.node(p + "/child", "Packed", "terminated", {{"terminator", 255}, {"child", inner}});
                variants.push_back(n.node(p, "Packed", "compressed", {{"algorithm", "zlib"}, {"child", terminated}}));
            }
            {
                const std::string p = variant("Elsewhere");
                variants.push_back(n.node(p, "Elsewhere", "reference", {{"target", "ACTI/0:Editor ID"}}));
            }
            Cbor unode = n.node(un, "Data", "union",
                                {{"selector", op("read_unsigned", {{"offset", 0}, {"width", 1}})}, {"variants", Cbor::array(variants)}});
            alternatives.push_back(n.node(sub, "Data", "subrecord", {{"signature", sig("DATA")}, {"payload", unode}}, false,
                                          "override", every_operation()));
        }
        // 1: a selected choice answered by a callback, between two empty sequences.
        {
            const std::string p = ch + "/1:Picked";
            Cbor a = n.node(p + "/0:First", "First", "sequence", {{"children", Cbor::array({})}}, false, "benign_if_added");
            Cbor b = n.node(p + "/1:Second", "Second", "sequence", {{"children", Cbor::array({})}}, false, "normal_ignore_empty");
            alternatives.push_back(n.node(p, "Picked", "selected_choice",
                                          {{"selector", Cbor::map({{"callback_id", "union.select"}})},
                                           {"alternatives", Cbor::array({a, b})}},
                                          false, "translate"));
        }
        Cbor choice = n.node(ch, "Shape", "choice", {{"alternatives", Cbor::array(alternatives)}}, false, "benign");
        children.push_back(n.node(rep, "Shapes", "repeat", {{"minimum", 1}, {"maximum", 4}, {"child", choice}}, false, "ignore"));
    }
    Cbor root = n.node(r, "Activator", "sequence", {{"children", Cbor::array(children)}}, false, "form_id",
                       op("record_signature", {{"signature", sig("ACTI")}}));
    return Cbor::map({{"signature", sig("ACTI")}, {"name", "Activator"}, {"root", root}});
}

Cbor binding(std::string path, std::string id, Cbor slot, char fingerprint, Cbor implementation) {
    return Cbor::map({{"path", std::move(path)},
                      {"callback_id", std::move(id)},
                      {"callback_slot", std::move(slot)},
                      {"implementation_fingerprint", std::string(64, fingerprint)},
                      {"implementation", std::move(implementation)}});
}

// The shared manifest with every field away from its plain value: the largest numbers, an
// approved status, a game under its other name (written back under its canonical one).
Entries manifest_entries(Cbor byte_coverage) {
    return orvex::test::replaced(
        orvex::test::manifest_entries(),
        {{"game", "fallout3"},
         {"minimum_abi_version", 4294967295u},
         {"validation_status", "approved"},
         {"validated_records", std::numeric_limits<std::uint64_t>::max()},
         {"byte_coverage", std::move(byte_coverage)},
         {"callbacks_total", 5},
         {"callbacks_classified", 5},
         {"required_handlers", Cbor::array({Cbor::map({{"id", "select.ctda_parameter"}, {"minimum_version", 1}}),
                                            Cbor::map({{"id", "format.ctda_function"}, {"minimum_version", 3}})})}});
}

Cbor every_kind_payload() {
    Cbor bindings = Cbor::array({
        binding("ACTI/2:Lists/repeat/0:List/payload/5:Called", "array.count", Cbor::null(), 'a',
                Cbor::map({{"kind", "declarative"}, {"expression", op("payload_length")}})),
        binding("ACTI/3:Shapes/repeat/0:Shape/1:Picked", "union.select", 0, 'b',
                Cbor::map({{"kind", "built_in"},
                           {"operation", Cbor::map({{"id", "select.ctda_parameter"},
                                                    {"minimum_version", 1},
                                                    {"configuration", Cbor::map({{"parameter", 1}, {"scale", 1.0}})}})}})),
        binding("ACTI/3:Shapes/repeat/0:Shape/0:Data/payload/variants/1:Custom", "def.value_transform", 4294967295u, 'c',
                Cbor::map({{"kind", "payload_decoder"}, {"decoder", "vevir.dtinteger"}, {"minimum_decoder_version", 1}})),
        binding("ACTI", "record.additional_info", Cbor::null(), 'd',
                Cbor::map({{"kind", "custom_handler"}, {"handler", "format.ctda_function"}, {"minimum_handler_version", 3}})),
        binding("ACTI/1:Values", "def.dont_show", Cbor::null(), 'e', Cbor::map({{"kind", "user_interface_only"}})),
    });
    Cbor table = Cbor::map({{"alias_variant", Cbor::null()},
                            {"packdata_variant", 48},
                            {"functions", Cbor::array({Cbor::map({{"index", -1},
                                                                  {"name", "GetWantBlocking"},
                                                                  {"description", ""},
                                                                  {"parameter_variants", Cbor::array({1, 2, 65535})},
                                                                  {"aliasable_parameters", Cbor::array({false, true, false})}})})}});
    return Cbor::map({{"manifest", Cbor::map(manifest_entries(0.1))},
                      {"records", Cbor::array({every_kind_record()})},
                      {"callback_bindings", bindings},
                      {"condition_function_table", table}});
}

schema::SharedSchemaPackage package_of(const Cbor& payload) {
    const auto bytes = payload.encode();
    auto decoded = schema::decode_package_payload(bytes);
    if (!decoded) throw std::runtime_error(decoded.error().to_string());
    schema::Sha256Digest digest{};
    for (std::size_t i = 0; i < digest.size(); ++i) digest[i] = std::uint8_t(i * 8 + 1);
    return schema::SchemaPackage::from_payload(std::move(*decoded), digest);
}

std::string text_of(const nlohmann::json& value) {
    char* s = ffi::owned_json(value);
    if (!s) throw std::runtime_error(orvex_last_error());
    std::string out(s);
    orvex_string_free(s);
    return out;
}

// A golden file holds the compact text broken into lines for reading; the line breaks are not
// part of the text (compact JSON holds none: a line break inside a string is written "\n").
std::string golden(const std::string& name) {
    std::ifstream in(std::string(ORVEX_TEST_DATA_DIR) + "/schema/" + name);
    EXPECT_TRUE(in) << "missing golden file " << name;
    std::string line, out;
    while (std::getline(in, line)) out += line;
    return out;
}

// No whitespace between tokens and no raw control character anywhere.
bool compact(const std::string& text) {
    bool in_string = false, escaped = false;
    for (char c : text) {
        if (static_cast<unsigned char>(c) < 0x20) return false;
        if (in_string) {
            if (escaped) escaped = false;
            else if (c == '\\') escaped = true;
            else if (c == '"') in_string = false;
        } else if (c == '"') {
            in_string = true;
        } else if (c == ' ') {
            return false;
        }
    }
    return !in_string;
}

void expect_golden(const std::string& actual, const std::string& name) {
    const std::string expected = golden(name);
    if (actual == expected) return;
    const std::string where = ::testing::TempDir() + name + ".actual";
    std::ofstream(where) << actual;
    ADD_FAILURE() << name << " differs; the actual text is in " << where;
}

TEST(PackageGraphJson, EveryKindMatchesGoldenText) {
    auto package = package_of(every_kind_payload());
    const std::string text = text_of(schema::package_graph_json(*package));
    expect_golden(text, "graph_every_kind.json");

    EXPECT_TRUE(compact(text));
    EXPECT_NE(text.find("\"payload_sha256\":\"0109111921293139"), std::string::npos);
    EXPECT_NE(text.find("\"big\":18446744073709551615"), std::string::npos);
    EXPECT_NE(text.find("\"default\":-9223372036854775808"), std::string::npos);
    EXPECT_NE(text.find("\"one\":1.0"), std::string::npos);
    EXPECT_NE(text.find("\"scale\":1.0,"), std::string::npos);
    EXPECT_NE(text.find("\"digits\":-2147483648"), std::string::npos);
}

TEST(PackageGraphJson, AbsentTableAndNonFiniteValuesAreNull) {
    Cbor record = Cbor::map({{"signature", Cbor::bytes("TES4")}, {"name", "Header"},
                             {"root", Nodes{}.primitive("TES4", "Header",
                                                        tagged("type", "float", {{"width", 4}, {"byte_order", "little_endian"},
                                                                                 {"scale", std::numeric_limits<double>::infinity()}}))}});
    Cbor payload = Cbor::map({{"manifest", Cbor::map(manifest_entries(Cbor::half(0x7E00)))},  // NaN
                              {"records", Cbor::array({record})}});
    const std::string text = text_of(schema::package_graph_json(*package_of(payload)));
    EXPECT_NE(text.find("\"condition_function_table\":null"), std::string::npos);
    EXPECT_NE(text.find("\"callback_bindings\":[]"), std::string::npos);
    EXPECT_NE(text.find("\"scale\":null"), std::string::npos);
    EXPECT_EQ(text.rfind("{\"callback_bindings\":[],\"condition_function_table\":null,\"format_version\":1,\"manifest\":{"
                         "\"byte_coverage\":null,",
                         0),
              0u);
}

TEST(ManifestJson, AllMembersInByteOrder) {
    auto package = package_of(every_kind_payload());
    EXPECT_EQ(text_of(schema::manifest_json(package->manifest())),
              "{\"byte_coverage\":0.1,\"callbacks_classified\":5,\"callbacks_total\":5,"
              "\"conversion_rules_sha256\":\"" + std::string(64, '6') + "\",\"corpus_sha256\":\"\","
              "\"exporter_binary_sha256\":\"" + std::string(64, '2') + "\",\"exporter_build_sha256\":\"" + std::string(64, '5') +
              "\",\"exporter_map_sha256\":\"" + std::string(64, '3') + "\",\"exporter_patch_sha256\":\"" + std::string(64, '4') +
              "\",\"exporter_version\":\"2\",\"format_version\":3,\"game\":\"fallout_3\",\"minimum_abi_version\":4294967295,"
              "\"minimum_orvex_version\":\"0.4.0\",\"package_version\":\"0.1.0\","
              "\"required_decoders\":[{\"id\":\"vevir.dtinteger\",\"minimum_version\":1}],"
              "\"required_handlers\":[{\"id\":\"select.ctda_parameter\",\"minimum_version\":1},"
              "{\"id\":\"format.ctda_function\",\"minimum_version\":3}],"
              "\"source_archive_sha256\":\"" + std::string(64, '1') + "\",\"source_commit\":\"" + std::string(40, 'a') +
              "\",\"source_repository\":\"https://example.invalid/defs\",\"source_tag\":\"v1\","
              "\"validated_records\":18446744073709551615,\"validation_status\":\"approved\"}");
}

TEST(OwnedJson, CompactTextFloatsAndFailures) {
    nlohmann::json v = nlohmann::json::object();
    v["zero"] = 0.0;
    v["one"] = 1.0;
    v["third"] = 1.0 / 3.0;
    v["big"] = 1e300;
    v["neg"] = std::int64_t{-1};
    v["ctl"] = std::string("a\x01\"\\", 4);
    v["list"] = {1, 2.5, nullptr, false};
    EXPECT_EQ(text_of(v),
              "{\"big\":1e+300,\"ctl\":\"a\\u0001\\\"\\\\\",\"list\":[1,2.5,null,false],\"neg\":-1,\"one\":1.0,"
              "\"third\":0.3333333333333333,\"zero\":0.0}");
    // An embedded NUL is escaped, never written raw.
    EXPECT_EQ(text_of(nlohmann::json(std::string("a\0b", 3))), "\"a\\u0000b\"");
    // A text that is not UTF-8 is a writer failure.
    EXPECT_EQ(ffi::owned_json(nlohmann::json(std::string("\xff"))), nullptr);
    EXPECT_EQ(std::string(orvex_last_error()).rfind("JSON error: ", 0), 0u) << orvex_last_error();
}

}  // namespace schema_json_cases
}  // namespace
