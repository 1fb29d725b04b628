// Navmesh presentation: the edges of a triangle (neighbours in the same navmesh, or links into
// another one), edges of the older layout with their connection list, triangle numbers stored
// beside a navmesh FormID, and vertex numbers shown with their coordinates.
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "handlers/present/formatter.hpp"
#include "handlers/present/links.hpp"
#include "handlers/present/number_format.hpp"
#include "handlers/present/schema_path.hpp"
#include "handlers/support/config.hpp"
#include "handlers/support/number_text.hpp"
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

using failures::fail;

// Parsed edit texts are answered as int values whatever their sign.
HandlerOutput int_value_answer(std::int64_t v) { return value_output(FieldValue::from_int(v)); }

// The decimal text of a value read by callback_integer (which stays within -2^63..2^64-1).
std::string decimal(CallbackInteger v) {
    // Negative values print through int64 and the rest through uint64, so values above the int64
    // maximum still print correctly.
    if (v < 0) return fmt::format("{}", static_cast<std::int64_t>(v));
    return fmt::format("{}", static_cast<std::uint64_t>(v));
}

// The edit text as an integer, 0 when it does not parse.
std::int64_t integer_or_zero(std::string_view text, std::string_view id) {
    // Parse failures are swallowed, so lenient edit parsing turns bad text into 0.
    auto n = parse_delphi_integer(text, id);
    return n ? *n : 0;
}

// The current value read by callback_integer, or `missing` when there is none.
[[nodiscard]] semantic::SemanticResult<CallbackInteger> current_integer(const HandlerInvocation& inv, std::string_view id,
                                                          std::string_view missing) {
    // A null value is an error carrying the caller's message rather than a silent zero.
    if (inv.value == nullptr) return fail(id, std::string(missing));
    return callback_integer(*inv.value, id);
}

// The first direct member whose schema path is `path`.
const NamedValue* member_at(const StructValue& value, std::string_view path) noexcept {
    // Matches the member's full path text exactly, unlike member_named, so configured paths must
    // match what the schema produces.
    for (const auto& m : value.members)
        if (m.path.text() == path) return &m;
    return nullptr;
}

// Element `index` of the array found at `path` in the scope when it is a struct, else null; a
// value at the path that is not an array is the caller's to judge, so it is reported through
// `not_array`.
const StructValue* struct_element(const FieldValue& scope, std::string_view path, CallbackInteger index,
                                  bool* not_array = nullptr) {
    const NamedValue* found = scoped_named_value(scope, path);
    if (found == nullptr) return nullptr;
    const auto* array = found->value.get_if<ArrayValue>();
    if (array == nullptr) {
        if (not_array != nullptr) *not_array = true;
        return nullptr;
    }
    // A negative or out-of-range index gives null without setting not_array, so callers can tell a
    // missing element from a wrong shape.
    if (index < 0 || index >= CallbackInteger(array->elements.size())) return nullptr;
    return array->elements[static_cast<std::size_t>(index)].get_if<StructValue>();
}

// The largest finite float and the smallest positive subnormal float, held as doubles; vertex
// formatting compares against them exactly.
constexpr double kFloat32Max = 3.4028234663852886e38;
constexpr double kFloat32TrueMin = 1.401298464324817e-45;

}  // namespace

// ---- navmesh edges ----

