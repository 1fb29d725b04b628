/*
 * Decodes a record's subrecords into Fields. fields() gets the subrecord list, matches it against
 * the record's schema grammar, then fields_from walks the subrecords in file order, giving each an
 * occurrence number, path and name and decoding its payload. decode_into dispatches by node kind,
 * and finish_value then runs normalizer handlers, applies the float rule and records numbers that
 * later conditions may read. Subrecords no node claims become raw byte values under "unknown." or
 * "unmatched." paths. A thread-scratch DecodeRun carries per-subrecord state and is reset before
 * each decoded subrecord; the occurrence tables are thread scratch as well.
 */
#include "semantic/view.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include <fmt/format.h>

#include "core/thread_scratch.hpp"
#include "semantic/primitive.hpp"

namespace orvex::semantic {

namespace {

using schema::SchemaNode;
using NodeKind = schema::SchemaNodeKind;
using Bytes = std::span<const std::uint8_t>;


using decode_errors::fail;

// Matches only a binding implemented by a built-in operation with this exact id; any other
// implementation is false.
bool is_built_in(const schema::CallbackBinding& b, std::string_view id) noexcept {
    const auto* op = b.implementation.get_if<schema::CallbackImplementation::BuiltIn>();
    return op != nullptr && op->operation.id == id;
}

// How many times each key has been seen. Open addressing over a table of at least twice as many
// slots as keys; the table is the thread's, kept between records, and a generation number
// marks the slots in use, so nothing is cleared per record.
template <class Key>
class SeenCounter {
public:
    // The slot count is a power of two, at least 16 and at least twice the keys: 20 keys go 16,
    // 32, 64. The thread's table only grows, and a larger one is kept and masked down.
    explicit SeenCounter(std::size_t keys) : table_(*lease_) {
        std::size_t size = 16;
        while (size < 2 * keys) size *= 2;
        if (table_.slots.size() < size) table_.slots.assign(size, Slot{});
        mask_ = size - 1;
        // Bumping the generation retires every slot from earlier records at once. On 32-bit wrap
        // to 0 all slots are reset and counting restarts at 1, because 0 is what fresh slots hold
        // and would otherwise read as in use.
        if (++table_.generation == 0) {
            for (Slot& s : table_.slots) s.generation = 0;
            table_.generation = 1;
        }
        generation_ = table_.generation;
    }

    // The number of earlier occurrences of the key; counts this one.
    std::uint64_t next(Key key) noexcept {
        // Linear probing stops at this key's slot or at the first slot of another generation,
        // which is free; at most `keys` distinct keys in a table of twice as many slots guarantees
        // one exists.
        std::size_t i = hash(key) & mask_;
        while (table_.slots[i].generation == generation_ && table_.slots[i].key != key) i = (i + 1) & mask_;
        Slot& s = table_.slots[i];
        if (s.generation != generation_) {
            s.generation = generation_;
            s.key = key;
            s.count = 0;
        }
        // Returns the count before incrementing: the first sighting of a key gives 0, the second
        // 1.
        return s.count++;
    }

private:
    struct Slot {
        Key key{};
        std::uint32_t generation = 0;
        std::uint32_t count = 0;
    };
    struct Table {
        RecordList<Slot> slots;
        std::uint32_t generation = 0;
        // The two tables (keyed by node and by signature) share their part of the budget.
        void trim() {
            // Replacing the table also resets its generation to 0, so the next counter starts on
            // fresh slots at generation 1.
            if (slots.size() * sizeof(Slot) > io::thread_memory::kOccurrenceTables / 2) *this = Table{};
        }
    };
    static std::size_t hash(Key key) noexcept {
        std::uint64_t k = 0;
        // Pointers hash by address. Multiplying and keeping the bits from 32 up spreads keys that
        // differ only in low bits, such as aligned addresses, across the masked range.
        if constexpr (std::is_pointer_v<Key>) k = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(key));
        else k = key;
        return static_cast<std::size_t>((k * 0x9E3779B97F4A7C15ULL) >> 32);
    }
    // Declared before table_ so the lease exists when the constructor binds table_ to it.
    core::ThreadScratch<Table> lease_;
    Table& table_;
    std::size_t mask_ = 0;
    std::uint32_t generation_ = 0;
};

}  // namespace

// fields_from marks a field droppable only when a values resource was given and no step made owned
// parts; other fields keep their values for normal destruction.
void drop_values(std::span<Field> fields) noexcept {
    // The values' storage is reused without their destructors, which would release nothing.
    for (Field& f : fields)
        if (f.droppable) std::construct_at(&f.value);
}

