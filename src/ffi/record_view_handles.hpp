#pragma once
// The C value model of a decoded record. A view's C structures, the texts and bytes that come
// from the record, and the lists they point to all live in one arena that the view owns and
// releases whole; names and paths that come from the package point into the context's shared
// table of package texts, which the view keeps alive.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <string_view>
#include <type_traits>

#include "ffi/package_texts.hpp"
#include "orvex.h"
#include "semantic/view.hpp"

namespace orvex::ffi {

// A bump allocator over chunks of malloc'd memory, released together. Not thread-safe; nothing
// in it is destroyed one by one, so it holds only trivially destructible objects.
class ViewArena {
public:
    ViewArena() = default;
    ViewArena(ViewArena&& other) noexcept
        : chunks_(std::exchange(other.chunks_, nullptr)), next_(std::exchange(other.next_, nullptr)),
          end_(std::exchange(other.end_, nullptr)) {}
    ViewArena& operator=(ViewArena&&) = delete;
    ViewArena(const ViewArena&) = delete;
    ~ViewArena();

    // Room for at least `bytes` more before the next chunk is needed.
    void reserve(std::size_t bytes);

    // `n` bytes aligned to 8; throws std::bad_alloc when memory runs out.
    void* allocate(std::size_t n) {
        n = (n + 7) & ~std::size_t{7};
        if (static_cast<std::size_t>(end_ - next_) < n) add_chunk(n);
        void* p = next_;
        next_ += n;
        return p;
    }
    template <class T>
    T* make_array(std::size_t n) {
        static_assert(std::is_trivially_destructible_v<T> && alignof(T) <= 8);
        return n == 0 ? nullptr : static_cast<T*>(allocate(n * sizeof(T)));
    }
    // A NUL-terminated copy with every inner NUL replaced by '?'.
    const char* copy_text(std::string_view text);

private:
    void add_chunk(std::size_t at_least);
    struct Chunk {
        Chunk* next;
        std::size_t size;  // usable bytes after the header
    };
    Chunk* chunks_ = nullptr;  // newest first
    char* next_ = nullptr;
    char* end_ = nullptr;
};

}  // namespace orvex::ffi

struct OrvexFieldEntries {
    OrvexNamedField* members;
    OrvexFieldMetadata* metadata;
    std::size_t len;
};

struct OrvexFieldValues {
    OrvexFieldValue* items;
    std::size_t len;
};

struct OrvexRecordView {
    OrvexNamedField* fields = nullptr;
    OrvexFieldMetadata* metadata = nullptr;
    std::size_t len = 0;
    std::shared_ptr<const orvex::ffi::PackageTexts> texts;
    orvex::ffi::ViewArena arena;  // holds everything above that the view points to

    explicit OrvexRecordView(std::shared_ptr<const orvex::ffi::PackageTexts> t) noexcept : texts(std::move(t)) {}
    OrvexRecordView(const OrvexRecordView&) = delete;
    OrvexRecordView& operator=(const OrvexRecordView&) = delete;
};

namespace orvex::ffi {

// The C view of decoded fields: the fields, their metadata and everything they point to made in
// the view's arena. `nested_bytes` is what the arena should hold besides the fields themselves
// (their values' C structures, texts and bytes): it sizes the first chunk, and the arena grows
// past it when it is short.
std::unique_ptr<OrvexRecordView> make_record_view(std::span<const semantic::Field> fields,
                                                  std::shared_ptr<const PackageTexts> texts, std::size_t nested_bytes);

}  // namespace orvex::ffi
