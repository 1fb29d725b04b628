#include "core/plugin.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "io/byte_reader.hpp"
#include "text/utf8.hpp"
#include "text/windows1252.hpp"

namespace orvex::core {

PluginKind plugin_kind(Game game, std::uint32_t f) noexcept {
    switch (game) {
        case Game::SkyrimSE:
        case Game::Fallout4:
        case Game::Fallout4VR:
        case Game::Fallout76:
            if (f & 0x200) return PluginKind::Light;
            break;
        case Game::SkyrimVR:
            if (f & 0x100000) return PluginKind::Update;
            if (f & 0x200) return PluginKind::Light;
            break;
        case Game::Starfield:
            if (f & 0x400) return PluginKind::Medium;
            if (f & 0x200) return PluginKind::Update;
            if (f & 0x100) return PluginKind::Light;
            break;
        case Game::SkyrimLE:
        case Game::Oblivion:
        case Game::Fallout3:
        case Game::FalloutNV:
        case Game::Morrowind: break;
    }
    return (f & kHeaderFlagMaster) ? PluginKind::Master : PluginKind::Plain;
}

namespace {


// A master file name: the bytes without trailing NULs, as UTF-8 when they are, otherwise
// decoded as Windows-1252 (the encoding the games write).
std::string master_name(std::span<const std::uint8_t> b) {
    std::size_t n = b.size();
    while (n > 0 && b[n - 1] == 0) --n;
    std::string_view raw(reinterpret_cast<const char*>(b.data()), n);
    if (text::is_utf8(raw)) return std::string(raw);
    return text::decode_windows_1252(raw);
}

}  // namespace

// Reads a plugin's bytes into its tree. Groups are read with an explicit stack (nesting is
// limited to kMaxGroupDepth), records go to the plugin's record store in file order, and each
// group's children end up as one contiguous run of the plugin's child list.
//
// The innermost open group writes its children straight to the end of the child list. When a
// group opens inside it, the children it has so far move aside to a scratch stack, where its
// later children follow; its run is then placed when it closes, after the nested groups' runs.
// Groups that hold only records (nearly all of them) never touch the scratch stack.
class PluginParser {
public:
    explicit PluginParser(Plugin& p) : p_(p), bytes_(p.source_->bytes()) {}

    CoreResult<void> run() {
        if (auto r = read_header(); !r) return r;
        if (auto r = read_groups(); !r) return r;
        return {};
    }

private:
    struct Frame {
        Group* group;
        std::size_t index;        // position in the plugin's group store
        std::uint64_t start;      // first byte of the group header
        std::uint64_t end;        // start + group_size
        std::size_t child_begin;  // first of its children in scratch_ (when not direct)
        std::size_t direct_begin; // first of its children in the child list, or kInScratch
    };

    CoreResult<void> read_header() {
        std::size_t pos = 0;
        auto rec = Record::parse(bytes_, pos);
        if (!rec) return std::unexpected(std::move(rec.error()));
        const Signature expected = file_header_signature(p_.game_);
        if (rec->signature() != expected) {
            return std::unexpected(CoreError::invalid_signature(expected.to_string(), rec->signature().to_string()));
        }
        p_.header_record_.emplace(std::move(*rec));
        auto subs = p_.header_record_->subrecords();
        if (!subs) return std::unexpected(std::move(subs.error()));

        PluginHeader& h = p_.header_;
        h.version = default_header_version(p_.game_);
        if (auto hedr = subs->find(Signature("HEDR")); hedr && hedr->size() >= 12) {
            auto b = hedr->as_bytes();
            h.version = io::load_le<float>(b.data());
            h.num_records = io::load_le<std::uint32_t>(b.data() + 4);
            h.next_object_id = io::load_le<std::uint32_t>(b.data() + 8);
        }
        bool have_snam = false;
        for (SubRecord s : *subs) {
            const Signature sig = s.signature();
            if (sig == Signature("MAST")) {
                h.masters.push_back(master_name(s.as_bytes()));
            } else if (sig == Signature("SNAM") && !have_snam) {
                have_snam = true;
                if (auto text = s.as_zstring(); text && !text->empty()) h.description.emplace(*text);
            }
        }
        p_.header_range_ = SourceRange{0, pos};
        pos_ = pos;
        return {};
    }

