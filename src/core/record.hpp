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
#include "io/byte_reader.hpp"

namespace orvex::core {

namespace detail {
class Arena;
class RecordStore;
}  // namespace detail

inline constexpr std::size_t kRecordHeaderSize = 24;
inline constexpr std::uint32_t kRecordFlagCompressed = 0x40000;
inline constexpr std::uint32_t kRecordFlagDeleted = 0x20;
// The most a compressed record's payload may inflate to. No real record comes near it (the
// largest in hundreds of real plugins is about 109 KB); the bound keeps a small hostile file
// from making a plugin hold gigabytes, since inflated payloads are kept until it is freed.
inline constexpr std::size_t kMaxInflatedRecordSize = std::size_t{64} << 20;  // 64 MiB

// A [start, end) byte range in a plugin's source bytes.
struct SourceRange {
    std::uint64_t start = 0;
    std::uint64_t end = 0;
    constexpr bool operator==(const SourceRange&) const = default;
};

// One subrecord of a record: a small view of it inside the record's (inflated) payload. Copy
// it freely; it stays valid as long as the record it came from.
class SubRecord {
public:
    Signature signature() const noexcept { return Signature::from_bytes(header_); }
    std::span<const std::uint8_t> as_bytes() const noexcept { return {header_ + 6, size_}; }
    std::size_t size() const noexcept { return size_; }

    // The bytes as a little-endian number or float; an InvalidEncoding error ("expected 4
    // bytes for DATA subrecord, got 3") unless there are exactly that many bytes.
    [[nodiscard]] CoreResult<std::uint8_t> as_u8() const;
    [[nodiscard]] CoreResult<std::uint16_t> as_u16() const;
    [[nodiscard]] CoreResult<std::uint32_t> as_u32() const;
    [[nodiscard]] CoreResult<float> as_f32() const;
    // The bytes without their trailing NULs, as UTF-8 text borrowed from the record (inner
    // NULs stay); InvalidEncoding "invalid UTF-8 in {sig} subrecord: {error}" otherwise.
    [[nodiscard]] CoreResult<std::string_view> as_zstring() const;

    // An opaque, stable address of this subrecord (the C interface hands it out), and back.
    const void* handle() const noexcept { return header_ - lead_; }
    static SubRecord from_handle(const void* h) noexcept { return from_stored(static_cast<const std::uint8_t*>(h)); }

    bool operator==(const SubRecord& o) const noexcept { return header_ == o.header_; }

private:
    friend class Record;
    friend class SubRecordList;
    SubRecord(const std::uint8_t* header, std::uint32_t size, std::uint32_t lead) noexcept
        : header_(header), size_(size), lead_(lead) {}
    // A subrecord from its stored form: its own header, or the "XXXX" subrecord in front of it
    // whose u32 gives its size.
    static SubRecord from_stored(const std::uint8_t* wire) noexcept {
        if (io::load_le<std::uint32_t>(wire) == Signature("XXXX").as_u32()) {
            return SubRecord(wire + 10, io::load_le<std::uint32_t>(wire + 6), 10);
        }
        return with_own_size(wire);
    }
    // A subrecord whose own header gives its size.
    static SubRecord with_own_size(const std::uint8_t* header) noexcept {
        return SubRecord(header, io::load_le<std::uint16_t>(header + 4), 0);
    }
    const std::uint8_t* header_ = nullptr;
    std::uint32_t size_ = 0;
    std::uint32_t lead_ = 0;  // bytes of the "XXXX" subrecord in front (0 or 10)
};

// A record's subrecords in payload order ("XXXX" size markers are not part of it). Borrowed
// from the record; cheap to copy.
//
// The stored list is the offset of each subrecord's stored form in the payload: 16-bit
// offsets when the payload is at most 64 KiB (nearly every record), 32-bit ones otherwise.
// Most lists hold no subrecord sized by "XXXX"; those are read without looking for one.
class SubRecordList {
    enum class Kind : std::uint8_t { Plain16, Any16, Any32 };
    // Where the offsets are and how to read them (shared by the list and its iterators).
    struct Offsets {
        const std::uint8_t* base = nullptr;
        const void* at = nullptr;
        Kind kind = Kind::Plain16;
        SubRecord get(std::ptrdiff_t i) const noexcept {
            if (kind == Kind::Plain16) return SubRecord::with_own_size(base + static_cast<const std::uint16_t*>(at)[i]);
            return SubRecord::from_stored(base + (kind == Kind::Any32 ? static_cast<const std::uint32_t*>(at)[i]
                                                                       : static_cast<const std::uint16_t*>(at)[i]));
        }
    };

public:
    class iterator {
    public:
        using iterator_category = std::random_access_iterator_tag;
        using value_type = SubRecord;
        using difference_type = std::ptrdiff_t;
        using reference = SubRecord;
        using pointer = void;

