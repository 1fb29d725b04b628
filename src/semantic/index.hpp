#pragma once
// Look-ups that decoding makes over and over, built once per context: callback bindings by path
// and by (path, callback id), each list in package order; nodes by path within each record
// definition; and each definition's grammar facts. The answers are those of a front-to-back
// search of the package.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <span>
#include <string>
#include <type_traits>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "io/list.hpp"
#include "schema/package.hpp"
#include "semantic/grammar.hpp"

namespace orvex::semantic {

// A map from addresses (of schema nodes, of package texts) to values, filled once and then only
// read: open addressing over a power-of-two table, so a look-up (most of them misses) costs a
// multiply and a probe or two. The table lives as long as its context: from kListBlockFrom bytes on it
// is a block of the thread's (io::List), not a block of the C library's heap freed whole.
template <class Key, class V>
class AddressMap {
public:
    bool empty() const noexcept { return size_ == 0; }
    const V* find(Key key) const noexcept {
        if (size_ == 0) return nullptr;
        for (std::size_t i = slot(key);; i = (i + 1) & mask_) {
            if (keys_[i] == key) return &values_[i];
            if (keys_[i] == nullptr) return nullptr;
        }
    }
    bool contains(Key key) const noexcept { return find(key) != nullptr; }
    // Adds the key (not null) unless present; returns its value.
    V& insert(Key key, V value) {
        if ((size_ + 1) * 2 > keys_.size()) grow();
        std::size_t i = slot(key);
        for (; keys_[i] != nullptr; i = (i + 1) & mask_) {
            if (keys_[i] == key) return values_[i];
        }
        keys_[i] = key;
        values_[i] = std::move(value);
        ++size_;
        return values_[i];
    }

private:
    std::size_t slot(Key key) const noexcept {
        const auto h = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(key)) * 0x9E3779B97F4A7C15ULL;
        return static_cast<std::size_t>(h >> 32) & mask_;
    }
    void grow() {
        io::List<Key> keys = std::move(keys_);
        io::List<V> values = std::move(values_);
        const std::size_t capacity = keys.empty() ? 16 : keys.size() * 2;
        keys_.assign(capacity, nullptr);
        values_.clear();
        values_.resize(capacity);
        mask_ = capacity - 1;
        size_ = 0;
        for (std::size_t i = 0; i < keys.size(); ++i) {
            if (keys[i] != nullptr) insert(keys[i], std::move(values[i]));
        }
    }

    io::List<Key> keys_;
    io::List<V> values_;
    std::size_t mask_ = 0;
    std::size_t size_ = 0;
};

template <class V>
using NodeAddressMap = AddressMap<const schema::SchemaNode*, V>;

// Calls f(node) for `node` and every node below it, depth first, each node before its children,
// in the order find_node searches.
template <class F>
void for_each_node(const schema::SchemaNode& node, const F& f) {
    using K = schema::SchemaNodeKind;
    f(node);
    std::visit(
        [&](const auto& k) {
            using T = std::decay_t<decltype(k)>;
            const auto all = [&](const std::vector<schema::SchemaNode>& nodes) {
                for (const auto& n : nodes) for_each_node(n, f);
            };
            if constexpr (std::is_same_v<T, K::Sequence> || std::is_same_v<T, K::Unordered>) {
                all(k.children);
            } else if constexpr (std::is_same_v<T, K::Choice> || std::is_same_v<T, K::SelectedChoice>) {
                all(k.alternatives);
            } else if constexpr (std::is_same_v<T, K::Repeat> || std::is_same_v<T, K::Compressed> ||
                                 std::is_same_v<T, K::Terminated>) {
                for_each_node(*k.child, f);
            } else if constexpr (std::is_same_v<T, K::Subrecord>) {
                for_each_node(*k.payload, f);
            } else if constexpr (std::is_same_v<T, K::Struct> || std::is_same_v<T, K::OptionalStruct>) {
                all(k.fields);
            } else if constexpr (std::is_same_v<T, K::Array>) {
                for_each_node(*k.element, f);
            } else if constexpr (std::is_same_v<T, K::Union>) {
                all(k.variants);
            }
        },
        node.kind.value);
}

class SemanticHandler;
class SemanticHandlerRegistry;

