#pragma once
// The after-set passes ("def.after_set" bindings), run by every edit.
//
// The value pass runs before anything changes, over the new value of the edited subrecord:
// the handlers of every node whose value changed run bottom-up, members before their struct;
// a handler may replace its node's value, or ask for mutations, which are applied inside the
// value where they land (a sibling reset to its default, a sibling assigned) and otherwise left
// to the record.
//
// The record pass runs inside the transaction once the edited subrecord is written: the
// bindings at the record, at the changed subrecord and at the nodes above it, each seeing the
// repetition the changed subrecord lies in when it is bound inside one; what they ask is applied
// by the mutation applier.
#include <optional>
#include <vector>

#include "edit/open_record.hpp"
#include "edit/transaction.hpp"
#include "semantic/handler.hpp"

namespace orvex::edit {

// Raw bytes given for a payload node that is not a byte string, and the value they decode to.
struct RawPayload {
    io::Bytes bytes;
    FieldValue value;  // self-contained, as the value cache holds it
};

// The value the value pass settled on and the mutations it leaves to the record. `raw` holds the
// bytes given when they were raw and the pass left their value as it was: they are written as
// given.
struct AfterSetTree {
    OwnedFieldValue value;
    std::vector<semantic::HandlerMutation> mutations;
    std::optional<RawPayload> raw;
};

// Raw bytes the pass kept replace the encoding of their value, and their decoded value the
// encoder's handler value.
inline void keep_raw_payload(AfterSetTree& tree, io::Bytes& bytes, FieldValue& cached) {
    if (!tree.raw) return;
    bytes = std::move(tree.raw->bytes);
    cached = std::move(tree.raw->value);
}

// The value pass over a new value at a payload node; `previous` is the value it replaces (null
// for a new subrecord). Raw bytes for a node that is not a byte string are decoded first: the
// handlers see the value they hold, and bytes that do not decode fail the edit.
[[nodiscard]] SemanticResult<AfterSetTree> run_value_after_set(const OpenRecord& open, const schema::SchemaNode& node,
                                                               OwnedFieldValue value, const FieldValue* previous,
                                                               std::optional<std::size_t> subrecord_index);

// Whether a record-level after-set binding runs for the changed subrecord.
[[nodiscard]] bool has_record_after_set(const OpenRecord& open, const ChangedField& changed);
// The record pass over the transaction.
[[nodiscard]] SemanticResult<void> run_record_after_set(const OpenRecord& open, Transaction& tx,
                                                        const ChangedField& changed);

}  // namespace orvex::edit
