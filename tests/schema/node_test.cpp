// Reading schema nodes, node kinds, selectors, signatures and configurations.
#include <gtest/gtest.h>

#include <cmath>

#include "model_fixtures.hpp"
#include "schema/node.hpp"
#include "schema/node_reader.hpp"

namespace orvex::schema {
namespace {

using namespace orvex::test;
using testing::Entries;
using testing::item_of;
using testing::cbor_leaf;
using testing::message;
using testing::node;

cbor::DecodeResult<SchemaNode> read_root(const Cbor& c) {
    return testing::read_stream_map(c, [](cbor::Reader& r, cbor::Container& m) { return read_root_node(r, m); });
}
cbor::DecodeResult<SchemaNode> read_nested(const Cbor& c) { return read_node(item_of(c)); }

const std::string kKinds =
    "one of `sequence`, `unordered`, `choice`, `selected_choice`, `repeat`, `subrecord`, `primitive`, `struct`, "
    "`optional_struct`, `array`, `union`, `custom`, `compressed`, `terminated`, `reference`";
const std::string kPriorities =
    "one of `ignore`, `benign_if_added`, `benign`, `override`, `translate`, `normal`, `normal_ignore_empty`, "
    "`critical`, `form_id`";

Cbor sequence_node(Entries own, Entries fields = {{"kind", "sequence"}, {"children", Cbor::array({})}}) {
    own.insert(own.end(), fields.begin(), fields.end());
    return Cbor::map(own);
}

Entries own_keys() { return {{"id", 7}, {"path", "ACTI"}, {"name", "Activator"}, {"required", true}}; }

// The node's own keys, read the same from the stream (a root) and from a buffered item (nested).
TEST(NodeReader, OwnKeysInAnyOrder) {
    Entries kind_first = {{"kind", "sequence"},
                          {"children", Cbor::array({})},
                          {"conflict_priority", "critical"},
                          {"name", "Activator"},
                          {"required", true},
                          {"path", "ACTI"},
                          {"id", 7}};
    for (const Cbor& c : {sequence_node(own_keys()), Cbor::map(kind_first), Cbor::map(kind_first).indefinite()}) {
        for (auto n : {read_root(c), read_nested(c)}) {
            ASSERT_TRUE(n) << message(n);
            EXPECT_EQ(n->id, 7u);
            EXPECT_EQ(n->path, "ACTI");
            EXPECT_EQ(n->name, "Activator");
            EXPECT_TRUE(n->required);
            EXPECT_FALSE(n->condition.has_value());
            EXPECT_EQ(n->kind.kind(), SchemaNodeKind::Kind::Sequence);
        }
    }
    EXPECT_EQ(read_root(sequence_node(own_keys()))->conflict_priority, ConflictPriority::Normal);
    EXPECT_EQ(read_root(Cbor::map(kind_first))->conflict_priority, ConflictPriority::Critical);
}

TEST(NodeReader, OwnKeyFailuresAtRootAndNested) {
    struct Row {
        Entries own;
        std::string root;
        std::string nested;
    };
    auto with = [](Entries e, Entries more) {
        e.insert(e.end(), more.begin(), more.end());
        return e;
    };
    const Row rows[] = {
        // Missing keys: id, path, name, required in that order, before any fault of the kind.
        {{{"path", "A"}, {"required", true}}, "missing field `id`", "missing field `id`"},
        {{{"id", 1}, {"path", "A"}}, "missing field `name`", "missing field `name`"},
        {{{"id", 1}, {"path", "A"}, {"name", "N"}}, "missing field `required`", "missing field `required`"},
        {{{"ID", 1}, {"path", "A"}, {"name", "N"}, {"required", true}}, "missing field `id`", "missing field `id`"},
        // Duplicates, also of a null condition.
        {with(own_keys(), {{"condition", Cbor::null()}, {"condition", Cbor::null()}}), "duplicate field `condition`",
         "duplicate field `condition`"},
        {with(own_keys(), {{"path", "B"}}), "duplicate field `path`", "duplicate field `path`"},
        // Values.
        {{{"id", 4294967295ull}, {"path", ""}, {"name", ""}, {"required", false}}, "ok", "ok"},
        {{{"id", 4294967296ull}, {"path", "A"}, {"name", "N"}, {"required", true}},
         "invalid value: integer `4294967296`, expected u32",
         "invalid value: integer `4294967296`, expected u32"},
        {{{"id", -1}, {"path", "A"}, {"name", "N"}, {"required", true}},
         "unexpected negative integer",
         "invalid value: integer `-1`, expected u32"},
        {{{"id", "x"}, {"path", "A"}, {"name", "N"}, {"required", true}},
         "invalid type: string, expected integer",
         "invalid type: string \"x\", expected u32"},
        {{{"id", 1}, {"path", 5}, {"name", "N"}, {"required", true}},
         "invalid type: integer `5`, expected string",
         "invalid type: integer `5`, expected a string"},
        {{{"id", 1}, {"path", Cbor::bytes("A/0:B")}, {"name", "N"}, {"required", true}},
         "invalid type: bytes, expected string",
         "ok"},
        {{{"id", 1}, {"path", Cbor::bytes("\xFF")}, {"name", "N"}, {"required", true}},
         "invalid type: bytes, expected string",
         "invalid value: byte array, expected a string"},
        {{{"id", 1}, {"path", "A"}, {"name", "N"}, {"required", 1}},
         "expected bool",
         "invalid type: integer `1`, expected a boolean"},
        {with(own_keys(), {{"conflict_priority", "Normal"}}), "unknown variant `Normal`, expected " + kPriorities,
         "unknown variant `Normal`, expected " + kPriorities},
        {with(own_keys(), {{"conflict_priority", Cbor::bytes("normal")}}), "invalid type: bytes, expected enum",
         "invalid type: byte array, expected string or map"},
        {with(own_keys(), {{"condition", 5}}), "invalid type: integer `5`, expected internally tagged enum Expression",
         "invalid type: integer `5`, expected internally tagged enum Expression"},
    };
    for (const Row& row : rows) {
        const Cbor c = sequence_node(row.own);
        EXPECT_EQ(message(read_root(c)), row.root) << c.encode().size();
        EXPECT_EQ(message(read_nested(c)), row.nested) << c.encode().size();
    }

    auto p = read_root(sequence_node(with(own_keys(), {{"conflict_priority", "normal_ignore_empty"}})));
    ASSERT_TRUE(p);
    EXPECT_EQ(p->conflict_priority, ConflictPriority::NormalIgnoreEmpty);

    // A byte-string key with the bytes of "required" is the node key.
    Entries bytes_key = {{"id", 1}, {"path", "A"}, {"name", "N"}, {Cbor::bytes("required"), true}};
    EXPECT_TRUE(read_root(sequence_node(bytes_key))->required);
    EXPECT_TRUE(read_nested(sequence_node(bytes_key))->required);
}

TEST(NodeReader, RootAndNestedKeyRules) {
    // At a root only text and byte-string keys exist; an integer key fails.
    EXPECT_EQ(message(read_root(sequence_node(own_keys()).with(0, 1))),
              "invalid type: integer `0`, expected str or bytes");
    // Tags in front of a root's keys and own values are skipped.
    Entries tagged_own = {{Cbor::tag(24, "id"), Cbor::tag(24, 1)},
                          {"path", Cbor::tag(32, "A")},
                          {"name", "N"},
                          {"required", Cbor::tag(5, true)}};
    EXPECT_EQ(message(read_root(sequence_node(tagged_own))), "ok");
    // A tag on a value kept for the kind, or inside it, fails while it is buffered.
    EXPECT_EQ(message(read_root(
                  sequence_node(own_keys(), {{"kind", "sequence"}, {"children", Cbor::tag(1, Cbor::array({}))}}))),
              "untagged and internally tagged enums do not support enum input");
    EXPECT_EQ(message(read_root(sequence_node(
                  own_keys(),
                  {{"kind", "sequence"}, {"children", Cbor::array({})}, {"comment", Cbor::array({Cbor::tag(1, 0)})}}))),
              "untagged and internally tagged enums do not support enum input");

    // In a nested node an unsigned key is the kind's field index, never "id"; other key types fail.
    Cbor repeat = Cbor::map({{"id", 1},
                             {"path", "R"},
                             {"name", "R"},
                             {"required", false},
                             {"kind", "repeat"},
                             {0, 2},
                             {2, cbor_leaf(2, "R/repeat/0:Value")},
                             {3, "skipped"}});
    auto r = read_nested(repeat);
    ASSERT_TRUE(r) << message(r);
    const auto* rep = r->kind.get_if<SchemaNodeKind::Repeat>();
    ASSERT_NE(rep, nullptr);
    EXPECT_EQ(rep->minimum, 2u);
    EXPECT_FALSE(rep->maximum.has_value());
    EXPECT_EQ(rep->child->id, 2u);
    EXPECT_EQ(message(read_nested(sequence_node(own_keys()).with(1.5, 1))),
              "invalid type: floating point `1.5`, expected field identifier");
    EXPECT_EQ(message(read_nested(sequence_node(own_keys()).with(Cbor::array({}), 1))),
              "invalid type: sequence, expected field identifier");
    EXPECT_EQ(message(read_nested(Cbor::array({}))), "invalid type: sequence, expected struct SchemaNode");
    EXPECT_EQ(message(read_nested("node")), "invalid type: string \"node\", expected struct SchemaNode");
}

TEST(NodeReader, RootConditionIsReadFromTheStream) {
    Entries own = own_keys();
    own.emplace_back("condition", op("equal", {{"left", op("form_version")}, {"right", op("int", {{"value", 44}})}}));
    auto n = read_root(sequence_node(own));
    ASSERT_TRUE(n) << message(n);
    ASSERT_TRUE(n->condition.has_value());
    EXPECT_EQ(n->condition->op(), Expression::Op::Equal);
    auto nested = read_nested(sequence_node(own));
    ASSERT_TRUE(nested) << message(nested);
    EXPECT_EQ(nested->condition, n->condition);
}

TEST(NodeKindReader, TagRules) {
    struct Row {
        Entries kind;
        std::string want;
    };
    const Row rows[] = {
        {{{"kind", 0}, {"children", Cbor::array({})}}, "ok"},
        {{{"kind", 14}, {"target", "ACTI"}}, "ok"},
        {{{"kind", Cbor::bytes("reference")}, {"target", "ACTI"}}, "ok"},
        {{{Cbor::bytes("kind"), "reference"}, {"target", "ACTI"}}, "ok"},
        {{{"kind", 15}}, "invalid value: integer `15`, expected variant index 0 <= i < 15"},
        {{{"kind", -1}}, "invalid type: integer `-1`, expected variant identifier"},
        {{{"kind", Cbor::null()}}, "invalid type: Option value, expected variant identifier"},
        {{{"kind", "Sequence"}}, "unknown variant `Sequence`, expected " + kKinds},
        {{{"kind", Cbor::bytes("seq\xFF")}}, "unknown variant `seq\xEF\xBF\xBD`, expected " + kKinds},
        {{{"kind", "sequence"}, {"kind", "sequence"}, {"children", Cbor::array({})}}, "duplicate field `kind`"},
        {{{"children", Cbor::array({})}}, "missing field `kind`"},
        // The kind's fields: unknown names and other kinds' fields are skipped unread.
        {{{"children", Cbor::array({})}, {"fields", 5}, {"variants", Cbor::map({})}, {"kind", "sequence"}}, "ok"},
        {{{"kind", "repeat"}}, "missing field `minimum`"},
        {{{"kind", "repeat"}, {"minimum", 0}}, "missing field `child`"},
        {{{"kind", "selected_choice"}, {"alternatives", Cbor::map({})}}, "invalid type: map, expected a sequence"},
        {{{"kind", "terminated"}, {"terminator", 256}, {"child", cbor_leaf(9, "T/child")}},
         "invalid value: integer `256`, expected u8"},
        {{{"kind", "optional_struct"}, {"fields", Cbor::array({})}, {"optional_from", 4294967296ull}},
         "invalid value: integer `4294967296`, expected u32"},
        {{{"kind", "optional_struct"}, {"fields", Cbor::array({})}, {"optional_from", "x"}},
         "invalid type: string \"x\", expected u32"},
        {{{"kind", "repeat"}, {"minimum", 0}, {"child", cbor_leaf(9, "R/c")}, {"minimum", 1}}, "duplicate field `minimum`"},
        {{{"kind", "sequence"}, {"children", Cbor::array({5})}},
         "invalid type: integer `5`, expected struct SchemaNode"},
        {{{"kind", "custom"}, {"decoder", "vevir.dtinteger"}}, "missing field `configuration`"},
        {{{"kind", "custom"}, {"decoder", Cbor::bytes("\xC3")}, {"configuration", 1}},
         "invalid value: byte array, expected a string"},
        {{{"kind", "reference"}, {"target", 1}}, "invalid type: integer `1`, expected a string"},
    };
    for (const Row& row : rows) {
        const Cbor c = sequence_node(own_keys(), row.kind);
        EXPECT_EQ(message(read_root(c)), row.want);
        EXPECT_EQ(message(read_nested(c)), row.want);
    }
}

TEST(NodeKindReader, FieldValues) {
    auto kind_of = [](Entries fields) {
        auto n = read_nested(sequence_node(own_keys(), std::move(fields)));
        EXPECT_TRUE(n) << message(n);
        return n ? n->kind : SchemaNodeKind{};
    };
    EXPECT_FALSE(kind_of({{"kind", "repeat"}, {"minimum", 0}, {"maximum", Cbor::null()}, {"child", cbor_leaf(2, "c")}})
                     .get_if<SchemaNodeKind::Repeat>()
                     ->maximum.has_value());
    EXPECT_EQ(kind_of({{"kind", "repeat"}, {"minimum", 0}, {"maximum", 0}, {"child", cbor_leaf(2, "c")}})
                  .get_if<SchemaNodeKind::Repeat>()
                  ->maximum,
              std::optional<std::uint32_t>(0));
    EXPECT_EQ(kind_of({{"kind", "terminated"}, {"terminator", 255}, {"child", cbor_leaf(2, "c")}})
                  .get_if<SchemaNodeKind::Terminated>()
                  ->terminator,
              255);
    const auto custom =
        kind_of({{"kind", "custom"}, {"decoder", Cbor::bytes("vevir.dtinteger")}, {"configuration", Cbor::null()}});
    ASSERT_NE(custom.get_if<SchemaNodeKind::Custom>(), nullptr);
    EXPECT_EQ(custom.get_if<SchemaNodeKind::Custom>()->decoder, "vevir.dtinteger");
    EXPECT_TRUE(custom.get_if<SchemaNodeKind::Custom>()->configuration.is_null());
}

TEST(UnionSelectorReader, ExpressionFirstThenCallback) {
    const std::string no_match = "data did not match any variant of untagged enum UnionSelector";
    struct Row {
        Cbor selector;
        std::string want;  // "expression", "callback:<id>" or the message
    };
    const Row rows[] = {
        {op("read_unsigned", {{"offset", 0}, {"width", 1}}), "expression"},
        {Cbor::array({"int", 3}), "expression"},
        {op("int", {{"value", 1}}).with("callback_id", "union.select"), "expression"},
        {Cbor::map({{"op", "no_such_op"}, {"callback_id", "union.select"}}), "callback:union.select"},
        {Cbor::map({{"callback_id", Cbor::bytes("union.select")}}), "callback:union.select"},
        {Cbor::map({{0, "union.select"}, {"other", Cbor::map({})}, {7, 1}}), "callback:union.select"},
        {Cbor::map({{"callback_id", ""}}), "callback:"},
        {5, no_match},
        {Cbor::map({}), no_match},
        {Cbor::map({{"callback_id", 5}}), no_match},
        {Cbor::map({{"callback_id", "a"}, {"callback_id", "b"}}), no_match},
        {Cbor::map({{"callback_id", "a"}, {-1, 0}}), no_match},
        {Cbor::map({{"callback_id", Cbor::bytes("\xFF")}}), no_match},
    };
    for (const Row& row : rows) {
        auto s = read_union_selector(item_of(row.selector));
        std::string got = !s ? message(s) : s->is_callback() ? "callback:" + s->callback()->callback_id : "expression";
        EXPECT_EQ(got, row.want);
    }
}

TEST(SignatureReader, SubrecordSignatureForms) {
    auto signature_of = [](Cbor sig_value) {
        auto n = read_nested(sequence_node(
            own_keys(),
            {{"kind", "subrecord"}, {"signature", std::move(sig_value)}, {"payload", cbor_leaf(2, "ACTI/payload")}}));
        if (!n) return message(n);
        return n->kind.get_if<SchemaNodeKind::Subrecord>()->signature.to_string();
    };
    EXPECT_EQ(signature_of(Cbor::array({65, 67, 72, 82})), "ACHR");
    EXPECT_EQ(signature_of(Cbor::array({65, 67, 72})), "invalid length 3, expected an array of length 4");
    EXPECT_EQ(signature_of(Cbor::array({65, 67, 72, 82, 83})), "invalid length 5, expected 4 elements in sequence");
    EXPECT_EQ(signature_of(Cbor::array({65, 67, 72, 256})), "invalid value: integer `256`, expected u8");
    // Only the record definition's signature, read from the stream, may be a byte string.
    EXPECT_EQ(signature_of(Cbor::bytes("ACHR")), "invalid type: byte array, expected an array of length 4");
}

TEST(ConfigurationConversion, JsonValues) {
    auto conv = [](const Cbor& c) { return read_configuration(item_of(c)); };
    auto obj = conv(Cbor::map({{"x", 1}, {"w", 2}, {"x", 3}}));
    ASSERT_TRUE(obj) << message(obj);
    EXPECT_EQ(obj->dump(), R"({"w":2,"x":3})");
    auto nan = conv(Cbor::map({{"b", 1}, {"a", Cbor::half(0x7E00)}, {"b", 2}}));
    ASSERT_TRUE(nan);
    EXPECT_EQ(nan->dump(), R"({"a":null,"b":2})");
    auto mixed = conv(Cbor::array({Cbor::null(), true, -5, 18446744073709551615ull, 1.0, "t", Cbor::map({}),
                                   Cbor::map({{"a", 1}, {Cbor::bytes("b"), 2}})}));
    ASSERT_TRUE(mixed) << message(mixed);
    EXPECT_EQ(mixed->dump(), R"([null,true,-5,18446744073709551615,1.0,"t",{},{"a":1,"b":2}])");
    EXPECT_TRUE((*mixed)[4].is_number_float());
    EXPECT_TRUE((*mixed)[3].is_number_unsigned());

    EXPECT_EQ(message(conv(Cbor::map({{"a", Cbor::array({Cbor::bytes("x")})}}))),
              "invalid type: byte array, expected any valid JSON value");
    EXPECT_EQ(message(conv(Cbor::map({{1, 2}}))), "invalid type: integer `1`, expected a string key");
    EXPECT_EQ(message(conv(Cbor::map({{Cbor::bytes("a"), 2}}))), "invalid type: byte array, expected a string key");
    EXPECT_EQ(message(conv(Cbor::map({{"a", 1}, {Cbor::bytes("\xFF"), 2}}))),
              "invalid value: byte array, expected a string");
    EXPECT_EQ(message(conv(Cbor::map({{"a", 1}, {2, 2}}))), "invalid type: integer `2`, expected a string");
}

}  // namespace
}  // namespace orvex::schema
