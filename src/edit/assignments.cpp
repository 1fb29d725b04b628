/*
 * Relates a grammar match to the schema. For each subrecord index, a match holds the assigned
 * schema node (or null) and its repeat scopes, and AssignmentWalk's iterator turns this into
 * Assignment entries numbered per node, or per path when a path is given. The occurrence lookups
 * and insertion_index are built on that walk, with insertion_index keeping schema order inside a
 * repeat scope. The remaining helpers read only the schema: subrecord nodes in top-level order, a
 * node's rank in such an order, and the most occurrences its enclosing repeats allow.
 */
#include "edit/assignments.hpp"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

namespace orvex::edit {

namespace {

using schema::SchemaNode;
using NodeKind = schema::SchemaNodeKind;

// Collects subrecord nodes in schema order through sequences, unordered groups, choices and
// repeats. It does not descend into a subrecord, and other kinds add nothing.
void collect_top_level(const SchemaNode& node, std::vector<const SchemaNode*>& out) {
    switch (node.kind.kind()) {
        case NodeKind::Kind::Sequence:
            for (const auto& c : node.kind.get_if<NodeKind::Sequence>()->children) collect_top_level(c, out);
            break;
        case NodeKind::Kind::Unordered:
            for (const auto& c : node.kind.get_if<NodeKind::Unordered>()->children) collect_top_level(c, out);
            break;
        case NodeKind::Kind::Choice:
            for (const auto& c : node.kind.get_if<NodeKind::Choice>()->alternatives) collect_top_level(c, out);
            break;
        case NodeKind::Kind::SelectedChoice:
            for (const auto& c : node.kind.get_if<NodeKind::SelectedChoice>()->alternatives) collect_top_level(c, out);
            break;
        case NodeKind::Kind::Repeat:
            collect_top_level(*node.kind.get_if<NodeKind::Repeat>()->child, out);
            break;
        case NodeKind::Kind::Subrecord:
            out.push_back(&node);
            break;
        default:
            break;
    }
}

// The limit of `node` below `at` (see occurrence_limit), and whether the node is there at all.
struct OccurrenceLimit {
    bool found = false;
    std::optional<std::uint64_t> most;
};

// Returns the first place node appears under at, searching children in order; each enclosing
// repeat multiplies the limit by its maximum. Example: a repeat of at most 3 holding a repeat of
// at most 4 holding the node gives 12. A repeat with no maximum makes the limit unbounded.
OccurrenceLimit limit_below(const SchemaNode& at, const SchemaNode& node) {
    if (at.id == node.id) return {true, 1};
    const auto first_of = [&](const std::vector<SchemaNode>& nodes) {
        for (const auto& c : nodes) {
            if (OccurrenceLimit l = limit_below(c, node); l.found) return l;
        }
        return OccurrenceLimit{};
    };
    switch (at.kind.kind()) {
        case NodeKind::Kind::Sequence: return first_of(at.kind.get_if<NodeKind::Sequence>()->children);
        case NodeKind::Kind::Unordered: return first_of(at.kind.get_if<NodeKind::Unordered>()->children);
        case NodeKind::Kind::Choice: return first_of(at.kind.get_if<NodeKind::Choice>()->alternatives);
        case NodeKind::Kind::SelectedChoice: return first_of(at.kind.get_if<NodeKind::SelectedChoice>()->alternatives);
        case NodeKind::Kind::Repeat: {
            const auto* repeat = at.kind.get_if<NodeKind::Repeat>();
            OccurrenceLimit l = limit_below(*repeat->child, node);
            // A node that is not found, or that is already unbounded below, passes through
            // unchanged.
            if (!l.found || !l.most) return l;
            if (!repeat->maximum) return {true, std::nullopt};
            const std::uint64_t times = *repeat->maximum;
            // A product past 64 bits is no limit: no record comes near it.
            if (times != 0 && *l.most > std::numeric_limits<std::uint64_t>::max() / times) return {true, std::nullopt};
            return {true, *l.most * times};
        }
        default: return {};
    }
}

}  // namespace

// True when scope is a prefix of scopes. An empty scope holds for every assignment.
bool holds_scope(std::span<const semantic::RepeatScope> scopes, ScopeChain scope) noexcept {
    return scopes.size() >= scope.size() && std::equal(scope.begin(), scope.end(), scopes.begin());
}

// ---- The walk ----

AssignmentWalk::iterator::iterator(const AssignmentWalk* walk, std::size_t from) : walk_(walk), next_(from) {
    if (next_ != kEnd) settle();
}

// next_ already points past the current entry, so settling from it finds the next one.
AssignmentWalk::iterator& AssignmentWalk::iterator::operator++() {
    settle();
    return *this;
}

// Moves to the next assigned, non-null subrecord at or after next_ that has the walk's path, if
// there is one. It numbers that subrecord and leaves next_ one past it; when none is left, next_
// becomes kEnd. Occurrences count from 0 in walk order.
void AssignmentWalk::iterator::settle() {
    const auto& assigned = walk_->match_->assignments;
    for (; next_ < assigned.size(); ++next_) {
        const SchemaNode* node = assigned[next_];
        if (node == nullptr || (walk_->path_ && node->path != *walk_->path_)) continue;
        std::uint64_t occurrence = 0;
        if (walk_->path_) {
            occurrence = matched_++;  // one node: its subrecords count one after the other
        } else {
            // Without a path, occurrences are counted per schema node in seen_, which is searched
            // linearly.
            auto seen = std::find_if(seen_.begin(), seen_.end(), [&](const auto& e) { return e.first == node; });
            if (seen == seen_.end()) seen = seen_.insert(seen_.end(), {node, 0});
            occurrence = seen->second++;
        }
        const auto& scopes = walk_->match_->repeat_scopes;
        // An index past repeat_scopes gets an empty scope span.
        current_ = Assignment{next_, node, occurrence,
                              next_ < scopes.size() ? std::span<const semantic::RepeatScope>(scopes[next_])
                                                    : std::span<const semantic::RepeatScope>()};
        ++next_;
        return;
    }
    next_ = kEnd;
}

AssignmentWalk assignments(const semantic::GrammarMatch& match) { return AssignmentWalk(match, std::nullopt); }

AssignmentWalk assignments(const semantic::GrammarMatch& match, std::string_view path) {
    return AssignmentWalk(match, path);
}

// ---- Questions ----

std::optional<std::size_t> index_of_occurrence(const semantic::GrammarMatch& match, std::string_view path,
                                               std::uint64_t occurrence) {
    for (const Assignment& a : assignments(match, path)) {
        if (a.occurrence == occurrence) return a.index;
    }
    return std::nullopt;
}

std::uint64_t occurrence_count(const semantic::GrammarMatch& match, std::string_view path) {
    std::uint64_t n = 0;
    for ([[maybe_unused]] const Assignment& a : assignments(match, path)) ++n;
    return n;
}

std::uint64_t occurrences_before(const semantic::GrammarMatch& match, std::string_view path, std::size_t index) {
    std::uint64_t n = 0;
    for (const Assignment& a : assignments(match, path)) {
        // The walk reaches indices in ascending order, so the first one at or past index ends the
        // count.
        if (a.index >= index) break;
        ++n;
    }
    return n;
}

std::vector<const SchemaNode*> top_level_subrecords(const SchemaNode& root) {
    std::vector<const SchemaNode*> out;
    collect_top_level(root, out);
    return out;
}

// Nodes are compared by id, not by address.
std::optional<std::size_t> rank_in(std::span<const SchemaNode* const> order, const SchemaNode& node) noexcept {
    for (std::size_t k = 0; k < order.size(); ++k) {
        if (order[k]->id == node.id) return k;
    }
    return std::nullopt;
}

// Empty when the node is unbounded or not found under root.
std::optional<std::uint64_t> occurrence_limit(const SchemaNode& root, const SchemaNode& node) {
    return limit_below(root, node).most;
}

// Places a new subrecord of path, with the given rank in order, among the subrecords of scope. It
// goes just after the path's last existing one, or otherwise before the first later-ranked one, or
// else at the end of the scope's run. Example: order A, B, C, with rank 1 for B, and a scope
// holding A at 3 and C at 4 gives 4; with B at 4 and C at 5 it gives 5.
semantic::SemanticResult<std::size_t> insertion_index(const semantic::GrammarMatch& match,
                                                      std::span<const SchemaNode* const> order, std::size_t rank,
                                                      std::string_view path, ScopeChain scope, std::size_t record_size) {
    std::optional<std::size_t> first;  // the repetition's first subrecord
    std::optional<std::size_t> after;  // just after the last subrecord of the node
    for (const Assignment& a : assignments(match)) {
        if (!holds_scope(a.scopes, scope)) continue;
        if (!first) first = a.index;
        if (a.node->path == path) {
            after = a.index + 1;
            continue;
        }
        const auto k = rank_in(order, *a.node);
        // Subrecords whose node is not in order are stepped over.
        if (k && *k > rank) return after ? *after : a.index;
    }
    if (after) return *after;
    // Unscoped, with no later-ranked subrecord and no existing one of the path, the subrecord is
    // appended at the record's end.
    if (scope.empty()) return record_size;
    if (!first) {
        return std::unexpected(semantic::SemanticError::encode_failed(std::string(path), "repeat scope has no assigned subrecords"));
    }
    // The repetition's subrecords follow each other from its first one.
    const auto& scopes = match.repeat_scopes;
    const std::size_t n = std::min(match.assignments.size(), scopes.size());
    // Scans forward from the first scoped subrecord while the repeat scopes still hold the scope,
    // bounded by both the assignment count and the scope count.
    std::size_t end = *first;
    while (end < n && holds_scope(scopes[end], scope)) ++end;
    return end;
}

}  // namespace orvex::edit
