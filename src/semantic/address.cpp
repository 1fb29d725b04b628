/*
 * Reads and writes field addresses as JSON and computes structure hashes. field_address_to_json
 * builds the object form. parse_field_address drives a json::Reader through read_struct, which
 * takes each struct either as an object or as an array of its members in declaration order;
 * read_value_step adds the tagged step forms. StructureHasher writes a domain text and the shape
 * bytes fed to it into the thread's buffer. Its finish either reuses the digest that the thread's
 * StructureMemo holds for a byte-equal stream or runs SHA-256 through OpenSSL's EVP interface, and
 * schema_hash_hex renders the 32 digest bytes as text.
 */
#include "semantic/address.hpp"

#include <fmt/format.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <optional>

#include "io/thread_memory.hpp"
#include "schema/typed_reader.hpp"

namespace orvex::semantic {

// Builds the object with nlohmann::json's default object type, which keeps keys sorted. The nested
// scope and step objects therefore also come out in byte order, whatever order the initializer
// lists give.
nlohmann::json field_address_to_json(const FieldAddress& a) {
    nlohmann::json scopes = nlohmann::json::array();
    for (const auto& s : a.repeat_scopes) scopes.push_back({{"occurrence", s.occurrence}, {"path", s.path}});
    nlohmann::json steps = nlohmann::json::array();
    for (const auto& step : a.value_steps) {
        // A Field step carries both its position and its schema path; an Index step carries only
        // the position, so it gets no "path" key. The "kind" texts match the ones step_kind
        // accepts when the address is read back.
        if (const auto* f = std::get_if<ValueStep::Field>(&step.value)) {
            steps.push_back({{"index", f->index}, {"kind", "field"}, {"path", f->path}});
        } else {
            steps.push_back({{"index", std::get<ValueStep::Index>(step.value).index}, {"kind", "index"}});
        }
    }
    return nlohmann::json{
        {"form_id", a.form_id},
        {"record_signature", nlohmann::json::array({a.record_signature[0], a.record_signature[1],
                                                    a.record_signature[2], a.record_signature[3]})},
        {"repeat_scopes", std::move(scopes)},
        {"schema_payload_sha256", a.schema_payload_sha256},
        {"structure_hash", a.structure_hash},
        {"subrecord_index", a.subrecord_index},
        {"subrecord_path", a.subrecord_path},
        {"value_steps", std::move(steps)},
    };
}

// Each byte yields two digits, the high nibble first: a byte 0xA7 becomes "a7". The 64-character
// output is sized up front and overwritten in place.
std::string schema_hash_hex(std::span<const std::uint8_t, 32> digest) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out(64, '0');
    for (std::size_t i = 0; i < 32; ++i) {
        out[2 * i] = kHex[digest[i] >> 4];
        out[2 * i + 1] = kHex[digest[i] & 0xF];
    }
    return out;
}

