/*
 * Builds and queries a lookup table from normalised archive paths to entry indexes, and opens an
 * archive by checking its first four bytes. EntryListBuilder gathers path text and sizes while a
 * format parser reads its directory. Its finish() turns stored offsets into string views and
 * builds the PathIndex. PathIndex is an open-addressing table with linear probing, keyed by a
 * seeded hash; each index gets a fresh seed, so slot layout differs between archives and between
 * runs. Archive::find normalises the query the same way before probing.
 */
#include "bsa/archive.hpp"

#include <atomic>
#include <bit>
#include <cstring>
#include <random>

#include "bsa/ba2.hpp"
#include "bsa/path.hpp"
#include "bsa/tes3.hpp"
#include "bsa/tes4.hpp"
#include "io/at_load.hpp"
#include "io/byte_reader.hpp"
#include "text/utf8.hpp"

namespace orvex::bsa {

namespace {

// Scrambles all 64 bits so that nearby inputs, such as consecutive counter values, give unrelated
// outputs.
std::uint64_t mix(std::uint64_t x) noexcept {
    x ^= x >> 30;
    x *= 0xBF58476D1CE4E5B9ull;
    x ^= x >> 27;
    x *= 0x94D049BB133111EBull;
    x ^= x >> 31;
    return x;
}

// The process-wide random start of the indexes' seeds.
std::uint64_t seed_base() {
    static const std::uint64_t base = [] {
        std::random_device rd;
        return (static_cast<std::uint64_t>(rd()) << 32) ^ rd();
    }();
    return base;
}

// Namespace-scope initialisation makes this call happen during static initialisation; the bool is
// only there to hold the result.
[[maybe_unused]] const bool seed_base_made_at_load = io::make_at_load(seed_base);

// A fresh seed per index: the random start, advanced for every archive.
std::uint64_t next_seed() {
    // fetch_add gives each call a distinct count even across threads, and relaxed order is enough
    // because only distinctness matters.
    static constinit std::atomic<std::uint64_t> counter{0};
    return mix(seed_base() + 0x9E3779B97F4A7C15ull * counter.fetch_add(1, std::memory_order_relaxed));
}

}  // namespace

std::uint64_t PathIndex::slot_hash(std::string_view s) const noexcept {
    // Folding in the length means inputs that differ only in length still start from different
    // states.
    std::uint64_t h = seed_ ^ (s.size() * 0x9E3779B97F4A7C15ull);
    const char* p = s.data();
    std::size_t n = s.size();
    // Whole 8-byte words are read with memcpy in host byte order, so misaligned data is fine and
    // hashes are only meaningful within one process.
    while (n >= 8) {
        std::uint64_t w;
        std::memcpy(&w, p, 8);
        h = mix(h ^ w) + 0x632BE59BD9B4E019ull;
        p += 8;
        n -= 8;
    }
    std::uint64_t tail = 0;
    std::memcpy(&tail, p, n);
    // The tail holds at most 7 bytes in its low 56 bits, and n<<59 sits above them. For "abc", the
    // loop is skipped, the tail holds 3 bytes, and 3<<59 marks the length.
    return mix(h ^ tail ^ (static_cast<std::uint64_t>(n) << 59));
}

void PathIndex::build(std::span<const ArchiveEntry> entries) {
    seed_ = next_seed();
    // With 5 entries, bit_ceil(11) is 16; with 10 entries, it is 32. There are always more slots
    // than entries, so an empty slot exists and every probe loop ends.
    const std::size_t want = std::max<std::size_t>(16, std::bit_ceil(entries.size() * 2 + 1));
    // A slot stores the entry index plus one, so 0 can mean empty.
    slots_.assign(want, 0);
    mask_ = want - 1;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const std::string_view path = entries[i].path;
        for (std::uint64_t at = slot_hash(path) & mask_;; at = (at + 1) & mask_) {
            std::uint32_t& slot = slots_[at];
            if (slot == 0 || entries[slot - 1].path == path) {
                slot = static_cast<std::uint32_t>(i + 1);  // a later equal path takes the slot over
                break;
            }
        }
    }
}

std::optional<std::size_t> PathIndex::find(std::span<const ArchiveEntry> entries, std::string_view normalised) const {
    if (slots_.empty()) return std::nullopt;
    for (std::uint64_t at = slot_hash(normalised) & mask_;; at = (at + 1) & mask_) {
        const std::uint32_t slot = slots_[at];
        // An empty slot ends the probe chain, so the path is absent.
        if (slot == 0) return std::nullopt;
        if (entries[slot - 1].path == normalised) return slot - 1;
    }
}

void EntryListBuilder::reserve(std::size_t count) {
    entries_.reserve(count);
    spans_.reserve(count);
}

// Parts added until end_entry are joined into one path starting at this offset.
void EntryListBuilder::begin_path() { current_start_ = text_->size(); }

void EntryListBuilder::add_path_part(std::string_view raw) {
    const std::size_t at = text_->size();
    // Normalising writes exactly raw.size() bytes, so the text grows by the raw length.
    text_->resize(at + raw.size());
    normalise_path_to(raw, text_->data() + at);
}

