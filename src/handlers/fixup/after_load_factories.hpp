#pragma once
// The worldspace, file-header, region, Fallout scene and Fallout reference after-load handlers in
// their built-in state, for the built-in table.
#include <vector>

#include "handlers/builtin.hpp"

namespace orvex::handlers {

const std::vector<BuiltinEntry>& fixup_after_load_factories();

}  // namespace orvex::handlers
