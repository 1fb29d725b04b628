/*
 * Keeps semantic handlers in two views and turns a callback binding into a handler call. One view
 * is a vector of owning pointers sorted by id; the other is a hash map of raw pointers used for
 * look-up. register_handler updates both so they stay in step. find, require and resolve differ
 * only in how they treat a missing handler, or one older than the binding's minimum.
 * invoke_with_records uses a handler resolved beforehand when one is given, otherwise requires
 * one, then fills a HandlerInvocation with borrowed pointers and calls it.
 */
#include "semantic/handler.hpp"

#include <algorithm>

namespace orvex::semantic {

namespace {
// Binary search over entries_ by id, comparing as string_view so the stored std::string keys
// compare byte-wise with the probe without building a string.
template <class Entries>
auto lower_bound_id(Entries& entries, std::string_view id) {
    return std::lower_bound(entries.begin(), entries.end(), id,
                            [](const auto& e, std::string_view k) { return std::string_view(e.first) < k; });
}
// One shared JSON null that every custom handler's invocation points at, so
// HandlerInvocation::configuration is never left null.
const nlohmann::json kNullConfiguration;
}  // namespace

void SemanticHandlerRegistry::register_handler(SharedHandler handler) {
    // Copied into a string because it keys both containers before the handler is moved into
    // entries_.
    std::string id(handler->id());
    // The map holds a raw pointer kept alive by the shared_ptr in entries_; insert_or_assign
    // points a re-registered id at the new handler.
    by_id_.insert_or_assign(id, handler.get());
    auto it = lower_bound_id(entries_, id);
    // An id already present is replaced in place, keeping one entry per id; otherwise inserting at
    // the lower bound keeps the order, e.g. ids a and c with new b puts b between them.
    if (it != entries_.end() && it->first == id) {
        it->second = std::move(handler);
    } else {
        entries_.emplace(it, std::move(id), std::move(handler));
    }
}

const SemanticHandler* SemanticHandlerRegistry::find(std::string_view id) const noexcept {
    const auto it = by_id_.find(id);
    return it != by_id_.end() ? it->second : nullptr;
}

SemanticResult<const SemanticHandler*> SemanticHandlerRegistry::require(std::string_view id,
                                                                        std::uint32_t minimum) const {
    const SemanticHandler* h = find(id);
    if (h == nullptr) return std::unexpected(SemanticError::handler_unavailable(std::string(id)));
    // Missing and too old are separate errors: a handler at version 3 asked for at minimum 5 gives
    // handler_too_old.
    if (h->version() < minimum) return std::unexpected(SemanticError::handler_too_old(id, minimum));
    return h;
}

namespace {
// What a binding names. The default value, with runs_handler false, stands for a binding that is
// neither a built-in operation nor a custom handler.
struct HandlerName {
    std::string_view id;
    std::uint32_t minimum = 0;
    const nlohmann::json* configuration = &kNullConfiguration;
    bool runs_handler = false;
};
// Built-in operations point at their own configuration JSON; custom handlers get the shared null.
HandlerName handler_name(const schema::CallbackBinding& binding) noexcept {
    using Impl = schema::CallbackImplementation;
    if (const auto* b = binding.implementation.get_if<Impl::BuiltIn>()) {
        return {b->operation.id, b->operation.minimum_version, &b->operation.configuration, true};
    }
    if (const auto* c = binding.implementation.get_if<Impl::CustomHandler>()) {
        return {c->handler, c->minimum_handler_version, &kNullConfiguration, true};
    }
    return {};
}
}  // namespace

const SemanticHandler* SemanticHandlerRegistry::find(const schema::CallbackBinding& binding) const noexcept {
    const HandlerName name = handler_name(binding);
    // Ignores the binding's minimum version; resolve applies it.
    return name.runs_handler ? find(name.id) : nullptr;
}

const SemanticHandler* SemanticHandlerRegistry::resolve(const schema::CallbackBinding& binding) const noexcept {
    const HandlerName name = handler_name(binding);
    if (!name.runs_handler) return nullptr;
    const SemanticHandler* h = find(name.id);
    // Too old answers null just like missing, without saying which; require tells them apart.
    return h != nullptr && h->version() >= name.minimum ? h : nullptr;
}

SemanticResult<HandlerOutput> SemanticHandlerRegistry::invoke_with_records(
    const schema::CallbackBinding& binding, const RecordIdentity& identity,
    std::optional<std::uint64_t> subrecord_index, InvocationRecord record, std::span<const std::uint64_t> index_path,
    const FieldValue* scope, InvocationKind kind, const FieldValue* value, const FieldValue* previous,
    const SemanticHandler* resolved) const {
    const HandlerName name = handler_name(binding);
    if (!name.runs_handler) {
        return std::unexpected(SemanticError::handler_failed(binding.callback_id, "binding is not a semantic handler"));
    }
    // A handler passed in is used as given, its version not checked again; only without one does
    // require check and report a specific error.
    const SemanticHandler* handler = resolved;
    if (handler == nullptr) {
        auto found = require(name.id, name.minimum);
        if (!found) return std::unexpected(std::move(found.error()));
        handler = *found;
    }
    // The invocation only borrows these pointers and spans, so they need to stay valid until
    // invoke returns.
    HandlerInvocation inv;
    inv.subrecord_index = subrecord_index;
    inv.binding = &binding;
    inv.configuration = name.configuration;
    inv.identity = identity;
    inv.index_path = index_path;
    inv.value = value;
    inv.previous = previous;
    inv.scope = scope;
    inv.record = record.record;
    inv.writable_record = record.writable;
    inv.kind = kind;
    return handler->invoke(inv);
}

}  // namespace orvex::semantic
