// How the C allocator treats large buffers. Manuscripts, replies and request lines of a megabyte
// or more are allocated and freed on every command; by default glibc hands such memory back to
// the kernel at once, and every later command pays a page fault per 4 KiB to get it again.
#pragma once

namespace platform {

// Large blocks come from the heap and freed memory stays with the process up to a bound, so the
// next command reuses pages that are already mapped. Called once, first thing in main.
void keep_large_buffers_mapped();

}  // namespace platform
