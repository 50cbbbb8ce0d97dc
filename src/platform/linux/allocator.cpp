#include "platform/linux/allocator.h"

#include <malloc.h>

namespace platform {

void keep_large_buffers_mapped() {
  // Blocks below 32 MiB (a whole page's rows as JSON) come from the heap; up to 64 MiB of freed
  // memory is kept before the heap is trimmed.
  mallopt(M_MMAP_THRESHOLD, 32 << 20);
  mallopt(M_TRIM_THRESHOLD, 64 << 20);
}

}  // namespace platform
