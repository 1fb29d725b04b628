// Test support for handler tests: an invocation builder that owns everything an invocation points
// at, and a FormLinkResolver double that answers per FormID (or per key) from tables the test fills.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/record.hpp"
#include "core/writer.hpp"
#include "semantic/handler.hpp"

namespace orvex::testing {

inline core::Signature sig(std::string_view s) {
    return core::Signature::from_bytes(reinterpret_cast<const std::uint8_t*>(s.data()));
}

inline std::uint32_t sig_number(std::string_view s) {
    return std::uint32_t(std::uint8_t(s[0])) | std::uint32_t(std::uint8_t(s[1])) << 8 |
           std::uint32_t(std::uint8_t(s[2])) << 16 | std::uint32_t(std::uint8_t(s[3])) << 24;
}

// One handler invocation. Fill what the handler reads, then `run`. The record is either a record
// under edit (`edited`, the default) or a stored record made from the same subrecords (`stored()`),
// or none (`no_record()`).
struct HandlerCall {
    enum class RecordForm : std::uint8_t { Edited, Stored, None };

    std::string signature = "NONE";
    std::uint32_t form_id = 0x00000800;
    std::uint16_t form_version = 44;
    std::uint8_t game = 1;  // skyrim_se
    std::uint8_t localized = 0;
    std::uint32_t record_flags = 0;
    std::vector<core::WritableSubRecord> subrecords;
    RecordForm record_form = RecordForm::Edited;

    nlohmann::json configuration;  // JSON null unless set
    std::string binding_path;      // when set, the invocation carries a binding with this path
    std::string callback_id;
    std::optional<std::uint64_t> subrecord_index;
    std::vector<std::uint64_t> index_path;
    std::optional<semantic::FieldValue> value;
    std::optional<semantic::FieldValue> previous;
    std::optional<semantic::FieldValue> scope;
    semantic::InvocationKind kind = semantic::InvocationKind::DisplayText;

    HandlerCall() = default;
    explicit HandlerCall(std::string_view record_signature) : signature(record_signature) {}

    HandlerCall& sub(std::string_view s, std::vector<std::uint8_t> data) {
        subrecords.push_back(core::WritableSubRecord{sig(s), io::Bytes(data.begin(), data.end())});
        return *this;
    }
    HandlerCall& config(nlohmann::json c) { configuration = std::move(c); return *this; }
    HandlerCall& at(std::string path, std::string callback = {}) {
        binding_path = std::move(path);
        callback_id = std::move(callback);
        return *this;
    }
    HandlerCall& with_value(semantic::FieldValue v) { value.emplace(std::move(v)); return *this; }
    HandlerCall& with_previous(semantic::FieldValue v) { previous.emplace(std::move(v)); return *this; }
    HandlerCall& with_scope(semantic::FieldValue v) { scope.emplace(std::move(v)); return *this; }
    HandlerCall& in_subrecord(std::uint64_t i) { subrecord_index = i; return *this; }
    HandlerCall& indices(std::vector<std::uint64_t> p) { index_path = std::move(p); return *this; }
    HandlerCall& as(semantic::InvocationKind k) { kind = k; return *this; }
    HandlerCall& stored() { record_form = RecordForm::Stored; return *this; }
    HandlerCall& no_record() { record_form = RecordForm::None; return *this; }
    HandlerCall& version(std::uint16_t v) { form_version = v; return *this; }
    HandlerCall& for_game(std::uint8_t g) { game = g; return *this; }

    semantic::RecordIdentity identity() const {
        return semantic::RecordIdentity{sig_number(signature), form_id, form_version, game, localized};
    }