class ContextIndex {
public:
    using BindingList = std::vector<const schema::CallbackBinding*>;

    // Borrows from `package` and `handlers`, which must outlive the index (a context holds all
    // three). Without handlers, handler_for answers null.
    explicit ContextIndex(const schema::SchemaPackage& package, const SemanticHandlerRegistry* handlers = nullptr);

    // The handler a binding of the package runs (resolved once, at its minimum version or
    // newer), or null: for a binding from elsewhere, or one whose handler is missing or too old.
    const SemanticHandler* handler_for(const schema::CallbackBinding& binding) const noexcept {
        const auto at = reinterpret_cast<std::uintptr_t>(&binding);
        const auto begin = reinterpret_cast<std::uintptr_t>(package_bindings_.data());
        if (at < begin) return nullptr;
        const std::size_t i = (at - begin) / sizeof(schema::CallbackBinding);
        return i < handlers_by_binding_.size() && &package_bindings_[i] == &binding ? handlers_by_binding_[i] : nullptr;
    }

    // The bindings whose path and callback id are exactly these, in package order.
    std::span<const schema::CallbackBinding* const> bindings(std::string_view path,
                                                             std::string_view callback_id) const noexcept;
    // The first of them, or null.
    const schema::CallbackBinding* first_binding(std::string_view path, std::string_view callback_id) const noexcept {
        auto list = bindings(path, callback_id);
        return list.empty() ? nullptr : list.front();
    }
    // The bindings at exactly this path, in package order.
    std::span<const schema::CallbackBinding* const> bindings_at(std::string_view path) const noexcept;
    // bindings_at(node.path), answered by the node's address.
    std::span<const schema::CallbackBinding* const> bindings_at(const schema::SchemaNode& node) const noexcept {
        const auto* list = bindings_by_node_.find(&node);
        return list != nullptr ? *list : std::span<const schema::CallbackBinding* const>{};
    }
    // The bindings with exactly this callback id, wherever they are, in package order.
    std::span<const schema::CallbackBinding* const> bindings_with_id(std::string_view callback_id) const noexcept;

    // The node of record definition `record` (its position in the package) with exactly this
    // path, the first in depth-first order from the root; null when there is none.
    const schema::SchemaNode* node(std::size_t record, std::string_view path) const noexcept;
    // The same answer, found first by `id`, the id of the node that the caller expects at the
    // path (a decoded value's node id): a value's path is nearly always its own node's.
    const schema::SchemaNode* node(std::size_t record, std::string_view path, std::uint32_t id) const noexcept {
        if (id < nodes_by_id_.size()) {
            const NodeOfRecord& n = nodes_by_id_[id];
            if (n.node != nullptr && n.record == record &&
                (n.node->path.data() == path.data() ? n.node->path.size() == path.size() : n.node->path == path)) {
                return n.node;
            }
        }
        return node(record, path);
    }
    // A number unique to this index among every index the process makes: texts made from the
    // index's nodes can be kept under it beyond a call.
    std::uint64_t serial() const noexcept { return serial_; }

    // The JSON string (quoted and escaped) of `text` when `text` is the path or the name of the
    // node with this id, its very bytes, and UTF-8; empty otherwise. Snapshots write these texts
    // for every value: they are escaped once per context, on first use.
    std::string_view node_text_json(std::uint32_t id, std::string_view text) const {
        if (id >= nodes_by_id_.size() || nodes_by_id_[id].node == nullptr || text.empty()) return {};
        const schema::SchemaNode& n = *nodes_by_id_[id].node;
        const bool path = text.data() == n.path.data() && text.size() == n.path.size();
        if (!path && !(text.data() == n.name.data() && text.size() == n.name.size())) return {};
        if (!node_json_ready_.load(std::memory_order_acquire)) make_node_json();
        const NodeJson& j = node_json_index_[id];
        const std::string_view json(node_json_.data(), node_json_.size());
        return path ? json.substr(j.path_at, j.path_size) : json.substr(j.name_at, j.name_size);
    }