// Returns "schema" for a value outside the enumeration as well.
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

// Forgetting the source address as well means the next shared_payload_bytes call copies afresh,
// even if a later payload reuses the same address.
void DecodeRun::release_payload_copy() noexcept {
    payload_copy_.reset();
    copied_from_ = nullptr;
}

// Fails when the package has no schema for the record's signature; otherwise the view keeps that
// definition and its index in the package's record list.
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

// True only when the subrecord node has the built-in "conflict.model_info_form_version" binding
// and its payload is a union with at least one variant bound to built-in "edit.model_info_counts".
// In that case fields_from leaves an empty payload's value absent instead of decoding it.
bool RecordView::empty_payload_is_absent(const SchemaNode& subrecord_node) const {
    const ContextIndex& index = context_->index();
    const auto at_node = index.bindings_at(subrecord_node.path);
    const auto rule = std::find_if(at_node.begin(), at_node.end(), [](const schema::CallbackBinding* b) {
        return is_built_in(*b, "conflict.model_info_form_version");
    });
    if (rule == at_node.end()) return false;
    const auto* sub = subrecord_node.kind.get_if<NodeKind::Subrecord>();
    const auto* un = sub->payload->kind.get_if<NodeKind::Union>();
    if (un == nullptr) return false;
    return std::any_of(un->variants.begin(), un->variants.end(), [&](const SchemaNode& variant) {
        const auto at_variant = index.bindings_at(variant.path);
        return std::any_of(at_variant.begin(), at_variant.end(),
                           [](const schema::CallbackBinding* b) { return is_built_in(*b, "edit.model_info_counts"); });
    });
}

// Passes the match's own repeat scopes so fields_from can move each one into its field instead of
// copying it.
SemanticResult<FieldList> RecordView::fields(const FieldOptions& options) const {
    auto list = record_->subrecords();
    if (!list) return std::unexpected(SemanticError::from_core(std::move(list.error())));
    auto matched = match(*list, options);
    if (!matched) return std::unexpected(std::move(matched.error()));
    return fields_from(*list, *matched, &matched->repeat_scopes, options);
}

SemanticResult<GrammarMatch> RecordView::match(const core::SubRecordList& subs, const FieldOptions& options) const {
    return interpret(definition_->root, record_->signature(), record_->form_version(), subs,
                     &context_->index().grammar(definition_index_), options.addresses);
}

// A caller's match is kept intact: with no own scopes given, fields_from copies each scope.
SemanticResult<FieldList> RecordView::fields(const core::SubRecordList& subs, const GrammarMatch& grammar,
                                                      const FieldOptions& options) const {
    return fields_from(subs, grammar, nullptr, options);
}

