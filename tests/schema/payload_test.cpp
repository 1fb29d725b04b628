// Reading a whole package payload into the package model.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>

#include "model_fixtures.hpp"
#include "schema/array_count_reader.hpp"
#include "schema/cbor_writer.hpp"
#include "schema/expression_reader.hpp"
#include "schema/package.hpp"
#include "schema/payload_reader.hpp"
#include "schema/types_reader.hpp"

namespace orvex::schema {
namespace {
namespace payload_cases {

using namespace orvex::test;
using testing::Entries;
using testing::item_of;
using testing::manifest_entries;
using testing::message;

cbor::DecodeResult<PackagePayload> decode_payload(const Cbor& c) {
    return testing::read_stream_map(c, [](cbor::Reader& r, cbor::Container& m) { return read_package_payload(r, m); });
}

// ---- A payload that uses every node kind, every binding kind and a condition-function table,
// built twice: as CBOR and as the model it must read back as. ----

struct Fixture {
    Cbor cbor;
    SchemaNode model;
};

Fixture make_node(std::uint32_t id, std::string path, std::string name, std::string kind, Entries fields,
                  SchemaNodeKind::Value model_kind) {
    Fixture f{testing::node(id, path, name, Cbor(kind), std::move(fields)), {}};
    f.model.id = id;
    f.model.path = std::move(path);
    f.model.name = std::move(name);
    f.model.kind.value = std::move(model_kind);
    return f;
}

Fixture primitive(std::uint32_t id, std::string path, Cbor type) {
    auto model = read_primitive_type(item_of(type));
    EXPECT_TRUE(model) << message(model);
    return make_node(id, std::move(path), "Value", "primitive", {{"primitive", type}},
                     SchemaNodeKind::Primitive{*model});
}

// The node's own keys with everything set: required, a priority and a condition.
Fixture decorated(Fixture f, ConflictPriority priority, std::string_view priority_name, Cbor condition) {
    auto expr = read_expression(item_of(condition));
    EXPECT_TRUE(expr) << message(expr);
    f.model.required = true;
    f.model.conflict_priority = priority;
    f.model.condition = *expr;
    // Rebuild the map with the changed own keys, the kind's entries kept in order.
    auto item = item_of(f.cbor);
    Entries rebuilt;
    for (std::size_t i = 0; i < item.map_size(); ++i) {
        const auto key = item.key(i).as_string();
        if (key == "required" || key == "conflict_priority" || key == "condition") continue;
        rebuilt.emplace_back(Cbor::raw(cbor::encode(item.key(i))), Cbor::raw(cbor::encode(item.value(i))));
    }
    rebuilt.emplace_back("required", true);
    rebuilt.emplace_back("conflict_priority", Cbor(priority_name));
    rebuilt.emplace_back("condition", std::move(condition));
    f.cbor = Cbor::map(rebuilt).indefinite();
    return f;
}

std::vector<Cbor> cbor_of(const std::vector<Fixture>& fs) {
    std::vector<Cbor> out;
    for (const auto& f : fs) out.push_back(f.cbor);
    return out;
}
std::vector<SchemaNode> model_of(const std::vector<Fixture>& fs) {
    std::vector<SchemaNode> out;
    for (const auto& f : fs) out.push_back(f.model);
    return out;
}

Cbor u8_type() { return tagged("type", "integer", {{"integer", integer_type(1)}}); }

// Every one of the 15 kinds, nested: the root (a sequence) holds the grammar kinds, whose payloads
// hold the payload kinds.
Fixture record_tree() {
    using NodeKind = SchemaNodeKind;
    // Payload kinds under an array's element.
    Fixture custom = make_node(
        20, "ACTI/3:MODL/payload/element/variants/0:Custom", "Custom", "custom",
        {{"decoder", "vevir.dtinteger"}, {"configuration", Cbor::map({{"vevir_def_type", "dtInteger"}, {"n", -2}})}},
        NodeKind::Custom{"vevir.dtinteger", nlohmann::json{{"n", -2}, {"vevir_def_type", "dtInteger"}}});
    Fixture bytes = primitive(23, "ACTI/3:MODL/payload/element/variants/1:Packed/child/child",
                              tagged("type", "bytes", {{"length", 4}}));
    Fixture terminated =
        make_node(22, "ACTI/3:MODL/payload/element/variants/1:Packed/child", "Terminated", "terminated",
                  {{"terminator", 0}, {"child", bytes.cbor}}, NodeKind::Terminated{0, bytes.model});
    Fixture compressed =
        make_node(21, "ACTI/3:MODL/payload/element/variants/1:Packed", "Packed", "compressed",
                  {{"algorithm", "zlib"}, {"child", terminated.cbor}}, NodeKind::Compressed{"zlib", terminated.model});
    Cbor selector = op("read_unsigned", {{"offset", 0}, {"width", 1}});
    Fixture un =
        make_node(19, "ACTI/3:MODL/payload/element", "Element", "union",
                  {{"selector", selector}, {"variants", Cbor::array(cbor_of({custom, compressed}))}},
                  NodeKind::Union{UnionSelector{*read_expression(item_of(selector))}, model_of({custom, compressed})});
    Cbor count = tagged("kind", "fixed", {{"count", 2}});
    Fixture array = make_node(18, "ACTI/3:MODL/payload", "Models", "array", {{"element", un.cbor}, {"count", count}},
                              NodeKind::Array{un.model, *read_array_count(item_of(count))});
    Fixture modl =
        make_node(17, "ACTI/3:MODL", "Model", "subrecord", {{"signature", sig("MODL")}, {"payload", array.cbor}},
                  NodeKind::Subrecord{SchemaSignature("MODL"), array.model});

    // A struct with an optional tail and a float.
    Fixture flt = primitive(
        13, "ACTI/2:DATA/payload/0:Scale",
        tagged("type", "float", {{"width", 4}, {"byte_order", "little_endian"}, {"scale", 0.5}, {"digits", 2}}));
    Fixture tail = primitive(15, "ACTI/2:DATA/payload/1:Tail/0:Flags", u8_type());
    Fixture opt =
        make_node(14, "ACTI/2:DATA/payload/1:Tail", "Tail", "optional_struct",
                  {{"fields", Cbor::array({tail.cbor})}, {"optional_from", 0}}, NodeKind::OptionalStruct{{tail.model}, 0});
    Fixture st = make_node(12, "ACTI/2:DATA/payload", "Data", "struct", {{"fields", Cbor::array(cbor_of({flt, opt}))}},
                           NodeKind::Struct{model_of({flt, opt})});
    Fixture data = make_node(11, "ACTI/2:DATA", "Data", "subrecord", {{"signature", sig("DATA")}, {"payload", st.cbor}},
                             NodeKind::Subrecord{SchemaSignature("DATA"), st.model});
    Fixture repeat = make_node(10, "ACTI/2:Entries", "Entries", "repeat",
                               {{"minimum", 1}, {"maximum", 4}, {"child", data.cbor}}, NodeKind::Repeat{1, 4, data.model});

    // Grammar kinds.
    Fixture edid_value = primitive(
        3, "ACTI/0:EDID/payload",
        tagged(
            "type", "string",
            {{"string", Cbor::map({{"encoding", "windows_1252"}, {"localized", false}, {"zero_terminated", true}})}}));
    Fixture edid = make_node(2, "ACTI/0:Ids/0:EDID", "Editor ID", "subrecord",
                             {{"signature", sig("EDID")}, {"payload", edid_value.cbor}},
                             NodeKind::Subrecord{SchemaSignature("EDID"), edid_value.model});
    edid = decorated(std::move(edid), ConflictPriority::Critical, "critical", op("bool", {{"value", true}}));
    Fixture ids = make_node(1, "ACTI/0:Ids", "Ids", "unordered", {{"children", Cbor::array({edid.cbor})}},
                            NodeKind::Unordered{{edid.model}});
    Fixture ref =
        make_node(5, "ACTI/1:Pick/0:Ref", "Ref", "reference", {{"target", "ACTI/0:Ids"}}, NodeKind::Reference{"ACTI/0:Ids"});
    Fixture pick_a = make_node(6, "ACTI/1:Pick/1:A", "A", "choice", {{"alternatives", Cbor::array({})}}, NodeKind::Choice{});
    Fixture pick =
        make_node(4, "ACTI/1:Pick", "Pick", "selected_choice",
                  {{"selector", Cbor::map({{"callback_id", "union.select"}})},
                   {"alternatives", Cbor::array(cbor_of({ref, pick_a}))}},
                  NodeKind::SelectedChoice{UnionSelector{UnionSelector::Callback{"union.select"}}, model_of({ref, pick_a})});
    pick = decorated(std::move(pick), ConflictPriority::Ignore, "ignore",
                     op("equal", {{"left", op("form_version")}, {"right", op("int", {{"value", 44}})}}));

    Fixture root =
        make_node(0, "ACTI", "Activator", "sequence", {{"children", Cbor::array(cbor_of({ids, pick, repeat, modl}))}},
                  NodeKind::Sequence{model_of({ids, pick, repeat, modl})});
    return decorated(std::move(root), ConflictPriority::FormId, "form_id",
                     op("record_signature", {{"signature", sig("ACTI")}}));
}

struct BindingFixture {
    Cbor cbor;
    CallbackBinding model;
};

std::vector<BindingFixture> bindings() {
    using C = CallbackImplementation;
    std::vector<BindingFixture> out;
    auto add = [&](std::string path, std::string id, std::optional<std::uint32_t> slot, Cbor impl, C model) {
        const std::string fp(64, char('a' + out.size()));
        out.push_back({Cbor::map({{"path", path},
                                  {"callback_id", id},
                                  {"callback_slot", slot ? Cbor(*slot) : Cbor::null()},
                                  {"implementation_fingerprint", fp},
                                  {"implementation", std::move(impl)}}),
                       CallbackBinding{path, id, slot, fp, std::move(model)}});
    };
    Cbor expr = op("bit_count", {{"value", op("read_field", {{"path", "ACTI/2:DATA/payload/1:Tail/0:Flags"}})}});
    add("ACTI/3:MODL/payload", "array.count", std::nullopt, Cbor::map({{"kind", "declarative"}, {"expression", expr}}),
        C{C::Declarative{*read_expression(item_of(expr))}});
    add("ACTI/1:Pick", "union.select", 0,
        Cbor::map({{"kind", "built_in"},
                   {"operation", Cbor::map({{"id", "select.ctda_parameter"},
                                            {"minimum_version", 1},
                                            {"configuration", Cbor::map({{"parameter", 1}, {"scale", 1.0}})}})}}),
        C{C::BuiltIn{{"select.ctda_parameter", 1, nlohmann::json{{"parameter", 1}, {"scale", 1.0}}}}});
    add("ACTI/3:MODL/payload/element/variants/0:Custom", "def.value_transform", 4294967295u,
        Cbor::array({"payload_decoder", "vevir.dtinteger", 1}), C{C::PayloadDecoder{"vevir.dtinteger", 1}});
    add("ACTI", "record.additional_info", std::nullopt,
        Cbor::map({{"minimum_handler_version", 3}, {"handler", "format.ctda_function"}, {"kind", "custom_handler"}}),
        C{C::CustomHandler{"format.ctda_function", 3}});
    add("ACTI/0:Ids", "def.dont_show", std::nullopt, Cbor::map({{"kind", "user_interface_only"}}),
        C{C::UserInterfaceOnly{}});
    return out;
}

Cbor condition_table() {
    return Cbor::map(
        {{"alias_variant", 47},
         {"packdata_variant", 48},
         {"functions", Cbor::array({Cbor::map({{"index", 0},
                                               {"name", "GetWantBlocking"},
                                               {"description", ""},
                                               {"parameter_variants", Cbor::array({1, 1, 1})},
                                               {"aliasable_parameters", Cbor::array({false, false, false})}}),
                                    Cbor::map({{"index", 1028},
                                               {"name", "GetLast"},
                                               {"description", "the last one"},
                                               {"parameter_variants", Cbor::array({57, 2, 1})},
                                               {"aliasable_parameters", Cbor::array({true, false, true})}})})}});
}

Entries payload_entries() {
    std::vector<Cbor> bs;
    for (const auto& b : bindings()) bs.push_back(b.cbor);
    Cbor record = Cbor::map({{"signature", sig("ACTI")}, {"name", "Activator"}, {"root", record_tree().cbor}});
    Cbor second =
        Cbor::map({{"root", testing::cbor_leaf(24, "ACHR")}, {"name", "Placed NPC"}, {"signature", Cbor::bytes("ACHR")}});
    return {{"manifest", Cbor::map(manifest_entries())},
            {"records", Cbor::array({record, second})},
            {"callback_bindings", Cbor::array(bs)},
            {"condition_function_table", condition_table()}};
}

TEST(PackagePayloadReader, EveryKindReadsBackAsWritten) {
    const Bytes bytes = Cbor::map(payload_entries()).encode();
    auto payload = decode_package_payload(bytes);
    ASSERT_TRUE(payload) << payload.error().to_string();

    ASSERT_EQ(payload->records.size(), 2u);
    const SchemaRecord& acti = payload->records[0];
    EXPECT_EQ(acti.signature, SchemaSignature("ACTI"));
    EXPECT_EQ(acti.name, "Activator");
    const Fixture tree = record_tree();
    EXPECT_EQ(acti.root, tree.model);
    EXPECT_EQ(payload->records[1].signature, SchemaSignature("ACHR"));
    EXPECT_EQ(payload->records[1].name, "Placed NPC");
    EXPECT_EQ(payload->records[1].root.id, 24u);

    // Every kind occurs once or more.
    std::array<int, SchemaNodeKind::kCount> seen{};
    std::function<void(const SchemaNode&)> walk = [&](const SchemaNode& n) {
        ++seen[static_cast<std::size_t>(n.kind.kind())];
        std::visit(
            [&](const auto& k) {
                using T = std::decay_t<decltype(k)>;
                if constexpr (requires { k.children; })
                    for (const auto& c : k.children) walk(c);
                if constexpr (requires { k.alternatives; })
                    for (const auto& c : k.alternatives) walk(c);
                if constexpr (requires { k.fields; })
                    for (const auto& c : k.fields) walk(c);
                if constexpr (requires { k.variants; })
                    for (const auto& c : k.variants) walk(c);
                if constexpr (requires { k.child; }) walk(*k.child);
                if constexpr (requires { k.payload; }) walk(*k.payload);
                if constexpr (requires { k.element; }) walk(*k.element);
                (void)sizeof(T);
            },
            n.kind.value);
    };
    walk(acti.root);
    for (std::size_t i = 0; i < seen.size(); ++i) EXPECT_GT(seen[i], 0) << SchemaNodeKind::names()[i];

    const auto want_bindings = bindings();
    ASSERT_EQ(payload->callback_bindings.size(), want_bindings.size());
    for (std::size_t i = 0; i < want_bindings.size(); ++i)
        EXPECT_EQ(payload->callback_bindings[i], want_bindings[i].model);
    for (std::size_t k = 0; k < CallbackImplementation::kCount; ++k)
        EXPECT_EQ(static_cast<std::size_t>(payload->callback_bindings[k].implementation.kind()), k);

    ASSERT_TRUE(payload->condition_function_table.has_value());
    EXPECT_EQ(*payload->condition_function_table,
              (ConditionFunctionTable{47,
                                      48,
                                      {{0, "GetWantBlocking", "", {1, 1, 1}, {false, false, false}},
                                       {1028, "GetLast", "the last one", {57, 2, 1}, {true, false, true}}}}));
    EXPECT_EQ(payload->manifest.required_handlers, (std::vector<HandlerRequirement>{{"select.ctda_parameter", 1}}));

    // The package formed from it keeps everything, shared by reference count.
    Sha256Digest digest{};
    digest.fill(0x5A);
    const PackagePayload copy = *payload;
    SharedSchemaPackage pkg = SchemaPackage::from_payload(std::move(*payload), digest);
    EXPECT_EQ(pkg->records(), copy.records);
    EXPECT_EQ(pkg->callback_bindings(), copy.callback_bindings);
    EXPECT_EQ(pkg->condition_function_table(), copy.condition_function_table);
    EXPECT_EQ(pkg->payload_sha256(), digest);
    EXPECT_EQ(pkg->manifest().game, SchemaGame::SkyrimSe);
}

TEST(PackagePayloadReader, KeyOrderOptionalKeysAndUnknownKeys) {
    const Bytes reference = Cbor::map(payload_entries()).encode();
    auto want = decode_package_payload(reference);
    ASSERT_TRUE(want);

    Entries reversed = payload_entries();
    std::reverse(reversed.begin(), reversed.end());
    reversed.emplace_back("comment", Cbor::map({{"any", Cbor::array({Cbor::tag(1, 2), Cbor::half(0x3C00)})}}));
    auto again = decode_payload(Cbor::map(reversed).indefinite());
    ASSERT_TRUE(again) << message(again);
    EXPECT_EQ(again->records, want->records);
    EXPECT_EQ(again->callback_bindings, want->callback_bindings);
    EXPECT_EQ(again->condition_function_table, want->condition_function_table);

    auto without = decode_payload(Cbor::map({{"records", Cbor::array({})}, {"manifest", Cbor::map(manifest_entries())}}));
    ASSERT_TRUE(without) << message(without);
    EXPECT_TRUE(without->callback_bindings.empty());
    EXPECT_FALSE(without->condition_function_table.has_value());

    auto null_table = decode_payload(Cbor::map({{"condition_function_table", Cbor::null()},
                                      {"records", Cbor::bytes("")},
                                      {"manifest", Cbor::map(manifest_entries())},
                                      {"callback_bindings", Cbor::undefined()}}));
    EXPECT_EQ(message(null_table), "invalid type: undefined, expected array");
    auto undefined_table = decode_payload(Cbor::map({{"condition_function_table", Cbor::undefined()},
                                           {"records", Cbor::bytes("")},
                                           {"manifest", Cbor::map(manifest_entries())}}));
    ASSERT_TRUE(undefined_table) << message(undefined_table);
    EXPECT_FALSE(undefined_table->condition_function_table.has_value());
    EXPECT_TRUE(undefined_table->records.empty());
}

TEST(PackagePayloadReader, Failures) {
    const Cbor manifest = Cbor::map(manifest_entries());
    const Cbor record = Cbor::map({{"signature", sig("ACTI")}, {"name", "A"}, {"root", testing::cbor_leaf(0, "ACTI")}});
    struct Row {
        Cbor payload;
        std::string want;
    };
    const Row rows[] = {
        {Cbor::map({{"manifest", manifest}, {"Records", Cbor::array({})}}), "missing field `records`"},
        {Cbor::map({{"callback_bindings", Cbor::array({})}}), "missing field `manifest`"},
        {Cbor::map({{"manifest", manifest},
                    {"records", Cbor::array({})},
                    {"condition_function_table", Cbor::null()},
                    {"condition_function_table", Cbor::null()}}),
         "duplicate field `condition_function_table`"},
        {Cbor::map({{"manifest", manifest}, {"manifest", manifest}}), "duplicate field `manifest`"},
        {Cbor::map({{0, 1}}), "invalid type: integer `0`, expected str or bytes"},
        {Cbor::map({{"manifest", Cbor::array({})}}), "invalid type: sequence, expected map"},
        {Cbor::map({{"records", Cbor::bytes("\x05")}}), "invalid type: integer `5`, expected struct SchemaRecord"},
        {Cbor::map({{"callback_bindings", Cbor::bytes("\x09")}}),
         "invalid type: integer `9`, expected struct CallbackBinding"},
        {Cbor::map({{"callback_bindings", Cbor::array({Cbor::array({})})}}), "invalid type: sequence, expected map"},
        {Cbor::map({{"records", Cbor::map({})}}), "invalid type: map, expected array"},
        {Cbor::map({{"records", Cbor::array({Cbor::array({})})}}), "invalid type: sequence, expected map"},
        {Cbor::map({{"condition_function_table", Cbor::array({})}}), "invalid type: sequence, expected map"},
        // Record maps.
        {Cbor::map({{"records", Cbor::array({record.with("extra", Cbor::map({}))})}, {"manifest", manifest}}), "ok"},
        {Cbor::map(
             {{"records", Cbor::array({Cbor::map({{"signature", sig("ACTI")}, {"root", testing::cbor_leaf(0, "A")}})})}}),
         "missing field `name`"},
        {Cbor::map({{"records", Cbor::array({Cbor::map({})})}}), "missing field `signature`"},
        {Cbor::map({{"records", Cbor::array({Cbor::map({{"signature", sig("ACTI")}, {"name", "A"}})})}}),
         "missing field `root`"},
        {Cbor::map({{"records", Cbor::array({record.with("name", "B")})}}), "duplicate field `name`"},
        {Cbor::map({{"records", Cbor::array({Cbor::map({{"signature", Cbor::array({65, 67, 72})}})})}}),
         "invalid length 3, expected an array of length 4"},
        {Cbor::map({{"records", Cbor::array({Cbor::map({{"signature", Cbor::bytes("ACHRX")}})})}}),
         "invalid length 5, expected 4 elements in sequence"},
        {Cbor::map({{"records", Cbor::array({Cbor::map({{"name", 5}})})}}),
         "invalid type: integer `5`, expected string"},
        {Cbor::map({{"records", Cbor::array({Cbor::map({{"root", Cbor::array({})}})})}}),
         "invalid type: sequence, expected map"},
        // A failure deep inside a record's tree ends the read.
        {Cbor::map(
             {{"records", Cbor::array({Cbor::map(
                              {{"signature", sig("ACTI")},
                               {"name", "A"},
                               {"root", testing::node(0, "ACTI", "A", "sequence",
                                                      {{"children", Cbor::array({Cbor::map({{"id", 1}})})}})}})})}}),
         "missing field `path`"},
    };
    for (const Row& row : rows) EXPECT_EQ(message(decode_payload(row.payload)), row.want);

    // The whole error text of a failed decode.
    auto err = decode_package_payload(Cbor::map({{"manifest", manifest}}).encode());
    ASSERT_FALSE(err);
    EXPECT_EQ(err.error().to_string(), "invalid schema CBOR: Semantic(None, \"missing field `records`\")");
}

// Nested nodes written as package builders write them ("kind" ahead of the kind's members, plain
// definite encodings) are read straight from the stream; other forms through buffered items. A
// record whose root names its "kind" last is read wholly through buffered items: both readings
// give the same tree, and a fault the same message.
Cbor root_map(const std::vector<Cbor>& children, bool kind_first) {
    Entries e = {{"id", 0}, {"path", "ACTI"}, {"name", "A"}, {"required", false}};
    if (kind_first) e.emplace_back("kind", "sequence");
    e.emplace_back("children", Cbor::array(children));
    if (!kind_first) e.emplace_back("kind", "sequence");
    return Cbor::map(e);
}

cbor::DecodeResult<PackagePayload> read_tree(const std::vector<Cbor>& children, bool kind_first) {
    const Cbor record = Cbor::map({{"signature", sig("ACTI")}, {"name", "A"}, {"root", root_map(children, kind_first)}});
    return decode_payload(Cbor::map({{"manifest", Cbor::map(manifest_entries())}, {"records", Cbor::array({record})}}));
}

Cbor field(Cbor id, Cbor type, Cbor condition = Cbor::null()) {
    return Cbor::map({{"id", id},
                      {"path", "ACTI/" + std::to_string(id.encode().back()) + ":Field"},
                      {"name", "A field name longer than sixteen"},
                      {"required", false},
                      {"conflict_priority", "normal"},
                      {"condition", std::move(condition)},
                      {"kind", "primitive"},
                      {"primitive", std::move(type)}});
}

TEST(PackagePayloadReader, StreamedAndBufferedNodesAgree) {
    const Cbor read_flags = op("read_field", {{"path", "ACTI/0:Field"}});
    const Cbor select = op("select", {{"condition", op("equal", {{"left", read_flags}, {"right", op("int", {{"value", -7}})}})},
                                      {"if_true", op("int", {{"value", 0}})},
                                      {"if_false", op("add", {{"left", op("payload_length")}, {"right", op("int", {{"value", 1}})}})}});
    const Cbor enumeration = tagged("type", "enumeration", {{"integer", integer_type(4, true)},
                                                            {"values", Cbor::array({Cbor::array({-5, "Minus five"}),
                                                                                    Cbor::array({7, "Seven"}),
                                                                                    Cbor::array({0, ""})})}});
    // Forms read straight from the stream, then forms that are buffered.
    const std::vector<Cbor> plain = {
        field(0, tagged("type", "integer", {{"integer", integer_type(2, true, "big_endian")}})),
        field(1, tagged("type", "float", {{"width", 8}, {"byte_order", "big_endian"}, {"scale", 0.25}, {"digits", -3}}),
              op("less_than", {{"left", op("int", {{"value", 40}})}, {"right", op("form_version")}})),
        field(2, tagged("type", "float", {{"byte_order", "little_endian"}, {"width", 4}})),
        field(3, tagged("type", "form_id", {{"targets", Cbor::array({sig("WEAP"), sig("ARMO")})}}), Cbor::undefined()),
        field(4, enumeration, op("not", {{"value", op("bit_set", {{"value", op("read_unsigned", {{"offset", 2}, {"width", 1}})},
                                                                   {"bit", 3}})}})),
        field(5, tagged("type", "flags", {{"bits", Cbor::array({Cbor::array({0, "Playable"}), Cbor::array({7, "B"})})},
                                          {"integer", integer_type(1)}})),
        testing::node(6, "ACTI/6:Variant", "Variant", "union",
                      {{"selector", select}, {"variants", Cbor::array({testing::cbor_leaf(7, "ACTI/6:Variant/0:A")})}}),
        testing::node(8, "ACTI/8:Pick", "Pick", "selected_choice",
                      {{"selector", Cbor::map({{"callback_id", "union.select"}})}, {"alternatives", Cbor::array({})}}),
        testing::node(9, "ACTI/9:Repeat", "Repeat", "repeat",
                      {{"minimum", 0}, {"maximum", Cbor::null()}, {"child", testing::cbor_leaf(10, "ACTI/9:Repeat/child")}}),
        // Buffered: "type" or "op" not first, other encodings, operations read from items only.
        field(11, Cbor::map({{"integer", integer_type(4)}, {"type", "integer"}}),
              Cbor::map({{"value", true}, {"op", "bool"}})),
        field(12, tagged("type", "integer", {{"integer", Cbor::array({4, false, "little_endian"})}}),
              op("and", {{"values", Cbor::array({op("bool", {{"value", true}}), op("record_signature", {{"signature", sig("ACTI")}})})}})),
        field(13, tagged("type", "float", {{"width", 2}, {"byte_order", "little_endian"}, {"scale", Cbor::half(0x3400)}}),
              Cbor::array({"bit_count", op("int", {{"value", 5}})})),
        field(14, tagged("type", "enumeration", {{"integer", integer_type(1)}, {"values", Cbor::array({Cbor::array({1, "One"})}).indefinite()}})),
        field(15, tagged("type", "string", {{"string", Cbor::map({{"encoding", "utf8"}, {"zero_terminated", true}})}})),
        testing::node(16, "ACTI/16:Data", "Data", "struct", {{"fields", Cbor::array({testing::cbor_leaf(17, "ACTI/16:Data/0:A")})}})
            .with("extra", 1),
        Cbor::map({{"fields", Cbor::array({testing::cbor_leaf(19, "ACTI/18:Late/0:A")})},
                   {"id", 18}, {"path", "ACTI/18:Late"}, {"name", "Late"}, {"required", true}, {"kind", "struct"}}),
        // Node maps closed by a break, as streaming writers leave them.
        testing::node(24, "ACTI/24:Open", "Open", "struct",
                      {{"fields", Cbor::array({testing::cbor_leaf(25, "ACTI/24:Open/0:A").indefinite(),
                                               field(26, tagged("type", "integer", {{"integer", integer_type(1)}})).indefinite()})}})
            .indefinite(),
    };
    auto streamed = read_tree(plain, true);
    ASSERT_TRUE(streamed) << message(streamed);
    auto buffered = read_tree(plain, false);
    ASSERT_TRUE(buffered) << message(buffered);
    EXPECT_EQ(streamed->records, buffered->records);
    const auto* seq = streamed->records[0].root.kind.get_if<SchemaNodeKind::Sequence>();
    ASSERT_NE(seq, nullptr);
    ASSERT_EQ(seq->children.size(), plain.size());
    EXPECT_EQ(seq->children[4].kind.get_if<SchemaNodeKind::Primitive>()->primitive,
              *read_primitive_type(item_of(enumeration)));
    EXPECT_EQ(*seq->children[6].kind.get_if<SchemaNodeKind::Union>()->selector.expression(), *read_expression(item_of(select)));

    // A fault deep in the tree: the same message either way.
    struct Row {
        Cbor bad;
        std::string want;
    };
    const Row rows[] = {
        {field(-1, tagged("type", "integer", {{"integer", integer_type(1)}})), "invalid value: integer `-1`, expected u32"},
        {field(20, tagged("type", "enumeration", {{"integer", integer_type(1)}, {"values", Cbor::array({Cbor::array({1, 2})})}})),
         "invalid type: integer `2`, expected a string"},
        {field(20, enumeration.with("values", Cbor::array({}))), "duplicate field `values`"},
        {field(20, tagged("type", "float", {{"width", 300}, {"byte_order", "little_endian"}})),
         "invalid value: integer `300`, expected u8"},
        {field(20, tagged("type", "form_id", {{"targets", Cbor::array({Cbor::array({1, 2, 3})})}})),
         "invalid length 3, expected an array of length 4"},
        {field(20, tagged("type", "integer", {{"integer", integer_type(1)}}), op("less_than", {{"left", op("int", {{"value", 1}})}})),
         "missing field `right`"},
        {field(20, tagged("type", "integer", {{"integer", integer_type(1)}}), op("int", {{"value", Cbor::tag(1, 5)}})),
         "untagged and internally tagged enums do not support enum input"},
        {testing::node(20, "ACTI/20:Bad", "Bad", "struct", {{"fields", Cbor::array({Cbor::map({{"id", 21}})})}}),
         "missing field `path`"},
        {testing::node(20, "ACTI/20:Bad", "Bad", "struct", {{"fields", Cbor::array({})}, {"fields", Cbor::array({})}}),
         "duplicate field `fields`"},
        {testing::node(20, "ACTI/20:Bad", "Bad", "struct", {{"fields", Cbor::array({Cbor::map({{"id", 21}}).indefinite()})}})
             .indefinite(),
         "missing field `path`"},
        {testing::node(20, "ACTI/20:Bad", "Bad", "struct", {{"fields", Cbor::array({})}, {"fields", Cbor::array({})}})
             .indefinite(),
         "duplicate field `fields`"},
        {testing::node(20, "ACTI/20:Bad", "Bad", "structure"), "unknown variant `structure`, expected one of `sequence`, "
         "`unordered`, `choice`, `selected_choice`, `repeat`, `subrecord`, `primitive`, `struct`, `optional_struct`, "
         "`array`, `union`, `custom`, `compressed`, `terminated`, `reference`"},
    };
    for (const Row& row : rows) {
        std::vector<Cbor> children = plain;
        children.push_back(row.bad);
        EXPECT_EQ(message(read_tree(children, true)), row.want);
        EXPECT_EQ(message(read_tree(children, false)), row.want);
    }
}

TEST(PackagePayloadReader, HostileCountsFailFastWithoutLargeReservations) {
    const auto start = std::chrono::steady_clock::now();
    for (const char* key : {"records", "callback_bindings"}) {
        auto r = decode_payload(Cbor::map({{key, Cbor::array({}).declared(~0ull)}}));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind(), cbor::DecodeError::Kind::Io);
    }
    auto functions =
        decode_payload(Cbor::map({{"condition_function_table", Cbor::map({{"functions", Cbor::array({}).declared(~0ull)}})}}));
    ASSERT_FALSE(functions);
    EXPECT_EQ(functions.error().kind(), cbor::DecodeError::Kind::Io);
    // An implementation map declaring 2^64-1 entries.
    auto impl = decode_payload(Cbor::map(
        {{"callback_bindings", Cbor::array({Cbor::map({{"implementation", Cbor::map({}).declared(~0ull)}})})}}));
    ASSERT_FALSE(impl);
    EXPECT_EQ(impl.error().kind(), cbor::DecodeError::Kind::Io);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));

