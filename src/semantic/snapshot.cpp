#include "semantic/snapshot.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <new>
#include <unordered_map>

#include "semantic/wire.hpp"
#include "text/utf8.hpp"

namespace orvex::semantic {

namespace {

using Json = nlohmann::json;
using K = schema::SchemaNodeKind;

core::Signature signature_of(const FieldAddress& a) { return core::Signature(a.record_signature); }

// The indices of the address's index steps, in order.
std::vector<std::uint64_t> index_path_of(const FieldAddress& a) {
    std::vector<std::uint64_t> out;
    for (const auto& s : a.value_steps)
        if (const auto* i = std::get_if<ValueStep::Index>(&s.value)) out.push_back(i->index);
    return out;
}

bool same_indices(std::span<const std::uint64_t> a, std::span<const std::uint64_t> b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end());
}

// The string table that holds a localized text of this subrecord in this record.
const char* string_table(core::Signature record, core::Signature subrecord) {
    if (subrecord == core::Signature("DESC")) return "dl_strings";
    if ((record == core::Signature("BOOK") && subrecord == core::Signature("CNAM")) ||
        (record == core::Signature("MESG") && subrecord == core::Signature("ITXT")) ||
        (record == core::Signature("MGEF") && subrecord == core::Signature("DNAM")) ||
        (record == core::Signature("QUST") && subrecord == core::Signature("CNAM")))
        return "dl_strings";
    if (record == core::Signature("INFO") && (subrecord == core::Signature("RNAM") || subrecord == core::Signature("NAM1")))
        return "il_strings";
    return "strings";
}

FieldAddress with_step(const FieldAddress& a, ValueStep step) {
    FieldAddress out = a;
    out.value_steps.push_back(std::move(step));
    return out;
}

// The node at `path` in the address's record definition, through the index when there is one.
const schema::SchemaNode* lookup(const WireContext& ctx, const FieldAddress& a, std::string_view path) {
    if (ctx.index != nullptr) return ctx.index->node(ctx.record, path);
    return find_record_node(*ctx.registry, signature_of(a), path);
}

// The node of a struct member: at its effective path when it has one, else at its path.
const schema::SchemaNode* member_node(const WireContext& ctx, const FieldAddress& a, const NamedValue& m) {
    return lookup(ctx, a, m.effective_path ? m.effective_path->text() : m.path.text());
}

Json span_json(std::uint64_t start, std::uint64_t end) { return Json{{"end", end}, {"start", start}}; }

Json member_entry(const NamedValue& m, const WireContext& ctx, Json address, Json value) {
    return Json{
        {"address", std::move(address)},
        {"effective_path", m.effective_path ? Json(std::string(m.effective_path->text())) : Json(nullptr)},
        {"name", std::string(m.name.text())},
        {"node_id", m.node_id},
        {"origin", std::string(ctx.origin)},
        {"path", std::string(m.path.text())},
        {"span", span_json(m.span_start, m.span_end)},
        {"value", std::move(value)},
    };
}

const schema::SchemaNode* element_node(const schema::SchemaNode* selected) {
    if (selected == nullptr) return nullptr;
    const auto* a = selected->kind.get_if<K::Array>();
    return a ? &*a->element : nullptr;
}

struct PairHash {
    std::size_t operator()(const std::pair<const schema::SchemaNode*, std::size_t>& p) const noexcept {
        return std::hash<const void*>()(p.first) * 31 + p.second;
    }
};

class StringsScan {
public:
    StringsScan(const schema::SchemaRegistry& registry, core::Signature sig) : registry_(registry), sig_(sig) {}

