#pragma once
// A transaction: how one edit changes the record an editor holds open, whole or not at all.
//
//   Transaction tx = Transaction::begin(open);     // copies of the working record and value cache
//   tx.record.subrecords[i].data = bytes;           // the edit, then the mutations and passes
//   tx.cache.put(path, occurrence, value);
//   std::move(tx).commit(open);                     // the copies become the editor's
//
// Where it starts: once an edit has worked out everything it can without changing anything
// (the node found, the new value normalised, its per-node after-set pass run, its bytes
// encoded), Transaction::begin copies the working record and the value cache. For every
// subrecord of the copy it notes the index it has in the working record (its origin; none for a
// subrecord the transaction inserts), which insert_subrecord and erase_subrecord keep in step.
//
// What it holds while it runs: the edit writes its change into the copies; the mutations its
// per-node after-set pass left wait in `pending` until the mutation applier carries them out
// inside their repetitions (mutations.hpp); then the record-level after-set pass runs over the
// copies and applies what its handlers ask (after_set.hpp).
//
// Where it commits: commit() makes the copies the editor's record and value cache, and moves
// each recorded list of inline codecs with its subrecord, by origin (an inserted subrecord has
// none). Rollback is dropping the transaction: any failure before the commit leaves the editor's
// record, value cache and codecs exactly as they were.
//
// One edit needs no transaction: a set whose per-node pass left no mutations and for which no
// record-level after-set binding runs replaces the payload and the cached value in place.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/writer.hpp"
#include "edit/value_cache.hpp"
#include "semantic/grammar.hpp"
#include "semantic/handler.hpp"

namespace orvex::edit {

struct OpenRecord;

// The subrecord an edit touched, as the record-level after-set pass learns of it.
struct ChangedField {
    // How the subrecord was touched: a replaced payload, a new subrecord, or a removed one.
    enum class Edit : std::uint8_t { Set, Insert, Remove };
    std::string path;
    std::vector<semantic::RepeatScope> repeat_scopes;
    std::uint64_t occurrence = 0;
    Edit edit = Edit::Set;
};

class Transaction {
public:
    // Copies of the open record's working record and value cache, each subrecord at its own index.
    [[nodiscard]] static Transaction begin(const OpenRecord& open);

    core::WritableRecord record;
    ValueCache cache;
    // The mutations the edit's per-node after-set pass left for the record.
    std::vector<semantic::HandlerMutation> pending;

    void insert_subrecord(std::size_t index, core::WritableSubRecord subrecord);
    void erase_subrecord(std::size_t index);
    // Per subrecord of the copy, its index in the working record before the transaction.
    [[nodiscard]] const std::vector<std::optional<std::size_t>>& origins() const noexcept { return origins_; }

    // Makes the copies the open record's record and value cache and moves each codec list with
    // its subrecord (a new subrecord gets an empty one).
    void commit(OpenRecord& open) &&;

private:
    std::vector<std::optional<std::size_t>> origins_;
};

}  // namespace orvex::edit
