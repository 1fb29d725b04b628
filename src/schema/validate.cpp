// Validation of a decoded package: everything later layers rely on is checked once, here, and
// the first fault found rejects the package.
//
// The pass walks the manifest, the condition-function table, every record's node tree, the
// field references of every expression, the callback bindings and the bindings of callback
// selectors and counts. Node ids and paths are unique across the whole package, so the pass
// keeps package-wide sets of them; every node is also numbered in pre-order, which lets the
// field-availability check answer "is this field decoded before that node" from the numbering
// instead of building a set of available paths for every node.
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <random>
#include <cstdint>
#include <limits>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <fmt/format.h>

#include "io/at_load.hpp"
#include "io/list.hpp"
#include "io/result.hpp"
#include "schema/typed_reader.hpp"
#include "schema/package.hpp"

namespace orvex::schema {
namespace {

using NodeKind = SchemaNodeKind::Kind;
using Kind = SchemaNodeKind;

std::unexpected<SchemaError> graph(std::string text) { return std::unexpected(SchemaError::invalid_graph(std::move(text))); }
std::unexpected<SchemaError> limit(std::string text) { return std::unexpected(SchemaError::limit_exceeded(std::move(text))); }

// ---- Texts ----

// Unicode White_Space.
constexpr bool is_white_space(char32_t c) noexcept {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// True when nothing is left after removing white space from both ends, that is when every
// character is white space. A byte that starts no valid UTF-8 sequence counts as a character.
bool is_blank(std::string_view s) noexcept {
    std::size_t i = 0;
    while (i < s.size()) {
        const auto b0 = static_cast<unsigned char>(s[i]);
        char32_t c = b0;
        std::size_t len = 1;
        if (b0 >= 0xC0 && b0 < 0xE0 && i + 1 < s.size()) {
            c = ((b0 & 0x1Fu) << 6) | (static_cast<unsigned char>(s[i + 1]) & 0x3Fu);
            len = 2;
        } else if (b0 >= 0xE0 && b0 < 0xF0 && i + 2 < s.size()) {
            c = ((b0 & 0x0Fu) << 12) | ((static_cast<unsigned char>(s[i + 1]) & 0x3Fu) << 6) |
                (static_cast<unsigned char>(s[i + 2]) & 0x3Fu);
            len = 3;
        } else if (b0 >= 0x80) {
            return false;  // no white space is written with four bytes
        }
        if (!is_white_space(c)) return false;
        i += len;
    }
    return true;
}

// ---- Children in grammar order ----

// Calls f(child) for each child node of `node` in list order: children, alternatives, fields,
// variants, or the one child / payload / element. Stops at the first failure.
template <class F>
SchemaResult<void> for_each_child(const SchemaNode& node, F&& f) {
    auto each = [&](const std::vector<SchemaNode>& list) -> SchemaResult<void> {
        for (const SchemaNode& c : list) ORVEX_TRY(f(c));
        return {};
    };
    const auto& v = node.kind.value;
    switch (node.kind.kind()) {
        case NodeKind::Sequence: return each(std::get<Kind::Sequence>(v).children);
        case NodeKind::Unordered: return each(std::get<Kind::Unordered>(v).children);
        case NodeKind::Choice: return each(std::get<Kind::Choice>(v).alternatives);
        case NodeKind::SelectedChoice: return each(std::get<Kind::SelectedChoice>(v).alternatives);
        case NodeKind::Struct: return each(std::get<Kind::Struct>(v).fields);
        case NodeKind::OptionalStruct: return each(std::get<Kind::OptionalStruct>(v).fields);
        case NodeKind::Union: return each(std::get<Kind::Union>(v).variants);
        case NodeKind::Repeat: return f(*std::get<Kind::Repeat>(v).child);
        case NodeKind::Subrecord: return f(*std::get<Kind::Subrecord>(v).payload);
        case NodeKind::Array: return f(*std::get<Kind::Array>(v).element);
        case NodeKind::Compressed: return f(*std::get<Kind::Compressed>(v).child);
        case NodeKind::Terminated: return f(*std::get<Kind::Terminated>(v).child);
        case NodeKind::Primitive:
        case NodeKind::Custom:
        case NodeKind::Reference: return {};
    }
    return {};
}

// The selector of a union or selected choice, or null.
const UnionSelector* selector_of(const SchemaNode& node) noexcept {
    if (auto* u = node.kind.get_if<Kind::Union>()) return &u->selector;
    if (auto* c = node.kind.get_if<Kind::SelectedChoice>()) return &c->selector;
    return nullptr;
}

// The callback id a node needs a semantic-handler binding for: a callback selector or count.
const std::string* callback_of(const SchemaNode& node) noexcept {
    if (const UnionSelector* s = selector_of(node)) return s->is_callback() ? &s->callback()->callback_id : nullptr;
    if (auto* a = node.kind.get_if<Kind::Array>())
        if (auto* cb = std::get_if<count::Callback>(&a->count.value)) return &cb->callback_id;
    return nullptr;
}

struct PairHash {
    std::size_t operator()(const std::pair<std::string_view, std::string_view>& p) const noexcept {
        const std::size_t a = std::hash<std::string_view>{}(p.first);
        return a ^ (std::hash<std::string_view>{}(p.second) + 0x9E3779B97F4A7C15ull + (a << 6) + (a >> 2));
    }
};

struct BindingKey {
    std::string_view path;
    std::string_view callback_id;
    std::optional<std::uint32_t> slot;
    bool operator==(const BindingKey&) const = default;
};
struct BindingKeyHash {
    std::size_t operator()(const BindingKey& k) const noexcept {
        std::size_t h = PairHash{}({k.path, k.callback_id});
        return h ^ (k.slot ? std::hash<std::uint64_t>{}(*k.slot + 1ull) : 0x51ED27u);
    }
};

// ---- Package-wide sets ----
//
// Flat open-addressing tables: one probe sequence per lookup instead of one allocation per
// entry. The hashes are keyed with a per-process random value so that a package cannot be made
// to put all its paths or ids on one probe sequence.

std::uint64_t hash_key() noexcept {
    static const std::uint64_t key = [] {
        std::uint64_t k = 0x9E3779B97F4A7C15ull ^ reinterpret_cast<std::uintptr_t>(&k);
        try {
            std::random_device rd;
            k ^= (std::uint64_t(rd()) << 32) ^ rd();
        } catch (...) {
        }
        return k;
    }();
    return key;
}

[[maybe_unused]] const bool hash_key_made_at_load = io::make_at_load(hash_key);

constexpr std::uint64_t fmix(std::uint64_t h) noexcept {
    h ^= h >> 33;
    h *= 0xFF51AFD7ED558CCDull;
    h ^= h >> 33;
    h *= 0xC4CEB9FE1A85EC53ull;
    h ^= h >> 33;
    return h;
}

std::uint64_t hash_text(std::string_view s, std::uint64_t key) noexcept {
    std::uint64_t h = key ^ (s.size() * 0x9E3779B97F4A7C15ull);
    std::size_t i = 0;
    for (; i + 8 <= s.size(); i += 8) {
        std::uint64_t w;
        std::memcpy(&w, s.data() + i, 8);
        h = (h ^ w) * 0x9E3779B97F4A7C15ull;
        h ^= h >> 29;
    }
    std::uint64_t w = 0;
    std::memcpy(&w, s.data() + i, s.size() - i);
    return fmix(h ^ w ^ key);
}

std::size_t table_capacity(std::size_t n) noexcept {
    return std::bit_ceil(std::max<std::size_t>(16, n * 2));
}

// The paths of the nodes numbered so far, by pre-order number, and a table from path to
// number. A slot holds the upper half of the path's hash beside the number, so that the table
// stays small (eight bytes a slot) and a lookup reads one path only where the halves agree.
// A path's home slot is taken from the upper half too (its low bits, up to 2^32 slots), so that
// a table twice the size is built from the slots alone, in slot order.
// Texts are borrowed from the package.
class PathIndex {
public:
    // The hash a path is kept under.
    std::uint64_t hash(std::string_view path) const noexcept { return hash_text(path, key_); }
    // Adds the path of the next node (numbers are given in order from 0), whose hash is `h`;
    // false (and nothing changed) when the path is present.
    bool insert(std::string_view path, std::uint64_t h) {
        if ((paths_.size() + 1) * 2 > slots_.size()) rehash(table_capacity(paths_.size() + 1));
        const std::uint64_t tag = h & ~std::uint64_t(0xFFFFFFFF);
        for (std::size_t i = home(h, slots_.size());; i = (i + 1) & (slots_.size() - 1)) {
            const std::uint64_t s = slots_[i];
            if (s == 0) {
                slots_[i] = tag | (std::uint64_t(paths_.size()) + 1);
                paths_.push_back(path);
                return true;
            }
            if ((s & ~std::uint64_t(0xFFFFFFFF)) == tag && paths_[number_of(s)] == path) return false;
        }
    }
    // Room for `n` paths in all, so that adding them neither moves the list nor grows the table.
    void reserve(std::size_t n) {
        paths_.reserve(n);
        if (table_capacity(n) > slots_.size()) rehash(table_capacity(n));
    }
    // Starts bringing in the table slot where the lookup of a path with hash `h` begins.
    void prefetch(std::uint64_t h) const noexcept {
        if (slots_.empty()) return;
        __builtin_prefetch(&slots_[home(h, slots_.size())]);
    }
    // The number of the node with this path.
    std::optional<std::uint32_t> find(std::string_view path) const {
        if (slots_.empty()) return std::nullopt;
        const std::uint64_t h = hash_text(path, key_);
        const std::uint64_t tag = h & ~std::uint64_t(0xFFFFFFFF);
        for (std::size_t i = home(h, slots_.size());; i = (i + 1) & (slots_.size() - 1)) {
            const std::uint64_t s = slots_[i];
            if (s == 0) return std::nullopt;
            if ((s & ~std::uint64_t(0xFFFFFFFF)) == tag && paths_[number_of(s)] == path) return number_of(s);
        }
    }

private:
    static std::uint32_t number_of(std::uint64_t slot) noexcept { return std::uint32_t(slot) - 1; }
    // The home slot in a table of `cap` slots (a power of two): the hash's halves swapped, so
    // that up to 2^32 slots it depends on the upper half alone.
    static std::size_t home(std::uint64_t h, std::size_t cap) noexcept {
        return std::size_t(std::rotl(h, 32) & (cap - 1));
    }
    void rehash(std::size_t cap) {
        io::List<std::uint64_t> old(cap, 0);
        old.swap(slots_);
        const bool wide = std::uint64_t(cap) > (std::uint64_t(1) << 32);
        for (const std::uint64_t s : old) {
            if (s == 0) continue;
            // Up to 2^32 slots the home depends on the upper half of the hash, which the slot
            // holds; past that the path is hashed again.
            const std::uint64_t h = wide ? hash_text(paths_[number_of(s)], key_) : s;
            std::size_t i = home(h, cap);
            while (slots_[i] != 0) i = (i + 1) & (cap - 1);
            slots_[i] = s;
        }
    }
    std::uint64_t key_ = hash_key();
    std::vector<std::string_view> paths_;  // by number
    io::List<std::uint64_t> slots_;       // 0: free
};

// Node ids: a bitmap while the ids are dense (as packages number their nodes: every id below
// 64 per id seen plus 4096), else a table.
class IdSet {
public:
    bool insert(std::uint32_t id) {
        if (dense_) {
            if (std::uint64_t(id) < (std::uint64_t(size_) + 1) * 64 + 4096) {
                const std::size_t word_index = id / 64;
                if (word_index >= bits_.size()) bits_.resize(std::max(word_index + 1, bits_.size() * 2), 0);
                std::uint64_t& word = bits_[word_index];
                const std::uint64_t bit = std::uint64_t(1) << (id % 64);
                if (word & bit) return false;
                word |= bit;
                ++size_;
                return true;
            }
            to_table();
        }
        if ((size_ + 1) * 2 > slots_.size()) rehash(table_capacity(size_ + 1));
        const std::uint64_t stored = std::uint64_t(id) + 1;  // 0 marks a free slot
        for (std::size_t i = fmix(id ^ key_) & (slots_.size() - 1);; i = (i + 1) & (slots_.size() - 1)) {
            if (slots_[i] == 0) {
                slots_[i] = stored;
                ++size_;
                return true;
            }
            if (slots_[i] == stored) return false;
        }
    }

private:
    void rehash(std::size_t cap) {
        io::List<std::uint64_t> old(cap);
        old.swap(slots_);
        for (std::uint64_t v : old) {
            if (v == 0) continue;
            std::size_t i = fmix((v - 1) ^ key_) & (cap - 1);
            while (slots_[i] != 0) i = (i + 1) & (cap - 1);
            slots_[i] = v;
        }
    }
    // The ids of the bitmap move into the table.
    void to_table() {
        dense_ = false;
        rehash(table_capacity(size_ + 1));
        for (std::size_t w = 0; w < bits_.size(); ++w) {
            for (std::uint64_t word = bits_[w]; word != 0; word &= word - 1) {
                const auto id = std::uint32_t(w * 64 + std::size_t(std::countr_zero(word)));
                std::size_t i = fmix(id ^ key_) & (slots_.size() - 1);
                while (slots_[i] != 0) i = (i + 1) & (slots_.size() - 1);
                slots_[i] = std::uint64_t(id) + 1;
            }
        }
        bits_ = {};
    }
    bool dense_ = true;
    io::List<std::uint64_t> bits_;
    std::uint64_t key_ = hash_key();
    io::List<std::uint64_t> slots_;
    std::size_t size_ = 0;
};

class Validator {
public:
    Validator(const SchemaPackage& package, const SchemaLimits& limits) : package_(package), limits_(limits) {}

    SchemaResult<void> run() {
        const SchemaManifest& m = package_.manifest();
        if (m.format_version != 3) return std::unexpected(SchemaError::unsupported_version(m.format_version));
        // A NaN or infinite coverage is no measured coverage at all.
        if (m.validation_status == ValidationStatus::Approved && !(std::isfinite(m.byte_coverage) && m.byte_coverage >= 1.0))
            return graph("approved packages require complete byte coverage");
        if (m.callbacks_classified != m.callbacks_total) return graph("all exported callbacks must be classified");
        const auto& bindings = package_.callback_bindings();
        if (bindings.size() != m.callbacks_classified)
            return graph(fmt::format("package has {} callback bindings but manifest declares {}", bindings.size(),
                                     m.callbacks_total));
        const auto& records = package_.records();
        if (records.size() > limits_.max_records)
            return limit(fmt::format("package has {} records, limit is {}", records.size(), limits_.max_records));
        if (const auto& table = package_.condition_function_table()) ORVEX_TRY(validate_condition_table(*table));

        // The per-node tables take their storage once, sized by a count of the nodes (down to the
        // depth limit, where the walk below stops), rather than growing and copying as it goes.
        std::size_t nodes = 0;
        for (const SchemaRecord& r : records) count_nodes(r.root, 1, nodes);
        paths_.reserve(nodes);
        parents_.reserve(nodes);
        subtree_end_.reserve(nodes);

        std::unordered_set<std::uint32_t> signatures;
        for (const SchemaRecord& r : records) {
            if (!signatures.insert(r.signature.as_u32()).second) {
                const auto& b = r.signature.bytes;
                return graph(fmt::format("duplicate record signature [{}, {}, {}, {}]", b[0], b[1], b[2], b[3]));
            }
            ORVEX_TRY(validate_string(r.name.size()));
            const std::uint32_t first = counter_;
            ORVEX_TRY(validate_node(r.root, 1, kNoParent, paths_.hash(r.root.path)));
            next_pre_ = first;
            scopes_.clear();
            ORVEX_TRY(validate_expression_field_order(r.root, 0));
        }

        for (const DecoderRequirement& d : m.required_decoders) {
            if (is_blank(d.id)) return graph("decoder identifier must not be empty");
            ORVEX_TRY(validate_string(d.id.size()));
        }
        for (const HandlerRequirement& h : m.required_handlers) {
            if (is_blank(h.id) || h.minimum_version == 0) return graph("handler identifier and version must be valid");
            ORVEX_TRY(validate_string(h.id.size()));
        }
        ORVEX_TRY(validate_callback_bindings());
        for (const SchemaNode* node : callback_nodes_) ORVEX_TRY(validate_semantic_selector_binding(*node));
        return {};
    }

private:
    static constexpr std::uint32_t kNoParent = std::numeric_limits<std::uint32_t>::max();

    // Where a node stands in the package-wide pre-order numbering.
    struct NodeInfo {
        std::uint32_t pre;
        std::uint32_t parent;  // kNoParent for a record root
    };

    SchemaResult<void> validate_string(std::size_t length) const {
        if (length > limits_.max_string_bytes)
            return limit(fmt::format("string is {} bytes, limit is {}", length, limits_.max_string_bytes));
        return {};
    }

    SchemaResult<void> validate_condition_table(const ConditionFunctionTable& t) const {
        if (t.alias_variant.has_value() != t.packdata_variant.has_value())
            return graph("condition aliases and packdata variants must be declared together");
        if (t.functions.size() > limits_.max_condition_functions)
            return limit(fmt::format("package has {} condition functions, limit is {}", t.functions.size(),
                                     limits_.max_condition_functions));
        const ConditionFunction* previous = nullptr;
        for (const ConditionFunction& f : t.functions) {
            if (f.index < 0) return graph(fmt::format("condition function {} has a negative index", f.name));
            if (previous && f.index <= previous->index) return graph("condition functions must have unique ascending indexes");
            if (is_blank(f.name)) return graph(fmt::format("condition function {} has an empty name", f.index));
            ORVEX_TRY(validate_string(f.name.size()));
            ORVEX_TRY(validate_string(f.description.size()));
            for (std::size_t p = 0; p < 3; ++p)
                if (f.aliasable_parameters[p] && f.parameter_variants[p] == 0)
                    return graph(fmt::format("condition function {} has an aliasable empty parameter", f.index));
            previous = &f;
        }
        return {};
    }

    // ---- Nodes ----

    void count_nodes(const SchemaNode& node, std::uint64_t depth, std::size_t& count) const {
        if (depth > limits_.max_depth) return;
        ++count;
        (void)for_each_child(node, [&](const SchemaNode& c) -> SchemaResult<void> {
            count_nodes(c, depth + 1, count);
            return {};
        });
    }

    // `path_hash`: the hash of the node's path, worked out by the caller.
    SchemaResult<void> validate_node(const SchemaNode& node, std::uint64_t depth, std::uint32_t parent,
                                     std::uint64_t path_hash) {
        if (depth > limits_.max_depth) return limit(fmt::format("schema depth exceeds {}", limits_.max_depth));
        if (std::uint64_t(counter_) + 1 > limits_.max_nodes)
            return limit(fmt::format("schema node count exceeds {}", limits_.max_nodes));
        // Beyond 2^32 - 2 nodes the numbering would wrap; no package within the size limits comes
        // near it, but a caller's limits might allow it.
        if (counter_ == kNoParent) return limit(fmt::format("schema node count exceeds {}", kNoParent));
        const std::uint32_t pre = counter_++;
        subtree_end_.push_back(pre + 1);
        if (!ids_.insert(node.id)) return graph(fmt::format("duplicate schema node id {}", node.id));
        parents_.push_back(parent);
        if (!paths_.insert(node.path, path_hash))
            return graph(fmt::format("duplicate schema path {}", node.path));
        if (is_blank(node.path)) return graph("schema node path must not be empty");
        ORVEX_TRY(validate_string(node.path.size()));
        ORVEX_TRY(validate_string(node.name.size()));
        ORVEX_TRY(validate_kind(node));
        // In pre-order, the order in which their bindings are checked once the bindings are.
        if (callback_of(node)) callback_nodes_.push_back(&node);
        // Large packages outgrow the caches: the children's table slots are fetched ahead. Their
        // hashes are kept for their own checks.
        const std::size_t first_hash = child_hashes_.size();
        (void)for_each_child(node, [&](const SchemaNode& c) -> SchemaResult<void> {
            const std::uint64_t h = paths_.hash(c.path);
            paths_.prefetch(h);
            child_hashes_.push_back(h);
            return {};
        });
        std::size_t next_hash = first_hash;
        auto children = for_each_child(
            node, [&](const SchemaNode& c) { return validate_node(c, depth + 1, pre, child_hashes_[next_hash++]); });
        child_hashes_.resize(first_hash);
        ORVEX_TRY(children);
        subtree_end_[pre] = counter_;
        return {};
    }

    SchemaResult<void> validate_kind(const SchemaNode& node) const {
        const std::string& at = node.path;
        if (const UnionSelector* s = selector_of(node); s && s->is_callback()) {
            const std::string& id = s->callback()->callback_id;
            ORVEX_TRY(validate_string(id.size()));
            if (is_blank(id)) return graph(fmt::format("variant selector callback identifier must not be empty at {}", at));
        }
        if (auto* p = node.kind.get_if<Kind::Primitive>()) {
            if (auto* f = std::get_if<primitive::Float>(&p->primitive.value)) {
                if (!std::isfinite(f->scale) || f->scale == 0.0)
                    return graph(fmt::format("float scale must be finite and non-zero at {}", at));
                if (f->digits != primitive::kNoRounding && f->digits < 0)
                    return graph(fmt::format("float digits must be i32::MIN or non-negative at {}", at));
            } else if (auto* s = std::get_if<primitive::String>(&p->primitive.value)) {
                ORVEX_TRY(validate_string_type(s->string, at));
            }
        } else if (auto* o = node.kind.get_if<Kind::OptionalStruct>()) {
            if (o->optional_from > o->fields.size())
                return graph(fmt::format("optional struct index {} exceeds {} fields at {}", o->optional_from,
                                         o->fields.size(), at));
        } else if (auto* a = node.kind.get_if<Kind::Array>()) {
            const IntegerType* prefix = nullptr;
            if (auto* c = std::get_if<count::Prefixed>(&a->count.value)) prefix = &c->integer;
            if (auto* c = std::get_if<count::SquaredPrefixed>(&a->count.value)) prefix = &c->integer;
            if (prefix) {
                if (prefix->is_signed) return graph(fmt::format("array count prefix must be unsigned at {}", at));
                const auto w = prefix->width;
                if (w != 1 && w != 2 && w != 4 && w != 8)
                    return graph(fmt::format("array count prefix width must be 1, 2, 4, or 8 at {}", at));
            }
            if (auto* c = std::get_if<count::Callback>(&a->count.value)) {
                ORVEX_TRY(validate_string(c->callback_id.size()));
                if (is_blank(c->callback_id))
                    return graph(fmt::format("array count callback identifier must not be empty at {}", at));
            }
        }
        return {};
    }

    SchemaResult<void> validate_string_type(const StringType& s, const std::string& at) const {
        ORVEX_TRY(validate_string(s.encoding.size()));
        if (s.encoding.empty()) return graph(fmt::format("string encoding must not be empty at {}", at));
        if (s.length_prefix) {
            const auto w = s.length_prefix->width;
            if (w != 1 && w != 2 && w != 4) return graph(fmt::format("string length prefix width must be 1, 2, or 4 at {}", at));
            if (s.length_prefix->offset < w) return graph(fmt::format("string length prefix offset precedes its value at {}", at));
            if (s.fixed_length)
                return graph(fmt::format("string cannot have both fixed length and a length prefix at {}", at));
        }
        std::unordered_set<std::string_view> seen;
        for (const std::string& v : s.allowed_values) {
            ORVEX_TRY(validate_string(v.size()));
            if (v.empty()) return graph(fmt::format("string enumeration contains an empty value at {}", at));
            if (!seen.insert(v).second)
                return graph(fmt::format("string enumeration contains duplicate value {} at {}", typed::quoted(v), at));
        }
        return {};
    }

    // ---- Field availability ----
    //
    // The fields available to a node are what its ancestors (up to the nearest repeat or
    // subrecord, whose child starts from nothing) make available to the child on its way:
    //   sequence X, child C: the subtrees of the children before C;
    //   unordered X: the subtrees of all children;
    //   struct / optional struct X, field C: the fields before C themselves (not their members).
    // In pre-order numbering a subtree is a range, so each of these is a range test.

    struct Scope {
        enum class Kind : std::uint8_t { Sequence, Unordered, Struct } kind;
        std::uint32_t owner;  // pre-order number of the sequence, unordered or struct node
        std::uint32_t child;  // pre-order number of the child on the way down
    };

    bool available(const NodeInfo& field, std::size_t base) const {
        for (std::size_t i = base; i < scopes_.size(); ++i) {
            const Scope& s = scopes_[i];
            switch (s.kind) {
                case Scope::Kind::Sequence:
                    if (field.pre > s.owner && field.pre < s.child) return true;
                    break;
                case Scope::Kind::Unordered:
                    if (field.pre > s.owner && field.pre < subtree_end_[s.owner]) return true;
                    break;
                case Scope::Kind::Struct:
                    if (field.parent == s.owner && field.pre < s.child) return true;
                    break;
            }
        }
        return false;
    }

    // The nodes at `base`.. of scopes_ describe the set of fields available to `node`.
    SchemaResult<void> validate_expression_field_order(const SchemaNode& node, std::size_t base) {
        const std::uint32_t pre = next_pre_++;
        if (node.condition) ORVEX_TRY(validate_expression_fields(*node.condition, base, node.path));
        if (const UnionSelector* s = selector_of(node); s && s->expression())
            ORVEX_TRY(validate_expression_fields(*s->expression(), base, node.path));
        if (auto* a = node.kind.get_if<Kind::Array>())
            if (auto* e = std::get_if<count::ExpressionCount>(&a->count.value))
                ORVEX_TRY(validate_expression_fields(e->expression, base, node.path));

        std::optional<Scope::Kind> adds;
        std::size_t child_base = base;
        switch (node.kind.kind()) {
            case NodeKind::Sequence: adds = Scope::Kind::Sequence; break;
            case NodeKind::Unordered: adds = Scope::Kind::Unordered; break;
            case NodeKind::Struct:
            case NodeKind::OptionalStruct: adds = Scope::Kind::Struct; break;
            case NodeKind::Repeat:
            case NodeKind::Subrecord: child_base = scopes_.size(); break;  // the child starts from nothing
            default: break;
        }
        if (!adds) return for_each_child(node, [&](const SchemaNode& c) { return validate_expression_field_order(c, child_base); });
        const std::size_t slot = scopes_.size();
        scopes_.push_back(Scope{*adds, pre, 0});
        auto r = for_each_child(node, [&](const SchemaNode& c) {
            scopes_[slot].child = next_pre_;
            return validate_expression_field_order(c, base);
        });
        scopes_.pop_back();
        return r;
    }

    SchemaResult<void> validate_expression_fields(const Expression& e, std::size_t base, const std::string& owner) const {
        using Op = Expression::Op;
        auto sub = [&](const Expression& x) { return validate_expression_fields(x, base, owner); };
        auto binary = [&](const expr::Binary& b) -> SchemaResult<void> {
            ORVEX_TRY(sub(*b.left));
            return sub(*b.right);
        };
        switch (e.op()) {
            case Op::ReadField: {
                const std::string& path = e.get_if<expr::ReadField>()->path;
                ORVEX_TRY(validate_string(path.size()));
                const std::optional<std::uint32_t> field = paths_.find(path);
                if (!field || !available(NodeInfo{*field, parents_[*field]}, base))
                    return graph(fmt::format("field expression at {} references unavailable or later field {}", owner, path));
                return {};
            }
            case Op::Equal: return binary(*e.get_if<expr::Equal>());
            case Op::NotEqual: return binary(*e.get_if<expr::NotEqual>());
            case Op::LessThan: return binary(*e.get_if<expr::LessThan>());
            case Op::Add: return binary(*e.get_if<expr::Add>());
            case Op::Subtract: return binary(*e.get_if<expr::Subtract>());
            case Op::Multiply: return binary(*e.get_if<expr::Multiply>());
            case Op::Divide: return binary(*e.get_if<expr::Divide>());
            case Op::BitSet: return sub(*e.get_if<expr::BitSet>()->value);
            case Op::Not: return sub(*e.get_if<expr::Not>()->value);
            case Op::BitCount: return sub(*e.get_if<expr::BitCount>()->value);
            case Op::And:
                for (const Expression& x : e.get_if<expr::And>()->values) ORVEX_TRY(sub(x));
                return {};
            case Op::Or:
                for (const Expression& x : e.get_if<expr::Or>()->values) ORVEX_TRY(sub(x));
                return {};
            case Op::Select: {
                const auto& s = *e.get_if<expr::Select>();
                ORVEX_TRY(sub(*s.condition));
                ORVEX_TRY(sub(*s.if_true));
                return sub(*s.if_false);
            }
            case Op::IntegerLookup: {
                const auto& l = *e.get_if<expr::IntegerLookup>();
                ORVEX_TRY(sub(*l.value));
                for (std::size_t i = 1; i < l.cases.size(); ++i)
                    if (l.cases[i].input <= l.cases[i - 1].input)
                        return graph(fmt::format("integer lookup at {} must have strictly increasing inputs", owner));
                return {};
            }
            case Op::Bool:
            case Op::Int:
            case Op::PayloadLength:
            case Op::FormVersion:
            case Op::ReadUnsigned:
            case Op::RecordSignature: return {};
        }
        return {};
    }

    // ---- Callback bindings ----

    SchemaResult<void> validate_callback_bindings() const {
        const SchemaManifest& m = package_.manifest();
        // The highest version each required handler and decoder is declared at.
        std::unordered_map<std::string_view, std::uint32_t> handlers, decoders;
        for (const auto& h : m.required_handlers) {
            auto [it, fresh] = handlers.try_emplace(h.id, h.minimum_version);
            if (!fresh) it->second = std::max(it->second, h.minimum_version);
        }
        for (const auto& d : m.required_decoders) {
            auto [it, fresh] = decoders.try_emplace(d.id, d.minimum_version);
            if (!fresh) it->second = std::max(it->second, d.minimum_version);
        }
        auto declared = [](const auto& map, const std::string& id, std::uint32_t version) {
            auto it = map.find(id);
            return it != map.end() && it->second >= version;
        };

        std::unordered_set<BindingKey, BindingKeyHash> seen;
        for (const CallbackBinding& b : package_.callback_bindings()) {
            ORVEX_TRY(validate_string(b.path.size()));
            ORVEX_TRY(validate_string(b.callback_id.size()));
            ORVEX_TRY(validate_string(b.implementation_fingerprint.size()));
            if (is_blank(b.path) || is_blank(b.callback_id)) return graph("callback path and identifier must not be empty");
            if (!is_fingerprint(b.implementation_fingerprint))
                return graph(fmt::format("callback {} at {} has an invalid implementation fingerprint", b.callback_id, b.path));
            if (!seen.insert(BindingKey{b.path, b.callback_id, b.callback_slot}).second)
                return graph(fmt::format("duplicate callback binding {} at {}", b.callback_id, b.path));
            const auto& impl = b.implementation;
            if (auto* op = impl.get_if<CallbackImplementation::BuiltIn>()) {
                const BuiltInOperation& o = op->operation;
                ORVEX_TRY(validate_string(o.id.size()));
                if (is_blank(o.id) || o.minimum_version == 0) return graph("built-in callback operation must not be empty");
                if (!declared(handlers, o.id, o.minimum_version))
                    return graph(fmt::format("callback handler {} at {} is missing from manifest requirements", o.id, b.path));
            } else if (auto* d = impl.get_if<CallbackImplementation::PayloadDecoder>()) {
                ORVEX_TRY(validate_string(d->decoder.size()));
                if (is_blank(d->decoder) || d->minimum_decoder_version == 0)
                    return graph("custom callback decoder and version must be valid");
                if (!declared(decoders, d->decoder, d->minimum_decoder_version))
                    return graph(fmt::format("custom callback decoder {} is missing from manifest requirements", d->decoder));
            } else if (auto* h = impl.get_if<CallbackImplementation::CustomHandler>()) {
                ORVEX_TRY(validate_string(h->handler.size()));
                if (is_blank(h->handler) || h->minimum_handler_version == 0)
                    return graph("custom callback handler and version must be valid");
                if (!declared(handlers, h->handler, h->minimum_handler_version))
                    return graph(fmt::format("callback handler {} at {} is missing from manifest requirements", h->handler, b.path));
            }
        }
        return {};
    }

    static bool is_fingerprint(std::string_view s) noexcept {
        if (s.size() != 64) return false;
        for (char c : s)
            if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
        return true;
    }

    // The first binding of each (path, callback id), built on first need.
    const CallbackBinding* first_binding(std::string_view path, std::string_view callback_id) {
        if (!binding_index_built_) {
            for (const CallbackBinding& b : package_.callback_bindings())
                binding_index_.try_emplace({b.path, b.callback_id}, &b);
            binding_index_built_ = true;
        }
        auto it = binding_index_.find({path, callback_id});
        return it == binding_index_.end() ? nullptr : it->second;
    }

    // A node with a callback selector or count needs a semantic-handler binding at its path.
    SchemaResult<void> validate_semantic_selector_binding(const SchemaNode& node) {
        const std::string* id = callback_of(node);
        const CallbackBinding* b = first_binding(node.path, *id);
        if (!b) return graph(fmt::format("schema callback {} at {} has no binding", *id, node.path));
        const auto tag = b->implementation.kind();
        if (tag != CallbackImplementation::Kind::BuiltIn && tag != CallbackImplementation::Kind::CustomHandler)
            return graph(fmt::format("schema callback {} at {} is not a semantic handler", *id, node.path));
        return {};
    }

    const SchemaPackage& package_;
    const SchemaLimits& limits_;

    std::uint32_t counter_ = 0;  // nodes visited so far, record roots included
    IdSet ids_;
    PathIndex paths_;                      // numbered as the nodes
    std::vector<std::uint64_t> child_hashes_;  // path hashes of the children being checked, innermost last
    std::vector<std::uint32_t> parents_;  // by pre-order number
    std::vector<std::uint32_t> subtree_end_;  // by pre-order number: one past the subtree's last node
    std::vector<const SchemaNode*> callback_nodes_;  // nodes with a callback selector or count, in pre-order

    std::uint32_t next_pre_ = 0;  // numbering of the field-availability walk
    std::vector<Scope> scopes_;

    bool binding_index_built_ = false;
    std::unordered_map<std::pair<std::string_view, std::string_view>, const CallbackBinding*, PairHash> binding_index_;
};


}  // namespace

SchemaResult<void> SchemaPackage::validate(const SchemaLimits& limits) const { return Validator(*this, limits).run(); }

}  // namespace orvex::schema
