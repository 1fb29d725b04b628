#include "semantic/grammar.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <memory>
#include <new>
#include <tuple>

#include <fmt/format.h>

#include "core/thread_scratch.hpp"
#include "io/thread_memory.hpp"
#include "semantic/primitive.hpp"

namespace orvex::semantic {

namespace {

using schema::SchemaNode;
using NodeKind = schema::SchemaNodeKind;

const schema::ExpressionFieldMap kNoFields;

using decode_errors::fail;

// A condition's answer: an evaluation failure is Schema, an integer `int_message`.
[[nodiscard]] SemanticResult<bool> condition_holds(const SchemaNode& node, std::span<const std::uint8_t> payload,
                                     const schema::ExpressionFieldMap& fields, schema::SchemaSignature signature,
                                     std::uint16_t form_version, std::string_view int_message) {
    if (!node.condition) return true;
    schema::ExpressionContext ctx{payload, &fields, signature, form_version};
    auto v = node.condition->evaluate(ctx);
    if (!v) return std::unexpected(SemanticError::from_schema(std::move(v.error())));
    if (!v->is_bool()) return std::unexpected(fail(node.path, std::string(int_message)));
    return v->bool_value;
}

bool is_integer_like(const SchemaNode& node) noexcept {
    const auto* p = node.kind.get_if<NodeKind::Primitive>();
    if (p == nullptr) return false;
    const auto k = p->primitive.kind();
    return k == schema::PrimitiveType::Kind::Integer || k == schema::PrimitiveType::Kind::Enumeration ||
           k == schema::PrimitiveType::Kind::Flags;
}

[[nodiscard]] SemanticResult<std::optional<std::uint64_t>> collect_fields(const SchemaNode& node,
                                                            std::span<const std::uint8_t> payload,
                                                            std::uint64_t offset, schema::ExpressionFieldMap& fields,
                                                            schema::SchemaSignature signature,
                                                            std::uint16_t form_version, bool condition_checked) {
    if (!condition_checked) {
        auto holds = condition_holds(node, payload, fields, signature, form_version,
                                     "field condition did not return a boolean");
        if (!holds) return std::unexpected(std::move(holds.error()));
        if (!*holds) return std::optional<std::uint64_t>(0);
    }
    auto v = numeric_payload_value(node, payload, offset);
    if (!v) return std::unexpected(std::move(v.error()));
    if (*v) fields.insert_or_assign(node.path, **v);

    const std::vector<SchemaNode>* members = nullptr;
    std::optional<std::uint32_t> optional_from;
    if (const auto* s = node.kind.get_if<NodeKind::Struct>()) {
        members = &s->fields;
    } else if (const auto* o = node.kind.get_if<NodeKind::OptionalStruct>()) {
        members = &o->fields;
        optional_from = o->optional_from;
    } else if (node.kind.get_if<NodeKind::Primitive>() != nullptr) {
        return fixed_node_size(node);
    } else {
        return std::optional<std::uint64_t>();
    }

    const std::uint64_t len = payload.size();
    std::uint64_t pos = offset;
    for (std::size_t i = 0; i < members->size(); ++i) {
        const SchemaNode& member = (*members)[i];
        auto holds = condition_holds(member, payload, fields, signature, form_version,
                                     "field condition did not return a boolean");
        if (!holds) return std::unexpected(std::move(holds.error()));
        if (!*holds) continue;  // absent: no bytes, no entry
        if (optional_from && i >= *optional_from) {
            // An optional member that does not fit ends the struct, as in decoding: every later
            // optional member is absent too.
            if (pos >= len) break;
            auto fixed = fixed_node_size(member);
            if (fixed && *fixed > len - pos) break;
        }
        auto size = collect_fields(member, payload, pos, fields, signature, form_version, true);
        if (!size) return std::unexpected(std::move(size.error()));
        if (!*size) return std::optional<std::uint64_t>();
        if (__builtin_add_overflow(pos, **size, &pos)) return std::unexpected(fail(member.path, "numeric field cursor overflowed"));
    }
    return std::optional<std::uint64_t>(pos - offset);
}

struct ScopeLink {
    std::string_view path;
    std::uint32_t occurrence = 0;
    std::int32_t parent = -1;
};

// One step of a match's undo log.
struct MatchUndo {
    enum class Kind : std::uint8_t { Assign, MapSet, Pending } kind = Kind::Assign;
    std::size_t index = 0;                          // Assign
    std::size_t entry = 0;                          // MapSet: the map entry's position
    std::optional<std::int64_t> old;                // MapSet: the value replaced, none for a new key
};

// The working vectors of a match, kept by each thread (core::ThreadScratch), so that matching
// record after record allocates only the result.
struct MatchScratch {
    RecordList<SubrecordRef> refs;
    RecordList<std::int32_t> scope_of;
    RecordList<ScopeLink> arena;
    RecordList<MatchUndo> log;

