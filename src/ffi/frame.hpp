#pragma once
// The frame every exported function shares: the per-thread last-error slot, the boundary's
// error kind, argument conversion, handing out strings and buffers, and the fault guard.
#include <cstdint>
#include <exception>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "bsa/error.hpp"
#include "core/error.hpp"
#include "core/types.hpp"
#include "io/buffer.hpp"
#include "io/error.hpp"
#include "io/thread_memory.hpp"
#include "schema/error.hpp"
#include "semantic/error.hpp"

namespace orvex::ffi {

inline constexpr const char* kPanicText = "internal panic in orvex FFI";

// Stores a message in the calling thread's slot, each NUL byte replaced by '?'.
void set_last_error(std::string_view message);

struct FfiError {
    enum class Kind {
        InvalidArgument,
        Json,
        Semantic,
        NullPointer,
        Io,
        Core,
        Archive,
        Utf8,
        InteriorNul,
        IndexOutOfBounds,
        WriterConsumed,
    };
    Kind kind;
    std::string subject;  // what failed: the function or phrase, a wrapped error's text, the parameter
    std::string reason;   // why (InvalidArgument)
    std::uint64_t index = 0, len = 0;

    static FfiError invalid_argument(std::string where, std::string reason) {
        return {Kind::InvalidArgument, std::move(where), std::move(reason)};
    }
    static FfiError json(std::string text) { return {Kind::Json, std::move(text), {}}; }
    static FfiError semantic(std::string text) { return {Kind::Semantic, std::move(text), {}}; }
    static FfiError null_pointer(std::string what) { return {Kind::NullPointer, std::move(what), {}}; }
    static FfiError io(const io::IoError& e) { return {Kind::Io, e.to_string(), {}}; }
    static FfiError core(const core::CoreError& e) { return {Kind::Core, e.to_string(), {}}; }
    static FfiError archive(std::string text) { return {Kind::Archive, std::move(text), {}}; }
    static FfiError utf8(std::string text) { return {Kind::Utf8, std::move(text), {}}; }
    static FfiError interior_nul(std::uint64_t pos) { return {Kind::InteriorNul, {}, {}, pos, 0}; }
    static FfiError index_out_of_bounds(std::uint64_t i, std::uint64_t n) { return {Kind::IndexOutOfBounds, {}, {}, i, n}; }
    static FfiError writer_consumed() { return {Kind::WriterConsumed, {}, {}}; }

