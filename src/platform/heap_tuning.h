#pragma once

#include <cstddef>

// Called at the very start, before any thread exists. With glibc every thread that allocates gets a
// heap arena of its own, and each keeps its part-used pages resident for the program's life; the
// program's few threads allocate little and rarely at the same time, so they share one.
// Elsewhere it does nothing.
void shareOneHeapArena();

// Hands the heap's free pages back to the system. Start-up frees much of what it allocates (font
// and layout work, parsed files), and glibc keeps such pages resident when they lie below memory
// still in use. Elsewhere it does nothing.
void releaseFreeHeap();

// Drops this process's resident copies of read-only pages that hold file data inside the program
// (the embedded fonts): they are read in full once when the fonts are registered, then only a few
// tables and glyphs now and then. A later read brings a page back from the page cache.
// Only whole pages inside the range are dropped. Elsewhere it does nothing.
void releaseReadOnlyPages(const void* data, std::size_t size);