    // A very long record's vectors are not kept.
    void trim() {
        const std::size_t bytes = refs.capacity() * sizeof(SubrecordRef) + scope_of.capacity() * sizeof(std::int32_t) +
                                  arena.capacity() * sizeof(ScopeLink) + log.capacity() * sizeof(MatchUndo);
        if (bytes > io::thread_memory::kMatchScratch) *this = MatchScratch{};
    }
};

// The working state of one match with its undo log.
class Matcher {
public:
    Matcher(std::span<const SubrecordRef> subs, const GrammarInfo& info, schema::SchemaSignature signature,
            std::uint16_t form_version, MatchScratch& scratch)
        : subs_(subs),
          info_(info),
          signature_(signature),
          form_version_(form_version),
          assign_(subs.size(), nullptr),
          scope_of_(scratch.scope_of),
          arena_(scratch.arena),
          log_(scratch.log) {
        scope_of_.assign(subs.size(), -1);
        arena_.clear();
        log_.clear();
        log_.reserve(subs.size());
    }

    SemanticResult<void> match(const SchemaNode& node);

    GrammarMatch finish(bool repeat_scopes) && {
        GrammarMatch m;
        if (repeat_scopes) m.repeat_scopes.resize(subs_.size());
        for (std::size_t i = 0; repeat_scopes && i < subs_.size(); ++i) {
            if (assign_[i] == nullptr) continue;
            std::size_t depth = 0;
            for (std::int32_t s = scope_of_[i]; s >= 0; s = arena_[std::size_t(s)].parent) ++depth;
            if (depth == 0) continue;
            auto& out = m.repeat_scopes[i];
            out.resize(depth);
            for (std::int32_t s = scope_of_[i]; s >= 0; s = arena_[std::size_t(s)].parent) {
                out[--depth] = RepeatScope{arena_[std::size_t(s)].path, arena_[std::size_t(s)].occurrence};
            }
        }
        m.assignments = std::move(assign_);
        m.violations = std::move(violations_);
        m.known_signatures = info_.known_signatures;
        return m;
    }

private:
    using Undo = MatchUndo;
    struct Checkpoint {
        std::size_t log = 0;
        std::size_t violations = 0;
        std::size_t cursor = 0;
        std::size_t assigned = 0;
        std::int32_t active = -1;
    };
    // The net effect of an attempt, kept while the next one runs.
    struct Change {
        Undo::Kind kind = Undo::Kind::Assign;
        std::size_t index = 0;
        const SchemaNode* node = nullptr;
        std::int32_t scope = -1;
        std::string key;  // MapSet (the map entry itself may go with the rollback)
        std::int64_t value = 0;
    };
    struct Outcome {
        std::vector<Change> changes;
        std::vector<GrammarViolation> violations;
        std::optional<SemanticError> pending;
        std::size_t cursor = 0;
        std::size_t assigned = 0;
        std::int32_t active = -1;
    };

    std::span<const std::uint8_t> payload_at_cursor() const noexcept {
        return cursor_ < subs_.size() ? subs_[cursor_].bytes : std::span<const std::uint8_t>();
    }
    std::pair<std::size_t, std::size_t> progress() const noexcept { return {assigned_, cursor_}; }