    CoreResult<void> open_group() {
        const std::size_t len = bytes_.size();
        const std::uint64_t start = pos_;
        if (len - pos_ < 4) return std::unexpected(eof_at(start, 4));
        const std::uint8_t* h = bytes_.data() + pos_;
        const Signature sig = Signature::from_bytes(h);
        if (sig != kGRUP) return std::unexpected(CoreError::invalid_signature("GRUP", sig.to_string()));
        for (std::size_t off = 4; off < kGroupHeaderSize; off += 4) {
            if (len - pos_ < off + 4) return std::unexpected(eof_at(start + off, 4));
        }
        const std::uint32_t size = io::load_le<std::uint32_t>(h + 4);
        const std::uint32_t type = io::load_le<std::uint32_t>(h + 12);
        if (type > kMaxGroupType) return std::unexpected(CoreError::invalid_group_type(static_cast<std::int32_t>(type)));
        if (stack_.size() >= kMaxGroupDepth) {
            return std::unexpected(
                CoreError::invalid_group_order(fmt::format("groups nested deeper than {} levels", kMaxGroupDepth)));
        }

        Group& g = p_.group_store_.emplace_back();
        std::memcpy(g.label_.bytes.data(), h + 8, 4);
        g.label_.group_type = static_cast<std::uint8_t>(type);
        g.group_size_ = size;
        g.stamp_ = io::load_le<std::uint32_t>(h + 16);
        g.tail_ = io::load_le<std::uint32_t>(h + 20);
        g.store_ = &p_.records_;
        g.first_record_ = p_.records_.size();
        child_offsets_.emplace_back(0, 0);

        if (!stack_.empty()) {
            Frame& parent = stack_.back();
            if (parent.direct_begin != kInScratch) {
                auto first = p_.children_.begin() + static_cast<std::ptrdiff_t>(parent.direct_begin);
                parent.child_begin = scratch_.size();
                scratch_.insert(scratch_.end(), first, p_.children_.end());
                p_.children_.erase(first, p_.children_.end());
                parent.direct_begin = kInScratch;
            }
            scratch_.emplace_back(&g);
        }
        stack_.push_back(Frame{&g, p_.group_store_.size() - 1, start, start + size, 0, p_.children_.size()});
        pos_ += kGroupHeaderSize;
        return {};
    }

    CoreResult<void> close_group() {
        const Frame f = stack_.back();
        if (pos_ < f.end) return std::unexpected(CoreError::unexpected_eof("group children ended before group boundary"));
        if (pos_ > f.end) return std::unexpected(CoreError::unexpected_eof("group children overshot group boundary"));
        if (f.direct_begin != kInScratch) {
            child_offsets_[f.index] = {f.direct_begin, p_.children_.size() - f.direct_begin};
        } else {
            const std::size_t count = scratch_.size() - f.child_begin;
            child_offsets_[f.index] = {p_.children_.size(), count};
            p_.children_.insert(p_.children_.end(), scratch_.begin() + static_cast<std::ptrdiff_t>(f.child_begin),
                                scratch_.end());
            scratch_.resize(f.child_begin);
        }
        f.group->range_ = SourceRange{f.start, pos_};
        f.group->end_record_ = p_.records_.size();
        stack_.pop_back();
        if (stack_.empty()) p_.top_.push_back(f.group);
        return {};
    }

    // Where the innermost open group's children go.
    io::List<GroupChild>& child_sink() {
        return stack_.back().direct_begin != kInScratch ? p_.children_ : scratch_;
    }

    // Reads the well-formed records from the cursor up to the next group header, the group's
    // end `end`, or anything else (left to the caller).
    void read_records(std::uint64_t end) {
        io::List<GroupChild>& sink = child_sink();
        const std::uint8_t* const data = bytes_.data();
        const std::size_t len = bytes_.size();
        std::size_t pos = pos_;
        std::size_t prefetched = std::max(prefetched_, pos);
        while (pos < end && len - pos >= kRecordHeaderSize) {
            const std::uint8_t* h = data + pos;
            // The headers are a chain of dependent loads: keep the bytes ahead on their way,
            // line after line, as a plain scan would read them.
            for (const std::size_t ahead = std::min(pos + kPrefetchAhead, len); prefetched < ahead; prefetched += 64) {
                __builtin_prefetch(data + prefetched);
            }
            if (Signature::from_bytes(h) == kGRUP) break;
            const std::uint32_t size = io::load_le<std::uint32_t>(h + 4);
            const bool compressed = (io::load_le<std::uint32_t>(h + 8) & kRecordFlagCompressed) != 0;
            if (size > len - pos - kRecordHeaderSize || (compressed && size < 4)) break;
            sink.emplace_back(&p_.records_.emplace(Record::Parsed{h, compressed, pos}, &p_.arena_));
            pos += kRecordHeaderSize + size;
        }
        pos_ = pos;
        prefetched_ = prefetched;
    }

