#include "handlers/fixup/worldspace_after_load.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "io/byte_reader.hpp"

namespace orvex::handlers {

namespace {

using semantic::HandlerInvocation;
using semantic::HandlerMutation;
using semantic::HandlerOutput;

constexpr core::Signature kOfst = "OFST", kRnam = "RNAM", kClsz = "CLSZ";

// ---- worldspace ---------------------------------------------------------------------------------

constexpr ServedRecord kWorldspace[]{
    {"WRLD", GameSet{SchemaGame::SkyrimLe, SchemaGame::SkyrimSe, SchemaGame::SkyrimVr, SchemaGame::Fallout4,
                     SchemaGame::Fallout4Vr, SchemaGame::Fallout76, SchemaGame::Starfield}}};
constexpr GuardCheck kWorldspaceGuard[]{usual_guard("worldspace migration requires a supported WRLD record")};
constexpr AfterLoadFrame kWorldspaceFrame{
    .id = WorldspaceAfterLoad::kId,
    .subject = "worldspace migration",
    .records = kWorldspace,
    .guards = kWorldspaceGuard,
    .deleted = DeletedCheck::Ignored,
    .checks_empty = false,
};

// ---- offset data --------------------------------------------------------------------------------

constexpr GameSet kModernGames = GameSet::all_but({SchemaGame::Morrowind});

constexpr ServedRecord kWorldspaceOffsets[]{{"WRLD", kModernGames}};
constexpr GuardCheck kWorldspaceOffsetGuard[]{usual_guard("worldspace offset cleanup requires a modern WRLD record")};
constexpr AfterLoadFrame kWorldspaceOffsetFrame{
    .id = RemoveWorldspaceOffsetDataAfterLoad::kId,
    .subject = "worldspace offset cleanup",
    .records = kWorldspaceOffsets,
    .guards = kWorldspaceOffsetGuard,
    .deleted = DeletedCheck::Ignored,
    .checks_empty = false,
};

constexpr ServedRecord kHeaderOffsets[]{{"TES4", kModernGames}};
constexpr GuardCheck kHeaderOffsetGuard[]{usual_guard("offset-data removal is only valid for modern TES4 headers")};
constexpr AfterLoadFrame kHeaderOffsetFrame{
    .id = RemoveOffsetDataAfterLoad::kId,
    .subject = "offset-data removal",
    .records = kHeaderOffsets,
    .guards = kHeaderOffsetGuard,
    .deleted = DeletedCheck::Ignored,
    .checks_empty = false,
};

// ---- region points ------------------------------------------------------------------------------

constexpr ServedRecord kRegion[]{{"REGN", kModernGames}};
constexpr GuardCheck kRegionGuard[]{usual_guard("region point ordering is only valid for modern REGN records")};
constexpr AfterLoadFrame kRegionFrame{
    .id = RegionPointOrderAfterLoad::kId,
    .subject = "region point ordering",
    .records = kRegion,
    .path_rule = PathRule::SignaturePrefix,
    .guards = kRegionGuard,
    .expected = {"RPLD", SizeRule::MultipleOf, 8,
                 "region point ordering requires 8-byte RPLD points, got {length} bytes of {signature}"},
};

constexpr std::size_t kPointSize = 8;

// A coordinate as the ordering compares it: finite values rounded to six decimals (ties to
// even), except in Oblivion.
double compared_coordinate(float v, bool round) {
    if (!round || !std::isfinite(v)) return v;
    const double scaled = std::nearbyint(static_cast<double>(v) / 1e-6);
    return static_cast<double>(static_cast<float>(scaled * 1e-6));
}

// Whether two coordinates are equal within the relative tolerance 1e-4 (absolute below 1).
bool close(double a, double b) {
    const double difference = std::fabs(a - b);
    if (std::isnan(difference)) return false;
    const double m = std::isnan(a) ? std::fabs(b) : std::isnan(b) ? std::fabs(a) : std::min(std::fabs(a), std::fabs(b));
    double tolerance = m * 1e-4;
    if (std::isnan(tolerance) || tolerance < 1e-4) tolerance = 1e-4;
    return difference <= tolerance;
}

// Whether the points must be reversed. A comparison that meets a NaN (a NaN coordinate, or two
// equal infinities) leaves the list as it is, so that opening the record again changes nothing.
bool must_reverse(double x0, double y0, double x1, double y1) {
    if (std::isnan(x1 - x0)) return false;
    if (!close(x0, x1)) return !(x1 > x0);
    if (std::isnan(y1 - y0)) return false;
    return !close(y0, y1) && !(y1 > y0);
}

Answer order_points(const AfterLoadSource& source) {
    const std::span<const std::uint8_t> points = source.payload();
    if (points.size() <= kPointSize) return HandlerOutput::None{};
    const bool round = source.game() != static_cast<std::uint8_t>(SchemaGame::Oblivion);
    auto coordinate = [&](std::size_t offset) {
        float v = 0;
        const std::uint32_t bits = io::load_le<std::uint32_t>(points.data() + offset);
        std::memcpy(&v, &bits, sizeof v);
        return compared_coordinate(v, round);
    };
    const std::size_t last = points.size() - kPointSize;
    if (!must_reverse(coordinate(0), coordinate(4), coordinate(last), coordinate(last + 4)))
        return HandlerOutput::None{};
    std::vector<std::uint8_t> reversed;
    reversed.reserve(points.size());
    for (std::size_t at = points.size(); at > 0; at -= kPointSize)
        reversed.insert(reversed.end(), points.begin() + static_cast<std::ptrdiff_t>(at - kPointSize),
                        points.begin() + static_cast<std::ptrdiff_t>(at));
    return payload_output(std::move(reversed));
}

bool is_game(std::uint8_t game, std::initializer_list<SchemaGame> games) {
    return std::ranges::any_of(games, [&](SchemaGame g) { return game == static_cast<std::uint8_t>(g); });
}

}  // namespace

Answer WorldspaceAfterLoad::invoke(const HandlerInvocation& inv) const {
    return run_record_level(kWorldspaceFrame, inv, [&](const AfterLoadRecord& r) -> Answer {
        using G = SchemaGame;
        const std::uint8_t game = r.game();
        const std::string_view path = binding_path(inv);
        const bool starfield_cleanup = starfield_offset_cleanup_ && game == static_cast<std::uint8_t>(G::Starfield);
        std::vector<HandlerMutation> out;
        if (starfield_cleanup && r.has(kOfst)) out.push_back(remove_first_raw(path, kOfst));
        if (r.has(kRnam)) {
            // Skyrim SE and VR keep the large-reference data of every plugin but the first of the
            // load order; without a known position the data stays.
            const bool drop = is_game(game, {G::SkyrimLe, G::Fallout4, G::Fallout4Vr}) ||
                              (is_game(game, {G::SkyrimSe, G::SkyrimVr}) && source_file_load_order_ == 0u);
            if (drop) out.push_back(remove_first_raw(path, kRnam));
        }
        if ((is_game(game, {G::Fallout4, G::Fallout4Vr}) || starfield_cleanup) && r.has(kClsz))
            out.push_back(remove_first_raw(path, kClsz));
        return mutations_or_none(std::move(out));
    });
}

Answer OffsetDataAfterLoad::invoke(const HandlerInvocation& inv) const {
    return run_record_level(frame_, inv, [&](const AfterLoadRecord& r) -> Answer {
        if (!enabled_ || !r.has(kOfst)) return HandlerOutput::None{};
        std::vector<HandlerMutation> out;
        out.push_back(remove_first_raw(binding_path(inv), kOfst));
        return HandlerOutput::Mutations{std::move(out)};
    });
}

RemoveWorldspaceOffsetDataAfterLoad::RemoveWorldspaceOffsetDataAfterLoad(bool enabled) noexcept
    : OffsetDataAfterLoad(kWorldspaceOffsetFrame, enabled) {}

RemoveOffsetDataAfterLoad::RemoveOffsetDataAfterLoad(bool enabled) noexcept
    : OffsetDataAfterLoad(kHeaderOffsetFrame, enabled) {}

Answer RegionPointOrderAfterLoad::invoke(const HandlerInvocation& inv) const {
    return run_subrecord(kRegionFrame, inv, order_points);
}

}  // namespace orvex::handlers
