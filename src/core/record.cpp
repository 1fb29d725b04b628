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
constexpr Signature kGRUP("GRUP");

std::atomic<std::uint64_t> g_inflations{0};

CoreError eof_at(std::uint64_t offset, std::uint64_t count) {
    return CoreError::from_io(io::IoError::unexpected_eof(offset, count));
}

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
        SubRecord s(base_ + offsets_[i]);
        if (s.signature() == sig) return s;
    }
    return std::nullopt;
}

// ----- Record ----------------------------------------------------------------------------

// The stored subrecord list: a count and the offset of each subrecord's wire form.
struct Record::ListBlock {
    std::uint32_t count;
    std::uint32_t offsets[1];  // `count` entries (at least one slot is allocated)

    static ListBlock* make(std::span<const std::uint32_t> offs, detail::Arena* arena) {
        std::size_t n = offs.size();
        std::size_t bytes = offsetof(ListBlock, offsets) + sizeof(std::uint32_t) * (n ? n : 1);
        void* mem = arena ? arena->allocate(bytes) : std::malloc(bytes);
        if (!mem) throw std::bad_alloc();
        auto* b = static_cast<ListBlock*>(mem);
        b->count = static_cast<std::uint32_t>(n);
        if (n) std::memcpy(b->offsets, offs.data(), n * sizeof(std::uint32_t));
        return b;
    }
    static void destroy(const ListBlock* b) noexcept { std::free(const_cast<ListBlock*>(b)); }
};

Record::Record(Record&& o) noexcept
    : header_(o.header_),
      data_size_(o.data_size_),
      state_(o.state_.load(std::memory_order_relaxed)),
      inflated_(o.inflated_),
      list_(o.list_.load(std::memory_order_relaxed)),
      source_start_(o.source_start_) {
    o.header_ = nullptr;
    o.state_.store(0, std::memory_order_relaxed);
    o.inflated_ = nullptr;
    o.list_.store(0, std::memory_order_relaxed);
}

Record::~Record() {
    const std::uintptr_t list = list_.load(std::memory_order_relaxed);
    if (list && !(list & 1) && !(state_.load(std::memory_order_relaxed) & kArenaList)) {
        ListBlock::destroy(reinterpret_cast<const ListBlock*>(list));
    }
    std::free(inflated_);
    if (state_.load(std::memory_order_relaxed) & kBuilt) std::free(const_cast<std::uint8_t*>(header_));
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
    return Parsed{h, data_size, compressed, start};
}

Record::Record(const Parsed& p, detail::Arena* arena) noexcept
    : header_(p.header),
      data_size_(p.data_size),
      state_((p.compressed ? kCompressed : 0) | (arena ? kArenaList : 0)),
      list_(arena ? reinterpret_cast<std::uintptr_t>(arena) | 1 : 0),
      source_start_(p.start) {}

CoreResult<Record> Record::parse(std::span<const std::uint8_t> bytes, std::size_t& pos) {
    auto p = parse_fields(bytes, pos);
    if (!p) return std::unexpected(std::move(p.error()));
    return Record(*p, nullptr);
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
    r.data_size_ = data_size > 0xFFFFFFFFu ? 0xFFFFFFFFu : std::uint32_t(data_size);
    r.state_.store(kBuilt, std::memory_order_relaxed);
    // The list is stored at once.
    auto list = r.subrecords();
    if (!list) throw std::logic_error("built record does not parse");
    return r;
}

Signature Record::signature() const noexcept { return Signature::from_bytes(header_); }
std::uint32_t Record::flags() const noexcept { return io::load_le<std::uint32_t>(header_ + 8); }
FormId Record::form_id() const noexcept { return FormId(io::load_le<std::uint32_t>(header_ + 12)); }
std::uint32_t Record::version_control() const noexcept { return io::load_le<std::uint32_t>(header_ + 16); }
std::uint16_t Record::form_version() const noexcept { return io::load_le<std::uint16_t>(header_ + 20); }
std::uint16_t Record::tail() const noexcept { return io::load_le<std::uint16_t>(header_ + 22); }

std::uint32_t Record::inflated_size() const noexcept {
    return is_compressed() ? io::load_le<std::uint32_t>(header_ + kRecordHeaderSize) : 0;
}

std::span<const std::uint8_t> Record::payload() const noexcept {
    const std::uint32_t st = state_.load(std::memory_order_relaxed);
    if (st & kBuilt) return {};
    if (st & kCompressed) return {header_ + kRecordHeaderSize + 4, data_size_ - 4u};
    return {header_ + kRecordHeaderSize, data_size_};
}

std::optional<SourceRange> Record::source_range() const noexcept {
    if (source_start_ == kNoSource) return std::nullopt;
    return SourceRange{source_start_, source_start_ + kRecordHeaderSize + data_size_};
}

