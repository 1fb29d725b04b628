#pragma once
// Union variant selectors (kind 7), and the factories the built-in table takes them from.
#include <string_view>
#include <vector>

#include "handlers/builtin.hpp"
#include "schema/manifest.hpp"
#include "handlers/support/handler_base.hpp"

namespace orvex::handlers {


// The owner union of a COED entry: 1 for an NPC owner, 2 for a faction, 0 otherwise (always 0
// without a resolver, after the payload and configuration checks).
class SelectCoedOwner final : public semantic::SemanticHandler {
public:
    static constexpr std::string_view kId = "select.coed_owner";
    explicit SelectCoedOwner(semantic::SharedResolver resolver) : resolver_(std::move(resolver)) {}
    std::string_view id() const noexcept override { return kId; }
    std::uint32_t version() const noexcept override { return 1; }
    Answer invoke(const semantic::HandlerInvocation& invocation) const override;

private:
    semantic::SharedResolver resolver_;
};

const std::vector<BuiltinEntry>& selector_factories();
// Counts, element inclusion and defaults; model-information handlers.
const std::vector<BuiltinEntry>& count_factories();
const std::vector<BuiltinEntry>& model_info_factories();
// Conflict priorities of CELL water heights and empty values; the radians normaliser.
const std::vector<BuiltinEntry>& conflict_factories();
// Record metadata: index keys, Morrowind identities, FormIDs and grid cells, a constant answer.
const std::vector<BuiltinEntry>& metadata_factories();

// The X bound of a worldspace from NAM0 or NAM9, in cells.
[[nodiscard]] semantic::SemanticResult<std::optional<std::int32_t>> worldspace_bound_x(const semantic::HandlerInvocation& invocation,
                                                                         core::Signature signature);

}  // namespace orvex::handlers