semantic::SemanticResult<std::optional<NavmeshEdgeState>> navmesh_edge_state(const HandlerInvocation& inv,
                                                                            const FormLinkResolver* resolver) {
    using Result = std::optional<NavmeshEdgeState>;
    // The edge number comes from the binding's last member name, "Edge 0-1" as 0, "Edge 1-2" as 1
    // and "Edge 2-0" as 2, and later selects a bit of the triangle's Flags.
    constexpr std::string_view id = kFormatNavmeshEdgeId;
    const auto path = binding_path(inv);
    const auto last = schema_path::last_segment(path);
    const auto name = schema_path::member_name(last).value_or(last);
    int edge = 0;
    if (name == "Edge 0-1") {
        edge = 0;
    } else if (name == "Edge 1-2") {
        edge = 1;
    } else if (name == "Edge 2-0") {
        edge = 2;
    } else {
        return fail(id, fmt::format("unsupported NAVM edge binding path {}", text::quoted(path)));
    }
    // Binding-path errors are reported before the scope is checked, so a bad binding fails even
    // when there is no data to read.
    const auto triangles = schema_path::find_member(path, "Triangles");
    if (!triangles) return fail(id, fmt::format("NAVM edge binding path has no Triangles array: {}", text::quoted(path)));

    // The last index in index_path is the triangle being shown; without it or a scope there is
    // nothing to resolve and the answer is empty.
    if (inv.scope == nullptr || inv.index_path.empty()) return Result{};
    NavmeshEdgeState state;
    state.triangles_path = schema_path::through(path, *triangles);
    const NamedValue* found = scoped_named_value(*inv.scope, state.triangles_path);
    if (found == nullptr) return Result{};
    const auto* array = found->value.get_if<ArrayValue>();
    if (array == nullptr) return fail(id, "Triangles target is not an array");
    const std::uint64_t t = inv.index_path.back();
    if (t >= array->elements.size()) return Result{};
    const auto* triangle = array->elements[t].get_if<StructValue>();
    if (triangle == nullptr) return Result{};
    // Kept so that local links can be bounded by the array's size.
    state.local_triangle_count = array->elements.size();

    CallbackInteger flags = 0;
    if (const NamedValue* f = member_named(*triangle, {"Flags"})) {
        auto read = callback_integer(f->value, id);
        if (!read) return Unexpected(std::move(read.error()));
        flags = *read;
    }
    // Bit `edge` of Flags marks the edge as external: with flags 0b010, Edge 1-2 is external and
    // the other two are local. A triangle without Flags has all edges local.
    state.external = ((flags >> edge) & 1) != 0;

    if (inv.value == nullptr) return fail(id, "edge requires an integer");
    auto v = callback_integer(*inv.value, id);
    if (!v) return Unexpected(std::move(v.error()));

    // For a local edge the value is itself a triangle index in the same array; a negative value
    // leaves target_triangle unset.
    if (!state.external) {
        if (in_u64(*v)) state.target_triangle = static_cast<std::uint64_t>(*v);
        return Result(std::move(state));
    }
    if (!in_u64(*v)) return Result(std::move(state));
    // For an external edge the value indexes the Edge Links array, found by replacing the path
    // from Triangles onward, and the link's triangle and navmesh fill the state.
    const auto links_path = schema_path::replace_from(path, *triangles, "4:Edge Links");
    const StructValue* edge_link = struct_element(*inv.scope, links_path, *v);
    // A missing or non-struct link returns the state with external set and no target, so callers
    // show only the raw number.
    if (edge_link == nullptr) return Result(std::move(state));
    if (const NamedValue* tm = member_named(*edge_link, {"Triangle Index", "Triangle"})) {
        auto target = callback_integer(tm->value, id);
        if (!target) return Unexpected(std::move(target.error()));
        if (in_u64(*target)) state.target_triangle = static_cast<std::uint64_t>(*target);
    }
    if (const NamedValue* mesh = member_named(*edge_link, {"Mesh", "Navmesh"})) {
        auto form = callback_form_id(mesh->value, id);
        if (!form) return Unexpected(std::move(form.error()));
        // Without a resolver the navmesh stays unknown, which suppresses external links and
        // display suffixes downstream.
        if (resolver != nullptr) state.navmesh = resolver->resolve_navmesh(inv.identity, *form);
    }
    return Result(std::move(state));
}

