/*
 * Hands out one process-wide mutex, built on the first call.
 */
#include "core/storage/queries/merge_lock.hpp"

namespace norvex::core {

std::mutex& paper_merge_lock() {
    static std::mutex lock;
    return lock;
}

}  // namespace norvex::core
