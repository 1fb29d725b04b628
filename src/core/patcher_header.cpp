// Rewriting the file-header record of a patched plugin.
//
// The new payload is the source payload walked subrecord by subrecord. Each subrecord's chunk
// runs from the end of the previous one to the end of its data, so an "XXXX" size marker
// travels with the subrecord it sizes. HEDR gets a fresh record count and next object id, a
// master list or description given by a header update takes the place of the old one, and
// every other chunk (and whatever follows the last subrecord) is copied as it was.
#include <algorithm>
#include <cstdint>
#include <cstring>

#include "core/patcher.hpp"
#include "io/byte_reader.hpp"

namespace orvex::core {

namespace {

constexpr std::uint32_t kMinPatchedObjectId = 0x801;

std::vector<std::uint8_t> zstring(std::string_view s) {
    std::vector<std::uint8_t> v(s.begin(), s.end());
    v.push_back(0);
    return v;
}

std::uint64_t count_groups(const Group& g) {
    std::uint64_t n = 1;
    for (const GroupChild& c : g.children()) {
        if (const Group* sub = c.group()) n += count_groups(*sub);
    }
    return n;
}

}  // namespace

CoreResult<void> append_masters(io::Buffer& out, std::span<const std::string> masters) {
    static constexpr std::uint8_t kZeros[8] = {};
    for (const auto& m : masters) {
        const auto name = zstring(m);
        if (auto r = append_subrecord(out, Signature("MAST"), name); !r) return r;
        if (auto r = append_subrecord(out, Signature("DATA"), kZeros); !r) return r;
    }
    return {};
}

CoreResult<void> append_string(io::Buffer& out, Signature sig, std::string_view text) {
    return append_subrecord(out, sig, zstring(text));
}

CoreResult<void> PluginPatcher::write_header(io::Buffer& out) const {
    const auto src = source_.source_bytes();
    const SourceRange range = source_.header_range();
    if (src.empty() || range.start > range.end || range.end > src.size() || range.end - range.start < kRecordHeaderSize) {
        return std::unexpected(CoreError::unexpected_eof("plugin header source range"));
    }
    const std::uint8_t* stored = src.data() + range.start;
    const std::vector<std::string>* new_masters = header_ && header_->masters ? &*header_->masters : nullptr;
    const std::string* new_description = header_ && header_->description ? &*header_->description : nullptr;

    // The next object id never falls below the source's, nor below 0x801, and passes every
    // own record (FormID top byte = the number of masters).
    const std::uint64_t own = new_masters ? new_masters->size() : source_.masters().size();
    std::uint32_t next_object_id = std::max(source_.header().next_object_id, kMinPatchedObjectId);
    for (const Record& r : source_.records()) {
        const std::uint32_t id = r.form_id().value;
        if ((id >> 24) == own) next_object_id = std::max(next_object_id, (id & 0xFFFFFF) + 1);
    }
    // Records and groups alike count here.
    std::uint64_t count = source_.records().size();
    for (const Group* g : source_.groups()) count += count_groups(*g);
    auto record_count = record_count_field(count);
    if (!record_count) return std::unexpected(std::move(record_count.error()));

    const Record& header = source_.header_record();
    auto payload = header.raw_data();
    if (!payload) return std::unexpected(std::move(payload.error()));
    auto subrecords = header.subrecords();
    if (!subrecords) return std::unexpected(std::move(subrecords.error()));

    const auto base = reinterpret_cast<std::uintptr_t>(payload->data());
    const std::size_t len = payload->size();
    io::Buffer body;
    body.reserve(len + 64);
    std::size_t cursor = 0;
    bool seen_hedr = false, seen_mast = false, seen_snam = false, after_mast = false;
    for (const SubRecord sr : *subrecords) {
        const auto data = sr.as_bytes();
        const auto at = reinterpret_cast<std::uintptr_t>(data.data());
        if (at < base || at - base > len || data.size() > len - (at - base)) {
            return std::unexpected(CoreError::invalid_encoding("plugin header subrecord has no original byte range"));
        }
        const std::size_t begin = at - base;
        const std::size_t end = begin + data.size();
        if (end < cursor) return std::unexpected(CoreError::unexpected_eof("plugin header subrecord frame"));
        if (begin < cursor) return std::unexpected(CoreError::unexpected_eof("plugin header subrecord payload"));

        const Signature sig = sr.signature();
        const bool is_mast = sig == Signature("MAST");
        const std::uint8_t* chunk = payload->data() + cursor;
        const std::size_t chunk_len = end - cursor;
        if (sig == Signature("HEDR") && !seen_hedr) {
            if (data.size() < 12) return std::unexpected(CoreError::invalid_encoding("HEDR is shorter than 12 bytes"));
            const std::size_t at_body = body.size();
            body.append(chunk, chunk_len);
            std::uint8_t* hedr = body.data() + at_body + (begin - cursor);
            io::store_le<std::uint32_t>(hedr + 4, *record_count);
            io::store_le<std::uint32_t>(hedr + 8, next_object_id);
            seen_hedr = true;
        } else if (new_masters && is_mast) {
            if (!seen_mast) {
                if (auto r = append_masters(body, *new_masters); !r) return r;
            }
        } else if (new_masters && after_mast && sig == Signature("DATA")) {
            // The DATA that belongs to a replaced MAST goes with it.
        } else if (new_description && sig == Signature("SNAM") && !seen_snam) {
            if (auto r = append_string(body, sig, *new_description); !r) return r;
        } else {
            body.append(chunk, chunk_len);
        }
        seen_mast = seen_mast || is_mast;
        seen_snam = seen_snam || sig == Signature("SNAM");
        after_mast = is_mast;
        cursor = end;
    }
    if (!seen_hedr) return std::unexpected(CoreError::invalid_encoding("plugin header has no HEDR subrecord"));
    if (new_description && !seen_snam) {
        if (auto r = append_string(body, Signature("SNAM"), *new_description); !r) return r;
    }
    if (new_masters && !seen_mast) {
        if (auto r = append_masters(body, *new_masters); !r) return r;
    }
    body.append(payload->data() + cursor, len - cursor);

    std::uint32_t flags = header.flags();
    if (header_) flags = (flags | header_->set_flags.value_or(0)) & ~header_->clear_flags.value_or(0);

    std::uint8_t head[kRecordHeaderSize];
    std::memcpy(head, stored, kRecordHeaderSize);
    const bool unchanged =
        body.size() == len && (len == 0 || std::memcmp(body.data(), payload->data(), len) == 0);
    if ((flags & kRecordFlagCompressed) && header.is_compressed() && unchanged) {
        // Nothing changed inside: keep the stored compressed payload as it was.
        io::store_le<std::uint32_t>(head + 8, flags);
        out.append(head, sizeof head);
        out.append(stored + kRecordHeaderSize, range.end - range.start - kRecordHeaderSize);
        return {};
    }
    if (body.size() > 0xFFFFFFFFu) return std::unexpected(CoreError::invalid_encoding("plugin header exceeds u32 size"));
    io::store_le<std::uint32_t>(head + 4, static_cast<std::uint32_t>(body.size()));
    io::store_le<std::uint32_t>(head + 8, flags & ~kRecordFlagCompressed);
    out.append(head, sizeof head);
    out.append(body.data(), body.size());
    return {};
}

}  // namespace orvex::core
