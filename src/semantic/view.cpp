#include "semantic/view.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include <fmt/format.h>

#include "semantic/primitive.hpp"

namespace orvex::semantic {

namespace {

using schema::SchemaNode;
using K = schema::SchemaNodeKind;
using Bytes = std::span<const std::uint8_t>;


using decode_errors::fail;

bool is_handler_binding(const schema::CallbackBinding& b) noexcept {
    using Impl = schema::CallbackImplementation;
    return b.implementation.get_if<Impl::BuiltIn>() != nullptr || b.implementation.get_if<Impl::CustomHandler>() != nullptr;
}

bool is_built_in(const schema::CallbackBinding& b, std::string_view id) noexcept {
    const auto* op = b.implementation.get_if<schema::CallbackImplementation::BuiltIn>();
    return op != nullptr && op->operation.id == id;
}

void set_field(schema::ExpressionFieldMap& fields, std::string_view path, std::int64_t value) {
    auto it = fields.find(path);
    if (it != fields.end()) {
        it->second = value;
    } else {
        fields.emplace(std::string(path), value);
    }
}

// How many times each node has been seen, for lists of at most kShortList subrecords: open
// addressing over a table four times that size, on the stack.
constexpr std::size_t kShortList = 64;
class SeenCounter {
public:
    // The number of earlier occurrences of the node; counts this one.
    std::uint64_t next(const schema::SchemaNode* key) noexcept {
        std::size_t i = slot(key);
        while (used(i) && keys_[i] != key) i = (i + 1) & (kSlots - 1);
        if (!used(i)) {
            used_[i / 64] |= std::uint64_t(1) << (i % 64);
            keys_[i] = key;
            counts_[i] = 0;
        }
        return counts_[i]++;
    }

private:
    static constexpr std::size_t kSlots = 4 * kShortList;
    static std::size_t slot(const schema::SchemaNode* key) noexcept {
        const auto k = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(key));
        return static_cast<std::size_t>((k * 0x9E3779B97F4A7C15ULL) >> 56) & (kSlots - 1);
    }
    bool used(std::size_t i) const noexcept { return (used_[i / 64] >> (i % 64)) & 1u; }
    std::array<const schema::SchemaNode*, kSlots> keys_;
    std::array<std::uint32_t, kSlots> counts_;
    std::array<std::uint64_t, kSlots / 64> used_{};  // one bit a slot: little to clear per record
};

}  // namespace

std::string_view field_origin_name(FieldOrigin origin) noexcept {
    switch (origin) {
        case FieldOrigin::Schema:
            return "schema";
        case FieldOrigin::UnknownSubrecord:
            return "unknown_subrecord";
        case FieldOrigin::UnmatchedKnownSubrecord:
            return "unmatched_known_subrecord";
        case FieldOrigin::CustomDecoder:
            return "custom_decoder";
    }
    return "schema";
}

void DecodeRun::release_payload_copy() noexcept {
    payload_copy_.reset();
    copied_from_ = nullptr;
}

SemanticResult<RecordView> RecordView::create(const SemanticContext& context, const core::Record& record,
                                              bool localized) {
    const auto index = context.schema().record_index(record.signature());
    if (!index) return std::unexpected(SemanticError::missing_record_schema(record.signature().to_string()));
    return RecordView(context, record, context.package().records()[*index], *index, localized);
}

RecordIdentity RecordView::identity() const noexcept {
    return RecordIdentity{record_->signature().as_u32(), record_->form_id().value, record_->form_version(),
                          static_cast<std::uint8_t>(context_->package().manifest().game), 0};
}

bool RecordView::empty_payload_is_absent(const SchemaNode& subrecord_node) const {
    const ContextIndex& index = context_->index();
    const auto at_node = index.bindings_at(subrecord_node.path);
    const auto rule = std::find_if(at_node.begin(), at_node.end(), [](const schema::CallbackBinding* b) {
        return is_built_in(*b, "conflict.model_info_form_version");
    });
    if (rule == at_node.end()) return false;
    const auto* sub = subrecord_node.kind.get_if<K::Subrecord>();
    const auto* un = sub->payload->kind.get_if<K::Union>();
    if (un == nullptr) return false;
    return std::any_of(un->variants.begin(), un->variants.end(), [&](const SchemaNode& variant) {
        const auto at_variant = index.bindings_at(variant.path);
        return std::any_of(at_variant.begin(), at_variant.end(),
                           [](const schema::CallbackBinding* b) { return is_built_in(*b, "edit.model_info_counts"); });
    });
}

