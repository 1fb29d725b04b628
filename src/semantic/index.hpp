#pragma once
// Look-ups that decoding makes over and over, built once per context: callback bindings by path
// and by (path, callback id), each list in package order; nodes by path within each record
// definition; and each definition's grammar facts. The answers are those of a front-to-back
// search of the package.
#include <cstddef>
#include <functional>
#include <span>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "schema/package.hpp"
#include "semantic/grammar.hpp"

namespace orvex::semantic {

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
        if (decode_bindings_.empty()) return nullptr;
        auto it = decode_bindings_.find(&node);
        return it == decode_bindings_.end() ? nullptr : &it->second;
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
    std::unordered_set<const schema::SchemaNode*> field_readers_;  // subrecord nodes
    std::unordered_map<const schema::SchemaNode*, NodeBindings> decode_bindings_;
};

}  // namespace orvex::semantic
