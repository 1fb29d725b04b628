/*
 * Runs a record's after-load callbacks on an open record. For WRLD a built-in worldspace migration
 * runs first. After that, every binding with the after-load id whose path lies inside the record's
 * signature runs. Record-level bindings are called once; the others are called once per subrecord
 * assigned to their anchor path. Each answer either applies mutations through a transaction or
 * replaces one subrecord's bytes, and any change sets the caller's flag.
 */
#include "edit/after_load.hpp"

#include <algorithm>
#include <vector>

#include "edit/mutations.hpp"
#include "edit/transaction.hpp"

namespace orvex::edit {

namespace {

using schema::SchemaNode;
using semantic::HandlerOutput;

using schema::callback_ids::kAfterLoad;

class AfterLoadPass {
public:
    AfterLoadPass(OpenRecord& open, bool& changed) : open_(open), changed_(changed) {}

    [[nodiscard]] SemanticResult<void> run();

private:
    // The subrecord index, when present, is widened to u64. Only the open record is passed, with
    // the AfterLoad invocation kind.
    SemanticResult<HandlerOutput> invoke(const schema::CallbackBinding& binding, std::optional<std::size_t> index) {
        return open_.context.invoke(
            binding, open_.identity_of(open_.record), index ? std::optional<std::uint64_t>(*index) : std::nullopt,
            semantic::InvocationRecord{nullptr, &open_.record}, {}, nullptr, semantic::InvocationKind::AfterLoad, nullptr,
            nullptr);
    }
    // Calls the binding once at the record level and applies its answer.
    [[nodiscard]] SemanticResult<void> call_once(const schema::CallbackBinding& binding);
    // Applies one answer; `pending` holds the indices the binding is still to be called for,
    // which follow their subrecords when mutations move them.
    [[nodiscard]] SemanticResult<void> apply_output(std::string_view callback_id, std::optional<std::size_t> index,
                                      HandlerOutput output, std::vector<std::size_t>& pending);