SemanticResult<std::vector<Field>> RecordView::fields() const {
    auto list = record_->subrecords();
    if (!list) return std::unexpected(SemanticError::from_core(std::move(list.error())));
    auto matched = match(*list);
    if (!matched) return std::unexpected(std::move(matched.error()));
    return fields_from(*list, *matched, &matched->repeat_scopes);
}

SemanticResult<GrammarMatch> RecordView::match(const core::SubRecordList& subs) const {
    return interpret(definition_->root, record_->signature(), record_->form_version(), subs,
                     &context_->index().grammar(definition_index_));
}

SemanticResult<std::vector<Field>> RecordView::fields(const core::SubRecordList& subs, const GrammarMatch& grammar) const {
    return fields_from(subs, grammar, nullptr);
}

SemanticResult<std::vector<Field>> RecordView::fields_from(const core::SubRecordList& subs, const GrammarMatch& grammar,
                                                           std::vector<std::vector<RepeatScope>>* own_scopes) const {
    const GrammarInfo& info = context_->index().grammar(definition_index_);

    // Occurrences: per signature over all subrecords, per schema path over assigned ones (paths
    // are unique in a package, so one node stands for one path), in file order. A list of
    // ordinary length counts in small tables on the stack; a long one sorts (key, position)
    // pairs, so no list costs more than n log n.
    const std::size_t count = subs.size();
    std::vector<std::uint64_t> occurrences;  // long lists: per signature, then per path
    if (count > kShortList) {
        occurrences.resize(2 * count);
        std::vector<std::pair<std::uint32_t, std::uint32_t>> by_signature(count);
        for (std::size_t i = 0; i < count; ++i) by_signature[i] = {subs[i].signature().as_u32(), std::uint32_t(i)};
        std::sort(by_signature.begin(), by_signature.end());
        for (std::size_t k = 0; k < count; ++k) {
            const bool same = k > 0 && by_signature[k - 1].first == by_signature[k].first;
            occurrences[by_signature[k].second] = same ? occurrences[by_signature[k - 1].second] + 1 : 0;
        }
        std::vector<std::pair<const SchemaNode*, std::uint32_t>> by_path;
        by_path.reserve(count);
        for (std::size_t i = 0; i < count; ++i) {
            if (grammar.assignments[i] != nullptr) by_path.emplace_back(grammar.assignments[i], std::uint32_t(i));
        }
        std::sort(by_path.begin(), by_path.end());
        for (std::size_t k = 0; k < by_path.size(); ++k) {
            const bool same = k > 0 && by_path[k - 1].first == by_path[k].first;
            occurrences[count + by_path[k].second] = same ? occurrences[count + by_path[k - 1].second] + 1 : 0;
        }
    }
    SeenCounter paths_seen;

    std::vector<Field> out;
    out.reserve(count);
    DecodeRun run;

    for (std::size_t i = 0; i < count; ++i) {
        const core::SubRecord sub = subs[i];
        const schema::SchemaSignature signature = sub.signature();
        const Bytes payload = sub.as_bytes();
        Field& field = out.emplace_back();
        field.subrecord_index = i;
        field.span_start = 0;
        field.span_end = payload.size();
        field.signature = signature.as_u32();
        if (own_scopes != nullptr) {
            field.repeat_scopes = std::move((*own_scopes)[i]);
        } else {
            field.repeat_scopes = grammar.repeat_scopes[i];
        }

        const SchemaNode* node = grammar.assignments[i];
        if (node == nullptr) {
            // Occurrences per signature name only the subrecords no node claims: a short list
            // counts the earlier ones with this signature where it meets one.
            std::uint64_t n = 0;
            if (count > kShortList) {
                n = occurrences[i];
            } else {
                for (std::size_t j = 0; j < i; ++j) n += subs[j].signature().as_u32() == signature.as_u32();
            }
            const bool known = info.knows(signature);
            field.path = SharedBytes::adopt(fmt::format("{}.{}.{}", known ? "unmatched" : "unknown", signature.to_string(), n));
            field.name = SharedBytes::borrowed(known ? std::string_view("Out-of-order known subrecord")
                                                     : std::string_view("Unknown subrecord"));
            field.origin = known ? FieldOrigin::UnmatchedKnownSubrecord : FieldOrigin::UnknownSubrecord;
            field.value.variant().emplace<BytesValue>(BytesValue{SharedBytes::borrowed(payload)});
            field.occurrence = n;
            field.node_id = kNoNodeId;
            continue;
        }

        const SchemaNode& payload_node = *node->kind.get_if<K::Subrecord>()->payload;
        field.occurrence = count > kShortList ? occurrences[count + i] : paths_seen.next(node);
        field.path = SharedBytes::borrowed(node->path);
        field.name = SharedBytes::borrowed(node->name);
        field.node_id = node->id;
        field.origin = payload_node.kind.kind() == K::Kind::Custom ? FieldOrigin::CustomDecoder : FieldOrigin::Schema;

        if (payload.empty() && empty_payload_is_absent(*node)) continue;  // the value stays absent

        run.reset();
        run.track_fields = context_->index().payload_reads_fields(*node);
        NodeOut decoded{&field.value};
        if (!payload_node.condition && (decoded.consumed = decode_number_in_place(payload_node, payload, field.value)) != 0) {
            // A subrecord that is one number, read in place as decode_into would.
            if (needs_finish(payload_node, run)) {
                if (auto r = finish_value(payload_node, field.value, run); !r) return std::unexpected(std::move(r.error()));
            }
        } else if (auto r = decode_into(payload_node, payload, payload, DecodeScope{{}, {}, 0, i}, run, decoded, false); !r) {
            return std::unexpected(std::move(r.error()));
        }
        if (decoded.consumed != payload.size()) {
            const std::uint64_t left = decoded.consumed < payload.size() ? payload.size() - decoded.consumed : 0;
            return std::unexpected(fail(payload_node.path, fmt::format("{} payload bytes were not consumed", left)));
        }
        if (decoded.effective_path) field.effective_path.emplace(SharedBytes::borrowed(*decoded.effective_path));
        if (!run.selections.empty()) field.value_selections = std::move(run.selections);
        if (!run.codecs.empty()) field.inline_codecs = std::move(run.codecs);
    }
    return out;
}

