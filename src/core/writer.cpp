#include "core/writer.hpp"

#include <algorithm>
#include <cstring>
#include <limits>

#include <fmt/format.h>

#include "io/byte_reader.hpp"

namespace orvex::core {

namespace {

constexpr std::uint64_t kU32Max = std::numeric_limits<std::uint32_t>::max();

// Makes room for n more bytes (growing geometrically) and gives their address.
std::uint8_t* extend(io::Buffer& out, std::size_t n) {
    const std::size_t at = out.size();
    if (at + n > out.capacity()) out.reserve(std::max(at + n, out.capacity() * 2));
    out.resize_uninit(at + n);
    return out.data() + at;
}

// Reserves room for n more bytes without giving up geometric growth.
void reserve_more(io::Buffer& out, std::uint64_t n) {
    const std::size_t need = out.size() + static_cast<std::size_t>(n);
    if (need > out.capacity()) out.reserve(std::max(need, out.capacity() * 2));
}

void put_sig(std::uint8_t* p, Signature s) { std::memcpy(p, s.bytes.data(), 4); }

void write_subrecord_unchecked(io::Buffer& out, Signature sig, std::span<const std::uint8_t> data) {
    const std::size_t n = data.size();
    if (n >= kLongSubrecordSize) {
        std::uint8_t* p = extend(out, 2 * kSubrecordHeaderSize + 4);
        put_sig(p, Signature("XXXX"));
        io::store_le<std::uint16_t>(p + 4, 4);
        io::store_le<std::uint32_t>(p + 6, static_cast<std::uint32_t>(n));
        put_sig(p + 10, sig);
        io::store_le<std::uint16_t>(p + 14, 0);
    } else {
        std::uint8_t* p = extend(out, kSubrecordHeaderSize);
        put_sig(p, sig);
        io::store_le<std::uint16_t>(p + 4, static_cast<std::uint16_t>(n));
    }
    out.append(data.data(), n);
}

std::uint64_t unchecked_payload_size(const WritableRecord& r) {
    std::uint64_t total = 0;
    for (const auto& sr : r.subrecords) total += framed_subrecord_size(sr.data.size());
    return total;
}

void write_group_header(std::uint8_t* p, const WritableGroup& g, std::uint32_t size) {
    put_sig(p, Signature("GRUP"));
    io::store_le<std::uint32_t>(p + 4, size);
    std::memcpy(p + 8, g.label.data(), 4);
    io::store_le<std::uint32_t>(p + 12, static_cast<std::uint32_t>(g.group_type));
    io::store_le<std::uint32_t>(p + 16, 0);
    io::store_le<std::uint32_t>(p + 20, 0);
}

}  // namespace

CoreResult<std::uint32_t> subrecord_size_field(Signature sig, std::uint64_t len) {
    if (len > kU32Max) {
        return std::unexpected(CoreError::invalid_encoding(
            fmt::format("{} subrecord of {} bytes exceeds u32 size", sig.to_string(), len)));
    }
    return static_cast<std::uint32_t>(len);
}

CoreResult<std::uint32_t> record_size_field(Signature sig, FormId id, std::uint64_t payload) {
    if (payload > kU32Max) {
        return std::unexpected(CoreError::invalid_encoding(fmt::format(
            "{} record {} payload of {} bytes exceeds u32 size", sig.to_string(), id.to_string(), payload)));
    }
    return static_cast<std::uint32_t>(payload);
}

CoreResult<std::uint32_t> group_size_field(Signature label, std::uint64_t content) {
    if (content > kU32Max - kGroupHeaderSize) {
        return std::unexpected(CoreError::invalid_encoding(fmt::format(
            "group {} of {} bytes exceeds u32 size", label.to_string(), content + kGroupHeaderSize)));
    }
    return static_cast<std::uint32_t>(content + kGroupHeaderSize);
}

CoreResult<std::uint32_t> record_count_field(std::uint64_t count) {
    if (count > kU32Max) return std::unexpected(CoreError::invalid_encoding("plugin record count exceeds u32"));
    return static_cast<std::uint32_t>(count);
}

// ---- subrecords and records ----

CoreResult<void> append_subrecord(io::Buffer& out, Signature sig, std::span<const std::uint8_t> data) {
    if (auto r = subrecord_size_field(sig, data.size()); !r) return std::unexpected(std::move(r.error()));
    write_subrecord_unchecked(out, sig, data);
    return {};
}

CoreResult<void> WritableSubRecord::write_to(io::Buffer& out) const {
    if (auto r = subrecord_size_field(signature, data.size()); !r) return std::unexpected(std::move(r.error()));
    write_subrecord_unchecked(out, signature, data);
    return {};
}

CoreResult<std::uint32_t> WritableRecord::payload_size() const {
    std::uint64_t total = 0;
    for (const auto& sr : subrecords) {
        if (auto r = subrecord_size_field(sr.signature, sr.data.size()); !r) return std::unexpected(std::move(r.error()));
        total += framed_subrecord_size(sr.data.size());
    }
    return record_size_field(signature, form_id, total);
}

CoreResult<void> WritableRecord::write_to(io::Buffer& out) const {
    auto payload = payload_size();
    if (!payload) return std::unexpected(std::move(payload.error()));
    reserve_more(out, kRecordHeaderSize + *payload);
    write_unchecked(out, *payload);
    return {};
}

void WritableRecord::write_unchecked(io::Buffer& out, std::uint32_t payload) const {
    std::uint8_t* p = extend(out, kRecordHeaderSize);
    put_sig(p, signature);
    io::store_le<std::uint32_t>(p + 4, payload);
    io::store_le<std::uint32_t>(p + 8, flags & ~kRecordFlagCompressed);
    io::store_le<std::uint32_t>(p + 12, form_id.value);
    io::store_le<std::uint32_t>(p + 16, 0);
    io::store_le<std::uint16_t>(p + 20, form_version);
    io::store_le<std::uint16_t>(p + 22, 0);
    for (const auto& sr : subrecords) write_subrecord_unchecked(out, sr.signature, sr.data);
}

// ---- groups ----

WritableGroup::~WritableGroup() {
    std::vector<std::unique_ptr<WritableGroup>> pending;
    auto detach = [&pending](WritableGroup& g) {
        for (auto& c : g.children) {
            if (auto* sub = std::get_if<std::unique_ptr<WritableGroup>>(&c); sub && *sub) pending.push_back(std::move(*sub));
        }
    };
    detach(*this);
    while (!pending.empty()) {
        std::unique_ptr<WritableGroup> g = std::move(pending.back());
        pending.pop_back();
        detach(*g);
    }
}

CoreResult<std::uint64_t> WritableGroup::serialized_size() const {
    struct Frame {
        const WritableGroup* group;
        std::size_t next;
        std::uint64_t content;
    };
    std::vector<Frame> stack{{this, 0, 0}};
    for (;;) {
        Frame& f = stack.back();
        if (f.next == f.group->children.size()) {
            auto size = group_size_field(Signature(f.group->label), f.content);
            if (!size) return std::unexpected(std::move(size.error()));
            stack.pop_back();
            if (stack.empty()) return *size;
            stack.back().content += *size;
            continue;
        }
        const auto& child = f.group->children[f.next++];
        if (const auto* sub = std::get_if<std::unique_ptr<WritableGroup>>(&child)) {
            stack.push_back({sub->get(), 0, 0});
        } else {
            auto payload = std::get<WritableRecord>(child).payload_size();
            if (!payload) return std::unexpected(std::move(payload.error()));
            f.content += kRecordHeaderSize + *payload;
        }
    }
}

CoreResult<void> WritableGroup::write_to(io::Buffer& out) const {
    auto size = serialized_size();
    if (!size) return std::unexpected(std::move(size.error()));
    reserve_more(out, *size);
    write_unchecked(out);
    return {};
}

void WritableGroup::write_unchecked(io::Buffer& out) const {
    // Each group's header is reserved when the group opens and filled in when it closes, so
    // the bytes are written once, at their final place.
    struct Frame {
        const WritableGroup* group;
        std::size_t next;
        std::size_t header_at;
    };
    std::vector<Frame> stack;
    auto open = [&](const WritableGroup* g) {
        const std::size_t at = out.size();
        extend(out, kGroupHeaderSize);
        stack.push_back({g, 0, at});
    };
    open(this);
    while (!stack.empty()) {
        Frame& f = stack.back();
        if (f.next == f.group->children.size()) {
            write_group_header(out.data() + f.header_at, *f.group, static_cast<std::uint32_t>(out.size() - f.header_at));
            stack.pop_back();
            continue;
        }
        const auto& child = f.group->children[f.next++];
        if (const auto* sub = std::get_if<std::unique_ptr<WritableGroup>>(&child)) {
            open(sub->get());
        } else {
            const auto& rec = std::get<WritableRecord>(child);
            rec.write_unchecked(out, static_cast<std::uint32_t>(unchecked_payload_size(rec)));
        }
    }
}

const WritableRecord* WritableRecordIter::next() {
    for (;;) {
        if (stack_.empty()) {
            if (next_group_ == groups_.size()) return nullptr;
            stack_.emplace_back(&groups_[next_group_++].children, 0);
            continue;
        }
        auto& [list, pos] = stack_.back();
        if (pos == list->size()) {
            stack_.pop_back();
            continue;
        }
        const auto& child = (*list)[pos++];
        if (const auto* sub = std::get_if<std::unique_ptr<WritableGroup>>(&child)) {
            stack_.emplace_back(&(*sub)->children, 0);
            continue;
        }
        return &std::get<WritableRecord>(child);
    }
}

// ---- the plugin writer ----

CoreResult<WritableRecord> PluginWriter::header_record() const {
    // Own records carry the plugin's own file index (the number of masters) in the top byte.
    const std::uint32_t own = static_cast<std::uint32_t>(masters_.size() & 0xFF);
    std::uint64_t count = 0;
    std::optional<std::uint32_t> highest;
    WritableRecordIter it(groups_);
    while (const WritableRecord* r = it.next()) {
        ++count;
        if ((r->form_id.value >> 24) == own) {
            const std::uint32_t local = r->form_id.value & 0xFFFFFF;
            if (!highest || local > *highest) highest = local;
        }
    }
    auto records = record_count_field(count);
    if (!records) return std::unexpected(std::move(records.error()));
    const std::uint32_t next_object_id = highest ? *highest + 1 : kFirstObjectId;

    WritableRecord h;
    h.signature = file_header_signature(game_);
    if (localized_) h.flags |= 0x80;
    if (light_) h.flags |= game_ == Game::Starfield ? 0x100 : 0x200;

    WritableSubRecord hedr{Signature("HEDR"), io::Bytes(12)};
    std::memcpy(hedr.data.data(), &version_, 4);
    io::store_le<std::uint32_t>(hedr.data.data() + 4, *records);
    io::store_le<std::uint32_t>(hedr.data.data() + 8, next_object_id);
    h.subrecords.push_back(std::move(hedr));
    auto zstring = [](const std::string& s) {
        io::Bytes v(s.begin(), s.end());
        v.push_back(0);
        return v;
    };
    for (const auto& m : masters_) {
        h.subrecords.push_back({Signature("MAST"), zstring(m)});
        h.subrecords.push_back({Signature("DATA"), io::Bytes(8, 0)});
    }
    if (description_) h.subrecords.push_back({Signature("SNAM"), zstring(*description_)});
    if (auto p = h.payload_size(); !p) {
        return std::unexpected(CoreError::invalid_encoding("plugin header exceeds u32 size"));
    }
    return h;
}

CoreResult<void> PluginWriter::write_tes4(io::Buffer& out) const {
    auto h = header_record();
    if (!h) return std::unexpected(std::move(h.error()));
    return h->write_to(out);
}

CoreResult<std::uint64_t> PluginWriter::measure(const WritableRecord& header) const {
    std::uint64_t total = kRecordHeaderSize + unchecked_payload_size(header);
    for (const auto& g : groups_) {
        auto s = g.serialized_size();
        if (!s) return std::unexpected(std::move(s.error()));
        total += *s;
    }
    return total;
}

CoreResult<io::Buffer> PluginWriter::write_to_vec() const {
    auto h = header_record();
    if (!h) return std::unexpected(std::move(h.error()));
    auto total = measure(*h);
    if (!total) return std::unexpected(std::move(total.error()));
    io::Buffer out;
    out.reserve(*total);
    h->write_unchecked(out, static_cast<std::uint32_t>(unchecked_payload_size(*h)));
    for (const auto& g : groups_) g.write_unchecked(out);
    return out;
}

CoreResult<void> PluginWriter::write_to_file(const std::string& path) const {
    auto h = header_record();
    if (!h) return std::unexpected(std::move(h.error()));
    if (auto total = measure(*h); !total) return std::unexpected(std::move(total.error()));
    auto written = io::write_file_atomically(path, [&](io::FileSink& sink) {
        io::Buffer scratch;
        h->write_unchecked(scratch, static_cast<std::uint32_t>(unchecked_payload_size(*h)));
        if (!sink.write(scratch.span())) return false;
        for (const auto& g : groups_) {
            scratch.clear();
            g.write_unchecked(scratch);
            if (!sink.write(scratch.span())) return false;
        }
        return true;
    });
    ORVEX_TRY(std::move(written));
    return {};
}

Record Record::from_writable(const WritableRecord& record) {
    std::vector<SubRecordData> subs;
    subs.reserve(record.subrecords.size());
    for (const auto& sr : record.subrecords) subs.push_back({sr.signature, sr.data});
    return from_subrecords(record.signature, record.flags, record.form_id, record.form_version, subs);
}

}  // namespace orvex::core
