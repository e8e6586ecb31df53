// The program's one pool of worker threads for parallel work (file checks,
// XML parts, chunked inflates), sized once from the processor count, so that
// a run never holds more workers than the machine has processors however
// many parallel steps overlap. When no thread can be started, everything
// runs on the calling thread, in index order.
// Threading: safe to call from any thread, also from inside a task.
#ifndef TRELVAN_FOUNDATION_PARALLEL_H_
#define TRELVAN_FOUNDATION_PARALLEL_H_

#include <cstddef>

namespace GenThread {

// A piece of parallel work: called once for each index.
using ParallelTask = void (*)(void* context, size_t index);

// Calls task(context, i) once for every i in [0, count), on the calling
// thread and on the pool's idle workers, and returns when every call has
// returned. The calling thread always takes part, so the call finishes even
// when every worker is busy elsewhere. The calls must touch only what their
// index gives them.
void ParallelFor(size_t count, ParallelTask task, void* context);

// How many threads a ParallelFor can use at the most: the pool's workers
// and the caller; 1 when the pool has no worker.
size_t ParallelWidth();

}  // namespace GenThread

#endif  // TRELVAN_FOUNDATION_PARALLEL_H_
