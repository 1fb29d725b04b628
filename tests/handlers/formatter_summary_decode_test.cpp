// Summary texts of values decoded from records under a package that binds the summary handlers,
// asked through the registry the way a tool asks for them.
#include <gtest/gtest.h>

#include <cstring>

#include "compile.hpp"
#include "handler_call.hpp"
#include "handlers/present/formatters.hpp"
#include "package_source.hpp"
#include "semantic/context.hpp"
#include "semantic/view.hpp"
#include "handlers/builtin.hpp"

namespace orvex::handlers {
namespace {
namespace formatter_summary_decode_cases {

using semantic::FieldValue;
using semantic::HandlerOutput;
using semantic::InvocationKind;

const std::string kRecords =
    "record TEST \"Test\"\n"
    "  subrecord CNTO \"Item\"\n"
    "    bind \"def.value_transform\" built_in \"format.item_summary\" 1\n"
    "    struct\n"
    "      formid(MISC) \"Item\"\n"
    "      int32 \"Count\"\n"
    "  subrecord XNAM \"Relation\"\n"
    "    bind \"def.value_transform\" built_in \"format.faction_relation\" 1\n"
    "    struct\n"
    "      formid(FACT) \"Faction\"\n"
    "      int32 \"Modifier\"\n"
    "      enum(uint32) \"Group Combat Reaction\"\n"
    "        0 \"Neutral\"\n"
    "        2 \"Ally\"\n"
    "  subrecord POSI \"Position\"\n"
    "    bind \"def.value_transform\" built_in \"format.vec3\" 1 {\"digits\": 2}\n"
    "    struct\n"
    "      float32 \"X\"\n"
    "      float32 \"Y\"\n"
    "      float32 \"Z\"\n"
    "  subrecord CNAM \"Colour\"\n"
    "    bind \"def.value_transform\" built_in \"format.rgb\" 1 {\"include_alpha\": false}\n"
    "    struct\n"
    "      uint8 \"Red\"\n"
    "      uint8 \"Green\"\n"
    "      uint8 \"Blue\"\n"
    "      uint8 \"Unused\"\n";

std::vector<std::uint8_t> le(std::initializer_list<std::uint32_t> words) {
    std::vector<std::uint8_t> out;
    for (auto w : words)
        for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(w >> (8 * i)));
    return out;
}
std::uint32_t float_bits(float f) {
    std::uint32_t b;
    std::memcpy(&b, &f, 4);
    return b;
}

TEST(FormatterSummaries, DecodedStructsThroughTheRegistry) {
    auto package = schema::SchemaPackage::from_payload(
        tools::compile_sources({tools::SourceFile{"test.schema", test::manifest_source() + kRecords}}), schema::Sha256Digest{});
    auto ctx = semantic::SemanticContext::new_with_handlers(package, semantic::DecoderRegistry::builtin(),
                                                            handlers::builtin_registry());
    ASSERT_TRUE(ctx) << ctx.error().to_string();

    const std::vector<std::uint8_t> item = le({0x0005ACE4, 3});
    const std::vector<std::uint8_t> relation = le({0x00013794, 0, 2});
    const std::vector<std::uint8_t> position = le({float_bits(1.5f), float_bits(-0.125f), float_bits(100.0f)});
    const std::vector<std::uint8_t> colour{255, 128, 0, 7};
    const std::vector<core::SubRecordData> subs{
        {core::Signature("CNTO"), item},
        {core::Signature("XNAM"), relation},
        {core::Signature("POSI"), position},
        {core::Signature("CNAM"), colour},
    };
    const auto record = core::Record::from_subrecords(core::Signature("TEST"), 0, core::FormId(0x800), 44, subs);
    auto view = semantic::RecordView::create(*ctx, record, false);
    ASSERT_TRUE(view) << view.error().to_string();
    auto fields = view->fields();
    ASSERT_TRUE(fields) << fields.error().to_string();
    ASSERT_EQ(fields->size(), 4u);

    const semantic::RecordIdentity identity{record.signature().as_u32(), 0x800, 44, 1, 0};
    auto summary = [&](const semantic::Field& field) {
        const auto bindings = ctx->index().bindings_at(field.path.text());
        EXPECT_EQ(bindings.size(), 1u) << field.path.text();
        if (bindings.empty()) return std::string("no binding");
        return testing::describe(ctx->handlers().invoke_with_records(*bindings[0], identity, field.subrecord_index, {}, {},
                                                                     nullptr, InvocationKind::SummaryText, &field.value,
                                                                     nullptr));
    };
    // The built-in registry holds no resolver: linked records stay unnamed.
    EXPECT_EQ(summary((*fields)[0]), "none");
    EXPECT_EQ(summary((*fields)[1]), "none");
    EXPECT_EQ(summary((*fields)[2]), "text:(1.5, -0.12, 100)");  // an exact tie goes to the even digit
    EXPECT_EQ(summary((*fields)[3]), "text:RGB(255, 128, 0)");

    // A host resolver names them from the same decoded structs.
    auto resolver = std::make_shared<testing::FakeResolver>();
    resolver->form(0x0005ACE4, "MISC", "Iron Ingot");
    resolver->forms[0x0005ACE4].short_name = "IngotIron";
    resolver->form(0x00013794, "FACT", "Companions");
    auto resolved = [&](const semantic::SemanticHandler& h, const semantic::Field& field) {
        semantic::HandlerInvocation inv;
        const nlohmann::json null;
        inv.configuration = &null;
        inv.identity = identity;
        inv.value = &field.value;
        inv.kind = InvocationKind::SummaryText;
        return testing::describe(h.invoke(inv));
    };
    EXPECT_EQ(resolved(FormatItemSummary(resolver), (*fields)[0]), "text:3x IngotIron");
    EXPECT_EQ(resolved(FormatFactionRelation(resolver), (*fields)[1]), "text:Ally Companions");
    // The accepted signatures of the decoded FormID reach the resolver.
    resolver->forms[0x0005ACE4].signature = testing::sig("WEAP");
    EXPECT_EQ(resolved(FormatItemSummary(resolver), (*fields)[0]), "none");
}

}  // namespace formatter_summary_decode_cases
}  // namespace
}  // namespace orvex::handlers
