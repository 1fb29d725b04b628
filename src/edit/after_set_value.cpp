// The value pass of after_set.hpp: the handlers of a new subrecord value, node by node.
#include <algorithm>

#include <fmt/format.h>

#include "edit/after_set.hpp"
#include "edit/mutations.hpp"
#include "semantic/value_equality.hpp"

namespace orvex::edit {

namespace {

using schema::SchemaNode;
using NodeKind = schema::SchemaNodeKind;
using semantic::Encoder;
using semantic::HandlerMutation;
using semantic::HandlerOutput;
using M = HandlerMutation;

using schema::callback_ids::kAfterSet;

// The path lies strictly below the container's.
bool lies_below(std::string_view path, std::string_view container) noexcept {
    // Equal paths are excluded here, since path_lies_inside also accepts the container's own path.
    return path.size() > container.size() && path_lies_inside(path, container);
}

// The member nodes of a struct or an optional struct, indexed like the struct value's members;
// null for any other kind.
const std::vector<SchemaNode>* struct_fields(const SchemaNode& node) noexcept {
    if (const auto* s = node.kind.get_if<NodeKind::Struct>()) return &s->fields;
    if (const auto* o = node.kind.get_if<NodeKind::OptionalStruct>()) return &o->fields;
    return nullptr;
}

bool is_byte_string(const SchemaNode& node) noexcept {
    const auto* p = node.kind.get_if<NodeKind::Primitive>();
    return p != nullptr && p->primitive.kind() == schema::PrimitiveType::Kind::Bytes;
}

// Subrecord, compressed and terminated nodes wrap one child that takes the same value, so the
// walks pass the value down unchanged; null for any other kind.
const SchemaNode* single_child(const SchemaNode& node) noexcept {
    if (const auto* s = node.kind.get_if<NodeKind::Subrecord>()) return s->payload.operator->();
    if (const auto* c = node.kind.get_if<NodeKind::Compressed>()) return c->child.operator->();
    if (const auto* t = node.kind.get_if<NodeKind::Terminated>()) return t->child.operator->();
    return nullptr;
}

// The `counter`-th place with the path inside a decoded value whose node has path `here`.
const FieldValue* decoded_place(const FieldValue& value, std::string_view here, std::string_view path,
                                std::uint64_t& counter) {
    // counter holds how many matches are still to skip across the whole search. Each match at the
    // path either returns, when counter is zero, or decrements it. Example: counter 1 over an
    // array of two matching items skips the first and returns the second.
    if (here == path) {
        if (counter == 0) return &value;
        --counter;
        return nullptr;
    }
    // Only struct members whose path contains the target are searched. Array items are matched
    // under this node's path with /element appended.
    if (!lies_below(path, here)) return nullptr;
    if (const auto* s = value.get_if<semantic::StructValue>()) {
        for (const auto& m : s->members) {
            const std::string_view member = m.path.text();
            if (!path_lies_inside(path, member)) continue;
            if (const FieldValue* hit = decoded_place(m.value, member, path, counter)) return hit;
        }
        return nullptr;
    }
    if (const auto* a = value.get_if<semantic::ArrayValue>()) {
        const std::string element = std::string(here) + "/element";
        for (const auto& item : a->elements) {
            if (const FieldValue* hit = decoded_place(item, element, path, counter)) return hit;
        }
    }
    return nullptr;
}

// Whether an after-set binding lies at or inside the path.
bool has_after_set_binding_inside(const OpenRecord& open, std::string_view path) {
    // Matches a binding at the path itself or anywhere below it.
    const auto bindings = open.context.index().bindings_with_id(kAfterSet);
    return std::any_of(bindings.begin(), bindings.end(),
                       [&](const schema::CallbackBinding* b) { return path_lies_inside(b->path, path); });
}

// Makes the encoder choose every union of the pass's whole value as encoding would, with what
// precedes and follows each union in view, so that the walks below find the same variants.
void prime(Encoder& encoder, const SchemaNode& top, const OwnedFieldValue& value) {
    // The encode result is dropped; only the union choices that the overlay and encoding leave in
    // the encoder matter.
    encoder.overlay(top, value);
    (void)encoder.encode_top(top, value);  // a value its handlers have yet to mend may not encode
}

// A mutation waiting to be applied, with the path of the node whose handler returned it.
struct PendingMutation {
    HandlerMutation mutation;
    // Views the path string of the schema node whose handler returned the mutation.
    // keeps_edited_sibling uses it to tell the handler's own node, members and containers apart
    // from its siblings.
    std::string_view origin;
};
using PendingList = std::vector<PendingMutation>;

// One run of the pass over a value. What the whole pass shares: the expression field values
// (made once), the subrecord index, the whole value being walked, and an encoder that made its
// union choices over that value.
class ValuePass {
public:
    // chooser_ is built with fields_, which is declared before it and so already holds the
    // moved-in map. It is primed once, over the value as it stands at construction.
    ValuePass(const OpenRecord& open, bool reads_fields, schema::ExpressionFieldMap fields,
              std::optional<std::size_t> subrecord_index, const SchemaNode& top, OwnedFieldValue& value)
        : open_(open),
          fields_(std::move(fields)),
          reads_fields_(reads_fields),
          subrecord_index_(subrecord_index),
          top_(top),
          value_(value),
          chooser_(open.encode_scope(), fields_, subrecord_index, open.record) {
        prime(chooser_, top_, value_);
    }

