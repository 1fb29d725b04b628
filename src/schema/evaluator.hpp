#pragma once
// Evaluating expressions against the record being decoded.
//
// An evaluation reads the payload bytes, the integer values of the fields decoded so far, the
// record's signature and its form version, and changes nothing. Its work is bounded by a budget
// of kExpressionBudget operations: every node evaluated costs one, and so does every
// integer_lookup case examined. Arithmetic is checked: an overflow is an error, never a wrap.
//
//   ExpressionContext ctx{.payload = bytes, .fields = &decoded, .signature = "WEAP", .form_version = 44};
//   auto v = expression.evaluate(ctx);         // SchemaResult<EvalValue>
//   auto n = v ? v->as_int() : ...;            // "expected integer expression result" for a bool
//
// Every failure is SchemaError::ExpressionFailed ("schema expression failed: {}").
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "schema/error.hpp"
#include "schema/expression.hpp"
#include "schema/types.hpp"

namespace orvex::schema {

// The number of operations every top-level evaluation may spend.
inline constexpr std::uint32_t kExpressionBudget = 1024;

// The integer values of fields decoded so far, by exact schema path. A flat list in insertion
// order: a subrecord holds few such fields, and clear() keeps the entries and their keys'
// storage, so a decoder that reuses one map stops allocating once it has seen a record's keys.
// Inserting may move the entries; erasing moves the last one into the erased place.
class ExpressionFieldMap {
public:
    struct Entry {
        std::string first;
        std::int64_t second = 0;
    };
    using iterator = Entry*;
    using const_iterator = const Entry*;

    ExpressionFieldMap() = default;
    ExpressionFieldMap(std::initializer_list<std::pair<std::string_view, std::int64_t>> entries) {
        for (const auto& [key, value] : entries) insert_or_assign(key, value);
    }
    ExpressionFieldMap(const ExpressionFieldMap& other) : entries_(other.begin(), other.end()), size_(other.size_) {}
    ExpressionFieldMap(ExpressionFieldMap&& other) noexcept
        : entries_(std::move(other.entries_)), size_(std::exchange(other.size_, 0)) {}
    ExpressionFieldMap& operator=(const ExpressionFieldMap& other) {
        if (this != &other) {
            entries_.assign(other.begin(), other.end());
            size_ = other.size_;
        }
        return *this;
    }
    ExpressionFieldMap& operator=(ExpressionFieldMap&& other) noexcept {
        entries_ = std::move(other.entries_);
        size_ = std::exchange(other.size_, 0);
        return *this;
    }

    iterator begin() noexcept { return entries_.data(); }
    iterator end() noexcept { return entries_.data() + size_; }
    const_iterator begin() const noexcept { return entries_.data(); }
    const_iterator end() const noexcept { return entries_.data() + size_; }
    std::size_t size() const noexcept { return size_; }
    bool empty() const noexcept { return size_ == 0; }

    iterator find(std::string_view key) noexcept {
        return const_cast<iterator>(std::as_const(*this).find(key));
    }
    const_iterator find(std::string_view key) const noexcept {
        for (const_iterator e = begin(); e != end(); ++e) {
            if (e->first.size() == key.size() && std::memcmp(e->first.data(), key.data(), key.size()) == 0) return e;
        }
        return end();
    }
    bool contains(std::string_view key) const noexcept { return find(key) != end(); }

    // Adds the key with the value unless it is present; the entry and whether it was added.
    std::pair<iterator, bool> emplace(std::string_view key, std::int64_t value) {
        if (iterator e = find(key); e != end()) return {e, false};
        if (size_ == entries_.size()) entries_.emplace_back();
        Entry& e = entries_[size_++];
        e.first.assign(key);  // a kept key's storage is reused
        e.second = value;
        return {&e, true};
    }
    // Sets the key's value, adding the key when it is absent.
    void insert_or_assign(std::string_view key, std::int64_t value) {
        auto [e, added] = emplace(key, value);
        if (!added) e->second = value;
    }
    // The key's value, added as 0 when the key is absent.
    std::int64_t& operator[](std::string_view key) { return emplace(key, 0).first->second; }
    void erase(const_iterator it) noexcept {
        Entry& gone = entries_[std::size_t(it - begin())];
        Entry& last = entries_[size_ - 1];
        if (&gone != &last) {
            std::swap(gone.first, last.first);
            gone.second = last.second;
        }
        --size_;
    }
    void clear() noexcept { size_ = 0; }
    // The heap memory the map holds, the storage it keeps for reuse included.
    std::size_t held_bytes() const noexcept {
        std::size_t n = entries_.capacity() * sizeof(Entry);
        for (const Entry& e : entries_)
            if (e.first.capacity() > std::string().capacity()) n += e.first.capacity() + 1;
        return n;
    }

    // The same keys with the same values, in any order.
    friend bool operator==(const ExpressionFieldMap& a, const ExpressionFieldMap& b) noexcept {
        if (a.size_ != b.size_) return false;
        for (const Entry& e : a) {
            const auto it = b.find(e.first);
            if (it == b.end() || it->second != e.second) return false;
        }
        return true;
    }

private:
    std::vector<Entry> entries_;  // the first size_ are the map; the rest keep storage for reuse
    std::size_t size_ = 0;
};

// The result of an evaluation: a boolean or a signed 64-bit integer. Values of different kinds
// are never equal.
struct EvalValue {
    enum class Kind : std::uint8_t { Bool, Int };
    Kind kind = Kind::Int;
    std::int64_t int_value = 0;  // Int
    bool bool_value = false;     // Bool

    static constexpr EvalValue of_bool(bool b) noexcept { return {Kind::Bool, 0, b}; }
    static constexpr EvalValue of_int(std::int64_t v) noexcept { return {Kind::Int, v, false}; }

    bool is_bool() const noexcept { return kind == Kind::Bool; }
    bool is_int() const noexcept { return kind == Kind::Int; }
    // The integer; a boolean fails with "expected integer expression result".
    [[nodiscard]] SchemaResult<std::int64_t> as_int() const;
    // The boolean; an integer fails with "expected boolean expression result".
    [[nodiscard]] SchemaResult<bool> as_bool() const;

    constexpr bool operator==(const EvalValue& o) const noexcept {
        return kind == o.kind && (kind == Kind::Bool ? bool_value == o.bool_value : int_value == o.int_value);
    }
};

// What an evaluation may read; everything is borrowed for the duration of the evaluation.
struct ExpressionContext {
    std::span<const std::uint8_t> payload;  // the bytes read_unsigned and payload_length see
    const ExpressionFieldMap* fields = nullptr;  // null: no field is available
    SchemaSignature signature;
    std::uint16_t form_version = 0;
};

}  // namespace orvex::schema
