#pragma once
// Builds string-table file bytes for tests, independently of the library's own writer.
//
//   StringTableFile f(false);           // zero-terminated (STRINGS) entries
//   f.add(1, "Iron Sword");
//   f.dir(2, 999);                      // a directory entry pointing anywhere
//   Bytes bytes = f.bytes();
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "plugin_builder.hpp"
#include "temp_dir.hpp"

namespace orvex::test {

// The bytes of a text, borrowed.
inline std::span<const std::uint8_t> view_of(std::string_view s) { return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}; }

class StringTableFile {
public:
    explicit StringTableFile(bool length_prefixed) : prefixed_(length_prefixed) {}

    // Appends an entry in the table's layout and a directory entry for it; returns its offset.
    std::uint32_t add(std::uint32_t id, std::string_view text) {
        const auto offset = static_cast<std::uint32_t>(data_.size());
        if (prefixed_) put_u32(data_, static_cast<std::uint32_t>(text.size() + 1));
        data_.insert(data_.end(), text.begin(), text.end());
        data_.push_back(0);
        dir_.emplace_back(id, offset);
        return offset;
    }
    // A directory entry only.
    void dir(std::uint32_t id, std::uint32_t offset) { dir_.emplace_back(id, offset); }
    // Raw bytes at the end of the data region.
    void data(const Bytes& more) { append(data_, more); }
    // Declared values that disagree with the contents.
    std::optional<std::uint32_t> count, data_size;

    Bytes bytes() const {
        Bytes out;
        put_u32(out, count.value_or(static_cast<std::uint32_t>(dir_.size())));
        put_u32(out, data_size.value_or(static_cast<std::uint32_t>(data_.size())));
        for (auto [id, offset] : dir_) {
            put_u32(out, id);
            put_u32(out, offset);
        }
        append(out, data_);
        return out;
    }

    void write(const std::string& path) const { write_file(path, bytes()); }

private:
    bool prefixed_;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> dir_;
    Bytes data_;
};

inline Bytes read_bytes(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(f), {});
}

}  // namespace orvex::test