    // The "float.normalizer" bindings of a node, and its first "array.should_include" binding:
    // what node decoding asks of every node it decodes, answered by the node's address.
    struct NodeBindings {
        BindingList normalizers;
        const schema::CallbackBinding* include = nullptr;
    };
    const NodeBindings* decode_bindings(const schema::SchemaNode& node) const noexcept {
        return decode_bindings_.find(&node);
    }
    // Whether any node has a "float.normalizer" binding (most packages have none).
    bool has_normalizers() const noexcept { return has_normalizers_; }
    // False when the node has no "float.normalizer" binding (true may also mean "look it up"):
    // answered by the node's id, without a search.
    bool may_normalize(const schema::SchemaNode& node) const noexcept {
        if (!has_normalizers_) return false;
        return node.id < normalized_.size() ? bool(normalized_[node.id]) : normalized_beyond_;
    }

    // first_binding(node.path, callback_id), answered by the node's address for the callback of
    // an array count or a union selector.
    const schema::CallbackBinding* first_binding(const schema::SchemaNode& node, std::string_view callback_id) const noexcept {
        if (const NodeCallback* c = node_callbacks_.find(&node); c != nullptr && c->callback_id == callback_id) {
            return c->binding;
        }
        return first_binding(node.path, callback_id);
    }

    // Whether anything under the subrecord node's payload (a condition, a count or selector
    // expression) reads the field map; when nothing does, decoding need not fill it.
    bool payload_reads_fields(const schema::SchemaNode& subrecord_node) const noexcept {
        return field_readers_.contains(&subrecord_node);
    }
    // The grammar facts of record definition `record`.
    const GrammarInfo& grammar(std::size_t record) const noexcept { return grammar_[record]; }

private:
    struct PairHash {
        std::size_t operator()(const std::pair<std::string_view, std::string_view>& k) const noexcept {
            const std::size_t a = std::hash<std::string_view>{}(k.first);
            return a ^ (std::hash<std::string_view>{}(k.second) + 0x9e3779b97f4a7c15ULL + (a << 6) + (a >> 2));
        }
    };
    struct NodeKeyHash {
        std::size_t operator()(const std::pair<std::size_t, std::string_view>& k) const noexcept {
            return std::hash<std::string_view>{}(k.second) ^ (k.first * 0x9e3779b97f4a7c15ULL);
        }
    };
    std::unordered_map<std::pair<std::string_view, std::string_view>, BindingList, PairHash> by_path_and_id_;
    std::unordered_map<std::string_view, BindingList> by_path_;
    std::unordered_map<std::string_view, BindingList> by_id_;
    std::unordered_map<std::pair<std::size_t, std::string_view>, const schema::SchemaNode*, NodeKeyHash> nodes_;
    std::vector<GrammarInfo> grammar_;
    // Every node by its id (ids are unique in a package), with its record definition; empty when
    // the ids are too sparse for a table.
    struct NodeOfRecord {
        const schema::SchemaNode* node = nullptr;
        std::size_t record = 0;
    };
    io::List<NodeOfRecord> nodes_by_id_;
    // By node id: where the JSON strings of the node's path and name stand in `node_json_` (a
    // length of 0 for a text that is not UTF-8).
    struct NodeJson {
        std::uint32_t path_at = 0, path_size = 0, name_at = 0, name_size = 0;
    };
    void make_node_json() const;
    std::uint64_t serial_ = 0;
    mutable std::atomic<bool> node_json_ready_{false};
    mutable std::once_flag node_json_once_;
    mutable io::List<NodeJson> node_json_index_;
    mutable io::List<char> node_json_;
    NodeAddressMap<std::uint8_t> field_readers_;  // subrecord nodes
    NodeAddressMap<NodeBindings> decode_bindings_;
    NodeAddressMap<std::span<const schema::CallbackBinding* const>> bindings_by_node_;
    bool has_normalizers_ = false;
    // By node id, the nodes with normalizers; ids past the cap are not kept in it, and when one
    // of them has a normalizer, every node past the table may.
    static constexpr std::uint32_t kMaxNormalizedId = std::uint32_t(1) << 22;
    std::vector<bool> normalized_;
    bool normalized_beyond_ = false;
    struct NodeCallback {
        std::string_view callback_id;
        const schema::CallbackBinding* binding = nullptr;
    };
    NodeAddressMap<NodeCallback> node_callbacks_;
    std::span<const schema::CallbackBinding> package_bindings_;
    std::vector<const SemanticHandler*> handlers_by_binding_;  // parallel to package_bindings_
};

}  // namespace orvex::semantic
