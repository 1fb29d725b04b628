#pragma once
// After-load migrations of Fallout records: a scene's actor-behaviour choices capped at 3, and a
// placed reference's stale colour, ammunition and zero lock level corrected.
#include <cstdint>
#include <string_view>

#include "handlers/fixup/after_load_frame.hpp"

namespace orvex::handlers {

// Caps one 32-bit actor-behaviour choice of a Fallout 4 scene's VNAM at 3.
class FalloutSceneBehaviorAfterLoad final : public semantic::SemanticHandler {
public:
    static constexpr std::string_view kId = "migrate.fallout_scene_behavior_after_load";
    std::string_view id() const noexcept override { return kId; }
    std::uint32_t version() const noexcept override { return 1; }
    Answer invoke(const semantic::HandlerInvocation& invocation) const override;
};

// Fallout 3 and New Vegas references lose their RCLR (and, when the resolver tells that the base
// is no weapon, their ammunition); Fallout 4 and 76 references get lock level 1 for 0.
class FalloutReferenceAfterLoad final : public semantic::SemanticHandler {
public:
    static constexpr std::string_view kId = "migrate.fallout_reference_after_load";
    explicit FalloutReferenceAfterLoad(semantic::SharedResolver resolver) noexcept : resolver_(std::move(resolver)) {}
    std::string_view id() const noexcept override { return kId; }
    std::uint32_t version() const noexcept override { return 1; }
    Answer invoke(const semantic::HandlerInvocation& invocation) const override;

private:
    Answer invoke_legacy(const AfterLoadRecord& reference) const;
    static Answer invoke_lock(const AfterLoadRecord& reference);

    semantic::SharedResolver resolver_;
};

}  // namespace orvex::handlers
