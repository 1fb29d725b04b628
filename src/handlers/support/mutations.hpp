#pragma once
// The answers fix-up handlers build: one HandlerMutation per edit they ask of the record editor
// (occurrence 0 unless given), and the outputs that carry them.
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/types.hpp"
#include "semantic/handler.hpp"

namespace orvex::handlers {

namespace mutation_detail {
inline semantic::HandlerMutation make(std::string_view path, semantic::HandlerMutation::Variant value) {
    return semantic::HandlerMutation{std::string(path), std::move(value)};
}
}  // namespace mutation_detail

inline semantic::HandlerMutation set_record_flags(std::string_view path, std::uint32_t flags) {
    return mutation_detail::make(path, semantic::HandlerMutation::SetRecordFlags{flags});
}
inline semantic::HandlerMutation assign(std::string_view path, semantic::OwnedFieldValue value, std::uint64_t occurrence = 0) {
    return mutation_detail::make(path, semantic::HandlerMutation::Assign{std::move(value), occurrence});
}
inline semantic::HandlerMutation assign_if_equal(std::string_view path, semantic::OwnedFieldValue expected, semantic::OwnedFieldValue value) {
    return mutation_detail::make(path, semantic::HandlerMutation::AssignIfEqual{std::move(expected), std::move(value), 0});
}
inline semantic::HandlerMutation assign_or_insert(std::string_view path, semantic::OwnedFieldValue value, bool present) {
    return mutation_detail::make(path, semantic::HandlerMutation::AssignOrInsert{std::move(value), 0, present});
}
inline semantic::HandlerMutation replace_payload(std::string_view path, std::vector<std::uint8_t> payload, std::uint64_t occurrence = 0) {
    return mutation_detail::make(path, semantic::HandlerMutation::ReplacePayload{std::move(payload), occurrence});
}
inline semantic::HandlerMutation insert_raw_payload(std::string_view path, std::vector<std::uint8_t> payload) {
    return mutation_detail::make(path, semantic::HandlerMutation::InsertRawPayload{std::move(payload)});
}
inline semantic::HandlerMutation reset_to_default(std::string_view path) { return mutation_detail::make(path, semantic::HandlerMutation::ResetToDefault{0}); }
inline semantic::HandlerMutation insert_default(std::string_view path) { return mutation_detail::make(path, semantic::HandlerMutation::InsertDefault{}); }
inline semantic::HandlerMutation insert_value(std::string_view path, semantic::OwnedFieldValue value) {
    return mutation_detail::make(path, semantic::HandlerMutation::InsertValue{std::move(value)});
}
inline semantic::HandlerMutation remove_occurrence(std::string_view path, std::uint64_t occurrence = 0) {
    return mutation_detail::make(path, semantic::HandlerMutation::RemoveOccurrence{occurrence});
}
inline semantic::HandlerMutation remove_all_occurrences(std::string_view path) { return mutation_detail::make(path, semantic::HandlerMutation::RemoveAllOccurrences{}); }
inline semantic::HandlerMutation remove_container(std::string_view path) { return mutation_detail::make(path, semantic::HandlerMutation::RemoveContainer{}); }
inline semantic::HandlerMutation remove_container_occurrence(std::string_view path, std::uint64_t occurrence) {
    return mutation_detail::make(path, semantic::HandlerMutation::RemoveContainerOccurrence{occurrence});
}
inline semantic::HandlerMutation remove_first_raw(std::string_view path, core::Signature signature) {
    return mutation_detail::make(path, semantic::HandlerMutation::RemoveFirstRawBySignature{signature});
}
inline semantic::HandlerMutation sync_counter(std::string_view path, std::uint64_t count, bool remove_when_zero) {
    return mutation_detail::make(path, semantic::HandlerMutation::SyncCounter{0, count, remove_when_zero});
}

// HandlerOutput::None for an empty list, HandlerOutput::Mutations otherwise.
inline semantic::HandlerOutput mutations_or_none(std::vector<semantic::HandlerMutation> mutations) {
    if (mutations.empty()) return semantic::HandlerOutput::None{};
    return semantic::HandlerOutput::Mutations{std::move(mutations)};
}
// HandlerOutput::Mutations with the list, even an empty one.
inline semantic::HandlerOutput mutations_answer(std::vector<semantic::HandlerMutation> mutations) {
    return semantic::HandlerOutput::Mutations{std::move(mutations)};
}
// HandlerOutput::Payload with the bytes.
inline semantic::HandlerOutput payload_output(std::vector<std::uint8_t> bytes) {
    return semantic::HandlerOutput::Payload{std::move(bytes)};
}

}  // namespace orvex::handlers
