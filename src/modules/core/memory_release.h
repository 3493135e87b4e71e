#pragma once

// Giving freed memory back to the system.

namespace vy {

// Hands the pages of the C allocator's free memory back to the system, in
// every arena; a no-op where the allocator is not glibc's. It walks the free
// lists, so it costs a few milliseconds on a large heap: call it once after a
// large list was replaced, not per row.
void release_free_memory();

} // namespace vy