    bool can_contain(const schema::SchemaNode& node, std::size_t depth) {
        if (depth > 128) return true;
        const auto key = std::make_pair(&node, depth);
        if (auto it = memo_.find(key); it != memo_.end()) return it->second;
        const bool answer = compute(node, depth);
        memo_.emplace(key, answer);
        return answer;
    }

private:
    bool any(const std::vector<schema::SchemaNode>& nodes, std::size_t depth) {
        for (const auto& n : nodes)
            if (can_contain(n, depth + 1)) return true;
        return false;
    }
    bool step(const schema::SchemaNode& next, std::size_t depth) {
        if (depth == 128) return true;
        return can_contain(next, depth + 1);
    }
    bool compute(const schema::SchemaNode& node, std::size_t depth) {
        if (const auto* s = node.kind.get_if<K::Sequence>()) return any(s->children, depth);
        if (const auto* u = node.kind.get_if<K::Unordered>()) return any(u->children, depth);
        if (const auto* c = node.kind.get_if<K::Choice>()) return any(c->alternatives, depth);
        if (const auto* st = node.kind.get_if<K::Struct>()) return any(st->fields, depth);
        if (const auto* o = node.kind.get_if<K::OptionalStruct>()) return any(o->fields, depth);
        if (const auto* sc = node.kind.get_if<K::SelectedChoice>()) return any(sc->alternatives, depth);
        if (const auto* un = node.kind.get_if<K::Union>()) return any(un->variants, depth);
        if (node.kind.get_if<K::Primitive>()) return is_translatable(node);
        if (node.kind.get_if<K::Custom>()) return true;
        if (const auto* r = node.kind.get_if<K::Reference>()) {
            const auto* target = find_record_node(registry_, sig_, r->target);
            return target == nullptr ? true : step(*target, depth);
        }
        if (const auto* rp = node.kind.get_if<K::Repeat>()) return step(*rp->child, depth);
        if (const auto* sr = node.kind.get_if<K::Subrecord>()) return step(*sr->payload, depth);
        if (const auto* ar = node.kind.get_if<K::Array>()) return step(*ar->element, depth);
        if (const auto* cp = node.kind.get_if<K::Compressed>()) return step(*cp->child, depth);
        if (const auto* t = node.kind.get_if<K::Terminated>()) return step(*t->child, depth);
        return false;
    }

    const schema::SchemaRegistry& registry_;
    core::Signature sig_;
    std::unordered_map<std::pair<const schema::SchemaNode*, std::size_t>, bool, PairHash> memo_;
};

}  // namespace

std::string structure_hash(std::span<const Field> fields) {
    StructureHasher h;
    h.u64(fields.size());
    for (const auto& f : fields) {
        h.u64(f.subrecord_index);
        h.text(f.path.text());
        h.text(f.effective_path ? f.effective_path->text() : std::string_view{});
        h.u32(f.node_id);
        h.u32(f.signature);
        h.u64(f.repeat_scopes.size());
        for (const auto& s : f.repeat_scopes) {
            h.text(s.path);
            h.u32(s.occurrence);
        }
        h.u64(f.value_selections.size());
        for (const auto& sel : f.value_selections) {
            h.text(sel.union_path);
            h.u64(sel.index_path.size());
            for (auto i : sel.index_path) h.u64(i);
            h.text(sel.variant_path);
        }
        h.value(f.value);
    }
    return h.finish();
}

namespace {

// The selected node for a value decoded under the element indices `indices`.
const schema::SchemaNode* selected_node(const WireContext& ctx, core::Signature sig,
                                        std::span<const std::uint64_t> indices, const schema::SchemaNode& node) {
    const schema::SchemaNode* n = resolve_single_children(*ctx.registry, sig, node);
    if (ctx.value_selections.empty()) return n;
    for (int pass = 0; pass < 128; ++pass) {
        if (pass > 0) n = resolve_single_children(*ctx.registry, sig, *n);
        if (n->kind.get_if<K::Reference>()) return n;  // a reference that does not resolve
        if (!n->kind.get_if<K::Union>()) return n;
        const ValueSelection* chosen = nullptr;
        for (const auto& s : ctx.value_selections) {
            if (s.union_path == n->path && same_indices(s.index_path, indices)) {
                chosen = &s;
                break;
            }
        }
        if (chosen == nullptr) return n;
        const auto* variant =
            ctx.index != nullptr ? ctx.index->node(ctx.record, chosen->variant_path) : find_record_node(*ctx.registry, sig, chosen->variant_path);
        if (variant == nullptr) return n;
        n = variant;
    }
    return n;
}

}  // namespace

const schema::SchemaNode* selected_payload_node(const WireContext& ctx, const FieldAddress& address,
                                                const schema::SchemaNode& node) {
    if (ctx.value_selections.empty()) return resolve_single_children(*ctx.registry, signature_of(address), node);
    return selected_node(ctx, signature_of(address), index_path_of(address), node);
}

