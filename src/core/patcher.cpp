#include "core/patcher.hpp"

#include <algorithm>
#include <cstring>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "io/byte_reader.hpp"

namespace orvex::core {

namespace {

// The source bytes [start, end), or the error naming what was being copied.
CoreResult<std::span<const std::uint8_t>> source_slice(std::span<const std::uint8_t> bytes,
                                                      std::optional<SourceRange> range, const char* what) {
    if (!range || range->end < range->start || range->end > bytes.size()) {
        return std::unexpected(CoreError::unexpected_eof(what));
    }
    return bytes.subspan(range->start, range->end - range->start);
}

}  // namespace

std::optional<std::string_view> replacement_refusal(const Plugin& source, FormId id, const WritableRecord& record) {
    if (source.game() == Game::Morrowind) return "TES3 record replacement is not supported";
    const Record* original = source.find_record(id);
    if (!original) return "record does not exist in the source plugin";
    if (record.form_id != id || record.signature != original->signature()) {
        return "replacement must preserve source FormID and signature";
    }
    return std::nullopt;
}

CoreResult<io::Buffer> serialize_replacement(const Plugin& source, const Record& original,
                                             const WritableRecord& record) {
    io::Buffer bytes;
    if (auto r = record.write_to(bytes); !r) return std::unexpected(std::move(r.error()));
    const auto src = source.source_bytes();
    if (auto range = original.source_range(); range && range->start <= range->end && range->end <= src.size() &&
                                              range->end - range->start >= kRecordHeaderSize) {
        std::memcpy(bytes.data() + 16, src.data() + range->start + 16, 4);
        std::memcpy(bytes.data() + 22, src.data() + range->start + 22, 2);
    }
    return bytes;
}

struct PluginPatcher::Plan {
    // The replaced records (each the first occurrence of its FormID) and their new bytes.
    std::unordered_map<const Record*, std::span<const std::uint8_t>> replaced;
    // Groups written anew: those on the path to a replaced record or a reordered group.
    std::unordered_set<const Group*> rewrite;
    // Source offsets of everything that makes a group change: replaced records' starts and
    // reordered groups' starts, sorted; a group holding none of them is copied without a look
    // inside.
    std::vector<std::uint64_t> targets;
};

CoreResult<io::Buffer> PluginPatcher::build() const {
    const auto src = source_.source_bytes();
    io::Buffer out;
    if (replacements_.empty() && reorders_.empty() && !header_) {
        out.append(src.data(), src.size());
        return out;
    }

    Plan plan;
    std::uint64_t extra = 0;
    for (const auto& [id, bytes] : replacements_) {
        const Record* r = source_.find_record(id);
        if (!r) continue;
        plan.replaced.emplace(r, bytes);
        if (auto range = r->source_range()) plan.targets.push_back(range->start);
        extra += bytes.size();
    }
    for (const auto& [range, ids] : reorders_) plan.targets.push_back(range.start);
    std::sort(plan.targets.begin(), plan.targets.end());

    // Marks a group when it holds a replaced record or is (or holds) a reordered group.
    auto mark = [&](auto&& self, const Group& g) -> bool {
        const SourceRange range = g.source_range();
        auto it = std::lower_bound(plan.targets.begin(), plan.targets.end(), range.start);
        if (it == plan.targets.end() || *it >= range.end) return false;
        bool hit = reorders_.contains(range);
        for (const GroupChild& c : g.children()) {
            if (const Record* r = c.record()) {
                hit = plan.replaced.contains(r) || hit;
            } else if (self(self, *c.group())) {
                hit = true;
            }
        }
        if (hit) plan.rewrite.insert(&g);
        return hit;
    };
    for (const Group* g : source_.groups()) mark(mark, *g);

    out.reserve(src.size() + extra + 4096);
    if (!header_ && plan.rewrite.empty()) {
        auto bytes = source_slice(src, source_.header_range(), "plugin header source range");
        if (!bytes) return std::unexpected(std::move(bytes.error()));
        out.append(bytes->data(), bytes->size());
    } else if (auto r = write_header(out); !r) {
        return std::unexpected(std::move(r.error()));
    }
    for (const Group* g : source_.groups()) {
        if (auto r = write_group(plan, *g, out); !r) return std::unexpected(std::move(r.error()));
    }
    return out;
}

CoreResult<void> PluginPatcher::write_group(const Plan& plan, const Group& group, io::Buffer& out) const {
    const auto src = source_.source_bytes();
    if (!plan.rewrite.contains(&group)) {
        auto bytes = source_slice(src, group.source_range(), "group source range");
        if (!bytes) return std::unexpected(std::move(bytes.error()));
        out.append(bytes->data(), bytes->size());
        return {};
    }

    // The header goes first with its size filled in once the children are written.
    const std::size_t header_at = out.size();
    const std::uint8_t header[kGroupHeaderSize] = {};
    out.append(header, sizeof header);

    if (auto order = reorders_.find(group.source_range()); order != reorders_.end()) {
        std::unordered_map<FormId, const Record*> first;
        for (const GroupChild& c : group.children()) {
            if (const Record* r = c.record()) first.try_emplace(r->form_id(), r);
        }
        for (FormId id : order->second) {
            auto it = first.find(id);
            if (it == first.end()) {
                return std::unexpected(CoreError::invalid_group_order(
                    fmt::format("registered FormID {} is no longer in the group", id.to_string())));
            }
            if (auto r = write_record(plan, *it->second, out); !r) return r;
        }
    } else {
        for (const GroupChild& c : group.children()) {
            auto r = c.record() ? write_record(plan, *c.record(), out) : write_group(plan, *c.group(), out);
            if (!r) return r;
        }
    }

    const GroupLabel label = group.label();
    auto size = group_size_field(label.signature(), out.size() - header_at - kGroupHeaderSize);
    if (!size) return std::unexpected(std::move(size.error()));
    std::uint8_t* p = out.data() + header_at;
    std::memcpy(p, "GRUP", 4);
    io::store_le<std::uint32_t>(p + 4, *size);
    std::memcpy(p + 8, label.bytes.data(), 4);
    io::store_le<std::uint32_t>(p + 12, group.group_type());
    io::store_le<std::uint32_t>(p + 16, group.stamp());
    io::store_le<std::uint32_t>(p + 20, group.tail());
    return {};
}

CoreResult<void> PluginPatcher::write_record(const Plan& plan, const Record& record, io::Buffer& out) const {
    if (auto it = plan.replaced.find(&record); it != plan.replaced.end()) {
        out.append(it->second.data(), it->second.size());
        return {};
    }
    auto bytes = source_slice(source_.source_bytes(), record.source_range(), "record source range");
    if (!bytes) return std::unexpected(std::move(bytes.error()));
    out.append(bytes->data(), bytes->size());
    return {};
}

}  // namespace orvex::core
