/*
 * Holds the helpers that the after-set handlers call to read their invocation and configuration.
 * Each helper either gives back a value, gives back none for absent data, or fails under the
 * calling handler's name through fail. A failing helper returns a SemanticResult error that the
 * callers pass on with ORVEX_FIXUP_TRY or ORVEX_FIXUP_CHECK. None of these helpers changes the
 * invocation; they only read it.
 */
#include "handlers/fixup/after_set_frame.hpp"

#include <limits>

namespace orvex::handlers::fixup {

SemanticResult<std::string_view> require_binding_path(const HandlerInvocation& inv, std::string_view handler,
                                                      std::string_view key, std::string_view mismatch) {
    // Configuration errors from configured_text, such as a missing or non-text key, are returned
    // before the binding is looked at.
    auto path = configured_text(handler, configuration_of(inv), key);
    if (!path) return std::unexpected(std::move(path.error()));
    // A null binding counts as a mismatch instead of being dereferenced; the comparison is a plain
    // string_view equality.
    if (inv.binding == nullptr || inv.binding->path != *path) return fail(handler, mismatch);
    // On success the configured path is returned and is known to equal the binding's path.
    return *path;
}

std::optional<std::string_view> text_of(const FieldValue* value) noexcept {
    if (value == nullptr) return std::nullopt;
    // Only a StringValue yields text, so a number or FormID value gives none instead of a failure.
    if (const auto* s = value->get_if<semantic::StringValue>()) return s->text.text();
    return std::nullopt;
}

SemanticResult<std::int64_t> integer_i64(const FieldValue& value, std::string_view handler,
                                         std::string_view range_message) {
    // A failure from callback_integer, for example on a value that is not an integer, is passed on
    // unchanged before the range check.
    auto wide = callback_integer(value, handler);
    if (!wide) return std::unexpected(std::move(wide.error()));
    // The narrowing is checked first so that the static_cast below can never wrap; a value that
    // does not fit in i64 fails with the caller's message.
    if (*wide < std::numeric_limits<std::int64_t>::min() || *wide > std::numeric_limits<std::int64_t>::max())
        return fail(handler, range_message);
    return static_cast<std::int64_t>(*wide);
}

bool flag_set(const Json& configuration, std::string_view key) noexcept {
    // Any result other than a JSON true, including an absent key or a string "true", counts as not
    // set.
    return boolean_key(configuration, key).value_or(false);
}

std::optional<bool> boolean_key(const Json& configuration, std::string_view key) noexcept {
    const Json* v = configured_value(configuration, key);
    // configured_value gives null for an absent key; a number such as 1 is not read as a boolean
    // here.
    if (v == nullptr || !v->is_boolean()) return std::nullopt;
    return v->get<bool>();
}

std::span<const core::WritableSubRecord> edited_subrecords(const HandlerInvocation& inv) noexcept {
    // Without a writable record the span is empty, so first_with on it always gives none.
    if (inv.writable_record == nullptr) return {};
    return inv.writable_record->subrecords;
}

std::optional<std::size_t> first_with(std::span<const core::WritableSubRecord> subrecords,
                                      core::Signature signature) noexcept {
    // A linear scan from the front, so with duplicate signatures the lowest index wins.
    for (std::size_t i = 0; i < subrecords.size(); ++i)
        if (subrecords[i].signature == signature) return i;
    return std::nullopt;
}

}  // namespace orvex::handlers::fixup
