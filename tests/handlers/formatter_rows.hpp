#pragma once
// Table rows for formatter tests: the invocation kinds by short names, value makers, and `check`,
// which runs each row (a kind, an optional value, the expected answer) on a copy of a call.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "condition_values.hpp"
#include "handler_call.hpp"
#include "handlers/present/number_format.hpp"
#include "semantic/handler.hpp"

namespace orvex::handlers::formatter_rows {

using semantic::FieldValue;
using semantic::HandlerOutput;
using semantic::InvocationKind;
using semantic::SharedBytes;
using testing::describe;
using testing::HandlerCall;

inline constexpr auto kDisplay = InvocationKind::DisplayText;
inline constexpr auto kSummary = InvocationKind::SummaryText;
inline constexpr auto kSort = InvocationKind::SortKey;
inline constexpr auto kEdit = InvocationKind::EditText;
inline constexpr auto kAlternate = InvocationKind::AlternateText;
inline constexpr auto kParse = InvocationKind::ParseEditText;
inline constexpr auto kSelect = InvocationKind::UnionSelect;
inline constexpr auto kValidate = InvocationKind::Validate;

inline FieldValue text(std::string_view s) { return FieldValue::from_string(SharedBytes::copy_of(s)); }
using fixtures::i;
using fixtures::u;

inline std::string show(const semantic::SemanticResult<HandlerOutput>& r) {
    if (r) {
        if (const auto* v = r->get_if<HandlerOutput::Value>()) {
            if (const auto* x = v->value.get_if<std::uint64_t>()) return "uint:" + std::to_string(*x);
            if (const auto* x = v->value.get_if<std::int64_t>()) return "int:" + std::to_string(*x);
            if (const auto* x = v->value.get_if<double>()) return "float:" + shortest_positional(*x);
            if (const auto* x = v->value.get_if<semantic::BytesValue>()) {
                std::string out = "bytes:";
                for (auto b : x->bytes.bytes()) out += fmt::format("{:02X}", b);
                return out;
            }
        }
    }
    return describe(r);
}

// One row of a table: a kind, an optional value and the answer as `show` writes it.
struct Row {
    InvocationKind kind;
    std::optional<FieldValue> value;
    std::string expected;
};

// Runs each row on a copy of `base` through `h`.
inline void check(const semantic::SemanticHandler& h, const HandlerCall& base, std::initializer_list<Row> rows) {
    for (const auto& row : rows) {
        HandlerCall call = base;
        call.as(row.kind);
        call.value.reset();
        if (row.value) call.with_value(*row.value);
        EXPECT_EQ(show(call.run(h)), row.expected) << h.id() << " kind " << int(row.kind);
    }
}

inline std::string failure(std::string_view id, std::string_view message) {
    return fmt::format("failed:semantic handler {} failed: {}", id, message);
}

}  // namespace orvex::handlers::formatter_rows
