#pragma once
// Compact JSON written straight as text into one growing malloc'd buffer, so that a finished
// document can be handed to a C caller as it stands (`release`) instead of being copied.
//
// The text is byte for byte what the JSON writer makes of the same document (compact, keys as
// the caller orders them, integers in decimal, finite floats in the writer's shortest form,
// control characters escaped, other text copied as it is), and a text that is not UTF-8 is
// refused the way the writer refuses it: the first such text in the document decides the
// message. Parts written into a second buffer (an address prefix made once and copied into
// every value) carry their refusal along when appended.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace orvex::semantic {

class JsonText {
public:
    JsonText() = default;
    JsonText(JsonText&& other) noexcept { *this = std::move(other); }
    JsonText& operator=(JsonText&& other) noexcept;
    JsonText(const JsonText&) = delete;
    JsonText& operator=(const JsonText&) = delete;
    ~JsonText();

    std::string_view view() const noexcept { return {data_, size_}; }
    std::size_t size() const noexcept { return size_; }
    // The room the text has without growing.
    std::size_t capacity() const noexcept { return capacity_; }
    void reserve(std::size_t n);

    // Raw text, written as it is. Inlined wherever used, so that a literal's length is known
    // where it is appended.
    [[gnu::always_inline]] void append(const char* s, std::size_t n) {
        if (capacity_ - size_ < n) grow(n);
        if (n != 0) std::memcpy(data_ + size_, s, n);
        size_ += n;
    }
    [[gnu::always_inline]] void append(std::string_view s) { append(s.data(), s.size()); }
    [[gnu::always_inline]] void append(const char* s) { append(std::string_view(s)); }
    [[gnu::always_inline]] void push_back(char c) {
        if (capacity_ == size_) grow(1);
        data_[size_++] = c;
    }
    // Another text, with its refusal if it has one.
    [[gnu::always_inline]] void append(const JsonText& piece) {
        if (piece.error_at_ != kNone) [[unlikely]] refuse(size_ + piece.error_at_, piece.error_);
        append(piece.view());
    }
    // Cuts the text back to `n` bytes (never lengthens it); a refusal of a text in the part cut
    // off goes with it.
    [[gnu::always_inline]] void truncate(std::size_t n) noexcept {
        if (n >= size_) return;
        size_ = n;
        if (error_at_ != kNone && error_at_ >= n) [[unlikely]] drop_refusal();
    }

    // A JSON string holding `s`.
    void string(std::string_view s);
    // A JSON integer, written in place.
    template <class Int>
    [[gnu::always_inline]] void integer(Int v) {
        if (capacity_ - size_ < kIntegerRoom) grow(kIntegerRoom);
        Cursor c(data_ + size_);
        c.integer(v);
        commit(c);
    }
    // Writing through a pointer into room made beforehand: a run of short pieces then costs no
    // room check and no update of the text's size per piece.
    class Cursor {
    public:
        template <std::size_t N>
        [[gnu::always_inline]] void literal(const char (&s)[N]) noexcept {
            std::memcpy(at_, s, N - 1);
            at_ += N - 1;
        }
        [[gnu::always_inline]] void raw(std::string_view s) noexcept {
            std::memcpy(at_, s.data(), s.size());
            at_ += s.size();
        }
        // At most kIntegerRoom characters.
        template <class Int>
        [[gnu::always_inline]] void integer(Int v) noexcept {
            if (v >= 0 && v < 10) {
                *at_++ = static_cast<char>('0' + v);
            } else if (v >= 10 && v < 100) {
                std::memcpy(at_, kTwoDigits + 2 * static_cast<unsigned>(v), 2);
                at_ += 2;
            } else {
                at_ = write_integer(at_, v);
            }
        }

    private:
        friend class JsonText;
        explicit Cursor(char* at) noexcept : at_(at) {}
        char* at_;
    };
    // A cursor with room for `n` bytes at the end of the text; what it writes becomes part of
    // the text with commit().
    [[gnu::always_inline]] Cursor cursor(std::size_t n) {
        if (capacity_ - size_ < n) grow(n);
        return Cursor(data_ + size_);
    }
    [[gnu::always_inline]] void commit(const Cursor& c) noexcept { size_ = static_cast<std::size_t>(c.at_ - data_); }

    // A finite float as a JSON number in the writer's shortest form that reads back the same;
    // NaN and the infinities as the strings "NaN", "Infinity" and "-Infinity".
    void number(double v);

    // The JSON writer's message for the first text of the document that is not UTF-8 ("[json.
    // exception.type_error.316] ..."), or null when there is none.
    const std::string* error() const noexcept { return error_at_ == kNone ? nullptr : &error_; }

    // The text as a NUL-terminated string for the caller to release with recycle(); this text is
    // empty afterwards. Every control character is escaped, so the string holds no other NUL
    // byte. A text that grew to io::thread_memory::kLargeFrom bytes of room or more is a block of
    // the thread's, handed out (io::thread_memory::hand_out); a shorter one is malloc'd. Throws
    // std::bad_alloc when there is no memory (the text is then unchanged).
    char* release();
    // Releases a text that release() handed out, or any malloc'd string: a long one's block goes
    // to the calling thread's kept blocks (a host that takes and frees documents one after
    // another then writes into memory the system has already mapped), a short one to the heap.
    // Null is ignored.
    static void recycle(char* released) noexcept;

    static constexpr std::size_t kIntegerRoom = 24;  // the longest 64-bit integer is 20 characters

private:
    static constexpr std::size_t kNone = std::numeric_limits<std::size_t>::max();
    static char* write_integer(char* out, std::int64_t v) noexcept;
    static char* write_integer(char* out, std::uint64_t v) noexcept;
    template <class Int>
    static char* write_integer(char* out, Int v) noexcept {
        if constexpr (std::is_signed_v<Int>) return write_integer(out, static_cast<std::int64_t>(v));
        else return write_integer(out, static_cast<std::uint64_t>(v));
    }
    static constexpr char kTwoDigits[] =
        "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
        "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
        "8081828384858687888990919293949596979899";
    void grow(std::size_t more);
    void free_data() noexcept;
    void refuse(std::size_t at, std::string message);
    void drop_refusal() noexcept;
    void string_slow(std::string_view s, std::size_t from);

    char* data_ = nullptr;
    std::size_t size_ = 0;
    std::size_t capacity_ = 0;  // leaves room for the final NUL
    std::size_t error_at_ = kNone;  // where the refused text starts
    std::string error_;
};

}  // namespace orvex::semantic