        iterator() = default;
        SubRecord operator*() const noexcept { return o_.get(i_); }
        SubRecord operator[](difference_type n) const noexcept { return o_.get(i_ + n); }
        iterator& operator++() noexcept { ++i_; return *this; }
        iterator operator++(int) noexcept { auto t = *this; ++i_; return t; }
        iterator& operator--() noexcept { --i_; return *this; }
        iterator operator--(int) noexcept { auto t = *this; --i_; return t; }
        iterator& operator+=(difference_type n) noexcept { i_ += n; return *this; }
        iterator& operator-=(difference_type n) noexcept { i_ -= n; return *this; }
        friend iterator operator+(iterator i, difference_type n) noexcept { return i += n; }
        friend iterator operator+(difference_type n, iterator i) noexcept { return i += n; }
        friend iterator operator-(iterator i, difference_type n) noexcept { return i -= n; }
        friend difference_type operator-(const iterator& a, const iterator& b) noexcept { return a.i_ - b.i_; }
        bool operator==(const iterator& o) const noexcept { return i_ == o.i_; }
        auto operator<=>(const iterator& o) const noexcept { return i_ <=> o.i_; }

    private:
        friend class SubRecordList;
        iterator(Offsets o, difference_type i) noexcept : o_(o), i_(i) {}
        Offsets o_;
        difference_type i_ = 0;
    };

    SubRecordList() = default;
    std::size_t size() const noexcept { return count_; }
    bool empty() const noexcept { return count_ == 0; }
    SubRecord operator[](std::size_t i) const noexcept { return o_.get(static_cast<std::ptrdiff_t>(i)); }
    iterator begin() const noexcept { return {o_, 0}; }
    iterator end() const noexcept { return {o_, static_cast<std::ptrdiff_t>(count_)}; }
    // The first subrecord with this signature.
    std::optional<SubRecord> find(Signature sig) const noexcept;

    // Identity of the stored list (two lists are the same list when these are equal).
    const void* identity() const noexcept { return o_.at; }

private:
    friend class Record;
    SubRecordList(const std::uint8_t* base, const void* offsets, std::size_t count, bool wide, bool any_xxxx) noexcept
        : o_{base, offsets, wide ? Kind::Any32 : any_xxxx ? Kind::Any16 : Kind::Plain16}, count_(count) {}
    Offsets o_;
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
    [[nodiscard]] static CoreResult<Record> parse(std::span<const std::uint8_t> bytes, std::size_t& pos);

    // A record held in memory: header values and subrecords are copied into the record.
    // version_control and tail are 0; it is never compressed (whatever `flags` says); its
    // payload and raw data are empty; data_size is what the subrecords take when written
    // (saturating at 0xFFFFFFFF).
    static Record from_subrecords(Signature signature, std::uint32_t flags, FormId form_id,
                                  std::uint16_t form_version, std::span<const SubRecordData> subrecords);
    // The same, from a record under construction (what the record editor hands back).
    static Record from_writable(const WritableRecord& record);

    Signature signature() const noexcept { return Signature::from_bytes(header_); }
    std::uint32_t data_size() const noexcept { return load_u32(header_ + 4); }
    std::uint32_t flags() const noexcept { return load_u32(header_ + 8); }
    FormId form_id() const noexcept { return FormId(load_u32(header_ + 12)); }
    std::uint32_t version_control() const noexcept { return load_u32(header_ + 16); }
    std::uint16_t form_version() const noexcept { return load_u16(header_ + 20); }
    std::uint16_t tail() const noexcept { return load_u16(header_ + 22); }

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
    [[nodiscard]] CoreResult<SubRecordList> subrecords() const {
        const std::uintptr_t list = list_.load(std::memory_order_acquire);
        if (list & kListUnset) return parse_subrecords(list);
        return stored_list(list);
    }
    // The first subrecord with this signature, or nothing.
    [[nodiscard]] CoreResult<std::optional<SubRecord>> get(Signature sig) const;
    // The payload, inflated first when compressed (empty for a record built in memory).
    [[nodiscard]] CoreResult<std::span<const std::uint8_t>> raw_data() const;

    // A hint that the record's stored bytes will be read soon.
    void prefetch() const noexcept {
        __builtin_prefetch(header_);
        __builtin_prefetch(header_ + 64);
        __builtin_prefetch(header_ + 128);
    }

    // Set by the group reader: where the record starts in the source bytes (below 2^56,
    // which every offset into memory is).
    void set_source_start(std::uint64_t start) noexcept;

private:
    friend class detail::RecordStore;
    friend class PluginParser;

