#include "core/string_table.hpp"

#include <algorithm>
#include <cstring>
#include <map>
#include <memory_resource>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <fmt/format.h>

#include "io/byte_reader.hpp"
#include "io/list.hpp"

namespace orvex::core {

namespace {

constexpr std::uint32_t kMaxId = 0xFFFFFFFFu;
constexpr std::uint64_t kMaxField = 0xFFFFFFFFu;
constexpr std::size_t kHeaderSize = 8;
constexpr std::size_t kDirEntrySize = 8;

// What an empty entry points at, so that a present entry never yields a null pointer.
const std::uint8_t kEmptyBytes[1] = {0};

// The first zero byte in [p, end), or end. Table entries are mostly short, so a few 16-byte
// compares inline beat a library call per entry; long runs go to memchr.
const std::uint8_t* find_zero(const std::uint8_t* p, const std::uint8_t* end) noexcept {
#if defined(__SSE2__)
    const __m128i zero = _mm_setzero_si128();
    for (int i = 0; i < 4 && end - p >= 16; ++i, p += 16) {
        const __m128i chunk = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        if (const unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(chunk, zero)))) {
            return p + __builtin_ctz(mask);
        }
    }
#endif
    const void* z = std::memchr(p, 0, static_cast<std::size_t>(end - p));
    return z ? static_cast<const std::uint8_t*>(z) : end;
}

std::uint32_t after(std::uint32_t id) noexcept { return id == kMaxId ? kMaxId : id + 1; }

bool ascii_iequals(std::string_view a, std::string_view b) noexcept {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'a' && x <= 'z') x = static_cast<char>(x - 'a' + 'A');
        if (y >= 'a' && y <= 'z') y = static_cast<char>(y - 'a' + 'A');
        if (x != y) return false;
    }
    return true;
}

}  // namespace

// Entry types live outside the anonymous namespace: `StringTable::Impl` holds them.
namespace string_table_entries {

// What an entry holds: a range of the table's backing bytes (a file mapping, or the single
// buffer a clone copies into), or bytes of its own allocated from the table's pool.
enum class Hold : std::uint8_t { Dead, Backed, Owned };

struct Held {
    const std::uint8_t* data;
    std::size_t size;
    Hold hold;
};

struct Slot {
    std::uint32_t id;
    Held held;
};

}  // namespace string_table_entries

using string_table_entries::Held;
using string_table_entries::Hold;
using string_table_entries::Slot;

// The entries live in two places. `base` is a vector sorted by id, filled in one go when a
// table is read or cloned: compact, and searched by bisection. An entry replaced later keeps
// its slot; a removed one leaves a dead slot behind. `extra` is an ordered map for the ids
// that were not in `base`. An id is live in at most one of the two.
struct StringTable::Impl {
    // Map nodes and owned entry bytes come from one pool, so that inserting small entries
    // costs no general-purpose allocation each; its chunks and large entries are blocks of the
    // thread's from kListBlockFrom on.
    std::pmr::unsynchronized_pool_resource pool{io::ListResource::get()};
    std::pmr::map<std::uint32_t, Held> extra{&pool};
    io::List<Slot> base;
    std::size_t base_live = 0;
    io::MappedFilePtr backing;
    std::size_t backed = 0;  // entries that point into `backing`
    std::uint32_t next_id = 1;
    StringTableKind kind;

    explicit Impl(StringTableKind k) : kind(k) {}
    Impl(const Impl&) = delete;
    Impl& operator=(const Impl&) = delete;
    // Owned bytes go back with the pool and the backing with its last holder, so nothing
    // is released entry by entry.
    ~Impl() = default;

    void raise(std::uint32_t id) noexcept { next_id = std::max(next_id, after(id)); }

    // Gives up what an entry holds: its own bytes, or its share of the backing bytes (the
    // backing is released with the last entry that points into it).
    void release(Held& h) noexcept {
        if (h.hold == Hold::Owned) {
            if (h.size) pool.deallocate(const_cast<std::uint8_t*>(h.data), h.size, 1);
        } else if (h.hold == Hold::Backed && --backed == 0) {
            backing.reset();
        }
        h.hold = Hold::Dead;
    }

