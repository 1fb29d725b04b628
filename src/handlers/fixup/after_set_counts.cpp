// Counters that follow the lists they count: a counter set from one list's new length
// (edit.sync_count), counters reconciled with the subrecords of a record (edit.sync_record_counts)
// and counter members reconciled with array members of one structure (edit.sync_container_counts).
#include <algorithm>

#include <fmt/format.h>

#include "handlers/fixup/after_set.hpp"
#include "handlers/fixup/after_set_frame.hpp"
#include "text/escape.hpp"

namespace orvex::handlers {

namespace {

// The helpers below are free functions, so they report their failures under the id of the handler
// that calls them.
constexpr std::string_view kRecordCounts = SynchronizeRecordCountsAfterSet::kId;
constexpr std::string_view kContainerCounts = SynchronizeContainerCountsAfterSet::kId;

// Counts the subrecords whose signature matches, wherever they sit; for example, two NAME
// subrecords among five subrecords give 2.
std::size_t count_with(std::span<const core::WritableSubRecord> subrecords, core::Signature signature) noexcept {
    return static_cast<std::size_t>(std::count_if(subrecords.begin(), subrecords.end(),
                                                  [&](const auto& s) { return s.signature == signature; }));
}

// The "counters" array of the configuration, or none.
const Json* counters_of(const Json& configuration) noexcept {
    // A "counters" value that is present but not an array is treated as absent, so callers fail
    // with their "requires a counters array" text.
    const Json* v = configured_value(configuration, "counters");
    return v != nullptr && v->is_array() ? v : nullptr;
}

// The count of one record counter entry by its mode.
[[nodiscard]] SemanticResult<std::uint64_t> record_count(std::span<const core::WritableSubRecord> subrecords,
                                           core::Signature value_signature, std::string_view mode) {
    // Only two modes exist. subrecord_count counts matching subrecords. u32_payload_count adds up
    // the four-byte units of every matching payload, so payloads of 8 and 12 bytes give 2 + 3 = 5.
    // Any other mode fails.
    if (mode == "subrecord_count") return count_with(subrecords, value_signature);
    if (mode != "u32_payload_count")
        return fail(kRecordCounts, fmt::format("unsupported record counter mode {}", text::quoted(mode)));
    std::uint64_t total = 0;
    for (const auto& s : subrecords) {
        if (s.signature != value_signature) continue;
        // A payload that is not a whole number of four-byte units fails the whole answer instead
        // of being truncated.
        if (s.data.size() % 4 != 0)
            return fail(kRecordCounts, fmt::format("{} payload length {} is not divisible by four",
                                                   value_signature.to_string(), s.data.size()));
        // The builtin stores the wrapped sum and returns true on overflow. The overflow is
        // reported as a failure, never as a wrapped count.
        if (__builtin_add_overflow(total, s.data.size() / 4, &total))
            return fail(kRecordCounts, "record counter value overflowed usize");
    }
    return total;
}

// The mutation of one record counter entry, or none when the entry is skipped.
[[nodiscard]] SemanticResult<std::optional<HandlerMutation>> record_counter(const Json& entry,
                                                              std::span<const core::WritableSubRecord> subrecords) {
    using Found = std::optional<HandlerMutation>;
    // This skip comes before any key is read, so an entry marked counter_missing needs none of the
    // other keys.
    if (flag_set(entry, "counter_missing")) return Found{};
    ORVEX_FIXUP_TRY(counter_path, configured_text(kRecordCounts, entry, "counter_path"));
    ORVEX_FIXUP_TRY(counter_signature, configured_signature(kRecordCounts, entry, "counter_signature"));
    // This is an index into the subrecords, or none. It is read again below to test whether the
    // counter's bytes are all zero.
    const auto counter = first_with(subrecords, counter_signature);
    if (flag_set(entry, "only_when_counter_exists") && !counter) return Found{};
    const auto required = boolean_key(entry, "counter_required");
    // counter_required must yield a boolean even for entries that are otherwise complete. Without
    // one, the entry fails rather than taking a default.
    if (!required) return fail(kRecordCounts, "record counter entry requires counter_required");
    ORVEX_FIXUP_TRY(value_signature, configured_signature(kRecordCounts, entry, "value_signature"));
    ORVEX_FIXUP_TRY(mode, configured_text(kRecordCounts, entry, "mode"));
    const bool only_when_missing = flag_set(entry, "only_when_missing");
    // Because any existing value subrecord skips the entry, the count computed below is always 0
    // when only_when_missing is set.
    if (only_when_missing && first_with(subrecords, value_signature)) return Found{};
    ORVEX_FIXUP_TRY(count, record_count(subrecords, value_signature, mode));
    // A nested counter is assigned the plain count. Required or not, it takes no part in the
    // removal decision.
    if (flag_set(entry, "counter_nested")) return Found(assign(counter_path, OwnedFieldValue::from_uint(count)));
    // A required counter is never marked for removal. An optional one is, by default.
    bool remove_when_zero = !*required;
    // Without values, an optional counter that still holds a number stays (set to 0); an
    // all-zero one goes.
    if (only_when_missing && !*required)
        remove_when_zero = counter && std::all_of(subrecords[*counter].data.begin(), subrecords[*counter].data.end(),
                                                  [](std::uint8_t b) { return b == 0; });
    return Found(sync_counter(counter_path, count, remove_when_zero));
}

// The member with the path in the structure (depth first), or the "is absent" failure.
[[nodiscard]] SemanticResult<const semantic::NamedValue*> container_member(const FieldValue& value, std::string_view path,
                                                             std::string_view what) {
    // When no member has the path, the failure names which role is missing ("counter" or "value")
    // and quotes the path.
    const auto* m = scoped_named_value(value, path);
    if (m == nullptr) return fail(kContainerCounts, fmt::format("container {} path {} is absent", what, text::quoted(path)));
    return m;
}

}  // namespace

// Answers of other kinds get an empty HandlerOutput. The count comes from the array value's length
// when there is one. Otherwise it comes from the writable record's subrecords carrying
// value_signature.
Answer SynchronizeCountAfterSet::invoke(const HandlerInvocation& inv) const {
    if (!is_after_set(inv)) return HandlerOutput{};
    const Json& config = configuration_of(inv);
    std::uint64_t count = 0;
    // A null value and a value that is not an array both take the subrecord-counting path.
    if (const auto* list = inv.value ? inv.value->get_if<semantic::ArrayValue>() : nullptr) {
        count = list->elements.size();
    } else {
        if (inv.writable_record == nullptr) return fail(kId, "counter synchronization requires an array value");
        ORVEX_FIXUP_TRY(signature, configured_signature(kId, config, "value_signature"));
        count = count_with(inv.writable_record->subrecords, signature);
    }
    // The multiplier scales the count, so 3 elements with multiplier 4 give 12. Zero, a
    // non-integer, or a product beyond u64 fails. This check runs before counter_missing, so a bad
    // multiplier fails even when there is no counter.
    if (const Json* multiplier = configured_value(config, "multiplier")) {
        const auto factor = json_unsigned(*multiplier);
        if (!factor || *factor == 0) return fail(kId, "counter multiplier must be a positive integer");
        if (__builtin_mul_overflow(count, *factor, &count)) return fail(kId, "scaled array length exceeds u64");
    }
    if (flag_set(config, "counter_missing")) return HandlerOutput{};
    ORVEX_FIXUP_TRY(counter_path, configuration_string(kId, config, "counter_path"));
    const auto required = boolean_key(config, "counter_required");
    if (!required) return fail(kId, "counter synchronization requires counter_required");
    if (flag_set(config, "counter_nested")) return mutations_answer({assign(counter_path, OwnedFieldValue::from_uint(count))});
    return mutations_answer({sync_counter(counter_path, count, !*required)});
}

// Entries are processed in array order. The first failing entry fails the whole answer, and no
// partial mutation list is returned. Skipped entries add nothing.
Answer SynchronizeRecordCountsAfterSet::invoke(const HandlerInvocation& inv) const {
    if (!is_after_set(inv)) return HandlerOutput{};
    if (inv.writable_record == nullptr) return fail(kId, "record counter synchronization requires a writable record");
    const Json* counters = counters_of(configuration_of(inv));
    if (counters == nullptr) return fail(kId, "record counter synchronization requires a counters array");
    Mutations out;
    for (const Json& entry : *counters) {
        ORVEX_FIXUP_TRY(m, record_counter(entry, inv.writable_record->subrecords));
        if (m) out.push_back(std::move(*m));
    }
    return mutations_answer(std::move(out));
}

// Every entry is checked against the one structural value. A counter is assigned only when its
// stored integer differs from the array length: a stored 2 with 3 elements gives an assignment of
// 3, while a stored 3 gives nothing.
Answer SynchronizeContainerCountsAfterSet::invoke(const HandlerInvocation& inv) const {
    if (!is_after_set(inv)) return HandlerOutput{};
    if (inv.value == nullptr) return fail(kId, "container counter synchronization requires a structural value");
    const Json* counters = counters_of(configuration_of(inv));
    if (counters == nullptr) return fail(kId, "container counter synchronization requires a counters array");
    Mutations out;
    for (const Json& entry : *counters) {
        ORVEX_FIXUP_TRY(counter_path, configured_text(kId, entry, "counter_path"));
        ORVEX_FIXUP_TRY(value_path, configured_text(kId, entry, "value_path"));
        // Identical paths are rejected before any lookup, since the counter member would otherwise
        // be the array itself.
        if (counter_path == value_path) return fail(kId, "container counter and value paths must differ");
        ORVEX_FIXUP_TRY(counter, container_member(*inv.value, counter_path, "counter"));
        ORVEX_FIXUP_TRY(values, container_member(*inv.value, value_path, "value"));
        const auto* list = values->value.get_if<semantic::ArrayValue>();
        if (list == nullptr)
            return fail(kId, fmt::format("container value path {} is not an array", text::quoted(value_path)));
        // A counter value that cannot be read as an integer fails the whole answer.
        ORVEX_FIXUP_TRY(stored, callback_integer(counter->value, kId));
        const std::uint64_t n = list->elements.size();
        if (stored != CallbackInteger(n)) out.push_back(assign(counter_path, OwnedFieldValue::from_uint(n)));
    }
    return mutations_answer(std::move(out));
}

}  // namespace orvex::handlers
