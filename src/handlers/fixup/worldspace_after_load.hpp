#pragma once
// After-load migrations of worldspaces (WRLD), file headers (TES4) and region point lists (REGN):
// offset and cache subrecords dropped by game, and a region's points put into one direction.
#include <cstdint>
#include <optional>
#include <string_view>

#include "handlers/fixup/after_load_frame.hpp"

namespace orvex::handlers {

// Drops the large-reference (RNAM), cell-size (CLSZ) and, for Starfield, offset (OFST) data of
// a worldspace, by game.
class WorldspaceAfterLoad final : public semantic::SemanticHandler {
public:
    static constexpr std::string_view kId = "migrate.worldspace_after_load";
    // `source_file_load_order`: the position of the worldspace's plugin in the load order; only 0
    // drops the RNAM of a Skyrim SE or VR worldspace.
    WorldspaceAfterLoad(std::optional<std::uint32_t> source_file_load_order, bool starfield_offset_cleanup) noexcept
        : source_file_load_order_(source_file_load_order), starfield_offset_cleanup_(starfield_offset_cleanup) {}
    std::string_view id() const noexcept override { return kId; }
    std::uint32_t version() const noexcept override { return 1; }
    Answer invoke(const semantic::HandlerInvocation& invocation) const override;

private:
    std::optional<std::uint32_t> source_file_load_order_;
    bool starfield_offset_cleanup_;
};

// Drops the first OFST of a record (a worldspace or a file header) when enabled.
class OffsetDataAfterLoad : public semantic::SemanticHandler {
public:
    std::string_view id() const noexcept override { return frame_.id; }
    std::uint32_t version() const noexcept override { return 1; }
    Answer invoke(const semantic::HandlerInvocation& invocation) const override;

protected:
    OffsetDataAfterLoad(const AfterLoadFrame& frame, bool enabled) noexcept : frame_(frame), enabled_(enabled) {}

private:
    const AfterLoadFrame& frame_;
    bool enabled_;
};

class RemoveWorldspaceOffsetDataAfterLoad final : public OffsetDataAfterLoad {
public:
    static constexpr std::string_view kId = "migrate.remove_worldspace_offset_data";
    explicit RemoveWorldspaceOffsetDataAfterLoad(bool enabled) noexcept;
};

class RemoveOffsetDataAfterLoad final : public OffsetDataAfterLoad {
public:
    static constexpr std::string_view kId = "migrate.remove_offset_data";
    explicit RemoveOffsetDataAfterLoad(bool enabled) noexcept;
};

// Orders a region's point list (RPLD) so that its first point is not greater than its last.
class RegionPointOrderAfterLoad final : public semantic::SemanticHandler {
public:
    static constexpr std::string_view kId = "migrate.region_point_order";
    std::string_view id() const noexcept override { return kId; }
    std::uint32_t version() const noexcept override { return 1; }
    Answer invoke(const semantic::HandlerInvocation& invocation) const override;
};

}  // namespace orvex::handlers