SemanticResult<bool> RecordView::node_applies(const SchemaNode& node, Bytes payload,
                                              const schema::ExpressionFieldMap& fields) const {
    if (!node.condition) return true;
    schema::ExpressionContext ctx{payload, &fields, record_->signature(), record_->form_version()};
    auto v = node.condition->evaluate(ctx);
    if (!v) return std::unexpected(SemanticError::from_schema(std::move(v.error())));
    if (!v->is_bool()) return std::unexpected(fail(node.path, "field condition did not return a boolean"));
    return v->bool_value;
}

SharedBytes RecordView::shared_payload_bytes(Bytes payload, Bytes bytes, DecodeRun& run) const {
    if (bytes.empty()) return SharedBytes();
    const std::uint8_t* begin = payload.data();
    if (bytes.data() < begin || bytes.data() + bytes.size() > begin + payload.size()) {
        return SharedBytes::copy_of(bytes);  // not inside the payload: a copy of its own
    }
    if (!run.payload_copy_ || run.copied_from_ != begin) {
        // One allocation holds the count and the bytes.
        auto copy = std::make_shared_for_overwrite<std::uint8_t[]>(payload.size());
        std::memcpy(copy.get(), payload.data(), payload.size());
        run.payload_copy_ = std::move(copy);
        run.copied_from_ = begin;
    }
    const auto offset = static_cast<std::size_t>(bytes.data() - begin);
    return SharedBytes::range(run.payload_copy_, Bytes(run.payload_copy_.get() + offset, bytes.size()));
}

