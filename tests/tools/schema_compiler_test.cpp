// The schema package compiler: a source using every construct compiles into a package that the
// library loads back to the same model; malformed sources fail naming the file and line.
#include <gtest/gtest.h>

#include "schema/registry.hpp"

#include <array>
#include <fstream>
#include <string>
#include <vector>

#include "compile.hpp"
#include "schema/container.hpp"
#include "source.hpp"

using namespace orvex;
using namespace orvex::tools;

namespace {

const char* kPackage = R"(# manifest
package
  format_version 3
  game skyrim_se
  package_version "0.1.0"
  source_repository "https://example.invalid/defs"
  source_tag "v1"
  source_commit ""
  source_archive_sha256 ""
  exporter_version "1"
  exporter_binary_sha256 ""
  exporter_map_sha256 ""
  exporter_patch_sha256 ""
  exporter_build_sha256 ""
  conversion_rules_sha256 ""
  minimum_orvex_version "0.2.0"
  minimum_abi_version 2
  validation_status candidate
  corpus_sha256 ""
  validated_records 0
  byte_coverage 0.0
  requires decoder "vevir.dtinteger" 1
  requires handler "select.union" 1
  requires handler "format.count" 2
)";

const char* kEverything = R"(
define Bounds
  subrecord OBND "Object Bounds": struct
    int16 "X1"
    int16 "Y1"

define Flags
  uint8 "Flags" priority=benign

record ACTI "Activator" priority=critical
  bind "record.note" user_interface_only
  subrecord EDID "Editor ID" required: zstring
  use Bounds required
  unordered "Texts"
    subrecord FULL "Name": lstring
    subrecord DESC "Description": string encoding="utf8" zero_terminated prefix=2 prefix_offset=2
  subrecord DATA "Data"
    struct
      use Flags
      uint32 "Count"
      float32 "Scale" scale=0.5 digits=2
      float64 "Raw" big_endian digits=none
      packed_unsigned "Packed"
      enum(int16) "Kind"
        -1 "None"
        3 "Three"
      flags(uint8) "Bits"
        0 "First"
        7 "Last"
      bytes 4 "Four"
      unused 2 "Padding"
      formid(NPC_ LVLN) "Target"
      formid "Anything"
      string "Code" fixed=4 allowed=("ABCD" "EFGH") trailing=0
      optional_struct "Tail" from=1
        uint8 "A"
        uint8 "B" if=(bit_set (read_field "../../0:Flags") 0)
      bytes "Rest"
  subrecord LIST "Lists"
    struct
      uint16 "N"
      array "Fixed" count=3: uint8
      array "Prefixed" count=prefix(uint32) terminator=0: uint8
      array "Packed" count=packed(square): uint8
      array "Packed Terminated" count=packed terminator=1: uint8
      array "Squared" count=squared(uint16) big_endian: uint8
      array "Computed" count=(read_field "../0:N"): uint8
      array "Called" count=callback("array.count")
        uint8
        bind "array.count" custom_handler "format.count" 2
      array "Rest" count=remainder: uint8
  subrecord UNIO "Shape"
    union selector=callback("select.shape")
      bind "select.shape" built_in "select.union" 1 {"field": 1, "scale": 1.0}
      struct "Box"
        float32 "Width"
      compressed "Packed" algorithm="zlib": terminated terminator=0: bytes
      custom "Custom" decoder="vevir.dtinteger" config={"vevir_def_type": "dtInteger"}
        bind "def.value" payload_decoder "vevir.dtinteger" 1
      reference "Elsewhere" target="ACTI/0:Editor ID"
  selected_choice "Pick" selector=(select (less_than (form_version) 44) 0 1)
    subrecord OLDV "Old": uint8
    subrecord NEWV "New": uint16
  choice "Either"
    subrecord CHOA "A": uint8
    subrecord CHOB "B": uint8
  repeat "Entries" max=4
    sequence "Entry"
      subrecord ENTA "A" required: uint8
      subrecord ENTB "B" if=(equal (read_field "../0:A/payload") 1): uint8
        bind "def.visible" declarative (and true (not (equal (payload_length) 0)))

record TES4 "Header"
  subrecord HEDR "Header" required: float32
)";