nlohmann::json wire_value(const FieldValue& value, const FieldAddress& address, const schema::SchemaNode* node,
                          const WireContext& ctx) {
    const schema::SchemaNode* selected = node ? selected_payload_node(ctx, address, *node) : nullptr;
    const bool translatable = selected != nullptr && is_translatable(*selected);
    Json out = Json::object();
    using VK = FieldValue::Kind;
    switch (value.kind()) {
        case VK::Int:
            out["kind"] = "int";
            out["value"] = *value.get_if<std::int64_t>();
            break;
        case VK::Uint:
            out["kind"] = "uint";
            out["value"] = *value.get_if<std::uint64_t>();
            break;
        case VK::Float: {
            const double f = *value.get_if<double>();
            out["kind"] = "float";
            if (std::isnan(f)) out["value"] = "NaN";
            else if (std::isinf(f)) out["value"] = f > 0 ? "Infinity" : "-Infinity";
            else out["value"] = f;
            break;
        }
        case VK::String:
            out["kind"] = "string";
            out["value"] = std::string(value.get_if<StringValue>()->text.text());
            break;
        case VK::FormId: {
            const auto& f = *value.get_if<FormIdValue>();
            out["kind"] = "form_id";
            out["value"] = f.form_id;
            Json sigs = Json::array();
            for (const auto& s : f.allowed_signatures) sigs.push_back({s.bytes[0], s.bytes[1], s.bytes[2], s.bytes[3]});
            out["allowed_signatures"] = std::move(sigs);
            break;
        }
        case VK::Enum: {
            const auto& e = *value.get_if<EnumValue>();
            out["kind"] = "enum";
            out["value"] = e.value;
            out["names"] = e.name ? Json::array({std::string(e.name->text())}) : Json::array();
            break;
        }
        case VK::Flags: {
            const auto& f = *value.get_if<FlagsValue>();
            out["kind"] = "flags";
            out["value"] = f.bits;
            Json names = Json::array();
            for (const auto& n : f.names) names.push_back(std::string(n.text()));
            out["names"] = std::move(names);
            break;
        }
        case VK::Bytes: {
            out["kind"] = "bytes";
            Json bytes = Json::array();
            for (auto b : value.get_if<BytesValue>()->bytes.bytes()) bytes.push_back(b);
            out["value"] = std::move(bytes);
            break;
        }
        case VK::Struct: {
            out["kind"] = "struct";
            Json fields = Json::array();
            const auto& members = value.get_if<StructValue>()->members;
            for (std::size_t i = 0; i < members.size(); ++i) {
                const auto& m = members[i];
                FieldAddress ma = with_step(address, ValueStep{ValueStep::Field{i, std::string(m.path.text())}});
                Json v = wire_value(m.value, ma, member_node(ctx, address, m), ctx);
                fields.push_back(member_entry(m, ctx, field_address_to_json(ma), std::move(v)));
            }
            out["fields"] = std::move(fields);
            break;
        }
        case VK::Array: {
            out["kind"] = "array";
            Json items = Json::array();
            const auto& elements = value.get_if<ArrayValue>()->elements;
            const auto* en = element_node(selected);
            for (std::size_t i = 0; i < elements.size(); ++i)
                items.push_back(wire_value(elements[i], with_step(address, ValueStep{ValueStep::Index{i}}), en, ctx));
            out["items"] = std::move(items);
            break;
        }
        case VK::Absent:
            out["kind"] = "absent";
            out["value"] = nullptr;
            break;
    }
    out["address"] = field_address_to_json(address);
    out["schema_path"] = selected ? Json(selected->path) : Json(nullptr);
    out["translatable"] = translatable;
    out["string_table"] = translatable && ctx.localized
                              ? Json(string_table(signature_of(address), ctx.subrecord_signature))
                              : Json(nullptr);
    if (selected != nullptr && value.kind() == VK::String && translatable && !ctx.localized) {
        const auto indices = index_path_of(address);
        const InlineStringCodec* codec = nullptr;
        for (const auto& c : ctx.inline_codecs) {
            if (c.path == selected->path && same_indices(c.index_path, indices)) {
                codec = &c;
                break;
            }
        }
        if (codec != nullptr) {
            out["inline_encoding"] = codec->encoding == InlineEncoding::Utf8         ? "utf8"
                                     : codec->encoding == InlineEncoding::PreferUtf8 ? "prefer_utf8"
                                                                                     : "windows_1252";
            out["encoding_source"] = codec->source == CodecSource::Forced ? "forced" : "heuristic";
        } else {
            const auto* p = selected->kind.get_if<K::Primitive>();
            const auto& enc = std::get<schema::primitive::String>(p->primitive.value).string.encoding;
            out["inline_encoding"] = enc == "localized" ? std::string("windows_1252") : enc;
            out["encoding_source"] = "schema";
        }
    }
    return out;
}

bool can_contain_strings(const schema::SchemaRegistry& registry, core::Signature record_signature,
                         const schema::SchemaNode& node, std::size_t depth) {
    StringsScan scan(registry, record_signature);
    return scan.can_contain(node, depth);
}

