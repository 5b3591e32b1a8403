/*
 * Starts the worker threads, one if 0 are asked for, and joins them on destruction.
 */
#include "embedderd/work_pool.h"

#include <algorithm>

namespace zorv::embedderd {

WorkPool::WorkPool(std::size_t threads)
    : threads_(std::max<std::size_t>(threads, 1)), pool_(threads_) {}

WorkPool::~WorkPool() {
  join();
}

void WorkPool::join() {
  pool_.join();
}

}  // namespace zorv::embedderd