    // Walks node depth first over value and runs each node's handlers after its children's.
    // Mutations that target places outside a node are passed up in out, to an enclosing node or to
    // the caller.
    [[nodiscard]] SemanticResult<void> walk(const SchemaNode& node, OwnedFieldValue& value, const FieldValue* previous, PendingList& out);

private:
    // `f` called with an encoder over the pass's field values, primed with the whole value.
    template <class F>
    auto with_primed(const F& f) const {
        // Each call builds a fresh encoder primed over value_ as it stands now, so union choices
        // follow the handlers' changes. chooser_ keeps the choices made at construction.
        Encoder encoder(open_.encode_scope(), fields_, subrecord_index_, open_.record);
        prime(encoder, top_, value_);
        return f(encoder);
    }
    [[nodiscard]] SemanticResult<void> tail(const SchemaNode& node, OwnedFieldValue& value, const FieldValue* previous, PendingList& list);
    [[nodiscard]] SemanticResult<void> apply_local_defaults(const SchemaNode& node, OwnedFieldValue& value, PendingList& list,
                                              const FieldValue* previous);
    [[nodiscard]] SemanticResult<void> apply_local_sets(const SchemaNode& node, OwnedFieldValue& value, PendingList& list,
                                          const FieldValue* previous);
    [[nodiscard]] SemanticResult<bool> reset_nested_value(const SchemaNode& node, OwnedFieldValue& value, std::string_view path,
                                            std::uint64_t& counter, std::vector<std::uint64_t>& index_path);
    // Whether a mutation that rewrites a sibling of its handler's node must leave the place alone
    // because the edit itself gave it a new value.
    bool keeps_edited_sibling(const SchemaNode& node, const OwnedFieldValue& value, const FieldValue* previous,
                              const PendingMutation& pending, std::uint64_t occurrence) const;