    semantic::SemanticResult<semantic::HandlerOutput> run(const semantic::SemanticHandler& handler) const {
        schema::CallbackBinding binding;
        binding.path = binding_path;
        binding.callback_id = callback_id;

        core::WritableRecord edited;
        edited.signature = sig(signature);
        edited.flags = record_flags;
        edited.form_id = core::FormId(form_id);
        edited.form_version = form_version;
        edited.subrecords.assign(subrecords.begin(), subrecords.end());
        std::optional<core::Record> record;
        if (record_form == RecordForm::Stored) record.emplace(core::Record::from_writable(edited));

        semantic::HandlerInvocation inv;
        inv.subrecord_index = subrecord_index;
        inv.binding = binding_path.empty() ? nullptr : &binding;
        inv.configuration = &configuration;
        inv.identity = identity();
        inv.index_path = index_path;
        inv.value = value ? &*value : nullptr;
        inv.previous = previous ? &*previous : nullptr;
        inv.scope = scope ? &*scope : nullptr;
        inv.record = record ? &*record : nullptr;
        inv.writable_record = record_form == RecordForm::Edited ? &edited : nullptr;
        inv.kind = kind;
        return handler.invoke(inv);
    }
};

// Renders an answer as a short text for table tests: "text:...", "int:5", "none", "bool:true",
// "form:00000014", "failed:<message>", ...
inline std::string describe(const semantic::SemanticResult<semantic::HandlerOutput>& r) {
    using O = semantic::HandlerOutput;
    if (!r) return "failed:" + r.error().to_string();
    if (r->get_if<O::None>()) return "none";
    if (const auto* t = r->get_if<O::Text>()) return "text:" + t->text;
    if (const auto* i = r->get_if<O::Integer>()) return "int:" + std::to_string(i->value);
    if (const auto* b = r->get_if<O::Bool>()) return b->value ? "bool:true" : "bool:false";
    if (const auto* c = r->get_if<O::ConflictPriority>()) return "priority:" + std::to_string(c->value);
    if (const auto* f = r->get_if<O::FormId>()) {
        char buf[16];
        std::snprintf(buf, sizeof buf, "%08X", f->form_id);
        return std::string("form:") + buf;
    }
    if (const auto* m = r->get_if<O::Mutations>()) return "mutations:" + std::to_string(m->mutations.size());
    if (r->get_if<O::Value>()) return "value";
    if (r->get_if<O::ValueWithMutations>()) return "value+mutations";
    if (r->get_if<O::Link>()) return "link";
    if (r->get_if<O::GridCell>()) return "grid";
    if (r->get_if<O::IndexKey>()) return "index_key";
    if (r->get_if<O::SortInfoGroup>()) return "sort_info_group";
    if (r->get_if<O::Payload>()) return "payload";
    return "?";
}

// A resolver double. Each operation answers from its table, or from its function when one is set
// (the function wins); otherwise nothing. Calls are counted per operation name.
class FakeResolver : public semantic::FormLinkResolver {
public:
    std::map<std::uint32_t, semantic::FormLinkInfo> forms;          // lookup_form_id
    std::map<std::uint32_t, semantic::FormLinkInfo> effect_items;   // resolve_effect_item
    std::function<std::optional<semantic::IndexedRecordInfo>(std::string_view, const semantic::IndexedRecordKey&)>
        indexed;
    std::function<std::optional<semantic::ResolvedElementInfo>(bool, std::uint32_t, std::int64_t)> snap_nodes;
    std::optional<std::uint32_t> sort_id;
    std::optional<std::vector<std::uint32_t>> morph_order;
    std::optional<std::string> plugin;
    std::optional<std::string> mesh_folder;
    std::optional<std::uint32_t> cell;
    std::map<std::uint32_t, semantic::ResolvedNavmeshInfo> navmeshes;
    std::function<std::optional<semantic::ResolvedElementInfo>(std::uint8_t, std::int64_t)> appearance_entries;
    std::optional<semantic::NpcAppearanceInfo> appearance;
    std::optional<semantic::FormLinkInfo> info_quest;
    std::optional<std::uint32_t> parent_quest;
    mutable std::map<std::string, int> calls;