// Every node of a tree, depth first, as "id path" lines.
void list_nodes(const schema::SchemaNode& n, std::vector<std::string>& out) {
    out.push_back(std::to_string(n.id) + " " + n.path);
    std::visit(
        [&](const auto& k) {
            using T = std::decay_t<decltype(k)>;
            using NodeKind = schema::SchemaNodeKind;
            if constexpr (requires { k.children; }) {
                for (const auto& c : k.children) list_nodes(c, out);
            } else if constexpr (requires { k.alternatives; }) {
                for (const auto& c : k.alternatives) list_nodes(c, out);
            } else if constexpr (requires { k.fields; }) {
                for (const auto& c : k.fields) list_nodes(c, out);
            } else if constexpr (requires { k.variants; }) {
                for (const auto& c : k.variants) list_nodes(c, out);
            } else if constexpr (std::is_same_v<T, NodeKind::Subrecord>) {
                list_nodes(*k.payload, out);
            } else if constexpr (std::is_same_v<T, NodeKind::Array>) {
                list_nodes(*k.element, out);
            } else if constexpr (requires { k.child; }) {
                list_nodes(*k.child, out);
            }
        },
        n.kind.value);
}

const schema::SchemaNode* find(const schema::SchemaNode& n, const std::string& path);

TEST(SchemaCompiler, EveryConstructCompilesAndLoadsBackAsBuilt) {
    const auto payload = compile_sources({{"package.schema", kPackage}, {"all.schema", kEverything}});
    const auto container = make_container(encode_payload(payload));
    auto loaded = schema::SchemaPackage::from_bytes_with_limits(container, schema::SchemaLimits{});
    ASSERT_TRUE(loaded) << loaded.error().to_string();
    const schema::SchemaPackage& p = **loaded;
    EXPECT_EQ(p.records(), payload.records);
    EXPECT_EQ(p.callback_bindings(), payload.callback_bindings);
    EXPECT_EQ(p.manifest().callbacks_total, 5u);
    EXPECT_EQ(p.manifest().callbacks_classified, 5u);
    EXPECT_EQ(p.manifest().game, schema::SchemaGame::SkyrimSe);
    EXPECT_EQ(p.payload_sha256(), schema::sha256(std::span(container).subspan(48)));

    // Ids depth first, each node before its children, across the records in source order.
    std::vector<std::string> nodes;
    for (const auto& r : p.records()) list_nodes(r.root, nodes);
    for (std::size_t i = 0; i < nodes.size(); ++i) EXPECT_EQ(nodes[i].substr(0, nodes[i].find(' ')), std::to_string(i));
    const std::vector<std::string> some = {
        "0 ACTI",
        "1 ACTI/0:Editor ID",
        "2 ACTI/0:Editor ID/payload",
        "3 ACTI/1:Object Bounds",
        "4 ACTI/1:Object Bounds/payload",
        "5 ACTI/1:Object Bounds/payload/0:X1",
    };
    for (std::size_t i = 0; i < some.size(); ++i) EXPECT_EQ(nodes[i], some[i]);
    EXPECT_NE(std::find(nodes.begin(), nodes.end(), std::to_string(nodes.size() - 1) + " TES4/0:Header/payload"), nodes.end());
    for (const char* path : {"ACTI/5:Shape/payload/variants/1:Packed/child/child", "ACTI/8:Entries/repeat/0:Entry/1:B",
                             "ACTI/4:Lists/payload/7:Called/element", "ACTI/3:Data/payload/12:Tail/1:B"})
        EXPECT_NE(std::find_if(nodes.begin(), nodes.end(), [&](const std::string& s) { return s.ends_with(std::string(" ") + path); }),
                  nodes.end())
            << path;

    const auto& root = p.records()[0].root;
    EXPECT_EQ(root.conflict_priority, schema::ConflictPriority::Critical);
    const auto* bounds = find(root, "ACTI/1:Object Bounds");
    ASSERT_NE(bounds, nullptr);
    EXPECT_TRUE(bounds->required);  // added where the definition is used
    const auto* b = find(root, "ACTI/3:Data/payload/12:Tail/1:B");
    ASSERT_NE(b, nullptr);
    ASSERT_TRUE(b->condition);
    // The relative field path is resolved against the node's ancestors.
    EXPECT_EQ(b->condition->get_if<schema::expr::BitSet>()->value->get_if<schema::expr::ReadField>()->path,
              "ACTI/3:Data/payload/0:Flags");

    const std::vector<std::pair<std::string, std::string>> bindings = {
        {"ACTI", "record.note"},
        {"ACTI/4:Lists/payload/7:Called", "array.count"},
        {"ACTI/5:Shape/payload", "select.shape"},
        {"ACTI/5:Shape/payload/variants/2:Custom", "def.value"},
        {"ACTI/8:Entries/repeat/0:Entry/1:B", "def.visible"},
    };
    ASSERT_EQ(p.callback_bindings().size(), bindings.size());
    for (std::size_t i = 0; i < bindings.size(); ++i) {
        EXPECT_EQ(p.callback_bindings()[i].path, bindings[i].first);
        EXPECT_EQ(p.callback_bindings()[i].callback_id, bindings[i].second);
    }
}

