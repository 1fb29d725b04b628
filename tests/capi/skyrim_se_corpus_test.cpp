// Every record of the real Skyrim SE plugins decodes under the built-in package with no unknown
// or out-of-place subrecord and validates without findings but the unresolved-link warnings of
// formatters that need a resolver; opened for editing (after-load fix-ups included), finished and
// written back with the patcher, every record keeps its subrecords byte for byte but for what the
// after-load fix-ups change. Each folder of plugins is one test, walked once: every record is
// validated and edited in the same pass.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <thread>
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

std::string corpus_subrecord_signature(const OrvexSubRecord* s) {
    uint8_t sig[4];
    orvex_subrecord_signature(s, sig);
    return std::string(reinterpret_cast<const char*>(sig), 4);
}

std::string_view corpus_subrecord_bytes(const OrvexSubRecord* s) {
    const OrvexBytes b = orvex_subrecord_bytes(s);
    return {reinterpret_cast<const char*>(b.data), b.len};
}

// Where `written` first differs from `original` as opening a record for editing and writing it
// back leaves it (a worldspace's offset table dropped, and the empty entries, use code 0, of the
// default object manager's list), or an empty text when it does not.
std::string corpus_first_change(const OrvexRecord* original, const OrvexRecord* written) {
    const std::string record = corpus_signature(original);
    const ptrdiff_t count = orvex_record_subrecord_count(written);
    ptrdiff_t next = 0;
    for (ptrdiff_t i = 0; i < orvex_record_subrecord_count(original); ++i) {
        const OrvexSubRecord* s = orvex_record_subrecord_get(original, size_t(i));
        const std::string signature = corpus_subrecord_signature(s);
        if (record == "WRLD" && signature == "OFST") continue;
        std::string_view expected = corpus_subrecord_bytes(s);
        std::string kept;
        if (record == "DOBJ" && signature == "DNAM" && expected.size() % 8 == 0) {
            for (size_t at = 0; at < expected.size(); at += 8)
                if (expected.substr(at, 4) != std::string_view("\0\0\0\0", 4)) kept.append(expected.substr(at, 8));
            expected = kept;
        }
        if (next == count) return "subrecords end before " + signature;
        const OrvexSubRecord* t = orvex_record_subrecord_get(written, size_t(next++));
        if (corpus_subrecord_signature(t) != signature || corpus_subrecord_bytes(t) != expected)
            return "subrecords changed from " + signature + " (subrecord " + std::to_string(i) + ")";
    }
    return next == count ? std::string() : "subrecords added at the end";
}

struct CorpusTypeTally {
    int records = 0;
    int failures = 0;
};

// What the walk of one plugin found: records and failures per record type, the first problems in
// full, and how many records were written back.
struct CorpusPluginResult {
    std::map<std::string, CorpusTypeTally> tally;
    std::vector<std::string> problems;
    int written = 0;
};

// Validates and edits every record of one plugin, writes the edited records back with the patcher
// and compares them with the originals.
class CorpusPluginWalk {
public:
    CorpusPluginWalk(const OrvexSemanticContext* context, const std::filesystem::path& path)
        : context_(context), path_(path), file_(path.filename().string()) {}

    CorpusPluginResult run() && {
        OrvexPlugin* p = orvex_plugin_open(path_.c_str(), ORVEX_GAME_SKYRIM_SE);
        if (p == nullptr) {
            out_.problems.push_back(file_ + ": " + orvex_last_error());
            return std::move(out_);
        }
        localized_ = orvex_plugin_is_localized(p);
        OrvexPluginPatcher* patcher = orvex_plugin_patcher_new(p);
        if (patcher == nullptr) {
            out_.problems.push_back(file_ + ": patcher: " + orvex_last_error());
            orvex_plugin_free(p);
            return std::move(out_);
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
            out_.problems.push_back(file_ + ": write: " + orvex_last_error());
        } else if (OrvexPlugin* again = orvex_plugin_open_from_bytes(data, len, ORVEX_GAME_SKYRIM_SE); again == nullptr) {
            out_.problems.push_back(file_ + ": reopen: " + orvex_last_error());
        } else {
            for (const OrvexRecord* r : replaced) compare(r, orvex_plugin_find_record(again, orvex_record_form_id(r)));
            orvex_plugin_free(again);
        }
        orvex_bytes_free(data, len);
        orvex_plugin_patcher_free(patcher);
        orvex_plugin_free(p);
        return std::move(out_);
    }

private:
    void fail(const OrvexRecord* r, const std::string& why) {
        if (r != failed_) ++out_.tally[corpus_signature(r)].failures;
        failed_ = r;
        if (out_.problems.size() >= 30) return;
        char id[16];
        std::snprintf(id, sizeof id, "%08X", orvex_record_form_id(r));
        out_.problems.push_back(file_ + ": " + corpus_signature(r) + " " + id + ": " + why);
    }