namespace {

using json::JsonError;
using json::JsonResult;
using json::Number;
using json::Reader;
using Unexpected = std::unexpected<JsonError>;

// The deepest nesting of an address text, the address itself being the first level.
constexpr std::size_t kAddressDepth = 127;

// The error comes from the reader, so it carries the reader's current position.
Unexpected reader_fail(Reader& r, std::string message) { return Unexpected(r.error(std::move(message))); }

// "invalid type: {what is next}, expected {expected}", the next value read whole (a container
// only by its opening bracket).
Unexpected invalid_type(Reader& r, std::string_view expected) {
    // The first character is taken before describe_next reads the value, so that a container can
    // still be told apart from a scalar afterwards.
    const char c = r.peek();
    auto found = r.describe_next();
    if (!found) return Unexpected(std::move(found.error()));
    if (c == '[' || c == '{') {
        // The bracket itself counts as read.
        auto e = r.error(fmt::format("invalid type: {}, expected {}", *found, expected));
        ++e.column;
        return Unexpected(std::move(e));
    }
    return reader_fail(r, fmt::format("invalid type: {}, expected {}", *found, expected));
}

[[nodiscard]] JsonResult<std::string> read_text(Reader& r) {
    // Only a value that opens with a quote is read as text; any other value fails as an invalid
    // type, with that value described in the message.
    if (r.peek() != '"') return invalid_type(r, "a string");
    return r.read_string();
}

// An unsigned integer no greater than `max`; `type` names it in messages ("u8", "u32", "u64").
[[nodiscard]] JsonResult<std::uint64_t> read_unsigned(Reader& r, std::uint64_t max, std::string_view type) {
    // Only a leading '-' or digit is treated as a number; strings, booleans, null and containers
    // fail as invalid types. A number that is read can still fail: 256 against max 255 gives
    // "invalid value ..., expected u8", a negative gives an invalid value, and any float gives an
    // invalid type, even a whole-looking one such as 3.0.
    const char c = r.peek();
    if (c != '-' && !(c >= '0' && c <= '9')) return invalid_type(r, type);
    auto n = r.read_number();
    if (!n) return Unexpected(std::move(n.error()));
    switch (n->kind) {
        case Number::Kind::Unsigned:
            if (n->u > max) return reader_fail(r, fmt::format("invalid value: {}, expected {}", schema::typed::describe_unsigned(n->u), type));
            return n->u;
        case Number::Kind::Negative:
            return reader_fail(r, fmt::format("invalid value: {}, expected {}", schema::typed::describe_signed(n->i), type));
        case Number::Kind::Float:
            return reader_fail(r, fmt::format("invalid type: {}, expected {}", schema::typed::describe_float(n->f), type));
    }
    // The switch returns for every Number::Kind, so this line is reached only when the kind holds
    // none of the listed values.
    return 0ull;
}

// Exactly four u8 elements. For [1,2] the third call finds the array closed, which gives "invalid
// length 2, expected an array of length 4". A fifth element gives "trailing characters" instead.
[[nodiscard]] JsonResult<std::array<std::uint8_t, 4>> read_signature(Reader& r) {
    constexpr std::string_view kExpect = "an array of length 4";
    if (r.peek() != '[') return invalid_type(r, kExpect);
    if (auto b = r.begin_array(); !b) return Unexpected(std::move(b.error()));
    std::array<std::uint8_t, 4> out{};
    for (std::size_t i = 0; i < 4; ++i) {
        // The flag tells the reader whether this is the first element, which has no comma before
        // it.
        auto more = r.next_element(i == 0);
        if (!more) return Unexpected(std::move(more.error()));
        if (!*more) return reader_fail(r, fmt::format("invalid length {}, expected {}", i, kExpect));
        auto b = read_unsigned(r, 255, "u8");
        if (!b) return Unexpected(std::move(b.error()));
        out[i] = static_cast<std::uint8_t>(*b);
    }
    auto more = r.next_element(false);
    if (!more) return Unexpected(std::move(more.error()));
    if (*more) return reader_fail(r, "trailing characters");
    return out;
}

// An array of items read by `item`.
template <class T, class F>
[[nodiscard]] JsonResult<std::vector<T>> read_list(Reader& r, F&& item) {
    // An empty array yields an empty vector. The first item that fails ends the read and passes
    // its error through unchanged.
    if (r.peek() != '[') return invalid_type(r, "a sequence");
    if (auto b = r.begin_array(); !b) return Unexpected(std::move(b.error()));
    std::vector<T> out;
    for (bool first = true;; first = false) {
        auto more = r.next_element(first);
        if (!more) return Unexpected(std::move(more.error()));
        if (!*more) return out;
        auto v = item(r);
        if (!v) return Unexpected(std::move(v.error()));
        out.push_back(std::move(*v));
    }
}

// Reads a struct in object or array form. `member(i, reader)` reads member i; `names` are the
// member names in declaration order; `expecting` names the struct ("struct RepeatScope").
template <class Member>
[[nodiscard]] JsonResult<void> read_struct(Reader& r, std::span<const std::string_view> names, std::string_view expecting,
                             Member&& member) {
    // In object form, keys may come in any order. Each key is matched against `names` by a linear
    // search; unknown keys have their values skipped. A known key may appear only once, and every
    // name must appear before the closing brace. In array form, the elements are the members in
    // declaration order, and there must be exactly names.size() of them.
    const char c = r.peek();
    if (c == '{') {
        if (auto b = r.begin_object(); !b) return b;
        std::vector<bool> seen(names.size(), false);
        for (bool first = true;; first = false) {
            auto key = r.next_key(first);
            if (!key) return Unexpected(std::move(key.error()));
            if (!*key) break;
            std::size_t k = 0;
            while (k < names.size() && names[k] != **key) ++k;
            // The duplicate check runs before the colon is read, so the error points at the
            // repeated key rather than at its value.
            if (k < names.size() && seen[k]) return reader_fail(r, fmt::format("duplicate field `{}`", names[k]));
            if (auto col = r.colon(); !col) return col;
            if (k == names.size()) {
                if (auto s = r.skip_value(); !s) return s;
                continue;
            }
            seen[k] = true;
            if (auto v = member(k, r); !v) return v;
        }
        for (std::size_t k = 0; k < names.size(); ++k)
            if (!seen[k]) return reader_fail(r, fmt::format("missing field `{}`", names[k]));
        return {};
    }
    // For a struct with two members, the array [x] fails with "invalid length 1, expected ..." and
    // [x,y,z] fails with "trailing characters".
    if (c == '[') {
        if (auto b = r.begin_array(); !b) return b;
        for (std::size_t k = 0; k < names.size(); ++k) {
            auto more = r.next_element(k == 0);
            if (!more) return Unexpected(std::move(more.error()));
            if (!*more)
                return reader_fail(r, fmt::format("invalid length {}, expected {}", k, schema::typed::with_elements(expecting, names.size())));
            if (auto v = member(k, r); !v) return v;
        }
        // When there are no members, this check is the first element call, so an empty array
        // closes without needing a comma.
        auto more = r.next_element(names.empty());
        if (!more) return Unexpected(std::move(more.error()));
        if (*more) return reader_fail(r, "trailing characters");
        return {};
    }
    return invalid_type(r, expecting);
}

// Member 0 is the path and member 1 is the occurrence, so the array form reads as ["a.b", 3]. An
// occurrence above the u32 range fails.
[[nodiscard]] JsonResult<AddressScope> read_repeat_scope(Reader& r) {
    static constexpr std::string_view kNames[] = {"path", "occurrence"};
    AddressScope s;
    auto ok = read_struct(r, kNames, "struct RepeatScope", [&](std::size_t k, Reader& rd) -> JsonResult<void> {
        if (k == 0) {
            auto t = read_text(rd);
            if (!t) return Unexpected(std::move(t.error()));
            s.path = std::move(*t);
        } else {
            auto n = read_unsigned(rd, std::numeric_limits<std::uint32_t>::max(), "u32");
            if (!n) return Unexpected(std::move(n.error()));
            s.occurrence = static_cast<std::uint32_t>(*n);
        }
        return {};
    });
    if (!ok) return Unexpected(std::move(ok.error()));
    return s;
}

// Names a buffered value in the same words the reader uses for error messages. Objects fall to the
// default case and are described as "map".
std::string describe_json(const nlohmann::json& v) {
    switch (v.type()) {
        case nlohmann::json::value_t::string: return schema::typed::describe_string(v.get_ref<const std::string&>());
        case nlohmann::json::value_t::number_unsigned: return schema::typed::describe_unsigned(v.get<std::uint64_t>());
        case nlohmann::json::value_t::number_integer: return schema::typed::describe_signed(v.get<std::int64_t>());
        case nlohmann::json::value_t::number_float: return schema::typed::describe_float(v.get<double>());
        case nlohmann::json::value_t::boolean: return v.get<bool>() ? "boolean `true`" : "boolean `false`";
        case nlohmann::json::value_t::null: return "unit value";
        case nlohmann::json::value_t::array: return "sequence";
        default: return "map";
    }
}

// The variant names listed in the unknown-variant message, in the order step_kind tests them.
constexpr std::string_view kStepKinds[] = {"field", "index"};

// The kind of a step from its identifier text, or the unknown-variant failure.
[[nodiscard]] JsonResult<ValueStep::Kind> step_kind(Reader& r, std::string_view text) {
    if (text == "field") return ValueStep::Kind::Field;
    if (text == "index") return ValueStep::Kind::Index;
    return reader_fail(r, fmt::format("unknown variant `{}`, expected {}", text, schema::typed::one_of(kStepKinds)));
}

// Object form is internally tagged: "kind" may appear after the other members. Every other member
// is therefore read whole into a JSON tree first and interpreted only once the kind is known.
// Array form puts the tag first: ["field", index, path] or ["index", index].
[[nodiscard]] JsonResult<ValueStep> read_value_step(Reader& r) {
    const char c = r.peek();
    if (c == '{') {
        // The members are gathered first and read once the kind is known.
        if (auto b = r.begin_object(); !b) return Unexpected(std::move(b.error()));
        std::optional<ValueStep::Kind> kind;
        std::vector<std::pair<std::string, nlohmann::json>> members;
        // Their values go without allocating, however reading ends (json::release_tree).
        struct ReleaseMembers {
            std::vector<std::pair<std::string, nlohmann::json>>& members;
            ~ReleaseMembers() {
                for (auto& member : members) json::release_tree(member.second);
            }
        } release_members{members};
        for (bool first = true;; first = false) {
            auto key = r.next_key(first);
            if (!key) return Unexpected(std::move(key.error()));
            if (!*key) break;
            // A second "kind" fails at once, at its key. Repeated "index" or "path" keys are
            // caught only in the second pass, because every member is kept in `members`,
            // duplicates included.
            if (**key == "kind" && kind) return reader_fail(r, "duplicate field `kind`");
            if (auto col = r.colon(); !col) return Unexpected(std::move(col.error()));
            if (**key == "kind") {
                if (r.peek() != '"') return invalid_type(r, "variant identifier");
                auto t = r.read_string();
                if (!t) return Unexpected(std::move(t.error()));
                auto k = step_kind(r, *t);
                if (!k) return Unexpected(std::move(k.error()));
                kind = *k;
                continue;
            }
            auto v = r.read_value();
            if (!v) return Unexpected(std::move(v.error()));
            const json::ReleaseOnExit release_v(*v);
            members.emplace_back(std::move(**key), std::move(*v));
        }
        if (!kind) return reader_fail(r, "missing field `kind`");
        std::optional<std::uint64_t> index;
        std::optional<std::string> path;
        const bool is_field = *kind == ValueStep::Kind::Field;
        // For an Index step, a "path" member is ignored like any other unknown key. For both
        // kinds, "index" must be a non-negative integer: a negative one is an invalid value, and
        // any other type is an invalid type.
        for (auto& [key, value] : members) {
            if (key == "index") {
                if (index) return reader_fail(r, "duplicate field `index`");
                if (value.is_number_unsigned()) {
                    index = value.get<std::uint64_t>();
                } else if (value.is_number_integer()) {
                    return reader_fail(r, fmt::format("invalid value: {}, expected u64", describe_json(value)));
                } else {
                    return reader_fail(r, fmt::format("invalid type: {}, expected u64", describe_json(value)));
                }
            } else if (is_field && key == "path") {
                if (path) return reader_fail(r, "duplicate field `path`");
                if (!value.is_string()) return reader_fail(r, fmt::format("invalid type: {}, expected a string", describe_json(value)));
                path = value.get<std::string>();
            }
        }
        if (!index) return reader_fail(r, "missing field `index`");
        if (is_field) {
            if (!path) return reader_fail(r, "missing field `path`");
            return ValueStep{ValueStep::Field{*index, std::move(*path)}};
        }
        return ValueStep{ValueStep::Index{*index}};
    }
    // The length counted here excludes the tag. ["index", 1, 2] is traced as follows: the index is
    // read, the next element finds given == wanted == 1, and total becomes 2 once the rest has
    // been skipped, so the error reads "invalid length 2". ["field"] stops with given 0 and gives
    // "invalid length 0".
    if (c == '[') {
        if (auto b = r.begin_array(); !b) return Unexpected(std::move(b.error()));
        auto more = r.next_element(true);
        if (!more) return Unexpected(std::move(more.error()));
        if (!*more) return reader_fail(r, "missing field `kind`");
        if (r.peek() != '"') return invalid_type(r, "variant identifier");
        auto t = r.read_string();
        if (!t) return Unexpected(std::move(t.error()));
        auto kind = step_kind(r, *t);
        if (!kind) return Unexpected(std::move(kind.error()));
        const bool is_field = *kind == ValueStep::Kind::Field;
        const std::size_t wanted = is_field ? 2 : 1;
        const std::string_view expecting = is_field ? "struct variant ValueStep::Field" : "struct variant ValueStep::Index";
        std::uint64_t index = 0;
        std::string path;
        std::size_t given = 0;
        for (;; ++given) {
            auto next = r.next_element(false);
            if (!next) return Unexpected(std::move(next.error()));
            if (!*next) break;
            // The whole array is read to its end before failing, so the message reports how many
            // members there really were.
            if (given == wanted) {
                // Count the members given, reading the rest of the array.
                std::size_t total = given + 1;
                if (auto s = r.skip_value(); !s) return Unexpected(std::move(s.error()));
                for (;;) {
                    auto n2 = r.next_element(false);
                    if (!n2) return Unexpected(std::move(n2.error()));
                    if (!*n2) break;
                    if (auto s = r.skip_value(); !s) return Unexpected(std::move(s.error()));
                    ++total;
                }
                return reader_fail(r, fmt::format("invalid length {}, expected {}", total, schema::typed::elements_in_sequence(wanted)));
            }
            if (given == 0) {
                auto n = read_unsigned(r, std::numeric_limits<std::uint64_t>::max(), "u64");
                if (!n) return Unexpected(std::move(n.error()));
                index = *n;
            } else {
                auto s = read_text(r);
                if (!s) return Unexpected(std::move(s.error()));
                path = std::move(*s);
            }
        }
        if (given < wanted)
            return reader_fail(r, fmt::format("invalid length {}, expected {}", given, schema::typed::with_elements(expecting, wanted)));
        if (is_field) return ValueStep{ValueStep::Field{index, std::move(path)}};
        return ValueStep{ValueStep::Index{index}};
    }
    // Any value that is neither an object nor an array ends up here.
    return invalid_type(r, "internally tagged enum ValueStep");
}

}  // namespace

