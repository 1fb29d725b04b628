// Every record of the real Skyrim SE plugins decodes under the built-in package with no unknown
// or out-of-place subrecord and validates without findings but the unresolved-link warnings of
// formatters that need a resolver; opened for editing (after-load fix-ups included), finished and
// written back with the patcher, every record keeps its subrecords byte for byte but for what the
// after-load fix-ups change. Each folder of plugins is one test, walked once: every record is
// validated and edited in the same pass.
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
void corpus_each_record(const OrvexGroup* g, F&& f) {
    for (size_t i = 0; i < orvex_group_child_count(g); ++i) {
        if (orvex_group_child_is_record(g, i)) {
            f(orvex_group_child_as_record(g, i));
        } else {
            corpus_each_record(orvex_group_child_as_group(g, i), f);
        }
    }
}

template <class F>
void corpus_each_record(const OrvexPlugin* p, F&& f) {
    for (size_t i = 0; i < orvex_plugin_group_count(p); ++i) corpus_each_record(orvex_plugin_group_get(p, i), f);
}

std::string corpus_signature(const OrvexRecord* r) {
    uint8_t sig[4];
    orvex_record_signature(r, sig);
    return std::string(reinterpret_cast<const char*>(sig), 4);
}

std::vector<std::filesystem::path> corpus_plugin_files(const std::string& folder) {
    std::vector<std::filesystem::path> out;
    for (const auto& entry : std::filesystem::directory_iterator(orvex::test::corpus_path(folder))) {
        const auto ext = entry.path().extension().string();
        if (ext == ".esp" || ext == ".esm" || ext == ".esl") out.push_back(entry.path());
    }
    std::sort(out.begin(), out.end());
    return out;
}

using CorpusSubrecords = std::vector<std::pair<std::string, std::string>>;

// The subrecords of a record as (signature, bytes) pairs.
CorpusSubrecords corpus_subrecords(const OrvexRecord* r) {
    CorpusSubrecords out;
    for (ptrdiff_t i = 0; i < orvex_record_subrecord_count(r); ++i) {
        const OrvexSubRecord* s = orvex_record_subrecord_get(r, size_t(i));
        uint8_t sig[4];
        orvex_subrecord_signature(s, sig);
        const OrvexBytes b = orvex_subrecord_bytes(s);
        out.emplace_back(std::string(reinterpret_cast<const char*>(sig), 4), std::string(reinterpret_cast<const char*>(b.data), b.len));
    }
    return out;
}

// The subrecords as opening the record for editing and writing it back leaves them: a
// worldspace's offset table is dropped, and so are the empty entries (use code 0) of the default
// object manager's list.
CorpusSubrecords corpus_subrecords_after_editing(const OrvexRecord* r) {
    const std::string record = corpus_signature(r);
    CorpusSubrecords out;
    for (auto& [signature, bytes] : corpus_subrecords(r)) {
        if (record == "WRLD" && signature == "OFST") continue;
        if (record == "DOBJ" && signature == "DNAM" && bytes.size() % 8 == 0) {
            std::string kept;
            for (size_t at = 0; at < bytes.size(); at += 8)
                if (bytes.compare(at, 4, std::string(4, '\0')) != 0) kept += bytes.substr(at, 8);
            bytes = std::move(kept);
        }
        out.emplace_back(std::move(signature), std::move(bytes));
    }
    return out;
}

struct CorpusTypeTally {
    int records = 0;
    int failures = 0;
};

// One folder's walk: findings per record type and the first problems in full.
class CorpusFolderWalk {
public:
    explicit CorpusFolderWalk(const OrvexSemanticContext* context) : context_(context) {}

    // Validates and edits every record of the plugin, writes the edited records back with the
    // patcher and compares them with the originals.
    void plugin(const std::filesystem::path& path) {
        OrvexPlugin* p = orvex_plugin_open(path.c_str(), ORVEX_GAME_SKYRIM_SE);
        if (p == nullptr) return problems_.push_back(path.filename().string() + ": " + orvex_last_error());
        file_ = path.filename().string();
        localized_ = orvex_plugin_is_localized(p);
        OrvexPluginPatcher* patcher = orvex_plugin_patcher_new(p);
        if (patcher == nullptr) {
            problems_.push_back(file_ + ": patcher: " + orvex_last_error());
            return orvex_plugin_free(p);
        }
        std::vector<const OrvexRecord*> replaced;
        corpus_each_record(p, [&](const OrvexRecord* r) {
            validate(r);
            // The patcher writes the file header itself and replaces the first record of a FormID.
            if (corpus_signature(r) != "TES4" && orvex_plugin_find_record(p, orvex_record_form_id(r)) == r && edit(r, patcher)) {
                replaced.push_back(r);
            }
        });
        uint8_t* data = nullptr;
        size_t len = 0;
        if (orvex_plugin_patcher_write_to_bytes(patcher, &data, &len) != 0) {
            problems_.push_back(file_ + ": write: " + orvex_last_error());
        } else if (OrvexPlugin* again = orvex_plugin_open_from_bytes(data, len, ORVEX_GAME_SKYRIM_SE); again == nullptr) {
            problems_.push_back(file_ + ": reopen: " + orvex_last_error());
        } else {
            for (const OrvexRecord* r : replaced) compare(r, orvex_plugin_find_record(again, orvex_record_form_id(r)));
            orvex_plugin_free(again);
        }
        orvex_bytes_free(data, len);
        orvex_plugin_patcher_free(patcher);
        orvex_plugin_free(p);
    }

