// The after-set passes: the per-node pass over a value about to be written, whose handlers may
// replace values and ask for mutations inside the value, and the record-level pass over the
// transaction copies once the edited subrecord is written.
#include <algorithm>

#include <fmt/format.h>

#include "edit/editor.hpp"
#include "edit/encoder.hpp"
#include "edit/value_equality.hpp"

namespace orvex::edit {

namespace {

using schema::SchemaNode;
using K = schema::SchemaNodeKind;
using semantic::HandlerMutation;
using semantic::HandlerOutput;
using semantic::RepeatScope;
using M = HandlerMutation;

using schema::callback_ids::kAfterSet;

// The path lies strictly below the container's.
bool lies_below(std::string_view path, std::string_view container) noexcept {
    // The size check rules out the container's own path, so a path equal to `container` is not
    // below it; for example "A/B" is below "A" and "A" is not below "A".
    return path.size() > container.size() && path_lies_inside(path, container);
}

// Plain and optional structs both yield their field list; every other kind yields null, and the
// walks then treat the value as something other than a struct.
const std::vector<SchemaNode>* struct_fields(const SchemaNode& node) noexcept {
    if (const auto* s = node.kind.get_if<K::Struct>()) return &s->fields;
    if (const auto* o = node.kind.get_if<K::OptionalStruct>()) return &o->fields;
    return nullptr;
}

// Raw bytes given for such a node are its value as they stand; bytes given for any other payload
// node are decoded first.
bool is_byte_string(const SchemaNode& node) noexcept {
    const auto* p = node.kind.get_if<K::Primitive>();
    return p != nullptr && p->primitive.kind() == schema::PrimitiveType::Kind::Bytes;
}

// Subrecord, compressed and terminated nodes each wrap one child that holds the same value, so the
// walks descend into it without changing the value.
const SchemaNode* single_child(const SchemaNode& node) noexcept {
    if (const auto* s = node.kind.get_if<K::Subrecord>()) return s->payload.operator->();
    if (const auto* c = node.kind.get_if<K::Compressed>()) return c->child.operator->();
    if (const auto* t = node.kind.get_if<K::Terminated>()) return t->child.operator->();
    return nullptr;
}

// The `counter`-th place with the path inside a decoded value whose node has path `here`.
const FieldValue* decoded_place(const FieldValue& value, std::string_view here, std::string_view path,
                                std::uint64_t& counter) {
    // `counter` counts matches down in walk order and is shared by reference across branches. With
    // occurrence 2, the first two places with the path only decrement it, and the third is
    // returned.
    if (here == path) {
        if (counter == 0) return &value;
        --counter;
        return nullptr;
    }
    // Prunes subtrees that cannot hold the path, so their places are not counted.
    if (!lies_below(path, here)) return nullptr;
    if (const auto* s = value.get_if<semantic::StructValue>()) {
        for (const auto& m : s->members) {
            const std::string_view member = m.path.text();
            // Members whose path is not a prefix of the target cannot contain it.
            if (!path_lies_inside(path, member)) continue;
            if (const FieldValue* hit = decoded_place(m.value, member, path, counter)) return hit;
        }
        return nullptr;
    }
    if (const auto* a = value.get_if<semantic::ArrayValue>()) {
        // Every element carries the same node path, so only the counter tells elements apart.
        const std::string element = std::string(here) + "/element";
        for (const auto& item : a->elements) {
            if (const FieldValue* hit = decoded_place(item, element, path, counter)) return hit;
        }
    }
    return nullptr;
}

}  // namespace

// Used to decide whether the pass must build expression field values for a node: any after-set
// binding at or below the path may read them.
bool RecordEditor::has_after_set_binding_inside(std::string_view path) const {
    const auto bindings = context_.index().bindings_with_id(kAfterSet);
    return std::any_of(bindings.begin(), bindings.end(),
                       [&](const schema::CallbackBinding* b) { return path_lies_inside(b->path, path); });
}

namespace {

// Mutation kinds without an `occurrence` member count as occurrence 0; the `requires` check is
// resolved at compile time for each alternative.
std::uint64_t occurrence_of(const HandlerMutation& m) {
    std::uint64_t occurrence = 0;
    std::visit(
        [&](const auto& v) {
            if constexpr (requires { v.occurrence; }) occurrence = v.occurrence;
        },
        m.value);
    return occurrence;
}

}  // namespace

// ---- The per-node pass ----

// What the whole pass shares: the expression field values (made once), the subrecord index, the
// whole value being walked, and an encoder that made its union choices over that value.
struct RecordEditor::AfterSetPass {
    // The pass's own map: a struct's values are laid over it when the walk enters the struct, so
    // that what is read relative to an array item is that item's.
    schema::ExpressionFieldMap& fields;
    bool reads_fields;  // false: nothing in the pass reads `fields`, which stays empty
    // Passed unchanged to every encoder and handler invocation in the pass.
    std::optional<std::size_t> subrecord_index;
    // The node of the whole value, which every fresh encoder is primed over.
    const SchemaNode& top;
    // A reference to the value being walked; the slots the walk edits lie inside it, so an encoder
    // primed later sees what the handlers have changed so far.
    OwnedFieldValue& value;
    // Primed once at the start and never re-primed; the walk uses it only to pick union variants.
    Encoder& chooser;
};

namespace {

// Makes the encoder choose every union of the pass's whole value as encoding would, with what
// precedes and follows each union in view, so that the walks below find the same variants.
void prime(Encoder& encoder, const SchemaNode& top, const OwnedFieldValue& value) {
    // Encoding is run only for its union choices; its result is discarded.
    encoder.overlay(top, value);
    (void)encoder.encode_top(top, value);  // a value its handlers have yet to mend may not encode
}

}  // namespace

// Builds the shared pass state, walks the value bottom-up, then returns the settled value with the
// mutations that did not land inside it.
SemanticResult<AfterSetTree> RecordEditor::apply_after_set_tree(const SchemaNode& node, OwnedFieldValue value,
                                                                const FieldValue* previous,
                                                                std::optional<std::size_t> subrecord_index) const {
    std::optional<RawPayload> raw;
    std::optional<OwnedFieldValue> raw_value;
    // Bytes given for a node that is not a byte string are decoded, so the handlers see the value
    // the bytes hold. A decode failure fails the whole edit.
    if (auto* bytes = value.get_if<std::vector<std::uint8_t>>(); bytes != nullptr && !is_byte_string(node)) {
        auto decoded = decode_raw_payload(node, *bytes, subrecord_index);
        if (!decoded) return std::unexpected(std::move(decoded.error()));
        // This decoded value is kept to check afterwards whether the handlers left it alone.
        raw_value.emplace(semantic::handler_to_owned_value(decoded->to_handler_value()));
        raw.emplace(RawPayload{std::move(*bytes), std::move(*decoded)});
        // The walk works on a copy of the decoded value, so `raw_value` stays as decoded.
        value = *raw_value;
    }
    // The field values are made from the whole value cache only for a value whose encoding or
    // after-set handlers may read them; otherwise nothing in the pass looks at them.
    const bool reads_fields = reads_expression_fields(node) || has_after_set_binding_inside(node.path);
    schema::ExpressionFieldMap fields;
    if (reads_fields) {
        // Starts from the record's field values, then overlays those of this value.
        fields = expression_field_values();
        collect_owned_expression_field_values(node, value, fields);
    }
    Encoder chooser(*this, fields, subrecord_index, record_);
    prime(chooser, node, value);
    // The pass is const, but it holds `fields` and `value` by reference, so the walk can still
    // update them.
    const AfterSetPass pass{fields, reads_fields, subrecord_index, node, value, chooser};
    PendingList pending;
    if (auto r = apply_after_set_tree_with_fields(node, value, previous, pass, pending); !r) {
        return std::unexpected(std::move(r.error()));
    }
    // Only the mutation of each pending entry is returned; its origin path was needed only inside
    // the pass.
    AfterSetTree out{std::move(value), {}, std::nullopt};
    out.mutations.reserve(pending.size());
    for (auto& p : pending) out.mutations.push_back(std::move(p.mutation));
    // The given bytes survive only if the handlers left the value equal to what they decoded to.
    // Otherwise the bytes are dropped and the settled value is encoded.
    if (raw && owned_values_equal(out.value, *raw_value)) out.raw = std::move(raw);
    return out;
}

// Decodes against a read-only record made from a copy of the record being edited. The given scope
// takes the subrecord index, or 0 when there is none.
SemanticResult<FieldValue> RecordEditor::decode_raw_payload(const SchemaNode& node, std::span<const std::uint8_t> bytes,
                                                            std::optional<std::size_t> subrecord_index) const {
    const core::Record copy = core::Record::from_writable(record_);
    auto view = semantic::RecordView::create(context_, copy, localized_);
    if (!view) return std::unexpected(std::move(view.error()));
    semantic::DecodeRun run;
    const semantic::DecodeScope scope{{}, {}, 0, subrecord_index.value_or(0)};
    auto decoded = view->decode_node(node, bytes, bytes, scope, run);
    if (!decoded) return std::unexpected(std::move(decoded.error()));
    // A decode that stops short of the end fails. A result that claims more than was given reports
    // 0 bytes left.
    if (decoded->consumed != bytes.size()) {
        const std::uint64_t left = decoded->consumed < bytes.size() ? bytes.size() - decoded->consumed : 0;
        return std::unexpected(SemanticError::decode_failed(node.path, fmt::format("{} payload bytes were not consumed", left)));
    }
    // Converts the result to the self-contained form the value cache holds, which `RawPayload`
    // stores.
    return std::move(decoded->value).into_record_value();
}

// Recurses into children first and runs this node's tail afterwards, so members are handled before
// their struct. Mutations collect in a local list and are appended to `out` only on success.
SemanticResult<void> RecordEditor::apply_after_set_tree_with_fields(const SchemaNode& node, OwnedFieldValue& value,
                                                                    const FieldValue* previous, const AfterSetPass& pass,
                                                                    PendingList& out) const {
    PendingList list;
    const auto* fields_of = struct_fields(node);
    if (auto* s = value.get_if<OwnedFieldValue::Struct>(); s != nullptr && fields_of != nullptr) {
        // A struct value must have exactly one member per schema field, because members are paired
        // with fields by index.
        if (fields_of->size() != s->members.size()) {
            return std::unexpected(SemanticError::encode_failed(
                node.path, fmt::format("struct expects {} fields, got {}", fields_of->size(), s->members.size())));
        }
        // Lays this struct's values over the shared map, so that expressions relative to an array
        // item read that item's.
        if (pass.reads_fields) collect_owned_expression_field_values(node, value, pass.fields);
        const auto* before = previous != nullptr ? previous->get_if<semantic::StructValue>() : nullptr;
        for (std::size_t i = 0; i < fields_of->size(); ++i) {
            // The previous member is matched by index. A missing or shorter previous struct gives
            // null, and that member's handlers then treat it as new.
            const FieldValue* member_before = before != nullptr && before->members.size() > i ? &before->members[i].value : nullptr;
            PendingList member;
            // Fetched anew each time, because the default mutations below may rewrite the struct
            // and leave earlier pointers stale.
            auto& slot = value.get_if<OwnedFieldValue::Struct>()->members[i];
            if (auto r = apply_after_set_tree_with_fields((*fields_of)[i], slot, member_before, pass, member); !r) return r;
            // Resets asked by this member that land inside the struct are applied before the next
            // member is walked, so later siblings are walked with their reset values.
            if (auto r = apply_local_default_mutations(node, value, member, previous, pass); !r) return r;
            // A reset aimed at the struct's own path would replace it with something other than a
            // struct, and the member loop could not go on.
            if (value.kind() != OwnedFieldValue::Kind::Struct) {
                return std::unexpected(SemanticError::encode_failed(node.path, "default mutation replaced a struct container"));
            }
            for (auto& p : member) list.push_back(std::move(p));
        }
    } else if (auto* a = value.get_if<OwnedFieldValue::Array>(); a != nullptr && node.kind.kind() == K::Kind::Array) {
        const SchemaNode& element = *node.kind.get_if<K::Array>()->element;
        const auto* before = previous != nullptr ? previous->get_if<semantic::ArrayValue>() : nullptr;
        for (std::size_t k = 0; k < a->elements.size(); ++k) {
            const FieldValue* item_before = before != nullptr && before->elements.size() > k ? &before->elements[k] : nullptr;
            if (auto r = apply_after_set_tree_with_fields(element, a->elements[k], item_before, pass, list); !r) return r;
        }
    } else if (const SchemaNode* child = single_child(node)) {
        if (auto r = apply_after_set_tree_with_fields(*child, value, previous, pass, list); !r) return r;
    } else if (const auto* un = node.kind.get_if<K::Union>()) {
        // A value that fits no variant yet (one that a sibling's handler is about to reset) is
        // left to the union's own bindings and to the mutations that mend it.
        if (auto chosen = pass.chooser.select_variant(node, value)) {
            if (auto r = apply_after_set_tree_with_fields(un->variants[*chosen], value, previous, pass, list); !r) return r;
        }
    }
    // Runs after every child, which makes the pass bottom-up.
    if (auto r = after_set_tail(node, value, previous, pass, list); !r) return r;
    for (auto& p : list) out.push_back(std::move(p));
    return {};
}

// Applies the mutations its children left that land inside this node, runs this node's handlers,
// then applies what they asked for inside the node. Mutations it cannot place stay in `list` for
// the containers or the record.
SemanticResult<void> RecordEditor::after_set_tail(const SchemaNode& node, OwnedFieldValue& value,
                                                  const FieldValue* previous, const AfterSetPass& pass,
                                                  PendingList& list) const {
    const auto local = [&]() -> SemanticResult<void> {
        if (auto r = apply_local_default_mutations(node, value, list, previous, pass); !r) return r;
        return apply_local_set_mutations(node, value, list, previous, pass);
    };
    if (auto r = local(); !r) return r;

    const auto bindings = context_.index().bindings(node.path, kAfterSet);
    // A node without handler bindings still gets its local mutations applied above.
    if (std::none_of(bindings.begin(), bindings.end(), [](const auto* b) { return is_handler_binding(*b); })) return {};
    // Each call primes a fresh encoder over the whole value, so the handler value reflects any
    // replacement an earlier binding made.
    const auto handler_value = [&]() {
        Encoder encoder(*this, pass.fields, pass.subrecord_index, record_);
        prime(encoder, pass.top, pass.value);
        return encoder.handler_value(node, value);
    };
    auto current = handler_value();
    if (!current) return std::unexpected(std::move(current.error()));
    // Handlers run only when the node's value differs from the previous one; a new occurrence (no
    // previous) always runs them.
    if (previous != nullptr && handler_values_equal(*current, *previous)) return {};

    bool first = true;
    for (const schema::CallbackBinding* b : bindings) {
        if (!is_handler_binding(*b)) continue;
        // A later binding sees the value as the earlier bindings left it.
        if (!first) {
            current = handler_value();
            if (!current) return std::unexpected(std::move(current.error()));
        }
        first = false;
        auto out = context_.handlers().invoke_with_records(
            *b, identity_of(record_),
            pass.subrecord_index ? std::optional<std::uint64_t>(*pass.subrecord_index) : std::nullopt,
            semantic::InvocationRecord{nullptr, &record_}, {}, nullptr, semantic::InvocationKind::AfterSet, &*current,
            previous);
        if (!out) return std::unexpected(std::move(out.error()));
        // A value answer replaces the node's value. It is conformed to the node when the encoder
        // can do so, and kept as given otherwise.
        if (auto* v = out->get_if<HandlerOutput::Value>()) {
            OwnedFieldValue answer = semantic::handler_to_owned_value(std::move(v->value));
            Encoder encoder(*this, pass.fields, pass.subrecord_index, record_);
            prime(encoder, pass.top, pass.value);
            if (auto c = encoder.conformed(node, answer)) answer = std::move(*c);
            value = std::move(answer);
        } else if (auto* ms = out->get_if<HandlerOutput::Mutations>()) {
            // Mutations are queued with this node as their origin, which `keeps_edited_sibling`
            // uses to tell a handler's own subtree from its siblings.
            for (auto& m : ms->mutations) list.push_back(PendingMutation{std::move(m), node.path});
        } else if (out->kind() != HandlerOutput::Kind::None) {
            return std::unexpected(
                SemanticError::handler_failed(std::string(kAfterSet), "after-set handler returned an invalid result"));
        }
    }
    // Applies the mutations these handlers just asked for that land inside this node.
    return local();
}

// True when a mutation should be dropped because it targets a sibling the caller's edit itself
// changed; a handler must not overwrite such a change.
bool RecordEditor::keeps_edited_sibling(const SchemaNode& node, const OwnedFieldValue& value, const FieldValue* previous,
                                        const PendingMutation& pending, std::uint64_t occurrence,
                                        const AfterSetPass& pass) const {
    const std::string_view target = pending.mutation.path;
    // Only a sibling: the handler's own node, its members and its containers are its to change.
    if (path_lies_inside(target, pending.origin) || path_lies_inside(pending.origin, target)) return false;
    if (previous == nullptr) return true;  // a new occurrence: every place holds what the caller gave
    Encoder encoder(*this, pass.fields, pass.subrecord_index, record_);
    prime(encoder, pass.top, pass.value);
    std::uint64_t counter = occurrence;
    // When the place cannot be found now, the mutation is kept, and applying it reports the
    // missing occurrence.
    auto now = encoder.nested_value(node, value, target, counter);
    if (!now || *now == nullptr) return false;  // the application reports it
    counter = occurrence;
    const FieldValue* before = decoded_place(*previous, node.path, target, counter);
    // A place that did not exist before counts as edited.
    if (before == nullptr) return true;
    // Both sides are compared as handler values. A value unchanged from before means the caller
    // did not touch the sibling, so the handler may change it.
    return !handler_values_equal(owned_leaf_to_handler_value(**now),
                                 owned_leaf_to_handler_value(semantic::handler_to_owned_value(before->to_handler_value())));
}

// Handles only resets whose path lies inside this node. Each one is erased once applied, or once
// skipped as an edited sibling; other mutations stay for later.
SemanticResult<void> RecordEditor::apply_local_default_mutations(const SchemaNode& node, OwnedFieldValue& value,
                                                                 PendingList& list, const FieldValue* previous,
                                                                 const AfterSetPass& pass) const {
    for (auto it = list.begin(); it != list.end();) {
        const HandlerMutation& m = it->mutation;
        if (m.kind() != M::Kind::ResetToDefault || !path_lies_inside(m.path, node.path)) {
            ++it;
            continue;
        }
        const std::uint64_t occurrence = std::get<M::ResetToDefault>(m.value).occurrence;
        if (!keeps_edited_sibling(node, value, previous, *it, occurrence, pass)) {
            std::uint64_t counter = occurrence;
            std::vector<std::uint64_t> index_path;
            auto found = reset_nested_value_with_fields(node, value, m.path, counter, index_path, pass);
            if (!found) return std::unexpected(std::move(found.error()));
            // No place with the path at that occurrence inside this node fails the edit.
            if (!*found) return std::unexpected(SemanticError::missing_occurrence(occurrence, m.path));
        }
        it = list.erase(it);
    }
    return {};
}

// Handles Assign and AssignIfEqual mutations inside this node. An Assign is dropped when it
// targets an edited sibling. An AssignIfEqual is dropped when the current value differs from its
// expected one. Both are erased from the list once handled.
SemanticResult<void> RecordEditor::apply_local_set_mutations(const SchemaNode& node, OwnedFieldValue& value,
                                                             PendingList& list, const FieldValue* previous,
                                                             const AfterSetPass& pass) const {
    for (auto it = list.begin(); it != list.end();) {
        HandlerMutation& m = it->mutation;
        const bool assign = m.kind() == M::Kind::Assign;
        if ((!assign && m.kind() != M::Kind::AssignIfEqual) || !path_lies_inside(m.path, node.path)) {
            ++it;
            continue;
        }
        const std::uint64_t occurrence = occurrence_of(m);
        // The target's schema node is looked up only to conform the replacement to it.
        auto target = find_node(m.path);
        if (!target) return std::unexpected(std::move(target.error()));
        std::optional<OwnedFieldValue> replacement;
        if (assign) {
            if (keeps_edited_sibling(node, value, previous, *it, occurrence, pass)) {
                it = list.erase(it);
                continue;
            }
            replacement.emplace(std::move(std::get<M::Assign>(m.value).value));
        } else {
            auto& a = std::get<M::AssignIfEqual>(m.value);
            // The field values anew, with the value as the handlers left it.
            Encoder encoder(*this, &cache_, pass.subrecord_index, record_);
            prime(encoder, pass.top, pass.value);
            std::uint64_t counter = occurrence;
            auto current = encoder.nested_value(node, value, m.path, counter);
            if (!current) return std::unexpected(std::move(current.error()));
            if (*current == nullptr) return std::unexpected(SemanticError::missing_occurrence(occurrence, m.path));
            // A mismatch drops the mutation silently rather than failing the edit.
            if (!owned_values_equal(**current, a.expected)) {
                it = list.erase(it);
                continue;
            }
            replacement.emplace(std::move(a.value));
        }
        {
            Encoder encoder(*this, pass.fields, pass.subrecord_index, record_);
            prime(encoder, pass.top, pass.value);
            // The replacement is conformed when possible and written as given otherwise.
            if (auto c = encoder.conformed(**target, *replacement)) replacement = std::move(*c);
        }
        std::uint64_t counter = occurrence;
        auto written = set_nested_value(node, value, m.path, counter, replacement);
        if (!written) return std::unexpected(std::move(written.error()));
        // A missing occurrence is an error here, just as for resets.
        if (!*written) return std::unexpected(SemanticError::missing_occurrence(occurrence, m.path));
        it = list.erase(it);
    }
    return {};
}

// Counts occurrences the same way `decoded_place` does, but over the owned value and in place.
// `index_path` holds the array indices on the way down, so the default is computed for that exact
// position.
SemanticResult<bool> RecordEditor::reset_nested_value_with_fields(const SchemaNode& node, OwnedFieldValue& value,
                                                                  std::string_view path, std::uint64_t& counter,
                                                                  std::vector<std::uint64_t>& index_path,
                                                                  const AfterSetPass& pass) const {
    if (node.path == path) {
        if (counter > 0) {
            --counter;
            return false;
        }
        // The default may depend on the expression fields and on the array position recorded in
        // `index_path`.
        auto fresh = default_value_for_node_at(node, pass.fields, index_path, record_, pass.subrecord_index);
        if (!fresh) return std::unexpected(std::move(fresh.error()));
        value = std::move(*fresh);
        return true;
    }
    if (!lies_below(path, node.path)) return false;
    const auto* fields_of = struct_fields(node);
    if (auto* s = value.get_if<OwnedFieldValue::Struct>(); s != nullptr && fields_of != nullptr) {
        // Overlaid on every entry into the struct, whether or not the pass reads fields.
        collect_owned_expression_field_values(node, value, pass.fields);
        for (std::size_t i = 0; i < fields_of->size() && i < s->members.size(); ++i) {
            auto r = reset_nested_value_with_fields((*fields_of)[i], s->members[i], path, counter, index_path, pass);
            // Stops at the first error or at the reset itself.
            if (!r || *r) return r;
        }
        return false;
    }
    if (auto* a = value.get_if<OwnedFieldValue::Array>(); a != nullptr && node.kind.kind() == K::Kind::Array) {
        for (std::size_t k = 0; k < a->elements.size(); ++k) {
            index_path.push_back(k);
            auto r = reset_nested_value_with_fields(*node.kind.get_if<K::Array>()->element, a->elements[k], path, counter,
                                                    index_path, pass);
            index_path.pop_back();
            if (!r || *r) return r;
        }
        return false;
    }
    if (const SchemaNode* child = single_child(node)) {
        return reset_nested_value_with_fields(*child, value, path, counter, index_path, pass);
    }
    // Unlike the walk, failing to choose a variant is an error here. The encoder is primed anew so
    // that it chooses over the value as it now stands.
    if (const auto* un = node.kind.get_if<K::Union>()) {
        Encoder encoder(*this, pass.fields, pass.subrecord_index, record_);
        prime(encoder, pass.top, pass.value);
        auto chosen = encoder.select_variant(node, value);
        if (!chosen) return std::unexpected(std::move(chosen.error()));
        return reset_nested_value_with_fields(un->variants[*chosen], value, path, counter, index_path, pass);
    }
    return false;
}

// ---- The record-level pass ----

bool RecordEditor::record_after_set_applies(const schema::CallbackBinding& binding, std::string_view signature,
                                            const ChangedField& changed) noexcept {
    // A binding applies when it sits at the record itself, named by the signature, or when the
    // changed subrecord's path lies inside the binding's path, that is, at the subrecord or any
    // node above it.
    return binding.path == signature || path_lies_inside(changed.path, binding.path);
}

bool RecordEditor::has_record_after_set(const ChangedField& changed) const {
    const std::string signature = record_.signature.to_string();
    const auto bindings = context_.index().bindings_with_id(kAfterSet);
    return std::any_of(bindings.begin(), bindings.end(), [&](const schema::CallbackBinding* b) {
        return record_after_set_applies(*b, signature, changed);
    });
}

// Runs each applicable record-level binding in index order over the transaction copy. Each binding
// sees the record as the mutations of earlier bindings left it.
SemanticResult<void> RecordEditor::apply_after_set_callbacks(EditCopy& copy, const ChangedField& changed) const {
    const std::string signature = copy.record.signature.to_string();
    for (const schema::CallbackBinding* b : context_.index().bindings_with_id(kAfterSet)) {
        if (!record_after_set_applies(*b, signature, changed)) continue;
        if (!is_handler_binding(*b)) {
            return std::unexpected(SemanticError::handler_failed(std::string(kAfterSet),
                                                                 "record-level after-set callback is not executable"));
        }
        // A binding inside one of the changed subrecord's repetitions sees that repetition only;
        // a repeat scope stands for the sequence it repeats.
        std::optional<std::size_t> depth;
        std::size_t length = 0;
        // Picks the longest repeat-scope path containing the binding; among scopes of equal
        // length, the later one wins because of `>=`.
        for (std::size_t d = 0; d < changed.repeat_scopes.size(); ++d) {
            const std::string_view p = scope_path(changed.repeat_scopes[d]);
            if (path_lies_inside(b->path, p) && (!depth || p.size() >= length)) {
                depth = d;
                length = p.size();
            }
        }
        // The chain up to and including the chosen scope; no match leaves it empty, and the
        // handler then sees the whole record.
        const ScopeChain scope = depth ? ScopeChain(changed.repeat_scopes).first(*depth + 1) : ScopeChain();
        core::WritableRecord scoped;
        std::vector<std::size_t> members;  // indices of the scope record's subrecords in the copy
        if (!scope.empty()) {
            auto match = grammar_for(copy.record);
            if (!match) return std::unexpected(std::move(match.error()));
            scoped.signature = copy.record.signature;
            scoped.flags = copy.record.flags;
            scoped.form_id = copy.record.form_id;
            scoped.form_version = copy.record.form_version;
            // Bounded by both lengths, so a grammar match with fewer scope entries than subrecords
            // cannot be overrun.
            const std::size_t n = std::min(copy.record.subrecords.size(), match->repeat_scopes.size());
            for (std::size_t i = 0; i < n; ++i) {
                const auto& scopes = match->repeat_scopes[i];
                // A subrecord belongs to the repetition when its scope chain starts with the
                // chosen chain.
                if (scopes.size() < scope.size() || !std::equal(scope.begin(), scope.end(), scopes.begin())) continue;
                scoped.subrecords.push_back(copy.record.subrecords[i]);
                members.push_back(i);
            }
        }
        // Handlers only read the record they are given, so the copy itself stands for its copy.
        const core::WritableRecord& given = !scope.empty() ? scoped : copy.record;

        const FieldValue* value = nullptr;
        const FieldValue* previous = nullptr;
        std::optional<std::uint64_t> index;
        // Only a binding at the changed path itself receives values and an index; bindings above
        // it get null for both.
        if (b->path == changed.path) {
            // The previous value comes from the editor's own cache, which still holds the record
            // as it was before the transaction; an insert has none.
            if (changed.edit != ChangedField::Edit::Insert) previous = cache_.find(changed.path, changed.occurrence);
            if (changed.edit != ChangedField::Edit::Remove) {
                value = copy.cache.find(changed.path, changed.occurrence);
                auto full = assigned_subrecord_index(copy.record, changed.path, changed.occurrence);
                if (!full) return std::unexpected(std::move(full.error()));
                index = *full;
                if (!scope.empty()) {
                    // The changed subrecord's own position in the scope record.
                    const auto at = std::find(members.begin(), members.end(), *full);
                    // When the changed subrecord is not among the scope's members, the index falls
                    // back to the first occurrence of its path within the scope record.
                    if (at == members.end()) {
                        auto first = assigned_subrecord_index(given, changed.path, 0);
                        if (!first) return std::unexpected(std::move(first.error()));
                        index = *first;
                    } else {
                        index = static_cast<std::uint64_t>(at - members.begin());
                    }
                }
            }
        }

        auto out = context_.handlers().invoke_with_records(*b, identity_of(given), index,
                                                          semantic::InvocationRecord{nullptr, &given}, {}, nullptr,
                                                          semantic::InvocationKind::AfterSet, value, previous);
        if (!out) return std::unexpected(std::move(out.error()));
        switch (out->kind()) {
            case HandlerOutput::Kind::None:
                break;
            case HandlerOutput::Kind::Mutations: {
                auto& list = out->get_if<HandlerOutput::Mutations>()->mutations;
                // Without a scope, all mutations are applied together. Inside a scope, each is
                // applied within the repetition, in order.
                if (scope.empty()) {
                    if (auto r = apply_mutations_with_values(copy, std::move(list)); !r) return r;
                    break;
                }
                for (auto& m : list) {
                    if (auto r = apply_mutation_in_scope(copy, scope, std::move(m)); !r) return r;
                }
                break;
            }
            // This answer cannot be carried out by a single record's edit, so it fails the edit.
            case HandlerOutput::Kind::SortInfoGroup:
                return std::unexpected(SemanticError::handler_failed(
                    "edit.sort_info_group", "INFO group sorting requires a plugin-level edit transaction"));
            default:
                return std::unexpected(SemanticError::handler_failed(
                    std::string(kAfterSet), "record-level after-set callback returned an invalid result"));
        }
    }
    return {};
}

}  // namespace orvex::edit
