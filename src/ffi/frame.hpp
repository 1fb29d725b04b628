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
#include <utility>

#include "core/error.hpp"
#include "core/types.hpp"
#include "io/buffer.hpp"
#include "io/error.hpp"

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
    std::string a;  // function/phrase, wrapped error's text, parameter description
    std::string b;  // reason (InvalidArgument)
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

// Stores the error's text in the last-error slot.
void report(const FfiError& e);
inline void report(const core::CoreError& e) { report(FfiError::core(e)); }

// "null pointer passed to {function}: {parameter}". Returns true (and stores the message)
// when p is NULL, so that callers write `if (null_arg(p, ...)) return failure;`.
// The message half of null_arg, out of line: stores the message and returns true.
[[gnu::cold]] bool null_arg_failed(std::string_view function, std::string_view parameter);
inline bool null_arg(const void* p, std::string_view function, std::string_view parameter) {
    if (p) [[likely]] return false;
    return null_arg_failed(function, parameter);
}

// Reads a C string argument as UTF-8 text borrowed from the caller. On NULL stores
// "null string pointer in {what}"; on bad UTF-8 "invalid UTF-8 in {what}: {error}".
std::optional<std::string_view> cstr_to_str(const char* p, std::string_view what);
// The inline form: only the UTF-8 check, with "invalid UTF-8 in {what}: {error}".
std::optional<std::string_view> checked_utf8(const char* p, std::string_view what);

// Reads a C game code; stores "invalid argument in {function}: unknown game code {code}" above 10.
std::optional<core::Game> game_arg(std::uint32_t code, std::string_view function);

// A new malloc'd NUL-terminated copy with every inner NUL replaced by '?'.
char* to_c_string(std::string_view s);
// A new malloc'd copy; if the text holds a NUL, reports InteriorNul and returns NULL.
char* to_c_string_strict(std::string_view s);
// Hands bytes to the caller (released with orvex_bytes_free). A zero-length result is a
// non-NULL pointer that needs no release.
std::uint8_t* to_c_bytes(std::span<const std::uint8_t> bytes, std::size_t* out_len);
std::uint8_t* to_c_bytes(io::Buffer&& bytes, std::size_t* out_len);

// Runs the work of an exported function; an unexpected fault (any exception) stores the
// guard's text and gives the failure value instead of crossing into the host.
template <class R, class F>
R guard(R failure, F&& work, const char* panic_text = kPanicText) noexcept {
    try {
        return std::forward<F>(work)();
    } catch (...) {
        try {
            set_last_error(panic_text);
        } catch (...) {
        }
        return failure;
    }
}

template <class F>
void guard_void(F&& work, const char* panic_text = kPanicText) noexcept {
    try {
        std::forward<F>(work)();
    } catch (...) {
        try {
            set_last_error(panic_text);
        } catch (...) {
        }
    }
}

}  // namespace orvex::ffi
