// Edits of Skyrim SE records under the built-in package bring the fields that depend on the edited
// one along: a removed or raw keyword list its count, a container's items and a magic effect's
// counter effects their count, a message's flags its display time, a game setting's editor id the
// kind of its value. A condition's unknown
// operator or function is the one finding validation gives.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "orvex.h"
#include "plugin_builder.hpp"

using namespace orvex::test;

namespace {

class BuiltinEdits : public ::testing::Test {
protected:
    void SetUp() override {
        OrvexSchemaCatalog* catalog = orvex_schema_catalog_embedded();
        OrvexSchemaPackage* package = orvex_schema_catalog_package(catalog, ORVEX_GAME_SKYRIM_SE);
        orvex_schema_catalog_free(catalog);
        context_ = orvex_semantic_context_new(package);
        orvex_schema_package_free(package);
        ASSERT_NE(context_, nullptr) << orvex_last_error();
    }
    void TearDown() override { orvex_semantic_context_free(context_); }

    // Opens record 0x800 (of `signature`, with `subrecords`) for editing, applies `edit`, finishes
    // it and reads it back through the patcher: its subrecords as "SIG HEX" texts, or "error: ..."
    // when a step fails.
    std::vector<std::string> edited(std::string_view signature, const std::vector<Bytes>& subrecords,
                                    const std::function<int32_t(OrvexRecordEditor*)>& edit) const {
        RecordOptions o;
        o.form_id = 0x800;
        const Bytes source = cat({tes4_header(), group_top(signature, {record(signature, subrecords, o)})});
        OrvexPlugin* plugin = orvex_plugin_open_from_bytes(source.data(), source.size(), ORVEX_GAME_SKYRIM_SE);
        if (plugin == nullptr) return {std::string("error: ") + orvex_last_error()};
        OrvexRecordEditor* editor = orvex_record_editor_new(context_, orvex_plugin_find_record(plugin, 0x800), false);
        std::vector<std::string> out;
        if (editor == nullptr || edit(editor) != 0) out.push_back(std::string("error: ") + orvex_last_error());
        OrvexWritableRecord* finished = out.empty() ? orvex_record_editor_finish(editor) : nullptr;
        orvex_record_editor_free(editor);
        if (out.empty() && finished == nullptr) out.push_back(std::string("error: ") + orvex_last_error());
        if (finished != nullptr) {
            OrvexPluginPatcher* patcher = orvex_plugin_patcher_new(plugin);
            uint8_t* data = nullptr;
            size_t len = 0;
            EXPECT_EQ(orvex_plugin_patcher_replace_record(patcher, 0x800, finished), 0) << orvex_last_error();
            EXPECT_EQ(orvex_plugin_patcher_write_to_bytes(patcher, &data, &len), 0) << orvex_last_error();
            OrvexPlugin* again = orvex_plugin_open_from_bytes(data, len, ORVEX_GAME_SKYRIM_SE);
            const OrvexRecord* r = again ? orvex_plugin_find_record(again, 0x800) : nullptr;
            for (ptrdiff_t i = 0; r != nullptr && i < orvex_record_subrecord_count(r); ++i) {
                const OrvexSubRecord* sr = orvex_record_subrecord_get(r, static_cast<size_t>(i));
                uint8_t sig[4];
                orvex_subrecord_signature(sr, sig);
                std::string text(reinterpret_cast<const char*>(sig), 4);
                const OrvexBytes bytes = orvex_subrecord_bytes(sr);
                for (size_t b = 0; b < bytes.len; ++b) text += fmt::format(" {:02X}", bytes.data[b]);
                out.push_back(text);
            }
            orvex_plugin_free(again);
            orvex_bytes_free(data, len);
            orvex_plugin_patcher_free(patcher);
            orvex_writable_record_free(finished);
        }
        orvex_plugin_free(plugin);
        return out;
    }

