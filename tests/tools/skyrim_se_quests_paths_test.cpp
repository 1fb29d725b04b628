// The built-in Skyrim SE package, quest, dialogue and AI records and the shared script, condition
// and model definitions: the node paths that handlers and bindings name exist with the stated
// kind, subrecord signature or value type, and the parameter union's variants stand at the
// positions the condition-function table counts on.
#include <gtest/gtest.h>

#include "schema/registry.hpp"

#include <string>
#include <vector>

#include "built_package.hpp"
#include "compile.hpp"

using namespace orvex;
using namespace orvex::tools;

namespace {
namespace skyrim_se_quests_paths_cases {

// The node with this path below `n` (the registry's depth-first search).
const schema::SchemaNode* find_node(const schema::SchemaNode& n, const std::string& path) { return schema::find_node(n, path); }

using package_paths::package;

// Takes the first four characters of the path as a record signature and searches that record's
// tree for the whole path. It returns nullptr when no record has the signature or the path is
// absent below it. For example, "INFO/10:Conditions/..." is searched only in the INFO record, so
// every path given here must start with a four-character signature.
const schema::SchemaNode* node_at(const std::string& path) {
    const std::string sig = path.substr(0, 4);
    for (const auto& r : package().records)
        if (r.signature.to_string() == sig) return find_node(r.root, path);
    return nullptr;
}

// "subrecord SIG", "primitive TYPE" or the kind's name.
std::string describe(const schema::SchemaNode& n) {
    // Starts from the kind's name and appends a subrecord's signature or a primitive's type name,
    // giving "subrecord DATA" or "primitive integer". Other kinds give only their name, such as
    // "union", "sequence" or "array".
    std::string out(n.kind.name());
    if (const auto* s = std::get_if<schema::SchemaNodeKind::Subrecord>(&n.kind.value)) out += " " + s->signature.to_string();
    if (const auto* p = std::get_if<schema::SchemaNodeKind::Primitive>(&n.kind.value)) out += " " + std::string(p->primitive.name());
    return out;
}

// Returns the variant names in declaration order. The result is empty for a node that is not a
// union, so comparing it with an expected list also catches a node of the wrong kind.
std::vector<std::string> variant_names(const schema::SchemaNode& n) {
    std::vector<std::string> out;
    if (const auto* u = std::get_if<schema::SchemaNodeKind::Union>(&n.kind.value))
        for (const auto& v : u->variants) out.push_back(v.name);
    return out;
}

// Each row pairs a path with the text describe() must give there. The prefixes below are shared
// parts of paths, where each step is written "index:name" as the schema compiler numbers members.
TEST(SkyrimSePackageQuests, StatedPathsHaveTheirKindAndType) {
    // The condition sequence inside INFO's repeated conditions. The same definition serves every
    // record that holds conditions.
    const std::string ctda = "INFO/10:Conditions/repeat/0:Condition";
    // A script property element of a quest's virtual machine adapter. Its value union nests the
    // object variants checked below.
    const std::string vmad = "QUST/1:Virtual Machine Adapter/payload/2:Scripts/element/2:Properties/element";
    const std::string model = "CAMS/1:Model/1:Model Information";
    const std::string value = "PACK/9:Package Data/0:Data Input Values/repeat/0:Value";
    const std::string ref_alias = "QUST/13:Aliases/repeat/0:Alias/0:Reference Alias";
    const std::string loc_alias = "QUST/13:Aliases/repeat/0:Alias/1:Location Alias";
    const std::vector<std::pair<std::string, std::string>> rows = {
        {"DIAL/5:Data", "subrecord DATA"},
        {"DIAL/5:Data/payload/2:Subtype", "primitive integer"},
        {"DIAL/6:Subtype Name", "subrecord SNAM"},
        {"DIAL/6:Subtype Name/payload", "primitive integer"},
        {"INFO/5:Previous INFO", "subrecord PNAM"},
        {"MESG/5:Flags", "subrecord DNAM"},
        {"MESG/5:Flags/payload", "primitive flags"},
        {"MESG/6:Display Time", "subrecord TNAM"},
        {value + "/0:Type", "subrecord ANAM"},
        {value + "/0:Type/payload", "primitive string"},
        {value + "/1:Value", "subrecord CNAM"},
        {value + "/1:Value/payload", "union"},
        {"SCEN/5:Actions/repeat/0:Action/0:Type", "subrecord ANAM"},
        {"TES4/0:Header/payload/2:Next Object ID", "primitive integer"},
        // The alias numbers a quest's aliases and objectives refer to, the quests of external
        // aliases, and the item entries of both alias kinds (FormID, then count).
        {ref_alias + "/3:Force Into Alias When Filled/payload", "primitive integer"},
        {ref_alias + "/7:Location Alias Reference/0:Alias/payload", "primitive integer"},
        {ref_alias + "/8:External Alias Reference/0:Quest/payload", "primitive form_id"},
        {ref_alias + "/8:External Alias Reference/1:Alias/payload", "primitive integer"},
        {ref_alias + "/9:Create Reference to Object/1:Alias/payload/0:Alias", "primitive integer"},
        {ref_alias + "/10:Find Matching Reference Near Alias/0:Alias/payload", "primitive integer"},
        {ref_alias + "/16:Items/repeat/0:Item/0:Item/payload/0:Item", "primitive form_id"},
        {ref_alias + "/16:Items/repeat/0:Item/0:Item/payload/1:Count", "primitive integer"},
        {loc_alias + "/3:Force Into Alias When Filled/payload", "primitive integer"},
        {loc_alias + "/5:Reference Alias Location/0:Alias/payload", "primitive integer"},
        {loc_alias + "/6:External Alias Location/0:Quest/payload", "primitive form_id"},
        {loc_alias + "/6:External Alias Location/1:Alias/payload", "primitive integer"},
        {loc_alias + "/12:Items/repeat/0:Item/0:Item/payload/0:Item", "primitive form_id"},
        {loc_alias + "/12:Items/repeat/0:Item/0:Item/payload/1:Count", "primitive integer"},
        {"QUST/11:Objectives/repeat/0:Objective/3:Targets/repeat/0:Target/0:Target/payload/0:Alias", "primitive integer"},
        {vmad + "/1:Type", "primitive enumeration"},
        {vmad + "/3:Value", "union"},
        {vmad + "/3:Value/variants/1:Object/variants/0:Object v2/1:Alias", "primitive integer"},
        {vmad + "/3:Value/variants/1:Object/variants/0:Object v2/2:FormID", "primitive form_id"},
        {ctda, "sequence"},
        {ctda + "/0:Condition Data", "subrecord CTDA"},
        {ctda + "/0:Condition Data/payload/0:Type", "primitive integer"},
        {ctda + "/0:Condition Data/payload/2:Comparison Value", "union"},
        {ctda + "/0:Condition Data/payload/3:Function", "primitive integer"},
        {ctda + "/0:Condition Data/payload/5:Parameter #1", "union"},
        {ctda + "/0:Condition Data/payload/6:Parameter #2", "union"},
        {ctda + "/0:Condition Data/payload/7:Run On", "primitive enumeration"},
        {ctda + "/0:Condition Data/payload/8:Reference", "primitive form_id"},
        {ctda + "/1:Parameter #1", "subrecord CIS1"},
        {ctda + "/2:Parameter #2", "subrecord CIS2"},
        {model, "subrecord MODT"},
        {model + "/payload", "union"},
        {model + "/payload/variants/0:Model Information/0:Headers", "array"},
        {model + "/payload/variants/0:Model Information/1:Textures/element/0:File Hash", "primitive integer"},
        {model + "/payload/variants/0:Model Information/1:Textures/element/2:Folder Hash", "primitive integer"},
        {model + "/payload/variants/0:Model Information/2:Addons", "array"},
        {model + "/payload/variants/0:Model Information/3:Materials", "array"},
        {model + "/payload/variants/2:Invalid Model Information/0:Data", "primitive bytes"},
    };
    // ASSERT ends the test at the first missing path, so describe never gets a null node. Each
    // failure message carries the path.
    for (const auto& [path, want] : rows) {
        const auto* n = node_at(path);
        ASSERT_NE(n, nullptr) << path;
        EXPECT_EQ(describe(*n), want) << path;
    }

    // The condition-function table stores parameter kinds as indexes into this variant list, so
    // the count and these positions must not move. Adding a variant anywhere but the end would
    // shift indexes such as 29 "Package" and 47 "Alias".
    const auto params = variant_names(*node_at(ctda + "/0:Condition Data/payload/5:Parameter #1"));
    ASSERT_EQ(params.size(), 58u);
    EXPECT_EQ(params[0], "Unknown");
    EXPECT_EQ(params[1], "None");
    EXPECT_EQ(params[2], "Integer");
    EXPECT_EQ(params[29], "Package");
    EXPECT_EQ(params[47], "Alias");
    EXPECT_EQ(params[48], "Packdata ID");
    // Parameter #2 must list exactly the same variants in the same order, so one stored index
    // means the same kind for either parameter.
    EXPECT_EQ(variant_names(*node_at(ctda + "/0:Condition Data/payload/6:Parameter #2")), params);
    // The package input value union has four variants in this order. Its selector handler picks
    // among them by position.
    EXPECT_EQ(variant_names(*node_at(value + "/1:Value/payload")), (std::vector<std::string>{"Unknown", "Bool", "Int", "Float"}));
}

// The bindings of these records: each selector, count and model-information binding at its node
// with the handler that answers it.
TEST(SkyrimSePackageQuests, BindingsSitAtTheirNodes) {
    // Returns "operation-id configuration-json" for the first built-in binding with exactly this
    // path and callback id, or "none". Bindings of other implementation kinds at the path are
    // skipped.
    auto handler_at = [](const std::string& path, const std::string& callback) -> std::string {
        for (const auto& b : package().callback_bindings)
            if (b.path == path && b.callback_id == callback)
                if (const auto* op = std::get_if<schema::CallbackImplementation::BuiltIn>(&b.implementation.value))
                    return op->operation.id + " " + op->operation.configuration.dump();
        return "none";
    };
    const std::string ctda = "INFO/10:Conditions/repeat/0:Condition/0:Condition Data/payload";
    const std::string model = "CAMS/1:Model/1:Model Information";
    // The expected JSON is split around the "parameter" key because nlohmann's default object
    // keeps its keys sorted. "parameter" therefore falls between the function_* and run_on_* keys
    // in dump() output.
    const std::string config =
        R"("function_byte_order":"little","function_offset":8,"function_signed":false,"function_width":2,)";
    const std::string tail =
        R"("run_on_byte_order":"little","run_on_offset":20,"run_on_signed":false,"run_on_width":4,"type_byte_order":"little","type_offset":0,"type_signed":false,"type_width":1})";
    // The two parameter unions share one selector operation and differ only in "parameter": 1 or
    // 2.
    EXPECT_EQ(handler_at(ctda + "/5:Parameter #1", "union.select"), "select.ctda_parameter {" + config + R"("parameter":1,)" + tail);
    EXPECT_EQ(handler_at(ctda + "/6:Parameter #2", "union.select"), "select.ctda_parameter {" + config + R"("parameter":2,)" + tail);
    // An empty configuration dumps as "{}", the default object the compiler gives a built-in
    // binding without a third argument.
    EXPECT_EQ(handler_at("PACK/9:Package Data/0:Data Input Values/repeat/0:Value/1:Value/payload", "union.select"),
              "select.package_input_value {}");
    // The model-information subrecord carries a conflict-priority handler, its main variant
    // carries an after-set handler, and each of its three arrays gets its count from the header at
    // the given index.
    EXPECT_EQ(handler_at(model, "def.conflict_priority"), "conflict.model_info_form_version {}");
    EXPECT_EQ(handler_at(model + "/payload/variants/0:Model Information", "def.after_set"), "edit.model_info_counts {}");
    // Textures read header 0, addons header 1 and materials header 3. No array here reads header
    // 2.
    EXPECT_EQ(handler_at(model + "/payload/variants/0:Model Information/1:Textures", "array.count"),
              R"(array.model_info_header_count {"header_index":0})");
    EXPECT_EQ(handler_at(model + "/payload/variants/0:Model Information/2:Addons", "array.count"),
              R"(array.model_info_header_count {"header_index":1})");
    EXPECT_EQ(handler_at(model + "/payload/variants/0:Model Information/3:Materials", "array.count"),
              R"(array.model_info_header_count {"header_index":3})");
}

}  // namespace skyrim_se_quests_paths_cases
}  // namespace