void EntryListBuilder::end_entry(std::optional<std::uint32_t> compressed_size, std::uint32_t uncompressed_size) {
    // Only offsets are kept because later resizes of the text may move its buffer.
    spans_.emplace_back(current_start_, text_->size() - current_start_);
    // The path view stays empty until finish() fills it in.
    entries_.push_back({std::string_view(), compressed_size, uncompressed_size});
}

EntryListBuilder::Result EntryListBuilder::finish() && {
    // The text no longer grows: the views can point into it now.
    const char* base = text_->data();
    const std::size_t n = entries_.size();
    for (std::size_t i = 0; i < n; ++i) entries_[i].path = std::string_view(base + spans_[i].first, spans_[i].second);
    Result r;
    // The index must be built after the views are set, since hashing reads them.
    r.index.build(entries_);
    r.text = std::move(text_);
    r.entries = std::move(entries_);
    return r;
}

BsaResult<std::string_view> read_block_name(std::span<const std::uint8_t> bytes, std::size_t& pos) {
    const std::size_t size = bytes.size();
    // A name needs at least one byte: a start at the end of the file is past the data.
    if (pos >= size) return std::unexpected(BsaError::from_io(io::IoError::unexpected_eof(pos, 0)));
    const auto* start = bytes.data() + pos;
    const auto* zero = static_cast<const std::uint8_t*>(std::memchr(start, 0, size - pos));
    // If no NUL is found, the name runs to the end of the data.
    const std::size_t len = zero ? static_cast<std::size_t>(zero - start) : size - pos;
    const std::string_view name(reinterpret_cast<const char*>(start), len);
    // pos is not moved on error.
    if (!text::is_utf8(name)) return std::unexpected(BsaError::corrupt("non-UTF-8 file name"));
    // Skips the terminator when one exists. For "ab\0c" at pos 0, the name is "ab" and pos becomes
    // 3.
    pos += len + (zero ? 1 : 0);
    return name;
}

std::optional<std::size_t> Archive::find(std::string_view path) const {
    // Paths are short: normalise on the stack when they fit.
    char local[512];
    // Normalisation keeps the length, so a 512-byte path fits exactly.
    if (path.size() <= sizeof local) {
        normalise_path_to(path, local);
        return list_.index.find(list_.entries, std::string_view(local, path.size()));
    }
    return list_.index.find(list_.entries, normalise_path(path));
}

BsaResult<std::optional<Extracted>> Archive::extract(std::string_view path) const {
    const auto i = find(path);
    // A missing path is a success with no value; only extraction failures are errors.
    if (!i) return std::optional<Extracted>();
    auto r = extract_at(*i);
    if (!r) return std::unexpected(std::move(r.error()));
    return std::optional<Extracted>(std::move(*r));
}

BsaResult<std::unique_ptr<Archive>> open_archive(io::MappedFilePtr file) {
    const auto bytes = file->bytes();
    if (bytes.size() < 4) return std::unexpected(BsaError::corrupt("file too small to detect archive format"));
    const std::array<std::uint8_t, 4> magic{bytes[0], bytes[1], bytes[2], bytes[3]};
    const auto is = [&](const char (&m)[5]) { return std::memcmp(magic.data(), m, 4) == 0; };

    // The format is chosen from the first four bytes. Only the two BSA branches check for 8 bytes
    // before handing the file over.
    if (is("\x00\x01\x00\x00")) {
        if (bytes.size() < 8) return std::unexpected(BsaError::corrupt("file too small to be a BSA"));
        auto a = Tes3Archive::parse(std::move(file));
        if (!a) return std::unexpected(std::move(a.error()));
        return std::unique_ptr<Archive>(std::move(*a));
    }
    if (is("BSA\0")) {
        if (bytes.size() < 8) return std::unexpected(BsaError::corrupt("file too small to be a BSA"));
        const auto version = io::load_le<std::uint32_t>(bytes.data() + 4);
        // Any other version is rejected before parsing.
        if (version != 103 && version != 104 && version != 105) {
            return std::unexpected(BsaError::unsupported_version(version));
        }
        auto a = Tes4Archive::parse(std::move(file), version);
        if (!a) return std::unexpected(std::move(a.error()));
        return std::unique_ptr<Archive>(std::move(*a));
    }
    if (is("BTDX")) {
        auto a = Ba2Archive::from_mmap(std::move(file));
        if (!a) return std::unexpected(std::move(a.error()));
        return std::unique_ptr<Archive>(std::move(*a));
    }
    return std::unexpected(BsaError::invalid_magic(magic));
}

BsaResult<std::unique_ptr<Archive>> open_archive(const std::string& path) {
    // Maps the file at path, then detects the format as above.
    ORVEX_ASSIGN_OR_RETURN(auto file, io::MappedFile::open(path));
    return open_archive(std::move(file));
}

}  // namespace orvex::bsa