    OrvexSemanticContext* context_ = nullptr;
};

const Bytes kBounds(12, 0);

TEST_F(BuiltinEdits, RemovedKeywordListZeroesItsCount) {
    const auto got = edited("ACTI",
                            {subrecord("EDID", zstr("Lever")), subrecord("OBND", kBounds), subrecord("KSIZ", le32(2)),
                             subrecord("KWDA", cat({le32(0x1E717), le32(0xA8668)}))},
                            [](OrvexRecordEditor* e) { return orvex_record_editor_remove(e, "ACTI/7:Keywords", 0); });
    EXPECT_EQ(got, (std::vector<std::string>{"EDID 4C 65 76 65 72 00", "OBND 00 00 00 00 00 00 00 00 00 00 00 00",
                                             "KSIZ 00 00 00 00"}));
}

// A raw keyword payload: the count follows the entries the bytes hold.
TEST_F(BuiltinEdits, RawKeywordPayloadCarriesItsCount) {
    const Bytes keywords = cat({le32(0x1E717), le32(0xA8668), le32(0x10)});
    const auto got = edited("ACTI",
                            {subrecord("EDID", zstr("Lever")), subrecord("OBND", kBounds), subrecord("KSIZ", le32(2)),
                             subrecord("KWDA", cat({le32(0x1E717), le32(0xA8668)}))},
                            [&](OrvexRecordEditor* e) {
                                return orvex_record_editor_set_bytes(e, "ACTI/7:Keywords", 0, keywords.data(), keywords.size());
                            });
    EXPECT_EQ(got, (std::vector<std::string>{"EDID 4C 65 76 65 72 00", "OBND 00 00 00 00 00 00 00 00 00 00 00 00",
                                             "KSIZ 03 00 00 00", "KWDA 17 E7 01 00 68 86 0A 00 10 00 00 00"}));
}

TEST_F(BuiltinEdits, ContainerItemsCarryTheirCount) {
    const auto item = [](uint32_t id) { return subrecord("CNTO", cat({le32(id), le32(1)})); };
    const auto got = edited("CONT",
                            {subrecord("EDID", zstr("Chest")), subrecord("OBND", kBounds), subrecord("COCT", le32(2)),
                             item(0xF), item(0xA), subrecord("DATA", cat({u8s({0}), lef32(0)}))},
                            [](OrvexRecordEditor* e) {
                                return orvex_record_editor_remove(e, "CONT/6:Items/repeat/0:Item/0:Item", 1);
                            });
    EXPECT_EQ(got, (std::vector<std::string>{"EDID 43 68 65 73 74 00", "OBND 00 00 00 00 00 00 00 00 00 00 00 00",
                                             "COCT 01 00 00 00", "CNTO 0F 00 00 00 01 00 00 00",
                                             "DATA 00 00 00 00 00"}));
}

// The counter effect count is the low half of DATA's word at 0x14; the high half keeps what the
// file held.
TEST_F(BuiltinEdits, MagicEffectCounterEffectsCarryTheirCount) {
    Bytes data(152, 0);
    const Bytes counter = cat({le16(1), le16(0x7463)});
    std::copy(counter.begin(), counter.end(), data.begin() + 0x14);
    const auto got = edited("MGEF",
                            {subrecord("EDID", zstr("E")), subrecord("DATA", data), subrecord("ESCE", le32(0x3E1)),
                             subrecord("DNAM", zstr("D"))},
                            [](OrvexRecordEditor* e) {
                                return orvex_record_editor_remove(e, "MGEF/6:Magic Effect Data/1:Counter Effects/repeat/0:Effect", 0);
                            });
    ASSERT_EQ(got.size(), 3u) << (got.empty() ? "" : got[0]);
    EXPECT_EQ(got[1].substr(5 + 3 * 0x14, 12), "00 00 63 74 ");
    EXPECT_EQ(got[2], "DNAM 44 00");
}

// Opening the default object manager drops the entries whose use code is 0 (real files hold
// hundreds of them); a list without any comes back as it was.
TEST_F(BuiltinEdits, OpeningDropsEmptyDefaultObjects) {
    const auto keep = [](OrvexRecordEditor*) { return 0; };
    const Bytes objects = cat({str("WWSP"), le32(0x1F26E), Bytes(16, 0), str("AIDW"), le32(0xBCD56)});
    EXPECT_EQ(edited("DOBJ", {subrecord("EDID", zstr("D")), subrecord("DNAM", objects)}, keep),
              (std::vector<std::string>{"EDID 44 00", "DNAM 57 57 53 50 6E F2 01 00 41 49 44 57 56 CD 0B 00"}));
    EXPECT_EQ(edited("DOBJ", {subrecord("DNAM", cat({str("WWSP"), le32(0x1F26E)}))}, keep),
              std::vector<std::string>{"DNAM 57 57 53 50 6E F2 01 00"});
}

TEST_F(BuiltinEdits, MessageBoxFlagDropsTheDisplayTime) {
    const auto got = edited("MESG",
                            {subrecord("EDID", zstr("M")), subrecord("DESC", zstr("D")), subrecord("DNAM", le32(0)),
                             subrecord("TNAM", le32(2))},
                            [](OrvexRecordEditor* e) { return orvex_record_editor_set_u64(e, "MESG/5:Flags", 0, 1); });
    EXPECT_EQ(got, (std::vector<std::string>{"EDID 4D 00", "DESC 44 00", "DNAM 01 00 00 00"}));
}

TEST_F(BuiltinEdits, GameSettingEditorIdChoosesTheValueKind) {
    const auto got = edited("GMST", {subrecord("EDID", zstr("fX")), subrecord("DATA", lef32(1.5f))},
                            [](OrvexRecordEditor* e) { return orvex_record_editor_set_string(e, "GMST/0:Editor ID", 0, "iX"); });
    EXPECT_EQ(got, (std::vector<std::string>{"EDID 69 58 00", "DATA 00 00 00 00"}));
}

// A camera path with one condition (function, Type byte, == 1.0 on the subject): the errors
// validation reports, as "code: message" texts.
std::vector<std::string> condition_errors(const OrvexSemanticContext* context, std::uint8_t type, std::uint16_t function) {
    const Bytes ctda = cat({u8s({type, 0, 0, 0}), lef32(1.0f), le16(function), le16(0), le32(0), le32(0), le32(0),
                            le32(0), le32(0xFFFFFFFF)});
    RecordOptions o;
    o.form_id = 0x800;
    const Bytes source = cat({tes4_header(), group_top("CPTH", {record("CPTH", {subrecord("EDID", zstr("P")), subrecord("CTDA", ctda),
                                                                                 subrecord("ANAM", Bytes(8, 0)),
                                                                                 subrecord("DATA", u8s({0}))},
                                                                        o)})});
    OrvexPlugin* plugin = orvex_plugin_open_from_bytes(source.data(), source.size(), ORVEX_GAME_SKYRIM_SE);
    char* report = orvex_semantic_validate_json(context, orvex_plugin_find_record(plugin, 0x800), false, 0);
    std::vector<std::string> out;
    if (report == nullptr) out.push_back(std::string("error: ") + orvex_last_error());
    const auto doc = nlohmann::json::parse(report ? report : "{\"diagnostics\": []}");
    for (const auto& d : doc["diagnostics"])
        if (d["severity"] != "warning") out.push_back(d["code"].get<std::string>() + ": " + d["message"].get<std::string>());
    orvex_string_free(report);
    orvex_plugin_free(plugin);
    return out;
}

TEST_F(BuiltinEdits, ConditionDefectsAreTheOnlyFindings) {
    EXPECT_EQ(condition_errors(context_, 0x00, 263), std::vector<std::string>{});
    EXPECT_EQ(condition_errors(context_, 0xC0, 263),
              std::vector<std::string>{"callback_validation: <Unknown Compare operator>"});
    EXPECT_EQ(condition_errors(context_, 0x00, 2), std::vector<std::string>{"callback_validation: <Unknown: 2>"});
}

}  // namespace
