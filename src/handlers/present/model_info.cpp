// Model information: the header counts of its arrays, their upkeep after an edit, the invalid
// variant's validation text, zero-removability and the form-version conflict rank.
#include <fmt/format.h>

#include "handlers/present/selectors.hpp"
#include "handlers/support/config.hpp"
#include "io/byte_reader.hpp"

namespace orvex::handlers {

namespace {

using semantic::FieldValue;
using semantic::HandlerInvocation;
using semantic::HandlerOutput;
using semantic::InvocationKind;

constexpr char kHeaderCount[] = "array.model_info_header_count";
constexpr char kCounts[] = "edit.model_info_counts";
constexpr char kInvalid[] = "validate.invalid_model_info";
constexpr char kRemovable[] = "edit.removable_when_zero";
constexpr char kConflict[] = "conflict.model_info_form_version";

using io::u32_at;

// Returns one header entry as an array's element count: the payload starts with a u32 entry count
// n, then n u32 entries, and entry h lives at byte 4+4h.
Answer header_count(const HandlerInvocation& inv) {
    if (inv.kind != InvocationKind::ElementCount) return HandlerOutput{};
    const Json* hv = configured_value(*inv.configuration, "header_index");
    auto h = hv ? json_unsigned(*hv) : std::nullopt;
    // header_index must be configured as an unsigned JSON value and anything else is an error,
    // unlike short payloads, which count as zero.
    if (!h) return std::unexpected(handler_error(kHeaderCount, "header_index is missing or invalid"));
    const auto* bytes = inv.value ? inv.value->get_if<semantic::BytesValue>() : nullptr;
    if (bytes == nullptr) return std::unexpected(handler_error(kHeaderCount, "array count requires payload bytes"));
    const auto b = bytes->bytes.bytes();
    if (b.size() < 4) return integer_output(0);
    const std::uint32_t n = u32_at(b, 0);
    // An index at or past the declared entry count gives 0, e.g. header_index 3 with n=2.
    if (*h >= n) return integer_output(0);
    // Entry h ends at byte 8+4h, so with h=1 the payload needs 12 bytes; a shorter payload counts
    // as 0 rather than being read past its end.
    if (b.size() < 4 * *h + 8) return integer_output(0);
    return integer_output(u32_at(b, 4 + 4 * *h));
}

// There is no kind check, so this runs for every invocation; it edits a copy of the struct and
// returns the whole copy as the new value.
Answer model_info_counts(const HandlerInvocation& inv) {
    if (inv.value == nullptr) return std::unexpected(handler_error(kCounts, "model-info counter update requires a struct value"));
    FieldValue copy = inv.value->to_handler_value();
    auto* s = copy.get_if<semantic::StructValue>();
    if (s == nullptr) return std::unexpected(handler_error(kCounts, "model-info value is not a struct"));
    // Members are taken by position, 0 as Headers and then Textures, Addons and Materials; kNames
    // only labels error messages.
    if (s->members.size() < 4)
        return std::unexpected(handler_error(kCounts, fmt::format("model-info struct requires four fields, got {}", s->members.size())));
    static constexpr const char* kNames[] = {"Headers", "Textures", "Addons", "Materials"};
    std::size_t counts[4] = {};
    for (std::size_t i = 1; i < 4; ++i) {
        const auto* a = s->members[i].value.get_if<semantic::ArrayValue>();
        if (a == nullptr) return std::unexpected(handler_error(kCounts, fmt::format("{} is not an array", kNames[i])));
        counts[i] = a->elements.size();
    }
    auto* headers = s->members[0].value.get_if<semantic::ArrayValue>();
    if (headers == nullptr) return std::unexpected(handler_error(kCounts, "Headers is not an array"));
    // The header must be long enough for the highest non-empty array: Materials needs 4 entries,
    // Addons 2 and Textures 1. With 3 textures and nothing else, needed is 1 and an empty Headers
    // becomes [0].
    const std::size_t needed = counts[3] ? 4 : counts[2] ? 2 : counts[1] ? 1 : 0;
    while (headers->elements.size() < needed) headers->elements.push_back(FieldValue::from_uint(0));
    // Entry 0 gets the texture count, entry 1 the addon count and entry 3 the material count, and
    // entry 2 is never written. Entries past the header's length are skipped, so the example above
    // ends as [3].
    const std::pair<std::size_t, std::size_t> writes[] = {{0, counts[1]}, {1, counts[2]}, {3, counts[3]}};
    for (const auto& [entry, count] : writes) {
        if (entry >= headers->elements.size()) continue;
        auto& e = headers->elements[entry];
        // The count is stored in whatever integer-like shape the entry already has, keeping its
        // type; any other shape fails the whole update.
        if (auto* i = e.get_if<std::int64_t>()) *i = std::int64_t(count);
        else if (auto* u = e.get_if<std::uint64_t>()) *u = count;
        else if (auto* en = e.get_if<semantic::EnumValue>()) en->value = std::int64_t(count);
        else if (auto* f = e.get_if<semantic::FlagsValue>()) f->bits = count;
        else return std::unexpected(handler_error(kCounts, "model-info header is not an integer"));
    }
    return HandlerOutput(HandlerOutput::Value{std::move(copy)});
}

// Gives the same fixed message for every validation request.
Answer invalid_model_info(const HandlerInvocation& inv) {
    if (inv.kind != InvocationKind::Validate) return HandlerOutput{};
    return HandlerOutput(HandlerOutput::Text{"SubRecord has invalid format for the Form Version of this record"});
}

// This also has no kind check: the answer is true only when an integer or enum value equals 0, and
// flags, floats and other shapes are errors.
Answer removable_when_zero(const HandlerInvocation& inv) {
    if (inv.value == nullptr) return std::unexpected(handler_error(kRemovable, "removability check requires a value"));
    if (const auto* i = inv.value->get_if<std::int64_t>()) return HandlerOutput(HandlerOutput::Bool{*i == 0});
    if (const auto* u = inv.value->get_if<std::uint64_t>()) return HandlerOutput(HandlerOutput::Bool{*u == 0});
    if (const auto* e = inv.value->get_if<semantic::EnumValue>()) return HandlerOutput(HandlerOutput::Bool{e->value == 0});
    return std::unexpected(handler_error(kRemovable, "removability check requires an integer value"));
}

Answer model_info_conflict(const HandlerInvocation& inv) {
    using G = schema::SchemaGame;
    // For the listed games a form version below 38 gives priority 0, while every other game and
    // every later version gives 5; Fallout4 at version 37 gets 0 and at 38 gets 5.
    switch (static_cast<G>(inv.identity.game)) {
        case G::SkyrimLe:
        case G::SkyrimSe:
        case G::SkyrimVr:
        case G::Fallout4:
        case G::Fallout4Vr:
        case G::Fallout76:
        case G::Starfield:
            if (inv.identity.form_version < 38) return HandlerOutput(HandlerOutput::ConflictPriority{0});
            break;
        default: break;
    }
    return HandlerOutput(HandlerOutput::ConflictPriority{5});
}

}  // namespace

using ModelInfoArrayCount = StatelessHandler<kHeaderCount, header_count>;
using ModelInfoCounts = StatelessHandler<kCounts, model_info_counts>;
using InvalidModelInfoValidation = StatelessHandler<kInvalid, invalid_model_info>;
using RemovableWhenZero = StatelessHandler<kRemovable, removable_when_zero>;
using ModelInfoConflictPriority = StatelessHandler<kConflict, model_info_conflict>;

// Built once on first call; each entry pairs a handler id with its factory.
const std::vector<BuiltinEntry>& model_info_factories() {
    static const std::vector<BuiltinEntry> kFactories{
        {ModelInfoArrayCount::kId, make_handler<ModelInfoArrayCount>},
        {ModelInfoCounts::kId, make_handler<ModelInfoCounts>},
        {InvalidModelInfoValidation::kId, make_handler<InvalidModelInfoValidation>},
        {RemovableWhenZero::kId, make_handler<RemovableWhenZero>},
        {ModelInfoConflictPriority::kId, make_handler<ModelInfoConflictPriority>},
    };
    return kFactories;
}

}  // namespace orvex::handlers
