#pragma once
// Look-ups that decoding makes over and over, built once per context: callback bindings by path
// and by (path, callback id), each list in package order; nodes by path within each record
// definition; and each definition's grammar facts. The answers are those of a front-to-back
// search of the package.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <type_traits>
#include <span>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "schema/package.hpp"
#include "semantic/grammar.hpp"

namespace orvex::semantic {

// A map from addresses (of schema nodes, of package texts) to values, filled once and then only
// read: open addressing over a power-of-two table, so a look-up (most of them misses) costs a
// multiply and a probe or two.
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
        std::vector<Key> keys = std::move(keys_);
        std::vector<V> values = std::move(values_);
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

    std::vector<Key> keys_;
    std::vector<V> values_;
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

class ContextIndex {
public:
    using BindingList = std::vector<const schema::CallbackBinding*>;

    // Borrows from `package`, which must outlive the index (a context holds both).
    explicit ContextIndex(const schema::SchemaPackage& package);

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
    // The bindings with exactly this callback id, wherever they are, in package order.
    std::span<const schema::CallbackBinding* const> bindings_with_id(std::string_view callback_id) const noexcept;

    // The node of record definition `record` (its position in the package) with exactly this
    // path, the first in depth-first order from the root; null when there is none.
    const schema::SchemaNode* node(std::size_t record, std::string_view path) const noexcept;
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
    NodeAddressMap<std::uint8_t> field_readers_;  // subrecord nodes
    NodeAddressMap<NodeBindings> decode_bindings_;
    bool has_normalizers_ = false;
    struct NodeCallback {
        std::string_view callback_id;
        const schema::CallbackBinding* binding = nullptr;
    };
    NodeAddressMap<NodeCallback> node_callbacks_;
};

}  // namespace orvex::semantic