    std::string to_string() const;
};

// "{function}: index {index} out of bounds (len = {len})".
void report_out_of_bounds(std::string_view function, std::size_t index, std::size_t len);

// The text with every NUL byte replaced by '?' (how texts are handed out as C strings).
std::string nul_to_question(std::string text);

// ---- Arguments -------------------------------------------------------------------------------
// NULL checks return true, after storing the message, when the pointer is NULL, so that a
// function lists its checks in their order:
//
//   if (ORVEX_NULL_ARG(lo) || ORVEX_NULL_ARG_PATH(name)) return -1;
//
// The message names the function and the parameter, in one of two forms:
//
//   ORVEX_NULL_ARG(p)        "null pointer passed to {function}: p"
//   ORVEX_NULL_ARG_PATH(p)   "null pointer passed to {function}/p: p"
//
// both taking the names from the code: {function} is the enclosing exported function (ORVEX_FN),
// p the parameter as written. Where a text names something else, or in a helper shared by
// several functions, the labels are given: null_arg(p, "orvex_record_editor_set", "path"),
// null_arg(p, "orvex_x/source", "source_plugin"), null_arg_path(p, function, "out").

// The name of the enclosing exported function, checked at compile time: asked inside a lambda or
// a helper (where __func__ is not the exported name) it does not compile.
consteval std::string_view exported_function(std::string_view name) {
    if (!name.starts_with("orvex_")) throw "ORVEX_FN used outside an exported function: pass the name";
    return name;
}
#define ORVEX_FN (::orvex::ffi::exported_function(__func__))
#define ORVEX_NULL_ARG(p) (::orvex::ffi::null_arg((p), ORVEX_FN, #p))
#define ORVEX_NULL_ARG_PATH(p) (::orvex::ffi::null_arg_path((p), ORVEX_FN, #p))

// The message halves, out of line: store the message and return true.
[[gnu::cold]] bool null_arg_failed(std::string_view function, std::string_view parameter);
[[gnu::cold]] bool null_arg_path_failed(std::string_view function, std::string_view parameter);

// "null pointer passed to {function}: {parameter}" when p is NULL.
inline bool null_arg(const void* p, std::string_view function, std::string_view parameter) {
    if (p) [[likely]] return false;
    return null_arg_failed(function, parameter);
}
// "null pointer passed to {function}/{parameter}: {parameter}" when p is NULL.
inline bool null_arg_path(const void* p, std::string_view function, std::string_view parameter) {
    if (p) [[likely]] return false;
    return null_arg_path_failed(function, parameter);
}

// ---- Errors of the layers below ---------------------------------------------------------------
// Each stores its error's text in the last-error slot, in the message form of its layer:
// "core error: {}", "I/O error: {}", "archive error: {}", "semantic error: {}"; a schema error as
// its own text.
void report(const FfiError& e);
inline void report(const core::CoreError& e) { report(FfiError::core(e)); }
inline void report(const io::IoError& e) { report(FfiError::io(e)); }
void report(const bsa::BsaError& e);
void report(const schema::SchemaError& e);
void report(const semantic::SemanticError& e);

namespace detail {
// What `on_value` gives for the value of a result (`on_value()` for a void result).
template <class F, class V>
struct OnValue {
    using type = std::invoke_result_t<F, V>;
};
template <class F>
struct OnValue<F, void> {
    using type = std::invoke_result_t<F>;
};
template <class Result, class F>
using on_value_t = typename OnValue<F, decltype(*std::declval<Result>())>::type;
}  // namespace detail

// What an exported function returns for a layer's result (any std::expected<T, LayerError>):
// `on_value(value)` on success (`on_value()` for a void result); on failure the error's text in
// its layer's form (`report` above) and `failure`:
//
//   return deliver(core::Plugin::open(path, game), nullptr, new_handle<OrvexPlugin>);
//   return deliver(table.try_insert_new(bytes), -1, [&](std::uint32_t id) { *out_id = id; return 0; });
//
// The four-argument form stores the error with `on_error(error)` instead, for the few functions
// whose texts take another form.
template <class Result, class F, class OnError>
detail::on_value_t<Result, F> deliver(Result&& result, std::type_identity_t<detail::on_value_t<Result, F>> failure,
                                      F&& on_value, OnError&& on_error) {
    if (!result) [[unlikely]] {
        std::forward<OnError>(on_error)(result.error());
        return failure;
    }
    if constexpr (std::is_void_v<decltype(*result)>) {
        return std::forward<F>(on_value)();
    } else {
        return std::forward<F>(on_value)(*std::forward<Result>(result));
    }
}

template <class Result, class F>
detail::on_value_t<Result, F> deliver(Result&& result, std::type_identity_t<detail::on_value_t<Result, F>> failure,
                                      F&& on_value) {
    return deliver(std::forward<Result>(result), std::move(failure), std::forward<F>(on_value),
                   [](const auto& e) { report(e); });
}

// The C status of a layer's result without a value: 0, or -1 after storing its error.
template <class Result>
std::int32_t status(Result&& result) {
    return deliver(std::forward<Result>(result), -1, [] { return 0; });
}

// Makes a new handle of type H around a value (the handle is released by its _free function).
template <class H>
inline constexpr auto new_handle = [](auto&& value) { return new H{std::forward<decltype(value)>(value)}; };

// ---- Argument conversion -------------------------------------------------------------------------
// Reads a C string argument as UTF-8 text borrowed from the caller. On NULL stores
// "null string pointer in {what}"; on bad UTF-8 "invalid UTF-8 in {what}: {error}". `what` is
// a function name, "function/parameter" or a phrase ("record editor value").
std::optional<std::string_view> cstr_to_str(const char* p, std::string_view what);
// The inline form: only the UTF-8 check, with "invalid UTF-8 in {what}: {error}".
std::optional<std::string_view> checked_utf8(const char* p, std::string_view what);
// The same with `what` as "{function}/{parameter}", put together only for a message.
std::optional<std::string_view> cstr_to_str(const char* p, std::string_view function, std::string_view parameter);
std::optional<std::string_view> checked_utf8(const char* p, std::string_view function, std::string_view parameter);
// `what` from the code: "{enclosing exported function}/p".
#define ORVEX_STR_ARG(p) (::orvex::ffi::cstr_to_str((p), ORVEX_FN, #p))

// Reads a C game code; stores "invalid argument in {function}: unknown game code {code}" above 10.
std::optional<core::Game> game_arg(std::uint32_t code, std::string_view function);

// ---- Results handed out ------------------------------------------------------------------------
// A new malloc'd NUL-terminated copy with every inner NUL replaced by '?'.
char* to_c_string(std::string_view s);
// A new malloc'd copy; if the text holds a NUL, reports InteriorNul and returns NULL.
char* to_c_string_strict(std::string_view s);
// Hands bytes to the caller (released with orvex_bytes_free). A zero-length result is a
// non-NULL pointer that needs no release.
std::uint8_t* to_c_bytes(std::span<const std::uint8_t> bytes, std::size_t* out_len);
std::uint8_t* to_c_bytes(io::Buffer&& bytes, std::size_t* out_len);

// ---- The fault guard -----------------------------------------------------------------------------
// Runs the work of the exported function `function` (ORVEX_FN, or the name a shared helper is
// given); an exception never crosses into the host. Running out of memory (std::bad_alloc, also
// a mapping of working memory that the system refuses) stores "out of memory in {function}", any
// other exception the guard's panic text, and the failure value is returned. Once the library
// has been unloaded (io::thread_memory::unloaded: a static destructor of the host's that runs
// after the library's), `guard` does no work and stores "{function}: the library has been
// unloaded"; `guard_void`, which releases use, still runs its work. The result type is the
// work's:
//
//   return guard(ORVEX_FN, nullptr, [&] { return new OrvexPluginCache(); });

// The messages of the guard, out of line; none throws, and the first two need no memory.
[[gnu::cold]] void report_out_of_memory(std::string_view function) noexcept;
[[gnu::cold]] void report_unloaded(std::string_view function) noexcept;
[[gnu::cold]] void report_panic(const char* panic_text) noexcept;

template <class F, class R = std::invoke_result_t<F>>
R guard(std::string_view function, std::type_identity_t<R> failure, F&& work, const char* panic_text = kPanicText) noexcept {
    if (io::thread_memory::unloaded()) [[unlikely]] {
        report_unloaded(function);
        return failure;
    }
    try {
        return std::forward<F>(work)();
    } catch (const std::bad_alloc&) {
        report_out_of_memory(function);
    } catch (...) {
        report_panic(panic_text);
    }
    return failure;
}

template <class F>
void guard_void(std::string_view function, F&& work, const char* panic_text = kPanicText) noexcept {
    try {
        std::forward<F>(work)();
    } catch (const std::bad_alloc&) {
        report_out_of_memory(function);
    } catch (...) {
        report_panic(panic_text);
    }
}

}  // namespace orvex::ffi