// The order of kNames fixes both the array form and the member numbers used by the switch below;
// the reader is limited to kAddressDepth levels of nesting. finish is called only after the struct
// has been read in full, and a failure there fails the parse.
json::JsonResult<FieldAddress> parse_field_address(std::string_view text) {
    static constexpr std::string_view kNames[] = {"schema_payload_sha256", "structure_hash", "record_signature",
                                                  "form_id", "subrecord_index", "subrecord_path",
                                                  "repeat_scopes", "value_steps"};
    Reader r(text, kAddressDepth);
    FieldAddress a;
    auto ok = read_struct(r, kNames, "struct FieldAddress", [&](std::size_t k, Reader& rd) -> JsonResult<void> {
        switch (k) {
            case 0:
            case 1:
            case 5: {
                auto t = read_text(rd);
                if (!t) return Unexpected(std::move(t.error()));
                (k == 0 ? a.schema_payload_sha256 : k == 1 ? a.structure_hash : a.subrecord_path) = std::move(*t);
                return {};
            }
            case 2: {
                auto s = read_signature(rd);
                if (!s) return Unexpected(std::move(s.error()));
                a.record_signature = *s;
                return {};
            }
            case 3: {
                auto n = read_unsigned(rd, std::numeric_limits<std::uint32_t>::max(), "u32");
                if (!n) return Unexpected(std::move(n.error()));
                a.form_id = static_cast<std::uint32_t>(*n);
                return {};
            }
            case 4: {
                auto n = read_unsigned(rd, std::numeric_limits<std::uint64_t>::max(), "u64");
                if (!n) return Unexpected(std::move(n.error()));
                a.subrecord_index = *n;
                return {};
            }
            case 6: {
                auto l = read_list<AddressScope>(rd, read_repeat_scope);
                if (!l) return Unexpected(std::move(l.error()));
                a.repeat_scopes = std::move(*l);
                return {};
            }
            default: {
                auto l = read_list<ValueStep>(rd, read_value_step);
                if (!l) return Unexpected(std::move(l.error()));
                a.value_steps = std::move(*l);
                return {};
            }
        }
    });
    if (!ok) return Unexpected(std::move(ok.error()));
    if (auto f = r.finish(); !f) return Unexpected(std::move(f.error()));
    return a;
}

