#pragma once
// Grammar matching: which subrecord node of a record definition each of a record's subrecords
// is, inside which repeats, and which repeats hold fewer iterations than their minimum.
//
// One left-to-right pass with local look-ahead: a choice and an unordered node try their
// children and keep the attempt that made the most progress (subrecords assigned, then the
// cursor); nothing accepted is ever revisited. Attempts share one working state and an undo
// log, so an attempt costs what it does, not the size of the record.
//
// The matcher reads a subrecord's signature and payload only, so stored subrecords and the
// record editor's writable ones match alike.
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "core/record.hpp"
#include "core/writer.hpp"
#include "io/list.hpp"
#include "schema/evaluator.hpp"
#include "schema/node.hpp"
#include "semantic/error.hpp"

namespace orvex::semantic {

// One enclosing repeat: the repeat node's path (borrowed from the package) and the 0-based
// iteration, counted afresh each time the repeat is entered.
struct RepeatScope {
    std::string_view path;
    std::uint32_t occurrence = 0;
    bool operator==(const RepeatScope&) const = default;
};

// A repeat that matched fewer iterations than its minimum.
struct GrammarViolation {
    std::string_view path;  // the repeat node's path
    std::uint32_t minimum = 0;
    std::uint32_t found = 0;
    bool operator==(const GrammarViolation&) const = default;
};

// What a record definition's grammar declares: its subrecord signatures (ascending, unique) and
// whether any selected choice needs a selector field map.
struct GrammarInfo {
    std::vector<schema::SchemaSignature> known_signatures;
    std::vector<std::uint32_t> known_keys;  // the same signatures as sorted little-endian numbers
    bool has_selected_choice = false;
    // The keys again in an open-addressing table (power-of-two size, empty slots ~0), which
    // grammar_info fills; knows() searches known_keys when it is empty.
    std::vector<std::uint64_t> key_slots;
    // Whether the match reads more than the subrecords' signatures: a grammar node has a
    // condition, or a selected choice reads payloads. When it does not, matches of the same
    // signatures are remembered under `memo_id` (unique to each grammar_info result; 0: never).
    bool reads_payloads = true;
    std::uint64_t memo_id = 0;

    bool knows(schema::SchemaSignature s) const noexcept;
};

// Adds the signatures of the subrecord nodes under `node` (not looking into payloads).
void collect_signatures(const schema::SchemaNode& node, std::vector<schema::SchemaSignature>& out);
// The grammar facts of a definition's root.
GrammarInfo grammar_info(const schema::SchemaNode& root);

// A list with an entry per subrecord of a record (a very long record's goes back to the system
// whole when it is freed).
template <class T>
using RecordList = io::List<T>;

struct GrammarMatch {
    RecordList<const schema::SchemaNode*> assignments;     // per subrecord: its subrecord node, or null
    RecordList<std::vector<RepeatScope>> repeat_scopes;    // per subrecord, outermost first (or empty: not asked for)
    std::vector<GrammarViolation> violations;               // in the order found
    std::span<const schema::SchemaSignature> known_signatures;  // ascending
    // The grammar facts the signatures point into, when the match computed them itself (else
    // they belong to the caller's GrammarInfo, which a context keeps).
    std::shared_ptr<const GrammarInfo> own_info;
};

// A subrecord as the matcher sees it.
struct SubrecordRef {
    schema::SchemaSignature signature;
    std::span<const std::uint8_t> bytes;
};

// Matches the subrecords against the grammar under `root`. `info` is grammar_info(root) when
// the caller keeps it (a context does), else it is computed here. Without `repeat_scopes` the
// match leaves its repeat_scopes empty (a caller that needs no field addresses).
[[nodiscard]] SemanticResult<GrammarMatch> interpret(const schema::SchemaNode& root, schema::SchemaSignature record_signature,
                                       std::uint16_t form_version, const core::SubRecordList& subrecords,
                                       const GrammarInfo* info = nullptr, bool repeat_scopes = true);
[[nodiscard]] SemanticResult<GrammarMatch> interpret(const schema::SchemaNode& root, schema::SchemaSignature record_signature,
                                       std::uint16_t form_version,
                                       std::span<const core::WritableSubRecord> subrecords,
                                       const GrammarInfo* info = nullptr);
[[nodiscard]] SemanticResult<GrammarMatch> interpret(const schema::SchemaNode& root, schema::SchemaSignature record_signature,
                                       std::uint16_t form_version, std::span<const SubrecordRef> subrecords,
                                       const GrammarInfo* info = nullptr);

// ---- The selector field map ----

// The integer value of an integer, enumeration or flags primitive at `offset` of `payload`:
// widths 0 to 8 in the type's byte order, sign-extended when signed; wider ones fail with
// "unsupported integer width {}"; past the end "selector field needs {} bytes at offset {},
// payload has {}". None for every other node.
[[nodiscard]] SemanticResult<std::optional<std::int64_t>> numeric_payload_value(const schema::SchemaNode& node,
                                                                  std::span<const std::uint8_t> payload,
                                                                  std::uint64_t offset);

// Reads `node` at `offset` of `payload` as node decoding would lay it out, adding the integer
// values found to `fields` (the subrecord's own entries, which member conditions see). A node
// whose condition does not hold takes no bytes and adds nothing; an optional member that does
// not fit ends its struct there. Returns the node's size when it is known, none where a member
// of unknown size ends the walk.
[[nodiscard]] SemanticResult<std::optional<std::uint64_t>> collect_numeric_payload_fields(
    const schema::SchemaNode& node, std::span<const std::uint8_t> payload, std::uint64_t offset,
    schema::ExpressionFieldMap& fields, schema::SchemaSignature record_signature, std::uint16_t form_version);

}  // namespace orvex::semantic