SemanticResult<std::int64_t> RecordView::invoke_integer_callback(const SchemaNode& node, std::string_view callback_id,
                                                                 Bytes payload, const DecodeScope& scope,
                                                                 InvocationKind kind, const FieldValue* scope_value,
                                                                 DecodeRun& run) const {
    const schema::CallbackBinding* binding = context_->index().first_binding(node, callback_id);
    if (binding == nullptr) {
        return std::unexpected(SemanticError::handler_failed(
            std::string(callback_id), fmt::format("schema node {} has no callback binding", node.path)));
    }
    const FieldValue value = FieldValue::from_bytes(shared_payload_bytes(payload, payload, run));
    auto out = context_->handlers().invoke_with_records(*binding, identity(), scope.subrecord_index,
                                                       InvocationRecord{record_, nullptr}, scope.index_path,
                                                       scope_value, kind, &value, nullptr);
    if (!out) return std::unexpected(std::move(out.error()));
    if (const auto* n = out->get_if<HandlerOutput::Integer>()) return n->value;
    return std::unexpected(SemanticError::handler_failed(std::string(callback_id), "callback returned a non-integer result"));
}

SemanticResult<std::uint64_t> RecordView::resolve_array_count(const SchemaNode& array, const schema::ArrayCount& count,
                                                              Bytes payload, const DecodeScope& scope,
                                                              DecodeRun& run) const {
    std::int64_t n = 0;
    if (const auto* e = std::get_if<schema::count::ExpressionCount>(&count.value)) {
        schema::ExpressionContext ctx{payload, &run.fields, record_->signature(), record_->form_version()};
        auto v = e->expression.evaluate(ctx);
        if (!v) return std::unexpected(SemanticError::from_schema(std::move(v.error())));
        if (!v->is_int()) return std::unexpected(fail(array.path, "array count expression did not return an integer"));
        n = v->int_value;
    } else if (const auto* c = std::get_if<schema::count::Callback>(&count.value)) {
        auto v = invoke_integer_callback(array, c->callback_id, payload, scope, InvocationKind::ElementCount, nullptr, run);
        if (!v) return std::unexpected(std::move(v.error()));
        n = *v;
    } else {
        return std::unexpected(fail(array.path, "array count is not dynamically selected"));
    }
    if (n < 0) return std::unexpected(fail(array.path, "array count returned a negative value"));
    return static_cast<std::uint64_t>(n);
}

SemanticResult<std::uint64_t> RecordView::select_union_index(const SchemaNode& node,
                                                             const schema::UnionSelector& selector, Bytes payload,
                                                             Bytes input, const DecodeScope& scope,
                                                             DecodeRun& run) const {
    std::int64_t n = 0;
    if (const auto* e = selector.expression()) {
        schema::ExpressionContext ctx{input, &run.fields, record_->signature(), record_->form_version()};
        auto v = e->evaluate(ctx);
        if (!v) return std::unexpected(SemanticError::from_schema(std::move(v.error())));
        if (!v->is_int()) return std::unexpected(fail(node.path, "union selector did not return an integer"));
        n = v->int_value;
    } else {
        StructValue members;
        members.members.reserve(scope.members.size());
        for (const NamedValue& m : scope.members) {
            NamedValue copy{m.path, m.name, m.effective_path, m.value.to_handler_value(), m.span_start, m.span_end,
                            m.node_id};
            members.members.push_back(std::move(copy));
        }
        const FieldValue scope_value(std::move(members));
        auto v = invoke_integer_callback(node, selector.callback()->callback_id, payload, scope,
                                         InvocationKind::UnionSelect, &scope_value, run);
        if (!v) return std::unexpected(std::move(v.error()));
        n = *v;
    }
    if (n < 0) return std::unexpected(fail(node.path, "union selector returned a negative index"));
    return static_cast<std::uint64_t>(n);
}

SemanticResult<DecodedNode> RecordView::decode_node(const SchemaNode& node, Bytes payload, Bytes input,
                                                    const DecodeScope& scope, DecodeRun& run) const {
    DecodedNode decoded;
    NodeOut out{&decoded.value};
    if (auto r = decode_into(node, payload, input, scope, run, out, false); !r) return std::unexpected(std::move(r.error()));
    decoded.consumed = out.consumed;
    decoded.effective_path = out.effective_path;
    return decoded;
}

