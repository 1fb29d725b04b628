#include "semantic/handler.hpp"

#include <algorithm>

namespace orvex::semantic {

namespace {
template <class Entries>
auto lower_bound_id(Entries& entries, std::string_view id) {
    return std::lower_bound(entries.begin(), entries.end(), id,
                            [](const auto& e, std::string_view k) { return std::string_view(e.first) < k; });
}
const nlohmann::json kNullConfiguration;
}  // namespace

void SemanticHandlerRegistry::register_handler(SharedHandler handler) {
    std::string id(handler->id());
    by_id_.insert_or_assign(id, handler.get());
    auto it = lower_bound_id(entries_, id);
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
    if (h->version() < minimum) return std::unexpected(SemanticError::handler_too_old(id, minimum));
    return h;
}

const SemanticHandler* SemanticHandlerRegistry::find(const schema::CallbackBinding& binding) const noexcept {
    using Impl = schema::CallbackImplementation;
    if (const auto* b = binding.implementation.get_if<Impl::BuiltIn>()) return find(b->operation.id);
    if (const auto* c = binding.implementation.get_if<Impl::CustomHandler>()) return find(c->handler);
    return nullptr;
}

SemanticResult<HandlerOutput> SemanticHandlerRegistry::invoke_with_records(
    const schema::CallbackBinding& binding, const RecordIdentity& identity,
    std::optional<std::uint64_t> subrecord_index, InvocationRecord record, std::span<const std::uint64_t> index_path,
    const FieldValue* scope, InvocationKind kind, const FieldValue* value, const FieldValue* previous) const {
    using Impl = schema::CallbackImplementation;
    std::string_view id;
    std::uint32_t minimum = 0;
    const nlohmann::json* configuration = &kNullConfiguration;
    if (const auto* b = binding.implementation.get_if<Impl::BuiltIn>()) {
        id = b->operation.id;
        minimum = b->operation.minimum_version;
        configuration = &b->operation.configuration;
    } else if (const auto* c = binding.implementation.get_if<Impl::CustomHandler>()) {
        id = c->handler;
        minimum = c->minimum_handler_version;
    } else {
        return std::unexpected(SemanticError::handler_failed(binding.callback_id, "binding is not a semantic handler"));
    }
    auto handler = require(id, minimum);
    if (!handler) return std::unexpected(std::move(handler.error()));

    HandlerInvocation inv;
    inv.subrecord_index = subrecord_index;
    inv.binding = &binding;
    inv.configuration = configuration;
    inv.identity = identity;
    inv.index_path = index_path;
    inv.value = value;
    inv.previous = previous;
    inv.scope = scope;
    inv.record = record.record;
    inv.writable_record = record.writable;
    inv.kind = kind;
    return (*handler)->invoke(inv);
}

}  // namespace orvex::semantic
