// A Fallout 4 file header decodes under the built-in package's TES4 definition.
#include <gtest/gtest.h>

#include "core/plugin.hpp"
#include "corpus.hpp"
#include "ffi/builtin_package.hpp"
#include "semantic/context.hpp"
#include "semantic/view.hpp"
#include "handlers/builtin.hpp"

namespace orvex {
namespace {

TEST(BuiltinPackage, FalloutFourHeaderDecodesUnderTes4) {
    // The test depends on this corpus plugin.
    ORVEX_REQUIRE_CORPUS("plugins/fallout4/Blank.esp");
    // The package is decoded from the library's built-in bytes with default limits.
    auto package = schema::SchemaPackage::from_bytes_with_limits(ffi::builtin_package_bytes(), schema::SchemaLimits{});
    ASSERT_TRUE(package);
    // The context combines the package with the built-in decoder and handler registries, as the
    // library's own setup uses them.
    auto context = semantic::SemanticContext::new_with_handlers(*package, semantic::DecoderRegistry::builtin(),
                                                                handlers::builtin_registry());
    ASSERT_TRUE(context) << context.error().to_string();
    auto plugin = core::Plugin::open(test::corpus_path("plugins/fallout4/Blank.esp"), core::Game::Fallout4);
    ASSERT_TRUE(plugin) << plugin.error().to_string();
    // Only the header record is viewed, so only TES4's definition is exercised.
    auto view = semantic::RecordView::create(*context, (*plugin)->header_record(), false);
    ASSERT_TRUE(view);
    auto fields = view->fields();
    ASSERT_TRUE(fields) << fields.error().to_string();
    // An empty list would make the loop below pass vacuously.
    ASSERT_FALSE(fields->empty());
    // Every decoded field must come from the schema; a failure prints the field's path.
    for (const auto& f : *fields) EXPECT_EQ(f.origin, semantic::FieldOrigin::Schema) << f.path.text();
}

}  // namespace
}  // namespace orvex