    // A tree nested as deep as the nesting limit allows reads; one level more fails.
    auto tree_of_depth = [](int depth) {
        Cbor t = testing::cbor_leaf(0, "L");
        for (int i = 0; i < depth; ++i) t = testing::node(0, "N", "N", "sequence", {{"children", Cbor::array({t})}});
        return Cbor::map({{"records", Cbor::array({Cbor::map({{"root", t}})})}});
    };
    // Payload, records array, record map, then two levels per sequence node and one for the leaf
    // with one inside its primitive map: 3 + 2 * 125 + 3 = 256.
    EXPECT_EQ(message(decode_payload(tree_of_depth(125))), "missing field `signature`");
    EXPECT_EQ(message(decode_payload(tree_of_depth(126))), "RecursionLimitExceeded");

    // Deep node nesting is bounded by the decoder's nesting limit, also inside a root's kept values.
    Cbor deep = testing::cbor_leaf(0, "L");
    for (int i = 0; i < 200; ++i) deep = testing::node(0, "N", "N", "sequence", {{"children", Cbor::array({deep})}});
    auto nested = decode_payload(Cbor::map({{"records", Cbor::array({Cbor::map({{"root", deep}})})}}));
    ASSERT_FALSE(nested);
    EXPECT_EQ(nested.error().diagnostic(), "RecursionLimitExceeded");
}

}  // namespace payload_cases
}  // namespace
}  // namespace orvex::schema
