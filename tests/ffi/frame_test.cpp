/*
 * Tests of the FFI frame: the thread-local last-error message, the texts of FfiError, conversion
 * of string and game arguments, strings and buffers handed to callers and their release functions,
 * guards that turn exceptions into a failure value, the null-argument macros, and deliver and
 * status, which turn each layer's result into a value or a message. The message is read back right
 * after the call that sets it, because only a later failure replaces it; successes never clear it.
 * Other threads are used to show that each thread sees only its own message.
 */
#include <gtest/gtest.h>

#include <cstring>

#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>

#include "ffi/frame.hpp"
#include "orvex.h"

using namespace orvex;
using namespace orvex::ffi;

namespace {

TEST(Frame, LastErrorIsPerThreadAndSurvivesSuccess) {
    // "unset" tells a thread that never ran apart from one that read an empty message.
    std::string seen_on_fresh_thread = "unset";
    // A thread that has set nothing reads an empty string.
    std::thread([&] { seen_on_fresh_thread = orvex_last_error(); }).join();
    EXPECT_EQ(seen_on_fresh_thread, "");

    set_last_error("first failure");
    std::string other;
    std::thread([&] {
        set_last_error("failure elsewhere");
        other = orvex_last_error();
    }).join();
    // The message set on the other thread did not replace this thread's own.
    EXPECT_STREQ(orvex_last_error(), "first failure");
    EXPECT_EQ(other, "failure elsewhere");
    // A successful call leaves the earlier failure readable.
    EXPECT_EQ(orvex_abi_version(), 2u);  // a success leaves the message
    EXPECT_STREQ(orvex_last_error(), "first failure");

    // An embedded NUL becomes '?', so the C string keeps all three characters instead of ending at
    // "a".
    set_last_error(std::string_view("a\0b", 3));
    EXPECT_STREQ(orvex_last_error(), "a?b");
}

TEST(Frame, ErrorTexts) {
    // Wrapped errors add each layer's prefix: a core error from an I/O error carries "core error:
    // " and then the I/O error's own text.
    const std::pair<FfiError, const char*> cases[] = {
        {FfiError::invalid_argument("orvex_x", "why"), "invalid argument in orvex_x: why"},
        {FfiError::json("bad"), "JSON error: bad"},
        {FfiError::semantic("s"), "semantic error: s"},
        {FfiError::null_pointer("p"), "null pointer passed to FFI function: p"},
        {FfiError::io(io::IoError::decompression("corrupt deflate stream")), "I/O error: Decompression failed: corrupt deflate stream"},
        {FfiError::core(core::CoreError::from_io(io::IoError::from_errno(2))),
         "core error: I/O error: I/O error: No such file or directory (os error 2)"},
        {FfiError::archive("a"), "archive error: a"},
        {FfiError::utf8("u"), "UTF-8 error in FFI string: u"},
        {FfiError::interior_nul(3), "interior NUL byte in string argument at position 3"},
        {FfiError::index_out_of_bounds(5, 2), "index 5 out of bounds (len = 2)"},
        {FfiError::writer_consumed(), "writer already consumed by a previous write call"},
    };
    for (const auto& [e, want] : cases) EXPECT_EQ(e.to_string(), want);
}

TEST(Frame, StringArguments) {
    // 0xFF can never start a UTF-8 sequence, so the error points at index 1.
    EXPECT_FALSE(cstr_to_str("f\xFF", "orvex_schema_package_open/path"));
    EXPECT_STREQ(orvex_last_error(),
                 "invalid UTF-8 in orvex_schema_package_open/path: invalid utf-8 sequence of 1 bytes from index 1");
    // 0xC3 is a lead byte with nothing after it, which gives the "incomplete" text instead.
    EXPECT_FALSE(cstr_to_str("f\xC3", "orvex_schema_package_open/path"));
    EXPECT_STREQ(orvex_last_error(),
                 "invalid UTF-8 in orvex_schema_package_open/path: incomplete utf-8 byte sequence from index 1");
    // A null pointer gets its own text, naming the context passed in.
    EXPECT_FALSE(cstr_to_str(nullptr, "record editor value"));
    EXPECT_STREQ(orvex_last_error(), "null string pointer in record editor value");
    EXPECT_EQ(cstr_to_str("ok", "x").value(), "ok");
    // null_arg returns true for the failing case, so callers return early when it holds.
    EXPECT_TRUE(null_arg(nullptr, "orvex_plugin_open", "path"));
    EXPECT_STREQ(orvex_last_error(), "null pointer passed to orvex_plugin_open: path");
    // Code 11 is rejected as an unknown game, and the message names the function.
    EXPECT_FALSE(game_arg(11, "orvex_plugin_open"));
    EXPECT_STREQ(orvex_last_error(), "invalid argument in orvex_plugin_open: unknown game code 11");
}

TEST(Frame, HandedOutStringsAndBuffers) {
    // Handed-out strings replace NUL bytes with '?', as last-error messages do.
    char* s = to_c_string(std::string_view("x\0y", 3));
    EXPECT_STREQ(s, "x?y");
    orvex_string_free(s);
    // The strict variant refuses instead, returns null and reports the NUL at position 3.
    EXPECT_EQ(to_c_string_strict(std::string_view("abc\0", 4)), nullptr);
    EXPECT_STREQ(orvex_last_error(), "interior NUL byte in string argument at position 3");

    // 99 is overwritten, showing that an empty span still sets the length to 0.
    std::size_t len = 99;
    std::uint8_t* empty = to_c_bytes(std::span<const std::uint8_t>(), &len);
    // Even an empty buffer gets a non-null pointer, which orvex_bytes_free takes back with length
    // 0.
    EXPECT_NE(empty, nullptr);
    EXPECT_EQ(len, 0u);
    orvex_bytes_free(empty, 0);
    const std::uint8_t three[] = {1, 2, 3};
    std::uint8_t* b = to_c_bytes(three, &len);
    EXPECT_EQ(len, 3u);
    orvex_bytes_free(b, len);
    // Each release function accepts null.
    orvex_bytes_free(nullptr, 5);
    orvex_string_free(nullptr);
    orvex_zstring_free(nullptr);
    orvex_archive_entry_path_free(nullptr);
    orvex_record_editor_id_free(nullptr);
}

// The four string release functions are one routine: each releases any string handed out, a
// short one from the heap and a long one (a block of the library's) alike.
TEST(Frame, EveryStringReleaseTakesShortAndLongStrings) {
    using Release = void (*)(char*);
    // All four release functions are cast to one pointer type so the same loop runs each of them.
    for (const Release release : {Release(orvex_string_free), Release(orvex_zstring_free),
                                  Release(orvex_archive_entry_path_free), Release(orvex_record_editor_id_free)}) {
        // 5 bytes for a short string and 3 << 20 = 3,145,728 bytes for a long one.
        for (const std::size_t n : {std::size_t{5}, std::size_t{3} << 20}) {
            std::string text(n, 'a');
            // A NUL in the middle checks that the '?' replacement holds at both sizes.
            text[n / 2] = '\0';
            char* s = to_c_string(text);
            // strlen reaching n shows that the middle NUL became '?' and the terminator sits at n.
            ASSERT_EQ(std::strlen(s), n);
            EXPECT_EQ(s[n / 2], '?');
            release(s);
        }
    }
}

TEST(Frame, GuardTurnsFaultsIntoTheFailureValue) {
    // Running out of memory names the function, whatever the guard's panic text; any other
    // exception gives the panic text.
    int r = guard("orvex_x", -1, []() -> int { throw std::logic_error("broken invariant"); });
    EXPECT_EQ(r, -1);
    EXPECT_STREQ(orvex_last_error(), "internal panic in orvex FFI");
    EXPECT_EQ(guard("orvex_x", -1, []() -> int { throw std::bad_alloc(); }), -1);
    EXPECT_STREQ(orvex_last_error(), "out of memory in orvex_x");
    // bad_array_new_length derives from std::bad_alloc, so it is reported as running out of memory
    // too.
    EXPECT_EQ(guard("orvex_y", nullptr, []() -> int* { throw std::bad_array_new_length(); }), nullptr);
    EXPECT_STREQ(orvex_last_error(), "out of memory in orvex_y");
    // With its own panic text, guard_void still names the function when memory runs out.
    guard_void("orvex_plugin_patcher_free", [] { throw std::bad_alloc(); }, "internal panic while freeing plugin patcher");
    EXPECT_STREQ(orvex_last_error(), "out of memory in orvex_plugin_patcher_free");
    // Any other exception gives the panic text passed in.
    guard_void("orvex_plugin_patcher_free", [] { throw std::runtime_error("x"); }, "internal panic while freeing plugin patcher");
    EXPECT_STREQ(orvex_last_error(), "internal panic while freeing plugin patcher");
    // Without an exception the guard returns the lambda's value unchanged.
    EXPECT_EQ(guard("orvex_x", 0, [] { return 7; }), 7);

    // The next message replaces the one of running out of memory, on this thread only.
    guard_void("orvex_x", [] { throw std::bad_alloc(); });
    std::string other_thread = "unset";
    std::thread([&] { other_thread = orvex_last_error(); }).join();
    // The out-of-memory message stays on the thread that set it.
    EXPECT_EQ(other_thread, "");
    set_last_error("later");
    EXPECT_STREQ(orvex_last_error(), "later");
}

}  // namespace