namespace {

// The strings projection with one scan (and its memo) for the whole value.
std::optional<nlohmann::json> strings_of(const FieldValue& value, const FieldAddress& address,
                                         const schema::SchemaNode* node, const WireContext& ctx, StringsScan& scan) {
    const schema::SchemaNode* selected = node ? selected_payload_node(ctx, address, *node) : nullptr;
    if (selected != nullptr && !scan.can_contain(*selected, 0)) return std::nullopt;
    auto container = [&](const char* kind, const char* list_key, Json list) {
        return Json{{"address", field_address_to_json(address)},
                    {"kind", kind},
                    {list_key, std::move(list)},
                    {"schema_path", selected ? Json(selected->path) : Json(nullptr)},
                    {"string_table", nullptr},
                    {"translatable", false}};
    };
    if (const auto* s = value.get_if<StructValue>()) {
        Json fields = Json::array();
        for (std::size_t i = 0; i < s->members.size(); ++i) {
            const auto& m = s->members[i];
            FieldAddress ma = with_step(address, ValueStep{ValueStep::Field{i, std::string(m.path.text())}});
            auto p = strings_of(m.value, ma, member_node(ctx, address, m), ctx, scan);
            if (!p) continue;
            fields.push_back(member_entry(m, ctx, field_address_to_json(ma), std::move(*p)));
        }
        if (fields.empty()) return std::nullopt;
        return container("struct", "fields", std::move(fields));
    }
    if (const auto* a = value.get_if<ArrayValue>()) {
        Json items = Json::array();
        const auto* en = element_node(selected);
        for (std::size_t i = 0; i < a->elements.size(); ++i) {
            auto p = strings_of(a->elements[i], with_step(address, ValueStep{ValueStep::Index{i}}), en, ctx, scan);
            if (p) items.push_back(std::move(*p));
        }
        if (items.empty()) return std::nullopt;
        return container("array", "items", std::move(items));
    }
    if (selected != nullptr && is_translatable(*selected)) return wire_value(value, address, selected, ctx);
    return std::nullopt;
}

}  // namespace

std::optional<nlohmann::json> wire_strings(const FieldValue& value, const FieldAddress& address,
                                           const schema::SchemaNode* node, const WireContext& ctx) {
    StringsScan scan(*ctx.registry, signature_of(address));
    return strings_of(value, address, node, ctx, scan);
}

namespace {

// The node a field's value was decoded by, if the package defines the record.
const schema::SchemaNode* field_node(const SemanticContext& context, std::optional<std::size_t> record, const Field& f) {
    const auto node_path = f.effective_path ? f.effective_path->text() : f.path.text();
    return record ? context.index().node(*record, node_path) : nullptr;
}

// What the wire-value writers need to know of a field.
WireContext field_wire_context(const SemanticContext& context, std::optional<std::size_t> record, const Field& f,
                               bool localized) {
    WireContext wc;
    wc.registry = &context.schema();
    wc.value_selections = f.value_selections;
    wc.inline_codecs = f.inline_codecs;
    wc.origin = field_origin_name(f.origin);
    wc.subrecord_signature = core::Signature::from_u32(f.signature);
    wc.localized = localized;
    if (record) {
        wc.index = &context.index();
        wc.record = *record;
    }
    return wc;
}

}  // namespace

nlohmann::json snapshot_document(const SemanticContext& context, std::span<const Field> fields,
                                 core::Signature record_signature, std::uint32_t form_id, bool localized,
                                 Projection projection) {
    const std::string payload_text = schema_hash_hex(context.package().payload_sha256());
    const std::string structure_text = structure_hash(fields);
    const auto record = context.schema().record_index(record_signature);
    Json entries = Json::array();
    for (const auto& f : fields) {
        FieldAddress address;
        address.schema_payload_sha256 = payload_text;
        address.structure_hash = structure_text;
        address.record_signature = record_signature.bytes;
        address.form_id = form_id;
        address.subrecord_index = f.subrecord_index;
        address.subrecord_path = std::string(f.path.text());
        address.repeat_scopes.reserve(f.repeat_scopes.size());
        for (const auto& s : f.repeat_scopes) address.repeat_scopes.push_back(AddressScope{std::string(s.path), s.occurrence});

        const schema::SchemaNode* node = field_node(context, record, f);
        const WireContext wc = field_wire_context(context, record, f, localized);

        Json value;
        if (projection == Projection::Full) {
            value = wire_value(f.value, address, node, wc);
        } else {
            auto p = wire_strings(f.value, address, node, wc);
            if (!p) continue;
            value = std::move(*p);
        }
        entries.push_back(Json{
            {"address", field_address_to_json(address)},
            {"effective_path", f.effective_path ? Json(std::string(f.effective_path->text())) : Json(nullptr)},
            {"name", std::string(f.name.text())},
            {"node_id", f.node_id},
            {"origin", std::string(field_origin_name(f.origin))},
            {"path", std::string(f.path.text())},
            {"span", span_json(f.span_start, f.span_end)},
            {"value", std::move(value)},
        });
    }
    return Json{
        {"fields", std::move(entries)},
        {"form_id", form_id},
        {"format_version", 1},
        {"projection", projection == Projection::Full ? "full" : "strings"},
        {"record_signature", record_signature.to_string()},
        {"schema_payload_sha256", payload_text},
        {"structure_hash", structure_text},
    };
}


