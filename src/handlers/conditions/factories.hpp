#pragma once
// The condition and quest handlers in their built-in state (no resolver, no condition table),
// for the built-in table.
#include <vector>

#include "handlers/builtin.hpp"

namespace orvex::handlers {

const std::vector<BuiltinEntry>& condition_factories();

}  // namespace orvex::handlers