    Held own(std::span<const std::uint8_t> bytes) {
        if (bytes.empty()) return {kEmptyBytes, 0, Hold::Owned};
        auto* p = static_cast<std::uint8_t*>(pool.allocate(bytes.size(), 1));
        std::memcpy(p, bytes.data(), bytes.size());
        return {p, bytes.size(), Hold::Owned};
    }

    Slot* base_slot(std::uint32_t id) noexcept {
        auto it = std::lower_bound(base.begin(), base.end(), id, [](const Slot& s, std::uint32_t k) { return s.id < k; });
        return it != base.end() && it->id == id ? &*it : nullptr;
    }
    const Slot* base_slot(std::uint32_t id) const noexcept { return const_cast<Impl*>(this)->base_slot(id); }

    const Held* find(std::uint32_t id) const noexcept {
        if (!extra.empty()) {
            if (auto it = extra.find(id); it != extra.end()) return &it->second;
        }
        const Slot* s = base_slot(id);
        return s && s->held.hold != Hold::Dead ? &s->held : nullptr;
    }

    std::size_t size() const noexcept { return base_live + extra.size(); }

    // Stores owned bytes under the id (replacing) and raises next_id. A failed node
    // allocation releases the bytes.
    void store(std::uint32_t id, Held h) {
        if (Slot* s = base_slot(id)) {
            if (s->held.hold == Hold::Dead) {
                ++base_live;
            } else {
                release(s->held);
            }
            s->held = h;
        } else {
            try {
                auto [it, inserted] = extra.try_emplace(id, h);
                if (!inserted) {
                    release(it->second);
                    it->second = h;
                }
            } catch (...) {
                release(h);
                throw;
            }
        }
        raise(id);
    }

    bool erase(std::uint32_t id) noexcept {
        if (!extra.empty()) {
            if (auto it = extra.find(id); it != extra.end()) {
                release(it->second);
                extra.erase(it);
                return true;
            }
        }
        Slot* s = base_slot(id);
        if (!s || s->held.hold == Hold::Dead) return false;
        release(s->held);
        --base_live;
        return true;
    }

    // Calls f(id, held) for every entry in ascending id order while f returns true.
    template <class F>
    void each(F&& f) const {
        auto b = base.begin();
        auto e = extra.begin();
        for (;;) {
            while (b != base.end() && b->held.hold == Hold::Dead) ++b;
            const bool more_b = b != base.end(), more_e = e != extra.end();
            if (!more_b && !more_e) return;
            if (more_b && (!more_e || b->id < e->first)) {
                if (!f(b->id, b->held)) return;
                ++b;
            } else {
                if (!f(e->first, e->second)) return;
                ++e;
            }
        }
    }

    CoreResult<void> check_storable(std::span<const std::uint8_t> bytes) const {
        if (kind == kStrings) {
            if (const void* z = std::memchr(bytes.data(), 0, bytes.size())) {
                const auto pos = static_cast<const std::uint8_t*>(z) - bytes.data();
                return std::unexpected(CoreError::invalid_string_table(
                    fmt::format("entry holds a NUL byte at position {}; a STRINGS entry ends at its first NUL", pos)));
            }
        }
        return {};
    }
};

