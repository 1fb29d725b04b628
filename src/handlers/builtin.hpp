#pragma once
// The built-in handlers: the table of every family's handlers, one list per family (conditions/,
// fixup/, present/), concatenated in registration order, and the registry made from it, which
// `orvex_semantic_context_new` uses. The semantic layer names no handler.
#include <span>
#include <string_view>
#include <vector>

#include "semantic/handler.hpp"

namespace orvex::handlers {

struct BuiltinEntry {
    std::string_view id;
    semantic::SharedHandler (*make)(std::string_view id);
};

// The built-in ids in registration order with their factories: the families' lists, one after
// the other.
[[nodiscard]] std::span<const BuiltinEntry> builtin_entries() noexcept;

// A registry of every built-in handler, each in its initial state, with the factory of the
// condition handlers; no resolver and no condition table.
[[nodiscard]] semantic::SemanticHandlerRegistry builtin_registry();

// The three condition handlers ("select.ctda_parameter", "format.ctda_function",
// "format.ctda_condition") holding a package's condition-function table and a resolver.
[[nodiscard]] std::vector<semantic::SharedHandler> make_condition_handlers(const semantic::SharedConditionTable& table,
                                                             const semantic::SharedResolver& resolver);

}  // namespace orvex::handlers
