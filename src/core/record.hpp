#pragma once
// Records and subrecords of a plugin file.
//
// A record is a 24-byte header followed by `data_size` payload bytes:
//
//   0  signature[4]   4 data_size   8 flags   12 form_id   16 version_control
//   20 form_version (u16)   22 tail (u16)
//
// With flag 0x40000 the payload is a u32 inflated size followed by a zlib stream. The
// (inflated) payload is a run of subrecords: signature[4], u16 size, data. An "XXXX"
// subrecord of size 4 carries a u32 that replaces the u16 size of the next subrecord.
//
// Records read from a file borrow their bytes from the plugin's source (a read-only mapping
// or the plugin's own copy of caller bytes) and are only valid while that plugin lives.
// Inflation and the subrecord list are computed lazily, at most once, and are safe to ask for
// from several threads at once.
#include <atomic>
#include <cstring>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <optional>
#include <span>
#include <string_view>

#include "core/error.hpp"
#include "core/types.hpp"

namespace orvex::core {

namespace detail {
class Arena;
class RecordStore;
}  // namespace detail

inline constexpr std::size_t kRecordHeaderSize = 24;
inline constexpr std::uint32_t kRecordFlagCompressed = 0x40000;
inline constexpr std::uint32_t kRecordFlagDeleted = 0x20;

// A [start, end) byte range in a plugin's source bytes.
struct SourceRange {
    std::uint64_t start = 0;
    std::uint64_t end = 0;
    constexpr bool operator==(const SourceRange&) const = default;
};

// One subrecord of a record: a small view of its stored form inside the record's (inflated)
// payload. Copy it freely; it stays valid as long as the record it came from.
class SubRecord {
public:
    Signature signature() const noexcept { return Signature::from_bytes(own_header()); }
    std::span<const std::uint8_t> as_bytes() const noexcept { return {own_header() + 6, size()}; }
    std::size_t size() const noexcept {
        std::uint32_t v = 0;
        if (is_sized_by_xxxx()) {
            std::memcpy(&v, wire_ + 6, 4);
        } else {
            std::uint16_t small;
            std::memcpy(&small, wire_ + 4, 2);
            v = small;
        }
        return v;
    }

    // The bytes as a little-endian number or float; an InvalidEncoding error ("expected 4
    // bytes for DATA subrecord, got 3") unless there are exactly that many bytes.
    CoreResult<std::uint8_t> as_u8() const;
    CoreResult<std::uint16_t> as_u16() const;
    CoreResult<std::uint32_t> as_u32() const;
    CoreResult<float> as_f32() const;
    // The bytes without their trailing NULs, as UTF-8 text borrowed from the record (inner
    // NULs stay); InvalidEncoding "invalid UTF-8 in {sig} subrecord: {error}" otherwise.
    CoreResult<std::string_view> as_zstring() const;

    // An opaque, stable address of this subrecord (the C interface hands it out), and back.
    const void* handle() const noexcept { return wire_; }
    static SubRecord from_handle(const void* h) noexcept { return SubRecord(static_cast<const std::uint8_t*>(h)); }

    bool operator==(const SubRecord& o) const noexcept { return wire_ == o.wire_; }

private:
    friend class Record;
    friend class SubRecordList;
    explicit SubRecord(const std::uint8_t* wire) noexcept : wire_(wire) {}
    bool is_sized_by_xxxx() const noexcept {
        return wire_[0] == 'X' && wire_[1] == 'X' && wire_[2] == 'X' && wire_[3] == 'X';
    }
    const std::uint8_t* own_header() const noexcept { return is_sized_by_xxxx() ? wire_ + 10 : wire_; }
    // The subrecord's stored header, or the "XXXX" header that gives its size.
    const std::uint8_t* wire_ = nullptr;
};

// A record's subrecords in payload order ("XXXX" size markers are not part of it). Borrowed
// from the record; cheap to copy.
class SubRecordList {
public:
    class iterator {
    public:
        using iterator_category = std::random_access_iterator_tag;
        using value_type = SubRecord;
        using difference_type = std::ptrdiff_t;
        using reference = SubRecord;
        using pointer = void;

        iterator() = default;
        SubRecord operator*() const noexcept { return SubRecord(base_ + *off_); }
        SubRecord operator[](difference_type n) const noexcept { return SubRecord(base_ + off_[n]); }
        iterator& operator++() noexcept { ++off_; return *this; }
        iterator operator++(int) noexcept { auto t = *this; ++off_; return t; }
        iterator& operator--() noexcept { --off_; return *this; }
        iterator operator--(int) noexcept { auto t = *this; --off_; return t; }
        iterator& operator+=(difference_type n) noexcept { off_ += n; return *this; }
        iterator& operator-=(difference_type n) noexcept { off_ -= n; return *this; }
        friend iterator operator+(iterator i, difference_type n) noexcept { return i += n; }
        friend iterator operator+(difference_type n, iterator i) noexcept { return i += n; }
        friend iterator operator-(iterator i, difference_type n) noexcept { return i -= n; }
        friend difference_type operator-(const iterator& a, const iterator& b) noexcept { return a.off_ - b.off_; }
        bool operator==(const iterator& o) const noexcept { return off_ == o.off_; }
        auto operator<=>(const iterator& o) const noexcept { return off_ <=> o.off_; }

    private:
        friend class SubRecordList;
        iterator(const std::uint8_t* base, const std::uint32_t* off) noexcept : base_(base), off_(off) {}
        const std::uint8_t* base_ = nullptr;
        const std::uint32_t* off_ = nullptr;
    };