namespace {

// The digests of the streams a thread hashed lately, found by length and a few of their bytes
// (direct-mapped); an entry answers only for a stream equal to its own. The streams held stay
// within io::thread_memory::kStructureStreams.
struct StructureMemo {
    // Direct-mapped: a stream can live only in its slot, so a new stream whose slot is taken
    // replaces the one held there.
    static constexpr std::size_t kEntries = 32;
    struct Entry {
        std::vector<std::uint8_t> stream;
        std::array<std::uint8_t, 32> digest{};
    };
    std::array<Entry, kEntries> entries;
    // This counts vector capacities rather than sizes, because the capacity is the memory the
    // entries actually hold.
    std::size_t held = 0;  // bytes of the streams held

    // Remembers `stream` with its digest in entry `e`, in place of what it held, when the
    // streams held stay within their budget (else `e` is left empty).
    void keep(Entry& e, std::span<const std::uint8_t> stream, const std::array<std::uint8_t, 32>& digest) {
        // The entry's old capacity leaves the total before `assign`, which may keep or grow the
        // buffer; the new capacity is added back afterwards. If the total then exceeds the budget,
        // the entry is reset, which frees its buffer, so the total never stays above
        // io::thread_memory::kStructureStreams.
        held -= e.stream.capacity();
        e.stream.assign(stream.begin(), stream.end());
        e.digest = digest;
        held += e.stream.capacity();
        if (held > io::thread_memory::kStructureStreams) {
            held -= e.stream.capacity();
            e = Entry{};
        }
    }