    Checkpoint checkpoint() const noexcept {
        return Checkpoint{log_.size(), violations_.size(), cursor_, assigned_, active_};
    }
    void rollback(const Checkpoint& cp) {
        while (log_.size() > cp.log) {
            Undo& u = log_.back();
            switch (u.kind) {
                case Undo::Kind::Assign:
                    assign_[u.index] = nullptr;
                    scope_of_[u.index] = -1;
                    break;
                case Undo::Kind::MapSet:
                    // Steps are undone newest first, so a key this step added is the map's
                    // last entry, and erasing it moves no other.
                    if (u.old) {
                        map_.begin()[u.entry].second = *u.old;
                    } else {
                        map_.erase(map_.begin() + u.entry);
                    }
                    break;
                case Undo::Kind::Pending:
                    pending_.reset();
                    break;
            }
            log_.pop_back();
        }
        violations_.resize(cp.violations);
        cursor_ = cp.cursor;
        assigned_ = cp.assigned;
        active_ = cp.active;
    }
    Outcome save(const Checkpoint& cp) const {
        Outcome o;
        o.changes.reserve(log_.size() - cp.log);
        for (std::size_t k = cp.log; k < log_.size(); ++k) {
            const Undo& u = log_[k];
            Change c;
            c.kind = u.kind;
            if (u.kind == Undo::Kind::Assign) {
                c.index = u.index;
                c.node = assign_[u.index];
                c.scope = scope_of_[u.index];
            } else if (u.kind == Undo::Kind::MapSet) {
                c.key = map_.begin()[u.entry].first;
                c.value = map_.begin()[u.entry].second;
            } else {
                o.pending = pending_;
            }
            o.changes.push_back(std::move(c));
        }
        o.violations.assign(violations_.begin() + std::ptrdiff_t(cp.violations), violations_.end());
        o.cursor = cursor_;
        o.assigned = assigned_;
        o.active = active_;
        return o;
    }
    void apply(Outcome&& o) {
        for (const Change& c : o.changes) {
            switch (c.kind) {
                case Undo::Kind::Assign:
                    assign_[c.index] = c.node;
                    scope_of_[c.index] = c.scope;
                    log(Undo{Undo::Kind::Assign, c.index, {}, {}});
                    break;
                case Undo::Kind::MapSet:
                    set_field(c.key, c.value);
                    break;
                case Undo::Kind::Pending:
                    pending_ = std::move(o.pending);
                    log(Undo{Undo::Kind::Pending, 0, {}, {}});
                    break;
            }
        }
        violations_.insert(violations_.end(), o.violations.begin(), o.violations.end());
        cursor_ = o.cursor;
        assigned_ = o.assigned;
        active_ = o.active;
    }

    void set_field(std::string_view key, std::int64_t value) {
        auto [it, added] = map_.emplace(key, value);
        const auto at = std::size_t(it - map_.begin());
        if (!added) {
            log(Undo{Undo::Kind::MapSet, 0, at, it->second});
            it->second = value;
        } else {
            log(Undo{Undo::Kind::MapSet, 0, at, std::nullopt});
        }
    }

    // Steps are logged only while an attempt is open: nothing rolls back past the outermost
    // checkpoint, so a step taken outside every attempt is final.
    void log(const Undo& u) {
        if (attempts_ != 0) log_.push_back(u);
    }
    // Holds an attempt open for its lifetime.
    class Attempt {
    public:
        explicit Attempt(Matcher& m) noexcept : m_(m) { ++m_.attempts_; }
        ~Attempt() { --m_.attempts_; }
        Attempt(const Attempt&) = delete;
        Attempt& operator=(const Attempt&) = delete;

    private:
        Matcher& m_;
    };

    // Subrecord i becomes `node`; its numeric entries join the selector map (an error is kept
    // until a selector needs the map: the lowest failing subrecord's error wins).
    void assign(std::size_t i, const SchemaNode& node) {
        assign_[i] = &node;
        scope_of_[i] = active_;
        log(Undo{Undo::Kind::Assign, i, {}, {}});
        cursor_ = i + 1;
        ++assigned_;
        if (info_.has_selected_choice && !pending_) add_selector_fields(i, node);
    }

    // The selector map's part of assign (out of line: most grammars have no selected choice).
    [[gnu::noinline]] void add_selector_fields(std::size_t i, const SchemaNode& node) {
        const auto* sub = node.kind.get_if<NodeKind::Subrecord>();
        const SchemaNode& payload_node = *sub->payload;
        const auto bytes = subs_[i].bytes;
        local_.clear();
        auto r = collect_fields(payload_node, bytes, 0, local_, signature_, form_version_, false);
        if (!r) {
            pending_ = std::move(r.error());
            log(Undo{Undo::Kind::Pending, 0, {}, {}});
            return;
        }
        std::optional<std::int64_t> own;
        if (is_integer_like(payload_node)) {
            if (auto it = local_.find(payload_node.path); it != local_.end()) own = it->second;
        }
        for (const auto& [key, value] : local_) set_field(key, value);
        if (own) set_field(node.path, *own);
    }