// The node with this path below `n` (the registry's depth-first search).
const schema::SchemaNode* find(const schema::SchemaNode& n, const std::string& path) { return schema::find_node(n, path); }

TEST(SchemaCompiler, TheSkyrimSePackageSourcesCompile) {
    // The build compiles them too; this reads the TES4 definition back.
    const auto payload = compile_sources(
        {{"package.schema", kPackage}, {"TES4.schema", R"(record TES4 "File Header"
  repeat "Master Files"
    sequence "Master File"
      subrecord MAST "Filename" required: zstring
      subrecord DATA "Data" required: uint64
)"}});
    std::vector<std::string> nodes;
    list_nodes(payload.records[0].root, nodes);
    EXPECT_EQ(nodes, (std::vector<std::string>{
                         "0 TES4",
                         "1 TES4/0:Master Files",
                         "2 TES4/0:Master Files/repeat/0:Master File",
                         "3 TES4/0:Master Files/repeat/0:Master File/0:Filename",
                         "4 TES4/0:Master Files/repeat/0:Master File/0:Filename/payload",
                         "5 TES4/0:Master Files/repeat/0:Master File/1:Data",
                         "6 TES4/0:Master Files/repeat/0:Master File/1:Data/payload",
                     }));
}

// `unordered` after the record's name makes its root an unordered group: its lines keep their
// member paths and may come in any order.
TEST(SchemaCompiler, ARecordRootMayBeUnordered) {
    const auto payload = compile_sources({{"package.schema", kPackage}, {"r.schema", R"(record REFR "Reference" unordered
  subrecord NAME "Base" required: uint32
  subrecord XSCL "Scale": float32
)"}});
    const schema::SchemaNode& root = payload.records[0].root;
    const auto* group = root.kind.get_if<schema::SchemaNodeKind::Unordered>();
    ASSERT_NE(group, nullptr);
    ASSERT_EQ(group->children.size(), 2u);
    EXPECT_EQ(group->children[1].path, "REFR/1:Scale");
    EXPECT_TRUE(group->children[0].required);
}

// The message of compiling the package block and `text` as "bad.schema".
std::string failure(const std::string& text, bool with_package = true) {
    std::vector<SourceFile> sources;
    if (with_package) sources.push_back({"package.schema", kPackage});
    sources.push_back({"bad.schema", text});
    try {
        compile_sources(sources);
    } catch (const SourceError& e) {
        return e.what();
    }
    return "compiled";
}

TEST(SchemaCompiler, MalformedSourcesNameTheFileAndLine) {
    const std::string rec = "record ACTI \"Activator\"\n";
    struct Row {
        std::string text;
        std::string want;
    };
    const Row rows[] = {
        {rec + "  subrecord EDID \"Editor ID\": uint33\n", "bad.schema:2: `uint33` is not an integer type (uint8 ... int64)"},
        {rec + "\tsubrecord EDID \"Editor ID\": zstring\n", "bad.schema:2: tab character (use spaces)"},
        {rec + "  frobnicate \"X\"\n", "bad.schema:2: unknown node keyword `frobnicate`"},
        {rec + "  subrecord EDID \"A\": zstring\n subrecord FULL \"B\": zstring\n",
         "bad.schema:3: indentation does not match the lines above"},
        {rec + "  subrecord EDID \"Editor ID: zstring\n", "bad.schema:2: unterminated string"},
        {rec + "  subrecord DATA \"Data\": uint8 colour=red\n", "bad.schema:2: `colour` does not apply to `uint8`"},
        {rec + "  subrecord DATA \"Data\": array: uint8\n",
         "bad.schema:2: `array` needs `count=...` (N, remainder, prefix(uint32), packed, packed(square), squared(uint16), "
         "callback(\"id\") or (expression))"},
        {rec + "  use Nope\n", "bad.schema:2: `Nope` is not defined"},
        {rec + "  subrecord DATA \"Data\" if=(frob 1): uint8\n", "bad.schema:2: unknown expression operation `frob`"},
        {rec + "  subrecord DATA \"Data\" if=(equal 1): uint8\n", "bad.schema:2: `equal` takes 2 operands, not 1"},
        {rec + "  subrecord DATA \"Data\" if=(read_field \"../../x\"): uint8\n",
         "bad.schema:2: field path `../../x` goes above the record"},
        {rec + "  sequence \"S\"\n    uint8\n", "bad.schema:3: this member needs a name (a quoted string)"},
        {rec + "  subrecord DATA \"Data\"\n", "bad.schema:2: `subrecord` holds exactly one node: write it after `:` or on one line below"},
        {rec + "  subrecord DAT \"Data\": uint8\n", "bad.schema:2: a signature is four characters, not `DAT`"},
        {rec + "  subrecord DATA \"Data\": custom decoder=\"x\" config={\"a\": }\n",
         "bad.schema:2: invalid JSON: [json.exception.parse_error.101] parse error at line 1, column 7: syntax error while "
         "parsing value - unexpected '}'; expected '[', '{', or a literal"},
        {rec + "  subrecord DATA \"Data\": enum(uint8)\n    1 Name\n", "bad.schema:3: expected `VALUE \"Name\"`"},
        {rec + "  subrecord DATA \"Data\": uint8\n    bind \"x\" frobnicate\n",
         "bad.schema:3: unknown binding kind `frobnicate` (declarative, built_in, payload_decoder, custom_handler, user_interface_only)"},
        {rec + "record ACTI \"Again\"\n  subrecord EDID \"E\": zstring\n", "bad.schema:2: record ACTI is defined twice"},
        {"define A\n  use B\ndefine B\n  use A\n" + rec + "  use A\n", "bad.schema:4: `A` uses itself"},
        {"record ACTI \"Activator\" sorted\n  subrecord EDID \"E\": zstring\n",
         "bad.schema:1: unexpected `sorted` after the record's name (only `unordered`)"},
        {"recrod ACTI \"Activator\"\n", "bad.schema:1: expected `package`, `record`, `define` or `condition_functions` at the top level, found `recrod`"},
        {"package\n  format_version 3\n", "bad.schema:1: a second `package` block (the first is at package.schema:2)"},
    };
    for (const Row& r : rows) EXPECT_EQ(failure(r.text), r.want) << r.text;

    // A binding line attaches to the node its line starts with, so a selector callback of an
    // inline union is left unbound, which the load check reports.
    const auto payload = compile_sources({{"package.schema", kPackage},
                                          {"u.schema", "record ACTI \"A\"\n  subrecord UNIO \"U\": union selector=callback(\"s\")\n"
                                                       "    bind \"s\" built_in \"select.union\" 1\n    uint8 \"V\"\n"}});
    EXPECT_EQ(check_container(make_container(encode_payload(payload))),
              "invalid schema graph: schema callback s at ACTI/0:U/payload has no binding");

    EXPECT_EQ(failure("package\n  format_version 3\n  game skyrim_se\n", false), "bad.schema:1: the package block lacks `package_version`");
    EXPECT_EQ(failure("package\n  game skyrim_ze\n", false), "bad.schema:2: unknown game `skyrim_ze`");
    EXPECT_EQ(failure("package\n  callbacks_total 3\n", false),
              "bad.schema:2: `callbacks_total` is counted from the bindings; leave it out");
}

// Paths in binding configurations: a shared definition writes them relative to the bound node and
// they are resolved where it is used; every path must name a node of the record.
TEST(SchemaCompiler, ConfigurationPathsResolveWhereADefinitionIsUsed) {
    const char* defs = R"(define Condition
  subrecord CTDA "Condition": struct
    uint8 "Type"
      bind "def.after_set" built_in "edit.ctda_type" 1 {"type_path": ".", "comparison_path": "../1:Value", "nested": {"entry_path": "../../", "anchor_path_suffix": "/9:Nope"}, "list": [{"other_path": "../0:Type"}], "count_path": 3}
    float32 "Value"
record PACK "Package"
  subrecord EDID "Editor ID": zstring
  use Condition
record INFO "Info"
  use Condition
)";
    const auto payload = compile_sources({{"package.schema", kPackage}, {"defs.schema", defs}});
    ASSERT_EQ(payload.callback_bindings.size(), 2u);
    const auto config = [&](std::size_t i) {
        return payload.callback_bindings[i].implementation.get_if<schema::CallbackImplementation::BuiltIn>()->operation.configuration;
    };
    EXPECT_EQ(config(0)["type_path"], "PACK/1:Condition/payload/0:Type");
    EXPECT_EQ(config(0)["comparison_path"], "PACK/1:Condition/payload/1:Value");
    EXPECT_EQ(config(0)["list"][0]["other_path"], "PACK/1:Condition/payload/0:Type");
    EXPECT_EQ(config(0)["nested"]["anchor_path_suffix"], "/9:Nope");  // a suffix, not a path
    EXPECT_EQ(config(0)["count_path"], 3);                             // not a text: left to the handler
    EXPECT_EQ(config(0)["nested"]["entry_path"], "PACK/1:Condition");
    EXPECT_EQ(config(1)["comparison_path"], "INFO/0:Condition/payload/1:Value");

    // A path that names no node fails at the binding's line; so does one that climbs too far.
    const std::string rec = "record ACTI \"Activator\"\n  subrecord DATA \"Data\": struct\n    uint8 \"A\"\n";
    EXPECT_EQ(failure(rec + "      bind \"x\" built_in \"h\" 1 {\"target_path\": \"../1:B\"}\n"),
              "bad.schema:4: configuration path `target_path` names no node: `ACTI/0:Data/payload/1:B`");
    EXPECT_EQ(failure(rec + "      bind \"x\" built_in \"h\" 1 {\"target_path\": \"WEAP/0:Data\"}\n"),
              "bad.schema:4: configuration path `target_path` names no node: `WEAP/0:Data`");
    EXPECT_EQ(failure(rec + "      bind \"x\" built_in \"h\" 1 {\"target_path\": \"../../../../x\"}\n"),
              "bad.schema:4: configuration path `target_path` of the binding at ACTI/0:Data/payload/0:A: `../../../../x` goes above the record");
}

// `at=` binds a node inside a definition from its use: each use binds its own variant, with
// relative configuration paths read from the use; a target that is no node fails at the line.
TEST(SchemaCompiler, BindingsAtNodesBelowTheUse) {
    const char* defs = R"(define Param
  union selector=callback("union.select")
    bytes 4 "Unknown"
    int32 "Name"
record PACK "Package"
  subrecord CTDA "Condition": struct
    use Param "First"
      bind "integer.formatter" built_in "h" 1 {"other_path": "../1:Second"} at="./variants/1:Name"
    use Param "Second"
  subrecord CIS1 "Text": zstring
)";
    const auto payload = compile_sources({{"package.schema", kPackage}, {"defs.schema", defs}});
    ASSERT_EQ(payload.callback_bindings.size(), 1u);
    const auto& b = payload.callback_bindings[0];
    EXPECT_EQ(b.path, "PACK/0:Condition/payload/0:First/variants/1:Name");
    EXPECT_EQ(b.implementation.get_if<schema::CallbackImplementation::BuiltIn>()->operation.configuration["other_path"],
              "PACK/0:Condition/payload/1:Second");

    const std::string rec = "record ACTI \"Activator\"\n  subrecord DATA \"Data\": struct\n    uint8 \"A\"\n";
    EXPECT_EQ(failure(rec + "      bind \"x\" built_in \"h\" 1 at=\"./variants/0:B\"\n"),
              "bad.schema:4: `at` names no node: `ACTI/0:Data/payload/0:A/variants/0:B`");
    EXPECT_EQ(failure(rec + "      bind \"x\" built_in \"h\" 1 at=\"../0:A\"\n"),
              "bad.schema:4: `at` names a node below the binding's own as `./path`, not `../0:A`");
}

// The manifest requires exactly what the bindings use (at the highest version asked), plus what
// `requires` lines add.
TEST(SchemaCompiler, RequirementsComeFromTheBindings) {
    const char* recs = R"(record ACTI "Activator"
  subrecord DATA "Data": struct
    uint8 "A"
      bind "integer.formatter" built_in "format.b" 1
      bind "def.after_set" built_in "format.b" 3
    uint8 "B"
      bind "x" custom_handler "host.c" 2
      bind "y" payload_decoder "dec.d" 1
  subrecord CUST "Custom": custom decoder="dec.e" config={}
)";
    const auto payload = compile_sources({{"package.schema", kPackage}, {"r.schema", recs}});
    std::vector<std::string> handlers, decoders;
    for (const auto& h : payload.manifest.required_handlers) handlers.push_back(h.id + "@" + std::to_string(h.minimum_version));
    for (const auto& d : payload.manifest.required_decoders) decoders.push_back(d.id + "@" + std::to_string(d.minimum_version));
    EXPECT_EQ(handlers, (std::vector<std::string>{"format.b@3", "format.count@2", "host.c@2", "select.union@1"}));
    EXPECT_EQ(decoders, (std::vector<std::string>{"dec.d@1", "vevir.dtinteger@1"}));
}

// The condition-function table is built from the function list beside the sources: every function
// in order, each parameter kind as the variant of the parameter union named by its words.
TEST(SchemaCompiler, ConditionFunctionTableFromTheFunctionList) {
    const std::string header = "index\tname\tparam1\tparam1_alias\tparam2\tparam2_alias\tparam3\tparam3_alias\tnotes\n";
    const std::string defs = R"(define PARAMETER
  union selector=callback("union.select")
    bytes 4 "Unknown"
    bytes 4 "None"
    uint32 "Event Function"
    formid "Object Reference"
    int32 "Quest Stage"
    int32 "Alias"
    int32 "Packdata ID"
    formid "Event Data"
    formid(PACK) "Package"
    uint32 "Event Member"
condition_functions "functions.tsv" parameters=PARAMETER
  kind PackageData "Packdata ID"
  alias "Alias"
  packdata "Packdata ID"
  aliasable 161 1
  parameters 576 "Event Function" "Event Data" "None"
)";
    const std::string functions = header +
                                  "1\tGetDistance\tObjectReference\tyes\tNone\t-\tNone\t-\t\n"
                                  "58\tGetStage\tObjectReference\tmaybe\tQuestStage\tno\tNone\t-\tnote\n"
                                  "161\tGetIsCurrentPackage\tPackage\tmaybe\tNone\t-\tNone\t-\t\n"
                                  "576\tGetEventData\tEventFunction\tno\tEventMember\tno\tEventData\tno\t\n";
    const auto payload = compile_sources({{"package.schema", kPackage}, {"c.schema", defs}}, {{"dir/functions.tsv", functions}});
    ASSERT_TRUE(payload.condition_function_table);
    const auto& t = *payload.condition_function_table;
    EXPECT_EQ(t.alias_variant, 5);
    EXPECT_EQ(t.packdata_variant, 6);
    using F = schema::ConditionFunction;
    EXPECT_EQ(t.functions, (std::vector<F>{
                               {1, "GetDistance", "", {3, 1, 1}, {true, false, false}},
                               {58, "GetStage", "", {3, 4, 1}, {false, false, false}},
                               {161, "GetIsCurrentPackage", "", {8, 1, 1}, {true, false, false}},
                               {576, "GetEventData", "", {2, 7, 1}, {false, false, false}},
                           }));
    EXPECT_EQ(check_container(make_container(encode_payload(payload))), std::nullopt);

    auto fails = [&](const std::string& extra, const std::string& rows) {
        try {
            compile_sources({{"package.schema", kPackage}, {"c.schema", defs + extra}}, {{"dir/functions.tsv", header + rows}});
        } catch (const SourceError& e) {
            return std::string(e.what());
        }
        return std::string("compiled");
    };
    EXPECT_EQ(fails("", "1\tGetDistance\tObjectReference\tyes\tNone\t-\tNone\t-\t\n2\tGetOther\tCrimeType\tno\tNone\t-\tNone\t-\t\n"),
              "dir/functions.tsv:3: parameter kind `CrimeType` of GetOther maps to no variant of PARAMETER (`Crime Type`)");
    EXPECT_EQ(fails("", "1\tGetDistance\tObjectReference\tperhaps\tNone\t-\tNone\t-\t\n"),
              "dir/functions.tsv:2: the alias column of param1 is `perhaps`, not yes, no, maybe or -");
    EXPECT_EQ(fails("", "x\tGetDistance\tObjectReference\tyes\tNone\t-\tNone\t-\t\n"),
              "dir/functions.tsv:2: the function index `x` is not an integer");
    EXPECT_EQ(fails("  alias \"Nope\"\n", ""), "c.schema:19: `Nope` is no variant of PARAMETER");
    try {
        compile_sources({{"package.schema", kPackage}, {"c.schema", defs}}, {{"dir/functions.tsv", ""}});
        ADD_FAILURE() << "an empty function list compiled";
    } catch (const SourceError& e) {
        EXPECT_STREQ(e.what(), "dir/functions.tsv:1: the function list is empty; it needs a header line");
    }
    try {
        compile_sources({{"package.schema", kPackage}, {"c.schema", defs}});
        ADD_FAILURE() << "a missing function list compiled";
    } catch (const SourceError& e) {
        EXPECT_STREQ(e.what(), "c.schema:13: no data file `functions.tsv` beside the sources");
    }
    EXPECT_EQ(fails("", "1\tGetDistance\tObjectReference\tyes\tNone\t-\tNone\t-\t\n"),
              "c.schema:17: `aliasable 161 1` names a parameter the function list lacks");
}