    // The stream's length and up to three 8-byte words are mixed together: the word at byte 24,
    // the one at the middle and the last eight bytes. A word with fewer than eight bytes left is
    // copied short and zero-filled. For a 10-byte stream, offset 24 is skipped, 5 contributes five
    // bytes and 2 contributes eight. The high bits are folded in before the modulo picks one of 32
    // slots.
    static std::size_t slot(std::span<const std::uint8_t> s) noexcept {
        std::uint64_t h = s.size() * 0x9E3779B97F4A7C15ULL;
        const auto word = [&](std::size_t at) {
            std::uint64_t w = 0;
            std::memcpy(&w, s.data() + at, std::min<std::size_t>(8, s.size() - at));
            h = (h ^ w) * 0x100000001B3ULL;
        };
        // The domain text leads every stream: sample past it, at the middle and at the end.
        for (const std::size_t at : {std::size_t{24}, s.size() / 2, s.size() >= 8 ? s.size() - 8 : 0}) {
            if (at < s.size()) word(at);
        }
        return std::size_t(h ^ (h >> 31)) % kEntries;
    }
};

// Each call returns the same memo, reached through io::thread_memory::ThreadLocal, so entries
// persist from one hasher to the next.
StructureMemo& structure_memo() { return io::thread_memory::ThreadLocal<StructureMemo>::get(); }

}  // namespace

