#include "foundation/parallel.h"

namespace GenThread {

void ParallelFor(size_t count, ParallelTask task, void* context) {
  for (size_t i = 0; i < count; ++i) task(context, i);
}

size_t ParallelWidth() { return 1; }

}  // namespace GenThread