    const OpenRecord& open_;
    // The pass's own map: a struct's values are laid over it when the walk enters the struct, so
    // that what is read relative to an array item is that item's.
    schema::ExpressionFieldMap fields_;
    bool reads_fields_;  // false: nothing in the pass reads `fields_`, which stays empty
    // Passed to every encoder, default value and handler invocation of the pass.
    std::optional<std::size_t> subrecord_index_;
    const SchemaNode& top_;
    // Refers to the same object that walk is given at the top, so what with_primed encodes
    // includes the walk's in-place changes.
    OwnedFieldValue& value_;
    Encoder chooser_;
};

SemanticResult<void> ValuePass::walk(const SchemaNode& node, OwnedFieldValue& value, const FieldValue* previous,
                                     PendingList& out) {
    PendingList list;
    const auto* fields_of = struct_fields(node);
    if (auto* s = value.get_if<OwnedFieldValue::Struct>(); s != nullptr && fields_of != nullptr) {
        // A struct value whose member count differs from its schema is an encode error before any
        // member is walked.
        if (fields_of->size() != s->members.size()) {
            return std::unexpected(SemanticError::encode_failed(
                node.path, fmt::format("struct expects {} fields, got {}", fields_of->size(), s->members.size())));
        }
        if (reads_fields_) semantic::collect_owned_expression_field_values(node, value, fields_);
        const auto* before = previous != nullptr ? previous->get_if<semantic::StructValue>() : nullptr;
        for (std::size_t i = 0; i < fields_of->size(); ++i) {
            // Members are paired with the previous value by position. A missing or shorter
            // previous struct gives null, which marks the member as new.
            const FieldValue* member_before = before != nullptr && before->members.size() > i ? &before->members[i].value : nullptr;
            PendingList member;
            // The slot is fetched again on each turn, because a reset applied by the previous turn
            // may have replaced value and left s stale.
            auto& slot = value.get_if<OwnedFieldValue::Struct>()->members[i];
            if (auto r = walk((*fields_of)[i], slot, member_before, member); !r) return r;
            // Resets that this member's subtree returned for places inside this struct are applied
            // before the next member is walked, so later members are walked over the reset values.
            // What remains goes up in list.
            if (auto r = apply_local_defaults(node, value, member, previous); !r) return r;
            // A reset at the struct's own path could replace it with a non-struct, which would
            // break the member indexing.
            if (value.kind() != OwnedFieldValue::Kind::Struct) {
                return std::unexpected(SemanticError::encode_failed(node.path, "default mutation replaced a struct container"));
            }
            for (auto& p : member) list.push_back(std::move(p));
        }
    } else if (auto* a = value.get_if<OwnedFieldValue::Array>(); a != nullptr && node.kind.kind() == NodeKind::Kind::Array) {
        const SchemaNode& element = *node.kind.get_if<NodeKind::Array>()->element;
        const auto* before = previous != nullptr ? previous->get_if<semantic::ArrayValue>() : nullptr;
        for (std::size_t k = 0; k < a->elements.size(); ++k) {
            const FieldValue* item_before = before != nullptr && before->elements.size() > k ? &before->elements[k] : nullptr;
            // Items share list directly, so what an item leaves unapplied waits for this array
            // node's tail or a node further up.
            if (auto r = walk(element, a->elements[k], item_before, list); !r) return r;
        }
    } else if (const SchemaNode* child = single_child(node)) {
        // The wrapping node and its child walk the same value, so both nodes' handlers see it, the
        // child's first.
        if (auto r = walk(*child, value, previous, list); !r) return r;
    } else if (const auto* un = node.kind.get_if<NodeKind::Union>()) {
        // A value that fits no variant yet (one that a sibling's handler is about to reset) is
        // left to the union's own bindings and to the mutations that mend it.
        if (auto chosen = chooser_.select_variant(node, value)) {
            if (auto r = walk(un->variants[*chosen], value, previous, list); !r) return r;
        }
    }
    // This node's own handlers run after all of its children's. Whatever in list they and the
    // children left unapplied is then handed up.
    if (auto r = tail(node, value, previous, list); !r) return r;
    for (auto& p : list) out.push_back(std::move(p));
    return {};
}

// Applies the mutations gathered below that target inside this node, then runs this node's
// after-set handlers, then applies again, so mutations the handlers just returned for places
// inside the node take effect here.
SemanticResult<void> ValuePass::tail(const SchemaNode& node, OwnedFieldValue& value, const FieldValue* previous,
                                     PendingList& list) {
    const auto local = [&]() -> SemanticResult<void> {
        if (auto r = apply_local_defaults(node, value, list, previous); !r) return r;
        return apply_local_sets(node, value, list, previous);
    };
    if (auto r = local(); !r) return r;

    const auto bindings = open_.context.index().bindings(node.path, kAfterSet);
    // With no handler binding here, the value is not converted for handlers at all.
    if (std::none_of(bindings.begin(), bindings.end(), [](const auto* b) { return semantic::is_handler_binding(*b); })) {
        return {};
    }
    const auto handler_value = [&]() {
        return with_primed([&](Encoder& encoder) { return encoder.handler_value(node, value); });
    };
    auto current = handler_value();
    if (!current) return std::unexpected(std::move(current.error()));
    // If the node's handler value equals the previous one, the edit left this node unchanged and
    // none of its handlers run. With a null previous, the handlers run.
    if (previous != nullptr && semantic::handler_values_equal(*current, *previous)) return {};

    bool first = true;
    for (const schema::CallbackBinding* b : bindings) {
        if (!semantic::is_handler_binding(*b)) continue;
        // Each later handler sees the value as the handlers before it left it, converted anew.
        if (!first) {
            current = handler_value();
            if (!current) return std::unexpected(std::move(current.error()));
        }
        first = false;
        // The handler reads the open record, with current and previous as the node's new and old
        // handler values.
        auto out = open_.context.invoke(
            *b, open_.identity_of(open_.record),
            subrecord_index_ ? std::optional<std::uint64_t>(*subrecord_index_) : std::nullopt,
            semantic::InvocationRecord{nullptr, &open_.record}, {}, nullptr, semantic::InvocationKind::AfterSet,
            &*current, previous);
        if (!out) return std::unexpected(std::move(out.error()));
        if (auto* v = out->get_if<HandlerOutput::Value>()) {
            OwnedFieldValue answer = semantic::handler_to_owned_value(std::move(v->value));
            // A returned value is conformed to the node when the encoder can do so; otherwise it
            // replaces the value as returned.
            if (auto c = with_primed([&](Encoder& encoder) { return encoder.conformed(node, answer); })) {
                answer = std::move(*c);
            }
            value = std::move(answer);
        } else if (auto* ms = out->get_if<HandlerOutput::Mutations>()) {
            // Mutations are tagged with this node's path as their origin. They wait for the
            // closing local() or for an enclosing node.
            for (auto& m : ms->mutations) list.push_back(PendingMutation{std::move(m), node.path});
        } else if (out->kind() != HandlerOutput::Kind::None) {
            return std::unexpected(
                SemanticError::handler_failed(std::string(kAfterSet), "after-set handler returned an invalid result"));
        }
    }
    return local();
}

// Returns true, so the mutation is dropped, when the target place now differs from its previous
// value, which means the caller edited it. An unchanged place, or one that cannot be found now, is
// left to the mutation.
bool ValuePass::keeps_edited_sibling(const SchemaNode& node, const OwnedFieldValue& value, const FieldValue* previous,
                                     const PendingMutation& pending, std::uint64_t occurrence) const {
    const std::string_view target = pending.mutation.path;
    // Only a sibling: the handler's own node, its members and its containers are its to change.
    if (path_lies_inside(target, pending.origin) || path_lies_inside(pending.origin, target)) return false;
    if (previous == nullptr) return true;  // a new occurrence: every place holds what the caller gave
    std::uint64_t counter = occurrence;
    auto now = with_primed([&](Encoder& encoder) { return encoder.nested_value(node, value, target, counter); });
    if (!now || *now == nullptr) return false;  // the application reports it
    counter = occurrence;
    // The same occurrence count is used against the previous decoded value. A place the previous
    // value lacks counts as newly given and is kept.
    const FieldValue* before = decoded_place(*previous, node.path, target, counter);
    if (before == nullptr) return true;
    // Both sides are brought through owned and handler leaf form, so a decoded value and an owned
    // value are compared in the same form.
    return !semantic::handler_values_equal(
        semantic::owned_leaf_to_handler_value(**now),
        semantic::owned_leaf_to_handler_value(semantic::handler_to_owned_value(before->to_handler_value())));
}

// Applies, in list order, each ResetToDefault that targets inside node and removes it from list. A
// reset that would overwrite an edited sibling is removed without effect. Mutations of other
// kinds, or that target outside the node, stay in list.
SemanticResult<void> ValuePass::apply_local_defaults(const SchemaNode& node, OwnedFieldValue& value, PendingList& list,
                                                     const FieldValue* previous) {
    for (auto it = list.begin(); it != list.end();) {
        const HandlerMutation& m = it->mutation;
        if (m.kind() != M::Kind::ResetToDefault || !path_lies_inside(m.path, node.path)) {
            ++it;
            continue;
        }
        const std::uint64_t occurrence = std::get<M::ResetToDefault>(m.value).occurrence;
        if (!keeps_edited_sibling(node, value, previous, *it, occurrence)) {
            std::uint64_t counter = occurrence;
            std::vector<std::uint64_t> index_path;
            auto found = reset_nested_value(node, value, m.path, counter, index_path);
            if (!found) return std::unexpected(std::move(found.error()));
            // A reset whose occurrence is not found fails the whole pass.
            if (!*found) return std::unexpected(SemanticError::missing_occurrence(occurrence, m.path));
        }
        it = list.erase(it);
    }
    return {};
}

// Applies Assign and AssignIfEqual mutations that target inside node and removes each from list,
// whether it is applied or dropped. Other mutations stay in list.
SemanticResult<void> ValuePass::apply_local_sets(const SchemaNode& node, OwnedFieldValue& value, PendingList& list,
                                                 const FieldValue* previous) {
    for (auto it = list.begin(); it != list.end();) {
        HandlerMutation& m = it->mutation;
        const bool assign = m.kind() == M::Kind::Assign;
        if ((!assign && m.kind() != M::Kind::AssignIfEqual) || !path_lies_inside(m.path, node.path)) {
            ++it;
            continue;
        }
        const std::uint64_t occurrence = mutation_occurrence(m);
        // The target's schema node is looked up by path so the new value can be conformed to it.
        auto target = open_.find_node(m.path);
        if (!target) return std::unexpected(std::move(target.error()));
        std::optional<OwnedFieldValue> replacement;
        if (assign) {
            if (keeps_edited_sibling(node, value, previous, *it, occurrence)) {
                it = list.erase(it);
                continue;
            }
            replacement.emplace(std::move(std::get<M::Assign>(m.value).value));
        } else {
            auto& a = std::get<M::AssignIfEqual>(m.value);
            // The field values anew, with the value as the handlers left it.
            Encoder encoder = open_.encoder(open_.cache, subrecord_index_, open_.record);
            prime(encoder, top_, value_);
            std::uint64_t counter = occurrence;
            auto current = encoder.nested_value(node, value, m.path, counter);
            if (!current) return std::unexpected(std::move(current.error()));
            if (*current == nullptr) return std::unexpected(SemanticError::missing_occurrence(occurrence, m.path));
            // An AssignIfEqual whose place no longer holds the expected value is dropped without
            // an error.
            if (!semantic::owned_values_equal(**current, a.expected)) {
                it = list.erase(it);
                continue;
            }
            replacement.emplace(std::move(a.value));
        }
        // As with handler values, a replacement that cannot be conformed is written as given.
        if (auto c = with_primed([&](Encoder& encoder) { return encoder.conformed(**target, *replacement); })) {
            replacement = std::move(*c);
        }
        std::uint64_t counter = occurrence;
        // A fresh counter starts the occurrence search for the write.
        auto written = open_.set_nested_value(node, value, m.path, counter, replacement);
        if (!written) return std::unexpected(std::move(written.error()));
        if (!*written) return std::unexpected(SemanticError::missing_occurrence(occurrence, m.path));
        it = list.erase(it);
    }
    return {};
}

// Finds the counter-th place at path under node, as decoded_place does for decoded values, and
// replaces it with its default. Returns false when the place is not under node. index_path holds
// the array item indices on the way down and is handed to default_value.
SemanticResult<bool> ValuePass::reset_nested_value(const SchemaNode& node, OwnedFieldValue& value, std::string_view path,
                                                   std::uint64_t& counter, std::vector<std::uint64_t>& index_path) {
    if (node.path == path) {
        if (counter > 0) {
            --counter;
            return false;
        }
        auto fresh = open_.default_value(node, fields_, index_path, open_.record, subrecord_index_);
        if (!fresh) return std::unexpected(std::move(fresh.error()));
        value = std::move(*fresh);
        return true;
    }
    if (!lies_below(path, node.path)) return false;
    const auto* fields_of = struct_fields(node);
    if (auto* s = value.get_if<OwnedFieldValue::Struct>(); s != nullptr && fields_of != nullptr) {
        // Unlike walk, this lays the struct's values into fields_ whether or not reads_fields_ is
        // set, so the default is computed with the values beside it.
        semantic::collect_owned_expression_field_values(node, value, fields_);
        // Bounded by both counts, since no member count check is made on this path.
        for (std::size_t i = 0; i < fields_of->size() && i < s->members.size(); ++i) {
            auto r = reset_nested_value((*fields_of)[i], s->members[i], path, counter, index_path);
            // Stops at a found place or an error; false moves on to the next member.
            if (!r || *r) return r;
        }
        return false;
    }
    if (auto* a = value.get_if<OwnedFieldValue::Array>(); a != nullptr && node.kind.kind() == NodeKind::Kind::Array) {
        for (std::size_t k = 0; k < a->elements.size(); ++k) {
            index_path.push_back(k);
            auto r = reset_nested_value(*node.kind.get_if<NodeKind::Array>()->element, a->elements[k], path, counter,
                                        index_path);
            index_path.pop_back();
            if (!r || *r) return r;
        }
        return false;
    }
    if (const SchemaNode* child = single_child(node)) return reset_nested_value(*child, value, path, counter, index_path);
    if (const auto* un = node.kind.get_if<NodeKind::Union>()) {
        // A value that fits no variant is an error here, whereas walk skips it.
        auto chosen = with_primed([&](Encoder& encoder) { return encoder.select_variant(node, value); });
        if (!chosen) return std::unexpected(std::move(chosen.error()));
        return reset_nested_value(un->variants[*chosen], value, path, counter, index_path);
    }
    return false;
}

}  // namespace

// Runs the after-set pass over a new value for node. It returns the value as the handlers left it,
// plus the mutations that target outside it, in the order they were handed up.
SemanticResult<AfterSetTree> run_value_after_set(const OpenRecord& open, const SchemaNode& node, OwnedFieldValue value,
                                                 const FieldValue* previous, std::optional<std::size_t> subrecord_index) {
    std::optional<RawPayload> raw;
    std::optional<OwnedFieldValue> raw_value;
    // Raw bytes for a node that is not itself a byte string are decoded first, so the handlers see
    // the structured value. The bytes and the decode are kept aside.
    if (auto* bytes = value.get_if<io::Bytes>(); bytes != nullptr && !is_byte_string(node)) {
        auto decoded = open.decode_raw_payload(node, *bytes, subrecord_index);
        if (!decoded) return std::unexpected(std::move(decoded.error()));
        raw_value.emplace(semantic::handler_to_owned_value(decoded->to_handler_value()));
        raw.emplace(RawPayload{std::move(*bytes), std::move(*decoded)});
        value = *raw_value;
    }
    // The field values are made from the whole value cache only for a value whose encoding or
    // after-set handlers may read them; otherwise nothing in the pass looks at them.
    const bool reads_fields = semantic::reads_expression_fields(node) || has_after_set_binding_inside(open, node.path);
    schema::ExpressionFieldMap fields;
    if (reads_fields) {
        fields = open.expression_field_values();
        // The value's own struct members are laid over the cache's field values, so expressions
        // read the new value rather than the cached one.
        semantic::collect_owned_expression_field_values(node, value, fields);
    }
    // The pass refers to value, which walk changes in place. value is moved out only after the
    // walk.
    ValuePass pass(open, reads_fields, std::move(fields), subrecord_index, node, value);
    PendingList pending;
    if (auto r = pass.walk(node, value, previous, pending); !r) return std::unexpected(std::move(r.error()));
    AfterSetTree out{std::move(value), {}, std::nullopt};
    out.mutations.reserve(pending.size());
    for (auto& p : pending) out.mutations.push_back(std::move(p.mutation));
    // raw is set only when the handlers left the decoded value unchanged; otherwise it stays
    // empty.
    if (raw && semantic::owned_values_equal(out.value, *raw_value)) out.raw = std::move(raw);
    return out;
}

}  // namespace orvex::edit