SemanticResult<FieldList> RecordView::fields_from(const core::SubRecordList& subs, const GrammarMatch& grammar,
                                                           RecordList<std::vector<RepeatScope>>* own_scopes,
                                                           const FieldOptions& options) const {
    const GrammarInfo& info = context_->index().grammar(definition_index_);

    // Occurrences: per signature over all subrecords, per schema path over assigned ones (paths
    // are unique in a package, so one node stands for one path), in file order.
    const std::size_t count = subs.size();
    SeenCounter<const SchemaNode*> paths_seen(count);
    // Signatures are counted only when some subrecord is unclaimed (most records have none).
    const bool any_unclaimed =
        std::find(grammar.assignments.begin(), grammar.assignments.end(), nullptr) != grammar.assignments.end();
    // Optional so the signature table is only leased and cleared when some subrecord is unclaimed.
    std::optional<SeenCounter<std::uint32_t>> signatures_seen;
    if (any_unclaimed) signatures_seen.emplace(count);

    FieldList out;
    out.reserve(count);
    // Shared by every subrecord of this call, so each decoded subrecord resets it first.
    core::ThreadScratch<DecodeRun> run_lease;
    DecodeRun& run = *run_lease;

    for (std::size_t i = 0; i < count; ++i) {
        const core::SubRecord sub = subs[i];
        const schema::SchemaSignature signature = sub.signature();
        const Bytes payload = sub.as_bytes();
        Field& field = out.emplace_back();
        field.subrecord_index = i;
        // The span covers the whole payload, from 0 to its size.
        field.span_start = 0;
        field.span_end = payload.size();
        field.signature = signature.as_u32();
        // Scopes are set only when addresses are asked for; they are moved from the match's own
        // list when fields() made it, and copied from a caller's match otherwise.
        if (!options.addresses || grammar.repeat_scopes.empty()) {
            // no scopes asked for, or none made
        } else if (own_scopes != nullptr) {
            field.repeat_scopes = std::move((*own_scopes)[i]);
        } else {
            field.repeat_scopes = grammar.repeat_scopes[i];
        }

        const SchemaNode* node = grammar.assignments[i];
        // Occurrences per signature name only the subrecords no node claims, but count them all.
        const std::uint64_t same_signature = any_unclaimed ? signatures_seen->next(signature.as_u32()) : 0;
        if (node == nullptr) {
            const std::uint64_t n = same_signature;
            // A signature the grammar knows, but where no node claimed it, gets the "unmatched."
            // prefix and the UnmatchedKnownSubrecord origin; any other gets "unknown.".
            const bool known = info.knows(signature);
            std::string path(known ? "unmatched." : "unknown.");
            path += signature.to_string();
            path += '.';
            path += std::to_string(n);
            if (options.values != nullptr) {
                // In the values' resource: a record of very many such subrecords then leaves
                // nothing of theirs behind on the heap.
                char* text = static_cast<char*>(options.values->allocate(path.size(), 1));
                std::memcpy(text, path.data(), path.size());
                field.path = SharedBytes::borrowed(std::string_view(text, path.size()));
            } else {
                field.path = SharedBytes::adopt(std::move(path));
            }
            field.name = SharedBytes::borrowed(known ? std::string_view("Out-of-order known subrecord")
                                                     : std::string_view("Unknown subrecord"));
            field.origin = known ? FieldOrigin::UnmatchedKnownSubrecord : FieldOrigin::UnknownSubrecord;
            // The raw payload is borrowed, not copied: the value lives only as long as the
            // record's bytes.
            field.value.variant().emplace<BytesValue>(BytesValue{SharedBytes::borrowed(payload)});
            field.occurrence = n;
            field.node_id = kNoNodeId;
            // Droppable only with a values resource, where path and value both borrow; an adopted
            // heap path needs its destructor.
            field.droppable = options.values != nullptr;
            continue;
        }

        const SchemaNode& payload_node = *node->kind.get_if<NodeKind::Subrecord>()->payload;
        // Per node, counting only subrecords assigned to that node, in file order.
        field.occurrence = paths_seen.next(node);
        field.path = SharedBytes::borrowed(node->path);
        field.name = SharedBytes::borrowed(node->name);
        field.node_id = node->id;
        field.origin = payload_node.kind.kind() == NodeKind::Kind::Custom ? FieldOrigin::CustomDecoder : FieldOrigin::Schema;

        if (payload.empty() && empty_payload_is_absent(*node)) continue;  // the value stays absent

        run.reset();
        // Values are recorded for conditions only when the index says some expression reads fields
        // of this payload.
        run.track_fields = context_->index().payload_reads_fields(*node);
        run.keep_selections = options.addresses;
        run.values = options.values;
        NodeOut decoded{&field.value};
        // A payload node without a condition may be read as a single number in place; a result of
        // 0 consumed bytes means it was not, and the general decode_into path runs instead.
        if (!payload_node.condition && (decoded.consumed = decode_number_in_place(payload_node, payload, field.value, run)) != 0) {
            // A subrecord that is one number, read in place as decode_into would.
            if (needs_finish(payload_node, run)) {
                if (auto r = finish_value(payload_node, field.value, run); !r) return std::unexpected(std::move(r.error()));
            }
        } else if (auto r = decode_into(payload_node, payload, payload, DecodeScope{{}, {}, 0, i}, run, decoded, false); !r) {
            return std::unexpected(std::move(r.error()));
        }
        // Every payload byte must be consumed: a 12-byte payload whose node reads 8 reports "4
        // payload bytes were not consumed". When more was consumed than exists, `left` is 0
        // instead of wrapping.
        if (decoded.consumed != payload.size()) {
            const std::uint64_t left = decoded.consumed < payload.size() ? payload.size() - decoded.consumed : 0;
            return std::unexpected(fail(payload_node.path, fmt::format("{} payload bytes were not consumed", left)));
        }
        if (decoded.effective_path) field.effective_path.emplace(SharedBytes::borrowed(*decoded.effective_path));
        // A custom decoder or normalizer that set run.owners leaves owned parts in the value, so
        // the field must be destroyed normally.
        field.droppable = options.values != nullptr && !run.owners;
        // Moved out only when non-empty, since the run is reused by the next subrecord.
        if (!run.selections.empty()) field.value_selections = std::move(run.selections);
        if (!run.codecs.empty()) field.inline_codecs = std::move(run.codecs);
    }
    return out;
}