    static std::uint32_t load_u32(const std::uint8_t* p) noexcept { return io::load_le<std::uint32_t>(p); }
    static std::uint16_t load_u16(const std::uint8_t* p) noexcept { return io::load_le<std::uint16_t>(p); }

    // A header checked against its source bytes.
    struct Parsed {
        const std::uint8_t* header;
        bool compressed;
        std::uint64_t start;
    };
    [[nodiscard]] static CoreResult<Parsed> parse_fields(std::span<const std::uint8_t> bytes, std::size_t& pos);
    Record() = default;
    // `arena`, when given, holds the subrecord list and must outlive the record.
    Record(const Parsed& p, detail::Arena* arena) noexcept
        : header_(p.header),
          state_((p.compressed ? kCompressed : 0) | (arena ? kArenaList : 0) | kHasSource |
                 static_cast<std::uint32_t>((p.start >> 32) << kSourceShift)),
          source_low_(static_cast<std::uint32_t>(p.start)),
          list_(reinterpret_cast<std::uintptr_t>(arena) | kListUnset) {}
    // Whether destroying the record has anything to release.
    bool owns_memory() const noexcept {
        return (state_.load(std::memory_order_relaxed) & (kCompressed | kBuilt | kArenaList)) != kArenaList;
    }
    [[nodiscard]] CoreResult<std::span<const std::uint8_t>> inflated() const;
    [[nodiscard]] CoreResult<std::span<const std::uint8_t>> inflate() const;
    [[nodiscard]] CoreResult<SubRecordList> parse_subrecords(std::uintptr_t seen) const;
    [[nodiscard]] CoreResult<SubRecordList> parse_subrecords_in_full(std::uintptr_t seen) const;
    // Stores `block` as the list unless a list is already there; the stored list.
    SubRecordList publish_list(std::uintptr_t seen, void* block, bool wide, bool from_arena) const;
    // The list stored in list_ (`list`), over the payload or, once there, the inflated bytes.
    SubRecordList stored_list(std::uintptr_t list) const noexcept {
        const bool wide = (list & kListWide) != 0;
        const auto* block = reinterpret_cast<const std::uint8_t*>(list & ~(kListUnset | kListWide));
        // The count's top bit tells whether some subrecord is sized by "XXXX".
        const std::uint32_t count = wide ? io::load_le<std::uint32_t>(block) : io::load_le<std::uint16_t>(block);
        const std::uint32_t xxxx_bit = wide ? kListCountXXXX32 : kListCountXXXX16;
        const std::uint8_t* base = (state_.load(std::memory_order_relaxed) & kCompressed) ? inflated_ + 8
                                                                                          : header_ + kRecordHeaderSize;
        return SubRecordList(base, block + (wide ? 4 : 2), count & ~xxxx_bit, wide, (count & xxxx_bit) != 0);
    }

    // state_: flags in the low byte, bits 32..55 of the source start above them.
    static constexpr std::uint32_t kCompressed = 1;  // payload stored compressed
    static constexpr std::uint32_t kBuilt = 2;       // built in memory, owns header_
    static constexpr std::uint32_t kInflating = 4;   // one thread is inflating
    static constexpr std::uint32_t kInflated = 8;    // inflated_ is filled
    static constexpr std::uint32_t kArenaList = 16;  // the subrecord list lives in an arena
    static constexpr std::uint32_t kHasSource = 32;  // read from source bytes
    static constexpr unsigned kSourceShift = 8;
    // list_: the stored list block (its address, with kListWide when its offsets are 32-bit),
    // or until then kListUnset and the arena to put it in (0 without one).
    static constexpr std::uintptr_t kListUnset = 1;
    static constexpr std::uintptr_t kListWide = 2;
    // In the stored count: set when some subrecord is sized by "XXXX" (counts never reach it).
    static constexpr std::uint32_t kListCountXXXX16 = 0x8000;
    static constexpr std::uint32_t kListCountXXXX32 = 0x80000000;

    const std::uint8_t* header_ = nullptr;  // the 24 header bytes, payload after them
    mutable std::atomic<std::uint32_t> state_{0};
    std::uint32_t source_low_ = 0;  // bits 0..31 of the source start
    // Compressed records: a malloc'd block, the inflated length (u64) then the bytes.
    mutable std::uint8_t* inflated_ = nullptr;
    mutable std::atomic<std::uintptr_t> list_{kListUnset};
};

// How many payloads have been inflated in this process (a statistic for tests).
std::uint64_t record_inflation_count() noexcept;

}  // namespace orvex::core