// The buffer is resized only when its length differs from kRememberUpTo, so later hashers reuse
// its storage. The domain text is fed first, so every stream, and every memo key, starts with it.
StructureHasher::StructureHasher() {
    std::vector<std::uint8_t>& room = gathered_->bytes;
    if (room.size() != kRememberUpTo) room.assign(kRememberUpTo, 0);
    begin_ = at_ = room.data();
    end_ = room.data() + room.size();
    static constexpr std::string_view kDomain = "orvex-field-address-v1";
    bytes({reinterpret_cast<const std::uint8_t*>(kDomain.data()), kDomain.size()});
}

// A hasher that never needed the digest has a null context, and EVP_MD_CTX_free does nothing with
// null.
StructureHasher::~StructureHasher() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_)); }

// The context is made on first use, so streams served from the buffer and the memo never allocate
// one. Failure to make or initialize it is raised as std::bad_alloc, and empty spans are not
// passed on.
void StructureHasher::digest(std::span<const std::uint8_t> b) {
    if (ctx_ == nullptr) {
        ctx_ = EVP_MD_CTX_new();
        if (ctx_ == nullptr || EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(ctx_), EVP_sha256(), nullptr) != 1) {
            throw std::bad_alloc();
        }
    }
    if (!b.empty()) EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), b.data(), b.size());
}

