// Transformations of the Oblivion path-grid migrations: the auxiliary bit list, the compressed
// flag, trailing unused connection slots, and duplicate inter-cell connections.
#include <array>
#include <charconv>
#include <cmath>
#include <unordered_set>

#include <fmt/format.h>

#include "handlers/fixup/older_game_migrations.hpp"
#include "handlers/support/config.hpp"

namespace orvex::handlers::fixup {

namespace {

using semantic::HandlerOutput;

// Each path-grid point is 16 bytes, and byte 12 holds its connection count; connections are 2-byte
// slots listed point by point.
constexpr std::size_t kPointSize = 16;
constexpr std::size_t kCountOffset = 12;
// Each inter-cell entry is 16 bytes: a 16-bit point index at 0, then three floats at 4, 8 and 12.
constexpr std::size_t kEntrySize = 16;
constexpr std::uint16_t kUnusedSlot = 0xFFFF;
// Record flag that migrate_oblivion_path_grid sets when it is clear.
constexpr std::uint32_t kCompressedFlag = 0x40000;

}  // namespace

// Gives nothing when the sizes do not fit together or nothing is trimmed. Only trailing unused
// slots are dropped, and each point's count is lowered to match. Example: count 3 with slots [5,
// FFFF, FFFF] becomes count 1 with [5]; [FFFF, 5] is kept as it is.
std::optional<std::pair<Bytes, Bytes>> normalize_oblivion_point_connections(std::span<const std::uint8_t> points,
                                                                            std::span<const std::uint8_t> connections) {
    if (points.size() % kPointSize != 0 || connections.size() % 2 != 0) return std::nullopt;
    std::uint64_t total = 0;
    for (std::size_t p = 0; p < points.size(); p += kPointSize) total += points[p + kCountOffset];
    // The counts must cover every connection byte exactly; this is what keeps the slot reads below
    // in range.
    if (total * 2 != connections.size()) return std::nullopt;

    Bytes new_points(points.begin(), points.end());
    Bytes new_connections;
    new_connections.reserve(connections.size());
    bool changed = false;
    std::size_t read = 0;  // slot index into the connections
    for (std::size_t p = 0; p < points.size(); p += kPointSize) {
        const std::size_t count = points[p + kCountOffset];
        std::size_t kept = count;
        while (kept > 0 && read_at<std::uint16_t>(connections, 2 * (read + kept - 1)) == kUnusedSlot) --kept;
        if (kept < count) {
            new_points[p + kCountOffset] = static_cast<std::uint8_t>(kept);
            changed = true;
        }
        new_connections.insert(new_connections.end(), connections.begin() + 2 * read,
                               connections.begin() + 2 * (read + kept));
        // Advances by the original count, because the dropped slots were still present in the
        // input.
        read += count;
    }
    if (!changed) return std::nullopt;
    return std::pair{std::move(new_points), std::move(new_connections)};
}

// All NaNs share one key, both infinities keep their sign, and zero, negative zero and subnormals
// all give "0.000000". Example: 1.0000004f gives "1.000000", so values that differ only beyond six
// places become duplicates.
std::string oblivion_path_grid_float_sort_key(float x) {
    if (std::isnan(x)) return "nan";
    if (std::isinf(x)) return x > 0 ? "+inf" : "-inf";
    if (x == 0.0f || std::fpclassify(x) == FP_SUBNORMAL) x = 0.0f;
    // The exact binary value rounded to six places, ties to even; a float has at most 39 integer
    // digits.
    std::array<char, 64> buf;
    const auto r = std::to_chars(buf.data(), buf.data() + buf.size(), static_cast<double>(x), std::chars_format::fixed, 6);
    return std::string(buf.data(), r.ptr);
}

// Scans from the last entry back, so of two entries with the same key the later one stays and the
// earlier is dropped. Example: A, B, A2 with A2 equal to A gives B, A2. Empty or misaligned input
// and input without duplicates give nothing.
std::optional<Bytes> deduplicate_oblivion_inter_cell_connections(std::span<const std::uint8_t> bytes) {
    if (bytes.empty() || bytes.size() % kEntrySize != 0) return std::nullopt;
    const std::size_t count = bytes.size() / kEntrySize;
    std::vector<bool> keep(count, true);
    std::unordered_set<std::string> seen;
    seen.reserve(count);
    bool dropped = false;
    for (std::size_t i = count; i-- > 0;) {
        const std::size_t at = i * kEntrySize;
        // Key: the point index plus each coordinate rounded to six places, joined with "|".
        std::string key = fmt::format("{}|{}|{}|{}", read_at<std::uint16_t>(bytes, at),
                                      oblivion_path_grid_float_sort_key(read_at<float>(bytes, at + 4)),
                                      oblivion_path_grid_float_sort_key(read_at<float>(bytes, at + 8)),
                                      oblivion_path_grid_float_sort_key(read_at<float>(bytes, at + 12)));
        if (!seen.insert(std::move(key)).second) {
            keep[i] = false;
            dropped = true;
        }
    }
    if (!dropped) return std::nullopt;
    Bytes out;
    out.reserve(bytes.size());
    // A second pass keeps the surviving entries in their original order.
    for (std::size_t i = 0; i < count; ++i)
        if (keep[i]) out.insert(out.end(), bytes.begin() + i * kEntrySize, bytes.begin() + (i + 1) * kEntrySize);
    return out;
}

// Needs the points subrecord. Adds the auxiliary list, with one zero bit per point rounded up to
// whole bytes, when it is missing; sets the compressed flag; and rewrites points and connections
// only when trailing slots were trimmed.
Answer migrate_oblivion_path_grid(Subrecords subs, std::uint32_t record_flags) {
    const auto* points = first_subrecord(subs, "PGRP");
    if (!points) return HandlerOutput::None{};
    std::vector<semantic::HandlerMutation> out;
    if (!has(subs, "PGAG"))
        out.push_back(insert_raw_payload("PGRD/2:Unknown", Bytes((points->data.size() / kPointSize + 7) / 8, 0)));
    if ((record_flags & kCompressedFlag) == 0) out.push_back(set_record_flags("PGRD", record_flags | kCompressedFlag));
    if (const auto* connections = first_subrecord(subs, "PGRR")) {
        // Points and connections are replaced together, so the counts and the slot list stay in
        // step.
        if (auto normalized = normalize_oblivion_point_connections(points->data, connections->data)) {
            out.push_back(replace_payload("PGRD/1:Points", std::move(normalized->first)));
            out.push_back(replace_payload("PGRD/3:Point-to-Point Connections", std::move(normalized->second)));
        }
    }
    return mutations_or_none(std::move(out));
}

}  // namespace orvex::handlers::fixup
