#pragma once
// Scheduling priority of background threads.

namespace zorv::thread_priority {

// Raises the calling thread's nice value by `increment`, so that under full load it runs on what
// the other threads leave. On Linux a thread's nice value is its own and raising it needs no
// privilege; should it fail anyway, the thread keeps its priority.
void lower_this_thread(int increment);

}  // namespace zorv::thread_priority
