// The after-load frame: the order of its checks, its texts and the configuration cross-check,
// through small handlers described the way the built-in ones are.
#include <gtest/gtest.h>

#include "after_load_fixtures.hpp"
#include "handlers/fixup/after_load_frame.hpp"

namespace orvex::handlers {
namespace {
namespace after_load_frame_cases {

using namespace fixtures;
using semantic::HandlerInvocation;
using semantic::InvocationKind;
using testing::HandlerCall;

constexpr std::string_view kId = "migrate.test_after_load";

// A record-level handler of MGEF in both legacy Fallout games; it removes the first DATA into
// the configured path.
constexpr ServedRecord kServed[]{{"MGEF", kLegacyFalloutGames}};
constexpr ExpectedKey kKeys[]{path_key("data_path", "MGEF/5:Data"), number_key("point_size", 16),
                              inside_key("free_path")};

constexpr AfterLoadFrame record_frame(CheckOrder order) {
    return AfterLoadFrame{.id = kId, .subject = "test migration", .records = kServed, .order = order, .keys = kKeys};
}
constexpr AfterLoadFrame kOrderA = record_frame(CheckOrder::RecordFirst);
constexpr AfterLoadFrame kOrderB = record_frame(CheckOrder::ConfigurationFirst);

// The NPC form: signature and path first, the game alone after the level check.
constexpr GuardCheck kSplitGuards[]{
    {.facts = kGuardSignature | kGuardPath, .text = "test migration requires a guarded {served} root binding"},
    {.facts = kGuardGame, .text = "test migration requires a guarded game", .after_level = true},
};
constexpr AfterLoadFrame kSplit{.id = kId, .subject = "test migration", .records = kServed, .guards = kSplitGuards};

class FrameHandler final : public semantic::SemanticHandler {
public:
    explicit FrameHandler(const AfterLoadFrame& frame) : frame_(frame) {}
    std::string_view id() const noexcept override { return kId; }
    std::uint32_t version() const noexcept override { return 1; }
    Answer invoke(const HandlerInvocation& inv) const override {
        return run_record_level(frame_, inv, [](const AfterLoadRecord& r) -> Answer {
            std::vector<semantic::HandlerMutation> out;
            if (r.has("DATA")) out.push_back(remove_first_raw(r.paths[2], "DATA"));
            return mutations_or_none(std::move(out));
        });
    }

private:
    const AfterLoadFrame& frame_;
};

const nlohmann::json kGood{{"data_path", "MGEF/5:Data"}, {"point_size", 16}, {"free_path", "MGEF/9:Free"}};

HandlerCall mgef(std::string path = "MGEF") {
    auto call = after_load("MGEF", kFallout3, std::move(path));
    call.config(kGood).sub("DATA", {1, 2});
    return call;
}

std::string fail_text(std::string_view message) { return failed(kId, message); }

TEST(AfterLoadFrame, AnotherKindAnswersNoneBeforeAnyCheck) {
    for (auto kind : {InvocationKind::Normalize, InvocationKind::AfterSet, InvocationKind::Validate}) {
        auto call = after_load("WEAP", kSkyrimSe, "WEAP/1:Wrong").as(kind).in_subrecord(9).no_record();
        EXPECT_EQ(show(call.run(FrameHandler(kOrderB))), "none");
        EXPECT_EQ(show(call.run(FrameHandler(kOrderA))), "none");
    }
}

TEST(AfterLoadFrame, GuardThenLevelThenWritable) {
    const std::string guard = fail_text("test migration requires a guarded MGEF root binding");
    struct Row {
        HandlerCall call;
        std::string want;
    };
    const Row rows[] = {
        {mgef(), "mutations:remove_first MGEF/9:Free DATA"},
        // The binding path is compared before the level: a subrecord path fails the guard.
        {mgef("MGEF/5:Data").in_subrecord(0), guard},
        {mgef().for_game(kFallout4), guard},
        {after_load("WEAP", kFallout3, "WEAP").config(kGood), guard},
        {mgef().in_subrecord(0), fail_text("test migration requires a record-level binding")},
        {mgef().in_subrecord(0).no_record(), fail_text("test migration requires a record-level binding")},
        {mgef().no_record(), fail_text("test migration requires a writable record")},
    };
    for (const auto& row : rows) EXPECT_EQ(show(row.call.run(FrameHandler(kOrderA))), row.want);
}

TEST(AfterLoadFrame, GameGuardAfterTheLevelCheck) {
    EXPECT_EQ(show(mgef().for_game(kFallout4).in_subrecord(0).run(FrameHandler(kSplit))),
              fail_text("test migration requires a record-level binding"));
    EXPECT_EQ(show(mgef().for_game(kFallout4).run(FrameHandler(kSplit))),
              fail_text("test migration requires a guarded game"));
    EXPECT_EQ(show(mgef("MGEF/1:X").for_game(kFallout4).in_subrecord(0).run(FrameHandler(kSplit))),
              fail_text("test migration requires a guarded MGEF root binding"));
}

TEST(AfterLoadFrame, OrderAChecksTheConfigurationAfterTheRecordOrderBBefore) {
    const std::string missing = fail_text("test migration requires data_path");
    struct Row {
        HandlerCall call;
        std::string a, b;
    };
    auto deleted = mgef().config(nullptr);
    deleted.record_flags = kDeleted;
    auto empty = mgef().config(nlohmann::json::object());
    empty.subrecords.clear();
    const Row rows[] = {
        {deleted, "none", missing},
        {empty, "none", missing},
        {mgef().config(nullptr).no_record(), fail_text("test migration requires a writable record"), missing},
        {mgef().config(nullptr), missing, missing},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(show(row.call.run(FrameHandler(kOrderA))), row.a);
        EXPECT_EQ(show(row.call.run(FrameHandler(kOrderB))), row.b);
    }
}

TEST(AfterLoadFrame, ConfigurationCrossCheck) {
    auto with = [](std::string_view key, nlohmann::json v) {
        nlohmann::json c = kGood;
        if (v.is_discarded()) c.erase(std::string(key));
        else c[std::string(key)] = std::move(v);
        return c;
    };
    const auto gone = nlohmann::json(nlohmann::json::value_t::discarded);
    struct Row {
        nlohmann::json configuration;
        std::string want;
    };
    const Row rows[] = {
        {nlohmann::json::array({1}), "test migration requires data_path"},
        {with("data_path", gone), "test migration requires data_path"},
        {with("data_path", 5), "test migration requires data_path"},
        {with("data_path", "mgef/5:Data"), "test migration requires materialized data_path MGEF/5:Data"},
        {with("data_path", "MGEF/5:Data "), "test migration requires materialized data_path MGEF/5:Data"},
        {with("point_size", gone), "test migration requires point_size"},
        {with("point_size", 16.0), "test migration requires point_size"},
        {with("point_size", "16"), "test migration requires point_size"},
        {with("point_size", -16), "test migration requires point_size"},
        {with("point_size", 17), "test migration requires materialized point_size 16"},
        {with("free_path", "MGEF"), "test migration free_path must be inside MGEF"},
        {with("free_path", "MGEF:"), "test migration free_path must be inside MGEF"},
        {with("free_path", "WEAP/1:X"), "test migration free_path must be inside MGEF"},
        {with("free_path", "MGEF/"), ""},
    };
    for (const auto& row : rows) {
        const std::string want = row.want.empty() ? "mutations:remove_first MGEF/ DATA" : fail_text(row.want);
        EXPECT_EQ(show(mgef().config(row.configuration).run(FrameHandler(kOrderA))), want) << row.configuration.dump();
    }
}

TEST(AfterLoadFrame, OwnTextsAndValueKeys) {
    static constexpr ExpectedKey keys[]{
        number_key("point_size", 16),
        absent_only(number_key("offset", 10, "{subject} has a mismatched layout")),
        path_key("points_path", "PGRD/1:Points"),
    };
    static constexpr AfterLoadFrame frame{.id = kId,
                                   .subject = "grid migration",
                                   .records = kServed,
                                   .keys = keys,
                                   .texts = {.missing = "{subject} requires materialized {key} {expected}",
                                             .quote_expected = true}};
    struct Row {
        nlohmann::json configuration;
        std::string want;
    };
    const Row rows[] = {
        {{{"offset", 10}, {"points_path", "PGRD/1:Points"}}, "grid migration requires materialized point_size 16"},
        {{{"point_size", 16}}, "grid migration requires materialized offset 10"},
        {{{"point_size", 16}, {"offset", 10.0}}, "grid migration has a mismatched layout"},
        {{{"point_size", 16}, {"offset", nullptr}}, "grid migration has a mismatched layout"},
        {{{"point_size", 16}, {"offset", 10}}, "grid migration requires materialized points_path \"PGRD/1:Points\""},
        {{{"point_size", 16}, {"offset", 10}, {"points_path", "X"}},
         "grid migration requires materialized points_path \"PGRD/1:Points\""},
    };
    for (const auto& row : rows)
        EXPECT_EQ(show(mgef().config(row.configuration).run(FrameHandler(frame))), fail_text(row.want))
            << row.configuration.dump();
}

// A subrecord-bound handler of 8-byte EFIT entries that checks the deleted flag.
constexpr GuardCheck kGameGuard[]{{.facts = kGuardGame, .text = "test cleanup is not valid for {signature} in {game}"}};
constexpr AfterLoadFrame kSubrecord{.id = kId,
                                    .subject = "test cleanup",
                                    .games = kLegacyFalloutGames,
                                    .guards = kGameGuard,
                                    .deleted = DeletedCheck::Checked,
                                    .expected = {"EFIT", SizeRule::MultipleOf, 8, {}}};

class SourceHandler final : public semantic::SemanticHandler {
public:
    explicit SourceHandler(const AfterLoadFrame& frame) : frame_(frame) {}
    std::string_view id() const noexcept override { return kId; }
    std::uint32_t version() const noexcept override { return 1; }
    Answer invoke(const HandlerInvocation& inv) const override {
        return run_subrecord(frame_, inv, [](const AfterLoadSource& s) -> Answer {
            std::vector<std::uint8_t> bytes(s.payload().begin(), s.payload().end());
            bytes.push_back(static_cast<std::uint8_t>(s.index));
            return payload_output(std::move(bytes));
        });
    }

private:
    const AfterLoadFrame& frame_;
};

TEST(AfterLoadFrame, SubrecordSteps) {
    auto call = [] {
        auto c = after_load("SPEL", kFalloutNv, "SPEL/4:Effects/payload");
        c.sub("EFID", {1, 2, 3, 4}).sub("EFIT", std::vector<std::uint8_t>(8, 0xAA)).sub("EFIT", {1, 2, 3});
        return c;
    };
    auto deleted = call().in_subrecord(5);
    deleted.record_flags = kDeleted;
    struct Row {
        HandlerCall call;
        std::string want;
    };
    const Row rows[] = {
        {call().in_subrecord(1), "payload:AAAAAAAAAAAAAAAA01"},
        {call().for_game(kFallout4).in_subrecord(1), fail_text("test cleanup is not valid for SPEL in Fallout4")},
        {call().in_subrecord(1).no_record(), fail_text("test cleanup requires a writable record")},
        {deleted, "none"},
        {call(), fail_text("test cleanup requires a source subrecord")},
        {call().in_subrecord(3), fail_text("source subrecord index 3 is out of bounds")},
        {call().in_subrecord(0), fail_text("test cleanup requires a 8-byte EFIT payload, got 4 bytes of EFID")},
        {call().in_subrecord(2), fail_text("test cleanup requires a 8-byte EFIT payload, got 3 bytes of EFIT")},
    };
    for (const auto& row : rows) EXPECT_EQ(show(row.call.run(SourceHandler(kSubrecord))), row.want);

    // Without the deleted check, a deleted record is served like any other.
    AfterLoadFrame usual = kSubrecord;
    usual.deleted = DeletedCheck::Usual;
    auto deleted_source = call().in_subrecord(1);
    deleted_source.record_flags = kDeleted;
    EXPECT_EQ(show(deleted_source.run(SourceHandler(usual))), "payload:AAAAAAAAAAAAAAAA01");
}

TEST(AfterLoadFrame, SignatureTextsShowUnprintableBytes) {
    auto c = after_load("EF\x01T", kFallout3, "X");
    c.sub(std::string_view("EF\x01T", 4), {1}).in_subrecord(0);
    EXPECT_EQ(show(c.run(SourceHandler(kSubrecord))),
              fail_text("test cleanup requires a 8-byte EFIT payload, got 1 bytes of EF\\x01T"));
}

}  // namespace after_load_frame_cases
}  // namespace
}  // namespace orvex::handlers
