// The record pass of after_set.hpp: the record-level bindings over a transaction.
#include <algorithm>

#include "edit/after_set.hpp"
#include "edit/mutations.hpp"

namespace orvex::edit {

namespace {

using semantic::HandlerOutput;

using schema::callback_ids::kAfterSet;

// Whether a record-level binding runs for the changed subrecord: one bound at the record, at
// the changed subrecord or at a node above it.
bool record_after_set_applies(const schema::CallbackBinding& binding, std::string_view signature,
                              const ChangedField& changed) noexcept {
    // A binding whose path equals the record signature is bound at the record itself.
    // path_lies_inside also holds for equal paths, so a binding at the changed subrecord's own
    // path applies, as does one at any node above it.
    return binding.path == signature || path_lies_inside(changed.path, binding.path);
}

}  // namespace

// Uses the same applicability test as run_record_after_set, against the open record's signature,
// and stops at the first binding that applies.
bool has_record_after_set(const OpenRecord& open, const ChangedField& changed) {
    const std::string signature = open.record.signature.to_string();
    const auto bindings = open.context.index().bindings_with_id(kAfterSet);
    return std::any_of(bindings.begin(), bindings.end(), [&](const schema::CallbackBinding* b) {
        return record_after_set_applies(*b, signature, changed);
    });
}

// Runs each applicable after-set binding, in index order, against the transaction's record. The
// first error stops the loop and is returned: a binding that is not a handler, a failed grammar
// match or index lookup, a failed handler, a failed mutation or an unusable output.
SemanticResult<void> run_record_after_set(const OpenRecord& open, Transaction& tx, const ChangedField& changed) {
    const std::string signature = tx.record.signature.to_string();
    for (const schema::CallbackBinding* b : open.context.index().bindings_with_id(kAfterSet)) {
        if (!record_after_set_applies(*b, signature, changed)) continue;
        // An applicable binding that is not a handler is an error, not skipped.
        if (!semantic::is_handler_binding(*b)) {
            return std::unexpected(SemanticError::handler_failed(std::string(kAfterSet),
                                                                 "record-level after-set callback is not executable"));
        }
        // A binding inside one of the changed subrecord's repetitions sees that repetition only;
        // a repeat scope stands for the sequence it repeats.
        const ScopeChain scope = open.innermost_scope(changed.repeat_scopes, b->path);
        core::WritableRecord scoped;
        std::vector<std::size_t> members;  // indices of the scope record's subrecords in the copy
        // With a scope, the copy keeps the record's header fields and only the subrecords whose
        // repeat scopes begin with that scope, in record order. members maps each copy position
        // back to its index in tx.record.
        if (!scope.empty()) {
            auto match = open.grammar_for(tx.record);
            if (!match) return std::unexpected(std::move(match.error()));
            scoped.signature = tx.record.signature;
            scoped.flags = tx.record.flags;
            scoped.form_id = tx.record.form_id;
            scoped.form_version = tx.record.form_version;
            for (const Assignment& a : assignments(*match)) {
                // Assignments past the end of the transaction record's subrecords are skipped, as
                // are those outside the scope.
                if (a.index >= tx.record.subrecords.size() || !holds_scope(a.scopes, scope)) continue;
                scoped.subrecords.push_back(tx.record.subrecords[a.index]);
                members.push_back(a.index);
            }
        }
        // Handlers only read the record they are given, so the copy itself stands for its copy.
        const core::WritableRecord& given = !scope.empty() ? scoped : tx.record;

        const FieldValue* value = nullptr;
        const FieldValue* previous = nullptr;
        std::optional<std::uint64_t> index;
        // Value, previous and index are filled only for a binding at the changed path itself; a
        // binding above it gets null values and no index. The previous value comes from the open
        // record's cache and the new one from the transaction's cache. An insert has no previous
        // value, and a removal has no new value or index.
        if (b->path == changed.path) {
            if (changed.edit != ChangedField::Edit::Insert) previous = open.cache.find(changed.path, changed.occurrence);
            if (changed.edit != ChangedField::Edit::Remove) {
                value = tx.cache.find(changed.path, changed.occurrence);
                auto full = open.assigned_subrecord_index(tx.record, changed.path, changed.occurrence);
                if (!full) return std::unexpected(std::move(full.error()));
                index = *full;
                if (!scope.empty()) {
                    // The changed subrecord's own position in the scope record.
                    const auto at = std::find(members.begin(), members.end(), *full);
                    if (at == members.end()) {
                        auto first = open.assigned_subrecord_index(given, changed.path, 0);
                        if (!first) return std::unexpected(std::move(first.error()));
                        index = *first;
                    } else {
                        index = static_cast<std::uint64_t>(at - members.begin());
                    }
                }
            }
        }

        // The handler gets the scoped copy when there is one, both for its identity and as the
        // record it reads.
        auto out = open.context.invoke(*b, open.identity_of(given), index,
                                       semantic::InvocationRecord{nullptr, &given}, {}, nullptr,
                                       semantic::InvocationKind::AfterSet, value, previous);
        if (!out) return std::unexpected(std::move(out.error()));
        switch (out->kind()) {
            case HandlerOutput::Kind::None:
                break;
            case HandlerOutput::Kind::Mutations: {
                auto& list = out->get_if<HandlerOutput::Mutations>()->mutations;
                MutationApplier applier(open, tx);
                // Unscoped mutations go to apply_all as one list. Scoped ones are passed one at a
                // time to apply_in_scope with the scope, which stops at the first failure.
                if (scope.empty()) {
                    if (auto r = applier.apply_all(std::move(list)); !r) return r;
                    break;
                }
                for (auto& m : list) {
                    if (auto r = applier.apply_in_scope(scope, std::move(m)); !r) return r;
                }
                break;
            }
            // An INFO group sort request is refused in this record-level pass. Any other output
            // kind is an invalid result.
            case HandlerOutput::Kind::SortInfoGroup:
                return std::unexpected(SemanticError::handler_failed(
                    "edit.sort_info_group", "INFO group sorting requires a plugin-level edit transaction"));
            default:
                return std::unexpected(SemanticError::handler_failed(
                    std::string(kAfterSet), "record-level after-set callback returned an invalid result"));
        }
    }
    return {};
}

}  // namespace orvex::edit
