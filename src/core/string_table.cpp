#include "core/string_table.hpp"

#include <algorithm>
#include <cstring>
#include <map>
#include <memory_resource>

#include <fmt/format.h>

#include "io/byte_reader.hpp"

namespace orvex::core {

namespace {

constexpr std::uint32_t kMaxId = 0xFFFFFFFFu;
constexpr std::uint64_t kMaxField = 0xFFFFFFFFu;
constexpr std::size_t kHeaderSize = 8;
constexpr std::size_t kDirEntrySize = 8;

// What an empty entry points at, so that a present entry never yields a null pointer.
const std::uint8_t kEmptyBytes[1] = {0};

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

// One entry: a range of the table's backing bytes (a file mapping, or the single buffer a
// clone copies into), or bytes of its own allocated from the table's pool.
struct Entry {
    const std::uint8_t* data;
    std::size_t size;
    bool owned;
};

struct StringTable::Impl {
    // Nodes and owned entry bytes come from one pool, so that opening a large table and
    // inserting small entries cost no general-purpose allocation per entry.
    std::pmr::unsynchronized_pool_resource pool;
    std::pmr::map<std::uint32_t, Entry> entries{&pool};
    io::MappedFilePtr backing;
    std::size_t backed = 0;  // entries that point into `backing`
    std::uint32_t next_id = 1;
    StringTableKind kind;

    explicit Impl(StringTableKind k) : kind(k) {}
    Impl(const Impl&) = delete;
    Impl& operator=(const Impl&) = delete;
    ~Impl() {
        for (auto& [id, e] : entries) release(e);
    }

    void raise(std::uint32_t id) noexcept { next_id = std::max(next_id, after(id)); }

    // Gives up what an entry holds: its own bytes, or its share of the backing bytes (the
    // backing is released with the last entry that points into it).
    void release(Entry& e) noexcept {
        if (e.owned) {
            if (e.size) pool.deallocate(const_cast<std::uint8_t*>(e.data), e.size, 1);
        } else if (--backed == 0) {
            backing.reset();
        }
    }

    Entry own(std::span<const std::uint8_t> bytes) {
        if (bytes.empty()) return {kEmptyBytes, 0, true};
        auto* p = static_cast<std::uint8_t*>(pool.allocate(bytes.size(), 1));
        std::memcpy(p, bytes.data(), bytes.size());
        return {p, bytes.size(), true};
    }

