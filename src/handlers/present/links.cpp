// Links from integer fields to elements of the asking record (array elements, blueprint
// components) and of other records (snap nodes, NPC face entries, legendary mods, quest aliases),
// with the one-line summaries of snap nodes and blueprint components.
#include "handlers/present/links.hpp"

#include <limits>

#include <fmt/format.h>

#include "handlers/present/number_format.hpp"
#include "handlers/present/schema_path.hpp"
#include "handlers/support/config.hpp"
#include "text/escape.hpp"

namespace orvex::handlers {

using semantic::ArrayValue;
using semantic::FieldValue;
using semantic::FormLinkResolver;
using semantic::HandlerInvocation;
using semantic::HandlerOutput;
using semantic::InvocationKind;
using semantic::LinkTarget;
using semantic::NamedValue;
using semantic::StructValue;

namespace {

using Unexpected = std::unexpected<semantic::SemanticError>;

// Name of the scope member that active_occurrence looks for. When it is present, sibling lookups
// read from that member's value instead of from the whole record scope.
constexpr std::string_view kActiveOccurrence = "Orvex Active Repeat Occurrence";
// The only signature accepted when resolve_quest_alias looks up the quest form, so a form ID that
// points at any other record type yields no alias link.
constexpr core::Signature kQuest("QUST");

using failures::fail;

// Every resolver here that produces a link wraps its target through this helper, so all of them
// return the same Link output shape.
HandlerOutput link(LinkTarget::Variant target) { return HandlerOutput(HandlerOutput::Link{LinkTarget{std::move(target)}}); }

// Guards the later static_cast to std::int64_t. A value outside [-2^63, 2^63-1] returns false, and
// the caller reports a range error instead of letting the value wrap.
bool in_i64(CallbackInteger v) {
    return v >= std::numeric_limits<std::int64_t>::min() && v <= std::numeric_limits<std::int64_t>::max();
}

// The member the decoder would mark as the repeat occurrence being edited, or the whole scope.
const FieldValue& active_occurrence(const FieldValue& scope) {
    // A null result means no occurrence is marked, and the caller then searches the whole scope,
    // so lookups work with or without the marker.
    const NamedValue* active = scoped_named_value_by_name(scope, kActiveOccurrence);
    return active != nullptr ? active->value : scope;
}

// The value read as an integer within the signed 64-bit range, for the resolvers that open alike.
[[nodiscard]] semantic::SemanticResult<std::int64_t> link_i64(const HandlerInvocation& inv, std::string_view id,
                                                std::string_view missing, std::string_view range) {
    // The checks run in a fixed order: a missing value, then a decoding error passed through
    // unchanged, then the range check. Negative values pass, and each caller decides whether they
    // mean "no link".
    if (inv.value == nullptr) return fail(id, std::string(missing));
    auto v = callback_integer(*inv.value, id);
    if (!v) return Unexpected(std::move(v.error()));
    if (!in_i64(*v)) return fail(id, std::string(range));
    return static_cast<std::int64_t>(*v);
}

// The first alias of the quest whose index is `alias`, as a link; none without it.
HandlerOutput alias_link(const std::optional<semantic::FormLinkInfo>& quest, std::int64_t alias, std::uint32_t quest_id) {
    // A failed quest lookup and a quest without an alias list both mean "no link" rather than an
    // error.
    if (!quest || !quest->aliases) return HandlerOutput{};
    // Aliases are matched by their stored index, not by their position in the list. The link
    // carries the requested index and the quest form ID.
    for (const auto& a : *quest->aliases)
        if (a.index == alias) return link(LinkTarget::QuestAlias{alias, quest_id});
    return HandlerOutput{};
}

// Depth-first search for the component struct whose Part ID equals part_id. A struct counts as a
// component only if it has Part ID, Base Item and Position/Rotation. indices holds the array
// positions along the current descent and is copied into the result when a match is found.
std::optional<BlueprintComponent> visit_blueprint(const FieldValue& value, CallbackInteger part_id,
                                                  std::vector<std::uint64_t>& indices) {
    if (const auto* s = value.get_if<StructValue>()) {
        const NamedValue* part = member_named(*s, {"Part ID"});
        if (part != nullptr && member_named(*s, {"Base Item"}) != nullptr &&
            member_named(*s, {"Position/Rotation"}) != nullptr) {
            // If Part ID fails to decode, the struct simply does not match. That is not an error,
            // and the search goes on into its members.
            auto n = callback_integer(part->value, kResolveBlueprintComponentId);
            if (n && *n == part_id)
                return BlueprintComponent{schema_path::parent(part->path.text()), indices, s->members};
        }
        // Structs that fail the component test, or whose Part ID differs, are still searched, so
        // nested components are found.
        for (const auto& m : s->members)
            if (auto found = visit_blueprint(m.value, part_id, indices)) return found;
    } else if (const auto* a = value.get_if<ArrayValue>()) {
        for (std::size_t i = 0; i < a->elements.size(); ++i) {
            // The push and pop keep indices matched to the recursion depth. The pop after a hit is
            // harmless because the found component already holds its own copy.
            indices.push_back(i);
            auto found = visit_blueprint(a->elements[i], part_id, indices);
            indices.pop_back();
            if (found) return found;
        }
    }
    return std::nullopt;
}

}  // namespace

// Members are scanned in declaration order, and each member is tested against every name. The
// first member matching any name wins, even if a later member matches an earlier name in the list.
const NamedValue* member_named(const StructValue& value, std::initializer_list<std::string_view> names) noexcept {
    for (const auto& m : value.members)
        for (const auto name : names)
            if (m.name.text() == name) return &m;
    return nullptr;
}

// ---- array elements of the asking record ----

Answer resolve_local_array_element(const HandlerInvocation& inv) {
    constexpr std::string_view id = kResolveLocalArrayElementId;
    // Only link requests are answered; display-text invocations get an empty output.
    if (inv.kind != InvocationKind::LinksTo) return HandlerOutput{};
    if (inv.value == nullptr) return fail(id, "array element link requires an integer");
    auto v = callback_integer(*inv.value, id);
    if (!v) return Unexpected(std::move(v.error()));
    // A negative index is not an error; it just produces no link.
    if (*v < 0) return HandlerOutput{};
    if (!in_u64(*v)) return fail(id, "array element index exceeds usize");
    const auto index = static_cast<std::uint64_t>(*v);

    // When target_path is configured it takes precedence. source_container and target_segment are
    // read, and therefore required, only when target_path is absent.
    auto given = configured_optional_text(id, *inv.configuration, "target_path");
    if (!given) return Unexpected(std::move(given.error()));
    std::string target;
    if (*given) {
        target = **given;
    } else {
        auto container = configured_text(id, *inv.configuration, "source_container");
        if (!container) return Unexpected(std::move(container.error()));
        auto segment = configured_text(id, *inv.configuration, "target_segment");
        if (!segment) return Unexpected(std::move(segment.error()));
        const auto path = binding_path(inv);
        const auto at = schema_path::find_member(path, *container);
        if (!at)
            return fail(id, fmt::format("binding path {} has no {} container", text::quoted(path), text::quoted(*container)));
        // Builds the target by rewriting the binding path from the container member's position
        // onward with target_segment.
        target = schema_path::replace_from(path, *at, *segment);
    }

    // The scope is checked only after the configuration, so configuration errors are reported even
    // when no scope is supplied.
    if (inv.scope == nullptr) return fail(id, "array element link requires record scope");
    const NamedValue* found = scoped_named_value(*inv.scope, target);
    // If the target array is absent from this record, there is no link. It is an error only when
    // the member exists but is not an array.
    if (found == nullptr) return HandlerOutput{};
    const auto* array = found->value.get_if<ArrayValue>();
    if (array == nullptr) return fail(id, fmt::format("configured target {} is not an array", text::quoted(target)));
    if (index >= array->elements.size()) return HandlerOutput{};
    // The link points at the array's element node, found by appending "element" to the target, and
    // carries the single validated index.
    return link(LinkTarget::LocalElement{schema_path::append(target, "element"), {index}});
}

// ---- snap nodes ----

semantic::SemanticResult<std::optional<semantic::ResolvedElementInfo>> resolve_snap_node(const HandlerInvocation& inv,
                                                                                        const FormLinkResolver* resolver) {
    using Result = std::optional<semantic::ResolvedElementInfo>;
    // The error id depends on the invocation kind, so failures are reported under the link handler
    // or the summary handler, both of which call this function.
    const std::string_view id = inv.kind == InvocationKind::LinksTo ? kResolveSnapNodeId : kFormatSnapNodeSummaryId;
    if (inv.value == nullptr) return fail(id, "snap node requires an integer");
    auto v = callback_integer(*inv.value, id);
    if (!v) return Unexpected(std::move(v.error()));
    if (!in_i64(*v)) return fail(id, "snap node identifier exceeds i64");
    const auto node = static_cast<std::int64_t>(*v);

    // Pairs a supported binding path with the member whose form ID owns the snap node.
    struct Binding {
        std::string_view path;
        std::string_view sibling;  // empty: the asking record's own base object
    };
    // Of the four supported paths, only the REFR Parent Node has no sibling; its node is looked up
    // on the asking record's own base object. Each of the other three names the reference member
    // that holds the owning form.
    static constexpr Binding kBindings[] = {
        {"REFR/25:Snap Links/payload/element/1:Links/element/0:Parent Node", {}},
        {"REFR/25:Snap Links/payload/element/1:Links/element/1:Linked Node",
         "REFR/25:Snap Links/payload/element/0:Linked Reference"},
        {"CELL/17:Ship Blueprint Snap Links/payload/element/2:Parent Node",
         "CELL/17:Ship Blueprint Snap Links/payload/element/0:Parent Reference"},
        {"CELL/17:Ship Blueprint Snap Links/payload/element/3:Linked Node",
         "CELL/17:Ship Blueprint Snap Links/payload/element/1:Linked Reference"},
    };
    const auto path = binding_path(inv);
    const Binding* binding = nullptr;
    // The paths are distinct, so at most one entry matches. Any unlisted binding path is rejected
    // just below.
    for (const auto& b : kBindings)
        if (b.path == path) binding = &b;
    if (binding == nullptr) return fail(id, fmt::format("unsupported snap node binding path {}", text::quoted(path)));

    // form_id stays 0 when there is no sibling. find_snap_node receives a flag saying whether
    // form_id is meaningful.
    std::uint32_t form_id = 0;
    if (!binding->sibling.empty()) {
        if (inv.scope == nullptr) return fail(id, "linked snap node requires sibling scope");
        // The reference is read from the marked repeat occurrence when one exists, so in repeated
        // snap links the sibling of the element being edited is used.
        const auto* sibling = scoped_form_id(active_occurrence(*inv.scope), binding->sibling);
        // A missing sibling reference yields no result rather than an error.
        if (sibling == nullptr) return Result{};
        form_id = sibling->form_id;
    }
    // The resolver check comes after all validation, so bad bindings still fail even when no
    // resolver is available.
    if (resolver == nullptr) return Result{};
    return resolver->find_snap_node(inv.identity, !binding->sibling.empty(), form_id, node);
}

Answer resolve_snap_node_link(const HandlerInvocation& inv, const FormLinkResolver* resolver) {
    if (inv.kind != InvocationKind::LinksTo) return HandlerOutput{};
    auto node = resolve_snap_node(inv, resolver);
    if (!node) return Unexpected(std::move(node.error()));
    if (!*node) return HandlerOutput{};
    auto& n = **node;
    // The element's path and indices are moved out of the resolver result into a RecordElement
    // link, together with the form ID that owns them.
    return link(LinkTarget::RecordElement{std::move(n.path), std::move(n.indices), n.form_id});
}

Answer format_snap_node_summary(const HandlerInvocation& inv, const FormLinkResolver* resolver) {
    if (inv.kind != InvocationKind::DisplayText) return HandlerOutput{};
    auto node = resolve_snap_node(inv, resolver);
    if (!node) return Unexpected(std::move(node.error()));
    // A node without a label produces no summary text at all.
    if (!*node || (*node)->label.empty()) return HandlerOutput{};
    auto& n = **node;
    if (n.owner_label.empty()) return HandlerOutput(HandlerOutput::Text{std::move(n.label)});
    // With an owner, the label and owner label are joined, e.g. label "A" and owner "B" give "A on
    // B".
    return HandlerOutput(HandlerOutput::Text{fmt::format("{} on {}", n.label, n.owner_label)});
}

// ---- blueprint components ----

std::optional<BlueprintComponent> find_blueprint_component(const FieldValue& value, CallbackInteger part_id) {
    // Each search starts with an empty index stack; visit_blueprint leaves it empty again when it
    // returns.
    std::vector<std::uint64_t> indices;
    return visit_blueprint(value, part_id, indices);
}

// Shared by the Base Item and Construction Object parts of the summary. Errors are always reported
// under the summary handler's id.
semantic::SemanticResult<std::string> format_blueprint_form_id(const FieldValue& value, const FormLinkResolver* resolver,
                                                               const semantic::RecordIdentity& identity) {
    const auto* form = value.get_if<semantic::FormIdValue>();
    if (form == nullptr) return fail(kFormatBlueprintComponentSummaryId, "blueprint item link is not a FormID");
    if (resolver != nullptr) {
        // The resolver's name is used whenever the lookup succeeds. Otherwise the raw form ID is
        // shown.
        if (auto info = resolver->lookup_form_id(identity, form->form_id, form->allowed_signatures.items()))
            return std::move(info->name);
    }
    // This is the fallback when there is no resolver or the lookup fails: eight uppercase hex
    // digits, so 0x1A2B becomes "00001A2B".
    return fmt::format("{:08X}", form->form_id);
}

Answer resolve_blueprint_component(const HandlerInvocation& inv) {
    constexpr std::string_view id = kResolveBlueprintComponentId;
    if (inv.kind != InvocationKind::LinksTo) return HandlerOutput{};
    if (inv.value == nullptr) return fail(id, "component resolution requires an integer");
    auto v = callback_integer(*inv.value, id);
    if (!v) return Unexpected(std::move(v.error()));
    // A negative Part ID gives no link. Any other value is compared directly with decoded Part
    // IDs, so no range check is needed.
    if (*v < 0) return HandlerOutput{};
    if (inv.scope == nullptr) return fail(id, "component resolution requires the decoded record scope");
    auto component = find_blueprint_component(*inv.scope, *v);
    if (!component) return HandlerOutput{};
    // The link points at the component struct in the asking record, addressed by its path plus the
    // array positions collected during the search.
    return link(LinkTarget::LocalElement{std::string(component->path), std::move(component->indices)});
}

Answer format_blueprint_component_summary(const HandlerInvocation& inv, const FormLinkResolver* resolver) {
    constexpr std::string_view id = kFormatBlueprintComponentSummaryId;
    if (inv.kind != InvocationKind::DisplayText) return HandlerOutput{};
    if (inv.value == nullptr) return fail(id, "component formatting requires an integer");
    auto v = callback_integer(*inv.value, id);
    if (!v) return Unexpected(std::move(v.error()));
    if (*v < 0) return HandlerOutput{};
    if (inv.scope == nullptr) return fail(id, "component formatting requires the decoded record scope");
    auto component = find_blueprint_component(*inv.scope, *v);
    if (!component) return HandlerOutput{};
    // Looks only at the component's own members, so same-named fields in nested structs are
    // ignored.
    auto named = [&](std::string_view name) -> const NamedValue* {
        for (const auto& m : component->members)
            if (m.name.text() == name) return &m;
        return nullptr;
    };
    std::string out;
    // Skips empty parts and joins the rest with single spaces, so absent parts leave no double
    // spaces.
    auto add = [&](std::string_view part) {
        if (part.empty()) return;
        if (!out.empty()) out.push_back(' ');
        out.append(part);
    };

    // Each of the four parts is optional, and an absent member is skipped. A member that is
    // present but cannot be decoded or formatted fails the whole summary.
    if (const NamedValue* part = named("Part ID")) {
        auto n = callback_integer(part->value, id);
        if (!n) return Unexpected(std::move(n.error()));
        if (!in_i64(*n)) return fail(id, "Part ID value exceeds i64");
        // The Part ID is shown in brackets, e.g. "[7]", ahead of the item name and placement.
        add(fmt::format("[{}]", static_cast<std::int64_t>(*n)));
    }
    if (const NamedValue* base = named("Base Item")) {
        auto text = format_blueprint_form_id(base->value, resolver, inv.identity);
        if (!text) return Unexpected(std::move(text.error()));
        add(*text);
    }
    if (const NamedValue* placement = named("Position/Rotation")) {
        const auto* pr = placement->value.get_if<StructValue>();
        // Once present, Position/Rotation must be a struct holding both Position and Rotation.
        // Anything less is an error, not a partial summary.
        if (pr == nullptr) return fail(id, "summary requires a struct value");
        const NamedValue* position = member_named(*pr, {"Position"});
        if (position == nullptr) return fail(id, "blueprint item has no Position field");
        const NamedValue* rotation = member_named(*pr, {"Rotation"});
        if (rotation == nullptr) return fail(id, "blueprint item has no Rotation field");
        auto pos = format_vec3(position->value, 6);
        if (!pos) return Unexpected(std::move(pos.error()));
        auto rot = format_vec3(rotation->value, 4);
        if (!rot) return Unexpected(std::move(rot.error()));
        add(fmt::format("Pos:{} Rot:{}", *pos, *rot));
    }
    if (const NamedValue* construction = named("Construction Object")) {
        const auto* f = construction->value.get_if<semantic::FormIdValue>();
        // Only a FormID of exactly 0 is skipped. A value that is not a FormID still goes to
        // format_blueprint_form_id, which reports it as an error.
        if (f == nullptr || f->form_id != 0) {
            auto text = format_blueprint_form_id(construction->value, resolver, inv.identity);
            if (!text) return Unexpected(std::move(text.error()));
            add(*text);
        }
    }
    // If every part was missing, this returns empty text rather than the empty output used for "no
    // summary" elsewhere.
    return HandlerOutput(HandlerOutput::Text{std::move(out)});
}

// ---- NPC face entries ----

Answer resolve_npc_face_entry(const HandlerInvocation& inv, const FormLinkResolver* resolver) {
    // The configured entry_kind chooses the code passed to find_npc_appearance_entry. The index is
    // passed on unchecked for sign.
    constexpr std::string_view id = kResolveNpcFaceEntryId;
    if (inv.kind != InvocationKind::LinksTo) return HandlerOutput{};
    auto index = link_i64(inv, id, "NPC face entry requires an integer", "NPC face entry index exceeds i64");
    if (!index) return Unexpected(std::move(index.error()));
    auto kind = configured_text(id, *inv.configuration, "entry_kind");
    if (!kind) return Unexpected(std::move(kind.error()));
    std::uint8_t code = 0;
    if (*kind == "face_dial") {
        code = 3;
    } else if (*kind == "face_morph_phenotype") {
        code = 4;
    } else {
        // Any other entry_kind is a configuration error, reported before the resolver is
        // consulted.
        return fail(id, fmt::format("unknown NPC face entry kind {}", text::quoted(*kind)));
    }
    // Without a resolver, or when no entry matches, the result is no link rather than an error.
    if (resolver == nullptr) return HandlerOutput{};
    auto entry = resolver->find_npc_appearance_entry(inv.identity, code, *index);
    if (!entry) return HandlerOutput{};
    return link(LinkTarget::RecordElement{std::move(entry->path), std::move(entry->indices), entry->form_id});
}

// ---- quest aliases ----

Answer resolve_quest_alias(const HandlerInvocation& inv, const FormLinkResolver* resolver) {
    // quest_source picks where the quest comes from. "source_record" uses the asking record's own
    // form ID; "sibling_quest" reads the Quest member of the active occurrence.
    constexpr std::string_view id = kResolveQuestAliasId;
    if (inv.kind != InvocationKind::LinksTo) return HandlerOutput{};
    auto alias = link_i64(inv, id, "quest alias link requires an integer", "quest alias index exceeds i64");
    if (!alias) return Unexpected(std::move(alias.error()));
    if (*alias < 0) return HandlerOutput{};
    auto source = configured_text(id, *inv.configuration, "quest_source");
    if (!source) return Unexpected(std::move(source.error()));
    std::uint32_t quest = 0;
    if (*source == "source_record") {
        quest = inv.identity.form_id;
    } else if (*source == "sibling_quest") {
        // Unlike other resolvers in this file, a missing scope or Quest member here means no link,
        // not an error.
        if (inv.scope == nullptr) return HandlerOutput{};
        const NamedValue* member = scoped_named_value_by_name(active_occurrence(*inv.scope), "Quest");
        if (member == nullptr) return HandlerOutput{};
        auto form = callback_form_id(member->value, id);
        if (!form) return Unexpected(std::move(form.error()));
        quest = *form;
    } else {
        return fail(id, fmt::format("unknown quest source {}", text::quoted(*source)));
    }
    if (resolver == nullptr) return HandlerOutput{};
    const core::Signature accepted[] = {kQuest};
    // The lookup accepts only QUST forms. alias_link then requires an alias with the requested
    // index.
    return alias_link(resolver->lookup_form_id(inv.identity, quest, accepted), *alias, quest);
}

// The quest form comes from the FormID member named by form_id_path. Its own allowed signatures
// are passed to the lookup instead of the quest-only filter used by resolve_quest_alias.
Answer resolve_vmad_object_alias(const HandlerInvocation& inv, const FormLinkResolver* resolver) {
    constexpr std::string_view id = kResolveVmadObjectAliasId;
    if (inv.kind != InvocationKind::LinksTo) return HandlerOutput{};
    auto alias = link_i64(inv, id, "VMAD object-alias link resolution requires an integer", "VMAD object alias exceeds i64");
    if (!alias) return Unexpected(std::move(alias.error()));
    if (*alias < 0) return HandlerOutput{};
    auto path = configured_text(id, *inv.configuration, "form_id_path");
    if (!path) return Unexpected(std::move(path.error()));
    if (inv.scope == nullptr) return HandlerOutput{};
    const auto* quest = scoped_form_id(*inv.scope, *path);
    // A missing member, a value that is not a FormID, or a missing resolver all yield no link.
    if (quest == nullptr || resolver == nullptr) return HandlerOutput{};
    return alias_link(resolver->lookup_form_id(inv.identity, quest->form_id, quest->allowed_signatures.items()), *alias,
                      quest->form_id);
}

// ---- legendary filters ----

Answer resolve_legendary_filter_mod(const HandlerInvocation& inv, const FormLinkResolver* resolver) {
    constexpr std::string_view id = kResolveLegendaryFilterModId;
    // This handler answers only link requests that have both an index path and a scope. Otherwise
    // it gives no link.
    if (inv.kind != InvocationKind::LinksTo || inv.index_path.empty() || inv.scope == nullptr) return HandlerOutput{};
    // The last index in the path is the position of the filter element within its Include or
    // Exclude array.
    const std::uint64_t filter = inv.index_path.back();

    const auto path = binding_path(inv);
    const auto at = schema_path::find_member(path, {"Include Filters", "Exclude Filters"});
    if (!at) return fail(id, fmt::format("legendary filter path has no filter array: {}", text::quoted(path)));
    const auto filters_path = schema_path::through(path, *at);
    // Both paths come from the binding path. The filters array is taken up through the filter
    // member; the mods array is found by replacing from that member onward with "11:Legendary
    // Mods".
    const auto mods_path = schema_path::replace_from(path, *at, "11:Legendary Mods");

    const NamedValue* filters = scoped_named_value(*inv.scope, filters_path);
    const auto* filter_array = filters ? filters->value.get_if<ArrayValue>() : nullptr;
    if (filter_array == nullptr || filter >= filter_array->elements.size()) return HandlerOutput{};
    const auto* filter_struct = filter_array->elements[filter].get_if<StructValue>();
    if (filter_struct == nullptr) return HandlerOutput{};
    const NamedValue* slot_member = member_named(*filter_struct, {"Star Slot"});
    if (slot_member == nullptr) return HandlerOutput{};
    auto slot = callback_integer(slot_member->value, id);
    // The filter's Star Slot is needed before the value itself is read, so a filter without a Star
    // Slot yields no link even when the value is missing.
    if (!slot) return Unexpected(std::move(slot.error()));

    if (inv.value == nullptr) return fail(id, "legendary filter link requires an integer");
    auto offset = callback_integer(*inv.value, id);
    if (!offset) return Unexpected(std::move(offset.error()));
    // An offset that fails in_u64 yields no link rather than an error.
    if (!in_u64(*offset)) return HandlerOutput{};

    const NamedValue* mods = scoped_named_value(*inv.scope, mods_path);
    if (mods == nullptr) return HandlerOutput{};
    const auto* mod_array = mods->value.get_if<ArrayValue>();
    if (mod_array == nullptr) return fail(id, "Legendary Mods target is not an array");
    const auto& elements = mod_array->elements;
    std::size_t first = elements.size();
    // The loop condition stops at the first mod whose Star Slot equals the filter's. Mods with no
    // Star Slot, or one that cannot be decoded, are skipped without error.
    for (std::size_t p = 0; p < elements.size() && first == elements.size(); ++p) {
        const auto* mod = elements[p].get_if<StructValue>();
        const NamedValue* mod_slot = mod ? member_named(*mod, {"Star Slot"}) : nullptr;
        if (mod_slot == nullptr) continue;
        auto s = callback_integer(mod_slot->value, id);
        if (s && *s == *slot) first = p;
    }
    if (first == elements.size()) return HandlerOutput{};
    // The offset counts from the first mod of the slot and may run past that slot's mods. With
    // slots [1,1,2,2,3], slot 2 and offset 1, first is 2 and selected is 3; offset 3 gives 5,
    // which is out of range.
    const CallbackInteger selected = CallbackInteger(first) + *offset;
    if (selected >= CallbackInteger(elements.size())) return HandlerOutput{};
    const auto* mod = elements[static_cast<std::size_t>(selected)].get_if<StructValue>();
    if (mod == nullptr) return HandlerOutput{};
    const NamedValue* modifier = member_named(*mod, {"Legendary Modifier"});
    if (modifier == nullptr) return HandlerOutput{};
    auto form = callback_form_id(modifier->value, id);
    if (!form) return Unexpected(std::move(form.error()));
    // The link is produced only if the resolver finds the form. The lookup is given an empty
    // signature list.
    if (resolver == nullptr || !resolver->lookup_form_id(inv.identity, *form, {})) return HandlerOutput{};
    return link(LinkTarget::Record{*form});
}

}  // namespace orvex::handlers