SemanticResult<void> RecordView::decode_into(const SchemaNode& node, Bytes payload, Bytes input,
                                             const DecodeScope& scope, DecodeRun& run, NodeOut& out,
                                             bool condition_checked) const {
    if (!condition_checked && node.condition) {
        auto applies = node_applies(node, payload, run.fields);
        if (!applies) return std::unexpected(std::move(applies.error()));
        if (!*applies) return {};  // absent, no bytes
    }

    // Primitives are decoded directly; the other kinds out of line, which keeps this frame small.
    const auto* primitive = node.kind.get_if<K::Primitive>();
    SemanticResult<void> decoded = primitive != nullptr
                                       ? decode_primitive_node(node, primitive->primitive, input, scope, run, out)
                                       : [&]() __attribute__((noinline)) -> SemanticResult<void> {
        switch (node.kind.kind()) {
            case K::Kind::Sequence:
            case K::Kind::Unordered:
            case K::Kind::Choice:
            case K::Kind::SelectedChoice:
            case K::Kind::Repeat:
            case K::Kind::Subrecord:
                return std::unexpected(fail(node.path, "container node cannot decode a payload directly"));
            case K::Kind::Primitive:
                return decode_primitive_node(node, node.kind.get_if<K::Primitive>()->primitive, input, scope, run, out);
            case K::Kind::Struct:
                return decode_struct(node.kind.get_if<K::Struct>()->fields, std::nullopt, payload, input, scope, run, out);
            case K::Kind::OptionalStruct: {
                const auto* o = node.kind.get_if<K::OptionalStruct>();
                return decode_struct(o->fields, o->optional_from, payload, input, scope, run, out);
            }
            case K::Kind::Array:
                return decode_array(node, *node.kind.get_if<K::Array>(), payload, input, scope, run, out);
            case K::Kind::Union:
                return decode_union(node, *node.kind.get_if<K::Union>(), payload, input, scope, run, out);
            case K::Kind::Custom: {
                const std::string& id = node.kind.get_if<K::Custom>()->decoder;
                const CustomDecoder* decoder = context_->decoders().get(id);
                if (decoder == nullptr) return std::unexpected(SemanticError::decoder_unavailable(id));
                auto r = decoder->decode(input);
                if (!r) return std::unexpected(std::move(r.error()));
                if (r->consumed > input.size()) {
                    return std::unexpected(fail(
                        node.path, fmt::format("custom decoder consumed {} bytes, only {} remain", r->consumed, input.size())));
                }
                *out.value = std::move(r->value);
                out.consumed = r->consumed;
                return {};
            }
            case K::Kind::Compressed:
                return std::unexpected(fail(node.path, "compressed nodes require a registered custom decoder"));
            case K::Kind::Terminated: {
                const auto* t = node.kind.get_if<K::Terminated>();
                if (auto r = decode_into(*t->child, payload, input, scope, run, out, false); !r) return r;
                if (out.consumed >= input.size()) {
                    return std::unexpected(fail(node.path, "terminated value is missing its terminator"));
                }
                const std::uint8_t found = input[std::size_t(out.consumed)];
                if (found != t->terminator) {
                    return std::unexpected(
                        fail(node.path, fmt::format("expected terminator 0x{:02X}, got 0x{:02X}", t->terminator, found)));
                }
                out.consumed += 1;
                return {};
            }
            case K::Kind::Reference:
                return std::unexpected(
                    fail(node.path, fmt::format("unresolved schema reference {}", node.kind.get_if<K::Reference>()->target)));
        }
        return std::unexpected(fail(node.path, "unknown node kind"));
    }();
    if (!decoded) return decoded;
    if (!needs_finish(node, run)) return {};
    return finish_value(node, *out.value, run);
}