// A node without a condition always applies. Otherwise the condition sees the whole payload and
// the field values recorded so far, and a non-boolean result is an error.
SemanticResult<bool> RecordView::node_applies(const SchemaNode& node, Bytes payload,
                                              const schema::ExpressionFieldMap& fields) const {
    if (!node.condition) return true;
    schema::ExpressionContext ctx{payload, &fields, record_->signature(), record_->form_version()};
    auto v = node.condition->evaluate(ctx);
    if (!v) return std::unexpected(SemanticError::from_schema(std::move(v.error())));
    if (!v->is_bool()) return std::unexpected(fail(node.path, "field condition did not return a boolean"));
    return v->bool_value;
}

// Returns an empty run for empty bytes. Bytes outside the payload get a copy of their own. Bytes
// inside it are a range of one copy of the whole payload, made once per payload start address, so
// every text from the same payload shares one allocation: with a 100-byte payload, 5 bytes at
// offset 10 become range [10, 15) of that copy.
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
                                                                 DecodeRun& run, const schema::CallbackBinding* binding) const {
    if (binding == nullptr) binding = context_->index().first_binding(node, callback_id);
    if (binding == nullptr) {
        return std::unexpected(SemanticError::handler_failed(
            std::string(callback_id), fmt::format("schema node {} has no callback binding", node.path)));
    }
    // The callback receives the whole payload as a self-contained bytes value.
    const FieldValue value = FieldValue::from_bytes(shared_payload_bytes(payload, payload, run));
    auto out = context_->invoke(*binding, identity(), scope.subrecord_index,
                                InvocationRecord{record_, nullptr}, scope.index_path,
                                scope_value, kind, &value, nullptr);
    if (!out) return std::unexpected(std::move(out.error()));
    // Only an Integer output is accepted; any other kind of result fails with the callback's id.
    if (const auto* n = out->get_if<HandlerOutput::Integer>()) return n->value;
    return std::unexpected(SemanticError::handler_failed(std::string(callback_id), "callback returned a non-integer result"));
}

// Decodes into a fresh absent value and hands back that value, the bytes consumed and the
// effective path.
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
    // Callers that already evaluated the condition pass true to skip evaluating it again. A false
    // condition returns with out untouched and nothing consumed.
    if (!condition_checked && node.condition) {
        auto applies = node_applies(node, payload, run.fields);
        if (!applies) return std::unexpected(std::move(applies.error()));
        if (!*applies) return {};  // absent, no bytes
    }

    // Primitives are decoded directly; the other kinds out of line, which keeps this frame small.
    const auto* primitive = node.kind.get_if<NodeKind::Primitive>();
    SemanticResult<void> decoded = primitive != nullptr
                                       ? decode_primitive_node(node, primitive->primitive, input, scope, run, out)
                                       : [&]() __attribute__((noinline)) -> SemanticResult<void> {
        switch (node.kind.kind()) {
            case NodeKind::Kind::Sequence:
            case NodeKind::Kind::Unordered:
            case NodeKind::Kind::Choice:
            case NodeKind::Kind::SelectedChoice:
            case NodeKind::Kind::Repeat:
            case NodeKind::Kind::Subrecord:
                // Container kinds are decoded elsewhere; reaching one here with a payload is an
                // error.
                return std::unexpected(fail(node.path, "container node cannot decode a payload directly"));
            case NodeKind::Kind::Primitive:
                return decode_primitive_node(node, node.kind.get_if<NodeKind::Primitive>()->primitive, input, scope, run, out);
            case NodeKind::Kind::Struct:
                return decode_struct(node.kind.get_if<NodeKind::Struct>()->fields, std::nullopt, payload, input, scope, run, out);
            case NodeKind::Kind::OptionalStruct: {
                const auto* o = node.kind.get_if<NodeKind::OptionalStruct>();
                return decode_struct(o->fields, o->optional_from, payload, input, scope, run, out);
            }
            case NodeKind::Kind::Array:
                return decode_array(node, *node.kind.get_if<NodeKind::Array>(), payload, input, scope, run, out);
            case NodeKind::Kind::Union:
                return decode_union(node, *node.kind.get_if<NodeKind::Union>(), payload, input, scope, run, out);
            case NodeKind::Kind::Custom: {
                const std::string& id = node.kind.get_if<NodeKind::Custom>()->decoder;
                const CustomDecoder* decoder = context_->decoders().get(id);
                if (decoder == nullptr) return std::unexpected(SemanticError::decoder_unavailable(id));
                auto r = decoder->decode(input);
                if (!r) return std::unexpected(std::move(r.error()));
                // A decoder may not claim more bytes than it was given; its value may own its
                // parts, hence run.owners.
                if (r->consumed > input.size()) {
                    return std::unexpected(fail(
                        node.path, fmt::format("custom decoder consumed {} bytes, only {} remain", r->consumed, input.size())));
                }
                *out.value = std::move(r->value);
                out.consumed = r->consumed;
                run.owners = true;
                return {};
            }
            case NodeKind::Kind::Compressed:
                return std::unexpected(fail(node.path, "compressed nodes require a registered custom decoder"));
            case NodeKind::Kind::Terminated: {
                const auto* t = node.kind.get_if<NodeKind::Terminated>();
                // The child is decoded first, then the next byte must be the terminator: a child
                // that consumes 4 of 6 input bytes needs input[4] to be the terminator, and
                // consumed becomes 5.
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
            case NodeKind::Kind::Reference:
                return std::unexpected(
                    fail(node.path, fmt::format("unresolved schema reference {}", node.kind.get_if<NodeKind::Reference>()->target)));
        }
        return std::unexpected(fail(node.path, "unknown node kind"));
    }();
    if (!decoded) return decoded;
    // Most nodes need no finishing, so the common path returns here without a call.
    if (!needs_finish(node, run)) return {};
    return finish_value(node, *out.value, run);
}