    // Validation decodes the record and reports unknown and out-of-place subrecords along with
    // the grammar and payload findings.
    void validate(const OrvexRecord* r) {
        ++out_.tally[corpus_signature(r)].records;
        char* report = orvex_semantic_validate_json(context_, r, localized_, 0);
        if (report == nullptr) return fail(r, orvex_last_error());
        const bool clean = std::strstr(report, "\"diagnostics\":[]") != nullptr;
        const auto doc = clean ? nlohmann::json() : nlohmann::json::parse(report);
        orvex_string_free(report);
        if (clean) return;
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
        ++out_.written;
        if (written == nullptr) return fail(r, "missing after writing");
        if (const std::string change = corpus_first_change(r, written); !change.empty()) fail(r, change);
    }

    const OrvexSemanticContext* context_;
    std::filesystem::path path_;
    std::string file_;
    bool localized_ = false;
    const OrvexRecord* failed_ = nullptr;  // the last record that failed, counted once
    CorpusPluginResult out_;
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

// The plugins are walked on a few threads at once, the largest first (a context may be read by
// any number of threads); the results are reported in file order.
TEST_P(SkyrimSeCorpus, EveryRecordDecodesValidatesAndWritesBackUnchanged) {
    ORVEX_REQUIRE_CORPUS(GetParam().folder);
    ASSERT_NE(context_, nullptr) << orvex_last_error();
    const auto files = corpus_plugin_files(GetParam().folder);
    std::vector<size_t> order(files.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
        return std::filesystem::file_size(files[a]) > std::filesystem::file_size(files[b]);
    });
    std::vector<CorpusPluginResult> results(files.size());
    std::atomic<size_t> next{0};
    const auto work = [&] {
        for (size_t k; (k = next++) < order.size();) results[order[k]] = CorpusPluginWalk(context_, files[order[k]]).run();
    };
    std::vector<std::thread> workers;
    for (unsigned k = 1; k < std::clamp(std::thread::hardware_concurrency(), 1u, 4u); ++k) workers.emplace_back(work);
    work();
    for (auto& w : workers) w.join();

    std::map<std::string, CorpusTypeTally> tally;
    int records = 0, failures = 0, written = 0, reported = 0;
    for (const auto& r : results) {
        for (const auto& [type, t] : r.tally) {
            tally[type].records += t.records;
            tally[type].failures += t.failures;
            records += t.records;
            failures += t.failures;
        }
        written += r.written;
        for (const auto& problem : r.problems)
            if (reported++ < 30) ADD_FAILURE() << problem;
    }
    std::string table;
    for (const auto& [type, t] : tally)
        table += type + " " + std::to_string(t.records) + (t.failures ? " (" + std::to_string(t.failures) + " failed)" : "") + "; ";
    std::printf("%d records of %zu types, %d written back: %s\n", records, tally.size(), written, table.c_str());
    EXPECT_EQ(failures, 0);
    EXPECT_GT(records, GetParam().minimum_records);
}

INSTANTIATE_TEST_SUITE_P(Folders, SkyrimSeCorpus,
                         ::testing::Values(CorpusFolder{"plugins/skyrim-se", 10000}, CorpusFolder{"plugins/skyrim-se-more", 30000}),
                         [](const ::testing::TestParamInfo<CorpusFolder>& info) {
                             return info.index == 0 ? std::string("SkyrimSe") : std::string("SkyrimSeMore");
                         });

}  // namespace
