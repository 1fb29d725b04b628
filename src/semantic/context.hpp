#pragma once
// A semantic context: everything needed to interpret the records of one schema package (the
// package with its signature index, the custom decoders, the handlers, and an optional override
// of the encoding of localizable strings stored inline). Built once, then only read, so any
// number of record views may share it.
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "schema/registry.hpp"
#include "semantic/decoder.hpp"
#include "semantic/error.hpp"
#include "semantic/handler.hpp"
#include "semantic/index.hpp"

namespace orvex::semantic {

// An encoding forced on localizable strings stored inline (the C codes are these plus one).
enum class InlineEncoding : std::uint8_t { Utf8 = 0, Windows1252 = 1, PreferUtf8 = 2 };
// "utf8", "windows_1252", "prefer_utf8".
[[nodiscard]] constexpr std::string_view inline_encoding_name(InlineEncoding e) noexcept {
    return e == InlineEncoding::Utf8 ? "utf8" : e == InlineEncoding::Windows1252 ? "windows_1252" : "prefer_utf8";
}

class SemanticContext {
public:
    // Rebinds the condition handlers to the package's condition-function table, checks the
    // worldspace handler outside Morrowind, then the manifest's required decoders and handlers
    // (the first missing one fails), and indexes the record definitions. No inline override.
    [[nodiscard]] static SemanticResult<SemanticContext> new_with_handlers(schema::SharedSchemaPackage package,
                                                             DecoderRegistry decoders,
                                                             SemanticHandlerRegistry handlers);

    const schema::SchemaRegistry& schema() const noexcept { return *schema_; }
    const schema::SchemaPackage& package() const noexcept { return schema_->package(); }
    const DecoderRegistry& decoders() const noexcept { return *decoders_; }
    const SemanticHandlerRegistry& handlers() const noexcept { return *handlers_; }
    std::optional<InlineEncoding> inline_encoding() const noexcept {
        return has_inline_encoding_ ? std::optional(inline_encoding_) : std::nullopt;
    }
    void set_inline_encoding(std::optional<InlineEncoding> e) noexcept {
        has_inline_encoding_ = e.has_value();
        inline_encoding_ = e.value_or(InlineEncoding::Utf8);
    }
    // Bindings, nodes and grammar facts indexed once for decoding.
    const ContextIndex& index() const noexcept { return *index_; }

    // Runs a binding's handler as handlers().invoke_with_records does, without looking up the
    // handler of a binding of the package again.
    [[nodiscard]] SemanticResult<HandlerOutput> invoke(const schema::CallbackBinding& binding, const RecordIdentity& identity,
                                                       std::optional<std::uint64_t> subrecord_index, InvocationRecord record,
                                                       std::span<const std::uint64_t> index_path, const FieldValue* scope,
                                                       InvocationKind kind, const FieldValue* value,
                                                       const FieldValue* previous) const {
        return handlers_->invoke_with_records(binding, identity, subrecord_index, record, index_path, scope, kind, value,
                                              previous, index_->handler_for(binding));
    }

private:
    SemanticContext(schema::SchemaRegistry schema, DecoderRegistry decoders, SemanticHandlerRegistry handlers)
        : schema_(std::make_shared<const schema::SchemaRegistry>(std::move(schema))),
          decoders_(std::make_shared<const DecoderRegistry>(std::move(decoders))),
          handlers_(std::make_shared<const SemanticHandlerRegistry>(std::move(handlers))),
          index_(std::make_shared<const ContextIndex>(schema_->package(), handlers_.get())) {}

    // The registries never change once the context is made: copies of a context (a record
    // editor takes one) share them.
    std::shared_ptr<const schema::SchemaRegistry> schema_;
    std::shared_ptr<const DecoderRegistry> decoders_;
    std::shared_ptr<const SemanticHandlerRegistry> handlers_;
    // The override as two members, both always written: an empty std::optional leaves its value
    // byte unwritten, and g++ may test that byte before the flag, which memcheck reports as a
    // jump on an uninitialised value in every copy of the context.
    InlineEncoding inline_encoding_ = InlineEncoding::Utf8;
    bool has_inline_encoding_ = false;
    std::shared_ptr<const ContextIndex> index_;  // shared by copies; borrows from the package
};

}  // namespace orvex::semantic
