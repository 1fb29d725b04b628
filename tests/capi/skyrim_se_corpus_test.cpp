// Every record of the real Skyrim SE plugins decodes under the built-in package with no unknown
// or out-of-place subrecord and validates without findings but the unresolved-link warnings of
// formatters that need a resolver; opened for editing (after-load fix-ups included), finished and
// written back with the patcher, every record keeps its subrecords byte for byte.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "corpus.hpp"
#include "orvex.h"

namespace {

// Calls f(record) for every record under the group, depth first in file order.
template <class F>
void each_record(const OrvexGroup* g, F&& f) {
    for (size_t i = 0; i < orvex_group_child_count(g); ++i) {
        if (orvex_group_child_is_record(g, i)) {
            f(orvex_group_child_as_record(g, i));
        } else {
            each_record(orvex_group_child_as_group(g, i), f);
        }
    }
}

template <class F>
void each_record(const OrvexPlugin* p, F&& f) {
    for (size_t i = 0; i < orvex_plugin_group_count(p); ++i) each_record(orvex_plugin_group_get(p, i), f);
}

std::string signature_of(const OrvexRecord* r) {
    uint8_t sig[4];
    orvex_record_signature(r, sig);
    return std::string(reinterpret_cast<const char*>(sig), 4);
}

std::string describe(const OrvexRecord* r) {
    char id[16];
    std::snprintf(id, sizeof id, "%08X", orvex_record_form_id(r));
    return signature_of(r) + " " + id;
}

OrvexSemanticContext* embedded_context() {
    OrvexSchemaCatalog* catalog = orvex_schema_catalog_embedded();
    OrvexSchemaPackage* package = orvex_schema_catalog_package(catalog, ORVEX_GAME_SKYRIM_SE);
    orvex_schema_catalog_free(catalog);
    OrvexSemanticContext* context = orvex_semantic_context_new(package);
    orvex_schema_package_free(package);
    return context;
}

std::vector<std::filesystem::path> corpus_plugins() {
    std::vector<std::filesystem::path> out;
    for (const auto& entry : std::filesystem::directory_iterator(orvex::test::corpus_path("plugins/skyrim-se"))) {
        const auto ext = entry.path().extension().string();
        if (ext == ".esp" || ext == ".esm" || ext == ".esl") out.push_back(entry.path());
    }
    std::sort(out.begin(), out.end());
    return out;
}

struct TypeTally {
    int records = 0;
    int failures = 0;
};

class CorpusWalk {
public:
    explicit CorpusWalk(const OrvexSemanticContext* context) : context_(context) {}

    void plugin(const OrvexPlugin* p) {
        localized_ = orvex_plugin_is_localized(p);
        each_record(p, [this](const OrvexRecord* r) { record(r); });
    }

    std::map<std::string, TypeTally> tally;
    std::vector<std::string> problems;

private:
    void record(const OrvexRecord* r) {
        auto& t = tally[signature_of(r)];
        ++t.records;
        auto fail = [&](const std::string& why) {
            ++t.failures;
            if (problems.size() < 20) problems.push_back(describe(r) + ": " + why);
        };
        OrvexRecordView* view = orvex_record_view_new(context_, r, localized_);
        if (view == nullptr) return fail(orvex_last_error());
        for (size_t i = 0; i < orvex_record_view_field_count(view); ++i) {
            OrvexFieldMetadata meta;
            orvex_record_view_field_metadata(view, i, &meta);
            if (meta.origin == 1 || meta.origin == 2) fail(std::string("field ") + meta.path);
        }
        orvex_record_view_free(view);

        char* report = orvex_semantic_validate_json(context_, r, localized_, 0);
        if (report == nullptr) return fail(orvex_last_error());
        const auto doc = nlohmann::json::parse(report);
        for (const auto& d : doc["diagnostics"]) {
            const auto code = d["code"].get<std::string>();
            const auto message = d["message"].get<std::string>();
            // Formatters of links into other records (quest aliases, stages, tint layers) cannot
            // resolve them without a resolver; that warning is the one finding real data gives.
            if (code == "callback_validation" && message.starts_with("<Warning: Could not resolve")) continue;
            fail(code + ": " + message);
        }
        orvex_string_free(report);
    }