SemanticResult<void> RecordView::finish_value(const SchemaNode& node, FieldValue& value, DecodeRun& run) const {
    // Normalizers, in package order, each seeing the previous one's result.
    const ContextIndex& index = context_->index();
    if (const ContextIndex::NodeBindings* bound = index.has_normalizers() ? index.decode_bindings(node) : nullptr) {
        for (const schema::CallbackBinding* b : bound->normalizers) {
            if (!is_handler_binding(*b)) continue;
            if (const double* f = value.get_if<double>(); f != nullptr && !std::isfinite(*f)) continue;
            const FieldValue argument = value.to_handler_value();
            auto out = context_->handlers().invoke_with_records(*b, identity(), std::nullopt, InvocationRecord{}, {},
                                                               nullptr, InvocationKind::Normalize, &argument, nullptr);
            if (!out) return std::unexpected(std::move(out.error()));
            auto* v = out->get_if<HandlerOutput::Value>();
            if (v == nullptr) {
                return std::unexpected(SemanticError::handler_failed(b->callback_id, "value callback returned a non-value result"));
            }
            value = std::move(v->value).into_record_value();
        }
    }

    // The float read rule, applied in place.
    if (const auto* p = node.kind.get_if<K::Primitive>()) {
        if (const auto* f = std::get_if<schema::primitive::Float>(&p->primitive.value)) {
            double* v = value.get_if<double>();
            if (v == nullptr) return std::unexpected(fail(node.path, "float schema node decoded a non-floating-point value"));
            *v = scale_and_round(*v, f->scale, f->digits);
        }
    }

    if (!run.track_fields) return {};
    switch (value.kind()) {
        case FieldValue::Kind::Int:
            set_field(run.fields, node.path, *value.get_if<std::int64_t>());
            break;
        case FieldValue::Kind::Enum:
            set_field(run.fields, node.path, value.get_if<EnumValue>()->value);
            break;
        case FieldValue::Kind::Uint:
            if (const auto u = *value.get_if<std::uint64_t>(); u <= kI64Max) set_field(run.fields, node.path, std::int64_t(u));
            break;
        case FieldValue::Kind::Flags:
            if (const auto u = value.get_if<FlagsValue>()->bits; u <= kI64Max) set_field(run.fields, node.path, std::int64_t(u));
            break;
        case FieldValue::Kind::FormId:
            set_field(run.fields, node.path, std::int64_t(value.get_if<FormIdValue>()->form_id));
            break;
        default:
            break;
    }
    return {};
}

std::uint8_t RecordView::decode_number_in_place(const SchemaNode& node, Bytes input, FieldValue& value) const {
    const auto* primitive = node.kind.get_if<K::Primitive>();
    if (primitive == nullptr || overrides_ != nullptr) return 0;
    return read_fixed_number(primitive->primitive, input, value);
}

SemanticResult<void> RecordView::decode_primitive_node(const SchemaNode& node, const schema::PrimitiveType& type,
                                                       Bytes input, const DecodeScope& scope, DecodeRun& run,
                                                       NodeOut& out) const {
    // Fixed-width numbers, the bulk of most records, are read straight from the input; anything
    // short or unusual takes the checked path below, which says what is wrong.
    if (const std::uint8_t width = decode_number_in_place(node, input, *out.value)) {
        out.consumed = width;
        return {};
    }
    // Everything else (strings, codecs, errors) out of line, which keeps this frame small.
    return [&]() __attribute__((noinline)) -> SemanticResult<void> {
        auto size = node_data_size_with_resolver(node, input, localized_);
        if (!size) return std::unexpected(std::move(size.error()));
        if (*size > input.size()) {
            return std::unexpected(fail(node.path, fmt::format("primitive needs {} bytes, only {} remain", *size, input.size())));
        }

        const Bytes data = input.first(std::size_t(*size));
        if (overrides_ == nullptr && type.kind() != schema::PrimitiveType::Kind::String) {
            // No string codec can apply.
            std::optional<InlineEncoding> none;
            if (auto r = decode_primitive_into(type, data, localized_, std::nullopt, none, node.path, *out.value); !r) return r;
            out.consumed = *size;
            return {};
        }

        const InlineStringCodec* entry = nullptr;
        if (overrides_ != nullptr && scope.subrecord_index < overrides_->size()) {
            for (const InlineStringCodec& c : (*overrides_)[scope.subrecord_index]) {
                if (c.path == node.path && std::equal(c.index_path.begin(), c.index_path.end(), scope.index_path.begin(),
                                                      scope.index_path.end())) {
                    entry = &c;
                    break;
                }
            }
        }
        const std::optional<InlineEncoding> forced = entry != nullptr ? std::optional(entry->encoding) : context_->inline_encoding();
        std::optional<InlineEncoding> chosen;
        auto value = decode_primitive_into(type, data, localized_, forced, chosen, node.path, *out.value);
        if (chosen || entry != nullptr) {
            InlineStringCodec codec;
            codec.path = node.path;
            codec.index_path.assign(scope.index_path.begin(), scope.index_path.end());
            codec.encoding = chosen ? *chosen : entry->encoding;
            codec.source = entry != nullptr ? entry->source
                           : context_->inline_encoding() == InlineEncoding::PreferUtf8 ? CodecSource::Heuristic
                                                                                      : CodecSource::Forced;
            run.codecs.push_back(std::move(codec));
        }
        if (!value) return value;
        out.consumed = *size;
        return {};
    }();
}