// The package's table holds every function of the list it is built from, in its order, with the
// fixed variants of the parameter union.
TEST(SchemaCompiler, TheSkyrimSeConditionFunctionTable) {
    const auto set = read_source_directory(ORVEX_SCHEMA_SOURCE_DIR);
    const auto payload = compile_sources(set.sources, set.data_files);
    ASSERT_TRUE(payload.condition_function_table);
    const auto& t = *payload.condition_function_table;
    EXPECT_EQ(t.alias_variant, 47);
    EXPECT_EQ(t.packdata_variant, 48);

    std::ifstream in(std::string(ORVEX_SCHEMA_SOURCE_DIR) + "/condition-functions.tsv");
    std::string line;
    std::getline(in, line);
    std::size_t row = 0;
    while (std::getline(in, line)) {
        ASSERT_LT(row, t.functions.size());
        const auto tab = line.find('\t');
        const auto name_end = line.find('\t', tab + 1);
        EXPECT_EQ(t.functions[row].index, std::stoi(line.substr(0, tab)));
        EXPECT_EQ(t.functions[row].name, line.substr(tab + 1, name_end - tab - 1));
        EXPECT_EQ(t.functions[row].description, "");
        ++row;
    }
    EXPECT_EQ(row, t.functions.size());
    EXPECT_EQ(row, 402u);

    std::size_t aliasable = 0;
    for (const auto& f : t.functions)
        for (bool a : f.aliasable_parameters) aliasable += a;
    EXPECT_EQ(aliasable, 50u);
    const auto* distance = t.find(1);
    ASSERT_TRUE(distance);
    EXPECT_EQ(distance->name, "GetDistance");
    EXPECT_TRUE(distance->aliasable_parameters[0]);
    const auto* package = t.find(161);
    ASSERT_TRUE(package);
    EXPECT_EQ(package->parameter_variants, (std::array<std::uint16_t, 3>{29, 1, 1}));
    EXPECT_EQ(package->aliasable_parameters, (std::array<bool, 3>{true, false, false}));
    const auto* is_id = t.find(72);
    ASSERT_TRUE(is_id);
    EXPECT_EQ(is_id->aliasable_parameters, (std::array<bool, 3>{false, false, false}));
    const auto* event = t.find(576);
    ASSERT_TRUE(event);
    EXPECT_EQ(event->parameter_variants, (std::array<std::uint16_t, 3>{18, 17, 1}));
    const auto* none = t.find(0);
    ASSERT_TRUE(none);
    EXPECT_EQ(none->parameter_variants, (std::array<std::uint16_t, 3>{1, 1, 1}));
}

TEST(SchemaCompiler, ContainerAndFingerprints) {
    const auto payload = compile_sources({{"package.schema", kPackage}, {"all.schema", kEverything}});
    for (const auto& b : payload.callback_bindings) {
        EXPECT_EQ(b.implementation_fingerprint.size(), 64u);
        EXPECT_EQ(b.implementation_fingerprint.find_first_not_of("0123456789abcdef"), std::string::npos);
    }
    const auto bytes = encode_payload(payload);
    const auto container = make_container(bytes);
    ASSERT_EQ(container.size(), bytes.size() + 48);
    EXPECT_EQ(std::string(container.begin(), container.begin() + 8), std::string("OVSC\x03\x00\x00\x00", 8));
    EXPECT_EQ(check_container(container), std::nullopt);
    auto broken = container;
    broken.back() ^= 1;
    EXPECT_EQ(check_container(broken), "schema payload hash mismatch");
}

}  // namespace
