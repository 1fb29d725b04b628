#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <memory>

#include "after_load_calls.hpp"
#include "handlers/fixup/older_game_migrations.hpp"

namespace orvex::handlers {
namespace {
namespace legacy_fallout_migrations_cases {

using semantic::InvocationKind;
using fixtures::failed;
using fixtures::kDeleted;
using fixtures::kFallout3;
using fixtures::kFalloutNv;
using fixtures::kOblivion;
using testing::at_root;
using testing::answered_bytes;
using testing::CallCase;
using testing::describe;
using testing::FakeResolver;
using testing::HandlerCall;
using fixup::migrated_birth_ratio;
using testing::le_at;
using testing::le_bytes;
using testing::mutation_texts;
using Strings = std::vector<std::string>;
using Bytes = std::vector<std::uint8_t>;

Bytes filled(std::size_t n, std::uint8_t b) { return Bytes(n, b); }

// ---- sound ---------------------------------------------------------------------------------

nlohmann::json sound_config(int n) {
    auto p = [](std::string t, int k) { return "SOUN/" + std::to_string(k) + t; };
    return {{"new_data_path", p(":Sound Data/0:Sound Data", n)},
            {"old_data_path", p(":Sound Data/1:Sound Data", n)},
            {"curve_path", p(":Attenuation Curve", n + 1)},
            {"reverb_path", p(":Reverb Attenuation Control", n + 2)},
            {"priority_path", p(":Priority", n + 3)}};
}

TEST(LegacySoundAfterLoad, RebuildsSoundDataWithDefaults) {
    const LegacySoundAfterLoad h;
    const auto r = at_root("SOUN", kFallout3, sound_config(3)).sub("EDID", {'s', 0}).sub("SNDX", filled(12, 7)).run(h);
    EXPECT_EQ(mutation_texts(r), (Strings{"remove_first SOUN SNDX", "insert_raw SOUN/3:Sound Data/0:Sound Data 36"}));
    const Bytes data = answered_bytes(r, 1);
    ASSERT_EQ(data.size(), 36u);
    EXPECT_EQ(Bytes(data.begin(), data.begin() + 12), filled(12, 7));
    const Bytes defaults{100, 0, 50, 0, 20, 0, 5, 0, 0, 0, 80, 0, 128, 0, 0, 0};
    EXPECT_EQ(Bytes(data.begin() + 12, data.begin() + 28), defaults);
    EXPECT_EQ(Bytes(data.begin() + 28, data.end()), filled(8, 0));
}

TEST(LegacySoundAfterLoad, TakesTheSeparateSubrecords) {
    const LegacySoundAfterLoad h;
    const auto r = at_root("SOUN", kFalloutNv, sound_config(4))
                       .sub("SNDX", filled(12, 1))
                       .sub("HNAM", le_bytes<std::uint32_t>(0x11223344))
                       .run(h);
    EXPECT_EQ(mutation_texts(r), (Strings{"remove_first SOUN SNDX", "remove_first SOUN HNAM",
                                          "insert_raw SOUN/4:Sound Data/0:Sound Data 36"}));
    EXPECT_EQ(le_at<std::uint32_t>(answered_bytes(r, 2), 24), 0x11223344u);
}

TEST(LegacySoundAfterLoad, AnswersNothingOrFails) {
    const LegacySoundAfterLoad h;
    const std::string id(LegacySoundAfterLoad::kId);
    const CallCase cases[] = {
        {at_root("SOUN", kFallout3, sound_config(3)).sub("SNDX", filled(12, 0)).sub("ANAM", filled(8, 0)),
         failed(id, "legacy sound migration requires 10-byte ANAM, got 8 bytes")},
        {at_root("SOUN", kFallout3, sound_config(3)).sub("SNDX", filled(11, 0)),
         failed(id, "legacy sound migration requires 12-byte SNDX, got 11 bytes")},
        {at_root("SOUN", kFallout3, sound_config(3)).sub("SNDD", filled(36, 0)).sub("SNDX", filled(12, 0)), "none"},
        {at_root("SOUN", kFallout3, sound_config(3)).sub("EDID", {0}), "none"},
        // The New Vegas paths are one node further on.
        {at_root("SOUN", kFalloutNv, sound_config(3)).sub("SNDX", filled(12, 0)),
         failed(id, "legacy sound migration requires materialized new_data_path SOUN/4:Sound Data/0:Sound Data")},
        {at_root("SOUN", 1, sound_config(3)).sub("SNDX", filled(12, 0)),
         failed(id, "legacy sound migration requires a guarded SOUN root binding")},
    };
    for (const auto& c : cases) EXPECT_EQ(describe(c.call.run(h)), c.expected);
}

// ---- water ---------------------------------------------------------------------------------

const nlohmann::json kWaterConfig{{"damage_path", "WATR/8:Damage"},
                                  {"new_visual_path", "WATR/9:Visual Data/0:Visual Data"},
                                  {"old_visual_path", "WATR/9:Visual Data/1:Visual Data"}};

Bytes old_water_data() {
    Bytes data(186, 0x11);
    data[184] = 0x2A;
    data[185] = 0x01;
    return data;
}

TEST(LegacyWaterAfterLoad, SplitsVisualDataAndDamage) {
    const LegacyWaterAfterLoad h;
    const auto r = at_root("WATR", kFallout3, kWaterConfig).sub("DATA", old_water_data()).run(h);
    EXPECT_EQ(mutation_texts(r), (Strings{"remove WATR/9:Visual Data/1:Visual Data @0", "insert_raw WATR/8:Damage 2",
                                          "insert_raw WATR/9:Visual Data/0:Visual Data 196"}));
    EXPECT_EQ(answered_bytes(r, 1), (Bytes{0x2A, 0x01}));
    const Bytes visual = answered_bytes(r, 2);
    ASSERT_EQ(visual.size(), 196u);
    EXPECT_EQ(Bytes(visual.begin(), visual.begin() + 184), filled(184, 0x11));
    EXPECT_EQ(Bytes(visual.begin() + 184, visual.end()),
              (Bytes{0x00, 0x00, 0x80, 0x3F, 0x00, 0x00, 0x00, 0x3F, 0x00, 0x00, 0x80, 0x3E}));

    // An existing 2-byte DATA takes the damage in place.
    const auto replaced = at_root("WATR", kFalloutNv, kWaterConfig)
                              .sub("DATA", old_water_data())
                              .sub("DATA", {0, 0})
                              .run(h);
    EXPECT_EQ(mutation_texts(replaced)[1], "replace WATR/8:Damage 2 @0");
}

TEST(LegacyWaterAfterLoad, LeavesNewFormAndChecksItsPaths) {
    const LegacyWaterAfterLoad h;
    const std::string id(LegacyWaterAfterLoad::kId);
    nlohmann::json wrong = kWaterConfig;
    wrong["new_visual_path"] = "WATR/9:visual data/0:Visual Data";
    nlohmann::json missing = kWaterConfig;
    missing.erase("old_visual_path");
    const CallCase cases[] = {
        {at_root("WATR", kFallout3, kWaterConfig).sub("DATA", old_water_data()).sub("DNAM", {1}), "none"},
        {at_root("WATR", kFallout3, kWaterConfig).sub("DATA", filled(196, 0)), "none"},
        {at_root("WATR", kFallout3, wrong).sub("DATA", old_water_data()),
         failed(id, "water migration new_visual_path does not match the materialized path")},
        {at_root("WATR", kFallout3, missing).sub("DATA", old_water_data()),
         failed(id, "water migration requires old_visual_path")},
        // Order A: a deleted record answers before its configuration is read.
        {[] {
             auto c = at_root("WATR", kFallout3).sub("DATA", old_water_data());
             c.record_flags = kDeleted;
             return c;
         }(),
         "none"},
    };
    for (const auto& c : cases) EXPECT_EQ(describe(c.call.run(h)), c.expected);
}

// ---- weapon --------------------------------------------------------------------------------

nlohmann::json weapon_config(std::string data_path) {
    return {{"data_path", data_path},
            {"animation_multiplier_path", data_path + "/payload/1:Animation Multiplier"},
            {"attack_multiplier_path", data_path + "/payload/21:Animation Attack Multiplier"}};
}

Bytes weapon_dnam(std::size_t size, float at4, float at60) {
    Bytes data(size, 0x40);
    std::memcpy(data.data() + 4, &at4, 4);
    if (size >= 64) std::memcpy(data.data() + 60, &at60, 4);
    return data;
}

TEST(LegacyWeaponAfterLoad, ZeroMultipliersBecomeOne) {
    const LegacyWeaponAfterLoad h;
    struct Case {
        Bytes dnam;
        float at4;
        float at60;  // NaN: not looked at
    };
    const float skip = std::numeric_limits<float>::quiet_NaN();
    const Case cases[] = {
        {weapon_dnam(64, 0.0f, -0.0f), 1.0f, 1.0f},
        {weapon_dnam(40, 0.0f, 0.0f), 1.0f, skip},
        {weapon_dnam(64, 0.5f, 0.0f), 0.5f, 1.0f},
    };
    for (const auto& c : cases) {
        const auto r = at_root("WEAP", kFallout3, weapon_config("WEAP/31:DNAM")).sub("DNAM", c.dnam).run(h);
        ASSERT_EQ(mutation_texts(r), (Strings{"replace WEAP/31:DNAM " + std::to_string(c.dnam.size()) + " @0"}));
        const Bytes out = answered_bytes(r);
        EXPECT_EQ(le_at<float>(out, 4), c.at4);
        if (!std::isnan(c.at60)) {
            EXPECT_EQ(le_at<float>(out, 60), c.at60);
        }
        EXPECT_EQ(out[0], 0x40);
    }
    EXPECT_EQ(describe(at_root("WEAP", kFalloutNv, weapon_config("WEAP/51:DNAM"))
                           .sub("DNAM", weapon_dnam(64, 2.0f, 3.0f))
                           .run(h)),
              "none");
    EXPECT_EQ(describe(at_root("WEAP", kFallout3, weapon_config("WEAP/31:DNAM")).sub("DNAM", filled(7, 0)).run(h)),
              "none");
}

TEST(LegacyWeaponAfterLoad, ChecksConfigurationBeforeTheRecord) {
    const LegacyWeaponAfterLoad h;
    auto deleted = at_root("WEAP", kFalloutNv, weapon_config("WEAP/31:DNAM")).sub("DNAM", weapon_dnam(64, 0, 0));
    deleted.record_flags = kDeleted;
    EXPECT_EQ(describe(deleted.run(h)),
              failed(LegacyWeaponAfterLoad::kId, "legacy weapon migration requires materialized data_path WEAP/51:DNAM"));
}

// ---- faction -------------------------------------------------------------------------------

TEST(LegacyFactionAfterLoad, RemovesTheFirstUnusedCnam) {
    const LegacyFactionAfterLoad h;
    const std::string id(LegacyFactionAfterLoad::kId);
    const nlohmann::json config{{"unused_path", "FACT/4:Unused"}};
    EXPECT_EQ(mutation_texts(at_root("FACT", kFallout3, config).sub("CNAM", {1}).sub("CNAM", {2}).run(h)),
              (Strings{"remove_first FACT CNAM"}));
    EXPECT_EQ(describe(at_root("FACT", kFallout3, config).sub("EDID", {0}).run(h)), "none");
    EXPECT_EQ(describe(at_root("FACT", kFallout3, {{"unused_path", "FACT/5:Unused"}}).sub("CNAM", {1}).run(h)),
              failed(id, "faction migration requires the materialized CNAM path"));
    EXPECT_EQ(describe(at_root("FACT", kFallout3, {{"unused_path", 4}}).sub("CNAM", {1}).run(h)),
              failed(id, "faction migration requires unused_path"));
}

// ---- effect shader -------------------------------------------------------------------------

Bytes shader_data(std::size_t size, float r124, float r128) {
    Bytes data(size, 0);
    std::memcpy(data.data() + 124, &r124, 4);
    if (size >= 132) std::memcpy(data.data() + 128, &r128, 4);
    return data;
}

TEST(LegacyEffectShaderAfterLoad, MultipliesFractionalRatiosOnce) {
    const LegacyEffectShaderAfterLoad h;
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float one_78th = 1.0f / 78.0f;
    struct Case {
        float stored;
        float migrated;
    };
    // Zero, negatives, NaN and ratios whose product would not exceed 1 stay as stored.
    const Case cases[] = {{0.25f, 19.5f}, {1.0f, 78.0f}, {2.0f, 2.0f},     {-0.5f, -0.5f},
                          {0.01f, 0.01f}, {0.0f, 0.0f},  {one_78th, one_78th}, {nan, nan}};
    for (const auto& c : cases) {
        EXPECT_EQ(std::bit_cast<std::uint32_t>(migrated_birth_ratio(c.stored)), std::bit_cast<std::uint32_t>(c.migrated))
            << c.stored;
        // A migrated ratio is never multiplied again.
        EXPECT_EQ(std::bit_cast<std::uint32_t>(migrated_birth_ratio(c.migrated)),
                  std::bit_cast<std::uint32_t>(c.migrated))
            << c.stored;
    }

    const nlohmann::json config{{"data_path", "EFSH/12:Data"}};
    const auto r = at_root("EFSH", kFallout3, config).sub("DATA", shader_data(132, 0.25f, 2.0f)).run(h);
    ASSERT_EQ(mutation_texts(r), (Strings{"replace EFSH/12:Data 132 @0"}));
    EXPECT_EQ(le_at<float>(answered_bytes(r), 124), 19.5f);
    EXPECT_EQ(le_at<float>(answered_bytes(r), 128), 2.0f);
    // The second ratio is read only from a 132-byte payload.
    EXPECT_EQ(describe(at_root("EFSH", kFallout3, config).sub("DATA", shader_data(128, 0.0f, 0.0f)).run(h)), "none");
    EXPECT_EQ(describe(at_root("EFSH", kFallout3, config).sub("DATA", filled(127, 0)).run(h)), "none");
}

TEST(LegacyEffectShaderAfterLoad, UsesTheConfiguredPathInsideEfsh) {
    const LegacyEffectShaderAfterLoad h;
    const std::string id(LegacyEffectShaderAfterLoad::kId);
    const Bytes data = shader_data(132, 0.5f, 0.5f);
    EXPECT_EQ(describe(at_root("EFSH", kFalloutNv, {{"data_path", "EFSH"}}).sub("DATA", data).run(h)),
              failed(id, "effect-shader DATA path must be inside EFSH"));
    EXPECT_EQ(describe(at_root("EFSH", kFalloutNv, {{"data_path", "CELL/1:Data"}}).sub("DATA", data).run(h)),
              failed(id, "effect-shader DATA path must be inside EFSH"));
    EXPECT_EQ(describe(at_root("EFSH", kFalloutNv, {{"path", "EFSH/1:Data"}}).sub("DATA", data).run(h)),
              failed(id, "effect-shader migration requires data_path"));
    EXPECT_EQ(mutation_texts(at_root("EFSH", kFalloutNv, {{"data_path", "EFSH/"}}).sub("DATA", data).run(h)),
              (Strings{"replace EFSH/ 132 @0"}));
}

// ---- magic effect and effect item ----------------------------------------------------------

const nlohmann::json kMgefConfig{{"data_path", "MGEF/5:Data"},
                                 {"archetype_path", "MGEF/5:Data/payload/17:Archtype"},
                                 {"actor_value_path", "MGEF/5:Data/payload/18:Actor Value"}};

Bytes mgef_data(std::uint32_t archetype, std::int32_t actor_value, std::size_t size = 72) {
    Bytes data(size, 0);
    if (size >= 72) {
        std::memcpy(data.data() + 64, &archetype, 4);
        std::memcpy(data.data() + 68, &actor_value, 4);
    }
    return data;
}

TEST(LegacyMagicEffectAfterLoad, SetsTheArchetypesActorValue) {
    const LegacyMagicEffectAfterLoad h;
    struct Case {
        std::uint8_t game;
        Bytes data;
        std::string expected;  // "none" or the stored actor value
    };
    const Case cases[] = {
        {kFalloutNv, mgef_data(36, 0), "51"},  {kFallout3, mgef_data(36, 0), "none"},
        {kFalloutNv, mgef_data(35, 5), "-1"},  {kFallout3, mgef_data(35, 5), "none"},
        {kFallout3, mgef_data(24, 47), "none"}, {kFallout3, mgef_data(24, 3), "47"},
        {kFallout3, mgef_data(11, 0), "48"},   {kFallout3, mgef_data(12, 0), "49"},
        {kFallout3, mgef_data(33, 0), "-1"},   {kFallout3, mgef_data(34, 0), "none"},
        {kFallout3, mgef_data(11, 0, 71), "none"},
    };
    for (const auto& c : cases) {
        const auto r = at_root("MGEF", c.game, kMgefConfig).sub("DATA", c.data).run(h);
        if (c.expected == "none") {
            EXPECT_EQ(describe(r), "none");
            continue;
        }
        ASSERT_EQ(mutation_texts(r), (Strings{"replace MGEF/5:Data 72 @0"}));
        EXPECT_EQ(std::to_string(le_at<std::int32_t>(answered_bytes(r), 68)), c.expected);
    }
    EXPECT_EQ(describe(at_root("MGEF", kFallout3, {{"data_path", "MGEF/5:Data"}}).sub("DATA", mgef_data(1, 0)).run(h)),
              failed(LegacyMagicEffectAfterLoad::kId, "legacy MGEF migration requires archetype_path"));
}

HandlerCall legacy_efit_call(std::uint64_t index, Bytes efit = Bytes(20, 0)) {
    auto call = at_root("ALCH", kFalloutNv).sub("EFID", le_bytes<std::uint32_t>(0x1234)).sub("EFIT", std::move(efit));
    call.at("ALCH/5:Effects/repeat/0:Effect/1:EFIT", "def.after_load");
    call.in_subrecord(index);
    return call;
}

TEST(LegacyEfitAfterLoad, CopiesTheResolvedActorValue) {
    auto resolver = std::make_shared<FakeResolver>();
    const LegacyEfitAfterLoad h(resolver);
    const std::string id(LegacyEfitAfterLoad::kId);

    resolver->form(0x1234, "MGEF", "Effect").forms[0x1234].value = -1;
    const auto r = legacy_efit_call(1).run(h);
    ASSERT_EQ(describe(r), "payload");
    const Bytes efit = answered_bytes(r);
    EXPECT_EQ(Bytes(efit.begin() + 16, efit.end()), filled(4, 0xFF));
    // Already equal: nothing.
    EXPECT_EQ(describe(legacy_efit_call(1, filled(20, 0xFF)).run(h)), "none");

    resolver->forms[0x1234].value = std::int64_t{1} << 31;
    EXPECT_EQ(describe(legacy_efit_call(1).run(h)),
              failed(id, "resolved magic-effect actor value 2147483648 exceeds i32"));

    auto at_efid = legacy_efit_call(0);
    at_efid.subrecords = {{testing::sig("EFIT"), io::Bytes(20, 0)}};
    auto deleted = legacy_efit_call(5);
    deleted.record_flags = kDeleted;
    const CallCase cases[] = {
        {at_efid, "none"},  // no EFID before it, even with a resolver
        {deleted, "none"},
        {legacy_efit_call(1, filled(16, 0)), failed(id, "legacy EFIT migration requires a 20-byte EFIT payload, got 16 bytes of EFIT")},
        {legacy_efit_call(0), failed(id, "legacy EFIT migration requires a 20-byte EFIT payload, got 4 bytes of EFID")},
        {legacy_efit_call(2), failed(id, "source subrecord index 2 is out of bounds")},
        {legacy_efit_call(1).for_game(kOblivion), failed(id, "legacy EFIT migration is only valid for Fallout 3 and Fallout NV")},
    };
    for (const auto& c : cases) EXPECT_EQ(describe(c.call.run(h)), c.expected);

    // Without a resolver nothing is known.
    EXPECT_EQ(describe(legacy_efit_call(1).run(LegacyEfitAfterLoad())), "none");
}

// ---- cell ----------------------------------------------------------------------------------

const nlohmann::json kCellConfig{{"data_path", "CELL/1:DATA"},
                                 {"water_height_path", "CELL/7:XCLW"},
                                 {"water_noise_path", "CELL/8:XNAM"}};

TEST(FalloutCellAfterLoad, AddsMissingWaterFields) {
    const FalloutCellAfterLoad h;
    const auto r = at_root("CELL", kFallout3, kCellConfig).sub("DATA", {0x02}).run(h);
    ASSERT_EQ(mutation_texts(r), (Strings{"insert_value CELL/7:XCLW", "insert_value CELL/8:XNAM"}));
    const auto& list = r->get_if<semantic::HandlerOutput::Mutations>()->mutations;
    const auto* height = list[0].get_if<semantic::HandlerMutation::InsertValue>()->value.get_if<double>();
    ASSERT_NE(height, nullptr);
    EXPECT_EQ(*height, 3.4028234663852886e38);
    const auto* noise = list[1].get_if<semantic::HandlerMutation::InsertValue>()->value.get_if<std::string>();
    ASSERT_NE(noise, nullptr);
    EXPECT_EQ(*noise, "");

    EXPECT_EQ(mutation_texts(at_root("CELL", kFalloutNv, kCellConfig).sub("DATA", {0x03}).sub("XCLW", filled(4, 0)).run(h)),
              (Strings{"insert_value CELL/8:XNAM"}));
    EXPECT_EQ(describe(at_root("CELL", kFallout3, kCellConfig).sub("DATA", {0x01}).run(h)), "none");
    EXPECT_EQ(describe(at_root("CELL", kFallout3, kCellConfig).sub("DATA", {}).run(h)), "none");
}

TEST(FalloutCellAfterLoad, ChecksPathsInsideCell) {
    const FalloutCellAfterLoad h;
    const std::string id(FalloutCellAfterLoad::kId);
    nlohmann::json shortest = kCellConfig;
    shortest["water_height_path"] = "CELL/";
    nlohmann::json bare = kCellConfig;
    bare["water_height_path"] = "CELL";
    nlohmann::json missing = kCellConfig;
    missing.erase("water_noise_path");
    EXPECT_EQ(mutation_texts(at_root("CELL", kFallout3, shortest).sub("DATA", {0x02}).sub("XNAM", {0}).run(h)),
              (Strings{"insert_value CELL/"}));
    EXPECT_EQ(describe(at_root("CELL", kFallout3, bare).sub("DATA", {0x02}).run(h)),
              failed(id, "cell migration water_height_path must be inside CELL"));
    // Checked before the cell's water is looked at.
    EXPECT_EQ(describe(at_root("CELL", kFallout3, missing).sub("DATA", {0x00}).run(h)),
              failed(id, "cell migration requires water_noise_path"));
}

// ---- embedded script -----------------------------------------------------------------------

HandlerCall script_call(Bytes schr, std::string callback = "def.after_load") {
    auto call = at_root("QUST", kFallout3, {{"anchor_path_suffix", "/0:Basic Script Data"}});
    call.sub("EDID", {0}).sub("SCHR", std::move(schr)).in_subrecord(1);
    call.at("QUST/6:Embedded Script", std::move(callback));
    return call;
}

Bytes schr_with_type(std::uint16_t type, std::size_t size = 20) {
    Bytes data(size, 0x05);
    if (size >= 18) std::memcpy(data.data() + 16, &type, 2);
    return data;
}

TEST(EmbeddedScriptAfterLoad, TurnsTypeOneIntoZero) {
    const EmbeddedScriptAfterLoad h;
    const std::string id(EmbeddedScriptAfterLoad::kId);
    const auto r = script_call(schr_with_type(1)).run(h);
    ASSERT_EQ(describe(r), "payload");
    EXPECT_EQ(answered_bytes(r), schr_with_type(0));

    auto wrong_anchor = script_call(schr_with_type(1));
    wrong_anchor.config({{"anchor_path_suffix", "/1:Basic Script Data"}});
    auto no_anchor = script_call(schr_with_type(1));
    no_anchor.config(nlohmann::json::object());
    auto deleted = script_call(schr_with_type(1));
    deleted.record_flags = kDeleted;
    const CallCase cases[] = {
        {script_call(schr_with_type(0x100)), "none"},
        {deleted, "payload"},  // the deleted flag is not consulted
        {script_call(schr_with_type(1), "def.after_set"),
         failed(id, "embedded-script migration requires an Embedded Script load binding")},
        {script_call(schr_with_type(1)).for_game(kFalloutNv + 1),
         failed(id, "embedded-script load migration is only valid for Fallout 3 and Fallout NV")},
        {wrong_anchor, failed(id, "embedded-script migration requires the materialized SCHR anchor")},
        {no_anchor, failed(id, "record metadata callback requires string configuration `anchor_path_suffix`")},
        {script_call(schr_with_type(1, 16)),
         failed(id, "embedded-script load migration requires a 20-byte SCHR payload, got 16 bytes of SCHR")},
    };
    for (const auto& c : cases) EXPECT_EQ(describe(c.call.run(h)), c.expected);
}

// ---- the frame as these handlers use it ----------------------------------------------------

TEST(LegacyFalloutAfterLoad, OtherKindsAndBindingsOfEveryHandler) {
    const LegacySoundAfterLoad sound;
    const LegacyWaterAfterLoad water;
    const LegacyWeaponAfterLoad weapon;
    const LegacyFactionAfterLoad faction;
    const LegacyEffectShaderAfterLoad shader;
    const LegacyMagicEffectAfterLoad mgef;
    const FalloutCellAfterLoad cell;
    struct Case {
        const semantic::SemanticHandler& handler;
        std::string signature;
        std::string subject;
    };
    const Case cases[] = {
        {sound, "SOUN", "legacy sound migration"},   {water, "WATR", "water migration"},
        {weapon, "WEAP", "legacy weapon migration"}, {faction, "FACT", "faction migration"},
        {shader, "EFSH", "effect-shader migration"}, {mgef, "MGEF", "legacy MGEF migration"},
        {cell, "CELL", "Fallout cell migration"},
    };
    for (const auto& c : cases) {
        const std::string id(c.handler.id());
        EXPECT_EQ(c.handler.version(), 1u);
        EXPECT_EQ(describe(at_root("NONE", kFallout3).as(InvocationKind::AfterSet).run(c.handler)), "none") << id;
        EXPECT_EQ(describe(at_root(c.signature, kFallout3).at(c.signature + "/1:DATA").run(c.handler)),
                  failed(id, c.subject + " requires a guarded " + c.signature + " root binding"));
        EXPECT_EQ(describe(at_root(c.signature, kFallout3).in_subrecord(0).run(c.handler)),
                  failed(id, c.subject + " requires a record-level binding"));
    }
}

}  // namespace legacy_fallout_migrations_cases
}  // namespace
}  // namespace orvex::handlers