    SubRecordList() = default;
    std::size_t size() const noexcept { return count_; }
    bool empty() const noexcept { return count_ == 0; }
    SubRecord operator[](std::size_t i) const noexcept { return SubRecord(base_ + offsets_[i]); }
    iterator begin() const noexcept { return {base_, offsets_}; }
    iterator end() const noexcept { return {base_, offsets_ + count_}; }
    // The first subrecord with this signature.
    std::optional<SubRecord> find(Signature sig) const noexcept;

    // Identity of the stored list (two lists are the same list when these are equal).
    const void* identity() const noexcept { return offsets_; }

private:
    friend class Record;
    SubRecordList(const std::uint8_t* base, const std::uint32_t* offsets, std::size_t count) noexcept
        : base_(base), offsets_(offsets), count_(count) {}
    const std::uint8_t* base_ = nullptr;
    const std::uint32_t* offsets_ = nullptr;
    std::size_t count_ = 0;
};

// A subrecord given by its signature and bytes (for building records in memory).
struct SubRecordData {
    Signature signature;
    std::span<const std::uint8_t> bytes;
};

struct WritableRecord;

class Record {
public:
    Record(const Record&) = delete;
    Record& operator=(const Record&) = delete;
    // Moving is only allowed before the record is shared with other threads.
    Record(Record&& o) noexcept;
    Record& operator=(Record&&) = delete;
    ~Record();

    // Reads the record at `pos` in `bytes` (a whole file) and advances `pos` past its payload.
    // The record borrows its payload from `bytes`, which must outlive it.
    static CoreResult<Record> parse(std::span<const std::uint8_t> bytes, std::size_t& pos);

    // A record held in memory: header values and subrecords are copied into the record.
    // version_control and tail are 0; it is never compressed (whatever `flags` says); its
    // payload and raw data are empty; data_size is what the subrecords take when written
    // (saturating at 0xFFFFFFFF).
    static Record from_subrecords(Signature signature, std::uint32_t flags, FormId form_id,
                                  std::uint16_t form_version, std::span<const SubRecordData> subrecords);
    // The same, from a record under construction (what the record editor hands back).
    static Record from_writable(const WritableRecord& record);

    Signature signature() const noexcept;
    std::uint32_t data_size() const noexcept { return data_size_; }
    std::uint32_t flags() const noexcept;
    FormId form_id() const noexcept;
    std::uint32_t version_control() const noexcept;
    std::uint16_t form_version() const noexcept;
    std::uint16_t tail() const noexcept;

    // Whether the payload is stored compressed (flag 0x40000 when the record was read).
    bool is_compressed() const noexcept { return (state_.load(std::memory_order_relaxed) & kCompressed) != 0; }
    bool is_deleted() const noexcept { return (flags() & kRecordFlagDeleted) != 0; }
    // The inflated size the record declares; 0 unless compressed. Only a hint.
    std::uint32_t inflated_size() const noexcept;
    // The stored payload bytes: for a compressed record the zlib stream without its size.
    std::span<const std::uint8_t> payload() const noexcept;
    // The whole record (header and payload) in the plugin's source bytes; absent for a
    // record built in memory.
    std::optional<SourceRange> source_range() const noexcept;

    // The subrecords, parsed (and inflated) on first use and then kept.
    CoreResult<SubRecordList> subrecords() const;
    // The first subrecord with this signature, or nothing.
    CoreResult<std::optional<SubRecord>> get(Signature sig) const;
    // The payload, inflated first when compressed (empty for a record built in memory).
    CoreResult<std::span<const std::uint8_t>> raw_data() const;

    // A hint that the record's stored bytes will be read soon.
    void prefetch() const noexcept {
        __builtin_prefetch(header_);
        __builtin_prefetch(header_ + 64);
        __builtin_prefetch(header_ + 128);
    }

    // Set by the group reader: where the record starts in the source bytes.
    void set_source_start(std::uint64_t start) noexcept { source_start_ = start; }

private:
    friend class detail::RecordStore;
    friend class PluginParser;

    // A header checked against its source bytes.
    struct Parsed {
        const std::uint8_t* header;
        std::uint32_t data_size;
        bool compressed;
        std::uint64_t start;
    };
    static CoreResult<Parsed> parse_fields(std::span<const std::uint8_t> bytes, std::size_t& pos);
    Record() = default;
    // `arena`, when given, holds the subrecord list and must outlive the record.
    Record(const Parsed& p, detail::Arena* arena) noexcept;
    CoreResult<std::span<const std::uint8_t>> inflated() const;
    std::span<const std::uint8_t> subrecord_bytes_if_ready() const noexcept;

    static constexpr std::uint32_t kCompressed = 1;  // payload stored compressed
    static constexpr std::uint32_t kBuilt = 2;       // built in memory, owns header_
    static constexpr std::uint32_t kInflating = 4;   // one thread is inflating
    static constexpr std::uint32_t kInflated = 8;    // inflated_ is filled
    static constexpr std::uint32_t kArenaList = 16;  // the subrecord list lives in an arena
    static constexpr std::uint64_t kNoSource = ~std::uint64_t{0};

    struct ListBlock;

    const std::uint8_t* header_ = nullptr;  // the 24 header bytes, payload after them
    std::uint32_t data_size_ = 0;           // validated against the source when read
    mutable std::atomic<std::uint32_t> state_{0};
    // Compressed records: a malloc'd block, the inflated length (u64) then the bytes.
    mutable std::uint8_t* inflated_ = nullptr;
    // The stored subrecord list (a ListBlock*), or until then the arena to put it in, tagged
    // with bit 0 (or 0 without an arena).
    mutable std::atomic<std::uintptr_t> list_{0};
    std::uint64_t source_start_ = kNoSource;
};

// How many payloads have been inflated in this process (a statistic for tests).
std::uint64_t record_inflation_count() noexcept;

}  // namespace orvex::core
