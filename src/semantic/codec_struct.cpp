// Structs and optional structs: members one after the other, a member whose condition fails
// absent and taking no bytes, the optional members of an optional struct ending it where the
// bytes do.
#include <fmt/format.h>

#include "semantic/encoder.hpp"
#include "semantic/layout.hpp"
#include "semantic/view.hpp"

namespace orvex::semantic {

using schema::SchemaNode;
using NodeKind = schema::SchemaNodeKind;

// ---- Decoding ----

SemanticResult<void> RecordView::decode_struct(const std::vector<SchemaNode>& members,
                                               std::optional<std::uint32_t> optional_from, Input payload, Input input,
                                               const DecodeScope& scope, DecodeRun& run, NodeOut& out) const {
    auto& list = out.value->emplace<StructValue>(StructValue{MemberList(run.values)}).members;
    list.reserve(members.size());  // never grows below, so the members' scope span and slots stay valid
    std::uint64_t p = 0;
    bool tail = false;
    const std::uint64_t len = input.size();
    // Members start empty in place and take their borrowed texts by assignment: no value is
    // made elsewhere to be moved in and destroyed.
    const auto add = [&](const SchemaNode& member, std::uint64_t at) -> NamedValue& {
        return list.emplace_back(std::string_view(member.path), std::string_view(member.name), at, member.id);
    };
    const auto absent = [&](const SchemaNode& member) { add(member, scope.span_base + p); };
    for (std::size_t i = 0; i < members.size(); ++i) {
        const SchemaNode& member = members[i];
        if (member.condition) {
            auto applies = node_applies(member, payload, run.fields);
            if (!applies) return std::unexpected(std::move(applies.error()));
            if (!*applies) {
                absent(member);
                continue;
            }
        }
        if (p > len) return std::unexpected(decode_errors::fail(member.path, "struct cursor exceeded payload"));
        if (optional_from && i >= *optional_from) {
            bool missing = tail || p == len;
            if (!missing) {
                const auto fixed = fixed_node_size(member);
                missing = fixed && *fixed > len - p;
            }
            if (missing) {
                tail = true;
                absent(member);
                continue;
            }
        }
        const std::uint64_t start = scope.span_base + p;
        NamedValue& slot = add(member, start);
        if (const std::uint8_t width = decode_number_in_place(member, input.subspan(std::size_t(p)), slot.value, run)) {
            if (needs_finish(member, run)) {
                if (auto e = finish_value(member, slot.value, run); !e) return e;
            }
            slot.span_end = start + width;
            p += width;
            continue;
        }
        const DecodeScope inner{std::span<const NamedValue>(list.data(), list.size() - 1), scope.index_path, start,
                                scope.subrecord_index};
        NodeOut r{&slot.value};
        if (auto e = decode_into(member, payload, input.subspan(std::size_t(p)), inner, run, r, true); !e) return e;
        if (r.effective_path) slot.effective_path.emplace(SharedBytes::borrowed(*r.effective_path));
        slot.span_end = start + r.consumed;
        if (__builtin_add_overflow(p, r.consumed, &p)) return std::unexpected(decode_errors::fail(member.path, "struct cursor overflowed"));
    }
    out.consumed = p;
    return {};
}

// ---- Encoding ----

SemanticResult<void> Encoder::encode_struct(const SchemaNode& node, const std::vector<SchemaNode>& members,
                                            std::optional<std::uint32_t> optional_from, const OwnedFieldValue& value,
                                            Bytes& out, IndexPath& index_path, const Prev* prev, bool& unchanged) {
    const auto* s = value.get_if<OwnedFieldValue::Struct>();
    if (s == nullptr) return std::unexpected(encode_errors::fail(node.path, "expected a struct value"));
    if (s->members.size() != members.size()) {
        return std::unexpected(
            encode_errors::fail(node.path, fmt::format("struct expects {} fields, got {}", members.size(), s->members.size())));
    }
    // The previous members pair with the fields by position; each keeps its bytes by its span
    // when the spans tile the struct's previous bytes.
    const StructValue* before = prev != nullptr ? prev->value->get_if<StructValue>() : nullptr;
    if (before != nullptr && before->members.size() != members.size()) before = nullptr;
    const bool spanned = before != nullptr && prev->bytes && spans_tile(*before, *prev->bytes);
    unchanged = before != nullptr;
    const auto member_prev = [&](std::size_t j, const SchemaNode& field) {
        const NamedValue& m = before->members[j];
        Prev p{&m.value, std::nullopt, m.node_id == field.id, std::nullopt};
        if (m.effective_path) p.variant = m.effective_path->text();
        if (spanned) p.bytes = payload_.subspan(std::size_t(m.span_start), std::size_t(m.span_end - m.span_start));
        return p;
    };
    const bool recording = &out == top_out_;

    const std::size_t start = out.size();
    // The members encoded so far are what a callback selector below sees as its scope.
    const bool scoped = has_callback_union(node);

    FieldValue scope{StructValue{}};
    auto& so_far = scope.get_if<StructValue>()->members;
    if (scoped) so_far.reserve(members.size());
    bool tail = false;
    for (std::size_t j = 0; j < members.size(); ++j) {
        const SchemaNode& field = members[j];
        const OwnedFieldValue& member = s->members[j];
        const std::size_t mark = out.size();
        Prev p;
        if (before != nullptr) p = member_prev(j, field);
        if (optional_from && j >= *optional_from) {
            bool skip = tail;
            if (tail) {
                if (!member.is_absent()) {
                    return std::unexpected(encode_errors::fail(node.path, "optional struct fields must be absent as a trailing suffix"));
                }
            } else if (member.is_absent()) {
                // A member whose condition fails is absent without ending the struct, as decoding reads it.
                auto ok = applies(field, out);
                if (!ok) return std::unexpected(std::move(ok.error()));
                if (*ok) tail = true;
                skip = true;
            }
            if (skip) {
                unchanged = unchanged && p.identified && p.value->is_absent();
                if (recording) spans_[&member] = {mark, mark};
                continue;
            }
        }
        bool same = false;
        if (auto r = encode(field, member, out, index_path, scoped ? &scope : nullptr, before != nullptr ? &p : nullptr, &same); !r) {
            return r;
        }
        unchanged = unchanged && same;
        if (recording) spans_[&member] = {mark, out.size()};
        // Selectors of the later members read this struct's own values (an array item's, not
        // the last item's), as decoding reads them.
        if (field.kind.kind() == NodeKind::Kind::Primitive && upkeep_) {
            (void)fields();
            collect_owned_expression_field_values(field, member, *fields_);
        }
        if (!scoped) continue;
        FieldValue handler;
        if (field.kind.kind() == NodeKind::Kind::Union) {
            handler = FieldValue::from_bytes(SharedBytes::copy_of(std::span<const std::uint8_t>(out).subspan(mark)));
        } else {
            auto hv = handler_value(field, member);
            if (!hv) return std::unexpected(std::move(hv.error()));
            handler = std::move(*hv);
        }
        so_far.push_back(NamedValue{SharedBytes::borrowed(field.path), SharedBytes::borrowed(field.name),
                                              std::nullopt, std::move(handler), mark - start, out.size() - start,
                                              field.id});
    }
    return {};
}

}  // namespace orvex::semantic