    void report(int minimum_records) {
        int records = 0;
        int failures = 0;
        std::string table;
        for (const auto& [type, t] : tally_) {
            records += t.records;
            failures += t.failures;
            table += type + " " + std::to_string(t.records) + (t.failures ? " (" + std::to_string(t.failures) + " failed)" : "") + "; ";
        }
        std::printf("%d records of %zu types, %d written back: %s\n", records, tally_.size(), written_, table.c_str());
        for (const auto& p : problems_) ADD_FAILURE() << p;
        EXPECT_EQ(failures, 0);
        EXPECT_GT(records, minimum_records);
    }

private:
    void fail(const OrvexRecord* r, const std::string& why) {
        if (r != failed_) ++tally_[corpus_signature(r)].failures;
        failed_ = r;
        if (problems_.size() >= 30) return;
        char id[16];
        std::snprintf(id, sizeof id, "%08X", orvex_record_form_id(r));
        problems_.push_back(file_ + ": " + corpus_signature(r) + " " + id + ": " + why);
    }

    // Validation decodes the record and reports unknown and out-of-place subrecords along with
    // the grammar and payload findings.
    void validate(const OrvexRecord* r) {
        ++tally_[corpus_signature(r)].records;
        char* report = orvex_semantic_validate_json(context_, r, localized_, 0);
        if (report == nullptr) return fail(r, orvex_last_error());
        const auto doc = nlohmann::json::parse(report);
        orvex_string_free(report);
        for (const auto& d : doc["diagnostics"]) {
            const auto code = d["code"].get<std::string>();
            const auto message = d["message"].get<std::string>();
            // Formatters of links into other records (quest aliases, stages, tint layers) cannot
            // resolve them without a resolver; that warning is the one finding real data gives.
            if (code == "callback_validation" && message.starts_with("<Warning: Could not resolve")) continue;
            fail(r, code + ": " + message);
        }
    }

    bool edit(const OrvexRecord* r, OrvexPluginPatcher* patcher) {
        OrvexRecordEditor* editor = orvex_record_editor_new(context_, r, localized_);
        if (editor == nullptr) {
            fail(r, std::string("open: ") + orvex_last_error());
            return false;
        }
        OrvexWritableRecord* w = orvex_record_editor_finish(editor);
        orvex_record_editor_free(editor);
        if (w == nullptr) {
            fail(r, std::string("finish: ") + orvex_last_error());
            return false;
        }
        const bool ok = orvex_plugin_patcher_replace_record(patcher, orvex_record_form_id(r), w) == 0;
        if (!ok) fail(r, std::string("replace: ") + orvex_last_error());
        orvex_writable_record_free(w);
        return ok;
    }

    void compare(const OrvexRecord* r, const OrvexRecord* written) {
        ++written_;
        if (written == nullptr) return fail(r, "missing after writing");
        const auto before = corpus_subrecords_after_editing(r);
        const auto after = corpus_subrecords(written);
        if (before == after) return;
        const auto at = std::mismatch(before.begin(), before.end(), after.begin(), after.end());
        fail(r, "subrecords changed from " + (at.first == before.end() ? std::string("the end") : at.first->first) + " (" +
                    std::to_string(before.size()) + " before, " + std::to_string(after.size()) + " after)");
    }

    const OrvexSemanticContext* context_;
    std::string file_;
    bool localized_ = false;
    int written_ = 0;
    const OrvexRecord* failed_ = nullptr;  // the last record that failed, counted once
    std::map<std::string, CorpusTypeTally> tally_;
    std::vector<std::string> problems_;
};

struct CorpusFolder {
    const char* folder;
    int minimum_records;
};

void PrintTo(const CorpusFolder& f, std::ostream* os) { *os << f.folder; }

class SkyrimSeCorpus : public ::testing::TestWithParam<CorpusFolder> {
protected:
    static void SetUpTestSuite() {
        OrvexSchemaCatalog* catalog = orvex_schema_catalog_embedded();
        OrvexSchemaPackage* package = orvex_schema_catalog_package(catalog, ORVEX_GAME_SKYRIM_SE);
        orvex_schema_catalog_free(catalog);
        context_ = orvex_semantic_context_new(package);
        orvex_schema_package_free(package);
    }
    static void TearDownTestSuite() {
        orvex_semantic_context_free(context_);
        context_ = nullptr;
    }
    static OrvexSemanticContext* context_;
};

OrvexSemanticContext* SkyrimSeCorpus::context_ = nullptr;

TEST_P(SkyrimSeCorpus, EveryRecordDecodesValidatesAndWritesBackUnchanged) {
    ORVEX_REQUIRE_CORPUS(GetParam().folder);
    ASSERT_NE(context_, nullptr) << orvex_last_error();
    CorpusFolderWalk walk(context_);
    for (const auto& path : corpus_plugin_files(GetParam().folder)) walk.plugin(path);
    walk.report(GetParam().minimum_records);
}

INSTANTIATE_TEST_SUITE_P(Folders, SkyrimSeCorpus,
                         ::testing::Values(CorpusFolder{"plugins/skyrim-se", 10000}, CorpusFolder{"plugins/skyrim-se-more", 30000}),
                         [](const ::testing::TestParamInfo<CorpusFolder>& info) {
                             return info.index == 0 ? std::string("SkyrimSe") : std::string("SkyrimSeMore");
                         });

}  // namespace
