#include "handlers/fixup/after_set_frame.hpp"

#include <limits>

namespace orvex::handlers::fixup {

std::unexpected<SemanticError> fail(std::string_view handler, std::string_view message) {
    return std::unexpected(handler_error(handler, std::string(message)));
}

SemanticResult<std::string_view> require_binding_path(const HandlerInvocation& inv, std::string_view handler,
                                                      std::string_view key, std::string_view mismatch) {
    auto path = configured_text(handler, configuration_of(inv), key);
    if (!path) return std::unexpected(std::move(path.error()));
    if (inv.binding == nullptr || inv.binding->path != *path) return fail(handler, mismatch);
    return *path;
}

std::optional<std::string_view> text_of(const FieldValue* value) noexcept {
    if (value == nullptr) return std::nullopt;
    if (const auto* s = value->get_if<semantic::StringValue>()) return s->text.text();
    return std::nullopt;
}

SemanticResult<std::int64_t> integer_i64(const FieldValue& value, std::string_view handler,
                                         std::string_view range_message) {
    auto wide = callback_integer(value, handler);
    if (!wide) return std::unexpected(std::move(wide.error()));
    if (*wide < std::numeric_limits<std::int64_t>::min() || *wide > std::numeric_limits<std::int64_t>::max())
        return fail(handler, range_message);
    return static_cast<std::int64_t>(*wide);
}

bool flag_set(const Json& configuration, std::string_view key) noexcept {
    return boolean_key(configuration, key).value_or(false);
}

std::optional<bool> boolean_key(const Json& configuration, std::string_view key) noexcept {
    const Json* v = configured_value(configuration, key);
    if (v == nullptr || !v->is_boolean()) return std::nullopt;
    return v->get<bool>();
}

std::span<const core::WritableSubRecord> edited_subrecords(const HandlerInvocation& inv) noexcept {
    if (inv.writable_record == nullptr) return {};
    return inv.writable_record->subrecords;
}

std::optional<std::size_t> first_with(std::span<const core::WritableSubRecord> subrecords,
                                      core::Signature signature) noexcept {
    for (std::size_t i = 0; i < subrecords.size(); ++i)
        if (subrecords[i].signature == signature) return i;
    return std::nullopt;
}

namespace {

HandlerMutation mutation(std::string_view path, HandlerMutation::Variant value) {
    return HandlerMutation{std::string(path), std::move(value)};
}

}  // namespace

HandlerMutation assign(std::string_view path, OwnedFieldValue value, std::uint64_t occurrence) {
    return mutation(path, HandlerMutation::Assign{std::move(value), occurrence});
}
HandlerMutation assign_if_equal(std::string_view path, OwnedFieldValue expected, OwnedFieldValue value) {
    return mutation(path, HandlerMutation::AssignIfEqual{std::move(expected), std::move(value), 0});
}
HandlerMutation assign_or_insert(std::string_view path, OwnedFieldValue value, bool present) {
    return mutation(path, HandlerMutation::AssignOrInsert{std::move(value), 0, present});
}
HandlerMutation reset_to_default(std::string_view path) { return mutation(path, HandlerMutation::ResetToDefault{0}); }
HandlerMutation insert_default(std::string_view path) { return mutation(path, HandlerMutation::InsertDefault{}); }
HandlerMutation remove_occurrence(std::string_view path, std::uint64_t occurrence) {
    return mutation(path, HandlerMutation::RemoveOccurrence{occurrence});
}
HandlerMutation remove_all_occurrences(std::string_view path) {
    return mutation(path, HandlerMutation::RemoveAllOccurrences{});
}
HandlerMutation remove_container(std::string_view path) { return mutation(path, HandlerMutation::RemoveContainer{}); }
HandlerMutation remove_container_occurrence(std::string_view path, std::uint64_t occurrence) {
    return mutation(path, HandlerMutation::RemoveContainerOccurrence{occurrence});
}
HandlerMutation sync_counter(std::string_view path, std::uint64_t count, bool remove_when_zero) {
    return mutation(path, HandlerMutation::SyncCounter{0, count, remove_when_zero});
}

}  // namespace orvex::handlers::fixup
