// Values and answer texts for the condition handler tests.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "handler_call.hpp"
#include "semantic/handler.hpp"

namespace orvex::handlers::fixtures {

using semantic::FieldValue;
using semantic::HandlerOutput;
using semantic::NamedValue;
using semantic::SharedBytes;

// These one-letter constructors keep expected values short in table rows; s copies the text into
// shared bytes.
inline FieldValue i(std::int64_t v) { return FieldValue::from_int(v); }
inline FieldValue u(std::uint64_t v) { return FieldValue::from_uint(v); }
inline FieldValue f(double v) { return FieldValue::from_float(v); }
inline FieldValue s(std::string_view v) { return FieldValue::from_string(SharedBytes::copy_of(v)); }
// Builds a FormID value with its allowed signatures, empty by default, which value_text prints in
// brackets.
inline FieldValue form(std::uint32_t id, std::vector<core::Signature> accepted = {}) {
    return FieldValue(semantic::FormIdValue{id, semantic::SharedList<core::Signature>::adopt(std::move(accepted))});
}
// A nullopt name leaves the enumeration unnamed, which lets tests check that a handler falls back
// to the number.
inline FieldValue named_enum(std::int64_t v, std::optional<std::string_view> name) {
    semantic::EnumValue e{v, std::nullopt};
    if (name) e.name = SharedBytes::copy_of(*name);
    return FieldValue(std::move(e));
}

// A struct member; its path is its name unless given, and `variant` is the effective path of a
// union member (".../variants/1:None").
inline NamedValue m(std::string_view name, FieldValue value, std::string_view variant = {}, std::string_view path = {}) {
    NamedValue n;
    // The path defaults to the name, so callers pass a path only when a test needs a different
    // one.
    n.path = SharedBytes::copy_of(path.empty() ? name : path);
    n.name = SharedBytes::copy_of(name);
    // An empty variant leaves effective_path unset, as for a member that is not a union.
    if (!variant.empty()) n.effective_path = SharedBytes::copy_of(variant);
    n.value = std::move(value);
    return n;
}
inline FieldValue st(semantic::MemberList members) { return FieldValue(semantic::StructValue{std::move(members)}); }
inline FieldValue arr(semantic::ElementList elements) { return FieldValue(semantic::ArrayValue{std::move(elements)}); }

// Int, Uint, String and FormId values print with their contents, and every other kind, floats
// included, prints only its kind name. For example, form(0x14, {REFR}) gives
// "form:00000014[REFR]".
inline std::string value_text(const FieldValue& v) {
    using ValueKind = FieldValue::Kind;
    switch (v.kind()) {
        case ValueKind::Int: return fmt::format("int:{}", *v.get_if<std::int64_t>());
        case ValueKind::Uint: return fmt::format("uint:{}", *v.get_if<std::uint64_t>());
        case ValueKind::String: return fmt::format("string:{}", v.get_if<semantic::StringValue>()->text.text());
        case ValueKind::FormId: {
            const auto* id = v.get_if<semantic::FormIdValue>();
            std::string sigs;
            for (const auto& sig : id->allowed_signatures) sigs += sig.to_string();
            return fmt::format("form:{:08X}[{}]", id->form_id, sigs);
        }
        default: return std::string(v.kind_name());
    }
}

// Bytes as upper-case hex pairs without separators.
inline std::string hex_text(std::span<const std::uint8_t> bytes) {
    std::string out;
    // For example, the bytes {0xAB, 0x01} give "AB01".
    for (std::uint8_t b : bytes) out += fmt::format("{:02X}", b);
    return out;
}

// Unsigned is tried before signed, and a value of none of the listed types prints "other".
inline std::string owned_text(const semantic::OwnedFieldValue& v) {
    if (const auto* n = v.get_if<std::uint64_t>()) return fmt::format("uint:{}", *n);
    if (const auto* n = v.get_if<std::int64_t>()) return fmt::format("int:{}", *n);
    if (const auto* t = v.get_if<std::string>()) return "string:" + *t;
    if (const auto* d = v.get_if<double>()) return fmt::format("float:{}", *d);
    if (const auto* id = v.get_if<semantic::OwnedFieldValue::FormId>()) return fmt::format("form:{:08X}", id->form_id);
    if (const auto* b = v.get_if<io::Bytes>()) return "bytes:" + hex_text(*b);
    return "other";
}


// Joins one text per mutation with "; ", each naming the mutation kind, its path and the fields
// that kind carries. For example, an Assign of uint 3 to path P at occurrence 0 reads "assign
// P=uint:3@0", and an unrecognised kind prints "other".
inline std::string mutations_text(const std::vector<semantic::HandlerMutation>& ms) {
    std::string out;
    for (const auto& mu : ms) {
        if (!out.empty()) out += "; ";
        if (const auto* a = mu.get_if<semantic::HandlerMutation::Assign>())
            out += fmt::format("assign {}={}@{}", mu.path, owned_text(a->value), a->occurrence);
        else if (const auto* a = mu.get_if<semantic::HandlerMutation::AssignOrInsert>())
            out += fmt::format("assign_or_insert {}={}@{}{}", mu.path, owned_text(a->value), a->occurrence,
                               a->present ? " present" : "");
        else if (const auto* a = mu.get_if<semantic::HandlerMutation::RemoveFirstRawBySignature>())
            out += fmt::format("remove_first {} {}", mu.path, a->signature.to_string());
        else if (const auto* a = mu.get_if<semantic::HandlerMutation::ReplacePayload>())
            out += fmt::format("replace {}@{}={}", mu.path, a->occurrence, hex_text(a->payload));
        else if (const auto* a = mu.get_if<semantic::HandlerMutation::InsertRawPayload>())
            out += fmt::format("insert_raw {}={}", mu.path, hex_text(a->payload));
        else if (const auto* a = mu.get_if<semantic::HandlerMutation::InsertValue>())
            out += fmt::format("insert {}={}", mu.path, owned_text(a->value));
        else if (const auto* a = mu.get_if<semantic::HandlerMutation::RemoveOccurrence>())
            out += fmt::format("remove {}@{}", mu.path, a->occurrence);
        else if (const auto* a = mu.get_if<semantic::HandlerMutation::SetRecordFlags>())
            out += fmt::format("flags {}={:X}", mu.path, a->flags);
        else if (const auto* a = mu.get_if<semantic::HandlerMutation::AssignIfEqual>())
            out += fmt::format("assign_if_equal {}={}->{}@{}", mu.path, owned_text(a->expected), owned_text(a->value),
                               a->occurrence);
        else if (const auto* r = mu.get_if<semantic::HandlerMutation::ResetToDefault>())
            out += fmt::format("reset {}@{}", mu.path, r->occurrence);
        else if (mu.get_if<semantic::HandlerMutation::InsertDefault>())
            out += "insert_default " + mu.path;
        else if (mu.get_if<semantic::HandlerMutation::RemoveAllOccurrences>())
            out += "remove_all " + mu.path;
        else if (mu.get_if<semantic::HandlerMutation::RemoveContainer>())
            out += "remove_container " + mu.path;
        else if (const auto* r = mu.get_if<semantic::HandlerMutation::RemoveContainerOccurrence>())
            out += fmt::format("remove_container {}@{}", mu.path, r->occurrence);
        else if (const auto* c = mu.get_if<semantic::HandlerMutation::SyncCounter>())
            out += fmt::format("sync {}={}@{}{}", mu.path, c->count, c->occurrence,
                               c->remove_when_zero ? " remove_when_zero" : "");
        else
            out += "other";
    }
    return out;
}

// describe() with the contents of values, mutations and links.
inline std::string show(const semantic::SemanticResult<HandlerOutput>& r) {
    // On success, values, values with mutations, mutation lists, payloads and record links get
    // their contents spelled out. Links to other targets, any other output such as text, and
    // failures fall through to testing::describe, whose strings the tests compare, such as
    // "text:..." and "none".
    if (r) {
        if (const auto* v = r->get_if<HandlerOutput::Value>()) return value_text(v->value);
        if (const auto* v = r->get_if<HandlerOutput::ValueWithMutations>())
            return value_text(v->value) + " + " + mutations_text(v->mutations);
        if (const auto* ms = r->get_if<HandlerOutput::Mutations>()) return "mutations:" + mutations_text(ms->mutations);
        if (const auto* p = r->get_if<HandlerOutput::Payload>()) return "payload:" + hex_text(p->bytes);
        if (const auto* l = r->get_if<HandlerOutput::Link>())
            if (const auto* rec = std::get_if<semantic::LinkTarget::Record>(&l->target.value))
                return fmt::format("link:{:08X}", rec->form_id);
    }
    return testing::describe(r);
}

// The "failed:" text of a handler failure.
inline std::string failed(std::string_view id, std::string_view message) {
    // For example, failed("format.ctda_condition", "x") gives "failed:semantic handler
    // format.ctda_condition failed: x", the text show() yields for a failed call in these tests.
    return fmt::format("failed:semantic handler {} failed: {}", id, message);
}

}  // namespace orvex::handlers::fixtures
