#pragma once
// Navmesh edges, vertices and triangle references; links from integer fields to the elements and
// records they point at (snap nodes, blueprint components, NPC face entries, legendary mods,
// quest aliases, indexed records and AVMD entries); and the factories the built-in table takes
// them from.
//
// Handlers that can use a FormLinkResolver take an optional one in their constructor; the
// built-in table makes them without one, so they answer their unresolved forms.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "handlers/builtin.hpp"
#include "handlers/support/handler_base.hpp"
#include "handlers/support/values.hpp"
#include "semantic/handler.hpp"

namespace orvex::handlers {

// A handler that holds an optional shared resolver and answers through a function of the
// invocation and that resolver (null when none is held).
template <const char* Id, Answer (*Invoke)(const semantic::HandlerInvocation&, const semantic::FormLinkResolver*)>
class ResolverHandler final : public semantic::SemanticHandler {
public:
    static constexpr std::string_view kId = Id;
    explicit ResolverHandler(semantic::SharedResolver resolver = nullptr) : resolver_(std::move(resolver)) {}
    std::string_view id() const noexcept override { return kId; }
    std::uint32_t version() const noexcept override { return 1; }
    Answer invoke(const semantic::HandlerInvocation& invocation) const override {
        return Invoke(invocation, resolver_.get());
    }

private:
    semantic::SharedResolver resolver_;
};

// The first direct member of the struct whose display name is one of `names`, in member order.
const semantic::NamedValue* member_named(const semantic::StructValue& value,
                                         std::initializer_list<std::string_view> names) noexcept;

// ---- navmesh edges ----

inline constexpr char kResolveNavmeshEdgeId[] = "resolve.navmesh_edge";
inline constexpr char kFormatNavmeshEdgeId[] = "format.navmesh_edge";

// What an edge of a navmesh triangle leads to.
struct NavmeshEdgeState {
    std::optional<std::uint64_t> target_triangle;      // local: the value; external: the link's triangle
    std::string_view triangles_path;                   // the own Triangles array (borrows the binding path)
    std::optional<semantic::ResolvedNavmeshInfo> navmesh;  // the other navmesh of an external edge
    std::uint64_t local_triangle_count = 0;
    bool external = false;                             // the triangle's link bit of this edge is set
};

// The state of the edge bound at the invocation's binding path, for the triangle at the innermost
// index of the scope; none without scope, index or triangle. Failures name "format.navmesh_edge".
[[nodiscard]] semantic::SemanticResult<std::optional<NavmeshEdgeState>> navmesh_edge_state(
    const semantic::HandlerInvocation& invocation, const semantic::FormLinkResolver* resolver);

// The sort key of edge value `v`: the navmesh's sort number (eight hex digits) and a triangle.
std::string format_navmesh_edge_sort_key(CallbackInteger v, const std::optional<NavmeshEdgeState>& state,
                                         const semantic::HandlerInvocation& invocation,
                                         const semantic::FormLinkResolver* resolver);

Answer resolve_navmesh_edge(const semantic::HandlerInvocation&, const semantic::FormLinkResolver*);
Answer format_navmesh_edge(const semantic::HandlerInvocation&, const semantic::FormLinkResolver*);
using ResolveNavmeshEdge = ResolverHandler<kResolveNavmeshEdgeId, resolve_navmesh_edge>;
using FormatNavmeshEdge = ResolverHandler<kFormatNavmeshEdgeId, format_navmesh_edge>;

// ---- legacy navmesh edges and triangle references ----

inline constexpr char kFormatLegacyNavmeshEdgeId[] = "format.legacy_navmesh_edge";
inline constexpr char kFormatNavmeshTriangleReferenceId[] = "format.navmesh_triangle_reference";

struct LegacyNavmeshEdgeState {
    std::optional<CallbackInteger> target_triangle;
    std::optional<semantic::ResolvedNavmeshInfo> navmesh;
    bool external = false;
    bool connection_found = false;
};

// The state of an edge of the older layout (edges as an array of three per triangle, external
// edges indexing a connection list), for the value `v`; none where the formatter answers an empty
// text (no scope, index path too short, edge number above 2, triangle not found).
[[nodiscard]] semantic::SemanticResult<std::optional<LegacyNavmeshEdgeState>> legacy_navmesh_edge_state(
    const semantic::HandlerInvocation& invocation, const semantic::FormLinkResolver* resolver);

Answer format_legacy_navmesh_edge(const semantic::HandlerInvocation&, const semantic::FormLinkResolver*);
Answer format_navmesh_triangle_reference(const semantic::HandlerInvocation&, const semantic::FormLinkResolver*);
using FormatLegacyNavmeshEdge = ResolverHandler<kFormatLegacyNavmeshEdgeId, format_legacy_navmesh_edge>;
using FormatNavmeshTriangleReference =
    ResolverHandler<kFormatNavmeshTriangleReferenceId, format_navmesh_triangle_reference>;

// ---- navmesh vertices ----

inline constexpr char kFormatNavmeshVertexId[] = "format.navmesh_vertex";

// The X, Y and Z floats of a vertex struct (the first member of each name, which must be a float).
[[nodiscard]] semantic::SemanticResult<std::array<double, 3>> navmesh_vertex_coordinates(const semantic::FieldValue& vertex);
// "NaN", "Inf", "-Inf", "Default" (the largest float32), "Min" (its negative), else six decimals.
std::string format_navmesh_vertex_float(double x);
// A 40-character key that sorts coordinates by value.
std::string format_navmesh_vertex_sort_key(double x);

Answer format_navmesh_vertex(const semantic::HandlerInvocation&);
using FormatNavmeshVertex = StatelessHandler<kFormatNavmeshVertexId, format_navmesh_vertex>;

// ---- local links and summaries ----

inline constexpr char kResolveLocalArrayElementId[] = "resolve.local_array_element";
inline constexpr char kResolveSnapNodeId[] = "resolve.snap_node";
inline constexpr char kFormatSnapNodeSummaryId[] = "format.snap_node_summary";
inline constexpr char kResolveBlueprintComponentId[] = "resolve.blueprint_component";
inline constexpr char kFormatBlueprintComponentSummaryId[] = "format.blueprint_component_summary";

// The snap node a snap-link field names, as the resolver answers; none without resolver or sibling.
[[nodiscard]] semantic::SemanticResult<std::optional<semantic::ResolvedElementInfo>> resolve_snap_node(
    const semantic::HandlerInvocation& invocation, const semantic::FormLinkResolver* resolver);

// A ship-blueprint component: the struct with "Part ID", "Base Item" and "Position/Rotation".
struct BlueprintComponent {
    std::string_view path;               // the component struct's schema path
    std::vector<std::uint64_t> indices;  // array indices from the scope to it, outermost first
    std::span<const semantic::NamedValue> members;
};
// The first component (depth first) whose Part ID reads as `part_id`.
std::optional<BlueprintComponent> find_blueprint_component(const semantic::FieldValue& value,
                                                           CallbackInteger part_id);
// The linked record's name with a resolver that knows it, else the FormID in eight hex digits.
[[nodiscard]] semantic::SemanticResult<std::string> format_blueprint_form_id(const semantic::FieldValue& value,
                                                               const semantic::FormLinkResolver* resolver,
                                                               const semantic::RecordIdentity& identity);

Answer resolve_local_array_element(const semantic::HandlerInvocation&);
Answer resolve_snap_node_link(const semantic::HandlerInvocation&, const semantic::FormLinkResolver*);
Answer format_snap_node_summary(const semantic::HandlerInvocation&, const semantic::FormLinkResolver*);
Answer resolve_blueprint_component(const semantic::HandlerInvocation&);
Answer format_blueprint_component_summary(const semantic::HandlerInvocation&, const semantic::FormLinkResolver*);
using ResolveLocalArrayElement = StatelessHandler<kResolveLocalArrayElementId, resolve_local_array_element>;
using ResolveSnapNode = ResolverHandler<kResolveSnapNodeId, resolve_snap_node_link>;
using FormatSnapNodeSummary = ResolverHandler<kFormatSnapNodeSummaryId, format_snap_node_summary>;
using ResolveBlueprintComponent = StatelessHandler<kResolveBlueprintComponentId, resolve_blueprint_component>;
using FormatBlueprintComponentSummary =
    ResolverHandler<kFormatBlueprintComponentSummaryId, format_blueprint_component_summary>;

// ---- links into other records ----

inline constexpr char kResolveNpcFaceEntryId[] = "resolve.npc_face_entry";
inline constexpr char kResolveLegendaryFilterModId[] = "resolve.legendary_filter_mod";
inline constexpr char kResolveQuestAliasId[] = "resolve.quest_alias";
inline constexpr char kResolveVmadObjectAliasId[] = "resolve.vmad_object_alias";

Answer resolve_npc_face_entry(const semantic::HandlerInvocation&, const semantic::FormLinkResolver*);
Answer resolve_legendary_filter_mod(const semantic::HandlerInvocation&, const semantic::FormLinkResolver*);
Answer resolve_quest_alias(const semantic::HandlerInvocation&, const semantic::FormLinkResolver*);
Answer resolve_vmad_object_alias(const semantic::HandlerInvocation&, const semantic::FormLinkResolver*);
using ResolveNpcFaceEntry = ResolverHandler<kResolveNpcFaceEntryId, resolve_npc_face_entry>;
using ResolveLegendaryFilterMod = ResolverHandler<kResolveLegendaryFilterModId, resolve_legendary_filter_mod>;
using ResolveQuestAliasLink = ResolverHandler<kResolveQuestAliasId, resolve_quest_alias>;
using ResolveVmadObjectAliasLink = ResolverHandler<kResolveVmadObjectAliasId, resolve_vmad_object_alias>;

// ---- indexed records and AVMD entries ----

inline constexpr char kResolveIndexedRecordId[] = "resolve.indexed_record";
inline constexpr char kFormatIndexedRecordNameId[] = "format.indexed_record_name";
inline constexpr char kResolveAvmdEntryReferenceId[] = "resolve.avmd_entry_reference";
inline constexpr char kFormatAvmdEntryReferenceId[] = "format.avmd_entry_reference";

// The key of an index lookup: a text or a signed 64-bit integer.
using IndexKey = semantic::IndexedRecordKey;

// int as it is, uint below 2^63, a string's text; else a failure naming `handler`.
[[nodiscard]] semantic::SemanticResult<IndexKey> record_index_key(const semantic::FieldValue& value, std::string_view handler);

// The record an AVMD group entry names, as the resolver's group indexes answer; none when the
// entry is not a Complex Group, the value names no group, or nothing answers.
[[nodiscard]] semantic::SemanticResult<std::optional<semantic::IndexedRecordInfo>> resolve_avmd_entry_reference(
    const semantic::HandlerInvocation& invocation, const semantic::FormLinkResolver* resolver);

Answer resolve_indexed_record(const semantic::HandlerInvocation&, const semantic::FormLinkResolver*);
Answer format_indexed_record_name(const semantic::HandlerInvocation&, const semantic::FormLinkResolver*);
Answer resolve_avmd_entry_link(const semantic::HandlerInvocation&, const semantic::FormLinkResolver*);
Answer format_avmd_entry_reference(const semantic::HandlerInvocation&, const semantic::FormLinkResolver*);
using ResolveIndexedRecord = ResolverHandler<kResolveIndexedRecordId, resolve_indexed_record>;
using FormatIndexedRecordName = ResolverHandler<kFormatIndexedRecordNameId, format_indexed_record_name>;
using ResolveAvmdEntryReference = ResolverHandler<kResolveAvmdEntryReferenceId, resolve_avmd_entry_link>;
using FormatAvmdEntryReference = ResolverHandler<kFormatAvmdEntryReferenceId, format_avmd_entry_reference>;

// The handlers above that are built, for the built-in table.
const std::vector<BuiltinEntry>& link_factories();

}  // namespace orvex::handlers