    const OrvexSemanticContext* context_;
    bool localized_ = false;
};

TEST(SkyrimSeCorpus, EveryRecordDecodesAndValidates) {
    ORVEX_REQUIRE_CORPUS("plugins/skyrim-se");
    OrvexSemanticContext* context = embedded_context();
    ASSERT_NE(context, nullptr) << orvex_last_error();

    CorpusWalk walk(context);
    for (const auto& path : corpus_plugins()) {
        OrvexPlugin* p = orvex_plugin_open(path.c_str(), ORVEX_GAME_SKYRIM_SE);
        ASSERT_NE(p, nullptr) << path << ": " << orvex_last_error();
        walk.plugin(p);
        orvex_plugin_free(p);
    }
    orvex_semantic_context_free(context);

    int records = 0, failures = 0;
    std::string table;
    for (const auto& [type, t] : walk.tally) {
        records += t.records;
        failures += t.failures;
        table += type + " " + std::to_string(t.records) + (t.failures ? " (" + std::to_string(t.failures) + " failed)" : "") + "; ";
    }
    std::printf("%d records of %zu types: %s\n", records, walk.tally.size(), table.c_str());
    for (const auto& p : walk.problems) ADD_FAILURE() << p;
    EXPECT_EQ(failures, 0);
    EXPECT_GT(records, 10000);
}

// The subrecords of a record as (signature, bytes) pairs, leaving out those that opening a record
// for editing drops: a worldspace's offset table.
std::vector<std::pair<std::string, std::string>> kept_subrecords(const OrvexRecord* r) {
    std::vector<std::pair<std::string, std::string>> out;
    const bool world = signature_of(r) == "WRLD";
    for (ptrdiff_t i = 0; i < orvex_record_subrecord_count(r); ++i) {
        const OrvexSubRecord* s = orvex_record_subrecord_get(r, size_t(i));
        uint8_t sig[4];
        orvex_subrecord_signature(s, sig);
        std::string signature(reinterpret_cast<const char*>(sig), 4);
        if (world && signature == "OFST") continue;
        const OrvexBytes b = orvex_subrecord_bytes(s);
        out.emplace_back(std::move(signature), std::string(reinterpret_cast<const char*>(b.data), b.len));
    }
    return out;
}

TEST(SkyrimSeCorpus, EveryRecordOpensForEditingAndWritesBackUnchanged) {
    ORVEX_REQUIRE_CORPUS("plugins/skyrim-se");
    OrvexSemanticContext* context = embedded_context();
    ASSERT_NE(context, nullptr) << orvex_last_error();

    std::vector<std::string> problems;
    int edited = 0;
    auto problem = [&](const OrvexRecord* r, const std::string& why) {
        if (problems.size() < 20) problems.push_back(describe(r) + ": " + why);
    };
    for (const auto& path : corpus_plugins()) {
        OrvexPlugin* p = orvex_plugin_open(path.c_str(), ORVEX_GAME_SKYRIM_SE);
        ASSERT_NE(p, nullptr) << path << ": " << orvex_last_error();
        const bool localized = orvex_plugin_is_localized(p);
        OrvexPluginPatcher* patcher = orvex_plugin_patcher_new(p);
        ASSERT_NE(patcher, nullptr) << orvex_last_error();
        std::vector<const OrvexRecord*> replaced;
        each_record(p, [&](const OrvexRecord* r) {
            const uint32_t id = orvex_record_form_id(r);
            // The patcher writes the file header itself and replaces the first record of a FormID.
            if (signature_of(r) == "TES4" || orvex_plugin_find_record(p, id) != r) return;
            OrvexRecordEditor* editor = orvex_record_editor_new(context, r, localized);
            if (editor == nullptr) return problem(r, std::string("open: ") + orvex_last_error());
            OrvexWritableRecord* w = orvex_record_editor_finish(editor);
            orvex_record_editor_free(editor);
            if (w == nullptr) return problem(r, std::string("finish: ") + orvex_last_error());
            if (orvex_plugin_patcher_replace_record(patcher, id, w) != 0) problem(r, std::string("replace: ") + orvex_last_error());
            orvex_writable_record_free(w);
            replaced.push_back(r);
        });
        uint8_t* data = nullptr;
        size_t len = 0;
        ASSERT_EQ(orvex_plugin_patcher_write_to_bytes(patcher, &data, &len), 0) << orvex_last_error();
        OrvexPlugin* again = orvex_plugin_open_from_bytes(data, len, ORVEX_GAME_SKYRIM_SE);
        ASSERT_NE(again, nullptr) << path << ": " << orvex_last_error();
        for (const OrvexRecord* r : replaced) {
            ++edited;
            const OrvexRecord* written = orvex_plugin_find_record(again, orvex_record_form_id(r));
            if (written == nullptr) {
                problem(r, "missing after writing");
            } else if (const auto before = kept_subrecords(r), after = kept_subrecords(written); before != after) {
                const auto at = std::mismatch(before.begin(), before.end(), after.begin(), after.end());
                problem(r, "subrecords changed from " + (at.first == before.end() ? std::string("the end") : at.first->first) +
                               " (" + std::to_string(before.size()) + " before, " + std::to_string(after.size()) + " after)");
            }
        }
        orvex_plugin_free(again);
        orvex_bytes_free(data, len);
        orvex_plugin_patcher_free(patcher);
        orvex_plugin_free(p);
    }
    orvex_semantic_context_free(context);
    std::printf("%d records opened for editing and written back\n", edited);
    for (const auto& p : problems) ADD_FAILURE() << p;
    EXPECT_GT(edited, 10000);
}

}  // namespace