    [[nodiscard]] SemanticResult<void> match_subrecord(const SchemaNode& node, const NodeKind::Subrecord& sub) {
        const std::size_t n = subs_.size();
        if (info_.known_signatures.empty()) {
            cursor_ = n;
            return {};
        }
        std::size_t i = cursor_;
        // The node's own signature is known: the common case needs no look-up.
        while (i < n && subs_[i].signature.as_u32() != sub.signature.as_u32() && !info_.knows(subs_[i].signature)) ++i;
        cursor_ = i;
        if (i < n && subs_[i].signature.as_u32() == sub.signature.as_u32()) assign(i, node);
        return {};
    }

    [[gnu::noinline]] SemanticResult<void> match_choice(const std::vector<SchemaNode>& alternatives) {
        const Checkpoint cp = checkpoint();
        auto best = progress();
        std::optional<Outcome> kept;
        const Attempt attempt(*this);
        for (std::size_t k = 0; k < alternatives.size(); ++k) {
            if (auto r = match(alternatives[k]); !r) return r;
            if (progress() > best) {
                if (k + 1 == alternatives.size()) return {};  // the last attempt wins as it stands
                best = progress();
                kept = save(cp);
            }
            rollback(cp);
        }
        if (kept) apply(std::move(*kept));
        return {};
    }

    [[gnu::noinline]] SemanticResult<void> match_unordered(const std::vector<SchemaNode>& children) {
        std::vector<bool> used(children.size(), false);
        for (;;) {
            const Checkpoint cp = checkpoint();
            const Attempt attempt(*this);
            std::optional<std::size_t> chosen;
            std::pair<std::size_t, std::size_t> best{};
            std::optional<Outcome> kept;
            for (std::size_t k = 0; k < children.size(); ++k) {
                if (used[k]) continue;
                if (auto r = match(children[k]); !r) return r;
                if (assigned_ != cp.assigned && (!chosen || progress() > best)) {
                    chosen = k;
                    best = progress();
                    kept = save(cp);
                }
                rollback(cp);
            }
            if (!chosen) return {};
            used[*chosen] = true;
            apply(std::move(*kept));
        }
    }

    [[gnu::noinline]] SemanticResult<void> match_repeat(const SchemaNode& node, const NodeKind::Repeat& rep) {
        std::uint32_t i = 0;
        while (!rep.maximum || i < *rep.maximum) {
            const Checkpoint cp = checkpoint();
            arena_.push_back(ScopeLink{node.path, i, active_});
            active_ = std::int32_t(arena_.size() - 1);
            {
                const Attempt attempt(*this);
                if (auto r = match(*rep.child); !r) return r;
            }
            if (assigned_ == cp.assigned) {
                rollback(cp);
                break;
            }
            active_ = arena_[std::size_t(active_)].parent;
            ++i;
        }
        if (i < rep.minimum) violations_.push_back(GrammarViolation{node.path, rep.minimum, i});
        return {};
    }

    [[gnu::noinline]] SemanticResult<void> match_selected(const SchemaNode& node, const NodeKind::SelectedChoice& sel) {
        if (pending_) return std::unexpected(*pending_);
        if (const auto* cb = sel.selector.callback()) {
            return std::unexpected(SemanticError::handler_failed(
                cb->callback_id, fmt::format("ordered choice {} retained a non-declarative selector", node.path)));
        }
        schema::ExpressionContext ctx{payload_at_cursor(), &map_, signature_, form_version_};
        auto v = sel.selector.expression()->evaluate(ctx);
        if (!v) return std::unexpected(SemanticError::from_schema(std::move(v.error())));
        if (v->is_bool()) return std::unexpected(fail(node.path, "ordered choice selector returned a boolean"));
        const std::int64_t index = v->int_value;
        if (index < 0) return std::unexpected(fail(node.path, fmt::format("ordered choice selected negative alternative {}", index)));
        if (std::uint64_t(index) >= sel.alternatives.size()) {
            return std::unexpected(fail(node.path, fmt::format("ordered choice alternative {} does not exist", index)));
        }
        return match(sel.alternatives[std::size_t(index)]);
    }

