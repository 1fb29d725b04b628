#include "handlers/support/values.hpp"

#include "handlers/support/config.hpp"

namespace orvex::handlers {

using semantic::ArrayValue;
using semantic::FieldValue;
using semantic::NamedValue;
using semantic::StructValue;

semantic::SemanticResult<CallbackInteger> callback_integer(const FieldValue& value, std::string_view handler) {
    if (const auto* i = value.get_if<std::int64_t>()) return CallbackInteger(*i);
    if (const auto* u = value.get_if<std::uint64_t>()) return CallbackInteger(*u);
    if (const auto* e = value.get_if<semantic::EnumValue>()) return CallbackInteger(e->value);
    if (const auto* f = value.get_if<semantic::FlagsValue>()) return CallbackInteger(f->bits);
    return std::unexpected(handler_error(handler, "callback requires an integer value"));
}

semantic::SemanticResult<std::uint32_t> callback_u32(CallbackInteger value, std::string_view handler) {
    if (value >= 0 && value <= CallbackInteger(0xFFFF'FFFFu)) return static_cast<std::uint32_t>(value);
    if (value < 0 && value >= -CallbackInteger(0x8000'0000u)) return static_cast<std::uint32_t>(value);
    return std::unexpected(handler_error(handler, "callback value exceeds 32 bits"));
}

semantic::SemanticResult<std::uint32_t> callback_form_id(const FieldValue& value, std::string_view handler) {
    if (const auto* f = value.get_if<semantic::FormIdValue>()) return f->form_id;
    auto i = callback_integer(value, handler);
    if (!i) return std::unexpected(std::move(i.error()));
    return callback_u32(*i, handler);
}

semantic::SemanticResult<std::uint64_t> unsigned_value(const semantic::HandlerInvocation& invocation,
                                                       std::string_view handler, std::string_view missing,
                                                       std::string_view negative) {
    if (invocation.value == nullptr) return std::unexpected(handler_error(handler, std::string(missing)));
    auto v = callback_integer(*invocation.value, handler);
    if (!v) return std::unexpected(std::move(v.error()));
    if (!in_u64(*v)) return std::unexpected(handler_error(handler, std::string(negative)));
    return static_cast<std::uint64_t>(*v);
}

semantic::SemanticResult<std::string_view> edit_text(const semantic::HandlerInvocation& invocation,
                                                     std::string_view handler, std::string_view message) {
    const auto* s = invocation.value != nullptr ? invocation.value->get_if<semantic::StringValue>() : nullptr;
    if (s == nullptr) return std::unexpected(handler_error(handler, std::string(message)));
    return s->text.text();
}

namespace {

template <class Match>
const NamedValue* find_member(const FieldValue& value, const Match& match) noexcept {
    if (const auto* s = value.get_if<StructValue>()) {
        for (const auto& m : s->members) {
            if (match(m)) return &m;
            if (const auto* inner = find_member(m.value, match)) return inner;
        }
    } else if (const auto* a = value.get_if<ArrayValue>()) {
        for (const auto& e : a->elements)
            if (const auto* inner = find_member(e, match)) return inner;
    }
    return nullptr;
}

// The scoped search of one kind: at the first member with the path, a value of that kind ends
// the search, any other ends only its struct.
template <class T>
const T* find_scoped(const FieldValue& value, std::string_view path) noexcept {
    if (const auto* s = value.get_if<StructValue>()) {
        for (const auto& m : s->members) {
            if (m.path.text() == path) return m.value.get_if<T>();  // null: this struct gives none
            if (const T* inner = find_scoped<T>(m.value, path)) return inner;
        }
    } else if (const auto* a = value.get_if<ArrayValue>()) {
        for (const auto& e : a->elements)
            if (const T* inner = find_scoped<T>(e, path)) return inner;
    }
    return nullptr;
}

}  // namespace

const NamedValue* scoped_named_value(const FieldValue& value, std::string_view path) noexcept {
    return find_member(value, [&](const NamedValue& m) { return m.path.text() == path; });
}

const NamedValue* scoped_named_value_by_name(const FieldValue& value, std::string_view name) noexcept {
    return find_member(value, [&](const NamedValue& m) { return m.name.text() == name; });
}

const semantic::FormIdValue* scoped_form_id(const FieldValue& value, std::string_view path) noexcept {
    return find_scoped<semantic::FormIdValue>(value, path);
}

std::optional<std::string_view> scoped_string(const FieldValue& value, std::string_view path) noexcept {
    if (const auto* s = find_scoped<semantic::StringValue>(value, path)) return s->text.text();
    return std::nullopt;
}

semantic::SemanticError indexed_record_error(std::string_view handler, std::string message) {
    return handler_error(handler, std::move(message));
}

}  // namespace orvex::handlers