// Local edges sort under the record's own sort FormID and external ones under the target
// navmesh's, so edges group by the mesh they point into.
std::string format_navmesh_edge_sort_key(CallbackInteger v, const std::optional<NavmeshEdgeState>& state,
                                         const HandlerInvocation& inv, const FormLinkResolver* resolver) {
    // Only the low 32 bits are kept, so -1 becomes FFFFFFFF and a local "None" edge in a record
    // with sort FormID 0x12 gives "00000012FFFFFFFF"; {:04X} is a minimum width, so larger values
    // print longer keys.
    const auto low = static_cast<std::uint32_t>(static_cast<std::uint64_t>(v) & 0xFFFF'FFFFu);
    if (state && !state->external) {
        std::uint32_t n = 0;
        if (resolver != nullptr) n = resolver->sort_form_id(inv.identity).value_or(0);
        return fmt::format("{:08X}{:04X}", n, low);
    }
    // External edges whose link or navmesh was not resolved fall through to the zero-prefixed
    // form.
    if (state && state->navmesh && state->target_triangle)
        return fmt::format("{:08X}{:04X}", state->navmesh->sort_form_id, *state->target_triangle);
    return fmt::format("00000000{:04X}", low);
}

Answer resolve_navmesh_edge(const HandlerInvocation& inv, const FormLinkResolver* resolver) {
    if (inv.kind != InvocationKind::LinksTo) return HandlerOutput{};
    auto v = current_integer(inv, kResolveNavmeshEdgeId, "edge requires an integer");
    if (!v) return Unexpected(std::move(v.error()));
    // A negative value means no neighbour and gives no link.
    if (*v < 0) return HandlerOutput{};
    auto state = navmesh_edge_state(inv, resolver);
    if (!state) return Unexpected(std::move(state.error()));
    if (!*state || !(*state)->target_triangle) return HandlerOutput{};
    const auto& s = **state;
    const std::uint64_t target = *s.target_triangle;
    if (s.external) {
        // External links are bounded by the resolved navmesh's triangle count, and an unresolved
        // navmesh gives no link.
        if (!s.navmesh || target >= s.navmesh->triangle_count) return HandlerOutput{};
        return HandlerOutput(HandlerOutput::Link{LinkTarget{LinkTarget::RecordElement{
            schema_path::append(s.navmesh->triangles_path, "element"), {target}, s.navmesh->form_id}}});
    }
    // Local links are bounded by the triangle count taken from the current array.
    if (target >= s.local_triangle_count) return HandlerOutput{};
    return HandlerOutput(
        HandlerOutput::Link{LinkTarget{LinkTarget::LocalElement{schema_path::append(s.triangles_path, "element"), {target}}}});
}

Answer format_navmesh_edge(const HandlerInvocation& inv, const FormLinkResolver* resolver) {
    constexpr std::string_view id = kFormatNavmeshEdgeId;
    if (inv.kind == InvocationKind::ParseEditText) {
        auto text = edit_text(inv, id, "edge edit parsing requires text");
        if (!text) return Unexpected(std::move(text.error()));
        const auto trimmed = text::trim_unicode_whitespace(*text);
        // Empty text or "none" in any case maps to -1, the value shown as "None"; other text
        // parses to an integer, and unparsable text becomes 0.
        if (trimmed.empty() || text::ascii_equal_ignoring_case(trimmed, "none")) return int_value_answer(-1);
        return int_value_answer(integer_or_zero(trimmed, id));
    }
    auto v = current_integer(inv, id, "edge requires an integer");
    if (!v) return Unexpected(std::move(v.error()));
    // The state is built for every remaining kind, so its errors surface even for edit text.
    auto state = navmesh_edge_state(inv, resolver);
    if (!state) return Unexpected(std::move(state.error()));
    switch (inv.kind) {
        case InvocationKind::DisplayText:
        case InvocationKind::SummaryText: {
            if (*v < 0) return text_output("None");
            std::string out = decimal(*v);
            // The suffix appears only when a navmesh was resolved, which happens only for external
            // edges; it adds the target triangle and the navmesh name after the number.
            if (*state && (*state)->target_triangle && (*state)->navmesh)
                out += fmt::format(" (#{} in {})", *(*state)->target_triangle, (*state)->navmesh->name);
            return text_output(std::move(out));
        }
        case InvocationKind::SortKey: return text_output(format_navmesh_edge_sort_key(*v, *state, inv, resolver));
        // A negative value edits as empty text, which ParseEditText turns back into -1.
        case InvocationKind::EditText: return text_output(*v < 0 ? std::string() : decimal(*v));
        default: return HandlerOutput{};
    }
}

// ---- edges of the older layout, triangle references ----

semantic::SemanticResult<std::optional<LegacyNavmeshEdgeState>> legacy_navmesh_edge_state(
    const HandlerInvocation& inv, const FormLinkResolver* resolver) {
    using Result = std::optional<LegacyNavmeshEdgeState>;
    constexpr std::string_view id = kFormatLegacyNavmeshEdgeId;
    // The triangle index and the edge index must be the last two entries of index_path; an edge
    // index above 2 gives an empty answer.
    if (inv.scope == nullptr || inv.index_path.size() < 2 || inv.index_path.back() > 2) return Result{};
    const auto edge = inv.index_path.back();

    std::string_view paths[5];
    static constexpr std::string_view kKeys[5] = {"triangles_path", "flags_path", "connections_path",
                                                  "connection_navmesh_path", "connection_triangle_path"};
    // All five paths must be configured, and any missing one is an error before anything is read.
    for (std::size_t i = 0; i < 5; ++i) {
        auto text = configured_text(id, *inv.configuration, kKeys[i]);
        if (!text) return Unexpected(std::move(text.error()));
        paths[i] = *text;
    }
    const auto [triangles_path, flags_path, connections_path, navmesh_path, triangle_path] = paths;

    bool not_array = false;
    const StructValue* triangle =
        struct_element(*inv.scope, triangles_path, CallbackInteger(inv.index_path[inv.index_path.size() - 2]), &not_array);
    // A non-array Triangles target is an error, while a missing array or an out-of-range triangle
    // just gives an empty answer.
    if (not_array) return fail(id, "legacy Triangles target is not an array");
    if (triangle == nullptr) return Result{};

    LegacyNavmeshEdgeState state;
    CallbackInteger flags = 0;
    if (const NamedValue* f = member_at(*triangle, flags_path)) {
        auto read = callback_integer(f->value, id);
        if (!read) return Unexpected(std::move(read.error()));
        flags = *read;
    }
    state.external = ((flags >> edge) & 1) != 0;
    // A local edge needs no further lookup, so its state carries only external = false.
    if (!state.external) return Result(std::move(state));

    auto v = current_integer(inv, id, "legacy navmesh edge requires an integer");
    if (!v) return Unexpected(std::move(v.error()));
    // The value indexes the connection list; a negative or out-of-range index leaves
    // connection_found false, which display and validation report as a missing connection.
    const StructValue* connection = in_u64(*v) ? struct_element(*inv.scope, connections_path, *v) : nullptr;
    if (connection == nullptr) return Result(std::move(state));
    state.connection_found = true;
    if (const NamedValue* t = member_at(*connection, triangle_path)) {
        auto target = callback_integer(t->value, id);
        if (!target) return Unexpected(std::move(target.error()));
        state.target_triangle = *target;
    }
    if (const NamedValue* mesh = member_at(*connection, navmesh_path)) {
        auto form = callback_form_id(mesh->value, id);
        if (!form) return Unexpected(std::move(form.error()));
        if (resolver != nullptr) state.navmesh = resolver->resolve_navmesh(inv.identity, *form);
    }
    return Result(std::move(state));
}

Answer format_legacy_navmesh_edge(const HandlerInvocation& inv, const FormLinkResolver* resolver) {
    constexpr std::string_view id = kFormatLegacyNavmeshEdgeId;
    if (inv.kind == InvocationKind::ParseEditText) {
        auto text = edit_text(inv, id, "legacy navmesh edge edit parsing requires text");
        if (!text) return Unexpected(std::move(text.error()));
        // Unlike the other parsers here, unparsable text is an error rather than 0.
        auto n = parse_delphi_integer(*text, id);
        if (!n) return Unexpected(std::move(n.error()));
        return int_value_answer(*n);
    }
    auto v = current_integer(inv, id, "legacy navmesh edge requires an integer");
    if (!v) return Unexpected(std::move(v.error()));
    auto state = legacy_navmesh_edge_state(inv, resolver);
    if (!state) return Unexpected(std::move(state.error()));
    // Without state every kind answers empty text.
    if (!*state) return text_output({});
    const auto& s = **state;
    // known needs both a target triangle and a resolved navmesh, so a found connection whose
    // navmesh is unresolved gets neither a suffix nor an error.
    const bool known = s.target_triangle && s.navmesh;
    switch (inv.kind) {
        case InvocationKind::DisplayText:
        case InvocationKind::SummaryText: {
            std::string out = decimal(*v);
            if (!s.external) return text_output(std::move(out));
            if (known) {
                out += fmt::format(" (Triangle #{} in {})", decimal(*s.target_triangle), s.navmesh->name);
            } else if (!s.connection_found && inv.kind == InvocationKind::DisplayText) {
                out += fmt::format(" <Error: NVEX\\Connection #{} is missing>", decimal(*v));
            }
            return text_output(std::move(out));
        }
        case InvocationKind::SortKey:
            if (!s.external || !known) return text_output({});
            // The target is truncated to 16 bits, so triangle 0x10005 sorts as "0005" after the
            // navmesh's sort FormID.
            return text_output(fmt::format("{:08X}|{:04X}", s.navmesh->sort_form_id,
                                           static_cast<std::uint16_t>(static_cast<std::uint64_t>(*s.target_triangle))));
        // Legacy edges always edit as empty text.
        case InvocationKind::EditText: return text_output({});
        case InvocationKind::Validate:
            // Only an external edge whose connection is missing produces a validation message;
            // every other state passes with empty text.
            if (!s.external || s.connection_found) return text_output({});
            return text_output(fmt::format("NVEX\\Connection #{} is missing", decimal(*v)));
        default: return HandlerOutput{};
    }
}

Answer format_navmesh_triangle_reference(const HandlerInvocation& inv, const FormLinkResolver* resolver) {
    constexpr std::string_view id = kFormatNavmeshTriangleReferenceId;
    if (inv.kind == InvocationKind::ParseEditText) {
        auto text = edit_text(inv, id, "navmesh triangle edit parsing requires text");
        if (!text) return Unexpected(std::move(text.error()));
        return int_value_answer(integer_or_zero(*text, id));
    }
    auto v = current_integer(inv, id, "navmesh triangle requires an integer");
    if (!v) return Unexpected(std::move(v.error()));
    switch (inv.kind) {
        // The value is shown as 64-bit hex of at least eight digits, so -1 sorts as
        // FFFFFFFFFFFFFFFF, after all non-negative numbers.
        case InvocationKind::SortKey: return text_output(fmt::format("{:08X}", static_cast<std::uint64_t>(*v)));
        case InvocationKind::EditText: return text_output(decimal(*v));
        case InvocationKind::DisplayText:
        case InvocationKind::SummaryText:
        case InvocationKind::Validate: break;
        default: return HandlerOutput{};
    }
    const bool validating = inv.kind == InvocationKind::Validate;
    // Validation starts from empty text so that a clean result is empty, while display and summary
    // start from the number.
    std::string prepared = validating ? std::string() : decimal(*v);
    // Without a resolver or a scope nothing can be checked and the plain number is shown;
    // configuration is read only past this point.
    if (resolver == nullptr || inv.scope == nullptr) return text_output(std::move(prepared));

    auto navmesh_path = configured_text(id, *inv.configuration, "navmesh_path");
    if (!navmesh_path) return Unexpected(std::move(navmesh_path.error()));
    auto target = configured_signature(id, *inv.configuration, "target_signature");
    if (!target) return Unexpected(std::move(target.error()));
    const NamedValue* member = scoped_named_value(*inv.scope, *navmesh_path);
    if (member == nullptr) return text_output(std::move(prepared));
    auto form = callback_form_id(member->value, id);
    if (!form) return Unexpected(std::move(form.error()));
    const auto info = resolver->lookup_form_id(inv.identity, *form, {});
    if (!info) return text_output(std::move(prepared));

    // A referenced record of another signature gets a warning, which display shows after the
    // number, validation shows alone and summary leaves out; a lookup with no signature passes.
    if (info->signature && *info->signature != *target) {
        std::string warning = fmt::format("<Warning: \"{}\" is not a Navmesh record>", info->short_name);
        if (inv.kind == InvocationKind::DisplayText) return text_output(fmt::format("{} {}", decimal(*v), warning));
        if (validating) return text_output(std::move(warning));
        return text_output(std::move(prepared));
    }
    // The triangle-count check runs only when validating a non-negative value; display and summary
    // never resolve the navmesh.
    if (!validating || *v < 0) return text_output(std::move(prepared));
    const auto navmesh = resolver->resolve_navmesh(inv.identity, *form);
    // An unresolved navmesh or an index below its triangle count validates clean, while index 10
    // in a navmesh of 10 triangles gets the warning.
    if (!navmesh || *v < CallbackInteger(navmesh->triangle_count)) return text_output({});
    return text_output(fmt::format("<Warning: Navmesh triangle not found in \"{}\">", navmesh->name));
}

// ---- vertices ----

semantic::SemanticResult<std::array<double, 3>> navmesh_vertex_coordinates(const FieldValue& vertex) {
    // Each axis member must hold a double, and a missing or non-float axis fails the whole lookup.
    constexpr std::string_view id = kFormatNavmeshVertexId;
    const auto* s = vertex.get_if<StructValue>();
    if (s == nullptr) return fail(id, "selected Vertex is not a struct");
    std::array<double, 3> out{};
    static constexpr std::string_view kAxes[3] = {"X", "Y", "Z"};
    for (std::size_t i = 0; i < 3; ++i) {
        const NamedValue* m = member_named(*s, {kAxes[i]});
        const double* f = m != nullptr ? m->value.get_if<double>() : nullptr;
        if (f == nullptr) return fail(id, fmt::format("selected Vertex has no floating-point {} coordinate", kAxes[i]));
        out[i] = *f;
    }
    return out;
}

std::string format_navmesh_vertex_float(double x) {
    if (std::isnan(x)) return "NaN";
    if (x == std::numeric_limits<double>::infinity()) return "Inf";
    if (x == -std::numeric_limits<double>::infinity()) return "-Inf";
    // Exact float-max values get names instead of long digit strings, and everything else uses six
    // decimals.
    if (x == kFloat32Max) return "Default";
    if (x == -kFloat32Max) return "Min";
    return fixed_decimals(x, 6);
}

std::string format_navmesh_vertex_sort_key(double x) {
    // Keys are 40 characters, a sign followed by 39 zero-padded characters, with fixed fillers for
    // NaN, the infinities and the float-max values.
    if (std::isnan(x)) return std::string(40, ' ');
    if (x == std::numeric_limits<double>::infinity()) return std::string(40, '+');
    if (x == -std::numeric_limits<double>::infinity()) return std::string(40, '-');
    if (x == kFloat32Max) return "+" + std::string(39, '9');
    if (x == -kFloat32Max) return "-" + std::string(39, '9');
    // Values no larger than the smallest subnormal in magnitude, including -0.0, become +0 so they
    // share one key.
    const double y = std::fabs(x) <= kFloat32TrueMin ? 0.0 : x;
    const std::string t = fixed_decimals(std::fabs(y), 6);
    std::string key(1, y < 0 ? '-' : '+');
    // For -2.5, if fixed_decimals gives the eight-character "2.500000", the key is "-" followed by
    // 31 zeros and then "2.500000".
    if (t.size() < 39) key.append(39 - t.size(), '0');
    key += t;
    return key;
}

Answer format_navmesh_vertex(const HandlerInvocation& inv) {
    constexpr std::string_view id = kFormatNavmeshVertexId;
    if (inv.kind == InvocationKind::ParseEditText) {
        auto text = edit_text(inv, id, "vertex edit parsing requires text");
        if (!text) return Unexpected(std::move(text.error()));
        return int_value_answer(integer_or_zero(*text, id));
    }
    auto v = current_integer(inv, id, "vertex requires an integer");
    if (!v) return Unexpected(std::move(v.error()));
    const auto path = binding_path(inv);
    // The Vertices array is found by replacing the binding path from Triangles onward, so a
    // binding without a Triangles member fails.
    const auto triangles = schema_path::find_member(path, "Triangles");
    if (!triangles)
        return fail(id, fmt::format("NAVM vertex binding path has no Triangles array: {}", text::quoted(path)));

    const FieldValue* vertex = nullptr;
    // A negative index, a missing scope, a missing array or an out-of-range index leave vertex
    // null; only a present non-array target is an error.
    if (in_u64(*v) && inv.scope != nullptr) {
        const NamedValue* found = scoped_named_value(*inv.scope, schema_path::replace_from(path, *triangles, "2:Vertices"));
        if (found != nullptr) {
            const auto* array = found->value.get_if<ArrayValue>();
            if (array == nullptr) return fail(id, "Vertices target is not an array");
            if (*v < CallbackInteger(array->elements.size())) vertex = &array->elements[static_cast<std::size_t>(*v)];
        }
    }
    switch (inv.kind) {
        case InvocationKind::DisplayText:
        case InvocationKind::SummaryText: {
            std::string out = decimal(*v);
            if (vertex != nullptr) {
                auto c = navmesh_vertex_coordinates(*vertex);
                if (!c) return Unexpected(std::move(c.error()));
                // The three coordinates are appended in parentheses after the number, each
                // formatted by format_navmesh_vertex_float.
                out += fmt::format(" ({}, {}, {})", format_navmesh_vertex_float((*c)[0]),
                                   format_navmesh_vertex_float((*c)[1]), format_navmesh_vertex_float((*c)[2]));
            }
            return text_output(std::move(out));
        }
        case InvocationKind::SortKey: {
            if (vertex == nullptr)
                return text_output(fmt::format("{:04X}", static_cast<std::uint32_t>(static_cast<std::uint64_t>(*v))));
            if (inv.identity.game > 2) return text_output({});  // skyrim_le, skyrim_se and skyrim_vr only
            auto c = navmesh_vertex_coordinates(*vertex);
            if (!c) return Unexpected(std::move(c.error()));
            return text_output(fmt::format("{}|{}|{}", format_navmesh_vertex_sort_key((*c)[0]),
                                           format_navmesh_vertex_sort_key((*c)[1]),
                                           format_navmesh_vertex_sort_key((*c)[2])));
        }
        case InvocationKind::EditText: return text_output(decimal(*v));
        default: return HandlerOutput{};
    }
}

// ---- the built-in table ----

const std::vector<BuiltinEntry>& link_factories() {
    // Built once on first call; each entry pairs a handler id with its factory, and the returned
    // reference stays valid for the program's life.
    static const std::vector<BuiltinEntry> kFactories{
        {ResolveNavmeshEdge::kId, make_handler<ResolveNavmeshEdge>},
        {FormatNavmeshEdge::kId, make_handler<FormatNavmeshEdge>},
        {FormatLegacyNavmeshEdge::kId, make_handler<FormatLegacyNavmeshEdge>},
        {FormatNavmeshTriangleReference::kId, make_handler<FormatNavmeshTriangleReference>},
        {FormatNavmeshVertex::kId, make_handler<FormatNavmeshVertex>},
        {ResolveLocalArrayElement::kId, make_handler<ResolveLocalArrayElement>},
        {ResolveSnapNode::kId, make_handler<ResolveSnapNode>},
        {FormatSnapNodeSummary::kId, make_handler<FormatSnapNodeSummary>},
        {ResolveBlueprintComponent::kId, make_handler<ResolveBlueprintComponent>},
        {FormatBlueprintComponentSummary::kId, make_handler<FormatBlueprintComponentSummary>},
        {ResolveNpcFaceEntry::kId, make_handler<ResolveNpcFaceEntry>},
        {ResolveLegendaryFilterMod::kId, make_handler<ResolveLegendaryFilterMod>},
        {ResolveQuestAliasLink::kId, make_handler<ResolveQuestAliasLink>},
        {ResolveVmadObjectAliasLink::kId, make_handler<ResolveVmadObjectAliasLink>},
        {ResolveIndexedRecord::kId, make_handler<ResolveIndexedRecord>},
        {FormatIndexedRecordName::kId, make_handler<FormatIndexedRecordName>},
        {ResolveAvmdEntryReference::kId, make_handler<ResolveAvmdEntryReference>},
        {FormatAvmdEntryReference::kId, make_handler<FormatAvmdEntryReference>},
    };
    return kFactories;
}

}  // namespace orvex::handlers
