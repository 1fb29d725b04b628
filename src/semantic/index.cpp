/*
 * Builds, once per schema package, the look-up tables the semantic layer consults. It indexes
 * callback bindings by path, by id and by both, and finds the schema node for each record and
 * path. It also records, per node, its bindings and callbacks, its float normalizers and array
 * include check, and whether its subrecord payload reads fields, plus each record's grammar facts.
 * Everything is built in the constructor except the JSON text of node paths and names, which
 * make_node_json builds once, on first request. The handler list runs parallel to
 * package_bindings_, one slot per binding.
 */
#include "semantic/index.hpp"

#include <algorithm>

#include "semantic/handler.hpp"
#include "semantic/json_text.hpp"

namespace orvex::semantic {

namespace {

using NodeKind = schema::SchemaNodeKind;

// Recursive walk that answers true as soon as a ReadField leaf appears anywhere in the expression;
// expression kinds not listed here count as not reading a field.
bool reads_field(const schema::Expression& e) {
    return std::visit(
        [](const auto& x) -> bool {
            using T = std::decay_t<decltype(x)>;
            namespace ex = schema::expr;
            if constexpr (std::is_same_v<T, ex::ReadField>) {
                return true;
            } else if constexpr (std::is_base_of_v<ex::Binary, T>) {
                // Covers every two-operand expression type derived from Binary.
                return reads_field(*x.left) || reads_field(*x.right);
            } else if constexpr (std::is_same_v<T, ex::And> || std::is_same_v<T, ex::Or>) {
                for (const auto& v : x.values) {
                    if (reads_field(v)) return true;
                }
                return false;
            } else if constexpr (std::is_same_v<T, ex::BitSet> || std::is_same_v<T, ex::Not> ||
                                 std::is_same_v<T, ex::BitCount> || std::is_same_v<T, ex::IntegerLookup>) {
                return reads_field(*x.value);
            } else if constexpr (std::is_same_v<T, ex::Select>) {
                return reads_field(*x.condition) || reads_field(*x.if_true) || reads_field(*x.if_false);
            } else {
                return false;
            }
        },
        e.node);
}

// Whether a condition, count expression or selector expression in the subtree reads a field.
bool subtree_reads_fields(const schema::SchemaNode& root) {
    // for_each_node visits every node regardless, so found makes the remaining visits return at
    // once.
    bool found = false;
    for_each_node(root, [&](const schema::SchemaNode& n) {
        if (found) return;
        if (n.condition && reads_field(*n.condition)) found = true;
        if (const auto* a = n.kind.get_if<NodeKind::Array>()) {
            // Only expression-driven array counts and union selectors are checked here;
            // callback-driven ones go to node_callbacks_ in the constructor.
            if (const auto* c = std::get_if<schema::count::ExpressionCount>(&a->count.value)) {
                found = found || reads_field(c->expression);
            }
        } else if (const auto* u = n.kind.get_if<NodeKind::Union>()) {
            if (const auto* e = u->selector.expression()) found = found || reads_field(*e);
        }
    });
    return found;
}

// Process-wide counter giving each index a distinct serial starting at 1; relaxed ordering is
// enough because only distinctness matters.
std::atomic<std::uint64_t> next_index_serial{1};

}  // namespace

ContextIndex::ContextIndex(const schema::SchemaPackage& package, const SemanticHandlerRegistry* handlers)
    : package_bindings_(package.callback_bindings()) {
    serial_ = next_index_serial.fetch_add(1, std::memory_order_relaxed);
    if (handlers != nullptr) {
        handlers_by_binding_.reserve(package_bindings_.size());
        // One slot per package binding in the same order, null where the registry has no handler
        // at the binding's minimum version.
        for (const auto& b : package_bindings_) handlers_by_binding_.push_back(handlers->resolve(b));
    }
    for (const auto& b : package.callback_bindings()) {
        // Each binding is listed three ways: under its path and id together, its path alone, and
        // its id alone.
        by_path_and_id_[{b.path, b.callback_id}].push_back(&b);
        by_path_[b.path].push_back(&b);
        by_id_[b.callback_id].push_back(&b);
    }
    const auto& records = package.records();
    grammar_.reserve(records.size());
    for (std::size_t r = 0; r < records.size(); ++r) {
        for_each_node(records[r].root, [&](const schema::SchemaNode& n) {
            // Keyed by record index as well as path, since the same path can occur in several
            // records; try_emplace keeps the first node if a path repeats within one record.
            nodes_.try_emplace({r, n.path}, &n);
            if (const auto at = bindings_at(n.path); !at.empty()) bindings_by_node_.insert(&n, at);
            const auto normalizers = bindings(n.path, "float.normalizer");
            const auto* include = first_binding(n.path, "array.should_include");
            has_normalizers_ = has_normalizers_ || !normalizers.empty();
            if (!normalizers.empty()) {
                // Ids below kMaxNormalizedId go into a bitmap grown on demand; a larger id only
                // sets normalized_beyond_.
                if (n.id < kMaxNormalizedId) {
                    if (n.id >= normalized_.size()) normalized_.resize(std::size_t(n.id) + 1);
                    normalized_[n.id] = true;
                } else {
                    normalized_beyond_ = true;
                }
            }
            // Only nodes with normalizers or an include check get an entry, so a missing entry
            // means neither applies.
            if (!normalizers.empty() || include != nullptr) {
                decode_bindings_.insert(&n, NodeBindings{BindingList(normalizers.begin(), normalizers.end()), include});
            }
            std::string_view callback;
            if (const auto* a = n.kind.get_if<NodeKind::Array>()) {
                if (const auto* c = std::get_if<schema::count::Callback>(&a->count.value)) callback = c->callback_id;
            } else if (const auto* u = n.kind.get_if<NodeKind::Union>()) {
                if (const auto* c = u->selector.callback()) callback = c->callback_id;
            }
            // A callback-driven array count or union selector is stored with the first binding for
            // that callback at this node's path.
            if (!callback.empty()) node_callbacks_.insert(&n, NodeCallback{callback, first_binding(n.path, callback)});
            if (const auto* sub = n.kind.get_if<NodeKind::Subrecord>(); sub != nullptr && subtree_reads_fields(*sub->payload)) {
                // The value 1 only marks the subrecord as present in the set.
                field_readers_.insert(&n, 1);
            }
        });
        // grammar_ is indexed by record position, parallel to records.
        grammar_.push_back(grammar_info(records[r].root));
    }
    std::size_t count = 0;
    std::uint32_t max_id = 0;
    for (const auto& record : records) {
        for_each_node(record.root, [&](const schema::SchemaNode& n) {
            ++count;
            max_id = std::max(max_id, n.id);
        });
    }
    // The dense id table is built only when ids are not too sparse: with 1000 nodes, a largest id
    // of 5023 passes and 5024 does not. Otherwise nodes_by_id_ stays empty.
    if (std::size_t(max_id) < 4 * count + 1024) {
        nodes_by_id_.resize(std::size_t(max_id) + 1);
        for (std::size_t r = 0; r < records.size(); ++r) {
            // If two nodes share an id, the one visited later overwrites the earlier.
            for_each_node(records[r].root, [&](const schema::SchemaNode& n) { nodes_by_id_[n.id] = NodeOfRecord{&n, r}; });
        }
    }
}

std::span<const schema::CallbackBinding* const> ContextIndex::bindings(std::string_view path,
                                                                       std::string_view callback_id) const noexcept {
    auto it = by_path_and_id_.find({path, callback_id});
    // The returned span points into the map's vector; it is empty when no binding matches.
    if (it == by_path_and_id_.end()) return {};
    return it->second;
}

std::span<const schema::CallbackBinding* const> ContextIndex::bindings_at(std::string_view path) const noexcept {
    auto it = by_path_.find(path);
    if (it == by_path_.end()) return {};
    return it->second;
}

std::span<const schema::CallbackBinding* const> ContextIndex::bindings_with_id(
    std::string_view callback_id) const noexcept {
    auto it = by_id_.find(callback_id);
    if (it == by_id_.end()) return {};
    return it->second;
}

void ContextIndex::make_node_json() const {
    // call_once lets concurrent callers share one build; the release store makes the finished
    // buffers visible to a reader that loads node_json_ready_ with acquire.
    std::call_once(node_json_once_, [this] {
        JsonText out;
        // Slots follow nodes_by_id_, so an index without the dense id table gets no entries.
        node_json_index_.resize(nodes_by_id_.size());
        auto add = [&](const std::string& t, std::uint32_t& at, std::uint32_t& size) {
            const std::size_t start = out.size();
            out.string(t);
            if (out.error() != nullptr) {  // not UTF-8: written by the snapshot, which refuses it
                out.truncate(start);
                return;
            }
            // Offsets and lengths are kept as 32-bit values into the one concatenated buffer; a
            // refused string leaves its slot's values unchanged.
            at = static_cast<std::uint32_t>(start);
            size = static_cast<std::uint32_t>(out.size() - start);
        };
        for (std::size_t i = 0; i < nodes_by_id_.size(); ++i) {
            // Ids with no node leave their slot untouched.
            if (nodes_by_id_[i].node == nullptr) continue;
            add(nodes_by_id_[i].node->path, node_json_index_[i].path_at, node_json_index_[i].path_size);
            add(nodes_by_id_[i].node->name, node_json_index_[i].name_at, node_json_index_[i].name_size);
        }
        node_json_.assign(out.view().begin(), out.view().end());
        node_json_ready_.store(true, std::memory_order_release);
    });
}

const schema::SchemaNode* ContextIndex::node(std::size_t record, std::string_view path) const noexcept {
    // Null when that record has no node at that path.
    auto it = nodes_.find({record, path});
    return it == nodes_.end() ? nullptr : it->second;
}

}  // namespace orvex::semantic