    std::span<const SubrecordRef> subs_;
    const GrammarInfo& info_;
    schema::SchemaSignature signature_;
    std::uint16_t form_version_;

    RecordList<const SchemaNode*> assign_;
    RecordList<std::int32_t>& scope_of_;  // per subrecord: its innermost scope link, -1 for none
    RecordList<ScopeLink>& arena_;        // scope links, only ever appended
    std::int32_t active_ = -1;
    std::vector<GrammarViolation> violations_;
    std::size_t cursor_ = 0;
    std::size_t assigned_ = 0;

    schema::ExpressionFieldMap map_;    // the selector field map of the current state
    schema::ExpressionFieldMap local_;  // scratch: one subrecord's entries
    std::optional<SemanticError> pending_;
    RecordList<Undo>& log_;
    std::uint32_t attempts_ = 0;  // attempts open
};

SemanticResult<void> Matcher::match(const SchemaNode& node) {
    if (node.condition) {
        auto holds = condition_holds(node, payload_at_cursor(), kNoFields, signature_, form_version_,
                                     "grammar condition did not return a boolean");
        if (!holds) return std::unexpected(std::move(holds.error()));
        if (!*holds) return {};
    }
    switch (node.kind.kind()) {
        case NodeKind::Kind::Sequence:
            for (const auto& child : node.kind.get_if<NodeKind::Sequence>()->children) {
                if (auto r = match(child); !r) return r;
            }
            return {};
        case NodeKind::Kind::Unordered:
            return match_unordered(node.kind.get_if<NodeKind::Unordered>()->children);
        case NodeKind::Kind::Choice:
            return match_choice(node.kind.get_if<NodeKind::Choice>()->alternatives);
        case NodeKind::Kind::SelectedChoice:
            return match_selected(node, *node.kind.get_if<NodeKind::SelectedChoice>());
        case NodeKind::Kind::Repeat:
            return match_repeat(node, *node.kind.get_if<NodeKind::Repeat>());
        case NodeKind::Kind::Subrecord:
            return match_subrecord(node, *node.kind.get_if<NodeKind::Subrecord>());
        default:
            return {};
    }
}

void walk_signatures(const SchemaNode& node, std::vector<schema::SchemaSignature>& out, bool& selected) {
    const auto all = [&](const std::vector<SchemaNode>& nodes) {
        for (const auto& n : nodes) walk_signatures(n, out, selected);
    };
    std::visit(
        [&](const auto& k) {
            using T = std::decay_t<decltype(k)>;
            if constexpr (std::is_same_v<T, NodeKind::Sequence> || std::is_same_v<T, NodeKind::Unordered>) {
                all(k.children);
            } else if constexpr (std::is_same_v<T, NodeKind::Choice>) {
                all(k.alternatives);
            } else if constexpr (std::is_same_v<T, NodeKind::SelectedChoice>) {
                selected = true;
                all(k.alternatives);
            } else if constexpr (std::is_same_v<T, NodeKind::Repeat> || std::is_same_v<T, NodeKind::Compressed> ||
                                 std::is_same_v<T, NodeKind::Terminated>) {
                walk_signatures(*k.child, out, selected);
            } else if constexpr (std::is_same_v<T, NodeKind::Subrecord>) {
                out.push_back(k.signature);
            } else if constexpr (std::is_same_v<T, NodeKind::Struct> || std::is_same_v<T, NodeKind::OptionalStruct>) {
                all(k.fields);
            } else if constexpr (std::is_same_v<T, NodeKind::Array>) {
                walk_signatures(*k.element, out, selected);
            } else if constexpr (std::is_same_v<T, NodeKind::Union>) {
                all(k.variants);
            }
        },
        node.kind.value);
}

// Whether matching `node` evaluates a condition or a selector (anything but signatures).
bool grammar_reads_payloads(const SchemaNode& node) {
    if (node.condition) return true;
    const auto any = [](const std::vector<SchemaNode>& nodes) {
        return std::any_of(nodes.begin(), nodes.end(), [](const SchemaNode& n) { return grammar_reads_payloads(n); });
    };
    switch (node.kind.kind()) {
        case NodeKind::Kind::Sequence: return any(node.kind.get_if<NodeKind::Sequence>()->children);
        case NodeKind::Kind::Unordered: return any(node.kind.get_if<NodeKind::Unordered>()->children);
        case NodeKind::Kind::Choice: return any(node.kind.get_if<NodeKind::Choice>()->alternatives);
        case NodeKind::Kind::SelectedChoice: return true;
        case NodeKind::Kind::Repeat: return grammar_reads_payloads(*node.kind.get_if<NodeKind::Repeat>()->child);
        default: return false;
    }
}

// Records of one type mostly repeat a few subrecord orders, and a grammar that reads only
// signatures matches the same order the same way: each thread remembers recent matches by
// grammar and signatures (direct-mapped, bounded in entries, in subrecords per entry, and in the
// memory the entries' lists take in all).
class MatchMemo {
public:
    static constexpr std::size_t kEntries = 256;
    static constexpr std::size_t kMaxSubrecords = 128;

