#include <gtest/gtest.h>

#include "fixtures.hpp"
#include "semantic/context.hpp"

namespace orvex::semantic {
namespace {
namespace context_cases {

using test::compile_package;
using test::manifest_source;

class VersionedHandler final : public SemanticHandler {
public:
    VersionedHandler(std::string id, std::uint32_t version, SharedConditionTable table = nullptr)
        : id_(std::move(id)), version_(version), table_(std::move(table)) {}
    std::string_view id() const noexcept override { return id_; }
    std::uint32_t version() const noexcept override { return version_; }
    SemanticResult<HandlerOutput> invoke(const HandlerInvocation&) const override { return HandlerOutput{}; }
    const SharedConditionTable& table() const { return table_; }

private:
    std::string id_;
    std::uint32_t version_;
    SharedConditionTable table_;
};

constexpr std::string_view kConditionIds[] = {"select.ctda_parameter", "format.ctda_function", "format.ctda_condition"};

SemanticHandlerRegistry registry_with(std::initializer_list<std::pair<std::string, std::uint32_t>> handlers) {
    SemanticHandlerRegistry reg;
    for (const auto& [id, v] : handlers) reg.register_handler(std::make_shared<VersionedHandler>(id, v));
    for (auto id : kConditionIds) reg.register_handler(std::make_shared<VersionedHandler>(std::string(id), 1));
    reg.set_condition_handler_factory([](const SharedConditionTable& t, const SharedResolver&) {
        std::vector<SharedHandler> out;
        for (auto id : kConditionIds) out.push_back(std::make_shared<VersionedHandler>(std::string(id), 1, t));
        return out;
    });
    return reg;
}

const std::string kTes4 = "record TES4 \"File Header\"\n  subrecord HEDR \"Header\": uint32\n";
const std::string kWrld = "record WRLD \"Worldspace\"\n  subrecord EDID \"Editor ID\": zstring\n";

std::string error_of(const SemanticResult<SemanticContext>& r) { return r ? std::string() : r.error().to_string(); }

TEST(SemanticContext, PackageWithoutRequirementsAlwaysBuilds) {
    auto ctx = SemanticContext::new_with_handlers(compile_package(manifest_source() + kTes4), DecoderRegistry{},
                                                  SemanticHandlerRegistry{});
    ASSERT_TRUE(ctx) << error_of(ctx);
    EXPECT_NE(ctx->schema().record(core::Signature("TES4")), nullptr);
    EXPECT_FALSE(ctx->inline_encoding().has_value());
}

// The override survives the copy a record editor takes, and clearing it leaves none, whichever
// encoding it held (Utf8 is also the value an unset override keeps).
TEST(SemanticContext, InlineEncodingOverrideIsCopiedAndCleared) {
    auto made = SemanticContext::new_with_handlers(compile_package(manifest_source() + kTes4), DecoderRegistry{},
                                                   SemanticHandlerRegistry{});
    ASSERT_TRUE(made) << error_of(made);
    for (auto e : {InlineEncoding::Utf8, InlineEncoding::Windows1252, InlineEncoding::PreferUtf8}) {
        SCOPED_TRACE(inline_encoding_name(e));
        made->set_inline_encoding(e);
        SemanticContext copy = *made;
        EXPECT_EQ(copy.inline_encoding(), e);
        copy.set_inline_encoding(std::nullopt);
        EXPECT_FALSE(copy.inline_encoding().has_value());
        EXPECT_EQ(made->inline_encoding(), e);
    }
}

TEST(SemanticContext, ConditionTableRebindsTheConditionHandlers) {
    auto reg = registry_with({});
    const SemanticHandler* before = reg.find("format.ctda_function");

    // Without a table the registry's handlers stay.
    auto plain = SemanticContext::new_with_handlers(compile_package(manifest_source() + kTes4),
                                                    DecoderRegistry::builtin(), reg);
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->handlers().find("format.ctda_function"), before);
    EXPECT_EQ(plain->handlers().condition_table(), nullptr);

    auto with_table = compile_package(manifest_source() + kTes4, [](schema::PackagePayload& p) {
        schema::ConditionFunctionTable t;
        t.alias_variant = 47;
        t.functions.push_back(schema::ConditionFunction{72, "GetIsID", "", {3, 1, 1}, {true, false, false}});
        p.condition_function_table = std::move(t);
    });
    auto ctx = SemanticContext::new_with_handlers(with_table, DecoderRegistry::builtin(), reg);
    ASSERT_TRUE(ctx);
    const auto& table = ctx->handlers().condition_table();
    ASSERT_NE(table, nullptr);
    EXPECT_NE(table.get(), &*with_table->condition_function_table());  // a copy of its own
    EXPECT_EQ(*table, *with_table->condition_function_table());
    for (auto id : kConditionIds) {
        const auto* h = dynamic_cast<const VersionedHandler*>(ctx->handlers().find(id));
        ASSERT_NE(h, nullptr);
        EXPECT_NE(static_cast<const SemanticHandler*>(h), reg.find(id));
        EXPECT_EQ(h->table(), table);
    }
}

TEST(SemanticContext, WorldspaceNeedsItsHandlerOutsideMorrowind) {
    const std::string id = "migrate.remove_worldspace_offset_data";
    EXPECT_EQ(error_of(SemanticContext::new_with_handlers(compile_package(manifest_source() + kWrld),
                                                          DecoderRegistry{}, registry_with({}))),
              "required semantic handler is unavailable: " + id);
    EXPECT_EQ(error_of(SemanticContext::new_with_handlers(compile_package(manifest_source() + kWrld),
                                                          DecoderRegistry{}, registry_with({{id, 0}}))),
              "required semantic handler is unavailable: " + id + " version 1 or newer");
    EXPECT_TRUE(SemanticContext::new_with_handlers(compile_package(manifest_source() + kWrld), DecoderRegistry{},
                                                   registry_with({{id, 1}})));
    EXPECT_TRUE(SemanticContext::new_with_handlers(compile_package(manifest_source("morrowind") + kWrld),
                                                   DecoderRegistry{}, registry_with({})));
}

TEST(SemanticContext, RequiredDecodersAreCheckedBeforeHandlers) {
    struct Case {
        std::string requires_lines;
        std::string error;
    };
    const std::vector<Case> cases{
        {"  requires decoder \"vevir.dtinteger\" 1\n", ""},
        {"  requires decoder \"vevir.dtinteger\" 2\n",
         "required custom decoder is unavailable: vevir.dtinteger version 2 or newer"},
        {"  requires handler \"h.missing\" 1\n  requires decoder \"d.missing\" 1\n",
         "required custom decoder is unavailable: d.missing"},
        {"  requires handler \"h.present\" 1\n  requires handler \"h.missing\" 1\n",
         "required semantic handler is unavailable: h.missing"},
        {"  requires handler \"h.present\" 2\n", "required semantic handler is unavailable: h.present version 2 or newer"},
    };
    for (const auto& c : cases) {
        auto ctx = SemanticContext::new_with_handlers(compile_package(manifest_source("skyrim_se", c.requires_lines) + kTes4),
                                                      DecoderRegistry::builtin(), registry_with({{"h.present", 1}}));
        EXPECT_EQ(error_of(ctx), c.error) << c.requires_lines;
    }
}

}  // namespace context_cases
}  // namespace
}  // namespace orvex::semantic
