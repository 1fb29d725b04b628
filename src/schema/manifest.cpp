#include "schema/manifest.hpp"

#include "schema/manifest_reader.hpp"
#include "schema/stream_map.hpp"

namespace orvex::schema {
namespace {

constexpr std::array<std::string_view, kSchemaGameCount> kGameNames = {
    "skyrim_le",    "skyrim_se",  "skyrim_vr", "fallout_3", "fallout_nv", "fallout_4",
    "fallout_4_vr", "fallout_76", "oblivion",  "morrowind", "starfield",
};

constexpr std::array<std::string_view, kSchemaGameCount> kGameMessageNames = {
    "SkyrimLe",   "SkyrimSe",  "SkyrimVr", "Fallout3",  "FalloutNv", "Fallout4",
    "Fallout4Vr", "Fallout76", "Oblivion", "Morrowind", "Starfield",
};

struct GameName {
    std::string_view name;
    SchemaGame game;
};

// Every name the reader accepts, in the order the unknown-name message lists them.
constexpr std::array<GameName, 15> kAcceptedGames = {{
    {"skyrim_le", SchemaGame::SkyrimLe},
    {"skyrim_se", SchemaGame::SkyrimSe},
    {"skyrim_vr", SchemaGame::SkyrimVr},
    {"fallout3", SchemaGame::Fallout3},
    {"fallout_3", SchemaGame::Fallout3},
    {"fallout_nv", SchemaGame::FalloutNv},
    {"fallout4", SchemaGame::Fallout4},
    {"fallout_4", SchemaGame::Fallout4},
    {"fallout4_vr", SchemaGame::Fallout4Vr},
    {"fallout_4_vr", SchemaGame::Fallout4Vr},
    {"fallout76", SchemaGame::Fallout76},
    {"fallout_76", SchemaGame::Fallout76},
    {"oblivion", SchemaGame::Oblivion},
    {"morrowind", SchemaGame::Morrowind},
    {"starfield", SchemaGame::Starfield},
}};

constexpr std::array<std::string_view, 15> kAcceptedGameNames = [] {
    std::array<std::string_view, 15> out{};
    for (std::size_t i = 0; i < kAcceptedGames.size(); ++i) out[i] = kAcceptedGames[i].name;
    return out;
}();

constexpr std::array<std::string_view, 5> kStatusNames = {"candidate", "validated", "approved", "deprecated",
                                                          "rejected"};

}  // namespace

std::optional<SchemaGame> schema_game_from_value(std::uint32_t value) noexcept {
    if (value >= kSchemaGameCount) return std::nullopt;
    return static_cast<SchemaGame>(value);
}

std::optional<SchemaGame> schema_game_from_name(std::string_view name) noexcept {
    for (const auto& g : kAcceptedGames)
        if (g.name == name) return g.game;
    return std::nullopt;
}

std::string_view schema_game_name(SchemaGame game) noexcept {
    auto i = static_cast<std::size_t>(game);
    return i < kGameNames.size() ? kGameNames[i] : std::string_view{};
}

std::string_view schema_game_message_name(SchemaGame game) noexcept {
    auto i = static_cast<std::size_t>(game);
    return i < kGameMessageNames.size() ? kGameMessageNames[i] : std::string_view{};
}

std::span<const std::string_view> schema_game_accepted_names() noexcept { return kAcceptedGameNames; }

std::optional<ValidationStatus> validation_status_from_name(std::string_view name) noexcept {
    for (std::size_t i = 0; i < kStatusNames.size(); ++i)
        if (kStatusNames[i] == name) return static_cast<ValidationStatus>(i);
    return std::nullopt;
}

std::string_view validation_status_name(ValidationStatus status) noexcept {
    auto i = static_cast<std::size_t>(status);
    return i < kStatusNames.size() ? kStatusNames[i] : std::string_view{};
}

std::span<const std::string_view> validation_status_names() noexcept { return kStatusNames; }

// ---- Reading the manifest map ----

namespace {

using cbor::Container;
using cbor::DecodeResult;
using cbor::Reader;

constexpr std::array<std::string_view, 2> kRequirementFields = {"id", "minimum_version"};

// The requirement lists trust a declared length for at most this many entries.
constexpr std::size_t kRequirementReserve = 32'768;

template <class Requirement>
DecodeResult<Requirement> read_requirement(Reader& reader, Container& map) {
    Requirement req;
    stream::FieldsSeen seen;
    auto r = stream::read_fields(reader, map, kRequirementFields, seen, [&](std::size_t i) -> DecodeResult<void> {
        if (i == 0) return detail::assign(req.id, reader.read_string());
        return detail::assign(req.minimum_version, reader.read_u32());
    });
    if (!r) return std::unexpected(std::move(r.error()));
    if (auto m = stream::check_missing(seen, kRequirementFields, {0, 1}); !m)
        return std::unexpected(std::move(m.error()));
    return req;
}

template <class Requirement>
DecodeResult<std::vector<Requirement>> read_requirements(Reader& reader, std::string_view expecting) {
    return stream::read_map_list<Requirement>(reader, expecting, kRequirementReserve, [&](Container& map) {
        return read_requirement<Requirement>(reader, map);
    });
}

// An enumeration value named by a text string; another name fails with the unknown-variant
// message listing every accepted name.
template <class E, class Lookup>
DecodeResult<E> read_enum(Reader& reader, Lookup lookup, std::span<const std::string_view> names) {
    auto name = reader.read_enum_name();
    if (!name) return std::unexpected(std::move(name.error()));
    if (auto v = lookup(name->name)) return *v;
    return std::unexpected(typed::unknown_variant(name->name, names));
}

enum Field : std::size_t {
    kFormatVersion,
    kGame,
    kPackageVersion,
    kSourceRepository,
    kSourceTag,
    kSourceCommit,
    kSourceArchiveSha256,
    kExporterVersion,
    kExporterBinarySha256,
    kExporterMapSha256,
    kExporterPatchSha256,
    kExporterBuildSha256,
    kConversionRulesSha256,
    kMinimumOrvexVersion,
    kMinimumAbiVersion,
    kValidationStatus,
    kCorpusSha256,
    kValidatedRecords,
    kByteCoverage,
    kCallbacksTotal,
    kCallbacksClassified,
    kRequiredDecoders,
    kRequiredHandlers,
    kFieldCount,
};

constexpr std::array<std::string_view, kFieldCount> kFields = {
    "format_version",
    "game",
    "package_version",
    "source_repository",
    "source_tag",
    "source_commit",
    "source_archive_sha256",
    "exporter_version",
    "exporter_binary_sha256",
    "exporter_map_sha256",
    "exporter_patch_sha256",
    "exporter_build_sha256",
    "conversion_rules_sha256",
    "minimum_orvex_version",
    "minimum_abi_version",
    "validation_status",
    "corpus_sha256",
    "validated_records",
    "byte_coverage",
    "callbacks_total",
    "callbacks_classified",
    "required_decoders",
    "required_handlers",
};

std::string* text_field(SchemaManifest& m, std::size_t i) {
    switch (i) {
        case kPackageVersion:
            return &m.package_version;
        case kSourceRepository:
            return &m.source_repository;
        case kSourceTag:
            return &m.source_tag;
        case kSourceCommit:
            return &m.source_commit;
        case kSourceArchiveSha256:
            return &m.source_archive_sha256;
        case kExporterVersion:
            return &m.exporter_version;
        case kExporterBinarySha256:
            return &m.exporter_binary_sha256;
        case kExporterMapSha256:
            return &m.exporter_map_sha256;
        case kExporterPatchSha256:
            return &m.exporter_patch_sha256;
        case kExporterBuildSha256:
            return &m.exporter_build_sha256;
        case kConversionRulesSha256:
            return &m.conversion_rules_sha256;
        case kMinimumOrvexVersion:
            return &m.minimum_orvex_version;
        case kCorpusSha256:
            return &m.corpus_sha256;
        default:
            return nullptr;
    }
}

}  // namespace

DecodeResult<SchemaManifest> read_manifest(Reader& reader, Container& map) {
    SchemaManifest m;
    stream::FieldsSeen seen;
    auto r = stream::read_fields(reader, map, kFields, seen, [&](std::size_t i) -> DecodeResult<void> {
        if (std::string* text = text_field(m, i)) return detail::assign(*text, reader.read_string());
        switch (i) {
            case kFormatVersion:
                return detail::assign(m.format_version, reader.read_u16());
            case kGame:
                return detail::assign(
                    m.game, read_enum<SchemaGame>(reader, schema_game_from_name, schema_game_accepted_names()));
            case kMinimumAbiVersion:
                return detail::assign(m.minimum_abi_version, reader.read_u32());
            case kValidationStatus:
                return detail::assign(
                    m.validation_status,
                    read_enum<ValidationStatus>(reader, validation_status_from_name, validation_status_names()));
            case kValidatedRecords:
                return detail::assign(m.validated_records, reader.read_u64());
            case kByteCoverage:
                return detail::assign(m.byte_coverage, reader.read_f64());
            case kCallbacksTotal:
                return detail::assign(m.callbacks_total, reader.read_u64());
            case kCallbacksClassified:
                return detail::assign(m.callbacks_classified, reader.read_u64());
            case kRequiredDecoders:
                return detail::assign(m.required_decoders,
                                      read_requirements<DecoderRequirement>(reader, "struct DecoderRequirement"));
            case kRequiredHandlers:
                return detail::assign(m.required_handlers,
                                      read_requirements<HandlerRequirement>(reader, "struct HandlerRequirement"));
            default:
                return {};
        }
    });
    if (!r) return std::unexpected(std::move(r.error()));
    for (std::size_t i = 0; i < kFieldCount; ++i)
        if (!seen.test(i)) return std::unexpected(typed::missing_field(kFields[i]));
    return m;
}

}  // namespace orvex::schema