SemanticResult<void> RecordView::finish_value(const SchemaNode& node, FieldValue& value, DecodeRun& run) const {
    // Normalizers, in package order, each seeing the previous one's result.
    const ContextIndex& index = context_->index();
    // Decode bindings are looked up only for nodes the index says may normalize.
    if (const ContextIndex::NodeBindings* bound = index.may_normalize(node) ? index.decode_bindings(node) : nullptr) {
        for (const schema::CallbackBinding* b : bound->normalizers) {
            if (!is_handler_binding(*b)) continue;
            // Checked before each normalizer, so a non-finite result from one skips the ones after
            // it.
            if (const double* f = value.get_if<double>(); f != nullptr && !std::isfinite(*f)) continue;
            // The handler receives a self-contained copy; its result is moved into record form,
            // and run.owners marks the field as holding owned parts.
            const FieldValue argument = value.to_handler_value();
            auto out = context_->invoke(*b, identity(), std::nullopt, InvocationRecord{}, {},
                                        nullptr, InvocationKind::Normalize, &argument, nullptr);
            if (!out) return std::unexpected(std::move(out.error()));
            auto* v = out->get_if<HandlerOutput::Value>();
            if (v == nullptr) {
                return std::unexpected(SemanticError::handler_failed(b->callback_id, "value callback returned a non-value result"));
            }
            value = std::move(v->value).into_record_value();
            run.owners = true;
        }
    }

    // The float read rule, applied in place.
    if (const auto* p = node.kind.get_if<NodeKind::Primitive>()) {
        if (const auto* f = std::get_if<schema::primitive::Float>(&p->primitive.value)) {
            double* v = value.get_if<double>();
            if (v == nullptr) return std::unexpected(fail(node.path, "float schema node decoded a non-floating-point value"));
            *v = scale_and_round(*v, f->scale, f->digits);
        }
    }

    // Numbers are recorded under the node path for later conditions. Uint and flags values above
    // kI64Max, such as 2^63, are not recorded, a form id is recorded as its 32-bit value, and
    // other kinds are never recorded.
    if (!run.track_fields) return {};
    switch (value.kind()) {
        case FieldValue::Kind::Int:
            set_field_value(run.fields, node.path, *value.get_if<std::int64_t>());
            break;
        case FieldValue::Kind::Enum:
            set_field_value(run.fields, node.path, value.get_if<EnumValue>()->value);
            break;
        case FieldValue::Kind::Uint:
            if (const auto u = *value.get_if<std::uint64_t>(); u <= kI64Max) set_field_value(run.fields, node.path, std::int64_t(u));
            break;
        case FieldValue::Kind::Flags:
            if (const auto u = value.get_if<FlagsValue>()->bits; u <= kI64Max) set_field_value(run.fields, node.path, std::int64_t(u));
            break;
        case FieldValue::Kind::FormId:
            set_field_value(run.fields, node.path, std::int64_t(value.get_if<FormIdValue>()->form_id));
            break;
        default:
            break;
    }
    return {};
}

}  // namespace orvex::semantic