// ----- The snapshot written straight as text ------------------------------------------------
//
// The same document as snapshot_document, written the way the JSON writer writes it: compact,
// keys in byte order, integers in decimal, finite floats by the writer's own shortest form,
// control characters escaped. Each field's address up to its value steps is written once and
// copied into every value of the field.

namespace {

// Appends `s` as a JSON string; false when it is not UTF-8 (nothing useful is written then).
template <class Out>
bool append_string(Out& out, std::string_view s) {
    static constexpr char kHex[] = "0123456789abcdef";
    out.push_back('"');
    std::size_t run = 0;  // start of the bytes not yet copied
    bool checked = false;
    for (std::size_t i = 0; i < s.size(); ++i) {
        const auto c = static_cast<unsigned char>(s[i]);
        if (c >= 0x20 && c != '"' && c != '\\') {
            if (c >= 0x80 && !checked) {
                // Everything before is ASCII: the rest decides.
                if (!text::is_utf8(s.substr(i))) return false;
                checked = true;
            }
            continue;
        }
        out.append(s.data() + run, i - run);
        run = i + 1;
        switch (c) {
            case '"': out.append("\\\""); break;
            case '\\': out.append("\\\\"); break;
            case '\b': out.append("\\b"); break;
            case '\t': out.append("\\t"); break;
            case '\n': out.append("\\n"); break;
            case '\f': out.append("\\f"); break;
            case '\r': out.append("\\r"); break;
            default: {
                const char e[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
                out.append(e, 6);
            }
        }
    }
    out.append(s.data() + run, s.size() - run);
    out.push_back('"');
    return true;
}

template <class Out, class Int>
void append_int(Out& out, Int v) {
    char buf[24];
    const auto r = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, r.ptr);
}

template <class Out>
void append_float(Out& out, double v) {
    if (std::isnan(v)) {
        out.append("\"NaN\"");
    } else if (std::isinf(v)) {
        out.append(v > 0 ? "\"Infinity\"" : "\"-Infinity\"");
    } else {
        char buf[64];
        char* end = nlohmann::detail::to_chars(buf, buf + sizeof buf, v);
        out.append(buf, end);
    }
}

const char* encoding_name(InlineEncoding e) {
    return e == InlineEncoding::Utf8 ? "utf8" : e == InlineEncoding::PreferUtf8 ? "prefer_utf8" : "windows_1252";
}

// Writes the values of one field. `ok` turns false when a text is not UTF-8.
class FieldText {
public:
    FieldText(SnapshotText& out, const WireContext& ctx, core::Signature sig, std::string_view prefix, StringsScan* scan)
        : out_(out), ctx_(ctx), sig_(sig), prefix_(prefix), scan_(scan) {}

    bool ok() const noexcept { return ok_; }

    void address() {
        out_.append(prefix_);
        out_.append(steps_);
        out_.append("]}");
    }

