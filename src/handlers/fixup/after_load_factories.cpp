/*
 * Builds the built-in table of after-load fixup handlers on first call and hands back the same
 * table afterwards. Each entry pairs a handler id with a factory that ignores its string argument.
 * Two handlers get `std::nullopt` or `nullptr` for their extra input, and the two offset removers
 * are built enabled.
 */
#include "handlers/fixup/after_load_factories.hpp"

#include "handlers/fixup/fallout_after_load.hpp"
#include "handlers/fixup/worldspace_after_load.hpp"

namespace orvex::handlers {

namespace {

using semantic::SharedHandler;

// Factory for handlers whose constructor takes a single flag; passing true builds them enabled.
template <class Handler>
SharedHandler enabled(std::string_view) {
    return std::make_shared<const Handler>(true);
}

}  // namespace

const std::vector<BuiltinEntry>& fixup_after_load_factories() {
    static const std::vector<BuiltinEntry> kEntries{
        // No load-order position is known to the built-in registry; Starfield offsets are dropped.
        {WorldspaceAfterLoad::kId,
         [](std::string_view) -> SharedHandler { return std::make_shared<const WorldspaceAfterLoad>(std::nullopt, true); }},
        {RemoveWorldspaceOffsetDataAfterLoad::kId, enabled<RemoveWorldspaceOffsetDataAfterLoad>},
        {RemoveOffsetDataAfterLoad::kId, enabled<RemoveOffsetDataAfterLoad>},
        {RegionPointOrderAfterLoad::kId, make_handler<RegionPointOrderAfterLoad>},
        {FalloutSceneBehaviorAfterLoad::kId, make_handler<FalloutSceneBehaviorAfterLoad>},
        {FalloutReferenceAfterLoad::kId,
         [](std::string_view) -> SharedHandler { return std::make_shared<const FalloutReferenceAfterLoad>(nullptr); }},
    };
    return kEntries;
}

}  // namespace orvex::handlers
