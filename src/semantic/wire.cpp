/*
 * Converts the wire form of field values between JSON text and owned values, and checks a JSON
 * value's struct members against the schema. parse_value_text reads text into a JSON tree under a
 * depth limit and rejects anything after the value. parse_owned_value then walks that tree, one
 * {"kind", "value"} object per level, into an OwnedFieldValue, range-checking each number.
 * validate_struct_names walks the same tree beside the schema nodes, using resolve_single_children
 * to see through wrapper nodes. Both stop at the same value depth, and both read members through
 * the shared kNull sentinel.
 */
#include "semantic/wire.hpp"

#include <cmath>
#include <limits>

namespace orvex::semantic {

namespace {
// Each value level is an object, its "fields" or "items" array and a member entry object.
constexpr std::size_t kValueTextDepth = 3 * (kMaxValueDepth + 1) + 8;

// The shared null that lookups return by reference when a member is missing, so the reference
// outlives the call and nothing throws.
const nlohmann::json kNull;

// A missing key, a non-object and an explicit JSON null all look the same to callers; the type
// check that follows then fails with that kind's own message.
const nlohmann::json& member_or_null(const nlohmann::json& object, const char* key) {
    if (!object.is_object()) return kNull;
    auto it = object.find(key);
    return it == object.end() ? kNull : *it;
}

// Copies the message into an owned string; the unexpected converts into any WireResult<T>, so one
// helper serves every return type.
[[nodiscard]] std::unexpected<std::string> wire_fail(std::string_view message) { return std::unexpected(std::string(message)); }

// The view borrows the JSON tree's string, so it stays valid only while `object` lives unchanged;
// a non-string member gives nullopt.
std::optional<std::string_view> string_member(const nlohmann::json& object, const char* key) {
    const auto& v = member_or_null(object, key);
    if (!v.is_string()) return std::nullopt;
    return std::string_view(v.get_ref<const std::string&>());
}
}  // namespace

// The reader's limit allows three JSON levels per value level plus slack. For example, a struct
// inside a struct takes outer object, "fields" array, entry object, then the inner value object.
json::JsonResult<nlohmann::json> parse_value_text(std::string_view text) {
    json::Reader r(text, kValueTextDepth);
    auto v = r.read_value();
    if (!v) return v;
    nlohmann::json value = std::move(*v);
    const json::ReleaseOnExit release(value);  // unless it is returned (moved out)
    // A value followed by trailing content still fails the whole parse with the reader's error.
    if (auto f = r.finish(); !f) return std::unexpected(std::move(f.error()));
    return value;
}

// Checking depth first bounds the recursion: each struct or array level adds one to `depth`.
WireResult<OwnedFieldValue> parse_owned_value(const nlohmann::json& v, std::size_t depth) {
    if (depth > kMaxValueDepth) return wire_fail("value nesting exceeds 128 levels");
    const auto kind = string_member(v, "kind");
    if (!kind) return wire_fail("value requires kind");
    const nlohmann::json& value = member_or_null(v, "value");

    // nlohmann stores non-negative integers as unsigned, so that branch comes first;
    // 9223372036854775808 exceeds the i64 maximum and fails, and 1.0 fails because floats match
    // neither branch.
    if (*kind == "int" || *kind == "enum") {
        if (value.is_number_unsigned()) {
            const auto u = value.get<std::uint64_t>();
            if (u <= std::uint64_t(std::numeric_limits<std::int64_t>::max())) return OwnedFieldValue::from_int(std::int64_t(u));
        } else if (value.is_number_integer()) {
            return OwnedFieldValue::from_int(value.get<std::int64_t>());
        }
        return wire_fail("expected i64");
    }
    // A negative integer such as -1 matches only the signed branch and fails the >= 0 test, giving
    // "expected u64".
    if (*kind == "uint" || *kind == "flags") {
        if (value.is_number_unsigned()) return OwnedFieldValue::from_uint(value.get<std::uint64_t>());
        if (value.is_number_integer() && value.get<std::int64_t>() >= 0)
            return OwnedFieldValue::from_uint(std::uint64_t(value.get<std::int64_t>()));
        return wire_fail("expected u64");
    }
    // Integers are widened to double, so a large u64 may round. The three strings carry the
    // non-finite values that JSON numbers cannot express; any other string fails.
    if (*kind == "float") {
        if (value.is_number_unsigned()) return OwnedFieldValue::from_float(double(value.get<std::uint64_t>()));
        if (value.is_number_integer()) return OwnedFieldValue::from_float(double(value.get<std::int64_t>()));
        if (value.is_number_float()) return OwnedFieldValue::from_float(value.get<double>());
        if (value.is_string()) {
            const auto& s = value.get_ref<const std::string&>();
            if (s == "NaN") return OwnedFieldValue::from_float(std::numeric_limits<double>::quiet_NaN());
            if (s == "Infinity") return OwnedFieldValue::from_float(std::numeric_limits<double>::infinity());
            if (s == "-Infinity") return OwnedFieldValue::from_float(-std::numeric_limits<double>::infinity());
        }
        return wire_fail("expected float");
    }
    if (*kind == "string") {
        if (!value.is_string()) return wire_fail("expected string");
        return OwnedFieldValue::from_string(value.get<std::string>());
    }
    // Accepts 0..0xFFFFFFFF; 4294967296 gives "FormID exceeds u32", while -5 or 1.5 gives
    // "expected u32 FormID".
    if (*kind == "form_id") {
        std::optional<std::uint64_t> u;
        if (value.is_number_unsigned()) u = value.get<std::uint64_t>();
        else if (value.is_number_integer() && value.get<std::int64_t>() >= 0) u = std::uint64_t(value.get<std::int64_t>());
        if (!u) return wire_fail("expected u32 FormID");
        if (*u > 0xFFFF'FFFFull) return wire_fail("FormID exceeds u32");
        return OwnedFieldValue::from_form_id(std::uint32_t(*u));
    }
    // Every element must be an integer in 0..255; one element such as 256, -1 or 2.5 fails the
    // whole value.
    if (*kind == "bytes") {
        if (!value.is_array()) return wire_fail("expected byte array");
        io::Bytes out;
        out.reserve(value.size());
        for (const auto& e : value) {
            std::optional<std::uint64_t> u;
            if (e.is_number_unsigned()) u = e.get<std::uint64_t>();
            else if (e.is_number_integer() && e.get<std::int64_t>() >= 0) u = std::uint64_t(e.get<std::int64_t>());
            if (!u || *u > 255) return wire_fail("byte outside 0..255");
            out.push_back(std::uint8_t(*u));
        }
        return OwnedFieldValue::from_bytes(std::move(out));
    }
    // Only each entry's "value" is read here; "path" and "name" are left to validate_struct_names.
    // An entry that is not an object yields null and so fails with "value requires kind". The
    // first failing member's error is returned as it is.
    if (*kind == "struct") {
        const auto& fields = member_or_null(v, "fields");
        if (!fields.is_array()) return wire_fail("expected struct fields");
        OwnedFieldValue::Struct out;
        out.members.reserve(fields.size());
        for (const auto& entry : fields) {
            auto m = parse_owned_value(member_or_null(entry, "value"), depth + 1);
            if (!m) return m;
            out.members.push_back(std::move(*m));
        }
        return OwnedFieldValue(std::move(out));
    }
    // Unlike struct entries, array items are value objects themselves, with no wrapper entry.
    if (*kind == "array") {
        const auto& items = member_or_null(v, "items");
        if (!items.is_array()) return wire_fail("expected array items");
        OwnedFieldValue::Array out;
        out.elements.reserve(items.size());
        for (const auto& item : items) {
            auto e = parse_owned_value(item, depth + 1);
            if (!e) return e;
            out.elements.push_back(std::move(*e));
        }
        return OwnedFieldValue(std::move(out));
    }
    if (*kind == "absent") return OwnedFieldValue::absent();
    return wire_fail("unknown value kind");
}

// Null when the registry has no node at `path` for that record signature.
const schema::SchemaNode* find_record_node(const schema::SchemaRegistry& registry, core::Signature record_signature,
                                           std::string_view path) {
    return registry.get_node(record_signature, path);
}

// Follows subrecord payloads, compressed and terminated children and reference targets until
// another kind of node is reached. A reference whose target is not found returns the reference
// node itself. After 128 steps, which bounds a reference cycle, the node reached so far is
// returned.
const schema::SchemaNode* resolve_single_children(const schema::SchemaRegistry& registry,
                                                  core::Signature record_signature, const schema::SchemaNode& node) {
    using NodeKind = schema::SchemaNodeKind;
    const schema::SchemaNode* n = &node;
    for (int step = 0; step < 128; ++step) {
        if (const auto* s = n->kind.get_if<NodeKind::Subrecord>()) {
            n = &*s->payload;
        } else if (const auto* c = n->kind.get_if<NodeKind::Compressed>()) {
            n = &*c->child;
        } else if (const auto* t = n->kind.get_if<NodeKind::Terminated>()) {
            n = &*t->child;
        } else if (const auto* r = n->kind.get_if<NodeKind::Reference>()) {
            const schema::SchemaNode* target = find_record_node(registry, record_signature, r->target);
            if (target == nullptr) return n;
            n = target;
        } else {
            return n;
        }
    }
    return n;
}

// True for a primitive string whose schema marks it localized, or whose encoding is named
// "localized".
bool is_translatable(const schema::SchemaNode& node) noexcept {
    const auto* p = node.kind.get_if<schema::SchemaNodeKind::Primitive>();
    if (p == nullptr) return false;
    const auto* s = std::get_if<schema::primitive::String>(&p->primitive.value);
    return s != nullptr && (s->string.localized || s->string.encoding == "localized");
}

// Only structs and arrays are checked. Other kinds, including a missing kind, pass here, leaving
// their errors to parse_owned_value. A null `node` means no schema is known at that level, so only
// the recursion continues.
WireResult<void> validate_struct_names(const nlohmann::json& value, const schema::SchemaRegistry& registry,
                                       core::Signature record_signature, const schema::SchemaNode* node,
                                       std::size_t depth) {
    using NodeKind = schema::SchemaNodeKind;
    if (depth > kMaxValueDepth) return wire_fail("value nesting exceeds 128 levels");
    const schema::SchemaNode* resolved = node ? resolve_single_children(registry, record_signature, *node) : nullptr;
    const auto kind = string_member(value, "kind");
    if (!kind || (*kind != "array" && *kind != "struct")) return {};

    if (*kind == "array") {
        const auto& items = member_or_null(value, "items");
        if (!items.is_array()) return wire_fail("expected array items");
        // When the node does not resolve to an array, items are walked with no schema node.
        const auto* array = resolved ? resolved->kind.get_if<NodeKind::Array>() : nullptr;
        const schema::SchemaNode* element = array ? &*array->element : nullptr;
        for (const auto& item : items)
            if (auto r = validate_struct_names(item, registry, record_signature, element, depth + 1); !r) return r;
        return {};
    }

    const auto& fields = member_or_null(value, "fields");
    if (!fields.is_array()) return wire_fail("expected struct fields");
    const std::vector<schema::SchemaNode>* members = nullptr;
    if (resolved) {
        if (const auto* s = resolved->kind.get_if<NodeKind::Struct>()) members = &s->fields;
        else if (const auto* o = resolved->kind.get_if<NodeKind::OptionalStruct>()) members = &o->fields;
    }
    // An entry's effective_path, such as the union variant chosen, replaces the member node when
    // it names a known node; otherwise `fallback` is used.
    auto effective_node = [&](const nlohmann::json& entry, const schema::SchemaNode* fallback) {
        if (auto ep = string_member(entry, "effective_path"))
            if (const auto* n = find_record_node(registry, record_signature, *ep)) return n;
        return fallback;
    };
    if (members != nullptr) {
        // With schema members known, the counts must match exactly; optional members appear as
        // absent entries rather than being left out.
        if (fields.size() != members->size())
            return wire_fail("struct field count does not match schema; use absent for optional members");
        for (std::size_t i = 0; i < fields.size(); ++i) {
            const auto& entry = fields[i];
            const auto& member = (*members)[i];
            const auto path = string_member(entry, "path");
            const auto name = string_member(entry, "name");
            // Each entry must carry a path or a name, and any it carries must equal those of the
            // schema member at the same index. For example, entries [B, A] against members [A, B]
            // fail.
            if (!entry.is_object() || (!path && !name) || (path && *path != member.path) || (name && *name != member.name))
                return wire_fail("struct field identity/order does not match schema");
            if (auto r = validate_struct_names(member_or_null(entry, "value"), registry, record_signature,
                                               effective_node(entry, &member), depth + 1);
                !r)
                return r;
        }
        return {};
    }
    // Without schema members, entries are only recursed into; one with an effective_path can still
    // bring a schema node back for its subtree.
    for (const auto& entry : fields)
        if (auto r = validate_struct_names(member_or_null(entry, "value"), registry, record_signature,
                                           effective_node(entry, nullptr), depth + 1);
            !r)
            return r;
    return {};
}

}  // namespace orvex::semantic