    void value(const FieldValue& v, const schema::SchemaNode* node) {
        const schema::SchemaNode* selected = node ? selected_node(ctx_, sig_, indices_, *node) : nullptr;
        const bool translatable = selected != nullptr && is_translatable(*selected);
        out_.append("{\"address\":");
        address();
        using VK = FieldValue::Kind;
        switch (v.kind()) {
            case VK::Int:
                common("int", selected, translatable);
                out_.append(",\"value\":");
                append_int(out_, *v.get_if<std::int64_t>());
                break;
            case VK::Uint:
                common("uint", selected, translatable);
                out_.append(",\"value\":");
                append_int(out_, *v.get_if<std::uint64_t>());
                break;
            case VK::Float:
                common("float", selected, translatable);
                out_.append(",\"value\":");
                append_float(out_, *v.get_if<double>());
                break;
            case VK::String: {
                if (selected != nullptr && translatable && !ctx_.localized) inline_keys(*selected);
                common("string", selected, translatable);
                out_.append(",\"value\":");
                text(v.get_if<StringValue>()->text.text());
                break;
            }
            case VK::FormId: {
                const auto& f = *v.get_if<FormIdValue>();
                out_.append(",\"allowed_signatures\":[");
                for (std::size_t i = 0; i < f.allowed_signatures.size(); ++i) {
                    const auto& b = f.allowed_signatures[i].bytes;
                    if (i > 0) out_.push_back(',');
                    out_.push_back('[');
                    for (int k = 0; k < 4; ++k) {
                        if (k > 0) out_.push_back(',');
                        append_int(out_, unsigned(b[k]));
                    }
                    out_.push_back(']');
                }
                out_.push_back(']');
                common("form_id", selected, translatable);
                out_.append(",\"value\":");
                append_int(out_, f.form_id);
                break;
            }
            case VK::Enum: {
                const auto& e = *v.get_if<EnumValue>();
                out_.append(",\"kind\":\"enum\",\"names\":[");
                if (e.name) text(e.name->text());
                out_.push_back(']');
                tail(selected, translatable);
                out_.append(",\"value\":");
                append_int(out_, e.value);
                break;
            }
            case VK::Flags: {
                const auto& f = *v.get_if<FlagsValue>();
                out_.append(",\"kind\":\"flags\",\"names\":[");
                for (std::size_t i = 0; i < f.names.size(); ++i) {
                    if (i > 0) out_.push_back(',');
                    text(f.names[i].text());
                }
                out_.push_back(']');
                tail(selected, translatable);
                out_.append(",\"value\":");
                append_int(out_, f.bits);
                break;
            }
            case VK::Bytes: {
                common("bytes", selected, translatable);
                out_.append(",\"value\":[");
                bool first = true;
                for (auto b : v.get_if<BytesValue>()->bytes.bytes()) {
                    if (!first) out_.push_back(',');
                    first = false;
                    append_int(out_, unsigned(b));
                }
                out_.push_back(']');
                break;
            }
            case VK::Struct: {
                out_.append(",\"fields\":[");
                const auto& members = v.get_if<StructValue>()->members;
                for (std::size_t i = 0; i < members.size(); ++i) {
                    if (i > 0) out_.push_back(',');
                    const auto& m = members[i];
                    const std::size_t mark = push_field(i, m.path.text());
                    member_head(m);
                    value(m.value, member_node(m));
                    out_.push_back('}');
                    pop(mark, false);
                }
                out_.push_back(']');
                common("struct", selected, translatable);
                break;
            }
            case VK::Array: {
                out_.append(",\"items\":[");
                const auto& elements = v.get_if<ArrayValue>()->elements;
                const auto* en = element_node(selected);
                for (std::size_t i = 0; i < elements.size(); ++i) {
                    if (i > 0) out_.push_back(',');
                    const std::size_t mark = push_index(i);
                    value(elements[i], en);
                    pop(mark, true);
                }
                out_.push_back(']');
                common("array", selected, translatable);
                break;
            }
            case VK::Absent:
                common("absent", selected, translatable);
                out_.append(",\"value\":null");
                break;
        }
        out_.push_back('}');
    }

    // The strings projection; false (and nothing written) when it gives nothing.
    bool strings(const FieldValue& v, const schema::SchemaNode* node) {
        const schema::SchemaNode* selected = node ? selected_node(ctx_, sig_, indices_, *node) : nullptr;
        if (selected != nullptr && !scan_->can_contain(*selected, 0)) return false;
        const std::size_t start = out_.size();
        if (const auto* s = v.get_if<StructValue>()) {
            out_.append("{\"address\":");
            address();
            out_.append(",\"fields\":[");
            bool kept = false;
            for (std::size_t i = 0; i < s->members.size(); ++i) {
                const auto& m = s->members[i];
                const std::size_t entry = out_.size();
                if (kept) out_.push_back(',');
                const std::size_t mark = push_field(i, m.path.text());
                member_head(m);
                if (strings(m.value, member_node(m))) {
                    out_.push_back('}');
                    kept = true;
                } else {
                    out_.resize(entry);
                }
                pop(mark, false);
            }
            if (!kept) {
                out_.resize(start);
                return false;
            }
            out_.append("],\"kind\":\"struct\"");
            container_tail(selected);
            return true;
        }
        if (const auto* a = v.get_if<ArrayValue>()) {
            out_.append("{\"address\":");
            address();
            out_.append(",\"items\":[");
            bool kept = false;
            const auto* en = element_node(selected);
            for (std::size_t i = 0; i < a->elements.size(); ++i) {
                const std::size_t item = out_.size();
                if (kept) out_.push_back(',');
                const std::size_t mark = push_index(i);
                if (strings(a->elements[i], en)) kept = true;
                else out_.resize(item);
                pop(mark, true);
            }
            if (!kept) {
                out_.resize(start);
                return false;
            }
            out_.append("],\"kind\":\"array\"");
            container_tail(selected);
            return true;
        }
        if (selected != nullptr && is_translatable(*selected)) {
            value(v, selected);
            return true;
        }
        return false;
    }

