#include "ffi/frame.hpp"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fmt/format.h>

#include "orvex.h"
#include "io/thread_memory.hpp"
#include "semantic/json_text.hpp"
#include "text/utf8.hpp"

namespace orvex::ffi {

namespace {
// The calling thread's message: a text, made on the thread's first failure and freed when the
// thread ends, or a message written into a fixed buffer: running out of memory, since storing
// that must not need the memory that ran out; a call made after the library was unloaded; and
// any message of a thread that cannot keep the text (the same, or no memory to note the thread),
// cut to the buffer's size.
enum class LastError : std::uint8_t { None, Text, Fixed };
struct LastErrorText {
    std::string text;
};
constinit thread_local LastError g_last_error_kind = LastError::None;
constexpr std::string_view kOutOfMemoryPrefix = "out of memory in ";
constinit thread_local char g_fixed[1024]{};

// Stores `message` in the fixed buffer, cut at a character's start to fit.
void set_fixed(std::string_view message) noexcept {
    std::size_t n = std::min(message.size(), sizeof g_fixed - 1);
    while (n < message.size() && n > 0 && (static_cast<unsigned char>(message[n]) & 0xC0) == 0x80) --n;
    for (std::size_t i = 0; i < n; ++i) g_fixed[i] = message[i] == '\0' ? '?' : message[i];
    g_fixed[n] = '\0';
    g_last_error_kind = LastError::Fixed;
}
std::uint8_t g_empty_bytes[1] = {0};
}  // namespace

std::string nul_to_question(std::string text) {
    for (char& c : text) {
        if (c == '\0') c = '?';
    }
    return text;
}

void set_last_error(std::string_view message) {
    if (!io::thread_memory::keeps_objects()) [[unlikely]] {
        set_fixed(message);
        return;
    }
    std::string& text = io::thread_memory::ThreadLocal<LastErrorText>::get().text;
    text.assign(message);
    for (char& c : text) {
        if (c == '\0') c = '?';
    }
    g_last_error_kind = LastError::Text;
}

void report_out_of_memory(std::string_view function) noexcept {
    // Exported names are far shorter than the buffer; a longer one would be cut.
    const std::size_t n = std::min(function.size(), sizeof g_fixed - kOutOfMemoryPrefix.size() - 1);
    std::memcpy(g_fixed, kOutOfMemoryPrefix.data(), kOutOfMemoryPrefix.size());
    std::memcpy(g_fixed + kOutOfMemoryPrefix.size(), function.data(), n);
    g_fixed[kOutOfMemoryPrefix.size() + n] = '\0';
    g_last_error_kind = LastError::Fixed;
}

void report_unloaded(std::string_view function) noexcept {
    constexpr std::string_view kUnloaded = ": the library has been unloaded";
    const std::size_t n = std::min(function.size(), sizeof g_fixed - kUnloaded.size() - 1);
    std::memcpy(g_fixed, function.data(), n);
    std::memcpy(g_fixed + n, kUnloaded.data(), kUnloaded.size());
    g_fixed[n + kUnloaded.size()] = '\0';
    g_last_error_kind = LastError::Fixed;
}

void report_panic(const char* panic_text) noexcept {
    try {
        set_last_error(panic_text);
    } catch (...) {
    }
}

void report_out_of_bounds(std::string_view function, std::size_t index, std::size_t len) {
    set_last_error(fmt::format("{}: index {} out of bounds (len = {})", function, index, len));
}

std::string FfiError::to_string() const {
    switch (kind) {
        case Kind::InvalidArgument: return fmt::format("invalid argument in {}: {}", subject, reason);
        case Kind::Json: return fmt::format("JSON error: {}", subject);
        case Kind::Semantic: return fmt::format("semantic error: {}", subject);
        case Kind::NullPointer: return fmt::format("null pointer passed to FFI function: {}", subject);
        case Kind::Io: return fmt::format("I/O error: {}", subject);
        case Kind::Core: return fmt::format("core error: {}", subject);
        case Kind::Archive: return fmt::format("archive error: {}", subject);
        case Kind::Utf8: return fmt::format("UTF-8 error in FFI string: {}", subject);
        case Kind::InteriorNul: return fmt::format("interior NUL byte in string argument at position {}", index);
        case Kind::IndexOutOfBounds: return fmt::format("index {} out of bounds (len = {})", index, len);
        case Kind::WriterConsumed: return "writer already consumed by a previous write call";
    }
    return kPanicText;
}

void report(const FfiError& e) { set_last_error(e.to_string()); }
void report(const bsa::BsaError& e) { report(FfiError::archive(e.to_string())); }
void report(const schema::SchemaError& e) { set_last_error(e.to_string()); }
void report(const semantic::SemanticError& e) { report(FfiError::semantic(e.to_string())); }

bool null_arg_failed(std::string_view function, std::string_view parameter) {
    set_last_error(fmt::format("null pointer passed to {}: {}", function, parameter));
    return true;
}

bool null_arg_path_failed(std::string_view function, std::string_view parameter) {
    set_last_error(fmt::format("null pointer passed to {}/{}: {}", function, parameter, parameter));
    return true;
}

namespace {

// `what` of the string messages: "{function}", or "{function}/{parameter}" when a parameter is named.
std::string what_text(std::string_view function, std::string_view parameter) {
    return parameter.empty() ? std::string(function) : fmt::format("{}/{}", function, parameter);
}

}  // namespace

std::optional<std::string_view> checked_utf8(const char* p, std::string_view function, std::string_view parameter) {
    std::string_view s(p);
    if (auto err = text::validate_utf8(s)) {
        set_last_error(fmt::format("invalid UTF-8 in {}: {}", what_text(function, parameter), err->to_string()));
        return std::nullopt;
    }
    return s;
}

std::optional<std::string_view> cstr_to_str(const char* p, std::string_view function, std::string_view parameter) {
    if (!p) {
        set_last_error(fmt::format("null string pointer in {}", what_text(function, parameter)));
        return std::nullopt;
    }
    return checked_utf8(p, function, parameter);
}

std::optional<std::string_view> checked_utf8(const char* p, std::string_view what) { return checked_utf8(p, what, {}); }

std::optional<std::string_view> cstr_to_str(const char* p, std::string_view what) { return cstr_to_str(p, what, {}); }

std::optional<core::Game> game_arg(std::uint32_t code, std::string_view function) {
    auto g = core::game_from_code(code);
    if (!g) report(FfiError::invalid_argument(std::string(function), fmt::format("unknown game code {}", code)));
    return g;
}

char* to_c_string(std::string_view s) {
    // A long text is written as documents are (a block handed out), a short one malloc'd.
    if (s.size() + 1 >= io::thread_memory::kLargeFrom) {
        semantic::JsonText text;
        text.reserve(s.size());
        for (std::size_t at = 0; at <= s.size();) {
            const std::size_t nul = std::min(s.find('\0', at), s.size());
            text.append(s.data() + at, nul - at);
            if (nul < s.size()) text.push_back('?');
            at = nul + 1;
        }
        return text.release();
    }
    char* out = static_cast<char*>(std::malloc(s.size() + 1));
    if (!out) throw std::bad_alloc();
    for (std::size_t i = 0; i < s.size(); ++i) out[i] = s[i] == '\0' ? '?' : s[i];
    out[s.size()] = '\0';
    return out;
}

char* to_c_string_strict(std::string_view s) {
    if (auto pos = s.find('\0'); pos != std::string_view::npos) {
        report(FfiError::interior_nul(pos));
        return nullptr;
    }
    return to_c_string(s);
}

std::uint8_t* to_c_bytes(std::span<const std::uint8_t> bytes, std::size_t* out_len) {
    if (out_len) *out_len = bytes.size();
    if (bytes.empty()) return g_empty_bytes;
    io::Buffer out(bytes.size());
    std::memcpy(out.data(), bytes.data(), bytes.size());
    return out.release();
}

std::uint8_t* to_c_bytes(io::Buffer&& bytes, std::size_t* out_len) {
    if (out_len) *out_len = bytes.size();
    if (bytes.empty()) return g_empty_bytes;
    return bytes.release();
}

}  // namespace orvex::ffi

