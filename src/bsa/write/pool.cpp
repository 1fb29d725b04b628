#include "bsa/write/pool.hpp"

namespace orvex::bsa {

tbb::task_arena& worker_arena() {
    // Never destroyed: writers may still run while static objects are torn down at exit.
    static tbb::task_arena* arena = new tbb::task_arena();
    return *arena;
}

}  // namespace orvex::bsa
