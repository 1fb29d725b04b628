#include "core/record.hpp"

#include <fmt/format.h>

#include <cstdlib>
#include <cstring>
#include <new>
#include <stdexcept>

#include "core/arena.hpp"
#include "io/byte_reader.hpp"
#include "io/decompress.hpp"
#include "text/utf8.hpp"

namespace orvex::core {

namespace {

constexpr Signature kXXXX("XXXX");

std::atomic<std::uint64_t> g_inflations{0};

const char* byte_word(std::size_t n) { return n == 1 ? "byte" : "bytes"; }

template <class T>
CoreResult<T> fixed_value(const SubRecord& s) {
    auto b = s.as_bytes();
    if (b.size() != sizeof(T)) {
        return std::unexpected(CoreError::invalid_encoding(fmt::format("expected {} {} for {} subrecord, got {}", sizeof(T),
                                                                       byte_word(sizeof(T)), s.signature().to_string(),
                                                                       b.size())));
    }
    return io::load_le<T>(b.data());
}

}  // namespace

std::uint64_t record_inflation_count() noexcept { return g_inflations.load(std::memory_order_relaxed); }

// ----- SubRecord -------------------------------------------------------------------------

CoreResult<std::uint8_t> SubRecord::as_u8() const { return fixed_value<std::uint8_t>(*this); }
CoreResult<std::uint16_t> SubRecord::as_u16() const { return fixed_value<std::uint16_t>(*this); }
CoreResult<std::uint32_t> SubRecord::as_u32() const { return fixed_value<std::uint32_t>(*this); }
CoreResult<float> SubRecord::as_f32() const { return fixed_value<float>(*this); }

CoreResult<std::string_view> SubRecord::as_zstring() const {
    auto b = as_bytes();
    std::size_t n = b.size();
    while (n > 0 && b[n - 1] == 0) --n;
    std::string_view text(reinterpret_cast<const char*>(b.data()), n);
    if (auto err = text::validate_utf8(text)) {
        return std::unexpected(CoreError::invalid_encoding(
            fmt::format("invalid UTF-8 in {} subrecord: {}", signature().to_string(), err->to_string())));
    }
    return text;
}

std::optional<SubRecord> SubRecordList::find(Signature sig) const noexcept {
    for (std::size_t i = 0; i < count_; ++i) {
        const SubRecord s = (*this)[i];
        if (s.signature() == sig) return s;
    }
    return std::nullopt;
}

// ----- Record ----------------------------------------------------------------------------

// Two records to a cache line: a plugin holds one per record.
static_assert(sizeof(void*) != 8 || sizeof(Record) == 32);

Record::Record(Record&& o) noexcept
    : header_(o.header_),
      state_(o.state_.load(std::memory_order_relaxed)),
      source_low_(o.source_low_),
      inflated_(o.inflated_),
      list_(o.list_.load(std::memory_order_relaxed)) {
    o.header_ = nullptr;
    o.state_.store(0, std::memory_order_relaxed);
    o.inflated_ = nullptr;
    o.list_.store(kListUnset, std::memory_order_relaxed);
}

Record::~Record() {
    const std::uint32_t st = state_.load(std::memory_order_relaxed);
    const std::uintptr_t list = list_.load(std::memory_order_relaxed);
    if (!(list & kListUnset) && !(st & kArenaList)) std::free(reinterpret_cast<void*>(list & ~kListWide));
    if (inflated_ != nullptr) io::Buffer::free_released(inflated_, 8 + io::load_le<std::uint64_t>(inflated_));
    if (st & kBuilt) std::free(const_cast<std::uint8_t*>(header_));
}

CoreResult<Record::Parsed> Record::parse_fields(std::span<const std::uint8_t> bytes, std::size_t& pos) {
    const std::size_t start = pos;
    const std::size_t len = bytes.size();
    if (start > len || len - start < kRecordHeaderSize) {
        // The first header field that does not fit.
        static constexpr std::uint8_t offs[] = {0, 4, 8, 12, 16, 20, 22};
        static constexpr std::uint8_t widths[] = {4, 4, 4, 4, 4, 2, 2};
        const std::size_t have = start > len ? 0 : len - start;
        for (std::size_t i = 0; i < 7; ++i) {
            if (offs[i] + widths[i] > have) return std::unexpected(eof_at(start + offs[i], widths[i]));
        }
    }
    const std::uint8_t* h = bytes.data() + start;
    if (Signature::from_bytes(h) == kGRUP) {
        return std::unexpected(CoreError::invalid_signature("non-GRUP", "GRUP"));
    }
    const std::uint32_t data_size = io::load_le<std::uint32_t>(h + 4);
    const std::size_t payload_start = start + kRecordHeaderSize;
    if (data_size > len - payload_start) return std::unexpected(eof_at(payload_start, data_size));
    pos = payload_start + data_size;
    const bool compressed = (io::load_le<std::uint32_t>(h + 8) & kRecordFlagCompressed) != 0;
    if (compressed && data_size < 4) {
        return std::unexpected(CoreError::unexpected_eof("compressed record decompressed_size field"));
    }
    return Parsed{h, compressed, start};
}

CoreResult<Record> Record::parse(std::span<const std::uint8_t> bytes, std::size_t& pos) {
    auto p = parse_fields(bytes, pos);
    if (!p) return std::unexpected(std::move(p.error()));
    return Record(*p, nullptr);
}

void Record::set_source_start(std::uint64_t start) noexcept {
    constexpr std::uint32_t kFlagBits = (std::uint32_t{1} << kSourceShift) - 1;
    const std::uint32_t st = state_.load(std::memory_order_relaxed) & kFlagBits;
    state_.store(st | kHasSource | static_cast<std::uint32_t>((start >> 32) << kSourceShift), std::memory_order_relaxed);
    source_low_ = static_cast<std::uint32_t>(start);
}

Record Record::from_subrecords(Signature signature, std::uint32_t flags, FormId form_id, std::uint16_t form_version,
                               std::span<const SubRecordData> subrecords) {
    // The record keeps one block: a header, then the subrecords in their stored form.
    std::uint64_t wire_len = 0;
    std::uint64_t data_size = 0;
    for (const auto& s : subrecords) {
        const std::uint64_t n = s.bytes.size();
        if (n > 0xFFFFFFFFu) throw std::length_error("subrecord larger than 4 GiB");
        const std::uint64_t term = n > 0xFFFF ? n + 16 : n + 6;
        wire_len += term;
        data_size += term;
    }
    if (wire_len > 0xFFFFFFFFu) throw std::length_error("record payload larger than 4 GiB");

    auto* block = static_cast<std::uint8_t*>(std::malloc(kRecordHeaderSize + wire_len));
    if (!block) throw std::bad_alloc();
    std::memcpy(block, signature.bytes.data(), 4);
    io::store_le<std::uint32_t>(block + 4, data_size > 0xFFFFFFFFu ? 0xFFFFFFFFu : std::uint32_t(data_size));
    io::store_le<std::uint32_t>(block + 8, flags);
    io::store_le<std::uint32_t>(block + 12, form_id.value);
    io::store_le<std::uint32_t>(block + 16, 0);
    io::store_le<std::uint16_t>(block + 20, form_version);
    io::store_le<std::uint16_t>(block + 22, 0);

    std::uint8_t* p = block + kRecordHeaderSize;
    for (const auto& s : subrecords) {
        const std::size_t n = s.bytes.size();
        if (n > 0xFFFF) {
            std::memcpy(p, kXXXX.bytes.data(), 4);
            io::store_le<std::uint16_t>(p + 4, 4);
            io::store_le<std::uint32_t>(p + 6, std::uint32_t(n));
            p += 10;
        }
        std::memcpy(p, s.signature.bytes.data(), 4);
        io::store_le<std::uint16_t>(p + 4, n > 0xFFFF ? 0 : std::uint16_t(n));
        if (n) std::memcpy(p + 6, s.bytes.data(), n);
        p += 6 + n;
    }

    Record r;
    r.header_ = block;
    r.state_.store(kBuilt, std::memory_order_relaxed);
    // The list is stored at once.
    auto list = r.subrecords();
    if (!list) throw std::logic_error("built record does not parse");
    return r;
}

std::uint32_t Record::inflated_size() const noexcept {
    return is_compressed() ? io::load_le<std::uint32_t>(header_ + kRecordHeaderSize) : 0;
}

std::span<const std::uint8_t> Record::payload() const noexcept {
    const std::uint32_t st = state_.load(std::memory_order_relaxed);
    if (st & kBuilt) return {};
    if (st & kCompressed) return {header_ + kRecordHeaderSize + 4, data_size() - 4u};
    return {header_ + kRecordHeaderSize, data_size()};
}

std::optional<SourceRange> Record::source_range() const noexcept {
    const std::uint32_t st = state_.load(std::memory_order_relaxed);
    if (!(st & kHasSource)) return std::nullopt;
    const std::uint64_t start = (std::uint64_t{st >> kSourceShift} << 32) | source_low_;
    return SourceRange{start, start + kRecordHeaderSize + data_size()};
}

// The bytes subrecords are parsed from.
CoreResult<std::span<const std::uint8_t>> Record::inflated() const {
    const std::uint32_t st = state_.load(std::memory_order_acquire);
    if (!(st & kCompressed)) return std::span<const std::uint8_t>(header_ + kRecordHeaderSize, data_size());
    if (st & kInflated) return std::span<const std::uint8_t>(inflated_ + 8, io::load_le<std::uint64_t>(inflated_));
    return inflate();
}

// A compressed payload is inflated by the first caller while concurrent callers wait for its
// outcome; a failure leaves the cell empty, so that the next caller tries again.
CoreResult<std::span<const std::uint8_t>> Record::inflate() const {
    std::uint32_t st = state_.load(std::memory_order_acquire);
    for (;;) {
        if (st & kInflated) return std::span<const std::uint8_t>(inflated_ + 8, io::load_le<std::uint64_t>(inflated_));
        if (st & kInflating) {
            state_.wait(st, std::memory_order_acquire);
            st = state_.load(std::memory_order_acquire);
            continue;
        }
        if (state_.compare_exchange_weak(st, st | kInflating, std::memory_order_acquire, std::memory_order_acquire)) break;
    }

    // This thread inflates. Whatever happens, waiters are released.
    struct Release {
        const Record* r;
        bool ok = false;
        ~Release() {
            if (ok) {
                r->state_.fetch_or(kInflated, std::memory_order_release);
            }
            r->state_.fetch_and(~kInflating, std::memory_order_release);
            r->state_.notify_all();
        }
    } release{this};

    io::Buffer out;
    out.resize_uninit(8);  // the length goes in front of the bytes
    if (auto r = io::decompress_zlib_into(payload(), inflated_size(), out, kMaxInflatedRecordSize); !r) {
        if (r.error().kind != io::IoError::Kind::TooLarge) return std::unexpected(CoreError(std::move(r.error())));
        return std::unexpected(CoreError(io::IoError::decompression(
            fmt::format("the record's payload inflates to more than {} MiB, the most a record may hold",
                        kMaxInflatedRecordSize >> 20))));
    }
    g_inflations.fetch_add(1, std::memory_order_relaxed);
    const std::uint64_t len = out.size() - 8;
    io::store_le<std::uint64_t>(out.data(), len);
    inflated_ = out.release();
    release.ok = true;
    return std::span<const std::uint8_t>(inflated_ + 8, len);
}

namespace {

// Walks a payload's subrecords, handing each one's offset to `add`: that of its stored form,
// or of the "XXXX" subrecord whose u32 replaces its size (then with `true`). The errors say
// where the payload breaks.
template <class Add>
[[gnu::always_inline]] inline CoreResult<void> walk_subrecords(const std::uint8_t* base, std::size_t len, Add&& add) {
    std::size_t off = 0;
    while (off < len) {
        std::size_t left = len - off;
        const std::uint8_t* p = base + off;
        if (left >= 6) [[likely]] {
            const std::size_t size = io::load_le<std::uint16_t>(p + 4);
            if (Signature::from_bytes(p) != kXXXX && size <= left - 6) [[likely]] {
                add(off, false);
                off += 6 + size;
                continue;
            }
        }
        // A short tail, a subrecord running past the end, or "XXXX". An "XXXX" subrecord's
        // u32 replaces the size of the next subrecord (the last one counts when several
        // follow each other).
        std::size_t pending = 0;
        std::size_t pending_at = 0;
        bool has_pending = false;
        for (;;) {
            if (left < 6) return std::unexpected(eof_at(left < 4 ? off : off + 4, left < 4 ? 4 : 2));
            std::size_t size = io::load_le<std::uint16_t>(p + 4);
            if (Signature::from_bytes(p) == kXXXX) {
                if (size != 4) {
                    return std::unexpected(
                        CoreError::invalid_encoding(fmt::format("XXXX subrecord has unexpected size {}, expected 4", size)));
                }
                if (left < 10) return std::unexpected(eof_at(off + 6, 4));
                pending = io::load_le<std::uint32_t>(p + 6);
                pending_at = off;
                has_pending = true;
                off += 10;
                if (off == len) return {};  // the payload may end here: the size is then unused
                left = len - off;
                p = base + off;
                continue;
            }
            if (has_pending) size = pending;
            if (size > left - 6) return std::unexpected(eof_at(off + 6, size));
            add(has_pending ? pending_at : off, has_pending);
            off += 6 + size;
            break;
        }
    }
    return {};
}

// Parses the subrecord list of a payload of `len` bytes into a block (offsets of type T): the
// offsets go to a local buffer first, and a longer list is counted, then walked again straight
// into its block.
template <class T>
CoreResult<void*> build_list(const std::uint8_t* base, std::size_t len, detail::Arena* arena) {
    constexpr std::size_t kLocal = 256;
    T local[kLocal];
    std::size_t count = 0;
    bool any_xxxx = false;
    auto r = walk_subrecords(base, len, [&](std::size_t at, bool xxxx) {
        if (count < kLocal) local[count] = static_cast<T>(at);
        ++count;
        any_xxxx |= xxxx;
    });
    if (!r) return std::unexpected(std::move(r.error()));
    // The count, then the offsets; 4-aligned.
    const std::size_t bytes = ((count + 1) * sizeof(T) + 3) & ~std::size_t{3};
    void* block = arena ? arena->allocate(bytes) : std::malloc(bytes);
    if (!block) throw std::bad_alloc();
    T* out = static_cast<T*>(block);
    // The count's top bit marks a list with a subrecord sized by "XXXX" (every subrecord takes
    // 6 bytes or more, so the count itself never reaches that bit).
    out[0] = static_cast<T>(count | (any_xxxx ? T{1} << (8 * sizeof(T) - 1) : 0));
    if (count <= kLocal) {
        std::memcpy(out + 1, local, count * sizeof(T));
    } else {
        std::size_t i = 0;
        (void)walk_subrecords(base, len, [&](std::size_t at, bool) { out[1 + i++] = static_cast<T>(at); });
    }
    return block;
}

}  // namespace

// The stored subrecord list is a block: a count, then the offset of each subrecord's stored
// form (or of the "XXXX" subrecord giving its size); both 16-bit when the payload is at most
// 64 KiB, 32-bit otherwise (tagged kListWide in list_). The count's top bit is set when some
// subrecord is sized by "XXXX".
CoreResult<SubRecordList> Record::parse_subrecords(std::uintptr_t seen) const {
    // The usual case, kept short: an uncompressed payload of up to 8 KiB made of plain
    // subrecords (no "XXXX") that end exactly at its end. Headers are only read where they
    // fit; a subrecord running past the end shows as a walk that does not end at `len`. The
    // block is built on the stack, then copied in 8-byte words; anything else takes the full
    // parse, which also gives the errors.
    constexpr std::size_t kShortPayload = 8192;
    constexpr std::size_t kMaxCount = kShortPayload / 6;  // every subrecord takes 6 bytes or more
    const std::size_t len = data_size();
    if (!(state_.load(std::memory_order_relaxed) & kCompressed) && len >= 6 && len <= kShortPayload) {
        const std::uint8_t* base = header_ + kRecordHeaderSize;
        std::uint16_t local[kMaxCount + 4];  // the block: the count, then the offsets
        std::size_t count = 0;
        std::size_t off = 0;
        const std::size_t last = len - 6;  // the last offset a subrecord header fits at
        while (off <= last) {
            const std::uint8_t* p = base + off;
            if (Signature::from_bytes(p) == kXXXX) break;
            local[1 + count++] = static_cast<std::uint16_t>(off);
            off += 6 + std::size_t{io::load_le<std::uint16_t>(p + 4)};
        }
        if (off == len) [[likely]] {
            local[0] = static_cast<std::uint16_t>(count);
            auto* arena = reinterpret_cast<detail::Arena*>(seen & ~kListUnset);
            const std::size_t words = (count + 4) / 4;
            void* block = arena ? arena->allocate(words * 8) : std::malloc(words * 8);
            if (!block) throw std::bad_alloc();
            // Short copies, most lists taking one to four words (a call costs more).
            auto* dst = static_cast<std::uint8_t*>(block);
            const auto* src = reinterpret_cast<const std::uint8_t*>(local);
            if (words <= 2) {
                std::memcpy(dst, src, 8);
                if (words == 2) std::memcpy(dst + 8, src + 8, 8);
            } else if (words <= 4) {
                std::memcpy(dst, src, 16);
                std::memcpy(dst + words * 8 - 16, src + words * 8 - 16, 16);
            } else {
                std::memcpy(dst, src, words * 8);
            }
            const std::uintptr_t mine = reinterpret_cast<std::uintptr_t>(block);
            if (list_.compare_exchange_strong(seen, mine, std::memory_order_acq_rel, std::memory_order_acquire)) {
                return SubRecordList(base, static_cast<const std::uint16_t*>(block) + 1, count, false, false);
            }
            // Another reader stored its list first: everyone gets that one (an arena block is
            // simply left unused).
            if (!arena) std::free(block);
            return stored_list(seen);
        }
    }
    return parse_subrecords_in_full(seen);
}

SubRecordList Record::publish_list(std::uintptr_t seen, void* block, bool wide, bool from_arena) const {
    std::uintptr_t mine = reinterpret_cast<std::uintptr_t>(block) | (wide ? kListWide : 0);
    if (!list_.compare_exchange_strong(seen, mine, std::memory_order_acq_rel, std::memory_order_acquire)) {
        if (!from_arena) std::free(block);
        mine = seen;
    }
    return stored_list(mine);
}

// Any payload, inflated first when compressed; gives the errors of a broken one.
[[gnu::noinline]] CoreResult<SubRecordList> Record::parse_subrecords_in_full(std::uintptr_t seen) const {
    auto* arena = reinterpret_cast<detail::Arena*>(seen & ~kListUnset);
    auto bytes = inflated();
    if (!bytes) return std::unexpected(std::move(bytes.error()));
    const bool wide = bytes->size() > (std::size_t{1} << 16);
    auto block = wide ? build_list<std::uint32_t>(bytes->data(), bytes->size(), arena)
                      : build_list<std::uint16_t>(bytes->data(), bytes->size(), arena);
    if (!block) return std::unexpected(std::move(block.error()));
    return publish_list(seen, *block, wide, arena != nullptr);
}

CoreResult<std::optional<SubRecord>> Record::get(Signature sig) const {
    auto list = subrecords();
    if (!list) return std::unexpected(std::move(list.error()));
    return list->find(sig);
}

CoreResult<std::span<const std::uint8_t>> Record::raw_data() const {
    if (state_.load(std::memory_order_relaxed) & kBuilt) return std::span<const std::uint8_t>{};
    return inflated();
}

}  // namespace orvex::core