    CoreResult<void> read_groups() {
        const std::size_t len = bytes_.size();
        // Every child takes at least a 24-byte header, so this never needs to grow; only the
        // part written is ever touched.
        p_.children_.reserve((len - pos_) / kRecordHeaderSize);
        for (;;) {
            if (stack_.empty()) {
                if (pos_ >= len) break;
                if (auto r = open_group(); !r) return r;
                continue;
            }
            const Frame& f = stack_.back();
            if (pos_ < f.end && len - pos_ >= 4) {
                read_records(f.end);
                if (pos_ >= f.end || len - pos_ < 4) continue;
                if (Signature::from_bytes(bytes_.data() + pos_) == kGRUP) {
                    if (auto r = open_group(); !r) return r;
                } else {
                    // A record header the fast path did not take: the checked reader gives
                    // its error (or reads it).
                    std::size_t pos = pos_;
                    auto rec = Record::parse_fields(bytes_, pos);
                    if (!rec) return std::unexpected(std::move(rec.error()));
                    pos_ = pos;
                    child_sink().emplace_back(&p_.records_.emplace(*rec, &p_.arena_));
                }
                continue;
            }
            if (auto r = close_group(); !r) return r;
        }
        // The child list is complete: point every group at its run of it.
        for (std::size_t i = 0; i < p_.group_store_.size(); ++i) {
            const auto [off, count] = child_offsets_[i];
            p_.group_store_[i].children_ = std::span<const GroupChild>(p_.children_.data() + off, count);
        }
        return {};
    }

    Plugin& p_;
    std::span<const std::uint8_t> bytes_;
    static constexpr std::size_t kPrefetchAhead = 2048;
    static constexpr std::size_t kInScratch = ~std::size_t{0};
    std::size_t pos_ = 0;
    std::size_t prefetched_ = 0;  // bytes below this offset have been asked for
    std::vector<Frame> stack_;
    io::List<GroupChild> scratch_;
    io::List<std::pair<std::size_t, std::size_t>> child_offsets_;
};

Plugin::~Plugin() = default;

const Record* Plugin::find_record(FormId id) const noexcept {
    bool indexed = false;
    try {
        std::call_once(by_form_id_once_, [this] {
            io::List<std::pair<std::uint32_t, std::size_t>> index;
            index.reserve(records_.size());
            for (std::size_t i = 0; i < records_.size(); ++i) index.emplace_back(records_[i].form_id().value, i);
            std::sort(index.begin(), index.end());
            by_form_id_ = std::move(index);
        });
        indexed = true;
    } catch (...) {
        // No memory for the index: search in order instead.
    }
    if (!indexed) return records().find(id);
    const auto it = std::lower_bound(by_form_id_.begin(), by_form_id_.end(), std::pair(id.value, std::size_t(0)));
    if (it == by_form_id_.end() || it->first != id.value) return nullptr;
    return &records_[it->second];
}

CoreResult<std::unique_ptr<Plugin>> Plugin::from_source(io::MappedFilePtr source, Game game) {
    std::unique_ptr<Plugin> p(new Plugin());
    p->game_ = game;
    p->source_ = std::move(source);
    if (auto r = PluginParser(*p).run(); !r) return std::unexpected(std::move(r.error()));
    return p;
}

CoreResult<std::unique_ptr<Plugin>> Plugin::open(const std::string& path, Game game) {
    ORVEX_ASSIGN_OR_RETURN(auto mapped, io::MappedFile::open(path));
    return from_source(std::move(mapped), game);
}

CoreResult<std::unique_ptr<Plugin>> Plugin::from_bytes(std::span<const std::uint8_t> bytes, Game game) {
    return from_source(io::MappedFile::from_bytes(bytes), game);
}

}  // namespace orvex::core