    OpenRecord& open_;
    // This is the caller's flag. The pass only ever sets it to true and never clears it.
    bool& changed_;
};

SemanticResult<void> AfterLoadPass::call_once(const schema::CallbackBinding& binding) {
    auto out = invoke(binding, std::nullopt);
    if (!out) return std::unexpected(std::move(out.error()));
    std::vector<std::size_t> none;
    return apply_output(binding.callback_id, std::nullopt, std::move(*out), none);
}

SemanticResult<void> AfterLoadPass::run() {
    // The built-in binding is called at the record level before any schema binding runs.
    if (open_.record.signature == core::Signature("WRLD")) {
        schema::CallbackBinding worldspace;
        worldspace.path = "WRLD";
        worldspace.callback_id = "record.after_load";
        worldspace.implementation_fingerprint = "vevir-generic-worldspace-after-load";
        worldspace.implementation.value = schema::CallbackImplementation::BuiltIn{
            schema::BuiltInOperation{"migrate.remove_worldspace_offset_data", 1, nlohmann::json()}};
        if (auto r = call_once(worldspace); !r) return r;
    }

    const std::string signature = open_.record.signature.to_string();
    std::vector<const schema::CallbackBinding*> bindings;
    // The matching bindings are collected before any runs, so mutations cannot change which
    // bindings execute.
    for (const schema::CallbackBinding* b : open_.context.index().bindings_with_id(kAfterLoad)) {
        if (path_lies_inside(b->path, signature)) bindings.push_back(b);
    }
    for (const schema::CallbackBinding* b : bindings) {
        // A non-executable binding fails the pass. Changes already made by earlier bindings stay
        // in open_.record.
        if (!semantic::is_handler_binding(*b)) {
            return std::unexpected(SemanticError::handler_failed(b->callback_id, "after-load callback is not executable"));
        }
        const auto* op = b->implementation.get_if<schema::CallbackImplementation::BuiltIn>();
        const nlohmann::json* suffix = nullptr;
        // A string "anchor_path_suffix" in an object configuration is appended to the binding
        // path. Otherwise the anchor is the nearest subrecord at or above the binding path.
        if (op != nullptr && op->operation.configuration.is_object()) {
            auto it = op->operation.configuration.find("anchor_path_suffix");
            if (it != op->operation.configuration.end() && it->is_string()) suffix = &*it;
        }
        const std::string anchor =
            suffix != nullptr ? b->path + suffix->get_ref<const std::string&>() : after_load_anchor_path(open_, b->path);

        // A binding is called once at record level only when both its path and its anchor are the
        // record signature itself.
        if (b->path == signature && anchor == b->path) {
            if (auto r = call_once(*b); !r) return r;
            continue;
        }
        // The grammar is matched again for each binding, because earlier bindings may have changed
        // the record.
        auto match = open_.grammar_for(open_.record);
        if (!match) return std::unexpected(std::move(match.error()));
        std::vector<std::size_t> indices;
        for (const Assignment& a : assignments(*match, anchor)) indices.push_back(a.index);
        // The indices still to be called for follow their subrecords when mutations move them.
        std::reverse(indices.begin(), indices.end());
        while (!indices.empty()) {
            const std::size_t i = indices.back();
            indices.pop_back();
            auto out = invoke(*b, i);
            if (!out) return std::unexpected(std::move(out.error()));
            if (auto r = apply_output(b->callback_id, i, std::move(*out), indices); !r) return r;
        }
    }
    return {};
}

SemanticResult<void> AfterLoadPass::apply_output(std::string_view callback_id, std::optional<std::size_t> index,
                                                 HandlerOutput output, std::vector<std::size_t>& pending) {
    switch (output.kind()) {
        case HandlerOutput::Kind::None:
            return {};
        case HandlerOutput::Kind::Mutations: {
            auto& list = output.get_if<HandlerOutput::Mutations>()->mutations;
            if (list.empty()) return {};
            Transaction tx = Transaction::begin(open_);  // the value cache is empty throughout the pass
            MutationApplier applier(open_, tx, /*raw_payloads_allowed=*/true);
            if (auto r = applier.apply_all(std::move(list)); !r) return r;
            // `now` maps each old index to its current position through the transaction's origins.
            // For example, removing subrecord 1 of 4 gives origins [0,2,3], so now[2]=1 and
            // now[3]=2, and a pending [3,2] becomes [2,1]. Inserted subrecords have no origin and
            // are never added.
            std::vector<std::optional<std::size_t>> now(open_.record.subrecords.size());
            for (std::size_t p = 0; p < tx.origins().size(); ++p) {
                if (tx.origins()[p]) now[*tx.origins()[p]] = p;
            }
            std::vector<std::size_t> moved;
            for (const std::size_t i : pending) {
                if (i < now.size() && now[i]) moved.push_back(*now[i]);  // a removed subrecord is not called for
            }
            pending = std::move(moved);
            // Only the record changes: the codecs stay as the stored record read with them.
            open_.record = std::move(tx.record);
            changed_ = true;
            return {};
        }
        case HandlerOutput::Kind::Payload: {
            // Payload bytes can replace only one subrecord, so a record-level call cannot return
            // them.
            if (!index) {
                return std::unexpected(SemanticError::handler_failed(
                    std::string(callback_id), "record-level after-load callback returned payload bytes"));
            }
            // The index was assigned in this pass and nothing removes subrecords here.
            const auto& payload = output.get_if<HandlerOutput::Payload>()->bytes;
            open_.record.subrecords.at(*index).data.assign(payload.begin(), payload.end());
            changed_ = true;
            return {};
        }
        // Any other output kind is refused as invalid.
        default:
            return std::unexpected(
                SemanticError::handler_failed(std::string(callback_id), "after-load callback returned an invalid result"));
    }
}

}  // namespace

SemanticResult<void> run_after_load(OpenRecord& open, bool& changed) {
    return AfterLoadPass(open, changed).run();
}

// The path is shortened one "/" segment at a time until it names a subrecord node in the record's
// definition. If no prefix does, the binding path itself is returned. For example, "R/S/f" tries
// "R/S/f", then "R/S", then "R".
std::string after_load_anchor_path(const OpenRecord& open, std::string_view binding_path) {
    std::string_view candidate = binding_path;
    for (;;) {
        const SchemaNode* node = open.context.index().node(open.definition_index, candidate);
        if (node != nullptr && node->kind.kind() == schema::SchemaNodeKind::Kind::Subrecord) return std::string(candidate);
        const auto slash = candidate.rfind('/');
        if (slash == std::string_view::npos) return std::string(binding_path);
        candidate = candidate.substr(0, slash);
    }
}

}  // namespace orvex::edit
