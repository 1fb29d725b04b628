// Arrays: a count that is fixed, stored in front of the items (plain, squared or packed, with an
// optional terminator), given by an expression or a callback, or the rest of the bytes; items one
// after the other.
#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "semantic/encoder.hpp"
#include "semantic/layout.hpp"
#include "semantic/primitive.hpp"
#include "semantic/view.hpp"

namespace orvex::semantic {

namespace {

using schema::SchemaNode;
using NodeKind = schema::SchemaNodeKind;
using Input = std::span<const std::uint8_t>;

// The number a count stored as a square root holds for `n` items: n itself, or for a squared
// count the exact root ("matrix array length is not a perfect square" when there is none).
[[nodiscard]] SemanticResult<std::uint64_t> array_prefix_count(std::uint64_t n, bool square, std::string_view path) {
    // For n = 16 the root is 4; for n = 15 there is none, and the call fails. The two loops
    // correct any rounding in the floating square root. The root is kept at or below 0xFFFFFFFF,
    // so r * r cannot overflow 64 bits.
    if (!square) return n;
    // The largest r with r * r <= n, exactly.
    std::uint64_t r = static_cast<std::uint64_t>(std::sqrt(static_cast<double>(n)));
    while (r > 0 && (r > 0xFFFFFFFFull || r * r > n)) --r;
    while (r < 0xFFFFFFFFull && (r + 1) * (r + 1) <= n) ++r;
    if (r * r != n) return std::unexpected(encode_errors::fail(path, "matrix array length is not a perfect square"));
    return r;
}

}  // namespace

// ---- Decoding ----

SemanticResult<std::uint64_t> RecordView::resolve_array_count(const SchemaNode& array, const schema::ArrayCount& count,
                                                              Input payload, const DecodeScope& scope,
                                                              DecodeRun& run) const {
    // Used for the Expression and Callback count kinds. An expression sees the payload, the fields
    // decoded so far in this run, the record's signature and its form version, and must yield an
    // integer. A callback is invoked as an element-count request. A negative result fails either
    // way, so the returned count is never negative.
    std::int64_t n = 0;
    if (const auto* e = std::get_if<schema::count::ExpressionCount>(&count.value)) {
        schema::ExpressionContext ctx{payload, &run.fields, record_->signature(), record_->form_version()};
        auto v = e->expression.evaluate(ctx);
        if (!v) return std::unexpected(SemanticError::from_schema(std::move(v.error())));
        if (!v->is_int()) return std::unexpected(decode_errors::fail(array.path, "array count expression did not return an integer"));
        n = v->int_value;
    } else if (const auto* c = std::get_if<schema::count::Callback>(&count.value)) {
        auto v = invoke_integer_callback(array, c->callback_id, payload, scope, InvocationKind::ElementCount, nullptr, run);
        if (!v) return std::unexpected(std::move(v.error()));
        n = *v;
    } else {
        return std::unexpected(decode_errors::fail(array.path, "array count is not dynamically selected"));
    }
    if (n < 0) return std::unexpected(decode_errors::fail(array.path, "array count returned a negative value"));
    return static_cast<std::uint64_t>(n);
}

// The count kind decides `known`, the element count, and `start`, the bytes the count and its
// terminator take at the front. Elements are then decoded one after another from `start`. A known
// count stops the loop after that many elements; a Remainder count stops it when the cursor
// reaches the end of `input`. An inclusion callback, when one is bound, can stop the loop earlier.
// `out.consumed` receives the final cursor, prefix included.
SemanticResult<void> RecordView::decode_array(const SchemaNode& node, const NodeKind::Array& array, Input payload,
                                              Input input, const DecodeScope& scope, DecodeRun& run, NodeOut& out) const {
    namespace count = schema::count;
    std::optional<std::uint64_t> known;
    std::uint64_t start = 0;
    // A squared count stores a root: a stored 3 means 9 elements, and a root whose square
    // overflows 64 bits fails.
    const auto square = [&](std::uint64_t v) -> SemanticResult<std::uint64_t> {
        std::uint64_t sq = 0;
        if (__builtin_mul_overflow(v, v, &sq)) return std::unexpected(decode_errors::fail(node.path, "matrix element count overflowed"));
        return sq;
    };
    switch (array.count.kind()) {
        case schema::ArrayCount::Kind::Fixed:
            known = std::get<count::Fixed>(array.count.value).count;
            break;
        case schema::ArrayCount::Kind::Prefixed: {
            const auto& c = std::get<count::Prefixed>(array.count.value);
            auto n = decode_unsigned_integer(c.integer, input, node.path);
            if (!n) return std::unexpected(std::move(n.error()));
            // The prefix size covers the count's own width plus the terminator byte, when there is
            // one, so the items start after both.
            auto s = array_prefix_size(c.integer.width, c.terminator, input, node.path);
            if (!s) return std::unexpected(std::move(s.error()));
            known = *n;
            start = *s;
            break;
        }
        case schema::ArrayCount::Kind::PackedPrefixed: {
            const auto& c = std::get<count::PackedPrefixed>(array.count.value);
            auto n = decode_packed_unsigned(input, node.path);
            if (!n) return std::unexpected(std::move(n.error()));
            std::uint64_t value = n->value;
            if (c.square) {
                auto sq = square(value);
                if (!sq) return std::unexpected(std::move(sq.error()));
                value = *sq;
            }
            auto s = array_prefix_size(n->size, c.terminator, input, node.path);
            if (!s) return std::unexpected(std::move(s.error()));
            known = value;
            start = *s;
            break;
        }
        case schema::ArrayCount::Kind::SquaredPrefixed: {
            const auto& c = std::get<count::SquaredPrefixed>(array.count.value);
            auto n = decode_unsigned_integer(c.integer, input, node.path);
            if (!n) return std::unexpected(std::move(n.error()));
            auto sq = square(*n);
            if (!sq) return std::unexpected(std::move(sq.error()));
            auto s = array_prefix_size(c.integer.width, c.terminator, input, node.path);
            if (!s) return std::unexpected(std::move(s.error()));
            known = *sq;
            start = *s;
            break;
        }
        case schema::ArrayCount::Kind::Expression:
        case schema::ArrayCount::Kind::Callback: {
            auto n = resolve_array_count(node, array.count, payload, scope, run);
            if (!n) return std::unexpected(std::move(n.error()));
            known = *n;
            break;
        }
        // No count is stored or computed here, so `known` stays empty and the loop runs until the
        // bytes are used up.
        case schema::ArrayCount::Kind::Remainder:
            break;
    }
    const std::uint64_t len = input.size();
    // The payload may be too short to hold even the count prefix; this guard keeps `len - start`
    // from wrapping below.
    if (start > len) {
        return std::unexpected(decode_errors::fail(node.path, fmt::format("array prefix needs {} bytes, payload has {}", start, len)));
    }

    // The element's index path extends the scope's in the run's stack (validated packages nest
    // far less deeply than the stack holds).
    const std::size_t depth = scope.index_path.size();
    // Element paths live in the run's index stack. When the enclosing scope's path is held
    // elsewhere, it is copied to the front of the stack first, so element_path reads the outer
    // indices followed by this element's index. A path that already is the stack's front needs no
    // copy.
    if (depth + 1 > run.index_stack_.size()) return std::unexpected(decode_errors::fail(node.path, "arrays nested too deeply"));
    if (depth != 0 && scope.index_path.data() != run.index_stack_.data()) {
        std::copy(scope.index_path.begin(), scope.index_path.end(), run.index_stack_.begin());
    }
    const std::span<const std::uint64_t> element_path(run.index_stack_.data(), depth + 1);

    const ContextIndex::NodeBindings* bound = context_->index().decode_bindings(node);
    const schema::CallbackBinding* include = bound ? bound->include : nullptr;
    const SchemaNode& element = *array.element;

    auto& elements = out.value->emplace<ArrayValue>(ArrayValue{ElementList(run.values)}).elements;
    // Reserve for as many elements as the bytes left could hold, when an element's size is known;
    // else for a known count only as far as one element a byte.
    if (const auto size = fixed_node_size(element); size && *size != 0) {
        const std::uint64_t room = (len - start) / *size;
        elements.reserve(std::size_t(known ? std::min(*known, room) : room));
    } else if (known) {
        elements.reserve(std::size_t(std::min<std::uint64_t>(*known, len - start)));
    }
    std::uint64_t p = start;
    for (std::uint64_t i = 0;; ++i) {
        // A known count ends the loop after that many elements; without one, the loop ends when
        // the cursor is exactly at the end.
        if (known ? i == *known : p == len) break;
        if (p > len) return std::unexpected(decode_errors::fail(node.path, "array cursor exceeded payload"));
        if (include != nullptr) {
            // The callback receives the bytes from the cursor to the end of `input` as its value.
            // An integer 0 ends the array before this element; any non-integer answer fails the
            // decode.
            const FieldValue tail = FieldValue::from_bytes(shared_payload_bytes(payload, input.subspan(std::size_t(p)), run));
            auto answer = context_->invoke(*include, identity(), scope.subrecord_index,
                                           InvocationRecord{record_, nullptr}, scope.index_path,
                                           nullptr, InvocationKind::IncludeElement, &tail, nullptr);
            if (!answer) return std::unexpected(std::move(answer.error()));
            const auto* n = answer->get_if<HandlerOutput::Integer>();
            if (n == nullptr) {
                return std::unexpected(SemanticError::handler_failed(
                    include->callback_id, "array inclusion callback returned a non-integer result"));
            }
            if (n->value == 0) break;
        }
        // The slot is added before decoding so that the element is decoded straight into the
        // array's storage.
        FieldValue& slot = elements.emplace_back();
        // The fast path applies only to an unconditional element with bytes left. A non-zero width
        // means the number was decoded in place, and the cursor moves on without building an inner
        // scope; a width of 0 falls through to the general decode below.
        if (p < len && !element.condition) {
            if (const std::uint8_t width = decode_number_in_place(element, input.subspan(std::size_t(p)), slot, run)) {
                if (needs_finish(element, run)) {
                    if (auto e = finish_value(element, slot, run); !e) return e;
                }
                p += width;
                continue;
            }
        }
        // The current index is written into the last place of element_path before the element is
        // decoded.
        run.index_stack_[depth] = i;
        const DecodeScope inner{scope.members, element_path, scope.span_base + p, scope.subrecord_index};
        NodeOut r{&slot};
        if (auto e = decode_into(element, payload, input.subspan(std::size_t(p)), inner, run, r, false); !e) return e;
        // Without a known count, an element that consumes nothing would leave the cursor in place
        // forever, so it fails. With a known count it is allowed, but run.empty_elements_ counts
        // such elements across the whole run and stops at kMaxEmptyElements.
        if (r.consumed == 0) {
            if (!known) return std::unexpected(decode_errors::fail(element.path, "array element consumed no bytes"));
            if (run.empty_elements_ == kMaxEmptyElements) {
                return std::unexpected(
                    decode_errors::fail(node.path, fmt::format("more than {} array elements consumed no bytes", kMaxEmptyElements)));
            }
            ++run.empty_elements_;
        }
        std::uint64_t next = 0;
        // A checked add guards against wrapping, and the bound check catches an element that
        // claims more bytes than remain.
        if (__builtin_add_overflow(p, r.consumed, &next)) return std::unexpected(decode_errors::fail(node.path, "array cursor overflowed"));
        if (next > len) {
            return std::unexpected(decode_errors::fail(
                element.path, fmt::format("array element needs {} bytes, only {} remain", r.consumed, len - p)));
        }
        p = next;
    }
    // The consumed length includes the count prefix and any terminator.
    out.consumed = p;
    return {};
}

// ---- Encoding ----

std::optional<std::vector<std::span<const std::uint8_t>>> Encoder::item_bytes(const NodeKind::Array& array,
                                                                              const ArrayValue& items,
                                                                              std::span<const std::uint8_t> bytes) const {
    // Divides an array's previous bytes among its previous items. The result is either one span
    // per item or nullopt when the bytes cannot be divided unambiguously. The prefix size comes
    // from stored_count_size and must fit within the bytes.
    const auto prefix = stored_count_size(array.count, bytes);
    if (!prefix || *prefix > bytes.size()) return std::nullopt;
    const std::uint64_t n = items.elements.size();
    std::vector<std::span<const std::uint8_t>> out;
    out.reserve(std::size_t(n));
    // Items of a size the schema fixes: each is at most that size, so filling the array exactly
    // means each has it.
    if (const auto size = fixed_node_size(*array.element)) {
        std::uint64_t total = 0;
        if (__builtin_mul_overflow(*size, n, &total) || total != bytes.size() - *prefix) return std::nullopt;
        for (std::uint64_t k = 0; k < n; ++k) out.push_back(bytes.subspan(std::size_t(*prefix + k * *size), std::size_t(*size)));
        return out;
    }
    // Struct items: their members' spans, one item after the other up to the end of the array.
    const auto kind = array.element->kind.kind();
    if (kind != NodeKind::Kind::Struct && kind != NodeKind::Kind::OptionalStruct) return std::nullopt;
    // Struct members carry spans measured from the payload's start, so the walk uses payload
    // offsets. Each item's first member must begin where the previous item ended. A struct with no
    // members takes an empty span at the cursor, and the last item must end exactly at the array's
    // end.
    const std::uint64_t limit = offset_in_payload(bytes) + bytes.size();
    std::uint64_t at = offset_in_payload(bytes) + *prefix;
    for (const auto& item : items.elements) {
        const auto* s = item.get_if<StructValue>();
        if (s == nullptr) return std::nullopt;
        std::uint64_t end = at;
        if (!s->members.empty()) {
            end = s->members.back().span_end;
            if (s->members.front().span_start != at || end < at || end > limit) return std::nullopt;
        }
        out.push_back(payload_.subspan(std::size_t(at), std::size_t(end - at)));
        at = end;
    }
    if (at != limit) return std::nullopt;
    return out;
}

// The count prefix is written first: a Fixed count is only checked against the item count,
// Prefixed and SquaredPrefixed demand an unsigned integer, and a square count writes the root, so
// 9 items write 3 and 8 items fail. Expression, Callback and Remainder counts write nothing here.
// Each item is then encoded in turn, and `unchanged` reports whether the array and every item
// matched the previous value.
SemanticResult<void> Encoder::encode_array(const SchemaNode& node, const NodeKind::Array& array, const OwnedFieldValue& value,
                                           Bytes& out, IndexPath& index_path, const FieldValue* scope, const Prev* prev,
                                           bool& unchanged) {
    namespace count = schema::count;
    const auto* a = value.get_if<OwnedFieldValue::Array>();
    if (a == nullptr) return std::unexpected(encode_errors::fail(node.path, "expected an array value"));
    const std::uint64_t n = a->elements.size();
    const auto terminator = [&](std::optional<std::uint8_t> t) {
        if (t) out.push_back(*t);
    };
    switch (array.count.kind()) {
        case schema::ArrayCount::Kind::Fixed: {
            const auto fixed = std::get<count::Fixed>(array.count.value).count;
            if (n != fixed) return std::unexpected(encode_errors::fail(node.path, fmt::format("array expects {} elements, got {}", fixed, n)));
            break;
        }
        case schema::ArrayCount::Kind::Prefixed: {
            const auto& c = std::get<count::Prefixed>(array.count.value);
            if (c.integer.is_signed) return std::unexpected(encode_errors::fail(node.path, "array count prefix must be unsigned"));
            if (auto r = encode_integer(c.integer, OwnedFieldValue::from_uint(n), node.path, out); !r) return r;
            terminator(c.terminator);
            break;
        }
        case schema::ArrayCount::Kind::PackedPrefixed: {
            const auto& c = std::get<count::PackedPrefixed>(array.count.value);
            auto written = array_prefix_count(n, c.square, node.path);
            if (!written) return std::unexpected(std::move(written.error()));
            if (auto r = encode_packed_unsigned(*written, node.path, out); !r) return r;
            terminator(c.terminator);
            break;
        }
        case schema::ArrayCount::Kind::SquaredPrefixed: {
            const auto& c = std::get<count::SquaredPrefixed>(array.count.value);
            if (c.integer.is_signed) return std::unexpected(encode_errors::fail(node.path, "array count prefix must be unsigned"));
            auto written = array_prefix_count(n, true, node.path);
            if (!written) return std::unexpected(std::move(written.error()));
            if (auto r = encode_integer(c.integer, OwnedFieldValue::from_uint(*written), node.path, out); !r) return r;
            terminator(c.terminator);
            break;
        }
        default:
            break;  // the count lives elsewhere
    }
    // Item k pairs with the previous item k; items keep their bytes when the array's previous
    // bytes can be divided among them.
    const ArrayValue* before = prev != nullptr ? prev->value->get_if<ArrayValue>() : nullptr;
    std::optional<std::vector<std::span<const std::uint8_t>>> spans;
    if (before != nullptr && prev->bytes) spans = item_bytes(array, *before, *prev->bytes);
    // Items of an array not known to be this node's are unchanged only as struct members prove.
    unchanged = before != nullptr && before->elements.size() == n && (prev->identified || n > 0);
    for (std::uint64_t k = 0; k < n; ++k) {
        const std::size_t i = std::size_t(k);
        Prev p;
        const bool paired = before != nullptr && i < before->elements.size();
        if (paired) {
            // Each paired item inherits the identified flag and, when the previous bytes could be
            // divided, its own slice of those bytes.
            p = Prev{&before->elements[i], std::nullopt, prev->identified, std::nullopt};
            if (spans) p.bytes = (*spans)[i];
        }
        bool same = false;
        // The index is popped before the result is checked, so index_path is restored even when
        // the item fails.
        index_path.push_back(k);
        auto r = encode(*array.element, a->elements[i], out, index_path, scope, paired ? &p : nullptr, &same);
        index_path.pop_back();
        if (!r) return r;
        unchanged = unchanged && same;
    }
    return {};
}

}  // namespace orvex::semantic