    void text(std::string_view s) {
        if (!append_string(out_, s)) ok_ = false;
    }

private:
    // "kind" and the keys after it that every value has.
    void common(const char* kind, const schema::SchemaNode* selected, bool translatable) {
        out_.append(",\"kind\":\"");
        out_.append(kind);
        out_.push_back('"');
        tail(selected, translatable);
    }
    void tail(const schema::SchemaNode* selected, bool translatable) {
        out_.append(",\"schema_path\":");
        if (selected) text(selected->path);
        else out_.append("null");
        out_.append(",\"string_table\":");
        if (translatable && ctx_.localized) {
            out_.push_back('"');
            out_.append(string_table(sig_, ctx_.subrecord_signature));
            out_.push_back('"');
        } else {
            out_.append("null");
        }
        out_.append(translatable ? ",\"translatable\":true" : ",\"translatable\":false");
    }
    void container_tail(const schema::SchemaNode* selected) {
        out_.append(",\"schema_path\":");
        if (selected) text(selected->path);
        else out_.append("null");
        out_.append(",\"string_table\":null,\"translatable\":false}");
    }
    void inline_keys(const schema::SchemaNode& selected) {
        const InlineStringCodec* codec = nullptr;
        for (const auto& c : ctx_.inline_codecs) {
            if (c.path == selected.path && same_indices(c.index_path, indices_)) {
                codec = &c;
                break;
            }
        }
        if (codec != nullptr) {
            out_.append(codec->source == CodecSource::Forced ? ",\"encoding_source\":\"forced\",\"inline_encoding\":\""
                                                             : ",\"encoding_source\":\"heuristic\",\"inline_encoding\":\"");
            out_.append(encoding_name(codec->encoding));
            out_.push_back('"');
        } else {
            out_.append(",\"encoding_source\":\"schema\",\"inline_encoding\":");
            const auto* p = selected.kind.get_if<K::Primitive>();
            const auto& enc = std::get<schema::primitive::String>(p->primitive.value).string.encoding;
            text(enc == "localized" ? std::string_view("windows_1252") : std::string_view(enc));
        }
    }
    // A member entry up to its value: the eight keys in order, "value" last.
    void member_head(const NamedValue& m) {
        out_.append("{\"address\":");
        address();
        out_.append(",\"effective_path\":");
        if (m.effective_path) text(m.effective_path->text());
        else out_.append("null");
        out_.append(",\"name\":");
        text(m.name.text());
        out_.append(",\"node_id\":");
        append_int(out_, m.node_id);
        out_.append(",\"origin\":");
        text(ctx_.origin);
        out_.append(",\"path\":");
        text(m.path.text());
        out_.append(",\"span\":{\"end\":");
        append_int(out_, m.span_end);
        out_.append(",\"start\":");
        append_int(out_, m.span_start);
        out_.append("},\"value\":");
    }
    const schema::SchemaNode* member_node(const NamedValue& m) const {
        const auto path = m.effective_path ? m.effective_path->text() : m.path.text();
        return ctx_.index != nullptr ? ctx_.index->node(ctx_.record, path) : find_record_node(*ctx_.registry, sig_, path);
    }
    std::size_t push_field(std::size_t i, std::string_view path) {
        const std::size_t mark = steps_.size();
        if (mark > 0) steps_.push_back(',');
        steps_.append("{\"index\":");
        append_int(steps_, i);
        steps_.append(",\"kind\":\"field\",\"path\":");
        if (!append_string(steps_, path)) ok_ = false;
        steps_.push_back('}');
        return mark;
    }
    std::size_t push_index(std::size_t i) {
        const std::size_t mark = steps_.size();
        if (mark > 0) steps_.push_back(',');
        steps_.append("{\"index\":");
        append_int(steps_, i);
        steps_.append(",\"kind\":\"index\"}");
        indices_.push_back(i);
        return mark;
    }
    void pop(std::size_t mark, bool index) {
        steps_.resize(mark);
        if (index) indices_.pop_back();
    }

    SnapshotText& out_;
    const WireContext& ctx_;
    core::Signature sig_;
    std::string_view prefix_;
    StringsScan* scan_;
    std::string steps_;
    std::vector<std::uint64_t> indices_;
    bool ok_ = true;
};

}  // namespace

void SnapshotText::reserve(std::size_t n) {
    if (n > capacity_) grow(n - size_);
}

