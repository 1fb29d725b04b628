// Reading callback bindings from the package stream.
//
// The implementation is a tagged union: a map whose "kind" entry (anywhere among the entries)
// names the kind beside its fields, or an array whose first element is the kind followed by the
// fields in order. The tag is read from the stream; every other entry is buffered (a CBOR tag
// inside fails there) and read once the kind is known.
#include <limits>

#include "schema/binding.hpp"
#include "schema/binding_reader.hpp"
#include "schema/expression_reader.hpp"
#include "schema/node.hpp"
#include "schema/node_reader.hpp"
#include "schema/stream_map.hpp"

namespace orvex::schema {
namespace {

using cbor::Container;
using cbor::DecodeResult;
using cbor::Header;
using cbor::Item;
using cbor::Reader;
using typed::Member;
using typed::Presence;

constexpr std::array<std::string_view, 5> kBindingFields = {"path", "callback_id", "callback_slot",
                                                            "implementation_fingerprint", "implementation"};
constexpr std::string_view kImplementationExpecting = "internally tagged enum CallbackImplementation";
// An implementation map's buffered entries are reserved ahead for at most this many.
constexpr std::size_t kEntryReserve = 16'384;

// The kind named by a tag value read from the stream (tags in front skipped; a text or byte
// string of at most 4096 bytes).
DecodeResult<CallbackImplementation::Kind> read_implementation_tag(Reader& reader) {
    auto id = reader.read_identifier();
    if (!id) return std::unexpected(std::move(id.error()));
    const auto names = CallbackImplementation::names();
    for (std::size_t i = 0; i < names.size(); ++i)
        if (names[i] == id->name) return static_cast<CallbackImplementation::Kind>(i);
    return std::unexpected(typed::unknown_variant(id->is_bytes ? typed::lossy_utf8(id->name) : std::string(id->name), names));
}

DecodeResult<BuiltInOperation> read_built_in_operation(const Item& item) {
    static constexpr Member members[] = {{"id"}, {"minimum_version"}, {"configuration"}};
    BuiltInOperation op;
    auto r = typed::read_record(item, "struct BuiltInOperation", members,
                             [&](std::size_t i, const Item& v) -> DecodeResult<void> {
                                 if (i == 0) return detail::assign(op.id, typed::read_text(v));
                                 if (i == 1) return detail::assign(op.minimum_version, typed::read_u32(v));
                                 return detail::assign(op.configuration, read_configuration(v));
                             });
    if (!r) return std::unexpected(std::move(r.error()));
    return op;
}

DecodeResult<CallbackImplementation> read_fields_of(CallbackImplementation::Kind tag, const typed::Tagged& fields) {
    using C = CallbackImplementation;
    switch (tag) {
        case C::Kind::Declarative: {
            static constexpr Member members[] = {{"expression"}};
            C::Declarative out;
            auto r = typed::read_variant(
                fields, "struct variant CallbackImplementation::Declarative", members,
                [&](std::size_t, const Item& v) { return detail::assign(out.expression, read_expression(v)); });
            if (!r) return std::unexpected(std::move(r.error()));
            return C{std::move(out)};
        }
        case C::Kind::BuiltIn: {
            static constexpr Member members[] = {{"operation"}};
            C::BuiltIn out;
            auto r = typed::read_variant(
                fields, "struct variant CallbackImplementation::BuiltIn", members,
                [&](std::size_t, const Item& v) { return detail::assign(out.operation, read_built_in_operation(v)); });
            if (!r) return std::unexpected(std::move(r.error()));
            return C{std::move(out)};
        }
        case C::Kind::PayloadDecoder: {
            static constexpr Member members[] = {{"decoder"}, {"minimum_decoder_version"}};
            C::PayloadDecoder out;
            auto r = typed::read_variant(fields, "struct variant CallbackImplementation::PayloadDecoder", members,
                                      [&](std::size_t i, const Item& v) -> DecodeResult<void> {
                                          if (i == 0) return detail::assign(out.decoder, typed::read_text(v));
                                          return detail::assign(out.minimum_decoder_version, typed::read_u32(v));
                                      });
            if (!r) return std::unexpected(std::move(r.error()));
            return C{std::move(out)};
        }
        case C::Kind::CustomHandler: {
            static constexpr Member members[] = {{"handler"}, {"minimum_handler_version"}};
            C::CustomHandler out;
            auto r = typed::read_variant(fields, "struct variant CallbackImplementation::CustomHandler", members,
                                      [&](std::size_t i, const Item& v) -> DecodeResult<void> {
                                          if (i == 0) return detail::assign(out.handler, typed::read_text(v));
                                          return detail::assign(out.minimum_handler_version, typed::read_u32(v));
                                      });
            if (!r) return std::unexpected(std::move(r.error()));
            return C{std::move(out)};
        }
        case C::Kind::UserInterfaceOnly:
            // The map form ignores every entry; the array form takes no element.
            if (fields.is_array && !fields.rest.empty())
                return std::unexpected(typed::invalid_length(fields.rest.size(), typed::elements_in_sequence(0)));
            return C{C::UserInterfaceOnly{}};
    }
    return std::unexpected(typed::custom("unknown callback implementation kind"));
}

DecodeResult<CallbackImplementation> read_implementation_fields(Reader& reader) {
    auto head = reader.pull();
    if (!head) return std::unexpected(std::move(head.error()));
    if (head->major == Header::Major::Tag) return std::unexpected(typed::invalid_type("enum", kImplementationExpecting));
    if (head->major != Header::Major::Map && head->major != Header::Major::Array)
        return std::unexpected(typed::invalid_type(Reader::describe(*head), kImplementationExpecting));
    const bool is_map = head->major == Header::Major::Map;
    Container c;
    if (head->definite) c.remaining = head->value;
    if (auto e = reader.enter(); !e) return std::unexpected(std::move(e.error()));

    std::optional<CallbackImplementation::Kind> tag;
    std::vector<Item> items;  // map: alternating keys and values; array: the fields
    if (is_map) {
        if (c.remaining)
            items.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(*c.remaining, kEntryReserve)) * 2);
        for (;;) {
            auto more = reader.next(c);
            if (!more) return std::unexpected(std::move(more.error()));
            if (!*more) break;
            auto key = reader.buffer_view();
            if (!key) return std::unexpected(std::move(key.error()));
            if (key->is_name("kind")) {
                if (tag) return std::unexpected(typed::duplicate_field("kind"));
                auto t = read_implementation_tag(reader);
                if (!t) return std::unexpected(std::move(t.error()));
                tag = *t;
                continue;
            }
            auto value = reader.buffer_view();
            if (!value) return std::unexpected(std::move(value.error()));
            items.push_back(std::move(*key));
            items.push_back(std::move(*value));
        }
        if (!tag) return std::unexpected(typed::missing_field("kind"));
    } else {
        auto more = reader.next(c);
        if (!more) return std::unexpected(std::move(more.error()));
        if (!*more) return std::unexpected(typed::missing_field("kind"));
        auto t = read_implementation_tag(reader);
        if (!t) return std::unexpected(std::move(t.error()));
        tag = *t;
        stream::reserve_hint(items, c, kEntryReserve);
        for (;;) {
            auto next = reader.next(c);
            if (!next) return std::unexpected(std::move(next.error()));
            if (!*next) break;
            auto value = reader.buffer_view();
            if (!value) return std::unexpected(std::move(value.error()));
            items.push_back(std::move(*value));
        }
    }
    reader.leave();