StringTable::StringTable(StringTableKind kind) : impl_(std::make_unique<Impl>(kind)) {}
StringTable::StringTable(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
StringTable::StringTable(StringTable&&) noexcept = default;
StringTable& StringTable::operator=(StringTable&&) noexcept = default;
StringTable::~StringTable() = default;

StringTableKind StringTable::kind() const noexcept { return impl_->kind; }
std::size_t StringTable::size() const noexcept { return impl_->size(); }
std::uint32_t StringTable::next_id() const noexcept { return impl_->next_id; }

CoreResult<StringTable> StringTable::open_as(const std::string& path, StringTableKind kind) {
    ORVEX_ASSIGN_OR_RETURN(auto file, io::MappedFile::open(path));
    return parse(std::move(file), kind);
}

CoreResult<StringTable> StringTable::parse(io::MappedFilePtr file, StringTableKind kind) {
    auto fail = [](const char* detail) { return std::unexpected(CoreError::invalid_string_table(detail)); };
    const std::uint8_t* const base_ptr = file->data();
    const std::size_t n = file->size();
    if (n < kHeaderSize) return fail("file shorter than 8-byte header");
    const std::uint32_t count = io::load_le<std::uint32_t>(base_ptr);
    // The data size field at offset 4 is not trusted: the data region runs to the end.
    const std::uint64_t data_start = kHeaderSize + std::uint64_t{kDirEntrySize} * count;
    if (data_start > n) return fail("directory exceeds file size");
    const std::uint8_t* const dir = base_ptr + kHeaderSize;
    auto offset_at = [&](std::uint32_t i) { return io::load_le<std::uint32_t>(dir + std::size_t{i} * kDirEntrySize + 4); };

    // Zero-terminated entries: every entry's end is the first zero byte at or after its start.
    // Entries that start inside a run already scanned share that run's end, so the file is
    // scanned at most once in all, however the directory orders or repeats its offsets.
    std::vector<std::uint64_t> nul_of;  // per directory entry, when the offsets are not ascending
    std::uint64_t run_start = 0, run_nul = 0;
    bool have_run = false;
    constexpr std::uint64_t kNoNul = ~std::uint64_t{0};
    auto nul_from = [&](std::uint64_t p) -> std::uint64_t {
        if (have_run && p >= run_start && p <= run_nul) return run_nul;
        const std::uint8_t* z = find_zero(base_ptr + p, base_ptr + n);
        if (z == base_ptr + n) return kNoNul;
        have_run = true;
        run_start = p;
        run_nul = static_cast<std::uint64_t>(z - base_ptr);
        return run_nul;
    };
    if (kind == kStrings) {
        bool ascending = true;
        for (std::uint32_t i = 1; i < count && ascending; ++i) ascending = offset_at(i - 1) <= offset_at(i);
        if (!ascending) {
            // Visit the starts in ascending order once, then read the ends back in file order.
            std::vector<std::uint64_t> order;
            order.reserve(count);
            for (std::uint32_t i = 0; i < count; ++i) order.push_back(std::uint64_t{offset_at(i)} << 32 | i);
            std::sort(order.begin(), order.end());
            nul_of.assign(count, kNoNul);
            bool exhausted = false;  // after a start with no zero byte, no later start has one
            for (std::uint64_t key : order) {
                const std::uint64_t p = data_start + (key >> 32);
                if (p >= n || exhausted) continue;
                const std::uint64_t q = nul_from(p);
                if (q == kNoNul) {
                    exhausted = true;
                    continue;
                }
                nul_of[key & 0xFFFFFFFFu] = q;
            }
        }
    }

    auto impl = std::make_unique<Impl>(kind);
    auto& base = impl->base;
    base.reserve(count);  // the directory is in the file, so the count is bounded by its size
    bool ascending = true;
    for (std::uint32_t i = 0; i < count; ++i) {
        const std::uint32_t id = io::load_le<std::uint32_t>(dir + std::size_t{i} * kDirEntrySize);
        const std::uint64_t p = data_start + offset_at(i);
        if (p >= n) return fail("payload offset out of range");
        Held h{nullptr, 0, Hold::Backed};
        if (kind == kStrings) {
            const std::uint64_t q = nul_of.empty() ? nul_from(p) : nul_of[i];
            if (q == kNoNul) return fail("zstring missing NUL");
            h.data = base_ptr + p;
            h.size = static_cast<std::size_t>(q - p);
        } else {
            if (n - p < 4) return fail("truncated length prefix");
            const std::uint32_t len = io::load_le<std::uint32_t>(base_ptr + p);
            if (len != 0 && p + 4 + len > n) return fail("payload exceeds file");
            h.data = base_ptr + p + 4;
            h.size = len;
            // The length counts the terminating zero byte; only that byte is dropped.
            if (len != 0 && h.data[len - 1] == 0) --h.size;
        }
        if (h.size == 0) h.data = kEmptyBytes;
        if (!base.empty() && id <= base.back().id) ascending = false;
        base.push_back({id, h});
    }
    if (!ascending) {
        // Sort by id; of several directory entries with one id, the last in the file wins.
        std::stable_sort(base.begin(), base.end(), [](const Slot& a, const Slot& b) { return a.id < b.id; });
        auto out = base.begin();
        for (auto it = base.begin(); it != base.end(); ++it) {
            if (std::next(it) != base.end() && std::next(it)->id == it->id) continue;
            *out++ = *it;
        }
        base.erase(out, base.end());
    }
    impl->base_live = impl->backed = base.size();
    if (!base.empty()) {
        impl->backing = std::move(file);
        impl->raise(base.back().id);
    }
    return StringTable(std::move(impl));
}

std::optional<std::span<const std::uint8_t>> StringTable::get(std::uint32_t id) const {
    const Held* h = impl_->find(id);
    if (!h) return std::nullopt;
    return std::span<const std::uint8_t>(h->data, h->size);
}

CoreResult<void> StringTable::insert(std::uint32_t id, std::span<const std::uint8_t> bytes) {
    if (auto ok = impl_->check_storable(bytes); !ok) return ok;
    impl_->store(id, impl_->own(bytes));
    return {};
}

CoreResult<std::uint32_t> StringTable::try_insert_new(std::span<const std::uint8_t> bytes) {
    if (auto ok = impl_->check_storable(bytes); !ok) return std::unexpected(std::move(ok.error()));
    std::uint32_t candidate = impl_->next_id == 0 ? 1 : impl_->next_id;
    if (impl_->find(candidate)) {
        // Only reached once the highest id is in use: take the smallest free id from 1 up.
        candidate = 1;
        bool exhausted = false;
        impl_->each([&](std::uint32_t id, const Held&) {
            if (id < candidate) return true;
            if (id > candidate) return false;
            if (candidate == kMaxId) {
                exhausted = true;
                return false;
            }
            ++candidate;
            return true;
        });
        if (exhausted) return std::unexpected(CoreError::invalid_string_table("string identifier space exhausted"));
    }
    impl_->store(candidate, impl_->own(bytes));
    return candidate;
}

std::optional<std::vector<std::uint8_t>> StringTable::remove(std::uint32_t id) {
    const Held* h = impl_->find(id);
    if (!h) return std::nullopt;
    std::vector<std::uint8_t> out(h->data, h->data + h->size);
    impl_->erase(id);
    return out;
}

bool StringTable::erase(std::uint32_t id) { return impl_->erase(id); }

StringTable StringTable::clone() const {
    // All entry bytes are copied into one new buffer that the clone alone holds.
    std::size_t total = 0;
    impl_->each([&](std::uint32_t, const Held& h) {
        total += h.size;
        return true;
    });
    io::Buffer bytes;
    bytes.reserve(total);
    impl_->each([&](std::uint32_t, const Held& h) {
        bytes.append(h.data, h.size);
        return true;
    });
    auto copy = std::make_unique<Impl>(impl_->kind);
    copy->base.reserve(impl_->size());
    auto backing = io::MappedFile::adopt(std::move(bytes));
    const std::uint8_t* p = backing->data();
    impl_->each([&](std::uint32_t id, const Held& h) {
        copy->base.push_back({id, {h.size ? p : kEmptyBytes, h.size, Hold::Backed}});
        p += h.size;
        return true;
    });
    copy->base_live = copy->backed = copy->base.size();
    if (!copy->base.empty()) {
        copy->backing = std::move(backing);
        copy->raise(copy->base.back().id);
    }
    return StringTable(std::move(copy));
}

void StringTable::for_each(const std::function<void(std::uint32_t, std::span<const std::uint8_t>)>& f) const {
    impl_->each([&](std::uint32_t id, const Held& h) {
        f(id, {h.data, h.size});
        return true;
    });
}

CoreResult<std::size_t> StringTable::serialized_size() const {
    const std::size_t per_entry = impl_->kind == kStrings ? 1 : 5;
    std::uint64_t data = 0;
    impl_->each([&](std::uint32_t, const Held& h) {
        data += h.size + per_entry;
        return data <= kMaxField;
    });
    if (data > kMaxField) {
        return std::unexpected(CoreError::invalid_string_table(
            "data region exceeds 4 GiB, which the 32-bit offsets of the format cannot address"));
    }
    return kHeaderSize + kDirEntrySize * impl_->size() + static_cast<std::size_t>(data);
}

namespace {

// Emits the file format through put(pointer, length); the table must fit (serialized_size).
template <class Put>
void serialize(const StringTable::Impl& t, std::size_t total, Put&& put) {
    const std::size_t count = t.size();
    const std::size_t data_size = total - kHeaderSize - kDirEntrySize * count;
    std::uint8_t chunk[4096];
    std::size_t used = 0;
    auto flush = [&] {
        put(chunk, used);
        used = 0;
    };
    auto u32 = [&](std::uint64_t v) {
        if (used + 4 > sizeof chunk) flush();
        io::store_le<std::uint32_t>(chunk + used, static_cast<std::uint32_t>(v));
        used += 4;
    };
    u32(count);
    u32(data_size);
    std::uint64_t offset = 0;
    const bool prefixed = t.kind != kStrings;
    t.each([&](std::uint32_t id, const Held& h) {
        u32(id);
        u32(offset);
        offset += h.size + (prefixed ? 5 : 1);
        return true;
    });
    t.each([&](std::uint32_t, const Held& h) {
        if (prefixed) u32(h.size + 1);
        if (h.size > sizeof chunk / 2) {
            flush();
            put(h.data, h.size);
        } else {
            if (used + h.size > sizeof chunk) flush();
            std::memcpy(chunk + used, h.data, h.size);
            used += h.size;
        }
        if (used + 1 > sizeof chunk) flush();
        chunk[used++] = 0;
        return true;
    });
    flush();
}

}  // namespace

void StringTable::write_to(io::FileSink& out) const {
    auto total = serialized_size();
    if (!total) throw std::logic_error("string table too large to write");
    serialize(*impl_, *total, [&](const void* p, std::size_t len) { out.write(p, len); });
}

CoreResult<io::Buffer> StringTable::to_bytes() const {
    auto total = serialized_size();
    if (!total) return std::unexpected(std::move(total.error()));
    io::Buffer out;
    out.reserve(*total);
    serialize(*impl_, *total, [&](const void* p, std::size_t len) { out.append(p, len); });
    return out;
}

CoreResult<void> StringTable::write_file(const std::string& path) const {
    if (auto total = serialized_size(); !total) return std::unexpected(std::move(total.error()));
    auto written = io::write_file_atomically(path, [&](io::FileSink& sink) {
        write_to(sink);
        return !sink.failed();
    });
    ORVEX_TRY(std::move(written));
    return {};
}

PathSplit split_final_name(std::string_view path) {
    std::string_view s = path;
    for (;;) {
        while (s.size() > 1 && s.back() == '/') s.remove_suffix(1);
        if (s == "." || s == "/" || s.empty()) return {{}, std::nullopt};
        if (s.size() >= 2 && s.ends_with("/.")) {
            s.remove_suffix(1);
            continue;
        }
        break;
    }
    const auto slash = s.rfind('/');
    std::string_view name = slash == std::string_view::npos ? s : s.substr(slash + 1);
    std::string_view parent = slash == std::string_view::npos ? std::string_view{} : s.substr(0, slash);
    while (parent.size() > 1 && parent.back() == '/') parent.remove_suffix(1);
    if (slash == 0 || (slash != std::string_view::npos && parent.empty())) parent = "/";
    if (name == "..") return {parent, std::nullopt};
    return {parent, name};
}

std::array<std::string, 3> StringTable::sibling_paths(std::string_view plugin_path, std::string_view language) {
    const PathSplit split = split_final_name(plugin_path);
    std::string folder;
    if (split.parent.empty()) {
        folder = "Strings";
    } else if (split.parent == "/") {
        folder = "/Strings";
    } else {
        folder = fmt::format("{}/Strings", split.parent);
    }
    std::string_view stem = "plugin";
    if (split.name) {
        stem = *split.name;
        const auto dot = stem.rfind('.');
        if (dot != std::string_view::npos && dot != 0) stem = stem.substr(0, dot);
    }
    return {fmt::format("{}/{}_{}.STRINGS", folder, stem, language),
            fmt::format("{}/{}_{}.DLSTRINGS", folder, stem, language),
            fmt::format("{}/{}_{}.ILSTRINGS", folder, stem, language)};
}

std::optional<StringTableKind> StringTable::kind_from_path(std::string_view path) {
    const auto name = split_final_name(path).name;
    if (!name) return std::nullopt;
    const auto dot = name->rfind('.');
    if (dot == std::string_view::npos || dot == 0 || dot + 1 == name->size()) return std::nullopt;
    const std::string_view ext = name->substr(dot + 1);
    if (ascii_iequals(ext, "STRINGS")) return kStrings;
    if (ascii_iequals(ext, "DLSTRINGS")) return kDlStrings;
    if (ascii_iequals(ext, "ILSTRINGS")) return kIlStrings;
    return std::nullopt;
}

}  // namespace orvex::core
