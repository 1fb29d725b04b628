/*
 * Checks one decoded record and renders the findings as a JSON report. validate_record parses the
 * subrecords and matches them against the definition's grammar. It reports required subrecords
 * that nothing filled and repeats below their minimum. It then decodes the fields and passes each
 * value to validate_callback_value, which checks string enumerations and runs the bound validation
 * callbacks before recursing into nested members. The decoded values come from the thread's
 * scratch memory and are dropped before validate_record returns. validation_report turns a
 * Diagnostic list into compact JSON.
 */
#include "semantic/validation.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/scratch_resource.hpp"
#include "core/thread_scratch.hpp"
#include "semantic/grammar.hpp"

namespace orvex::semantic {

namespace {
using NodeKind = schema::SchemaNodeKind;

bool assigned(std::span<const std::uint32_t> ids, std::uint32_t id) {
    return std::find(ids.begin(), ids.end(), id) != ids.end();
}

std::string_view severity_text(DiagnosticSeverity s) {
    switch (s) {
        case DiagnosticSeverity::Information: return "information";
        case DiagnosticSeverity::Warning: return "warning";
        case DiagnosticSeverity::Error: return "error";
    }
    return "error";
}

// Indexed by the enumerator's value, so the texts must stay in the declaration order of
// DiagnosticCode: ten entries for its ten codes.
std::string_view code_text(DiagnosticCode c) {
    static constexpr std::string_view kTexts[] = {"missing_required",     "invalid_order",     "unexpected_duplicate",
                                                  "invalid_payload",      "uncovered_bytes",   "overlapping_bytes",
                                                  "invalid_form_id_target", "callback_validation",
                                                  "invalid_string_enumeration", "unknown_subrecord"};
    return kTexts[static_cast<std::size_t>(c)];
}

// Every diagnostic carries the record's signature and form id; node, path and span are left empty
// for callers to fill.
Diagnostic make(const RecordView& view, DiagnosticSeverity severity, DiagnosticCode code, std::string message) {
    Diagnostic d;
    d.severity = severity;
    d.code = code;
    d.message = std::move(message);
    d.record_signature = view.record().signature();
    d.form_id = view.record().form_id().value;
    return d;
}

// Whether a built-in callback's configuration names the validation phase. Read in place: json's
// comparison with a text makes a json of the text, and cannot report running out of memory.
bool validation_phase(const nlohmann::json& configuration) {
    if (!configuration.is_object()) return false;
    const auto phase = configuration.find("phase");
    // A configuration that is not an object, or whose phase is missing or not a string, is not the
    // validation phase.
    return phase != configuration.end() && phase->is_string() && phase->get_ref<const std::string&>() == "validation";
}
}  // namespace

namespace missing_required_subrecords {

// A node counts as assigned if its own id is in the list or, for repeats, sequences, unordered
// groups and choices, if any node beneath it is; every other kind, subrecords included, is judged
// by its own id alone, so a subrecord's payload nodes are not searched.
bool subtree_is_assigned(const schema::SchemaNode& node, std::span<const std::uint32_t> ids) {
    if (assigned(ids, node.id)) return true;
    auto any = [&](const std::vector<schema::SchemaNode>& nodes) {
        return std::any_of(nodes.begin(), nodes.end(), [&](const auto& n) { return subtree_is_assigned(n, ids); });
    };
    if (const auto* r = node.kind.get_if<NodeKind::Repeat>()) return subtree_is_assigned(*r->child, ids);
    if (const auto* s = node.kind.get_if<NodeKind::Sequence>()) return any(s->children);
    if (const auto* u = node.kind.get_if<NodeKind::Unordered>()) return any(u->children);
    if (const auto* c = node.kind.get_if<NodeKind::Choice>()) return any(c->alternatives);
    if (const auto* sc = node.kind.get_if<NodeKind::SelectedChoice>()) return any(sc->alternatives);
    return false;
}

// `active` says whether the enclosing groups demand their content here; `root` lets the top node's
// children be checked even when the root is not marked required. Example: a root sequence holds
// required A and an optional sequence G of required B and C. With A and B assigned, G has an
// assignment, so C is reported; with only A assigned, nothing in G is reported.
void collect(const schema::SchemaNode& node, std::span<const std::uint32_t> ids, bool active, bool root,
             std::vector<const schema::SchemaNode*>& out) {
    if (node.kind.get_if<NodeKind::Subrecord>()) {
        if (active && node.required && !assigned(ids, node.id)) out.push_back(&node);
        return;
    }
    auto children = [&](const std::vector<schema::SchemaNode>& nodes) {
        // A group's children are demanded only when the group is active and is the root, is
        // required, or already has something assigned beneath it: a partly present optional group
        // must be complete, an absent one is not reported.
        const bool child_active = active && (root || node.required || subtree_is_assigned(node, ids));
        for (const auto& c : nodes) collect(c, ids, child_active, false, out);
    };
    if (const auto* s = node.kind.get_if<NodeKind::Sequence>()) return children(s->children);
    if (const auto* u = node.kind.get_if<NodeKind::Unordered>()) return children(u->children);
    // Only alternatives that hold an assignment are descended, with unchanged activity; when no
    // alternative is present the choice adds no findings.
    auto alternatives = [&](const std::vector<schema::SchemaNode>& nodes) {
        for (const auto& c : nodes)
            if (subtree_is_assigned(c, ids)) collect(c, ids, active, false, out);
    };
    if (const auto* c = node.kind.get_if<NodeKind::Choice>()) return alternatives(c->alternatives);
    if (const auto* sc = node.kind.get_if<NodeKind::SelectedChoice>()) return alternatives(sc->alternatives);
    // Nested repeats are unwrapped to the element node; the element stays active only if each
    // unwrapped level has some assignment, so an empty repeat reports no missing element fields;
    // minimum counts come from the match's violations in validate_record.
    if (node.kind.get_if<NodeKind::Repeat>()) {
        const schema::SchemaNode* n = &node;
        bool element_active = active;
        while (const auto* r = n->kind.get_if<NodeKind::Repeat>()) {
            n = &*r->child;
            element_active = element_active && subtree_is_assigned(*n, ids);
        }
        collect(*n, ids, element_active, false, out);
    }
}

}  // namespace missing_required_subrecords

// Struct members each get a full validate_callback_value pass, which recurses further; array
// elements have no path of their own, so only the members nested in them are checked.
void validate_callback_descendants(const RecordView& view, const FieldValue& value, DiagnosticList& out) {
    if (const auto* s = value.get_if<StructValue>()) {
        for (const auto& m : s->members)
            validate_callback_value(view, m.path.text(), m.node_id, m.value, m.span_start, m.span_end, out);
    } else if (const auto* a = value.get_if<ArrayValue>()) {
        for (const auto& e : a->elements) validate_callback_descendants(view, e, out);
    }
}

void validate_callback_value(const RecordView& view, std::string_view path, std::uint32_t node_id,
                             const FieldValue& value, std::uint64_t span_start, std::uint64_t span_end,
                             DiagnosticList& out) {
    const auto& ctx = view.context();
    // When no node is found, findings carry only the span, and callback bindings are looked up by
    // path instead.
    const schema::SchemaNode* node = ctx.index().node(view.definition_index(), path, node_id);
    auto locate = [&](Diagnostic& d) {
        if (node != nullptr) {
            d.node_id = node->id;
            d.path = node->path;
        }
        d.span = std::make_pair(span_start, span_end);
    };

    // A string that is a subrecord's whole payload carries its allowed texts on the payload node.
    const schema::SchemaNode* leaf = node;
    if (leaf != nullptr)
        if (const auto* sr = leaf->kind.get_if<NodeKind::Subrecord>()) leaf = &*sr->payload;
    if (leaf != nullptr) {
        if (const auto* p = leaf->kind.get_if<NodeKind::Primitive>()) {
            if (const auto* st = std::get_if<schema::primitive::String>(&p->primitive.value)) {
                const auto& allowed = st->string.allowed_values;
                // Empty strings and strings with no allowed list pass; any other text missing from
                // the list is an error whose message wraps it, as in "<Unknown: ABC>".
                if (const auto* sv = value.get_if<StringValue>(); sv && !allowed.empty() && !sv->text.empty() &&
                                                                  std::find(allowed.begin(), allowed.end(), sv->text.text()) == allowed.end()) {
                    Diagnostic d = make(view, DiagnosticSeverity::Error, DiagnosticCode::InvalidStringEnumeration,
                                        fmt::format("<Unknown: {}>", sv->text.text()));
                    locate(d);
                    out.push_back(std::move(d));
                }
            }
        }
    }

    using Impl = schema::CallbackImplementation;
    // Built lazily: the owned copy from to_handler_value is made at most once, for the first
    // binding that runs, and reused for the later ones.
    std::optional<FieldValue> copy;
    const auto bindings = node != nullptr ? ctx.index().bindings_at(*node) : ctx.index().bindings_at(path);
    for (const schema::CallbackBinding* bound : bindings) {
        const schema::CallbackBinding& binding = *bound;
        const auto* built_in = binding.implementation.get_if<Impl::BuiltIn>();
        const bool phase = built_in != nullptr && validation_phase(built_in->operation.configuration);
        // A binding runs when it is a built-in whose configuration names the validation phase, or
        // when its callback id is one of the two formatters whatever its phase; it must also be a
        // built-in or a custom handler.
        if (!phase && binding.callback_id != "string.formatter" && binding.callback_id != "integer.formatter") continue;
        if (built_in == nullptr && !binding.implementation.get_if<Impl::CustomHandler>()) continue;
        if (!copy) copy = value.to_handler_value();
        RecordIdentity identity{view.record().signature().as_u32(), view.record().form_id().value,
                                view.record().form_version(), static_cast<std::uint8_t>(ctx.package().manifest().game), 0};
        auto result = ctx.invoke(binding, identity, std::nullopt, {}, {}, nullptr,
                                 InvocationKind::Validate, &*copy, nullptr);
        std::string message;
        // A failed invocation becomes a finding with the error's text; None and empty text mean
        // the value passed; any other output kind gets a fixed message.
        if (!result) {
            message = result.error().to_string();
        } else if (result->get_if<HandlerOutput::None>()) {
            continue;
        } else if (const auto* t = result->get_if<HandlerOutput::Text>()) {
            if (t->text.empty()) continue;
            message = t->text;
        } else {
            message = "validation callback returned an invalid result";
        }
        // Messages beginning with "<Warning:" become warnings; every other message, failed
        // invocations included, becomes an error.
        const bool warning = message.size() >= 9 && message.starts_with("<Warning:");
        Diagnostic d = make(view, warning ? DiagnosticSeverity::Warning : DiagnosticSeverity::Error,
                            DiagnosticCode::CallbackValidation, std::move(message));
        locate(d);
        out.push_back(std::move(d));
    }

    // Nested members are checked after this value's own findings, so those precede their members'
    // findings in the list.
    validate_callback_descendants(view, value, out);
}

// A failure to parse, match or decode adds one InvalidPayload error and ends the checks; findings
// gathered before a decoding failure are kept.
DiagnosticList validate_record(const RecordView& view, DiagnosticSeverity grammar_severity) {
    DiagnosticList out;
    const core::Record& record = view.record();
    auto subrecords = record.subrecords();
    if (!subrecords) {
        out.push_back(make(view, DiagnosticSeverity::Error, DiagnosticCode::InvalidPayload, subrecords.error().to_string()));
        return out;
    }
    // The report names no field address: no repeat scopes or union choices are recorded.
    // The values live only while the report is made: their lists go to the thread's scratch.
    core::ThreadScratch<core::ScratchResource> scratch;
    const FieldOptions options{.addresses = false, .values = &*scratch};
    auto match = view.match(*subrecords, options);
    if (!match) {
        out.push_back(make(view, DiagnosticSeverity::Error, DiagnosticCode::InvalidPayload, match.error().to_string()));
        return out;
    }
    // Deleted records skip the grammar checks, but their fields are still decoded and checked.
    if (!record.is_deleted()) {
        std::vector<std::uint32_t> ids;
        for (const auto* n : match->assignments)
            if (n != nullptr) ids.push_back(n->id);
        std::vector<const schema::SchemaNode*> missing;
        missing_required_subrecords::collect(view.definition().root, ids, true, true, missing);
        for (const auto* n : missing) {
            Diagnostic d = make(view, grammar_severity, DiagnosticCode::MissingRequired,
                                fmt::format("required field {} is absent", n->path));
            d.node_id = n->id;
            d.path = n->path;
            out.push_back(std::move(d));
        }
        // Repeats below their minimum share the MissingRequired code and grammar severity but
        // carry no node, path or span.
        for (const auto& v : match->violations)
            out.push_back(make(view, grammar_severity, DiagnosticCode::MissingRequired,
                               fmt::format("repeat {} requires at least {} entries, found {}", v.path, v.minimum, v.found)));
    }
    auto fields = view.fields(*subrecords, *match, options);
    if (!fields) {
        out.push_back(make(view, DiagnosticSeverity::Error, DiagnosticCode::InvalidPayload, fields.error().to_string()));
        return out;
    }
    // Unknown subrecords are warnings, known ones the grammar could not place are InvalidOrder
    // errors; both carry the field's span and get no value checks.
    for (const auto& f : *fields) {
        const auto sig_text = core::Signature::from_u32(f.signature).to_string();
        if (f.origin == FieldOrigin::UnknownSubrecord) {
            Diagnostic d = make(view, DiagnosticSeverity::Warning, DiagnosticCode::UnknownSubrecord,
                                fmt::format("subrecord {} is not declared by the package", sig_text));
            d.span = std::make_pair(f.span_start, f.span_end);
            out.push_back(std::move(d));
        } else if (f.origin == FieldOrigin::UnmatchedKnownSubrecord) {
            Diagnostic d = make(view, DiagnosticSeverity::Error, DiagnosticCode::InvalidOrder,
                                fmt::format("subrecord {} appears outside its schema position", sig_text));
            d.span = std::make_pair(f.span_start, f.span_end);
            out.push_back(std::move(d));
        } else {
            validate_callback_value(view, f.path.text(), f.node_id, f.value, f.span_start, f.span_end, out);
        }
    }
    drop_values(*fields);  // their memory goes with the scratch's
    return out;
}

// has_errors is true only when some diagnostic has Error severity; with no diagnostics the text is
// {"diagnostics":[],"format_version":1,"has_errors":false}.
JsonText validation_report(std::span<const Diagnostic> diagnostics) {
    const bool has_errors = std::any_of(diagnostics.begin(), diagnostics.end(),
                                        [](const Diagnostic& d) { return d.severity == DiagnosticSeverity::Error; });
    JsonText out;
    out.append("{\"diagnostics\":[");
    for (std::size_t i = 0; i < diagnostics.size(); ++i) {
        const Diagnostic& d = diagnostics[i];
        // Keys follow byte order: code, form_id, message, node_id, path, record_signature,
        // severity, span; a missing node id, path or span is written as null, a span as
        // {"end":…,"start":…}.
        out.append(i == 0 ? "{\"code\":\"" : ",{\"code\":\"");
        out.append(code_text(d.code));
        out.append("\",\"form_id\":");
        out.integer(d.form_id);
        out.append(",\"message\":");
        out.string(d.message);
        out.append(",\"node_id\":");
        if (d.node_id) out.integer(*d.node_id);
        else out.append("null");
        out.append(",\"path\":");
        if (d.path) out.string(*d.path);
        else out.append("null");
        out.append(",\"record_signature\":");
        out.string(d.record_signature.to_string());
        out.append(",\"severity\":\"");
        out.append(severity_text(d.severity));
        out.append("\",\"span\":");
        if (d.span) {
            out.append("{\"end\":");
            out.integer(d.span->second);
            out.append(",\"start\":");
            out.integer(d.span->first);
            out.push_back('}');
        } else {
            out.append("null");
        }
        out.push_back('}');
    }
    out.append(has_errors ? "],\"format_version\":1,\"has_errors\":true}" : "],\"format_version\":1,\"has_errors\":false}");
    return out;
}

}  // namespace orvex::semantic
