#pragma once
// The after-load pass: what opening a record runs before its first decode. For a worldspace
// first "migrate.remove_worldspace_offset_data", then the record's "def.after_load" bindings in
// package order: one bound at the record itself is called once, one bound inside it once for
// each subrecord of its anchor (the binding's path cut back to a subrecord, or the path its
// configuration names), in file order, following those subrecords as the answers move them.
// A handler answers nothing, new payload bytes for its subrecord, or mutations, which the
// mutation applier carries out at once (raw payload insertions and removals by signature are
// taken only here); older records are migrated that way, or refused with the handler's text.
#include <string>
#include <string_view>

#include "edit/open_record.hpp"

namespace orvex::edit {

// Runs the pass over `open.record` (whose value cache is still empty); `changed` tells whether
// any handler changed the record.
[[nodiscard]] SemanticResult<void> run_after_load(OpenRecord& open, bool& changed);

// The anchor of an after-load binding: its path cut back at '/' until it names a subrecord.
[[nodiscard]] std::string after_load_anchor_path(const OpenRecord& open, std::string_view binding_path);

}  // namespace orvex::edit