    struct Entry {
        std::uint64_t memo_id = 0;  // 0: empty
        const SchemaNode* root = nullptr;
        bool repeat_scopes = false;
        std::vector<std::uint32_t> signatures;
        RecordList<const SchemaNode*> assignments;
        RecordList<std::vector<RepeatScope>> scopes;  // the first `scope_count` are the match's
        std::size_t scope_count = 0;
        std::vector<GrammarViolation> violations;
    };

    static std::size_t slot(std::uint64_t memo_id, std::span<const SubrecordRef> subs) noexcept {
        std::uint64_t h = memo_id * 0x9E3779B97F4A7C15ULL;
        for (const SubrecordRef& s : subs) h = (h ^ s.signature.as_u32()) * 0x100000001B3ULL;
        return std::size_t(h ^ (h >> 29)) & (kEntries - 1);
    }
    Entry* find(std::size_t at, std::uint64_t memo_id, const SchemaNode& root, bool repeat_scopes,
                std::span<const SubrecordRef> subs) noexcept {
        Entry& e = entries_[at];
        if (e.memo_id != memo_id || e.root != &root || e.repeat_scopes != repeat_scopes ||
            e.signatures.size() != subs.size()) {
            return nullptr;
        }
        for (std::size_t i = 0; i < subs.size(); ++i) {
            if (e.signatures[i] != subs[i].signature.as_u32()) return nullptr;
        }
        return &e;
    }
    // Remembers the match in slot `at`. The entry's lists take the match's in the room they
    // already have where it is enough (once each slot has held its longest match, remembering
    // takes no memory), and the entry answers only once they all have: when memory runs out on
    // the way (std::bad_alloc), the slot is left empty.
    void keep(std::size_t at, std::uint64_t memo_id, const SchemaNode& root, bool repeat_scopes,
              std::span<const SubrecordRef> subs, const GrammarMatch& m) {
        Entry& e = entries_[at];
        e.memo_id = 0;
        struct Count {
            std::size_t& held;
            const Entry& e;
            std::size_t had;
            ~Count() { held = held - had + heap_bytes(e); }
        } count{held_, e, heap_bytes(e)};
        e.signatures.resize(subs.size());
        for (std::size_t i = 0; i < subs.size(); ++i) e.signatures[i] = subs[i].signature.as_u32();
        e.assignments.assign(m.assignments.begin(), m.assignments.end());
        // Lists of scopes past the match's keep their room for the next.
        if (e.scopes.size() < m.repeat_scopes.size()) e.scopes.resize(m.repeat_scopes.size());
        for (std::size_t i = 0; i < m.repeat_scopes.size(); ++i)
            e.scopes[i].assign(m.repeat_scopes[i].begin(), m.repeat_scopes[i].end());
        e.scope_count = m.repeat_scopes.size();
        e.violations.assign(m.violations.begin(), m.violations.end());
        if (held_ - count.had + heap_bytes(e) > kHeldUpTo) {
            e = Entry{};  // over the budget: the slot gives its memory back
            return;
        }
        e.root = &root;
        e.repeat_scopes = repeat_scopes;
        e.memo_id = memo_id;
    }

private:
    // The memory an entry's lists take from the heap, each allocation's header counted.
    static std::size_t heap_bytes(const Entry& e) noexcept {
        const auto block = [](const auto& list) -> std::size_t {
            return list.capacity() == 0 ? 0 : list.capacity() * sizeof(list[0]) + 16;
        };
        std::size_t n = block(e.signatures) + block(e.assignments) + block(e.scopes) + block(e.violations);
        for (const auto& s : e.scopes) n += block(s);
        return n;
    }
    static constexpr std::size_t kHeldUpTo = io::thread_memory::kMatchMemo - sizeof(std::array<Entry, kEntries>);

