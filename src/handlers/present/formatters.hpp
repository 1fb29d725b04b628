#pragma once
// The formatter families and what they share: code tables from a binding's configuration, the
// host lookups of resource names and fresh object ids, and the factories of the built-in table.
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "handlers/builtin.hpp"
#include "handlers/support/handler_base.hpp"
#include "semantic/handler.hpp"

namespace orvex::handlers {

// One named code of a lookup table; the name borrows the configuration.
struct LookupEntry {
    std::int64_t value = 0;
    std::string_view name;
};

// The table under `values`: non-empty, each element an object with an i64 `value` and a
// non-empty text `name`, no value or name twice. Failures name `handler`.
[[nodiscard]] semantic::SemanticResult<std::vector<LookupEntry>> integer_lookup_values(const nlohmann::json& configuration,
                                                                         std::string_view handler);

// The bytes of the last subrecord with the signature in the stored record when there is one,
// else in the edited one; none when no subrecord has it. Without either record: "color formatter
// requires its source record"; a subrecord list that cannot be read passes its failure on.
[[nodiscard]] semantic::SemanticResult<std::optional<std::span<const std::uint8_t>>> source_subrecord_bytes_anywhere(
    const semantic::HandlerInvocation& invocation, core::Signature signature, std::string_view handler);

// f with whole turns removed, as repeated subtraction while f > upper and then addition while
// f < -upper would leave it, in constant time (exact remainder plus at most one correction);
// infinities and NaN are returned as they are.
double remove_turns(double f, double turn, double upper) noexcept;

// Names the file or folder whose 64-bit name hash a model record stores. Calls may come from
// several threads at once.
class ResourceNameLookup {
public:
    virtual ~ResourceNameLookup() = default;
    virtual std::optional<std::string> file_name_for_hash(std::uint64_t hash) const = 0;
    virtual std::optional<std::string> folder_name_for_hash(std::uint64_t hash) const = 0;
};

// Hands out a fresh object id for the plugin a record belongs to. Calls may come from several
// threads at once.
class NextObjectIdSource {
public:
    virtual ~NextObjectIdSource() = default;
    virtual std::optional<std::uint32_t> next_object_id(const semantic::RecordIdentity& identity) const = 0;
};

// "format.resource_hash": the file or folder name of a stored hash, or the hash in braces.
class ResourceHashFormatter final : public semantic::SemanticHandler {
public:
    static constexpr std::string_view kId = "format.resource_hash";
    explicit ResourceHashFormatter(std::shared_ptr<const ResourceNameLookup> lookup = nullptr)
        : lookup_(std::move(lookup)) {}
    std::string_view id() const noexcept override { return kId; }
    std::uint32_t version() const noexcept override { return 1; }
    Answer invoke(const semantic::HandlerInvocation& invocation) const override;

private:
    std::shared_ptr<const ResourceNameLookup> lookup_;
};

// "format.next_object_id": the header's next free object id; the edit text "?" asks for a fresh one.
class NextObjectIdFormatter final : public semantic::SemanticHandler {
public:
    static constexpr std::string_view kId = "format.next_object_id";
    explicit NextObjectIdFormatter(std::shared_ptr<const NextObjectIdSource> source = nullptr)
        : source_(std::move(source)) {}
    std::string_view id() const noexcept override { return kId; }
    std::uint32_t version() const noexcept override { return 1; }
    Answer invoke(const semantic::HandlerInvocation& invocation) const override;

private:
    std::shared_ptr<const NextObjectIdSource> source_;
};

// A formatter holding an optional link resolver; the built-in table builds it without one.
template <class Derived>
class ResolvingFormatter : public semantic::SemanticHandler {
public:
    explicit ResolvingFormatter(semantic::SharedResolver resolver = nullptr) : resolver_(std::move(resolver)) {}
    std::string_view id() const noexcept override { return Derived::kId; }
    std::uint32_t version() const noexcept override { return 1; }

protected:
    const semantic::FormLinkResolver* resolver() const noexcept { return resolver_.get(); }

private:
    semantic::SharedResolver resolver_;
};

#define ORVEX_RESOLVING_FORMATTER(Name, Id)                                               \
    class Name final : public ResolvingFormatter<Name> {                                  \
    public:                                                                               \
        static constexpr std::string_view kId = Id;                                       \
        using ResolvingFormatter::ResolvingFormatter;                                     \
        Answer invoke(const semantic::HandlerInvocation& invocation) const override;      \
    }

ORVEX_RESOLVING_FORMATTER(FormatCombinedMeshId, "format.combined_mesh_id");
ORVEX_RESOLVING_FORMATTER(FormatStarId, "format.star_id");
ORVEX_RESOLVING_FORMATTER(FormatNpcAppearanceIndex, "format.npc_appearance_index");
ORVEX_RESOLVING_FORMATTER(FormatLegendaryFilterMod, "format.legendary_filter_mod");
ORVEX_RESOLVING_FORMATTER(FormatCrowdProperty, "format.crowd_property");
ORVEX_RESOLVING_FORMATTER(FormatObjectProperty, "format.object_property");
ORVEX_RESOLVING_FORMATTER(FormatFactionRelation, "format.faction_relation");
ORVEX_RESOLVING_FORMATTER(FormatItemSummary, "format.item_summary");

#undef ORVEX_RESOLVING_FORMATTER

// Factories of the built-in table, by family.
const std::vector<BuiltinEntry>& lookup_formatter_factories();   // integer lookups, object-mod properties
const std::vector<BuiltinEntry>& numeric_formatter_factories();  // fixed hex, scaled, cloud speed, FFFF
const std::vector<BuiltinEntry>& time_formatter_factories();     // weather, idle, times, moons, landscape
const std::vector<BuiltinEntry>& value_formatter_factories();    // colour, date, coordinate, angle
const std::vector<BuiltinEntry>& resource_formatter_factories(); // resource hash, next object id
const std::vector<BuiltinEntry>& linked_formatter_factories();   // mesh, star, appearance, legendary, summaries

}  // namespace orvex::handlers
