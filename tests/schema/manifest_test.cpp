// Reading the manifest map.
#include <gtest/gtest.h>

#include <cmath>

#include "model_fixtures.hpp"
#include "schema/manifest.hpp"
#include "schema/manifest_reader.hpp"

namespace orvex::schema {
namespace {

using namespace orvex::test;
using testing::Entries;
using testing::manifest_entries;
using testing::message;
using testing::replaced;

cbor::DecodeResult<SchemaManifest> decode_manifest(const Cbor& c) {
    return testing::read_stream_map(c, [](cbor::Reader& r, cbor::Container& m) { return read_manifest(r, m); });
}

TEST(ManifestReader, ReadsEveryFieldInAnyOrder) {
    auto m = decode_manifest(Cbor::map(manifest_entries()));
    ASSERT_TRUE(m) << message(m);
    EXPECT_EQ(m->format_version, 3);
    EXPECT_EQ(m->game, SchemaGame::SkyrimSe);
    EXPECT_EQ(m->package_version, "0.1.0");
    EXPECT_EQ(m->source_repository, "https://example.invalid/defs");
    EXPECT_EQ(m->source_tag, "v1");
    EXPECT_EQ(m->source_commit, std::string(40, 'a'));
    EXPECT_EQ(m->source_archive_sha256, std::string(64, '1'));
    EXPECT_EQ(m->exporter_version, "2");
    EXPECT_EQ(m->exporter_binary_sha256, std::string(64, '2'));
    EXPECT_EQ(m->exporter_map_sha256, std::string(64, '3'));
    EXPECT_EQ(m->exporter_patch_sha256, std::string(64, '4'));
    EXPECT_EQ(m->exporter_build_sha256, std::string(64, '5'));
    EXPECT_EQ(m->conversion_rules_sha256, std::string(64, '6'));
    EXPECT_EQ(m->minimum_orvex_version, "0.4.0");
    EXPECT_EQ(m->minimum_abi_version, 2u);
    EXPECT_EQ(m->validation_status, ValidationStatus::Candidate);
    EXPECT_EQ(m->corpus_sha256, "");
    EXPECT_EQ(m->validated_records, 0u);
    EXPECT_EQ(m->byte_coverage, 0.0);
    EXPECT_EQ(m->callbacks_total, 1u);
    EXPECT_EQ(m->callbacks_classified, 1u);
    EXPECT_EQ(m->required_decoders, (std::vector<DecoderRequirement>{{"vevir.dtinteger", 1}}));
    EXPECT_EQ(m->required_handlers, (std::vector<HandlerRequirement>{{"select.ctda_parameter", 1}}));

    // Reversed order, indefinite length, an unknown key with a nested value, a byte-string key
    // and an unknown key inside a requirement entry read the same.
    Entries e = manifest_entries();
    std::reverse(e.begin(), e.end());
    e = replaced(e, "game", std::nullopt);
    e.emplace_back(Cbor::bytes("game"), "skyrim_se");
    e.emplace_back("comment", Cbor::map({{"nested", Cbor::array({1, 2, Cbor::map({{"x", 1}})})}}));
    e = replaced(
        e, "required_handlers",
        Cbor::array({Cbor::map({{"note", Cbor::map({})}, {"minimum_version", 1}, {"id", "select.ctda_parameter"}})
                         .indefinite()}));
    auto again = decode_manifest(Cbor::map(e).indefinite());
    ASSERT_TRUE(again) << message(again);
    EXPECT_EQ(again->game, m->game);
    EXPECT_EQ(again->required_handlers, m->required_handlers);
    EXPECT_EQ(again->conversion_rules_sha256, m->conversion_rules_sha256);
}

TEST(ManifestReader, EnumerationNames) {
    struct Row {
        const char* key;
        Cbor value;
        std::string want;  // "ok" or the message
    };
    const std::string games =
        "one of `skyrim_le`, `skyrim_se`, `skyrim_vr`, `fallout3`, `fallout_3`, `fallout_nv`, `fallout4`, "
        "`fallout_4`, `fallout4_vr`, `fallout_4_vr`, `fallout76`, `fallout_76`, `oblivion`, `morrowind`, `starfield`";
    const Row rows[] = {
        {"game", "fallout3", "ok"},
        {"game", "fallout_3", "ok"},
        {"game", "Fallout_3", "unknown variant `Fallout_3`, expected " + games},
        {"game", 3, "invalid type: integer `3`, expected enum"},
        {"game", Cbor::bytes("fallout3"), "invalid type: bytes, expected enum"},
        {"game", Cbor(std::string(4097, 'a')), "invalid type: string, expected str or bytes"},
        {"validation_status", "approved", "ok"},
        {"validation_status", "Approved",
         "unknown variant `Approved`, expected one of `candidate`, `validated`, `approved`, `deprecated`, `rejected`"},
    };
    for (const Row& row : rows) {
        auto m = decode_manifest(Cbor::map(replaced(manifest_entries(), row.key, row.value)));
        EXPECT_EQ(message(m), row.want) << row.key;
    }
    EXPECT_EQ(decode_manifest(Cbor::map(replaced(manifest_entries(), "game", "fallout3")))->game, SchemaGame::Fallout3);
    EXPECT_EQ(decode_manifest(Cbor::map(replaced(manifest_entries(), "validation_status", "approved")))->validation_status,
              ValidationStatus::Approved);
}

TEST(ManifestReader, NumbersAndLists) {
    struct Row {
        const char* key;
        Cbor value;
        std::string want;
    };
    const Row rows[] = {
        {"byte_coverage", 0, "invalid type: integer `0`, expected float"},
        {"byte_coverage", Cbor::single(0.5f), "ok"},
        {"byte_coverage", 1.0, "ok"},
        {"format_version", 65535, "ok"},
        {"format_version", 65536, "invalid value: integer `65536`, expected u16"},
        {"format_version", 1.0, "invalid type: floating point `1.0`, expected integer"},
        {"minimum_abi_version", Cbor::tag(2, Cbor::bytes(std::string("\x01\x00", 2))), "ok"},
        {"validated_records", -1, "unexpected negative integer"},
        {"package_version", 5, "invalid type: integer `5`, expected string"},
        {"required_decoders", Cbor::array({Cbor::map({{"id", "x"}, {"minimum_version", -1}})}),
         "unexpected negative integer"},
        {"required_handlers", Cbor::array({}), "ok"},
        {"required_handlers", Cbor::bytes(""), "ok"},
        {"required_handlers", Cbor::bytes("\x05"), "invalid type: integer `5`, expected struct HandlerRequirement"},
        {"required_decoders", Cbor::bytes("\x07"), "invalid type: integer `7`, expected struct DecoderRequirement"},
        {"required_handlers", Cbor::array({"x"}), "invalid type: string, expected map"},
        {"required_handlers", Cbor::map({}), "invalid type: map, expected array"},
        {"required_handlers", Cbor::array({Cbor::map({})}), "missing field `id`"},
        {"required_handlers", Cbor::array({Cbor::map({{"id", "x"}})}), "missing field `minimum_version`"},
        {"required_handlers", Cbor::array({Cbor::map({{"id", "x"}, {"id", "y"}})}), "duplicate field `id`"},
    };
    for (const Row& row : rows) {
        auto m = decode_manifest(Cbor::map(replaced(manifest_entries(), row.key, row.value)));
        EXPECT_EQ(message(m), row.want) << row.key;
    }
    EXPECT_EQ(decode_manifest(Cbor::map(replaced(manifest_entries(), "minimum_abi_version",
                                      Cbor::tag(2, Cbor::bytes(std::string("\x01\x00", 2))))))
                  ->minimum_abi_version,
              256u);
    auto nan = decode_manifest(Cbor::map(replaced(manifest_entries(), "byte_coverage", Cbor::half(0x7E00))));
    ASSERT_TRUE(nan);
    EXPECT_TRUE(std::isnan(nan->byte_coverage));
}

TEST(ManifestReader, DuplicateAndMissingKeys) {
    Entries dup = manifest_entries();
    dup.emplace_back("game", "skyrim_se");
    EXPECT_EQ(message(decode_manifest(Cbor::map(dup))), "duplicate field `game`");

    // Only the first absent field in declaration order is named.
    Entries none = replaced(replaced(manifest_entries(), "format_version", std::nullopt), "game", std::nullopt);
    EXPECT_EQ(message(decode_manifest(Cbor::map(none))), "missing field `format_version`");
    EXPECT_EQ(message(decode_manifest(Cbor::map(replaced(manifest_entries(), "required_handlers", std::nullopt)))),
              "missing field `required_handlers`");
    EXPECT_EQ(message(decode_manifest(Cbor::map(replaced(manifest_entries(), "byte_coverage", std::nullopt)))),
              "missing field `byte_coverage`");

    // Keys are exact bytes and must be text or byte strings.
    EXPECT_EQ(message(decode_manifest(Cbor::map(manifest_entries()).with(0, 1))),
              "invalid type: integer `0`, expected str or bytes");
    Entries upper = replaced(manifest_entries(), "game", std::nullopt);
    upper.emplace_back("Game", "skyrim_se");
    EXPECT_EQ(message(decode_manifest(Cbor::map(upper))), "missing field `game`");
}

TEST(ManifestReader, HostileRequirementCountIsNotTrusted) {
    // A list declaring 2^32 entries but holding one: the reader reserves a bounded amount and
    // fails when the bytes run out.
    auto m =
        decode_manifest(Cbor::map(replaced(manifest_entries(), "required_handlers",
                                Cbor::array({Cbor::map({{"id", "x"}, {"minimum_version", 1}})}).declared(1ull << 32))));
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().kind(), cbor::DecodeError::Kind::Io);
}

}  // namespace
}  // namespace orvex::schema
