#include "schema/registry.hpp"

#include <algorithm>

namespace orvex::schema {

SchemaRegistry::SchemaRegistry(SharedSchemaPackage package) : package_(std::move(package)) {
    const auto& records = package_->records();
    index_.reserve(records.size());
    for (std::size_t i = 0; i < records.size(); ++i) index_.emplace_back(records[i].signature, i);
    std::stable_sort(index_.begin(), index_.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    // Of equal signatures keep the last in package order (the last of each run after the stable sort).
    std::vector<std::pair<SchemaSignature, std::size_t>> unique;
    unique.reserve(index_.size());
    for (const auto& e : index_) {
        if (!unique.empty() && unique.back().first == e.first) {
            unique.back() = e;
        } else {
            unique.push_back(e);
        }
    }
    index_ = std::move(unique);
}

std::optional<std::size_t> SchemaRegistry::record_index(SchemaSignature signature) const noexcept {
    auto it = std::lower_bound(index_.begin(), index_.end(), signature,
                               [](const auto& e, const SchemaSignature& s) { return e.first < s; });
    if (it == index_.end() || it->first != signature) return std::nullopt;
    return it->second;
}

const SchemaRecord* SchemaRegistry::record(SchemaSignature signature) const noexcept {
    auto i = record_index(signature);
    return i ? &package_->records()[*i] : nullptr;
}

const SchemaNode* SchemaRegistry::get_node(SchemaSignature signature, std::string_view path) const noexcept {
    const SchemaRecord* r = record(signature);
    return r ? find_node(r->root, path) : nullptr;
}

namespace {

const SchemaNode* find_in(const std::vector<SchemaNode>& list, std::string_view path) noexcept {
    for (const SchemaNode& c : list)
        if (const SchemaNode* n = find_node(c, path)) return n;
    return nullptr;
}

}  // namespace

const SchemaNode* find_node(const SchemaNode& start, std::string_view path) noexcept {
    using NodeKind = SchemaNodeKind;
    // Kinds with one child continue in place; only lists recurse.
    for (const SchemaNode* node = &start;;) {
        if (node->path == path) return node;
        const auto& v = node->kind.value;
        switch (node->kind.kind()) {
            case NodeKind::Kind::Sequence: return find_in(std::get<NodeKind::Sequence>(v).children, path);
            case NodeKind::Kind::Unordered: return find_in(std::get<NodeKind::Unordered>(v).children, path);
            case NodeKind::Kind::Choice: return find_in(std::get<NodeKind::Choice>(v).alternatives, path);
            case NodeKind::Kind::SelectedChoice: return find_in(std::get<NodeKind::SelectedChoice>(v).alternatives, path);
            case NodeKind::Kind::Struct: return find_in(std::get<NodeKind::Struct>(v).fields, path);
            case NodeKind::Kind::OptionalStruct: return find_in(std::get<NodeKind::OptionalStruct>(v).fields, path);
            case NodeKind::Kind::Union: return find_in(std::get<NodeKind::Union>(v).variants, path);
            case NodeKind::Kind::Repeat: node = &*std::get<NodeKind::Repeat>(v).child; break;
            case NodeKind::Kind::Subrecord: node = &*std::get<NodeKind::Subrecord>(v).payload; break;
            case NodeKind::Kind::Array: node = &*std::get<NodeKind::Array>(v).element; break;
            case NodeKind::Kind::Compressed: node = &*std::get<NodeKind::Compressed>(v).child; break;
            case NodeKind::Kind::Terminated: node = &*std::get<NodeKind::Terminated>(v).child; break;
            case NodeKind::Kind::Primitive:
            case NodeKind::Kind::Custom:
            case NodeKind::Kind::Reference: return nullptr;
        }
    }
}

}  // namespace orvex::schema