    std::array<Entry, kEntries> entries_;
    std::size_t held_ = 0;  // heap bytes of the entries' lists
};

[[nodiscard]] SemanticResult<GrammarMatch> match_with(const SchemaNode& root, schema::SchemaSignature record_signature,
                                        std::uint16_t form_version, std::span<const SubrecordRef> subrecords,
                                        const GrammarInfo* info, MatchScratch& scratch, bool repeat_scopes) {
    std::shared_ptr<const GrammarInfo> own;
    if (info == nullptr) {
        own = std::make_shared<const GrammarInfo>(grammar_info(root));
        info = own.get();
    }
    const bool memo = own == nullptr && info->memo_id != 0 && !info->reads_payloads &&
                      subrecords.size() <= MatchMemo::kMaxSubrecords;
    MatchMemo* memos = memo ? &io::thread_memory::ThreadLocal<MatchMemo>::get() : nullptr;
    std::size_t at = 0;
    if (memo) {
        at = MatchMemo::slot(info->memo_id, subrecords);
        if (const MatchMemo::Entry* e = memos->find(at, info->memo_id, root, repeat_scopes, subrecords)) {
            GrammarMatch out;
            out.assignments = e->assignments;
            out.repeat_scopes.assign(e->scopes.begin(), e->scopes.begin() + std::ptrdiff_t(e->scope_count));
            out.violations = e->violations;
            out.known_signatures = info->known_signatures;
            return out;
        }
    }
    Matcher m(subrecords, *info, record_signature, form_version, scratch);
    if (auto r = m.match(root); !r) return std::unexpected(std::move(r.error()));
    GrammarMatch out = std::move(m).finish(repeat_scopes);
    out.own_info = std::move(own);
    if (memo) {
        try {
            memos->keep(at, info->memo_id, root, repeat_scopes, subrecords, out);
        } catch (const std::bad_alloc&) {
            // Not remembered: the match itself stands.
        }
    }
    return out;
}

template <class Subs>
[[nodiscard]] SemanticResult<GrammarMatch> interpret_list(const SchemaNode& root, schema::SchemaSignature signature,
                                            std::uint16_t form_version, const Subs& subs, const GrammarInfo* info,
                                            bool repeat_scopes) {
    core::ThreadScratch<MatchScratch> lease;
    RecordList<SubrecordRef>& refs = (*lease).refs;
    refs.clear();
    refs.reserve(subs.size());
    for (std::size_t i = 0; i < subs.size(); ++i) {
        if constexpr (std::is_same_v<Subs, core::SubRecordList>) {
            const core::SubRecord s = subs[i];
            refs.push_back(SubrecordRef{s.signature(), s.as_bytes()});
        } else {
            refs.push_back(SubrecordRef{subs[i].signature, subs[i].data});
        }
    }
    return match_with(root, signature, form_version, std::span<const SubrecordRef>(refs), info, *lease, repeat_scopes);
}

}  // namespace

namespace {
std::size_t key_slot(std::uint32_t key, std::size_t mask) noexcept {
    return static_cast<std::size_t>((std::uint64_t(key) * 0x9E3779B97F4A7C15ULL) >> 40) & mask;
}
}  // namespace

bool GrammarInfo::knows(schema::SchemaSignature s) const noexcept {
    const std::uint32_t key = s.as_u32();
    if (key_slots.empty()) return std::binary_search(known_keys.begin(), known_keys.end(), key);
    const std::size_t mask = key_slots.size() - 1;
    for (std::size_t i = key_slot(key, mask);; i = (i + 1) & mask) {
        if (key_slots[i] == key) return true;
        if (key_slots[i] == ~std::uint64_t(0)) return false;
    }
}

void collect_signatures(const SchemaNode& node, std::vector<schema::SchemaSignature>& out) {
    bool selected = false;
    walk_signatures(node, out, selected);
}

GrammarInfo grammar_info(const SchemaNode& root) {
    GrammarInfo info;
    walk_signatures(root, info.known_signatures, info.has_selected_choice);
    std::sort(info.known_signatures.begin(), info.known_signatures.end());
    info.known_signatures.erase(std::unique(info.known_signatures.begin(), info.known_signatures.end()),
                                info.known_signatures.end());
    info.known_keys.reserve(info.known_signatures.size());
    for (auto sig : info.known_signatures) info.known_keys.push_back(sig.as_u32());
    std::sort(info.known_keys.begin(), info.known_keys.end());
    std::size_t size = 8;
    while (size < 2 * info.known_keys.size()) size *= 2;
    info.key_slots.assign(size, ~std::uint64_t(0));
    for (const std::uint32_t key : info.known_keys) {
        std::size_t i = key_slot(key, size - 1);
        while (info.key_slots[i] != ~std::uint64_t(0)) i = (i + 1) & (size - 1);
        info.key_slots[i] = key;
    }
    info.reads_payloads = info.has_selected_choice || grammar_reads_payloads(root);
    static std::atomic<std::uint64_t> next_memo_id{1};
    info.memo_id = next_memo_id.fetch_add(1, std::memory_order_relaxed);
    return info;
}

SemanticResult<GrammarMatch> interpret(const SchemaNode& root, schema::SchemaSignature record_signature,
                                       std::uint16_t form_version, std::span<const SubrecordRef> subrecords,
                                       const GrammarInfo* info) {
    core::ThreadScratch<MatchScratch> lease;
    return match_with(root, record_signature, form_version, subrecords, info, *lease, true);
}

SemanticResult<GrammarMatch> interpret(const SchemaNode& root, schema::SchemaSignature record_signature,
                                       std::uint16_t form_version, const core::SubRecordList& subrecords,
                                       const GrammarInfo* info, bool repeat_scopes) {
    return interpret_list(root, record_signature, form_version, subrecords, info, repeat_scopes);
}

SemanticResult<GrammarMatch> interpret(const SchemaNode& root, schema::SchemaSignature record_signature,
                                       std::uint16_t form_version,
                                       std::span<const core::WritableSubRecord> subrecords, const GrammarInfo* info) {
    return interpret_list(root, record_signature, form_version, subrecords, info, true);
}

SemanticResult<std::optional<std::int64_t>> numeric_payload_value(const SchemaNode& node,
                                                                  std::span<const std::uint8_t> payload,
                                                                  std::uint64_t offset) {
    const auto* p = node.kind.get_if<NodeKind::Primitive>();
    if (p == nullptr) return std::optional<std::int64_t>();
    const schema::IntegerType* integer = nullptr;
    namespace prim = schema::primitive;
    if (const auto* i = std::get_if<prim::Integer>(&p->primitive.value)) {
        integer = &i->integer;
    } else if (const auto* e = std::get_if<prim::Enumeration>(&p->primitive.value)) {
        integer = &e->integer;
    } else if (const auto* f = std::get_if<prim::Flags>(&p->primitive.value)) {
        integer = &f->integer;
    } else {
        return std::optional<std::int64_t>();
    }
    const std::uint8_t w = integer->width;
    if (w > 8) return std::unexpected(integer_width_error(node.path, w));
    std::uint64_t end = 0;
    if (__builtin_add_overflow(offset, std::uint64_t(w), &end)) end = UINT64_MAX;
    if (end > payload.size()) {
        return std::unexpected(fail(node.path, fmt::format("selector field needs {} bytes at offset {}, payload has {}",
                                                           w, offset, payload.size())));
    }
    const std::uint64_t raw = load_unsigned(payload.subspan(std::size_t(offset)), w, integer->byte_order);
    return std::optional<std::int64_t>(integer->is_signed ? sign_extend(raw, w) : std::int64_t(raw));
}

SemanticResult<std::optional<std::uint64_t>> collect_numeric_payload_fields(
    const SchemaNode& node, std::span<const std::uint8_t> payload, std::uint64_t offset,
    schema::ExpressionFieldMap& fields, schema::SchemaSignature record_signature, std::uint16_t form_version) {
    return collect_fields(node, payload, offset, fields, record_signature, form_version, false);
}

}  // namespace orvex::semantic
