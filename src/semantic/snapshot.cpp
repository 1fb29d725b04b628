#include "semantic/snapshot.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <new>
#include <unordered_map>

#include "core/thread_scratch.hpp"
#include "io/thread_memory.hpp"
#include "semantic/wire.hpp"
#include "text/utf8.hpp"

namespace orvex::semantic {

namespace {

using NodeKind = schema::SchemaNodeKind;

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

const schema::SchemaNode* element_node(const schema::SchemaNode* selected) {
    if (selected == nullptr) return nullptr;
    const auto* a = selected->kind.get_if<NodeKind::Array>();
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
        if (const auto* s = node.kind.get_if<NodeKind::Sequence>()) return any(s->children, depth);
        if (const auto* u = node.kind.get_if<NodeKind::Unordered>()) return any(u->children, depth);
        if (const auto* c = node.kind.get_if<NodeKind::Choice>()) return any(c->alternatives, depth);
        if (const auto* st = node.kind.get_if<NodeKind::Struct>()) return any(st->fields, depth);
        if (const auto* o = node.kind.get_if<NodeKind::OptionalStruct>()) return any(o->fields, depth);
        if (const auto* sc = node.kind.get_if<NodeKind::SelectedChoice>()) return any(sc->alternatives, depth);
        if (const auto* un = node.kind.get_if<NodeKind::Union>()) return any(un->variants, depth);
        if (node.kind.get_if<NodeKind::Primitive>()) return is_translatable(node);
        if (node.kind.get_if<NodeKind::Custom>()) return true;
        if (const auto* r = node.kind.get_if<NodeKind::Reference>()) {
            const auto* target = find_record_node(registry_, sig_, r->target);
            return target == nullptr ? true : step(*target, depth);
        }
        if (const auto* rp = node.kind.get_if<NodeKind::Repeat>()) return step(*rp->child, depth);
        if (const auto* sr = node.kind.get_if<NodeKind::Subrecord>()) return step(*sr->payload, depth);
        if (const auto* ar = node.kind.get_if<NodeKind::Array>()) return step(*ar->element, depth);
        if (const auto* cp = node.kind.get_if<NodeKind::Compressed>()) return step(*cp->child, depth);
        if (const auto* t = node.kind.get_if<NodeKind::Terminated>()) return step(*t->child, depth);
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
        if (n->kind.get_if<NodeKind::Reference>()) return n;  // a reference that does not resolve
        if (!n->kind.get_if<NodeKind::Union>()) return n;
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

bool can_contain_strings(const schema::SchemaRegistry& registry, core::Signature record_signature,
                         const schema::SchemaNode& node, std::size_t depth) {
    StringsScan scan(registry, record_signature);
    return scan.can_contain(node, depth);
}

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

namespace {

// The node a field's value was decoded by, if the package defines the record.
const schema::SchemaNode* field_node(const SemanticContext& context, std::optional<std::size_t> record, const Field& f) {
    if (!record) return nullptr;
    return f.effective_path ? context.index().node(*record, f.effective_path->text())
                            : context.index().node(*record, f.path.text(), f.node_id);
}


}  // namespace


// ----- The snapshot written straight as text ------------------------------------------------
//
// The document is written in the JSON writer's form (keys in byte order): each field's address
// up to its value steps is written once and copied into every value of the field, followed by
// the steps of the value at hand.

namespace {

const char* encoding_name(InlineEncoding e) {
    return e == InlineEncoding::Utf8 ? "utf8" : e == InlineEncoding::PreferUtf8 ? "prefer_utf8" : "windows_1252";
}

// A text that is a node's path or name, from the context's escaped texts when it can be.
void write_node_text(JsonText& to, const ContextIndex* index, std::uint32_t id, std::string_view s) {
    const std::string_view json = index != nullptr ? index->node_text_json(id, s) : std::string_view{};
    if (!json.empty()) to.append(json);
    else to.string(s);
}

// The keys of a field or member entry from "effective_path" up to the span's end (of node `id`,
// its `path`, `name` and effective path, in a field of `origin`).
void write_entry_keys(JsonText& to, const ContextIndex* index, std::uint32_t id, std::string_view path,
                      std::string_view name, const std::optional<SharedBytes>& effective_path, std::string_view origin) {
    to.append(",\"effective_path\":");
    if (effective_path) to.string(effective_path->text());
    else to.append("null");
    to.append(",\"name\":");
    write_node_text(to, index, id, name);
    to.append(",\"node_id\":");
    to.integer(id);
    // The origin texts are plain lower-case words.
    to.append(",\"origin\":\"");
    to.append(origin);
    to.append("\",\"path\":");
    write_node_text(to, index, id, path);
    to.append(",\"span\":{\"end\":");
}

// Texts that, within one field, depend on a few keys alone (a node, a member's texts): the
// texts written for the first few keys are kept and copied for later values with the same key
// (the items of an array and their members), where the thread's NodeTexts do not answer. A text refused for not being UTF-8 is not kept, so
// that it is written anew and the refusal stays where it is first made.
class KnownTexts {
public:
    // Pointers, sizes and numbers; texts by their address and size, which within one field
    // name the same bytes.
    using Key = std::array<std::uintptr_t, 7>;

    // `room` holds the kept texts (it may hold others' too): it is appended to, never cut.
    explicit KnownTexts(std::string& room) : room_(room) {}

    // The text kept for `key` (valid until the next one is kept); empty when there is none.
    std::string_view find(const Key& key) const {
        for (std::size_t i = 0; i < count_; ++i) {
            if (same(entries_[i].key, key)) return {room_.data() + entries_[i].at, entries_[i].size};
        }
        return {};
    }
    // Keeps what `out` holds from `from` on for `key`, while there is room for another key.
    void keep(const JsonText& out, std::size_t from, const Key& key) {
        const std::string_view text = out.view().substr(from);
        if (count_ == entries_.size() || out.error() != nullptr || text.empty()) return;
        entries_[count_++] = {key, room_.size(), text.size()};
        room_.append(text);
    }

private:
    static bool same(const Key& a, const Key& b) noexcept {
        if (a[0] != b[0]) return false;
        std::uintptr_t differ = 0;
        for (std::size_t k = 1; k < a.size(); ++k) differ |= a[k] ^ b[k];
        return differ == 0;
    }
    struct Entry {
        Key key;
        std::size_t at;  // in room_
        std::size_t size;
    };
    std::array<Entry, 16> entries_;
    std::size_t count_ = 0;
    std::string& room_;
};

// Texts that depend on a package node alone, kept by each thread across documents under the
// serial of the context index whose node texts they hold: the keys of a field or member entry
// from "effective_path" to the span's end (one without an effective path, whose path and name
// are its node's), the keys after "kind" of a value that is not translatable, a member's
// address step and a field address's subrecord path. Records of a type repeat the same members over and over, and these texts are
// most of what surrounds their values. Each table is direct-mapped by node id; the texts held
// stay within io::thread_memory::kNodeTexts (a text that does not fit is written anew each time).
class NodeTexts {
public:
    static NodeTexts& of_thread() { return io::thread_memory::ThreadLocal<NodeTexts>::get(); }

    // The keys from "effective_path" to the span's end of a member or field entry (node `node`,
    // `path` and `name`, no effective path) under `index` for a field of `origin`; empty when
    // they do not depend on the node alone.
    std::string_view head(const ContextIndex& index, std::uint32_t node, std::string_view path, std::string_view name,
                          FieldOrigin origin) {
        const Entry& e = heads_[node % kEntries];
        if (e.serial == index.serial() && e.node == node && same_bytes(e.path, path) && same_bytes(e.name, name) &&
            e.origin == origin) {
            return e.text;
        }
        return make_head(index, node, path, name, origin);
    }
    // A field address's keys from "subrecord_path" to the opening of "value_steps"; empty when
    // `path` is not the path of node `node` among the index's texts.
    std::string_view subrecord_path(const ContextIndex& index, std::uint32_t node, std::string_view path) {
        const Entry& e = subrecord_paths_[node % kEntries];
        if (e.serial == index.serial() && e.node == node && same_bytes(e.path, path)) return e.text;
        return make_by_path(subrecord_paths_, index, node, path, ",\"subrecord_path\":", ",\"value_steps\":[");
    }
    // The keys after "kind" of a value of `selected` that is not translatable; empty when the
    // node's path is not one of the index's texts.
    std::string_view tail(const ContextIndex& index, const schema::SchemaNode& selected) {
        const Entry& e = tails_[selected.id % kEntries];
        if (e.serial == index.serial() && e.node == selected.id && same_bytes(e.path, selected.path)) return e.text;
        return make_by_path(tails_, index, selected.id, selected.path, ",\"schema_path\":",
                            ",\"string_table\":null,\"translatable\":false");
    }
    // The rest of a member's value step after its index, closing the address; empty when `path`
    // is not the path of node `node` among the index's texts.
    std::string_view step(const ContextIndex& index, std::uint32_t node, std::string_view path) {
        const Entry& e = steps_[node % kEntries];
        if (e.serial == index.serial() && e.node == node && same_bytes(e.path, path)) return e.text;
        return make_by_path(steps_, index, node, path, ",\"kind\":\"field\",\"path\":", "}]}");
    }

private:
    static constexpr std::size_t kEntries = 1024;
    struct Entry {
        std::uint64_t serial = 0;  // 0: empty
        std::uint32_t node = 0;
        // The node's own texts the entry was made from, by address and size (an index answers
        // only for those), and the field's origin.
        std::string_view path;
        std::string_view name;
        FieldOrigin origin = FieldOrigin::Schema;
        std::string text;
    };
    using Table = std::array<Entry, kEntries>;

    // The very same bytes, not equal ones.
    static bool same_bytes(std::string_view a, std::string_view b) noexcept {
        return a.data() == b.data() && a.size() == b.size();
    }
    [[gnu::noinline]] std::string_view make_head(const ContextIndex& index, std::uint32_t node, std::string_view path_text,
                                                 std::string_view name_text, FieldOrigin origin) {
        // Only the index's own texts of the node, escaped once, are kept.
        if (index.node_text_json(node, name_text).empty() || index.node_text_json(node, path_text).empty()) return {};
        JsonText t;
        write_entry_keys(t, &index, node, path_text, name_text, std::nullopt, field_origin_name(origin));
        return keep(heads_[node % kEntries], index.serial(), node, path_text, name_text, origin, t.view());
    }
    // `before`, the JSON string of `path` (the path of node `node`), `after`.
    [[gnu::noinline]] std::string_view make_by_path(Table& table, const ContextIndex& index, std::uint32_t node,
                                                    std::string_view path, std::string_view before,
                                                    std::string_view after) {
        const std::string_view json = index.node_text_json(node, path);
        if (json.empty()) return {};
        return keep(table[node % kEntries], index.serial(), node, path, {}, FieldOrigin::Schema, before, json, after);
    }
    // The memory a kept text takes from the heap (none when it is stored in place).
    static std::size_t heap_bytes(const std::string& s) noexcept {
        return s.capacity() > std::string().capacity() ? s.capacity() + 1 + 16 : 0;
    }
    // Puts the text made of `pieces` in entry `e`, in the room the entry's text already has where
    // it is enough: once each entry has held its longest text, keeping takes no memory, and the
    // heap is left as it is from one document to the next. The kept text, or empty when it is not
    // kept (it would not stay within the budget; the entry is then empty).
    template <class... Pieces>
    std::string_view keep(Entry& e, std::uint64_t serial, std::uint32_t node, std::string_view path,
                          std::string_view name, FieldOrigin origin, Pieces... pieces) {
        e.serial = 0;  // empty while its text changes
        const std::size_t had = heap_bytes(e.text);
        const std::size_t n = (pieces.size() + ...);
        if (n > e.text.capacity()) {
            if (held_ - had + n + 1 + 16 > io::thread_memory::kNodeTexts) return {};
            std::string room;  // the old text goes: nothing of it is copied
            room.reserve(n);
            e.text.swap(room);
        }
        e.text.clear();
        (e.text.append(pieces), ...);
        held_ = held_ - had + heap_bytes(e.text);
        e.node = node;
        e.path = path;
        e.name = name;
        e.origin = origin;
        e.serial = serial;
        return e.text;
    }

    Table heads_;
    Table tails_;
    Table steps_;
    Table subrecord_paths_;
    std::size_t held_ = 0;  // heap bytes of the kept texts
};
static_assert(sizeof(NodeTexts) <= io::thread_memory::kNodeTextTables);

// Without union selections the node that decodes a value depends on the value's node alone
// (within one record): the last few answers, by node.
class SelectedNodes {
public:
    const schema::SchemaNode* find(const schema::SchemaNode& node) {
        const Selected& s = at(node);
        return s.from == &node ? s.node : nullptr;
    }
    void keep(const schema::SchemaNode& node, const schema::SchemaNode* selected) { at(node) = {&node, selected}; }

private:
    struct Selected {
        const schema::SchemaNode* from = nullptr;
        const schema::SchemaNode* node = nullptr;
    };
    Selected& at(const schema::SchemaNode& node) {
        return nodes_[(reinterpret_cast<std::uintptr_t>(&node) / sizeof(schema::SchemaNode)) % nodes_.size()];
    }
    std::array<Selected, 16> nodes_{};
};

// Writes the values of one field.
class FieldText {
public:
    // `address` holds the field's address, its steps empty from `steps_at` on.
    // `room` holds the texts kept while the field is written; `selected` the nodes selected in
    // the record so far.
    FieldText(JsonText& out, const WireContext& ctx, FieldOrigin origin, core::Signature sig, JsonText& address,
              std::size_t steps_at, StringsScan* scan, std::string& room, SelectedNodes& selected)
        : out_(out), ctx_(ctx), origin_(origin), sig_(sig), address_(address), steps_at_(steps_at), scan_(scan),
          selected_(selected), tails_(room), heads_(room) {
        room.clear();
    }

    void address() { out_.append(address_); }

    void value(const FieldValue& v, const schema::SchemaNode* node) {
        const schema::SchemaNode* selected = node ? select(*node) : nullptr;
        if (integer_value(v, selected)) return;
        const bool translatable = selected != nullptr && is_translatable(*selected);
        out_.append("{\"address\":");
        address();
        using VK = FieldValue::Kind;
        switch (v.kind()) {
            case VK::Int:
                common("int", selected, translatable);
                out_.append(",\"value\":");
                out_.integer(*v.get_if<std::int64_t>());
                break;
            case VK::Uint:
                common("uint", selected, translatable);
                out_.append(",\"value\":");
                out_.integer(*v.get_if<std::uint64_t>());
                break;
            case VK::Float:
                common("float", selected, translatable);
                out_.append(",\"value\":");
                out_.number(*v.get_if<double>());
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
                        out_.integer(unsigned(b[k]));
                    }
                    out_.push_back(']');
                }
                out_.push_back(']');
                common("form_id", selected, translatable);
                out_.append(",\"value\":");
                out_.integer(f.form_id);
                break;
            }
            case VK::Enum: {
                const auto& e = *v.get_if<EnumValue>();
                out_.append(",\"kind\":\"enum\",\"names\":[");
                if (e.name) text(e.name->text());
                out_.push_back(']');
                tail(selected, translatable);
                out_.append(",\"value\":");
                out_.integer(e.value);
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
                out_.integer(f.bits);
                break;
            }
            case VK::Bytes: {
                common("bytes", selected, translatable);
                out_.append(",\"value\":[");
                bool first = true;
                for (auto b : v.get_if<BytesValue>()->bytes.bytes()) {
                    if (!first) out_.push_back(',');
                    first = false;
                    out_.integer(unsigned(b));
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
                    const std::size_t mark = push_field(i, m);
                    if (!integer_member(m)) {
                        member_head(m);
                        value(m.value, member_node(m));
                        out_.push_back('}');
                    }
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
        const schema::SchemaNode* selected = node ? select(*node) : nullptr;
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
                const std::size_t mark = push_field(i, m);
                member_head(m);
                if (strings(m.value, member_node(m))) {
                    out_.push_back('}');
                    kept = true;
                } else {
                    out_.truncate(entry);
                }
                pop(mark, false);
            }
            if (!kept) {
                out_.truncate(start);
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
                else out_.truncate(item);
                pop(mark, true);
            }
            if (!kept) {
                out_.truncate(start);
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

    void node_text(JsonText& to, std::uint32_t id, std::string_view s) const { write_node_text(to, ctx_.index, id, s); }

    void text(std::string_view s) {
        out_.string(s);
    }

private:
    // The key of the keys of a member's entry that depend on the member's texts alone (from
    // "effective_path" to the span's end).
    static KnownTexts::Key head_key(const NamedValue& m) {
        const auto at_of = [](const SharedBytes& t) { return reinterpret_cast<std::uintptr_t>(t.data()); };
        const SharedBytes* effective = m.effective_path ? &*m.effective_path : nullptr;
        return {at_of(m.path),
                m.path.size(),
                at_of(m.name),
                m.name.size(),
                effective ? at_of(*effective) : 0,
                effective ? effective->size() : ~std::uintptr_t{0},
                m.node_id};
    }

    // The member keys of `m` (see member_head) when they are known; empty otherwise.
    std::string_view known_head(const NamedValue& m) {
        if (ctx_.index != nullptr && !m.effective_path) {
            const std::string_view t = node_texts_.head(*ctx_.index, m.node_id, m.path.text(), m.name.text(), origin_);
            if (!t.empty()) return t;
        }
        return heads_.find(head_key(m));
    }
    // The keys after "kind" of a value of `selected` when they are known; empty otherwise.
    std::string_view known_tail(const schema::SchemaNode* selected, bool translatable) {
        if (selected == nullptr) return ",\"schema_path\":null,\"string_table\":null,\"translatable\":false";
        if (!translatable && ctx_.index != nullptr) {
            if (const std::string_view t = node_texts_.tail(*ctx_.index, *selected); !t.empty()) return t;
        }
        return tails_.find(KnownTexts::Key{reinterpret_cast<std::uintptr_t>(selected)});
    }

    // The most common values, integers whose texts around them are known, written in one run
    // through a cursor: a value, or (with the member `m` and its known `head`) a whole member
    // entry. False, with nothing written, when the value is another or a text is not known yet.
    bool integer_value(const FieldValue& v, const schema::SchemaNode* selected, const NamedValue* m = nullptr,
                       std::string_view head = {}) {
        const auto kind = v.kind();
        if (kind != FieldValue::Kind::Int && kind != FieldValue::Kind::Uint) return false;
        if (address_.error() != nullptr) return false;
        const std::string_view tail = known_tail(selected, selected != nullptr && is_translatable(*selected));
        if (tail.empty()) return false;
        const std::string_view address = address_.view();
        auto c = out_.cursor(2 * address.size() + head.size() + tail.size() + 3 * JsonText::kIntegerRoom + 64);
        if (m != nullptr) {
            c.literal("{\"address\":");
            c.raw(address);
            c.raw(head);
            c.integer(m->span_end);
            c.literal(",\"start\":");
            c.integer(m->span_start);
            c.literal("},\"value\":");
        }
        c.literal("{\"address\":");
        c.raw(address);
        if (kind == FieldValue::Kind::Int) {
            c.literal(",\"kind\":\"int\"");
            c.raw(tail);
            c.literal(",\"value\":");
            c.integer(*v.get_if<std::int64_t>());
        } else {
            c.literal(",\"kind\":\"uint\"");
            c.raw(tail);
            c.literal(",\"value\":");
            c.integer(*v.get_if<std::uint64_t>());
        }
        c.literal("}");
        if (m != nullptr) c.literal("}");
        out_.commit(c);
        return true;
    }
    // A whole member entry holding an integer, when its texts are known (see integer_value).
    bool integer_member(const NamedValue& m) {
        const auto kind = m.value.kind();
        if (kind != FieldValue::Kind::Int && kind != FieldValue::Kind::Uint) return false;
        const std::string_view head = known_head(m);
        if (head.empty()) return false;
        const schema::SchemaNode* node = member_node(m);
        return integer_value(m.value, node ? select(*node) : nullptr, &m, head);
    }

    // The node that decodes a value of `node`. Without union selections it depends on the node
    // alone, and an array's items and a struct's members ask for the same few again and again.
    const schema::SchemaNode* select(const schema::SchemaNode& node) {
        if (!ctx_.value_selections.empty()) return selected_node(ctx_, sig_, indices_, node);
        if (const schema::SchemaNode* known = selected_.find(node)) return known;
        const schema::SchemaNode* n = selected_node(ctx_, sig_, indices_, node);
        selected_.keep(node, n);
        return n;
    }
    // "kind" and the keys after it that every value has.
    template <std::size_t N>
    [[gnu::always_inline]] void common(const char (&kind)[N], const schema::SchemaNode* selected, bool translatable) {
        out_.append(",\"kind\":\"");
        out_.append(kind, N - 1);
        out_.push_back('"');
        tail(selected, translatable);
    }
    // The keys after "kind" depend on the value's node alone within a field.
    void tail(const schema::SchemaNode* selected, bool translatable) {
        if (const std::string_view known = known_tail(selected, translatable); !known.empty()) {
            out_.append(known);
            return;
        }
        const KnownTexts::Key key{reinterpret_cast<std::uintptr_t>(selected)};
        const std::size_t at = out_.size();
        write_tail(selected, translatable);
        tails_.keep(out_, at, key);
    }
    void write_tail(const schema::SchemaNode* selected, bool translatable) {
        out_.append(",\"schema_path\":");
        if (selected) node_text(out_, selected->id, selected->path);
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
        if (selected) node_text(out_, selected->id, selected->path);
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
            const auto* p = selected.kind.get_if<NodeKind::Primitive>();
            const auto& enc = std::get<schema::primitive::String>(p->primitive.value).string.encoding;
            text(enc == "localized" ? std::string_view("windows_1252") : std::string_view(enc));
        }
    }
    // A member entry up to its value: the eight keys in order, "value" last.
    void member_head(const NamedValue& m) {
        out_.append("{\"address\":");
        address();
        // The keys from "effective_path" to the span's end depend on the member's texts alone.
        if (const std::string_view known = known_head(m); !known.empty()) {
            out_.append(known);
        } else {
            const KnownTexts::Key key = head_key(m);
            const std::size_t at = out_.size();
            member_keys(m);
            heads_.keep(out_, at, key);
        }
        out_.integer(m.span_end);
        out_.append(",\"start\":");
        out_.integer(m.span_start);
        out_.append("},\"value\":");
    }
    void member_keys(const NamedValue& m) {
        write_entry_keys(out_, ctx_.index, m.node_id, m.path.text(), m.name.text(), m.effective_path, ctx_.origin);
    }
    const schema::SchemaNode* member_node(const NamedValue& m) const {
        if (m.effective_path) {
            const auto path = m.effective_path->text();
            return ctx_.index != nullptr ? ctx_.index->node(ctx_.record, path) : find_record_node(*ctx_.registry, sig_, path);
        }
        return ctx_.index != nullptr ? ctx_.index->node(ctx_.record, m.path.text(), m.node_id)
                                     : find_record_node(*ctx_.registry, sig_, m.path.text());
    }
    std::size_t push_field(std::size_t i, const NamedValue& m) {
        const std::size_t mark = open_step();
        address_.integer(i);
        const std::string_view known =
            ctx_.index != nullptr ? node_texts_.step(*ctx_.index, m.node_id, m.path.text()) : std::string_view{};
        if (!known.empty()) {
            address_.append(known);
        } else {
            address_.append(",\"kind\":\"field\",\"path\":");
            node_text(address_, m.node_id, m.path.text());
            address_.append("}]}");
        }
        return mark;
    }
    std::size_t push_index(std::size_t i) {
        const std::size_t mark = open_step();
        address_.integer(i);
        address_.append(",\"kind\":\"index\"}]}");
        indices_.push_back(i);
        return mark;
    }
    // Opens a step in place of the address's closing "]}"; the mark to cut back to.
    std::size_t open_step() {
        const std::size_t mark = address_.size() - 2;
        address_.truncate(mark);
        if (mark > steps_at_) address_.push_back(',');
        address_.append("{\"index\":");
        return mark;
    }
    void pop(std::size_t mark, bool index) {
        address_.truncate(mark);
        address_.append("]}");
        if (index) indices_.pop_back();
    }

    JsonText& out_;
    const WireContext& ctx_;
    FieldOrigin origin_;  // the origin ctx_ names
    core::Signature sig_;
    JsonText& address_;
    std::size_t steps_at_;
    StringsScan* scan_;
    std::vector<std::uint64_t> indices_;
    SelectedNodes& selected_;
    KnownTexts tails_;  // by node
    KnownTexts heads_;  // by member
    NodeTexts& node_texts_ = NodeTexts::of_thread();
};

}  // namespace

namespace {

// An upper estimate of the text of a wire value whose address text is `address` bytes long,
// with everything below it.
std::size_t estimated_value_text(const FieldValue& v, std::size_t address) {
    // The address, "kind", "schema_path" (a path), "string_table", "translatable" and the
    // inline-encoding keys.
    std::size_t n = address + 384;
    switch (v.kind()) {
        case FieldValue::Kind::String: n += 2 * v.get_if<StringValue>()->text.size(); break;
        case FieldValue::Kind::Bytes: n += 4 * v.get_if<BytesValue>()->bytes.size(); break;
        case FieldValue::Kind::FormId: n += 20 * v.get_if<FormIdValue>()->allowed_signatures.size(); break;
        case FieldValue::Kind::Enum:
            if (const auto& e = *v.get_if<EnumValue>(); e.name) n += 2 * e.name->size();
            break;
        case FieldValue::Kind::Flags:
            for (const auto& name : v.get_if<FlagsValue>()->names) n += 2 * name.size() + 3;
            break;
        case FieldValue::Kind::Struct:
            for (const auto& m : v.get_if<StructValue>()->members) {
                // The member's own address holds a field step; its entry the address again,
                // its name, path and effective path, node id, origin and span.
                const std::size_t member_address = address + 48 + m.path.size();
                n += member_address + 192 + 2 * m.path.size() + m.name.size() +
                     (m.effective_path ? m.effective_path->size() : 0) + estimated_value_text(m.value, member_address);
            }
            break;
        case FieldValue::Kind::Array:
            for (const auto& e : v.get_if<ArrayValue>()->elements) n += 1 + estimated_value_text(e, address + 40);
            break;
        default: break;
    }
    return n;
}

// The package digest's text, under the serial of the context index it was made for.
struct PayloadDigestText {
    std::uint64_t serial = 0;
    std::string text;
};

// The working texts of one document, kept by the thread for the next one.
struct DocumentScratch {
    JsonText record_head;
    JsonText record_hashes;
    JsonText prefix;
    std::string known_room;
    // Texts that grew unusually large are not kept.
    void trim() {
        constexpr std::size_t kKeepUpTo = io::thread_memory::kDocumentScratch / 5;
        for (JsonText* t : {&record_head, &record_hashes, &prefix})
            if (t->capacity() > kKeepUpTo) *t = JsonText();
        if (known_room.capacity() > kKeepUpTo) std::string().swap(known_room);
    }
};

}  // namespace

JsonText snapshot_text(const SemanticContext& context, std::span<const Field> fields, core::Signature record_signature,
                       std::uint32_t form_id, bool localized, Projection projection) {
    // The package digest's text, made once per context on each thread.
    PayloadDigestText& payload_hex = io::thread_memory::ThreadLocal<PayloadDigestText>::get();
    if (payload_hex.serial != context.index().serial()) {
        payload_hex.text = schema_hash_hex(context.package().payload_sha256());
        payload_hex.serial = context.index().serial();
    }
    const std::string& payload_text = payload_hex.text;
    const std::string structure_text = structure_hash(fields);
    const auto record = context.schema().record_index(record_signature);
    std::optional<StringsScan> scan;
    if (projection == Projection::Strings) scan.emplace(context.schema(), record_signature);

    // The full document is reserved whole, from an estimate that is rather too large than too
    // small (by a third, typically), but no larger than the largest block the thread keeps when
    // the estimate exceeds it by less than half: such a document is then written into memory
    // already faulted in, and grows past it only when it must (a far longer one is mapped at its
    // estimate, so as not to be copied as it grows). The strings projection, which may leave out
    // nearly everything, starts from the size of the last one written on this thread.
    constinit thread_local std::size_t strings_size_hint = 4096;
    JsonText out;
    if (projection == Projection::Full) {
        std::size_t estimate = 512;
        const std::size_t prefix_estimate = 256 + payload_text.size() + structure_text.size();
        for (const auto& f : fields) {
            std::size_t address = prefix_estimate + f.path.size();
            for (const auto& r : f.repeat_scopes) address += 32 + r.path.size();
            estimate += address + 2 * f.path.size() + f.name.size() + 256 + estimated_value_text(f.value, address);
        }
        if (const std::size_t kept = io::thread_memory::largest_kept();
            kept > io::thread_memory::kLargeFrom && estimate >= kept && estimate - kept < kept / 2) {
            estimate = kept - 1;  // the text's room, its final NUL beside
        }
        out.reserve(estimate);
    } else {
        out.reserve(strings_size_hint + strings_size_hint / 8);
    }
    // Every field's address starts and goes on with the same keys of the record.
    core::ThreadScratch<DocumentScratch> scratch;
    JsonText& record_head = scratch->record_head;
    JsonText& record_hashes = scratch->record_hashes;
    JsonText& prefix = scratch->prefix;
    std::string& known_room = scratch->known_room;
    record_head.truncate(0);
    record_hashes.truncate(0);
    record_head.append("{\"form_id\":");
    record_head.integer(form_id);
    record_head.append(",\"record_signature\":[");
    for (int k = 0; k < 4; ++k) {
        if (k > 0) record_head.push_back(',');
        record_head.integer(unsigned(record_signature.bytes[k]));
    }
    record_head.append("],\"repeat_scopes\":[");
    record_hashes.append("],\"schema_payload_sha256\":\"");
    record_hashes.append(payload_text);
    record_hashes.append("\",\"structure_hash\":\"");
    record_hashes.append(structure_text);
    record_hashes.append("\",\"subrecord_index\":");

    SelectedNodes selected_nodes;
    NodeTexts& node_texts = NodeTexts::of_thread();
    out.append("{\"fields\":[");
    bool first = true;
    for (const auto& f : fields) {
        // The field's address, its value steps empty; values below the field's add theirs.
        prefix.truncate(0);
        prefix.append(record_head);
        for (std::size_t i = 0; i < f.repeat_scopes.size(); ++i) {
            if (i > 0) prefix.push_back(',');
            prefix.append("{\"occurrence\":");
            prefix.integer(f.repeat_scopes[i].occurrence);
            prefix.append(",\"path\":");
            prefix.string(f.repeat_scopes[i].path);
            prefix.push_back('}');
        }
        prefix.append(record_hashes);
        prefix.integer(f.subrecord_index);
        if (const std::string_view known = node_texts.subrecord_path(context.index(), f.node_id, f.path.text());
            !known.empty()) {
            prefix.append(known);
        } else {
            prefix.append(",\"subrecord_path\":");
            write_node_text(prefix, &context.index(), f.node_id, f.path.text());
            prefix.append(",\"value_steps\":[");
        }
        const std::size_t steps_at = prefix.size();
        prefix.append("]}");

        const schema::SchemaNode* node = field_node(context, record, f);
        const WireContext wc = field_wire_context(context, record, f, localized);

        FieldText w(out, wc, f.origin, record_signature, prefix, steps_at, scan ? &*scan : nullptr, known_room,
                    selected_nodes);
        const std::size_t entry = out.size();
        if (!first) out.push_back(',');
        out.append("{\"address\":");
        w.address();
        if (const std::string_view known =
                f.effective_path ? std::string_view{}
                                 : node_texts.head(context.index(), f.node_id, f.path.text(), f.name.text(), f.origin);
            !known.empty()) {
            out.append(known);
        } else {
            write_entry_keys(out, &context.index(), f.node_id, f.path.text(), f.name.text(), f.effective_path, wc.origin);
        }
        out.integer(f.span_end);
        out.append(",\"start\":");
        out.integer(f.span_start);
        out.append("},\"value\":");
        if (projection == Projection::Full) {
            w.value(f.value, node);
        } else if (!w.strings(f.value, node)) {
            out.truncate(entry);
            continue;
        }
        out.push_back('}');
        first = false;
    }
    out.append("],\"form_id\":");
    out.integer(form_id);
    out.append(projection == Projection::Full ? ",\"format_version\":1,\"projection\":\"full\",\"record_signature\":"
                                              : ",\"format_version\":1,\"projection\":\"strings\",\"record_signature\":");
    out.string(record_signature.to_string());
    out.append(",\"schema_payload_sha256\":\"");
    out.append(payload_text);
    out.append("\",\"structure_hash\":\"");
    out.append(structure_text);
    out.append("\"}");
    if (projection == Projection::Strings) strings_size_hint = std::min<std::size_t>(out.size(), std::size_t(64) << 20);
    return out;
}

}  // namespace orvex::semantic