    // Stores the entry under the id (replacing) and raises next_id. Never throws once the
    // node exists; a failed node allocation releases the entry.
    void store(std::uint32_t id, Entry e) {
        try {
            auto [it, inserted] = entries.try_emplace(id, e);
            if (!inserted) {
                release(it->second);
                it->second = e;
            }
        } catch (...) {
            release(e);
            throw;
        }
        raise(id);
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
std::size_t StringTable::size() const noexcept { return impl_->entries.size(); }
std::uint32_t StringTable::next_id() const noexcept { return impl_->next_id; }

CoreResult<StringTable> StringTable::open_as(const std::string& path, StringTableKind kind) {
    auto file = io::MappedFile::open(path);
    if (!file) return std::unexpected(CoreError::from_io(std::move(file.error())));
    return parse(std::move(*file), kind);
}

CoreResult<StringTable> StringTable::parse(io::MappedFilePtr file, StringTableKind kind) {
    auto fail = [](const char* detail) { return std::unexpected(CoreError::invalid_string_table(detail)); };
    const std::uint8_t* const base = file->data();
    const std::size_t n = file->size();
    if (n < kHeaderSize) return fail("file shorter than 8-byte header");
    const std::uint32_t count = io::load_le<std::uint32_t>(base);
    // The data size field at offset 4 is not trusted: the data region runs to the end.
    const std::uint64_t data_start = kHeaderSize + std::uint64_t{kDirEntrySize} * count;
    if (data_start > n) return fail("directory exceeds file size");
    const std::uint8_t* const dir = base + kHeaderSize;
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
        const void* z = std::memchr(base + p, 0, n - p);
        if (!z) return kNoNul;
        have_run = true;
        run_start = p;
        run_nul = static_cast<std::uint64_t>(static_cast<const std::uint8_t*>(z) - base);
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
    impl->backing = file;
    auto& entries = impl->entries;
    for (std::uint32_t i = 0; i < count; ++i) {
        const std::uint32_t id = io::load_le<std::uint32_t>(dir + std::size_t{i} * kDirEntrySize);
        const std::uint64_t p = data_start + offset_at(i);
        if (p >= n) return fail("payload offset out of range");
        Entry e{nullptr, 0, false};
        if (kind == kStrings) {
            const std::uint64_t q = nul_of.empty() ? nul_from(p) : nul_of[i];
            if (q == kNoNul) return fail("zstring missing NUL");
            e.data = base + p;
            e.size = static_cast<std::size_t>(q - p);
        } else {
            if (n - p < 4) return fail("truncated length prefix");
            const std::uint32_t len = io::load_le<std::uint32_t>(base + p);
            if (len != 0 && p + 4 + len > n) return fail("payload exceeds file");
            e.data = base + p + 4;
            e.size = len;
            // The length counts the terminating zero byte; only that byte is dropped.
            if (len != 0 && e.data[len - 1] == 0) --e.size;
        }
        if (e.size == 0) e.data = kEmptyBytes;
        ++impl->backed;
        if (entries.empty() || id > entries.rbegin()->first) {
            entries.emplace_hint(entries.end(), id, e);
            impl->raise(id);
        } else {
            impl->store(id, e);
        }
    }
    if (impl->backed == 0) impl->backing.reset();
    return StringTable(std::move(impl));
}

std::optional<std::span<const std::uint8_t>> StringTable::get(std::uint32_t id) const {
    auto it = impl_->entries.find(id);
    if (it == impl_->entries.end()) return std::nullopt;
    return std::span<const std::uint8_t>(it->second.data, it->second.size);
}

CoreResult<void> StringTable::insert(std::uint32_t id, std::span<const std::uint8_t> bytes) {
    if (auto ok = impl_->check_storable(bytes); !ok) return ok;
    impl_->store(id, impl_->own(bytes));
    return {};
}

CoreResult<std::uint32_t> StringTable::try_insert_new(std::span<const std::uint8_t> bytes) {
    if (auto ok = impl_->check_storable(bytes); !ok) return std::unexpected(std::move(ok.error()));
    const auto& entries = impl_->entries;
    std::uint32_t candidate = impl_->next_id == 0 ? 1 : impl_->next_id;
    if (entries.contains(candidate)) {
        // Only reached once the highest id is in use: take the smallest free id from 1 up.
        candidate = 1;
        bool exhausted = false;
        for (auto it = entries.lower_bound(1); it != entries.end(); ++it) {
            if (it->first > candidate) break;
            if (it->first == candidate) {
                if (candidate == kMaxId) {
                    exhausted = true;
                    break;
                }
                ++candidate;
            }
        }
        if (exhausted) return std::unexpected(CoreError::invalid_string_table("string identifier space exhausted"));
    }
    impl_->store(candidate, impl_->own(bytes));
    return candidate;
}

std::optional<std::vector<std::uint8_t>> StringTable::remove(std::uint32_t id) {
    auto it = impl_->entries.find(id);
    if (it == impl_->entries.end()) return std::nullopt;
    std::vector<std::uint8_t> out(it->second.data, it->second.data + it->second.size);
    impl_->release(it->second);
    impl_->entries.erase(it);
    return out;
}

bool StringTable::erase(std::uint32_t id) {
    auto it = impl_->entries.find(id);
    if (it == impl_->entries.end()) return false;
    impl_->release(it->second);
    impl_->entries.erase(it);
    return true;
}

StringTable StringTable::clone() const {
    // All entry bytes are copied into one new buffer that the clone alone holds.
    std::size_t total = 0;
    for (const auto& [id, e] : impl_->entries) total += e.size;
    std::vector<std::uint8_t> bytes;
    bytes.reserve(total);
    for (const auto& [id, e] : impl_->entries) bytes.insert(bytes.end(), e.data, e.data + e.size);
    auto copy = std::make_unique<Impl>(impl_->kind);
    copy->backing = io::MappedFile::from_bytes(std::move(bytes));
    const std::uint8_t* p = copy->backing->data();
    for (const auto& [id, e] : impl_->entries) {
        copy->entries.emplace_hint(copy->entries.end(), id, Entry{e.size ? p : kEmptyBytes, e.size, false});
        ++copy->backed;
        copy->raise(id);
        p += e.size;
    }
    if (copy->backed == 0) copy->backing.reset();
    return StringTable(std::move(copy));
}

void StringTable::for_each(const std::function<void(std::uint32_t, std::span<const std::uint8_t>)>& f) const {
    for (const auto& [id, e] : impl_->entries) f(id, {e.data, e.size});
}

CoreResult<std::size_t> StringTable::serialized_size() const {
    const std::size_t per_entry = impl_->kind == kStrings ? 1 : 5;
    std::uint64_t data = 0;
    for (const auto& [id, e] : impl_->entries) {
        data += e.size + per_entry;
        if (data > kMaxField) {
            return std::unexpected(CoreError::invalid_string_table(
                "data region exceeds 4 GiB, which the 32-bit offsets of the format cannot address"));
        }
    }
    return kHeaderSize + kDirEntrySize * impl_->entries.size() + static_cast<std::size_t>(data);
}

namespace {

// Emits the file format through put(pointer, length); the table must fit (serialized_size).
template <class Put>
void serialize(const std::pmr::map<std::uint32_t, Entry>& entries, StringTableKind kind, std::size_t total, Put&& put) {
    const std::size_t count = entries.size();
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
    const std::size_t per_entry = kind == kStrings ? 1 : 5;
    for (const auto& [id, e] : entries) {
        u32(id);
        u32(offset);
        offset += e.size + per_entry;
    }
    for (const auto& [id, e] : entries) {
        if (kind != kStrings) u32(e.size + 1);
        if (e.size > sizeof chunk / 2) {
            flush();
            put(e.data, e.size);
        } else {
            if (used + e.size > sizeof chunk) flush();
            std::memcpy(chunk + used, e.data, e.size);
            used += e.size;
        }
        if (used + 1 > sizeof chunk) flush();
        chunk[used++] = 0;
    }
    flush();
}

}  // namespace

void StringTable::write_to(io::FileSink& out) const {
    auto total = serialized_size();
    if (!total) throw std::logic_error("string table too large to write");
    serialize(impl_->entries, impl_->kind, *total, [&](const void* p, std::size_t len) { out.write(p, len); });
}

CoreResult<io::Buffer> StringTable::to_bytes() const {
    auto total = serialized_size();
    if (!total) return std::unexpected(std::move(total.error()));
    io::Buffer out;
    out.reserve(*total);
    serialize(impl_->entries, impl_->kind, *total, [&](const void* p, std::size_t len) { out.append(p, len); });
    return out;
}

CoreResult<void> StringTable::write_file(const std::string& path) const {
    if (auto total = serialized_size(); !total) return std::unexpected(std::move(total.error()));
    auto written = io::write_file_atomically(path, [&](io::FileSink& sink) {
        write_to(sink);
        return !sink.failed();
    });
    if (!written) return std::unexpected(CoreError::from_io(std::move(written.error())));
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