    // A record with a signature and a display text (its name).
    FakeResolver& form(std::uint32_t id, std::string_view signature, std::string name) {
        semantic::FormLinkInfo info;
        info.signature = sig(signature);
        info.name = name;
        info.display_text = std::move(name);
        forms[id] = std::move(info);
        return *this;
    }

    std::optional<semantic::FormLinkInfo> lookup_form_id(const semantic::RecordIdentity&, std::uint32_t id,
                                                         std::span<const core::Signature> accepted) const override {
        ++calls["lookup_form_id"];
        auto it = forms.find(id);
        if (it == forms.end()) return std::nullopt;
        if (!accepted.empty()) {
            bool ok = false;
            for (auto s : accepted) ok = ok || (it->second.signature && *it->second.signature == s);
            if (!ok) return std::nullopt;
        }
        return it->second;
    }
    std::optional<semantic::FormLinkInfo> resolve_effect_item(const semantic::RecordIdentity&,
                                                              std::uint32_t effect) const override {
        ++calls["resolve_effect_item"];
        auto it = effect_items.find(effect);
        return it == effect_items.end() ? std::nullopt : std::optional(it->second);
    }
    std::optional<semantic::IndexedRecordInfo> find_indexed_record(const semantic::RecordIdentity&, std::string_view index,
                                                                   const semantic::IndexedRecordKey& key) const override {
        ++calls["find_indexed_record"];
        return indexed ? indexed(index, key) : std::nullopt;
    }
    std::optional<semantic::ResolvedElementInfo> find_snap_node(const semantic::RecordIdentity&, bool given,
                                                                std::uint32_t id, std::int64_t node) const override {
        ++calls["find_snap_node"];
        return snap_nodes ? snap_nodes(given, id, node) : std::nullopt;
    }
    std::optional<std::uint32_t> sort_form_id(const semantic::RecordIdentity&) const override {
        ++calls["sort_form_id"];
        return sort_id;
    }
    std::optional<std::vector<std::uint32_t>> npc_morph_key_order(const semantic::RecordIdentity&) const override {
        ++calls["npc_morph_key_order"];
        return morph_order;
    }
    std::optional<std::string> defining_plugin(const semantic::RecordIdentity&) const override {
        ++calls["defining_plugin"];
        return plugin;
    }
    std::optional<std::string> combined_mesh_folder(const semantic::RecordIdentity&) const override {
        ++calls["combined_mesh_folder"];
        return mesh_folder;
    }
    std::optional<std::uint32_t> cell_state(const semantic::RecordIdentity&) const override {
        ++calls["cell_state"];
        return cell;
    }
    std::optional<semantic::ResolvedNavmeshInfo> resolve_navmesh(const semantic::RecordIdentity&,
                                                                 std::uint32_t id) const override {
        ++calls["resolve_navmesh"];
        auto it = navmeshes.find(id);
        return it == navmeshes.end() ? std::nullopt : std::optional(it->second);
    }
    std::optional<semantic::ResolvedElementInfo> find_npc_appearance_entry(const semantic::RecordIdentity&,
                                                                           std::uint8_t kind,
                                                                           std::int64_t index) const override {
        ++calls["find_npc_appearance_entry"];
        return appearance_entries ? appearance_entries(kind, index) : std::nullopt;
    }
    std::optional<semantic::NpcAppearanceInfo> npc_appearance_info(const semantic::RecordIdentity&) const override {
        ++calls["npc_appearance_info"];
        return appearance;
    }
    std::optional<semantic::FormLinkInfo> resolve_info_quest(const semantic::RecordIdentity&, const core::Record*,
                                                             const core::WritableRecord*) const override {
        ++calls["resolve_info_quest"];
        return info_quest;
    }
    std::optional<std::uint32_t> resolve_parent_quest(const semantic::RecordIdentity&, const core::Record*,
                                                      const core::WritableRecord*) const override {
        ++calls["resolve_parent_quest"];
        return parent_quest;
    }
};

}  // namespace orvex::testing
