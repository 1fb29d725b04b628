#pragma once
// A handler without state: a fixed id, version 1, and a function that answers invocations.
#include <string_view>

#include "semantic/handler.hpp"

namespace orvex::handlers {

using Answer = semantic::SemanticResult<semantic::HandlerOutput>;

template <const char* Id, Answer (*Invoke)(const semantic::HandlerInvocation&)>
class StatelessHandler : public semantic::SemanticHandler {
public:
    static constexpr std::string_view kId = Id;
    std::string_view id() const noexcept override { return kId; }
    std::uint32_t version() const noexcept override { return 1; }
    Answer invoke(const semantic::HandlerInvocation& invocation) const override { return Invoke(invocation); }
};

// The factory shape of the built-in table.
template <class Handler>
semantic::SharedHandler make_handler(std::string_view) {
    return std::make_shared<const Handler>();
}

inline semantic::HandlerOutput integer_output(std::int64_t v) { return semantic::HandlerOutput::Integer{v}; }

// Short forms the families bring in with a using-declaration (`using outputs::text;`).
namespace outputs {
inline semantic::HandlerOutput text(std::string t) { return semantic::HandlerOutput(semantic::HandlerOutput::Text{std::move(t)}); }
}  // namespace outputs

}  // namespace orvex::handlers