namespace {

// NULL checks name the enclosing exported function; this stands in for one.
int32_t orvex_test_checks(const int* a, const int* b) {
    // ORVEX_NULL_ARG names the enclosing function; ORVEX_NULL_ARG_PATH names "function/parameter"
    // and then the parameter again, as the texts below show.
    if (ORVEX_NULL_ARG(a) || ORVEX_NULL_ARG_PATH(b)) return -1;
    return 0;
}

// ORVEX_STR_ARG fails for null or for invalid UTF-8, naming "function/parameter".
int32_t orvex_test_string(const char* path) { return ORVEX_STR_ARG(path) ? 0 : -1; }

TEST(Frame, NullArgumentTextsNameFunctionAndParameter) {
    const int x = 0;
    // With both arguments null only a is reported, because the check stops at the first failure.
    EXPECT_EQ(orvex_test_checks(nullptr, nullptr), -1);
    EXPECT_STREQ(orvex_last_error(), "null pointer passed to orvex_test_checks: a");
    EXPECT_EQ(orvex_test_checks(&x, nullptr), -1);
    EXPECT_STREQ(orvex_last_error(), "null pointer passed to orvex_test_checks/b: b");
    EXPECT_EQ(orvex_test_checks(&x, &x), 0);
    EXPECT_TRUE(null_arg(nullptr, "orvex_x/source", "source_plugin"));
    EXPECT_STREQ(orvex_last_error(), "null pointer passed to orvex_x/source: source_plugin");

    EXPECT_EQ(orvex_test_string(nullptr), -1);
    EXPECT_STREQ(orvex_last_error(), "null string pointer in orvex_test_string/path");
    EXPECT_EQ(orvex_test_string("a\xC3"), -1);
    EXPECT_STREQ(orvex_last_error(), "invalid UTF-8 in orvex_test_string/path: incomplete utf-8 byte sequence from index 1");
    EXPECT_EQ(orvex_test_string("ok"), 0);
}

TEST(Frame, DeliverGivesTheValueOrTheLayersMessage) {
    // Each layer's error in its own form, and the failure value.
    set_last_error("before");
    // On an error, deliver returns the failure value and sets the layer's message; the lambda is
    // not used for the result.
    EXPECT_EQ(deliver(core::CoreResult<int>(std::unexpected(core::CoreError::invalid_group_type(12))), -1,
                      [](int v) { return v; }),
              -1);
    // rfind at position 0 checks only that the text starts with "core error: ".
    EXPECT_EQ(std::string(orvex_last_error()).rfind("core error: ", 0), 0u) << orvex_last_error();
    // status returns -1 for a failed result and 0 for a successful one.
    EXPECT_EQ(status(io::IoResult<void>(std::unexpected(io::IoError::decompression("bad")))), -1);
    EXPECT_STREQ(orvex_last_error(), "I/O error: Decompression failed: bad");
    EXPECT_EQ(status(bsa::BsaResult<void>(std::unexpected(bsa::BsaError::corrupt("cut")))), -1);
    EXPECT_EQ(std::string(orvex_last_error()), "archive error: " + bsa::BsaError::corrupt("cut").to_string());
    EXPECT_EQ(status(schema::SchemaResult<void>(std::unexpected(schema::SchemaError::invalid_magic()))), -1);
    // Schema errors keep their own text with no extra prefix.
    EXPECT_EQ(std::string(orvex_last_error()), schema::SchemaError::invalid_magic().to_string());
    // Another form where a function's texts ask for one.
    EXPECT_EQ(deliver(core::CoreResult<void>(std::unexpected(core::CoreError::invalid_group_type(12))), -1,
                      [] { return 0; }, [](const core::CoreError&) { set_last_error("own text"); }),
              -1);
    EXPECT_STREQ(orvex_last_error(), "own text");

    // Success leaves the message; the value is handed on, moved when the result is.
    EXPECT_EQ(status(core::CoreResult<void>()), 0);
    EXPECT_EQ(deliver(core::CoreResult<int>(41), -1, [](int v) { return v + 1; }), 42);
    // The unique_ptr is moved into the lambda and released as a raw pointer, so the test owns it
    // and deletes it.
    auto owned = deliver(core::CoreResult<std::unique_ptr<int>>(std::make_unique<int>(7)), nullptr,
                         [](std::unique_ptr<int>&& p) { return p.release(); });
    ASSERT_NE(owned, nullptr);
    EXPECT_EQ(*owned, 7);
    delete owned;
    EXPECT_STREQ(orvex_last_error(), "own text");
}

}  // namespace
