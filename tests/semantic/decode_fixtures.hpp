#pragma once
// Contexts, records and fake handlers for the decoding tests.
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "fixtures.hpp"
#include "semantic/context.hpp"

namespace orvex::semantic::test {

// A handler whose answer a test supplies; it counts its calls and keeps the last invocation's
// kind, index path, value and scope (as self-contained copies).
class ScriptedHandler final : public SemanticHandler {
public:
    using Answer = std::function<SemanticResult<HandlerOutput>(const HandlerInvocation&)>;
    ScriptedHandler(std::string id, Answer answer) : id_(std::move(id)), answer_(std::move(answer)) {}
    std::string_view id() const noexcept override { return id_; }
    std::uint32_t version() const noexcept override { return 1; }
    SemanticResult<HandlerOutput> invoke(const HandlerInvocation& inv) const override {
        ++calls;
        last_kind = inv.kind;
        last_index_path.assign(inv.index_path.begin(), inv.index_path.end());
        last_subrecord_index = inv.subrecord_index;
        last_value = inv.value ? inv.value->to_handler_value() : FieldValue();
        last_scope = inv.scope ? inv.scope->to_handler_value() : FieldValue();
        if (inv.value) {
            if (const auto* b = inv.value->get_if<BytesValue>()) value_data.push_back(b->bytes.data());
        }
        return answer_(inv);
    }

    mutable int calls = 0;
    mutable InvocationKind last_kind = InvocationKind::Normalize;
    mutable std::vector<std::uint64_t> last_index_path;
    mutable std::optional<std::uint64_t> last_subrecord_index;
    mutable FieldValue last_value;
    mutable FieldValue last_scope;
    mutable std::vector<const std::uint8_t*> value_data;  // where each bytes value pointed

private:
    std::string id_;
    Answer answer_;
};

inline std::shared_ptr<ScriptedHandler> integer_handler(std::string id, std::int64_t n) {
    return std::make_shared<ScriptedHandler>(std::move(id), [n](const HandlerInvocation&) -> SemanticResult<HandlerOutput> {
        return HandlerOutput(HandlerOutput::Integer{n});
    });
}

// A compact text of a value: 5, 5u, 1.5f, 'text', b3 (bytes), {a,b}, [a,b], ~ (absent),
// e5 (enum), x5 (flags), #5 (form id).
inline std::string show(const FieldValue& v) {
    switch (v.kind()) {
        case FieldValue::Kind::Int:
            return std::to_string(*v.get_if<std::int64_t>());
        case FieldValue::Kind::Uint:
            return std::to_string(*v.get_if<std::uint64_t>()) + "u";
        case FieldValue::Kind::Float: {
            std::ostringstream s;
            s << *v.get_if<double>() << "f";
            return s.str();
        }
        case FieldValue::Kind::String:
            return "'" + std::string(v.get_if<StringValue>()->text.text()) + "'";
        case FieldValue::Kind::Bytes:
            return "b" + std::to_string(v.get_if<BytesValue>()->bytes.size());
        case FieldValue::Kind::Enum:
            return "e" + std::to_string(v.get_if<EnumValue>()->value);
        case FieldValue::Kind::Flags:
            return "x" + std::to_string(v.get_if<FlagsValue>()->bits);
        case FieldValue::Kind::FormId:
            return "#" + std::to_string(v.get_if<FormIdValue>()->form_id);
        case FieldValue::Kind::Struct: {
            std::string s = "{";
            for (const auto& m : v.get_if<StructValue>()->members) s += (s.size() > 1 ? "," : "") + show(m.value);
            return s + "}";
        }
        case FieldValue::Kind::Array: {
            std::string s = "[";
            for (const auto& e : v.get_if<ArrayValue>()->elements) s += (s.size() > 1 ? "," : "") + show(e);
            return s + "]";
        }
        case FieldValue::Kind::Absent:
            return "~";
    }
    return "?";
}

// A context over the records in `source` (after the manifest), with the built-in decoders.
inline SemanticContext make_context(const std::string& source,
                                    std::vector<std::shared_ptr<ScriptedHandler>> handlers = {}) {
    SemanticHandlerRegistry reg;
    for (auto& h : handlers) reg.register_handler(h);
    auto ctx = SemanticContext::new_with_handlers(compile_package(manifest_source() + source),
                                                  DecoderRegistry::builtin(), std::move(reg));
    if (!ctx) throw std::runtime_error(ctx.error().to_string());
    return std::move(*ctx);
}

}  // namespace orvex::semantic::test
