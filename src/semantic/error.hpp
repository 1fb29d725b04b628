#pragma once
// The error kind of the semantic layer: contexts, record views and decoding, expressions
// evaluated while decoding, handler invocations, the handlers themselves and the record editor.
#include <cstdint>
#include <expected>
#include <memory>
#include <string>

#include "core/error.hpp"
#include "schema/error.hpp"

namespace orvex::semantic {

struct SemanticError {
    // In this order (the order is part of the error's identity); the texts come from to_string().
    enum class Kind : std::uint8_t {
        Core,                 // "plugin operation failed: {}"
        Schema,               // "schema operation failed: {}"
        MissingRecordSchema,  // "no schema exists for record signature {}"
        DecoderUnavailable,   // "required custom decoder is unavailable: {}"
        HandlerUnavailable,   // "required semantic handler is unavailable: {}"
        DecoderFailed,        // "custom decoder {} failed: {}"
        HandlerFailed,        // "semantic handler {} failed: {}"
        DecodeFailed,         // "field {} could not be decoded: {}"
        MissingPath,          // "schema path does not exist: {}"
        MissingOccurrence,    // "field occurrence {} does not exist for {}"
        EncodeFailed,         // "field {} cannot be encoded: {}"
    };

    Kind kind = Kind::DecodeFailed;
    // The wrapped error of a lower layer (Core, Schema), kept out of line so that results stay small.
    std::shared_ptr<const core::CoreError> core;
    std::shared_ptr<const schema::SchemaError> schema;
    std::string subject;           // the signature, id or path the error is about
    std::string message;           // DecoderFailed, HandlerFailed, DecodeFailed, EncodeFailed
    std::uint64_t occurrence = 0;  // MissingOccurrence

    SemanticError() = default;
    // The wrapping constructors through which the result toolkit lifts lower errors.
    explicit SemanticError(core::CoreError e)
        : kind(Kind::Core), core(std::make_shared<const core::CoreError>(std::move(e))) {}
    explicit SemanticError(schema::SchemaError e)
        : kind(Kind::Schema), schema(std::make_shared<const schema::SchemaError>(std::move(e))) {}

    static SemanticError from_core(core::CoreError e) { return SemanticError(std::move(e)); }
    static SemanticError from_schema(schema::SchemaError e) { return SemanticError(std::move(e)); }
    static SemanticError with(Kind k, std::string subject, std::string message = {}) {
        SemanticError s;
        s.kind = k;
        s.subject = std::move(subject);
        s.message = std::move(message);
        return s;
    }
    // `signature_text` is the signature in its display form (core::Signature::to_string).
    static SemanticError missing_record_schema(std::string signature_text) {
        return with(Kind::MissingRecordSchema, std::move(signature_text));
    }
    static SemanticError decoder_unavailable(std::string id) { return with(Kind::DecoderUnavailable, std::move(id)); }
    static SemanticError handler_unavailable(std::string id) { return with(Kind::HandlerUnavailable, std::move(id)); }
    // The forms for a decoder or handler that is present at a lower version than required.
    static SemanticError decoder_too_old(std::string_view id, std::uint32_t minimum);
    static SemanticError handler_too_old(std::string_view id, std::uint32_t minimum);
    static SemanticError decoder_failed(std::string id, std::string message) {
        return with(Kind::DecoderFailed, std::move(id), std::move(message));
    }
    static SemanticError handler_failed(std::string id, std::string message) {
        return with(Kind::HandlerFailed, std::move(id), std::move(message));
    }
    static SemanticError decode_failed(std::string path, std::string message) {
        return with(Kind::DecodeFailed, std::move(path), std::move(message));
    }
    static SemanticError missing_path(std::string path) { return with(Kind::MissingPath, std::move(path)); }
    static SemanticError missing_occurrence(std::uint64_t occurrence, std::string path) {
        SemanticError s = with(Kind::MissingOccurrence, std::move(path));
        s.occurrence = occurrence;
        return s;
    }
    static SemanticError encode_failed(std::string path, std::string message) {
        return with(Kind::EncodeFailed, std::move(path), std::move(message));
    }

    // The kind's message with the carried values.
    std::string to_string() const;
};

template <class T>
using SemanticResult = std::expected<T, SemanticError>;

// The decoding failure at a schema path that the matcher and the decoders report; their units
// bring it in as `fail` with a using-declaration.
namespace decode_errors {
inline SemanticError fail(std::string_view path, std::string message) {
    return SemanticError::decode_failed(std::string(path), std::move(message));
}
}  // namespace decode_errors

// The encoding failure at a schema path that the encoder reports.
namespace encode_errors {
inline SemanticError fail(std::string_view path, std::string message) {
    return SemanticError::encode_failed(std::string(path), std::move(message));
}
}  // namespace encode_errors

}  // namespace orvex::semantic