std::span<const std::uint8_t> Record::subrecord_bytes_if_ready() const noexcept {
    const std::uint32_t st = state_.load(std::memory_order_acquire);
    if (st & kBuilt) return {header_ + kRecordHeaderSize, data_size_};
    if (!(st & kCompressed)) return {header_ + kRecordHeaderSize, data_size_};
    if (st & kInflated) return {inflated_ + 8, io::load_le<std::uint64_t>(inflated_)};
    return {};
}

// The bytes subrecords are parsed from. A compressed payload is inflated by the first caller
// while concurrent callers wait for its outcome; a failure leaves the cell empty, so that the
// next caller tries again.
CoreResult<std::span<const std::uint8_t>> Record::inflated() const {
    std::uint32_t st = state_.load(std::memory_order_acquire);
    if (st & kBuilt) return std::span<const std::uint8_t>(header_ + kRecordHeaderSize, data_size_);
    if (!(st & kCompressed)) return std::span<const std::uint8_t>(header_ + kRecordHeaderSize, data_size_);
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
    auto done = io::decompress_zlib_into(payload(), inflated_size(), out);
    if (!done) return std::unexpected(CoreError::from_io(std::move(done.error())));
    g_inflations.fetch_add(1, std::memory_order_relaxed);
    const std::uint64_t len = out.size() - 8;
    io::store_le<std::uint64_t>(out.data(), len);
    inflated_ = out.release();
    release.ok = true;
    return std::span<const std::uint8_t>(inflated_ + 8, len);
}

CoreResult<SubRecordList> Record::subrecords() const {
    std::uintptr_t seen = list_.load(std::memory_order_acquire);
    if (seen && !(seen & 1)) {
        const auto* l = reinterpret_cast<const ListBlock*>(seen);
        return SubRecordList(subrecord_bytes_if_ready().data(), l->offsets, l->count);
    }
    auto* arena = reinterpret_cast<detail::Arena*>(seen & ~std::uintptr_t{1});
    auto bytes_r = inflated();
    if (!bytes_r) return std::unexpected(std::move(bytes_r.error()));
    const std::span<const std::uint8_t> bytes = *bytes_r;
    const std::uint8_t* base = bytes.data();
    const std::size_t len = bytes.size();

    // Offsets go to a local buffer first (spilling to the heap for long lists), then into one
    // exact-size block.
    constexpr std::size_t kLocal = 256;
    std::uint32_t local[kLocal];
    std::size_t count = 0;
    std::vector<std::uint32_t> spill;
    // The walk below is a chain of dependent loads; ask for the payload's lines up front.
    for (std::size_t line = 64; line < len && line < 4096; line += 64) __builtin_prefetch(base + line);
    std::size_t off = 0;
    bool pending = false;
    std::size_t pending_size = 0;
    std::size_t pending_at = 0;
    while (off < len) {
        const std::size_t left = len - off;
        if (left < 4) return std::unexpected(eof_at(off, 4));
        if (left < 6) return std::unexpected(eof_at(off + 4, 2));
        const std::uint8_t* p = base + off;
        const std::uint16_t small = io::load_le<std::uint16_t>(p + 4);
        if (Signature::from_bytes(p) == kXXXX) {
            if (small != 4) {
                return std::unexpected(
                    CoreError::invalid_encoding(fmt::format("XXXX subrecord has unexpected size {}, expected 4", small)));
            }
            if (left < 10) return std::unexpected(eof_at(off + 6, 4));
            pending = true;
            pending_size = io::load_le<std::uint32_t>(p + 6);
            pending_at = off;
            off += 10;
            continue;
        }
        const std::size_t size = pending ? pending_size : small;
        if (size > left - 6) return std::unexpected(eof_at(off + 6, size));
        const auto at = static_cast<std::uint32_t>(pending ? pending_at : off);
        if (count < kLocal) {
            local[count] = at;
        } else {
            if (spill.empty()) spill.assign(local, local + kLocal);
            spill.push_back(at);
        }
        ++count;
        pending = false;
        off += 6 + size;
    }

    const ListBlock* mine =
        ListBlock::make(count <= kLocal ? std::span<const std::uint32_t>(local, count) : std::span<const std::uint32_t>(spill), arena);
    if (!list_.compare_exchange_strong(seen, reinterpret_cast<std::uintptr_t>(mine), std::memory_order_acq_rel,
                                       std::memory_order_acquire)) {
        // Another reader stored its list first: everyone gets that one (an arena block is
        // simply left unused).
        if (!arena) ListBlock::destroy(mine);
        mine = reinterpret_cast<const ListBlock*>(seen);
    }
    return SubRecordList(base, mine->offsets, mine->count);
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
