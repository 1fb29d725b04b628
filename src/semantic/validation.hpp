#pragma once
// Record validation: the findings of parsing, grammar matching, decoding, string enumerations
// and validation-phase callbacks on one record, as a report.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "semantic/json_text.hpp"
#include "semantic/view.hpp"

namespace orvex::semantic {

enum class DiagnosticSeverity : std::uint8_t { Information, Warning, Error };
enum class DiagnosticCode : std::uint8_t {
    MissingRequired,
    InvalidOrder,
    UnexpectedDuplicate,
    InvalidPayload,
    UncoveredBytes,
    OverlappingBytes,
    InvalidFormIdTarget,
    CallbackValidation,
    InvalidStringEnumeration,
    UnknownSubrecord,
};

struct Diagnostic {
    DiagnosticSeverity severity = DiagnosticSeverity::Error;
    DiagnosticCode code = DiagnosticCode::InvalidPayload;
    std::string message;
    core::Signature record_signature;
    std::uint32_t form_id = 0;
    std::optional<std::uint32_t> node_id;
    std::optional<std::string> path;
    std::optional<std::pair<std::uint64_t, std::uint64_t>> span;  // start, end
};

// A record's diagnostics (as many as its subrecords, or more).
using DiagnosticList = RecordList<Diagnostic>;

namespace missing_required_subrecords {
// Whether any subrecord below `node` was assigned (ids compared).
bool subtree_is_assigned(const schema::SchemaNode& node, std::span<const std::uint32_t> assigned_ids);
// Appends, in grammar pre-order, the required subrecord nodes that no subrecord was assigned to.
void collect(const schema::SchemaNode& node, std::span<const std::uint32_t> assigned_ids, bool active, bool root,
             std::vector<const schema::SchemaNode*>& out);
}  // namespace missing_required_subrecords

// The findings on one decoded value at `path` and on the members nested in it; `node_id` is the
// id of the node the value was decoded by, which usually is the node at `path`.
void validate_callback_value(const RecordView& view, std::string_view path, std::uint32_t node_id,
                             const FieldValue& value, std::uint64_t span_start, std::uint64_t span_end,
                             DiagnosticList& out);
void validate_callback_descendants(const RecordView& view, const FieldValue& value, DiagnosticList& out);

// Every finding on the record; grammar findings have `grammar_severity`.
DiagnosticList validate_record(const RecordView& view, DiagnosticSeverity grammar_severity);

// The report as compact JSON text: {"diagnostics": [...], "format_version": 1, "has_errors":
// bool}, each diagnostic's keys in byte order.
JsonText validation_report(std::span<const Diagnostic> diagnostics);

}  // namespace orvex::semantic
