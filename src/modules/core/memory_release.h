#pragma once

// Giving freed memory back to the system.

namespace vy {

// Hands the pages of the C allocator's free memory back to the system, in
// every arena; a no-op where the allocator is not glibc's. It walks the free
// lists, so it costs a few milliseconds on a large heap: call it once after a
// large list was replaced, not per row.
void release_free_memory();

// Has the C allocator map every block of 1 MiB or more on its own, handed
// back to the system when freed, instead of raising that limit to the largest
// block freed so far (glibc's default). A reload builds its lists of several
// megabytes on whichever pool thread runs it; kept inside the threads'
// arenas, each such list left its arena that much larger for good, and
// resident memory rose over the first reloads until every arena had held
// one. Once per process; a no-op where the allocator is not glibc's.
void keep_large_blocks_mapped();

} // namespace vy
