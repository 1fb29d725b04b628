// The snapshot texts (both projections) and validation reports of every record of the real
// Skyrim SE plugins are byte for byte what the JSON writer makes of the same documents built as
// JSON values. Records whose header and subrecords are those of an earlier one but for the
// FormID are written alike (the FormID is one integer in each address) and are compared once:
// the corpus holds many copies of its largest records. The JSON-value documents take about a
// second per ten kilobytes of record (all of the corpus takes many minutes), so the first eight
// distinct records of each type of at most 4 KiB are compared, in the order of the sorted files.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "corpus.hpp"
#include "ffi/plugin_handles.hpp"
#include "ffi/semantic_handles.hpp"
#include "orvex.h"
#include "semantic/snapshot.hpp"
#include "semantic/validation.hpp"
#include "snapshot_document.hpp"

namespace snapshot_corpus_cases {
namespace {

using namespace orvex;

template <class F>
void each_corpus_record(const OrvexGroup* g, F& f) {
    for (std::size_t i = 0; i < orvex_group_child_count(g); ++i) {
        if (orvex_group_child_is_record(g, i)) f(*ffi::from_c(orvex_group_child_as_record(g, i)));
        else each_corpus_record(orvex_group_child_as_group(g, i), f);
    }
}

// What a record's texts depend on besides the context and its FormID.
std::string corpus_record_key(const core::Record& r, bool localized) {
    std::string key(reinterpret_cast<const char*>(r.signature().bytes.data()), 4);
    key += (localized ? "L" : "-") + std::to_string(r.form_version()) + "/" +
           std::to_string(r.flags());
    if (auto subs = r.subrecords()) {
        for (const auto& s : *subs) {
            key.append(reinterpret_cast<const char*>(s.signature().bytes.data()), 4);
            key += std::to_string(s.as_bytes().size());
            key.append(reinterpret_cast<const char*>(s.as_bytes().data()), s.as_bytes().size());
        }
    }
    return key;
}

TEST(SnapshotCorpus, TextsAreTheJsonWritersOnEveryRecord) {
    std::vector<std::filesystem::path> files;
    for (const char* dir : {"plugins/skyrim-se", "plugins/skyrim-se-more"}) {
        const auto folder = std::filesystem::path(test::corpus_path(dir));
        if (!std::filesystem::is_directory(folder)) continue;
        for (const auto& e : std::filesystem::directory_iterator(folder)) {
            const auto ext = e.path().extension().string();
            if (ext == ".esp" || ext == ".esm" || ext == ".esl") files.push_back(e.path());
        }
    }
    if (files.empty()) GTEST_SKIP() << "corpus plugins not found under " << test::corpus_path("plugins");
    std::sort(files.begin(), files.end());

    OrvexSchemaCatalog* catalog = orvex_schema_catalog_embedded();
    OrvexSchemaPackage* package = orvex_schema_catalog_package(catalog, ORVEX_GAME_SKYRIM_SE);
    OrvexSemanticContext* context = orvex_semantic_context_new(package);
    ASSERT_NE(context, nullptr) << orvex_last_error();
    const semantic::SemanticContext& ctx = context->context;

    constexpr int kPerType = 8;
    constexpr std::uint32_t kMaxDataSize = 4096;
    std::unordered_map<std::string, int> per_type;
    std::unordered_set<std::string> seen;
    std::size_t compared = 0;
    int mismatches = 0;
    for (const auto& path : files) {
        OrvexPlugin* plugin = orvex_plugin_open(path.c_str(), ORVEX_GAME_SKYRIM_SE);
        ASSERT_NE(plugin, nullptr) << orvex_last_error();
        const bool localized = orvex_plugin_is_localized(plugin);
        auto check = [&](const core::Record& r) {
            if (mismatches >= 5 || r.data_size() > kMaxDataSize) return;
            int& taken = per_type[r.signature().to_string()];
            if (taken >= kPerType || !seen.insert(corpus_record_key(r, localized)).second) return;
            ++taken;
            auto view = semantic::RecordView::create(ctx, r, localized);
            ASSERT_TRUE(view) << view.error().to_string();
            auto fields = view->fields();
            ASSERT_TRUE(fields) << fields.error().to_string();
            const std::string where = path.filename().string() + " " + r.signature().to_string() + " " +
                                      std::to_string(r.form_id().value);
            for (auto p : {semantic::Projection::Full, semantic::Projection::Strings}) {
                const auto text = semantic::snapshot_text(ctx, *fields, r.signature(), r.form_id().value, localized, p);
                ASSERT_EQ(text.error(), nullptr) << where;
                const std::string expected = test::oracle::dump(
                    test::oracle::snapshot_document(ctx, *fields, r.signature(), r.form_id().value, localized, p));
                if (text.view() != expected) {
                    ++mismatches;
                    ADD_FAILURE() << where << " projection " << int(p) << ": the texts differ";
                }
            }
            const auto diagnostics = semantic::validate_record(*view, semantic::DiagnosticSeverity::Error);
            const auto report = semantic::validation_report(diagnostics);
            if (report.view() != test::oracle::dump(test::oracle::validation_report(diagnostics))) {
                ++mismatches;
                ADD_FAILURE() << where << ": the validation reports differ";
            }
            ++compared;
        };
        for (std::size_t i = 0; i < orvex_plugin_group_count(plugin); ++i)
            each_corpus_record(orvex_plugin_group_get(plugin, i), check);
        orvex_plugin_free(plugin);
    }
    EXPECT_GT(compared, 0u);
    orvex_semantic_context_free(context);
    orvex_schema_package_free(package);
    orvex_schema_catalog_free(catalog);
}

}  // namespace
}  // namespace snapshot_corpus_cases
