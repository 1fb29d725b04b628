#pragma once
// The subrecords a grammar match assigns, walked in file order: each with its index in the
// record, the subrecord node it is assigned, its occurrence (how many subrecords before it are
// assigned the same node) and its repeat scopes. Every question the editor asks of a match is a
// walk over these:
//
//   for (const Assignment& a : assignments(match)) ...             // every assigned subrecord
//   for (const Assignment& a : assignments(match, path)) ...       // those of one node
//   auto i = index_of_occurrence(match, path, 2);                  // none when there are fewer
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "schema/node.hpp"
#include "semantic/error.hpp"
#include "semantic/grammar.hpp"

namespace orvex::edit {

// One repetition of a repeat, named by the repeat scopes that lead to it, outermost first: the
// last is the repetition itself, the others those it lies in (an inner repeat counts its
// repetitions afresh in each outer one). Empty: no repetition, the whole record.
using ScopeChain = std::span<const semantic::RepeatScope>;

// Whether a subrecord with these enclosing scopes lies in the repetition.
[[nodiscard]] bool holds_scope(std::span<const semantic::RepeatScope> scopes, ScopeChain scope) noexcept;

struct Assignment {
    std::size_t index = 0;
    const schema::SchemaNode* node = nullptr;
    std::uint64_t occurrence = 0;
    std::span<const semantic::RepeatScope> scopes;
};

// A walk over the assigned subrecords of a match, all of them or those of the node with one path.
class AssignmentWalk {
public:
    class iterator {
    public:
        using value_type = Assignment;
        using difference_type = std::ptrdiff_t;
        const Assignment& operator*() const noexcept { return current_; }
        const Assignment* operator->() const noexcept { return &current_; }
        iterator& operator++();
        bool operator==(const iterator& other) const noexcept { return next_ == other.next_; }

    private:
        friend class AssignmentWalk;
        iterator(const AssignmentWalk* walk, std::size_t from);
        void settle();

        const AssignmentWalk* walk_;
        std::size_t next_;  // the index after the current one; past the end for end()
        Assignment current_;
        std::uint64_t matched_ = 0;  // the subrecords passed, walking one node's
        std::vector<std::pair<const schema::SchemaNode*, std::uint64_t>> seen_;  // occurrences, walking all
    };

    [[nodiscard]] iterator begin() const { return iterator(this, 0); }
    [[nodiscard]] iterator end() const { return iterator(this, kEnd); }

private:
    friend AssignmentWalk assignments(const semantic::GrammarMatch&);
    friend AssignmentWalk assignments(const semantic::GrammarMatch&, std::string_view);
    AssignmentWalk(const semantic::GrammarMatch& match, std::optional<std::string_view> path) noexcept
        : match_(&match), path_(path) {}
    static constexpr std::size_t kEnd = static_cast<std::size_t>(-1);

    const semantic::GrammarMatch* match_;
    std::optional<std::string_view> path_;
};

// Every assigned subrecord of the match.
[[nodiscard]] AssignmentWalk assignments(const semantic::GrammarMatch& match);
// The subrecords assigned the node with exactly this path.
[[nodiscard]] AssignmentWalk assignments(const semantic::GrammarMatch& match, std::string_view path);

// The index of occurrence `occurrence` of the node with the path, or none.
[[nodiscard]] std::optional<std::size_t> index_of_occurrence(const semantic::GrammarMatch& match, std::string_view path,
                                                             std::uint64_t occurrence);
// How many subrecords are assigned the node with the path.
[[nodiscard]] std::uint64_t occurrence_count(const semantic::GrammarMatch& match, std::string_view path);
// How many subrecords before `index` are assigned the node with the path: the occurrence a new
// subrecord of that node takes at `index`.
[[nodiscard]] std::uint64_t occurrences_before(const semantic::GrammarMatch& match, std::string_view path,
                                               std::size_t index);

// The nodes of kind subrecord reached from `root` through structural nodes, in schema order.
[[nodiscard]] std::vector<const schema::SchemaNode*> top_level_subrecords(const schema::SchemaNode& root);
// The place of the node in such a list (nodes compare by id), or none.
[[nodiscard]] std::optional<std::size_t> rank_in(std::span<const schema::SchemaNode* const> order,
                                                 const schema::SchemaNode& node) noexcept;

// The most subrecords a record's grammar can assign the subrecord node `node` (compared by id)
// below `root`: one, times the maximum of every repeat it lies in; none (no limit) when a repeat
// around it has no maximum or the node is not below `root`.
[[nodiscard]] std::optional<std::uint64_t> occurrence_limit(const schema::SchemaNode& root,
                                                            const schema::SchemaNode& node);

// Where a new subrecord of the node with `path` and `rank` in `order` goes: after the last
// subrecord of its node, else before the first subrecord whose node comes later in `order` (the
// top-level subrecord nodes of the record, or of the repeated sequence, in schema order). Inside
// a repetition only its subrecords count, and with none placed after it the new one closes the
// repetition (EncodeFailed "repeat scope has no assigned subrecords" when it has none); in the
// whole record it closes the record.
[[nodiscard]] semantic::SemanticResult<std::size_t> insertion_index(const semantic::GrammarMatch& match,
                                                                    std::span<const schema::SchemaNode* const> order,
                                                                    std::size_t rank, std::string_view path,
                                                                    ScopeChain scope, std::size_t record_size);

}  // namespace orvex::edit
