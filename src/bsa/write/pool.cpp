#include "bsa/write/pool.hpp"

#include <limits>

namespace orvex::bsa {

// No limit: the set holds no more than the write has taken at once.
WriteBlocks::WriteBlocks() : blocks_(std::numeric_limits<std::size_t>::max()) {}

tbb::task_arena& worker_arena() {
    // Never destroyed: writers may still run while static objects are torn down at exit.
    static tbb::task_arena* arena = new tbb::task_arena();
    return *arena;
}

}  // namespace orvex::bsa