void SnapshotText::grow(std::size_t more) {
    std::size_t want = capacity_ < 256 ? 256 : capacity_ * 2;
    if (want - size_ < more + 1) want = size_ + more + 1;  // room for the final NUL too
    auto* grown = static_cast<char*>(std::realloc(data_, want));
    if (grown == nullptr) throw std::bad_alloc();
    data_ = grown;
    capacity_ = want - 1;
}

char* SnapshotText::release() {
    if (data_ == nullptr) grow(0);
    data_[size_] = '\0';  // capacity_ always leaves room for it
    size_ = capacity_ = 0;
    return std::exchange(data_, nullptr);
}

std::optional<SnapshotText> snapshot_text(const SemanticContext& context, std::span<const Field> fields,
                                         core::Signature record_signature, std::uint32_t form_id, bool localized,
                                         Projection projection) {
    const std::string payload_text = schema_hash_hex(context.package().payload_sha256());
    const std::string structure_text = structure_hash(fields);
    const auto record = context.schema().record_index(record_signature);
    std::optional<StringsScan> scan;
    if (projection == Projection::Strings) scan.emplace(context.schema(), record_signature);

    // The last document's size on this thread is the first guess at this one's.
    thread_local std::size_t size_hint = 4096;
    SnapshotText out;
    out.reserve(size_hint + size_hint / 8);
    std::string prefix;
    bool ok = true;
    out.append("{\"fields\":[");
    bool first = true;
    for (const auto& f : fields) {
        // The field's address up to its value steps.
        prefix.assign("{\"form_id\":");
        append_int(prefix, form_id);
        prefix.append(",\"record_signature\":[");
        for (int k = 0; k < 4; ++k) {
            if (k > 0) prefix.push_back(',');
            append_int(prefix, unsigned(record_signature.bytes[k]));
        }
        prefix.append("],\"repeat_scopes\":[");
        for (std::size_t i = 0; i < f.repeat_scopes.size(); ++i) {
            if (i > 0) prefix.push_back(',');
            prefix.append("{\"occurrence\":");
            append_int(prefix, f.repeat_scopes[i].occurrence);
            prefix.append(",\"path\":");
            ok = append_string(prefix, f.repeat_scopes[i].path) && ok;
            prefix.push_back('}');
        }
        prefix.append("],\"schema_payload_sha256\":\"");
        prefix.append(payload_text);
        prefix.append("\",\"structure_hash\":\"");
        prefix.append(structure_text);
        prefix.append("\",\"subrecord_index\":");
        append_int(prefix, f.subrecord_index);
        prefix.append(",\"subrecord_path\":");
        ok = append_string(prefix, f.path.text()) && ok;
        prefix.append(",\"value_steps\":[");

        const schema::SchemaNode* node = field_node(context, record, f);
        const WireContext wc = field_wire_context(context, record, f, localized);

        FieldText w(out, wc, record_signature, prefix, scan ? &*scan : nullptr);
        const std::size_t entry = out.size();
        if (!first) out.push_back(',');
        out.append("{\"address\":");
        w.address();
        out.append(",\"effective_path\":");
        if (f.effective_path) w.text(f.effective_path->text());
        else out.append("null");
        out.append(",\"name\":");
        w.text(f.name.text());
        out.append(",\"node_id\":");
        append_int(out, f.node_id);
        out.append(",\"origin\":\"");
        out.append(wc.origin);
        out.append("\",\"path\":");
        w.text(f.path.text());
        out.append(",\"span\":{\"end\":");
        append_int(out, f.span_end);
        out.append(",\"start\":");
        append_int(out, f.span_start);
        out.append("},\"value\":");
        if (projection == Projection::Full) {
            w.value(f.value, node);
        } else if (!w.strings(f.value, node)) {
            out.resize(entry);
            continue;
        }
        out.push_back('}');
        first = false;
        ok = ok && w.ok();
    }
    out.append("],\"form_id\":");
    append_int(out, form_id);
    out.append(projection == Projection::Full ? ",\"format_version\":1,\"projection\":\"full\",\"record_signature\":"
                                              : ",\"format_version\":1,\"projection\":\"strings\",\"record_signature\":");
    ok = append_string(out, record_signature.to_string()) && ok;
    out.append(",\"schema_payload_sha256\":\"");
    out.append(payload_text);
    out.append("\",\"structure_hash\":\"");
    out.append(structure_text);
    out.append("\"}");
    size_hint = std::min<std::size_t>(out.size(), std::size_t(64) << 20);
    if (!ok) return std::nullopt;
    return out;
}

}  // namespace orvex::semantic
