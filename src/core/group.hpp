#pragma once
// Groups ("GRUP") of a plugin file.
//
// A group is a 24-byte header followed by its children (records and nested groups) up to
// `group_size` bytes from its first byte:
//
//   0 "GRUP"   4 group_size   8 label[4]   12 group_type (0..10)   16 stamp   20 tail
#include <array>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>
#include <new>
#include <span>
#include <utility>
#include <vector>

#include "core/record.hpp"
#include "core/types.hpp"

namespace orvex::core {

inline constexpr std::size_t kGroupHeaderSize = 24;
inline constexpr std::uint32_t kMaxGroupType = 10;
// Groups nest at most this deep (a top-level group is depth 1); real files use a handful.
inline constexpr std::size_t kMaxGroupDepth = 64;

// What a group's 4 label bytes mean, by group type.
enum class GroupLabelKind : std::uint8_t {
    Signature,  // type 0: the record type the group holds
    FormId,     // types 1, 6, 7, 8, 9, 10: the parent record
    Block,      // types 2, 3: a block number
    Grid,       // types 4, 5: two i16 grid coordinates
};

struct GroupLabel {
    std::array<std::uint8_t, 4> bytes{};  // as stored
    std::uint8_t group_type = 0;

    GroupLabelKind kind() const noexcept;
    Signature signature() const noexcept { return Signature(bytes); }
    FormId form_id() const noexcept { return FormId(as_u32()); }
    std::uint32_t block() const noexcept { return as_u32(); }
    // (first i16 from bytes 0-1, second from bytes 2-3).
    std::pair<std::int16_t, std::int16_t> grid() const noexcept;
    std::uint32_t as_u32() const noexcept;
};

class Group;

// One child of a group: a record or a nested group.
class GroupChild {
public:
    GroupChild() = default;
    explicit GroupChild(const Record* r) noexcept : bits_(reinterpret_cast<std::uintptr_t>(r)) {}
    explicit GroupChild(const Group* g) noexcept : bits_(reinterpret_cast<std::uintptr_t>(g) | 1u) {}

    bool is_record() const noexcept { return (bits_ & 1u) == 0; }
    bool is_group() const noexcept { return (bits_ & 1u) != 0; }
    // nullptr when the child is of the other kind.
    const Record* record() const noexcept { return is_record() ? reinterpret_cast<const Record*>(bits_) : nullptr; }
    const Group* group() const noexcept { return is_group() ? reinterpret_cast<const Group*>(bits_ & ~std::uintptr_t{1}) : nullptr; }

private:
    std::uintptr_t bits_ = 0;
};

namespace detail {

// Records in file order at stable addresses (chunks never move), in chunks of kChunk records
// from the C library's heap.
class RecordStore {
public:
    static constexpr std::size_t kChunkShift = 10;
    static constexpr std::size_t kChunk = std::size_t{1} << kChunkShift;

    RecordStore() = default;
    RecordStore(const RecordStore&) = delete;
    RecordStore& operator=(const RecordStore&) = delete;
    ~RecordStore();

    template <class... Args>
    Record& emplace(Args&&... args) {
        if (next_ == chunk_end_) add_chunk();
        Record* p = new (next_) Record(std::forward<Args>(args)...);
        next_ += sizeof(Record);
        ++size_;
        // Most records hold nothing to release (their list lives in the plugin's arena); only
        // the others are destroyed one by one. Without room to note it, the record is undone.
        if (p->owns_memory()) {
            try {
                owners_.push_back(p);
            } catch (...) {
                p->~Record();
                next_ -= sizeof(Record);
                --size_;
                throw;
            }
        }
        return *p;
    }
    std::size_t size() const noexcept { return size_; }
    const Record& operator[](std::size_t i) const noexcept {
        return *std::launder(reinterpret_cast<const Record*>(chunks_[i >> kChunkShift].get() +
                                                            (i & (kChunk - 1)) * sizeof(Record)));
    }

private:
    void add_chunk();
    std::vector<std::unique_ptr<std::byte[]>> chunks_;
    std::vector<Record*> owners_;
    std::byte* next_ = nullptr;
    std::byte* chunk_end_ = nullptr;
    std::size_t size_ = 0;
};

}  // namespace detail

// The records under a group (or a whole plugin) in depth-first file order: a group's
// contents come before its later siblings.
class RecordRange {
public:
    class iterator {
    public:
        using iterator_category = std::forward_iterator_tag;
        using value_type = Record;
        using difference_type = std::ptrdiff_t;
        using reference = const Record&;
        using pointer = const Record*;

        iterator() = default;
        const Record& operator*() const noexcept { return (*store_)[i_]; }
        const Record* operator->() const noexcept { return &(*store_)[i_]; }
        iterator& operator++() noexcept {
            ++i_;
            return *this;
        }
        iterator operator++(int) noexcept { auto t = *this; ++*this; return t; }
        bool operator==(const iterator& o) const noexcept { return i_ == o.i_; }

    private:
        friend class RecordRange;
        iterator(const detail::RecordStore* s, std::size_t i) noexcept : store_(s), i_(i) {}
        const detail::RecordStore* store_ = nullptr;
        std::size_t i_ = 0;
    };

    RecordRange() = default;
    RecordRange(const detail::RecordStore* store, std::size_t begin, std::size_t end) noexcept
        : store_(store), begin_(begin), end_(end) {}
    iterator begin() const noexcept { return {store_, begin_}; }
    iterator end() const noexcept { return {store_, end_}; }
    std::size_t size() const noexcept { return end_ - begin_; }
    bool empty() const noexcept { return begin_ == end_; }
    const Record& operator[](std::size_t i) const noexcept { return (*store_)[begin_ + i]; }
    // The first record whose FormId equals `id` exactly, or nullptr.
    const Record* find(FormId id) const noexcept;

private:
    const detail::RecordStore* store_ = nullptr;
    std::size_t begin_ = 0, end_ = 0;
};

class Group {
public:
    GroupLabel label() const noexcept { return label_; }
    std::uint8_t group_type() const noexcept { return label_.group_type; }
    std::uint32_t group_size() const noexcept { return group_size_; }
    std::uint32_t stamp() const noexcept { return stamp_; }
    std::uint32_t tail() const noexcept { return tail_; }
    std::span<const GroupChild> children() const noexcept { return children_; }
    // [first byte of the header, position after the last child).
    SourceRange source_range() const noexcept { return range_; }
    // Every record under this group, nested groups included, in file order.
    RecordRange records() const noexcept { return RecordRange(store_, first_record_, end_record_); }

private:
    friend class PluginParser;
    GroupLabel label_;
    std::uint32_t group_size_ = 0;
    std::uint32_t stamp_ = 0;
    std::uint32_t tail_ = 0;
    std::span<const GroupChild> children_;
    SourceRange range_;
    const detail::RecordStore* store_ = nullptr;
    std::size_t first_record_ = 0, end_record_ = 0;
};

// The first record under `groups` (in order, each depth first) whose FormId equals `id`.
const Record* find_record(std::span<const Group* const> groups, FormId id) noexcept;

}  // namespace orvex::core
