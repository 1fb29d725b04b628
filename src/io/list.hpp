#pragma once
// Vectors for what can grow to many MB on real data and is freed whole: a host's copy of its
// bytes, a plugin's indexes, a context's tables. From thread_memory::kListBlockFrom bytes on their
// storage is a block the library maps (thread_memory::ListAllocator), so that freeing one
// neither leaves its memory in the C library's heap nor raises the heap's thresholds; shorter
// ones come from the heap as usual.
#include <cstddef>
#include <cstdint>
#include <memory_resource>
#include <vector>

#include "io/at_load.hpp"
#include "io/thread_memory.hpp"

namespace orvex::io {

template <class T>
using List = std::vector<T, thread_memory::ListAllocator<T>>;
using Bytes = List<std::uint8_t>;

// The same for the upstream of a pool (std::pmr::unsynchronized_pool_resource) that lives long:
// its own chunks and the allocations too large for its pools. Alignments above 16 go to the
// heap as they are.
class ListResource final : public std::pmr::memory_resource {
public:
    // The one instance (it holds no state, and is never destroyed: a pool may outlive static
    // destruction).
    static ListResource* get();

private:
    // Memory is counted in units of the largest alignment a list's header keeps.
    static constexpr std::size_t kUnit = 16;
    struct alignas(kUnit) Unit {
        unsigned char bytes[kUnit];
    };

    static std::size_t units(std::size_t bytes) noexcept { return (bytes + sizeof(Unit) - 1) / sizeof(Unit); }
    void* do_allocate(std::size_t bytes, std::size_t alignment) override {
        if (alignment > kUnit) return std::pmr::new_delete_resource()->allocate(bytes, alignment);
        return thread_memory::ListAllocator<Unit>().allocate(units(bytes));
    }
    void do_deallocate(void* p, std::size_t bytes, std::size_t alignment) override {
        if (alignment > kUnit) return std::pmr::new_delete_resource()->deallocate(p, bytes, alignment);
        thread_memory::ListAllocator<Unit>().deallocate(static_cast<Unit*>(p), units(bytes));
    }
    bool do_is_equal(const std::pmr::memory_resource& other) const noexcept override { return this == &other; }
};

namespace list_resource {
// Constant-initialized: there before any code of the library's runs, whichever thread or process
// first uses it.
inline constinit NeverDestroyed<ListResource> g_instance;
}  // namespace list_resource

inline ListResource* ListResource::get() { return &list_resource::g_instance.value; }

}  // namespace orvex::io