using namespace orvex::ffi;

extern "C" {

ORVEX_API uint32_t orvex_abi_version(void) { return 2; }

ORVEX_API const char* orvex_last_error(void) {
    switch (g_last_error_kind) {
        case LastError::None: break;
        case LastError::Text:
            if (const LastErrorText* t = io::thread_memory::ThreadLocal<LastErrorText>::find()) return t->text.c_str();
            break;
        case LastError::Fixed: return g_fixed;
    }
    return "";
}

// One release under four names: a long text is a block of the library's (kept by the calling
// thread for its next calls), a short one is malloc'd.
ORVEX_API void orvex_string_free(char* s) { orvex::semantic::JsonText::recycle(s); }
ORVEX_API void orvex_zstring_free(char* s) { orvex::semantic::JsonText::recycle(s); }
ORVEX_API void orvex_archive_entry_path_free(char* s) { orvex::semantic::JsonText::recycle(s); }
ORVEX_API void orvex_record_editor_id_free(char* s) { orvex::semantic::JsonText::recycle(s); }

ORVEX_API void orvex_bytes_free(uint8_t* ptr, size_t len) {
    if (!ptr || len == 0 || ptr == g_empty_bytes) return;
    orvex::io::Buffer::free_released(ptr, len);
}

}  // extern "C"
