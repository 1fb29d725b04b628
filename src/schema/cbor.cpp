#include "schema/cbor.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "schema/typed_reader.hpp"
#include "text/utf8.hpp"

namespace orvex::schema::cbor {

namespace {

using Major = Header::Major;
using u128 = unsigned __int128;

constexpr std::string_view kEnumInput = "untagged and internally tagged enums do not support enum input";
double half_to_double(std::uint16_t h) {
    const int exp = (h >> 10) & 0x1F;
    const int mant = h & 0x3FF;
    double v;
    if (exp == 0) {
        v = std::ldexp(mant, -24);
    } else if (exp != 31) {
        v = std::ldexp(mant + 1024, exp - 25);
    } else {
        v = mant == 0 ? std::numeric_limits<double>::infinity() : std::numeric_limits<double>::quiet_NaN();
    }
    return (h & 0x8000) ? -v : v;
}

std::string u128_to_string(unsigned __int128 v) {
    if (v == 0) return "0";
    char buf[48];
    char* p = buf + sizeof buf;
    while (v != 0) {
        *--p = char('0' + int(v % 10));
        v /= 10;
    }
    return std::string(p, buf + sizeof buf);
}

// Most texts of a package are ASCII: checked here eight bytes at a time before the full check.
inline bool valid_utf8(Bytes b) {
    const std::uint8_t* p = b.data();
    const std::size_t n = b.size();
    std::uint64_t high = 0;
    if (n >= 8) {
        std::uint64_t w;
        for (std::size_t i = 0; i + 8 <= n; i += 8) {
            std::memcpy(&w, p + i, 8);
            high |= w;
        }
        std::memcpy(&w, p + n - 8, 8);  // the last bytes, overlapping
        high |= w;
    } else if (n >= 4) {
        std::uint32_t a, z;
        std::memcpy(&a, p, 4);
        std::memcpy(&z, p + n - 4, 4);
        high = a | z;
    } else {
        for (std::size_t i = 0; i < n; ++i) high |= p[i];
    }
    if ((high & 0x8080808080808080ull) == 0) return true;
    return !text::validate_utf8(b).has_value();
}

std::string_view as_chars(Bytes b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }

}  // namespace

bool Reader::is_utf8(Bytes b) noexcept { return valid_utf8(b); }

void* Arena::allocate_in_next_block(std::size_t bytes) {
    if (block_ < blocks_.size()) ++block_;
    // A later block kept from before a rewind, or a new one. Blocks start 16-aligned.
    while (block_ < blocks_.size() && blocks_[block_].size < bytes) ++block_;
    if (block_ == blocks_.size()) {
        constexpr std::size_t kFirst = std::size_t(64) << 10, kLargest = std::size_t(4) << 20;
        const std::size_t grown = blocks_.empty() ? kFirst : std::min(blocks_.back().size * 2, kLargest);
        const std::size_t size = std::max(bytes, grown);
        blocks_.push_back(Block{std::make_unique_for_overwrite<std::byte[]>(size), size});
    }
    used_ = bytes;
    return blocks_[block_].data.get();
}

namespace {

struct StringStorage final : ItemStorage {
    explicit StringStorage(std::string s) : text(std::move(s)) {}
    std::string text;
};

struct ListStorage final : ItemStorage {
    explicit ListStorage(std::vector<Item> v) : items(std::move(v)) {}
    std::vector<Item> items;
};

// A subtree copied into one block: its items first, then the bytes of its strings.
struct BlockStorage final : ItemStorage {
    explicit BlockStorage(std::size_t size) : data(std::make_unique_for_overwrite<std::byte[]>(size)) {}
    std::unique_ptr<std::byte[]> data;
};

// The items below `item` and the bytes of the strings in and below it.
void measure(const Item& item, std::size_t& items, std::size_t& bytes) {
    switch (item.kind()) {
        case Item::Kind::Text:
        case Item::Kind::Bytes: bytes += item.as_string().size(); break;
        case Item::Kind::Array:
        case Item::Kind::Map: {
            const auto list = item.is_map() ? item.map_flat() : item.elements();
            items += list.size();
            for (const Item& e : list) measure(e, items, bytes);
            break;
        }
        default: break;
    }
}

// A copy of `item` whose strings and elements are placed at the two cursors.
Item copy_into(const Item& item, Item*& items, char*& bytes) {
    switch (item.kind()) {
        case Item::Kind::Text:
        case Item::Kind::Bytes: {
            const std::string_view s = item.as_string();
            char* at = bytes;
            if (!s.empty()) std::memcpy(at, s.data(), s.size());
            bytes += s.size();
            return Item::borrow_string(item.kind(), at, s.size());
        }
        case Item::Kind::Array:
        case Item::Kind::Map: {
            const auto list = item.is_map() ? item.map_flat() : item.elements();
            Item* at = items;
            items += list.size();
            for (std::size_t i = 0; i < list.size(); ++i) new (at + i) Item(copy_into(list[i], items, bytes));
            return Item::borrow_list(item.kind(), list.empty() ? nullptr : at, list.size());
        }
        default: return item;
    }
}

}  // namespace

Item Item::make_owned_string(Kind kind, std::string v) {
    auto* storage = new StringStorage(std::move(v));
    Item i = borrow_string(kind, storage->text.data(), storage->text.size());
    i.owner_ = storage;
    return i;
}

Item Item::make_owned_list(Kind kind, std::vector<Item> v) {
    auto* storage = new ListStorage(std::move(v));
    Item i = borrow_list(kind, storage->items.empty() ? nullptr : storage->items.data(), storage->items.size());
    i.owner_ = storage;
    return i;
}

Item Item::deep_copy(const Item& item) {
    std::size_t items = 0, bytes = 0;
    measure(item, items, bytes);
    if (items == 0 && bytes == 0) {
        if (item.kind() == Kind::Text || item.kind() == Kind::Bytes) return borrow_string(item.kind(), nullptr, 0);
        if (item.kind() == Kind::Array || item.kind() == Kind::Map) return borrow_list(item.kind(), nullptr, 0);
        return item;
    }
    auto* storage = new BlockStorage(items * sizeof(Item) + bytes);
    Item* item_cursor = reinterpret_cast<Item*>(storage->data.get());
    char* byte_cursor = reinterpret_cast<char*>(storage->data.get() + items * sizeof(Item));
    Item out = copy_into(item, item_cursor, byte_cursor);
    out.owner_ = storage;
    return out;
}

bool Item::operator==(const Item& o) const noexcept {
    if (kind() != o.kind()) return false;
    switch (kind()) {
        case Kind::Text:
        case Kind::Bytes: return as_string() == o.as_string();
        case Kind::Array:
        case Kind::Map: {
            if (size() != o.size()) return false;
            for (std::size_t i = 0; i < size(); ++i)
                if (!(items()[i] == o.items()[i])) return false;
            return true;
        }
        default: return scalar_ == o.scalar_;
    }
}

std::string DecodeError::diagnostic() const {
    switch (kind_) {
        case Kind::Io: return R"(Io(Error { kind: UnexpectedEof, message: "failed to fill whole buffer" }))";
        case Kind::Syntax: return fmt::format("Syntax({})", offset_.value_or(0));
        case Kind::Semantic:
            if (offset_) return fmt::format("Semantic(Some({}), {})", *offset_, typed::quoted(message_));
            return fmt::format("Semantic(None, {})", typed::quoted(message_));
        case Kind::RecursionLimitExceeded: return "RecursionLimitExceeded";
    }
    return "RecursionLimitExceeded";
}

DecodeResult<Header> Reader::pull_raw() {
    const std::size_t size = data_.size();
    if (pos_ >= size) return std::unexpected(DecodeError::unexpected_eof());
    Header h;
    h.offset = pos_;
    const std::uint8_t initial = data_[pos_++];
    const int major = initial >> 5;
    const int minor = initial & 0x1F;

    std::uint64_t arg = 0;
    bool indefinite = false;
    if (minor < 24) {
        arg = std::uint64_t(minor);
    } else if (minor <= 27) {
        const std::size_t n = std::size_t(1) << (minor - 24);
        if (size - pos_ < n) {
            pos_ = size;
            return std::unexpected(DecodeError::unexpected_eof());
        }
        for (std::size_t i = 0; i < n; ++i) arg = (arg << 8) | data_[pos_ + i];
        pos_ += n;
    } else if (minor == 31) {
        indefinite = true;
    } else {
        return std::unexpected(DecodeError::syntax(h.offset));
    }

    switch (major) {
        case 0:
        case 1:
        case 6:
            if (indefinite) return std::unexpected(DecodeError::syntax(h.offset));
            h.major = major == 0 ? Major::Positive : major == 1 ? Major::Negative : Major::Tag;
            h.value = arg;
            return h;
        case 2:
        case 3:
        case 4:
        case 5:
            h.major = major == 2 ? Major::Bytes : major == 3 ? Major::Text : major == 4 ? Major::Array : Major::Map;
            h.definite = !indefinite;
            h.value = arg;
            return h;
        default: break;
    }
    // Major type 7: simple values, floats and the break.
    if (indefinite) {
        h.major = Major::Break;
        return h;
    }
    if (minor < 24 || minor == 24) {
        h.major = Major::Simple;
        h.value = arg;
        return h;
    }
    h.major = Major::Float;
    if (minor == 25) {
        h.number = half_to_double(std::uint16_t(arg));
    } else if (minor == 26) {
        float f;
        const std::uint32_t bits = std::uint32_t(arg);
        std::memcpy(&f, &bits, 4);
        h.number = double(f);
    } else {
        std::memcpy(&h.number, &arg, 8);
    }
    return h;
}

DecodeResult<Header> Reader::pull() {
    if (pushed_count_ != 0) return pushed_[--pushed_count_];
    return pull_raw();
}

DecodeResult<Bytes> Reader::read_exact(std::uint64_t n) {
    if (data_.size() - pos_ < n) {
        pos_ = data_.size();
        return std::unexpected(DecodeError::unexpected_eof());
    }
    Bytes out = data_.subspan(pos_, std::size_t(n));
    pos_ += std::size_t(n);
    return out;
}

DecodeResult<void> Reader::enter() {
    if (levels_left_ == 0) return std::unexpected(DecodeError::recursion_limit_exceeded());
    --levels_left_;
    return {};
}

void Reader::leave() noexcept {
    if (levels_left_ < kNestingLimit) ++levels_left_;
}

DecodeResult<bool> Reader::next(Container& c) {
    if (c.remaining) {
        if (*c.remaining == 0) return false;
        --*c.remaining;
        return true;
    }
    auto h = pull();
    if (!h) return std::unexpected(h.error());
    if (h->major == Major::Break) return false;
    push(*h);
    return true;
}

DecodeResult<std::string_view> Reader::read_string_content(const Header& h, std::string& storage) {
    const bool is_text = h.major == Major::Text;
    if (h.definite) {
        auto b = read_exact(h.value);
        if (!b) return std::unexpected(b.error());
        if (is_text && !valid_utf8(*b)) return std::unexpected(DecodeError::syntax(h.offset));
        return as_chars(*b);
    }
    storage.clear();
    for (;;) {
        auto chunk = pull();
        if (!chunk) return std::unexpected(chunk.error());
        if (chunk->major == Major::Break) break;
        if (chunk->major != h.major || !chunk->definite) return std::unexpected(DecodeError::syntax(chunk->offset));
        auto b = read_exact(chunk->value);
        if (!b) return std::unexpected(b.error());
        if (is_text && !valid_utf8(*b)) return std::unexpected(DecodeError::syntax(chunk->offset));
        storage.append(as_chars(*b));
    }
    return std::string_view(storage);
}

std::string Reader::describe(const Header& h) {
    switch (h.major) {
        case Major::Positive: return typed::describe_unsigned(h.value);
        // The decoder names a negative head by -1-n taken as a 64-bit signed value.
        case Major::Negative: return typed::describe_signed(std::int64_t(h.value) ^ ~std::int64_t(0));
        case Major::Bytes: return "bytes";
        case Major::Text: return "string";
        case Major::Array: return "sequence";
        case Major::Map: return "map";
        case Major::Tag: return "tag";
        case Major::Simple:
            switch (h.value) {
                case Header::kFalse: return "boolean `false`";
                case Header::kTrue: return "boolean `true`";
                case Header::kNull: return "null";
                case Header::kUndefined: return "undefined";
                default: return "simple";
            }
        case Major::Float: return typed::describe_float(h.number);
        case Major::Break: return "break";
    }
    return "simple";
}

DecodeError Reader::expected(const Header& h, std::string_view kind) { return typed::invalid_type(describe(h), kind); }

DecodeResult<Container> Reader::begin_map() {
    for (;;) {
        auto h = pull();
        if (!h) return std::unexpected(h.error());
        if (h->major == Major::Tag) continue;
        if (h->major != Major::Map) return std::unexpected(expected(*h, "map"));
        if (auto e = enter(); !e) return std::unexpected(e.error());
        return Container{h->definite ? std::optional<std::uint64_t>(h->value) : std::nullopt};
    }
}

DecodeResult<SeqStart> Reader::begin_seq() {
    for (;;) {
        auto h = pull();
        if (!h) return std::unexpected(h.error());
        if (h->major == Major::Tag) continue;
        SeqStart s;
        if (h->major == Major::Array) {
            if (auto e = enter(); !e) return std::unexpected(e.error());
            s.array.remaining = h->definite ? std::optional<std::uint64_t>(h->value) : std::nullopt;
            return s;
        }
        if (h->major == Major::Bytes) {
            std::string storage;
            auto content = read_string_content(*h, storage);
            if (!content) return std::unexpected(content.error());
            s.is_bytes = true;
            s.bytes.assign(*content);
            return s;
        }
        return std::unexpected(expected(*h, "array"));
    }
}

DecodeResult<Identifier> Reader::read_identifier() {
    for (;;) {
        auto h = pull();
        if (!h) return std::unexpected(h.error());
        if (h->major == Major::Tag) continue;
        if ((h->major == Major::Bytes || h->major == Major::Text) && h->definite && h->value <= kKeyBufferBytes) {
            auto b = read_exact(h->value);
            if (!b) return std::unexpected(b.error());
            if (h->major == Major::Text && !valid_utf8(*b)) return std::unexpected(DecodeError::syntax(h->offset));
            return Identifier{as_chars(*b), h->major == Major::Bytes};
        }
        return std::unexpected(expected(*h, "str or bytes"));
    }
}

DecodeResult<Reader::BigInt> Reader::integer() {
    for (;;) {
        auto h = pull();
        if (!h) return std::unexpected(h.error());
        bool negative;
        switch (h->major) {
            case Major::Positive: return BigInt{false, h->value};
            case Major::Negative: return BigInt{true, h->value};
            case Major::Tag:
                if (h->value == 2) {
                    negative = false;
                    break;
                }
                if (h->value == 3) {
                    negative = true;
                    break;
                }
                continue;
            default: return std::unexpected(expected(*h, "integer"));
        }
        // A big number: the magnitude in a byte string, most significant byte first.
        auto b = pull();
        if (!b) return std::unexpected(b.error());
        if (b->major != Major::Bytes) return std::unexpected(expected(*b, "bytes"));
        std::string storage;
        auto content = read_string_content(*b, storage);
        if (!content) return std::unexpected(content.error());
        unsigned __int128 value = 0;
        int significant = 0;
        for (char c : *content) {
            const auto byte = std::uint8_t(c);
            if (significant == 0 && byte == 0) continue;
            if (significant == 16) return std::unexpected(typed::custom("bigint too large"));
            value = (value << 8) | byte;
            ++significant;
        }
        return BigInt{negative, value};
    }
}

DecodeResult<std::uint64_t> Reader::read_u64() {
    auto v = integer();
    if (!v) return std::unexpected(v.error());
    if (v->negative) return std::unexpected(typed::custom("unexpected negative integer"));
    if (v->raw > std::numeric_limits<std::uint64_t>::max()) return std::unexpected(typed::custom("integer too large"));
    return std::uint64_t(v->raw);
}

namespace {
template <class T>
DecodeResult<T> narrow(DecodeResult<std::uint64_t> v, std::string_view name) {
    if (!v) return std::unexpected(v.error());
    if (*v > std::numeric_limits<T>::max()) return std::unexpected(typed::invalid_value(typed::describe_unsigned(*v), name));
    return T(*v);
}
}  // namespace

DecodeResult<std::uint32_t> Reader::read_u32() { return narrow<std::uint32_t>(read_u64(), "u32"); }
DecodeResult<std::uint16_t> Reader::read_u16() { return narrow<std::uint16_t>(read_u64(), "u16"); }
DecodeResult<std::uint8_t> Reader::read_u8() { return narrow<std::uint8_t>(read_u64(), "u8"); }

DecodeResult<std::int64_t> Reader::read_i64() {
    auto v = integer();
    if (!v) return std::unexpected(v.error());
    constexpr auto kMax = u128(std::numeric_limits<std::int64_t>::max());
    if (v->raw > kMax) return std::unexpected(typed::custom("integer too large"));
    const auto raw = std::int64_t(v->raw);
    return v->negative ? -1 - raw : raw;
}

DecodeResult<bool> Reader::read_bool() {
    const std::size_t at = offset();
    for (;;) {
        auto h = pull();
        if (!h) return std::unexpected(h.error());
        if (h->major == Major::Tag) continue;
        if (h->major == Major::Simple && h->value == Header::kFalse) return false;
        if (h->major == Major::Simple && h->value == Header::kTrue) return true;
        return std::unexpected(DecodeError::semantic_at(at, "expected bool"));
    }
}

DecodeResult<double> Reader::read_f64() {
    for (;;) {
        auto h = pull();
        if (!h) return std::unexpected(h.error());
        if (h->major == Major::Tag) continue;
        if (h->major == Major::Float) return h->number;
        return std::unexpected(expected(*h, "float"));
    }
}

DecodeResult<std::string> Reader::read_string() {
    for (;;) {
        auto h = pull();
        if (!h) return std::unexpected(h.error());
        if (h->major == Major::Tag) continue;
        if (h->major != Major::Text) return std::unexpected(expected(*h, "string"));
        std::string storage;
        auto content = read_string_content(*h, storage);
        if (!content) return std::unexpected(content.error());
        if (h->definite) return std::string(*content);
        return storage;
    }
}

DecodeResult<std::string_view> Reader::read_str() {
    for (;;) {
        auto h = pull();
        if (!h) return std::unexpected(h.error());
        if (h->major == Major::Tag) continue;
        if (h->major == Major::Text && h->definite && h->value <= kKeyBufferBytes) {
            auto b = read_exact(h->value);
            if (!b) return std::unexpected(b.error());
            if (!valid_utf8(*b)) return std::unexpected(DecodeError::syntax(h->offset));
            return as_chars(*b);
        }
        return std::unexpected(expected(*h, "str"));
    }
}

DecodeResult<Identifier> Reader::read_enum_name() {
    for (;;) {
        auto h = pull();
        if (!h) return std::unexpected(h.error());
        if (h->major == Major::Tag) continue;
        if (h->major != Major::Text) return std::unexpected(expected(*h, "enum"));
        push(*h);
        // An enumeration value is read one level down, as the decoder reads every enum.
        if (auto e = enter(); !e) return std::unexpected(e.error());
        auto id = read_identifier();
        leave();
        return id;
    }
}

DecodeResult<bool> Reader::read_null() {
    auto h = pull();
    if (!h) return std::unexpected(h.error());
    if (h->is_null_or_undefined()) return true;
    push(*h);
    return false;
}

DecodeResult<void> Reader::skip() {
    for (;;) {
        auto h = pull();
        if (!h) return std::unexpected(h.error());
        switch (h->major) {
            case Major::Positive:
            case Major::Negative:
            case Major::Float: return {};
            case Major::Simple:
                if (h->value >= Header::kFalse && h->value <= Header::kUndefined) return {};
                return std::unexpected(expected(*h, "known simple value"));
            case Major::Break: return std::unexpected(expected(*h, "non-break"));
            case Major::Tag: continue;  // the tagged item follows
            case Major::Bytes:
            case Major::Text: {
                std::string storage;
                auto content = read_string_content(*h, storage);
                if (!content) return std::unexpected(content.error());
                return {};
            }
            case Major::Array:
            case Major::Map: {
                if (auto e = enter(); !e) return std::unexpected(e.error());
                Container c{h->definite ? std::optional<std::uint64_t>(h->value) : std::nullopt};
                const int per_entry = h->major == Major::Map ? 2 : 1;
                for (;;) {
                    auto more = next(c);
                    if (!more) return std::unexpected(more.error());
                    if (!*more) break;
                    for (int i = 0; i < per_entry; ++i) {
                        if (auto s = skip(); !s) return std::unexpected(s.error());
                    }
                }
                leave();
                return {};
            }
        }
        return {};
    }
}

DecodeResult<Item> Reader::buffer(std::string_view expecting) {
    const Arena::Mark mark = arena_.mark();
    auto item = buffer_view(expecting);
    if (!item) return item;
    Item owned = Item::deep_copy(*item);
    arena_.rewind(mark);
    return owned;
}

void Reader::grow_scratch() {
    const std::size_t capacity = std::max<std::size_t>(256, scratch_.capacity * 2);
    auto items = std::make_unique<Item[]>(capacity);
    for (std::size_t i = 0; i < scratch_.size; ++i) {
        items[i].head_ = scratch_.items[i].head_;
        items[i].scalar_ = scratch_.items[i].scalar_;
    }
    scratch_.items = std::move(items);
    scratch_.capacity = capacity;
}

DecodeResult<Item> Reader::buffer_view(std::string_view expecting) {
    const std::size_t base = scratch_.size;
    auto h = pull();
    if (!h) return std::unexpected(h.error());
    auto r = buffer_push(*h, expecting);
    if (!r) {
        scratch_.size = base;
        return std::unexpected(std::move(r.error()));
    }
    --scratch_.size;
    const Item& top = scratch_.items[scratch_.size];
    Item item;
    item.head_ = top.head_;
    item.scalar_ = top.scalar_;
    return item;
}

[[gnu::always_inline]] inline bool Reader::buffer_simple() {
    if (pushed_count_ != 0) return false;
    const std::size_t left = data_.size() - pos_;
    if (left == 0) return false;
    const std::uint8_t* p = data_.data() + pos_;
    const unsigned major = p[0] >> 5;
    const unsigned minor = p[0] & 0x1Fu;
    std::uint64_t arg = minor;
    std::size_t head = 1;
    if (minor >= 24) {
        if (minor > 27) return false;
        const std::size_t n = std::size_t(1) << (minor - 24);
        if (left - 1 < n) return false;
        arg = 0;
        for (std::size_t i = 0; i < n; ++i) arg = (arg << 8) | p[1 + i];
        head += n;
    }
    switch (major) {
        case 0: push_scratch(Item::make_unsigned(arg)); break;
        case 1:
            if (arg > std::uint64_t(std::numeric_limits<std::int64_t>::max())) return false;
            push_scratch(Item::make_negative(-1 - std::int64_t(arg)));
            break;
        case 2:
        case 3: {
            if (left - head < arg) return false;
            const Bytes content(p + head, std::size_t(arg));
            if (major == 3 && !valid_utf8(content)) return false;
            push_scratch(
                Item::borrow_string(major == 3 ? Item::Kind::Text : Item::Kind::Bytes, as_chars(content).data(), content.size()));
            head += std::size_t(arg);
            break;
        }
        case 7:
            if (minor < 24) {
                if (arg == Header::kFalse || arg == Header::kTrue) {
                    push_scratch(Item::make_bool(arg == Header::kTrue));
                } else if (arg == Header::kNull || arg == Header::kUndefined) {
                    push_scratch(Item::make_null());
                } else {
                    return false;
                }
            } else if (minor == 25) {
                push_scratch(Item::make_float(half_to_double(std::uint16_t(arg))));
            } else if (minor == 26) {
                float f;
                const auto bits = std::uint32_t(arg);
                std::memcpy(&f, &bits, 4);
                push_scratch(Item::make_float(double(f)));
            } else if (minor == 27) {
                double d;
                std::memcpy(&d, &arg, 8);
                push_scratch(Item::make_float(d));
            } else {
                return false;
            }
            break;
        default: return false;
    }
    pos_ += head;
    return true;
}

DecodeResult<void> Reader::buffer_push(const Header& first, std::string_view expecting) {
    // The containers being read, innermost last (at most one per nesting level).
    struct Frame {
        std::size_t base;  // where the container's elements start on the scratch stack
        std::uint64_t left;  // entries still to come (definite length)
        bool definite;
        bool map;
        bool value_next;  // a map entry's key is read, its value comes next
    };
    Frame frames[kNestingLimit];
    std::size_t depth = 0;
    Header h = first;
    for (;;) {
        // The item whose head is h.
        if (h.major == Major::Array || h.major == Major::Map) {
            if (auto e = enter(); !e) return std::unexpected(e.error());
            frames[depth++] = Frame{scratch_.size, h.value, h.definite, h.major == Major::Map, false};
        } else if (auto r = buffer_leaf(h, expecting); !r) {
            return r;
        }
        // Then the next item, closing the containers that end first.
        for (;;) {
            if (depth == 0) return {};
            Frame& f = frames[depth - 1];
            if (f.value_next) {
                f.value_next = false;
            } else {
                bool more;
                if (f.definite) {
                    more = f.left != 0;
                    if (more) --f.left;
                } else {
                    auto end = pull();
                    if (!end) return std::unexpected(end.error());
                    more = end->major != Major::Break;
                    if (more) push(*end);
                }
                if (!more) {
                    leave();
                    const std::size_t n = scratch_.size - f.base;
                    Item* items = nullptr;
                    if (n != 0) {
                        // Side by side in the arena; never destroyed one by one, as none owns storage.
                        items = static_cast<Item*>(arena_.allocate(n * sizeof(Item), alignof(Item)));
                        for (std::size_t i = 0; i < n; ++i) {
                            const Item& from = scratch_.items[f.base + i];
                            Item* to = new (items + i) Item();
                            to->head_ = from.head_;
                            to->scalar_ = from.scalar_;
                        }
                    }
                    scratch_.size = f.base;
                    push_scratch(Item::borrow_list(f.map ? Item::Kind::Map : Item::Kind::Array, items, n));
                    --depth;
                    continue;
                }
                f.value_next = f.map;
            }
            if (!buffer_simple()) break;
        }
        auto next = pull();
        if (!next) return std::unexpected(next.error());
        h = *next;
    }
}

DecodeResult<void> Reader::buffer_leaf(const Header& h, std::string_view expecting) {
    switch (h.major) {
        case Major::Positive: push_scratch(Item::make_unsigned(h.value)); return {};
        case Major::Negative:
            if (h.value <= std::uint64_t(std::numeric_limits<std::int64_t>::max())) {
                push_scratch(Item::make_negative(-1 - std::int64_t(h.value)));
                return {};
            }
            return std::unexpected(typed::invalid_type(
                fmt::format("integer `-{}` as i128", u128_to_string(u128(h.value) + 1)), expecting));
        case Major::Float: push_scratch(Item::make_float(h.number)); return {};
        case Major::Simple:
            switch (h.value) {
                case Header::kFalse: push_scratch(Item::make_bool(false)); return {};
                case Header::kTrue: push_scratch(Item::make_bool(true)); return {};
                case Header::kNull:
                case Header::kUndefined: push_scratch(Item::make_null()); return {};
                default: return std::unexpected(expected(h, "known simple value"));
            }
        case Major::Break: return std::unexpected(expected(h, "non-break"));
        case Major::Bytes:
        case Major::Text: {
            const auto kind = h.major == Major::Text ? Item::Kind::Text : Item::Kind::Bytes;
            if (h.definite) {
                // Borrowed from the input.
                auto b = read_exact(h.value);
                if (!b) return std::unexpected(b.error());
                if (kind == Item::Kind::Text && !valid_utf8(*b)) return std::unexpected(DecodeError::syntax(h.offset));
                push_scratch(Item::borrow_string(kind, reinterpret_cast<const char*>(b->data()), b->size()));
                return {};
            }
            // Chunks joined into the arena.
            std::string storage;
            auto content = read_string_content(h, storage);
            if (!content) return std::unexpected(content.error());
            char* copy = nullptr;
            if (!content->empty()) {
                copy = static_cast<char*>(arena_.allocate(content->size(), 1));
                std::memcpy(copy, content->data(), content->size());
            }
            push_scratch(Item::borrow_string(kind, copy, content->size()));
            return {};
        }
        case Major::Array:
        case Major::Map: break;  // read by buffer_push
        case Major::Tag: {
            auto inner = pull();
            if (!inner) return std::unexpected(inner.error());
            const bool small_bytes = inner->major == Major::Bytes && inner->definite && inner->value <= 16;
            if ((h.value == 2 || h.value == 3) && small_bytes) {
                // A big number, which no buffered item holds.
                auto b = read_exact(inner->value);
                if (!b) return std::unexpected(b.error());
                unsigned __int128 v = 0;
                for (std::uint8_t byte : *b) v = (v << 8) | byte;
                if (h.value == 2) {
                    return std::unexpected(typed::invalid_type(fmt::format("integer `{}` as u128", u128_to_string(v)), expecting));
                }
                if (v >> 127) return std::unexpected(typed::custom("integer too large"));
                return std::unexpected(
                    typed::invalid_type(fmt::format("integer `-{}` as i128", u128_to_string(v + 1)), expecting));
            }
            push(*inner);
            if (auto e = enter(); !e) return std::unexpected(e.error());
            leave();
            return std::unexpected(typed::custom(std::string(kEnumInput)));
        }
    }
    return std::unexpected(expected(h, "known simple value"));
}

}  // namespace orvex::schema::cbor
