// Unions: decoding reads the variant its selector picks; encoding chooses the variant whose bytes
// the selector maps back to it.
#include <fmt/format.h>

#include "semantic/encoder.hpp"
#include "semantic/layout.hpp"
#include "semantic/view.hpp"

namespace orvex::semantic {

using schema::SchemaNode;
using NodeKind = schema::SchemaNodeKind;

// ---- Decoding ----

SemanticResult<std::uint64_t> RecordView::select_union_index(const SchemaNode& node,
                                                             const schema::UnionSelector& selector, Input payload,
                                                             Input input, const DecodeScope& scope,
                                                             DecodeRun& run) const {
    // The index comes from one of two sources: the selector expression, evaluated over the bytes
    // from the union onward together with the fields decoded so far, or the bound integer
    // callback. Only negatives are rejected here; an index past the last variant is caught by
    // decode_union.
    std::int64_t n = 0;
    if (const auto* e = selector.expression()) {
        schema::ExpressionContext ctx{input, &run.fields, record_->signature(), record_->form_version()};
        auto v = e->evaluate(ctx);
        if (!v) return std::unexpected(SemanticError::from_schema(std::move(v.error())));
        // A boolean or other non-integer result fails here rather than being taken as an index.
        if (!v->is_int()) return std::unexpected(decode_errors::fail(node.path, "union selector did not return an integer"));
        n = v->int_value;
    } else {
        // The handler sees the members decoded so far as a self-contained struct, made only
        // for a handler that reads it.
        const std::string_view callback_id = selector.callback()->callback_id;
        // The handler is sought first in the context index and then in the context's handler
        // registry; without a binding it stays null.
        const schema::CallbackBinding* binding = context_->index().first_binding(node, callback_id);
        const SemanticHandler* handler = nullptr;
        if (binding != nullptr) {
            handler = context_->index().handler_for(*binding);
            if (handler == nullptr) handler = context_->handlers().find(*binding);
        }
        FieldValue scope_value;
        // The scope struct is built when the handler is unknown or says it reads scope; otherwise
        // scope_value stays absent and a null pointer is passed on.
        if (handler == nullptr || handler->reads_scope()) {
            StructValue members;
            members.members.reserve(scope.members.size());
            for (const NamedValue& m : scope.members) {
                // Each member keeps its paths, spans and node id, but its value is converted with
                // to_handler_value, so the handler's copy does not depend on the run's value
                // storage.
                NamedValue copy{m.path, m.name, m.effective_path, m.value.to_handler_value(), m.span_start, m.span_end,
                                m.node_id};
                members.members.push_back(std::move(copy));
            }
            scope_value = FieldValue(std::move(members));
        }
        auto v = invoke_integer_callback(node, callback_id, payload, scope, InvocationKind::UnionSelect,
                                         scope_value.is_absent() ? nullptr : &scope_value, run, binding);
        if (!v) return std::unexpected(std::move(v.error()));
        n = *v;
    }
    // A result of -1, for example, fails here rather than wrapping to a huge unsigned index.
    if (n < 0) return std::unexpected(decode_errors::fail(node.path, "union selector returned a negative index"));
    return static_cast<std::uint64_t>(n);
}

SemanticResult<void> RecordView::decode_union(const SchemaNode& node, const NodeKind::Union& un, Input payload, Input input,
                                              const DecodeScope& scope, DecodeRun& run, NodeOut& out) const {
    auto index = select_union_index(node, un.selector, payload, input, scope, run);
    if (!index) return std::unexpected(std::move(index.error()));
    // With three variants, index 3 fails here, as does any larger one.
    if (*index >= un.variants.size()) {
        return std::unexpected(decode_errors::fail(node.path, fmt::format("union variant {} does not exist", *index)));
    }
    const SchemaNode& variant = un.variants[std::size_t(*index)];
    // The variant decodes into the union's own out and scope, so the bytes it consumes count as
    // the union's.
    if (auto r = decode_into(variant, payload, input, scope, run, out, false); !r) return r;
    // Selections are recorded only when the run asks for them, keyed by the union's path and the
    // index path of the array items around it.
    if (run.keep_selections) {
        run.selections.push_back(ValueSelection{node.path, std::vector<std::uint64_t>(scope.index_path.begin(), scope.index_path.end()),
                                                variant.path});
    }
    // A variant that is itself a union has already set the effective path, so the innermost chosen
    // variant's path is the one kept.
    if (!out.effective_path) out.effective_path = std::string_view(variant.path);
    return {};
}

// ---- Encoding ----

SemanticError Encoder::budget_error(const SchemaNode& node) const {
    return encode_errors::fail(node.path, "union variant choice exceeds its work budget");
}

SemanticError Encoder::missing_selector_binding(const SchemaNode& node, std::string_view callback_id) {
    return SemanticError::handler_failed(std::string(callback_id), fmt::format("union node {} has no callback binding", node.path));
}

SemanticResult<void> Encoder::encode_union(const SchemaNode& node, const NodeKind::Union& un, const OwnedFieldValue& value,
                                           Bytes& out, IndexPath& index_path, const FieldValue* scope, const Prev* prev,
                                           bool& unchanged) {
    bool encoded = false;
    // When choose leaves its accepted candidate's bytes in out, nothing more is written. A cached
    // choice reports encoded as false, so the variant is encoded again here with its previous
    // bytes.
    auto chosen = choose(node, un, value, out, index_path, scope, encoded, prev, &unchanged);
    if (!chosen) return std::unexpected(std::move(chosen.error()));
    if (!encoded) {
        const SchemaNode& variant = un.variants[*chosen];
        Prev p;
        if (prev != nullptr) p = variant_prev(*prev, variant);
        if (auto r = encode(variant, value, out, index_path, scope, prev != nullptr ? &p : nullptr, &unchanged); !r) return r;
    }
    // The union's end offset in the provisional buffer is stored under Mode::Real.
    // provisional_tail, called during the real encoding, looks it up by that key.
    if (mode_ == Mode::Provisional && un.selector.is_callback()) {
        provisional_ends_[ChoiceKey{&node, &value, Mode::Real}] = out.size();
    }
    return {};
}

SemanticResult<std::size_t> Encoder::choose(const SchemaNode& node, const NodeKind::Union& un, const OwnedFieldValue& value,
                                            Bytes& out, IndexPath& index_path, const FieldValue* scope, bool& encoded,
                                            const Prev* prev, bool* unchanged) {
    encoded = false;
    // Mode is part of the key, so provisional and real choices are cached apart.
    const ChoiceKey key{&node, &value, mode_};
    if (remember_) {
        auto it = choices_.find(key);
        if (it != choices_.end()) return it->second;
    }
    auto chosen = choose_uncached(node, un, value, out, index_path, scope, prev, unchanged);
    // Once the budget is spent, the result is neither returned nor cached, even if a variant was
    // chosen.
    if (over_budget_) return std::unexpected(budget_error(node));
    encoded = chosen.has_value();  // the chosen candidate's bytes are left in `out`
    // Failed choices are cached too, so a repeated lookup returns the same error without trying
    // the candidates again.
    if (remember_) choices_.emplace(key, chosen);
    return chosen;
}

std::span<const std::uint8_t> Encoder::provisional_tail(const SchemaNode& node, const OwnedFieldValue& value) {
    // The whole top value is encoded provisionally only once per encoder, with mode_ saved and
    // restored around it. If that fails, both buffers are cleared, so every later tail is empty.
    if (!provisional_done_) {
        provisional_done_ = true;
        if (top_node_ != nullptr) {
            const Mode saved = mode_;
            mode_ = Mode::Provisional;
            IndexPath index_path;
            auto r = encode(*top_node_, *top_value_, provisional_, index_path, nullptr);
            mode_ = saved;
            if (!r) {
                provisional_.clear();
                provisional_ends_.clear();
            }
        }
    }
    auto it = provisional_ends_.find(ChoiceKey{&node, &value, Mode::Real});
    // An empty tail is returned when no end was recorded for this union or the offset lies past
    // the buffer.
    if (it == provisional_ends_.end() || it->second > provisional_.size()) return {};
    return std::span<const std::uint8_t>(provisional_).subspan(it->second);
}

SemanticResult<std::size_t> Encoder::choose_uncached(const SchemaNode& node, const NodeKind::Union& un,
                                                     const OwnedFieldValue& value, Bytes& out, IndexPath& index_path,
                                                     const FieldValue* scope, const Prev* prev, bool* unchanged) {
    // With no variants, this fails with the same message as when no variant matches.
    if (un.variants.empty()) return std::unexpected(encode_errors::fail(node.path, "value does not match the selected union variant"));
    // Every rejected candidate truncates out back to this mark, so out holds at most the accepted
    // candidate's bytes.
    const std::size_t mark = out.size();
    std::optional<std::string> note;
    const schema::Expression* expression = un.selector.expression();
    const schema::CallbackBinding* binding = nullptr;
    // The binding is looked up once, and only for callback selectors. Its absence is reported only
    // when a candidate actually encodes.
    if (!expression) binding = scope_.context.index().first_binding(node.path, un.selector.callback()->callback_id);

    for (std::size_t i = 0; i < un.variants.size(); ++i) {
        // candidates_ counts candidates across all choices made by this encoder. Once it passes
        // kUnionChoiceBudget, over_budget_ stays set and every later choice fails.
        if (++candidates_ > kUnionChoiceBudget) over_budget_ = true;
        if (over_budget_) {
            out.resize(mark);
            return std::unexpected(budget_error(node));
        }
        // A candidate encodes as it would be written, previous bytes kept, so that the selector
        // judges the bytes that are stored.
        Prev p;
        if (prev != nullptr) p = variant_prev(*prev, un.variants[i]);
        bool same = false;
        auto r = encode(un.variants[i], value, out, index_path, scope, prev != nullptr ? &p : nullptr, &same);
        // This reflects the candidate just tried; an accepted candidate returns at once, so it
        // ends up describing the chosen one.
        if (unchanged != nullptr) *unchanged = same;
        // A nested union inside the candidate may have used up the budget.
        if (over_budget_) {
            out.resize(mark);
            return std::unexpected(budget_error(node));
        }
        // A variant the value cannot be encoded as is skipped without recording why.
        if (!r) {
            out.resize(mark);
            continue;
        }
        const std::span<const std::uint8_t> candidate = std::span<const std::uint8_t>(out).subspan(mark);

        // The candidate is accepted only if the selector, evaluated on its bytes, gives exactly i.
        // For candidate 2, a result of 2 accepts it and 0 moves on. An evaluation error or boolean
        // result is kept in note, the last one winning.
        if (expression != nullptr) {
            auto v = evaluate_selector(node, *expression, candidate);
            if (!v) {
                note = v.error().to_string();
            } else if (v->is_bool()) {
                note = "selector returned a non-integer value";
            } else if (v->int_value >= 0 && std::uint64_t(v->int_value) == i) {
                return i;
            }
            out.resize(mark);
            continue;
        }

        const std::string& callback_id = un.selector.callback()->callback_id;
        // This returns before the selector is asked, so building the provisional encoding never
        // calls provisional_tail again.
        if (mode_ == Mode::Provisional) return i;  // provisional encodings take the first variant that encodes
        if (binding == nullptr) {
            out.resize(mark);
            return std::unexpected(missing_selector_binding(node, callback_id));
        }
        // The selector sees the payload as decoding would: what precedes, the candidate, and what
        // follows the union in a provisional encoding of the whole value.
        const auto tail = provisional_tail(node, value);
        // The payload is all of out encoded so far, candidate included, followed by the
        // provisional bytes that come after the union.
        Bytes payload;
        payload.reserve(out.size() + tail.size());
        payload.assign(out.begin(), out.end());
        payload.insert(payload.end(), tail.begin(), tail.end());
        const FieldValue argument = FieldValue::from_bytes(SharedBytes::adopt(std::move(payload)));
        auto n = ask_selector(*binding, scope, argument, "union selector");
        if (!n) {
            out.resize(mark);
            return std::unexpected(std::move(n.error()));
        }
        // The callback must name this candidate; any other index, negative ones included, rejects
        // it.
        if (*n >= 0 && std::uint64_t(*n) == i) return i;
        out.resize(mark);
    }
    // Only the last selector problem is reported; variants that failed to encode add nothing.
    if (note) return std::unexpected(encode_errors::fail(node.path, "value does not match the selected union variant: " + *note));
    return std::unexpected(encode_errors::fail(node.path, "value does not match the selected union variant"));
}

schema::SchemaResult<schema::EvalValue> Encoder::evaluate_selector(const SchemaNode& node, const schema::Expression& selector,
                                                                   std::span<const std::uint8_t> candidate) {
    const auto& fields = this->fields();
    // A read past the candidate's bytes takes the value of the field it lands on, where the union
    // lies at a fixed offset of its payload.
    std::optional<schema::Expression> rewritten;
    // A rewrite happens only when the selector reads past the candidate and the union sits at a
    // fixed offset within its subrecord's payload. The rewrite works on a copy, so the schema's
    // expression is left as it is; otherwise the selector is evaluated unchanged.
    if (has_forward_reads(selector, candidate.size())) {
        if (const SchemaNode* sub = find_containing_subrecord(scope_.definition.root, node.path)) {
            const SchemaNode& payload = *sub->kind.get_if<NodeKind::Subrecord>()->payload;
            if (auto offset = fixed_offset(payload, node.path)) {
                rewritten = selector;
                resolve_forward_reads(*rewritten, candidate.size(), payload, *offset, fields);
            }
        }
    }
    schema::ExpressionContext ctx{candidate, &fields, record_.signature, record_.form_version};
    // Each evaluation starts with a fresh kExpressionBudget.
    std::uint32_t budget = schema::kExpressionBudget;
    return (rewritten ? *rewritten : selector).evaluate_inner(ctx, budget);
}

// The variant is chosen into a scratch buffer with no scope and no previous value, and the encoded
// bytes are thrown away. With remember_ set, the choice is cached under the same key a real
// encoding of this node and value would use.
SemanticResult<std::size_t> Encoder::select_variant(const SchemaNode& node, const OwnedFieldValue& value) {
    Bytes scratch;
    IndexPath index_path;
    bool encoded = false;
    return choose(node, *node.kind.get_if<NodeKind::Union>(), value, scratch, index_path, nullptr, encoded);
}

}  // namespace orvex::semantic