SemanticResult<void> RecordView::decode_struct(const std::vector<SchemaNode>& members,
                                               std::optional<std::uint32_t> optional_from, Bytes payload, Bytes input,
                                               const DecodeScope& scope, DecodeRun& run, NodeOut& out) const {
    auto& list = out.value->emplace<StructValue>().members;
    list.reserve(members.size());  // never grows below, so the members' scope span and slots stay valid
    std::uint64_t p = 0;
    bool tail = false;
    const std::uint64_t len = input.size();
    // Members start empty in place and take their borrowed texts by assignment: no value is
    // made elsewhere to be moved in and destroyed.
    const auto add = [&](const SchemaNode& member, std::uint64_t at) -> NamedValue& {
        return list.emplace_back(std::string_view(member.path), std::string_view(member.name), at, member.id);
    };
    const auto absent = [&](const SchemaNode& member) { add(member, scope.span_base + p); };
    for (std::size_t i = 0; i < members.size(); ++i) {
        const SchemaNode& member = members[i];
        if (member.condition) {
            auto applies = node_applies(member, payload, run.fields);
            if (!applies) return std::unexpected(std::move(applies.error()));
            if (!*applies) {
                absent(member);
                continue;
            }
        }
        if (p > len) return std::unexpected(fail(member.path, "struct cursor exceeded payload"));
        if (optional_from && i >= *optional_from) {
            bool missing = tail || p == len;
            if (!missing) {
                const auto fixed = fixed_node_size(member);
                missing = fixed && *fixed > len - p;
            }
            if (missing) {
                tail = true;
                absent(member);
                continue;
            }
        }
        const std::uint64_t start = scope.span_base + p;
        NamedValue& slot = add(member, start);
        if (const std::uint8_t width = decode_number_in_place(member, input.subspan(std::size_t(p)), slot.value)) {
            if (needs_finish(member, run)) {
                if (auto e = finish_value(member, slot.value, run); !e) return e;
            }
            slot.span_end = start + width;
            p += width;
            continue;
        }
        const DecodeScope inner{std::span<const NamedValue>(list.data(), list.size() - 1), scope.index_path, start,
                                scope.subrecord_index};
        NodeOut r{&slot.value};
        if (auto e = decode_into(member, payload, input.subspan(std::size_t(p)), inner, run, r, true); !e) return e;
        if (r.effective_path) slot.effective_path.emplace(SharedBytes::borrowed(*r.effective_path));
        slot.span_end = start + r.consumed;
        if (__builtin_add_overflow(p, r.consumed, &p)) return std::unexpected(fail(member.path, "struct cursor overflowed"));
    }
    out.consumed = p;
    return {};
}

