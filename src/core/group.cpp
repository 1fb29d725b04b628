#include "core/group.hpp"

#include <new>

#include "io/byte_reader.hpp"
#include "io/thread_memory.hpp"

namespace orvex::core {

GroupLabelKind GroupLabel::kind() const noexcept {
    switch (group_type) {
        case 0: return GroupLabelKind::Signature;
        case 2:
        case 3: return GroupLabelKind::Block;
        case 4:
        case 5: return GroupLabelKind::Grid;
        default: return GroupLabelKind::FormId;
    }
}

std::uint32_t GroupLabel::as_u32() const noexcept { return io::load_le<std::uint32_t>(bytes.data()); }

std::pair<std::int16_t, std::int16_t> GroupLabel::grid() const noexcept {
    return {io::load_le<std::int16_t>(bytes.data()), io::load_le<std::int16_t>(bytes.data() + 2)};
}

const Record* RecordRange::find(FormId id) const noexcept {
    for (std::size_t i = begin_; i < end_; ++i) {
        const Record& r = (*store_)[i];
        if (r.form_id() == id) return &r;
    }
    return nullptr;
}

const Record* find_record(std::span<const Group* const> groups, FormId id) noexcept {
    for (const Group* g : groups) {
        if (const Record* r = g->records().find(id)) return r;
    }
    return nullptr;
}

namespace detail {

RecordStore::~RecordStore() {
    // The other records have nothing to release.
    for (Record* r : owners_) r->~Record();
}

void RecordStore::add_chunk() {
    static_assert(alignof(Record) <= __STDCPP_DEFAULT_NEW_ALIGNMENT__);
    static_assert(sizeof(Record) * kChunk < io::thread_memory::kLargeFrom);  // heap chunks stay small
    std::unique_ptr<std::byte[]> chunk(new std::byte[sizeof(Record) * kChunk]);
    chunks_.push_back(std::move(chunk));  // when it cannot be noted, the chunk is released
    next_ = chunks_.back().get();
    chunk_end_ = next_ + sizeof(Record) * kChunk;
}

}  // namespace detail

}  // namespace orvex::core