// Called when `b` does not fit in the room left. The room's contents are digested and the room
// restarts from its beginning; end_ stays valid because the buffer itself does not change. A piece
// at least as long as the whole room goes straight to the digest; a smaller one starts the new
// bufferful. Once streaming_ is set, finish neither looks up nor stores a memo entry.
void StructureHasher::bytes_through(std::span<const std::uint8_t> b) {
    // The room is full: what it holds goes to the digest, and the room takes the rest of the
    // stream a bufferful at a time.
    digest({begin_, at_});
    streaming_ = true;
    std::vector<std::uint8_t>& room = gathered_->bytes;
    begin_ = at_ = room.data();
    if (b.size() >= room.size()) {
        digest(b);
    } else {
        std::memcpy(at_, b.data(), b.size());
        at_ += b.size();
    }
}

// Each value writes its kind byte first. Structs add their member count and each member's path,
// node id, effective path and nested value; arrays add their element count and elements. Scalars
// contribute only the kind byte. The counts keep different shapes apart: a struct with one member
// and a struct with two write different lengths before their members.
void StructureHasher::value(const FieldValue& v) {
    const std::uint8_t kind = static_cast<std::uint8_t>(v.kind());
    bytes({&kind, 1});
    if (const auto* s = v.get_if<StructValue>()) {
        u64(s->members.size());
        for (const auto& m : s->members) {
            text(m.path.text());
            u32(m.node_id);
            // A missing effective path is written the same way as an empty one, as a zero length
            // and no bytes.
            text(m.effective_path ? m.effective_path->text() : std::string_view{});
            value(m.value);
        }
    } else if (const auto* a = v.get_if<ArrayValue>()) {
        u64(a->elements.size());
        for (const auto& e : a->elements) value(e);
    }
}

// If the stream outgrew the buffer, the remaining bytes are digested and the result is returned.
// Otherwise the whole stream is in [begin_, at_) and serves as the memo key: a byte-equal entry in
// its slot supplies the digest without hashing, and a miss hashes the stream and stores it in that
// slot.
std::string StructureHasher::finish() {
    const std::span<const std::uint8_t> rest(begin_, at_);
    std::array<std::uint8_t, 32> out{};
    const auto digest_all = [&] {
        digest(rest);
        unsigned int len = 0;
        EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(ctx_), out.data(), &len);
    };
    if (streaming_) {
        digest_all();
        return schema_hash_hex(out);
    }
    StructureMemo::Entry& e = structure_memo().entries[StructureMemo::slot(rest)];
    // std::ranges::equal compares lengths as well as bytes. Because the domain text makes every
    // gathered stream non-empty, a slot emptied by `keep` never matches.
    if (std::ranges::equal(e.stream, rest)) return schema_hash_hex(e.digest);
    digest_all();
    structure_memo().keep(e, rest, out);
    return schema_hash_hex(out);
}

}  // namespace orvex::semantic