    typed::Tagged fields;
    fields.is_array = !is_map;
    if (is_map) {
        fields.entries.reserve(items.size() / 2);
        for (std::size_t i = 0; i + 1 < items.size(); i += 2) fields.entries.push_back({&items[i], &items[i + 1]});
    } else {
        fields.rest = items;
    }
    return read_fields_of(*tag, fields);
}

DecodeResult<CallbackImplementation> read_implementation(Reader& reader) {
    // The fields are read from borrowed buffers, given back once the implementation is formed.
    const auto mark = reader.buffer_mark();
    auto impl = read_implementation_fields(reader);
    reader.rewind_buffers(mark);
    return impl;
}

// An optional u32 of the stream: null or undefined give none.
DecodeResult<std::optional<std::uint32_t>> read_slot(Reader& reader) {
    auto null = reader.read_null();
    if (!null) return std::unexpected(std::move(null.error()));
    if (*null) return std::optional<std::uint32_t>{};
    auto v = reader.read_u64();
    if (!v) return std::unexpected(std::move(v.error()));
    if (*v > std::numeric_limits<std::uint32_t>::max()) return std::unexpected(typed::custom("integer too large"));
    return std::optional<std::uint32_t>(static_cast<std::uint32_t>(*v));
}

}  // namespace

DecodeResult<CallbackBinding> read_callback_binding(Reader& reader, Container& map) {
    CallbackBinding b;
    stream::FieldsSeen seen;
    auto r = stream::read_fields(reader, map, kBindingFields, seen, [&](std::size_t i) -> DecodeResult<void> {
        switch (i) {
            case 0:
                return detail::assign(b.path, reader.read_string());
            case 1:
                return detail::assign(b.callback_id, reader.read_string());
            case 2:
                return detail::assign(b.callback_slot, read_slot(reader));
            case 3:
                return detail::assign(b.implementation_fingerprint, reader.read_string());
            default:
                return detail::assign(b.implementation, read_implementation(reader));
        }
    });
    if (!r) return std::unexpected(std::move(r.error()));
    if (auto m = stream::check_missing(seen, kBindingFields, {0, 1, 3, 4}); !m)
        return std::unexpected(std::move(m.error()));
    return b;
}

}  // namespace orvex::schema
