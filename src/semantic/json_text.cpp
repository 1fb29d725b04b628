#include "semantic/json_text.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "io/thread_memory.hpp"
#include "text/utf8.hpp"

namespace orvex::semantic {

namespace {

// Whether any of the 8 bytes needs more than copying into a JSON string: a control character,
// '"', '\\', or a byte of a multi-byte UTF-8 sequence (which must be checked).
inline bool word_needs_care(std::uint64_t w) noexcept {
    constexpr std::uint64_t ones = 0x0101010101010101ULL;
    constexpr std::uint64_t highs = 0x8080808080808080ULL;
    const auto has_zero = [](std::uint64_t x) { return (x - ones) & ~x & highs; };
    return ((w - ones * 0x20) | has_zero(w ^ (ones * '"')) | has_zero(w ^ (ones * '\\')) | w) & highs;
}

// The JSON writer's message for a text that is not UTF-8: the index of the byte at which
// decoding fails, or the last byte of a text that ends inside a sequence.
std::string utf8_refusal(std::string_view s, const text::Utf8Error& e) {
    if (!e.error_len) {
        return fmt::format("[json.exception.type_error.316] incomplete UTF-8 string; last byte: 0x{:02X}",
                           static_cast<unsigned char>(s.back()));
    }
    // A sequence that starts well fails at the first byte that does not continue it; a byte that
    // cannot start one fails where it stands.
    const auto lead = static_cast<unsigned char>(s[e.valid_up_to]);
    const std::size_t at = lead >= 0xC2 && lead <= 0xF4 ? e.valid_up_to + *e.error_len : e.valid_up_to;
    return fmt::format("[json.exception.type_error.316] invalid UTF-8 byte at index {}: 0x{:02X}", at,
                       static_cast<unsigned char>(s[at]));
}

}  // namespace

JsonText& JsonText::operator=(JsonText&& other) noexcept {
    if (this != &other) {
        free_data();
        data_ = std::exchange(other.data_, nullptr);
        size_ = std::exchange(other.size_, 0);
        capacity_ = std::exchange(other.capacity_, 0);
        error_at_ = std::exchange(other.error_at_, kNone);
        error_ = std::move(other.error_);
    }
    return *this;
}

JsonText::~JsonText() { free_data(); }

namespace {

// Texts from this size on are blocks of the thread's (io::thread_memory), handed to the host as
// such, and given back to the releasing thread's kept blocks; shorter ones are malloc'd.
constexpr bool is_block(std::size_t bytes) noexcept { return bytes >= io::thread_memory::kLargeFrom; }

}  // namespace

void JsonText::free_data() noexcept {
    if (data_ == nullptr) return;
    if (is_block(capacity_ + 1)) io::thread_memory::give_block(data_, capacity_ + 1);
    else std::free(data_);
}

void JsonText::reserve(std::size_t n) {
    if (n > capacity_) grow(n - size_);
}

void JsonText::recycle(char* released) noexcept {
    if (released == nullptr || io::thread_memory::give_back_handed_out(released)) return;
    std::free(released);
}

void JsonText::grow(std::size_t more) {
    std::size_t want = capacity_ < 256 ? 256 : capacity_ * 2;
    if (want - size_ < more + 1) want = size_ + more + 1;  // room for the final NUL too
    // (Without a text yet, capacity_ + 1 is 1: memory of the heap, which holds nothing.)
    const io::thread_memory::Block grown = io::thread_memory::grow_memory({data_, capacity_ + 1}, size_, want);
    data_ = static_cast<char*>(grown.data);
    capacity_ = grown.size - 1;
}

char* JsonText::release() {
    if (data_ == nullptr) grow(0);
    data_[size_] = '\0';  // capacity_ always leaves room for it
    if (is_block(capacity_ + 1)) {
        // Handed out as a block of its length (whatever that is): the rest goes back at once.
        io::thread_memory::hand_out({data_, io::thread_memory::granule_size(size_ + 1)});
        (void)io::thread_memory::resize_block({data_, capacity_ + 1}, size_ + 1);
    }
    size_ = capacity_ = 0;
    error_at_ = kNone;
    error_.clear();
    return std::exchange(data_, nullptr);
}

void JsonText::refuse(std::size_t at, std::string message) {
    if (error_at_ != kNone) return;  // an earlier text decides
    error_at_ = at;
    error_ = std::move(message);
}

void JsonText::drop_refusal() noexcept {
    error_at_ = kNone;
    error_.clear();
}

void JsonText::string(std::string_view s) {
    // Plain text is copied whole: find the first byte that needs care, 8 at a time.
    std::size_t i = 0;
    for (; i + 8 <= s.size(); i += 8) {
        std::uint64_t w;
        std::memcpy(&w, s.data() + i, 8);
        if (word_needs_care(w)) break;
    }
    for (; i < s.size(); ++i) {
        const auto c = static_cast<unsigned char>(s[i]);
        if (c < 0x20 || c == '"' || c == '\\' || c >= 0x80) break;
    }
    if (i == s.size()) {
        if (capacity_ - size_ < s.size() + 2) grow(s.size() + 2);
        data_[size_] = '"';
        if (!s.empty()) std::memcpy(data_ + size_ + 1, s.data(), s.size());
        data_[size_ + 1 + s.size()] = '"';
        size_ += s.size() + 2;
        return;
    }
    string_slow(s, i);
}

void JsonText::string_slow(std::string_view s, std::size_t from) {
    static constexpr char kHex[] = "0123456789abcdef";
    const std::size_t start = size_;
    push_back('"');
    append(s.data(), from);
    std::size_t run = from;  // start of the bytes not yet copied
    bool checked = false;
    for (std::size_t i = from; i < s.size(); ++i) {
        const auto c = static_cast<unsigned char>(s[i]);
        if (c >= 0x20 && c != '"' && c != '\\') {
            if (c >= 0x80 && !checked) {
                // Everything before is ASCII: the rest decides.
                if (auto e = text::validate_utf8(s.substr(i))) {
                    e->valid_up_to += i;
                    refuse(start, utf8_refusal(s, *e));
                }
                checked = true;
            }
            continue;
        }
        append(s.data() + run, i - run);
        run = i + 1;
        switch (c) {
            case '"': append("\\\""); break;
            case '\\': append("\\\\"); break;
            case '\b': append("\\b"); break;
            case '\t': append("\\t"); break;
            case '\n': append("\\n"); break;
            case '\f': append("\\f"); break;
            case '\r': append("\\r"); break;
            default: {
                const char e[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
                append(e, 6);
            }
        }
    }
    append(s.data() + run, s.size() - run);
    push_back('"');
}

char* JsonText::write_integer(char* out, std::int64_t v) noexcept { return std::to_chars(out, out + kIntegerRoom, v).ptr; }
char* JsonText::write_integer(char* out, std::uint64_t v) noexcept { return std::to_chars(out, out + kIntegerRoom, v).ptr; }

void JsonText::number(double v) {
    if (std::isnan(v)) {
        append("\"NaN\"");
    } else if (std::isinf(v)) {
        append(v > 0 ? "\"Infinity\"" : "\"-Infinity\"");
    } else {
        char buf[64];
        char* end = nlohmann::detail::to_chars(buf, buf + sizeof buf, v);
        append(buf, static_cast<std::size_t>(end - buf));
    }
}

}  // namespace orvex::semantic
