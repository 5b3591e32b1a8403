/*
 * Adds an increment to the calling thread's nice value, addressing that thread by its kernel
 * thread id.
 */
#include "base/thread_priority.h"

#include <sys/resource.h>
#include <unistd.h>

namespace zorv::thread_priority {

void lower_this_thread(int increment) {
  const auto tid = static_cast<id_t>(gettid());
  const int current = getpriority(PRIO_PROCESS, tid);
  (void)setpriority(PRIO_PROCESS, tid, current + increment);
}

}  // namespace zorv::thread_priority