SemanticResult<void> RecordView::decode_array(const SchemaNode& node, const K::Array& array, Bytes payload,
                                              Bytes input, const DecodeScope& scope, DecodeRun& run, NodeOut& out) const {
    namespace count = schema::count;
    std::optional<std::uint64_t> known;
    std::uint64_t start = 0;
    const auto square = [&](std::uint64_t v) -> SemanticResult<std::uint64_t> {
        std::uint64_t sq = 0;
        if (__builtin_mul_overflow(v, v, &sq)) return std::unexpected(fail(node.path, "matrix element count overflowed"));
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
        case schema::ArrayCount::Kind::Remainder:
            break;
    }
    const std::uint64_t len = input.size();
    if (start > len) {
        return std::unexpected(fail(node.path, fmt::format("array prefix needs {} bytes, payload has {}", start, len)));
    }

    // The element's index path extends the scope's in the run's stack (validated packages nest
    // far less deeply than the stack holds).
    const std::size_t depth = scope.index_path.size();
    if (depth + 1 > run.index_stack_.size()) return std::unexpected(fail(node.path, "arrays nested too deeply"));
    if (depth != 0 && scope.index_path.data() != run.index_stack_.data()) {
        std::copy(scope.index_path.begin(), scope.index_path.end(), run.index_stack_.begin());
    }
    const std::span<const std::uint64_t> element_path(run.index_stack_.data(), depth + 1);

    const ContextIndex::NodeBindings* bound = context_->index().decode_bindings(node);
    const schema::CallbackBinding* include = bound ? bound->include : nullptr;
    const SchemaNode& element = *array.element;

    auto& elements = out.value->emplace<ArrayValue>().elements;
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
        if (known ? i == *known : p == len) break;
        if (p > len) return std::unexpected(fail(node.path, "array cursor exceeded payload"));
        if (include != nullptr) {
            const FieldValue tail = FieldValue::from_bytes(shared_payload_bytes(payload, input.subspan(std::size_t(p)), run));
            auto answer = context_->handlers().invoke_with_records(*include, identity(), scope.subrecord_index,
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
        FieldValue& slot = elements.emplace_back();
        if (p < len && !element.condition) {
            if (const std::uint8_t width = decode_number_in_place(element, input.subspan(std::size_t(p)), slot)) {
                if (needs_finish(element, run)) {
                    if (auto e = finish_value(element, slot, run); !e) return e;
                }
                p += width;
                continue;
            }
        }
        run.index_stack_[depth] = i;
        const DecodeScope inner{scope.members, element_path, scope.span_base + p, scope.subrecord_index};
        NodeOut r{&slot};
        if (auto e = decode_into(element, payload, input.subspan(std::size_t(p)), inner, run, r, false); !e) return e;
        if (r.consumed == 0) {
            if (!known) return std::unexpected(fail(element.path, "array element consumed no bytes"));
            if (run.empty_elements_ == kMaxEmptyElements) {
                return std::unexpected(
                    fail(node.path, fmt::format("more than {} array elements consumed no bytes", kMaxEmptyElements)));
            }
            ++run.empty_elements_;
        }
        std::uint64_t next = 0;
        if (__builtin_add_overflow(p, r.consumed, &next)) return std::unexpected(fail(node.path, "array cursor overflowed"));
        if (next > len) {
            return std::unexpected(fail(
                element.path, fmt::format("array element needs {} bytes, only {} remain", r.consumed, len - p)));
        }
        p = next;
    }
    out.consumed = p;
    return {};
}

SemanticResult<void> RecordView::decode_union(const SchemaNode& node, const K::Union& un, Bytes payload, Bytes input,
                                              const DecodeScope& scope, DecodeRun& run, NodeOut& out) const {
    auto index = select_union_index(node, un.selector, payload, input, scope, run);
    if (!index) return std::unexpected(std::move(index.error()));
    if (*index >= un.variants.size()) {
        return std::unexpected(fail(node.path, fmt::format("union variant {} does not exist", *index)));
    }
    const SchemaNode& variant = un.variants[std::size_t(*index)];
    if (auto r = decode_into(variant, payload, input, scope, run, out, false); !r) return r;
    run.selections.push_back(ValueSelection{node.path, std::vector<std::uint64_t>(scope.index_path.begin(), scope.index_path.end()),
                                            variant.path});
    if (!out.effective_path) out.effective_path = std::string_view(variant.path);
    return {};
}

}  // namespace orvex::semantic
