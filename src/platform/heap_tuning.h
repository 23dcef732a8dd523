#pragma once

// Called at the very start, before any thread exists. With glibc every thread that allocates gets a
// heap arena of its own, and each keeps its part-used pages resident for the program's life; the
// program's few threads allocate little and rarely at the same time, so they share one.
// Elsewhere it does nothing.
void shareOneHeapArena();

// Hands the heap's free pages back to the system. Start-up frees much of what it allocates (font
// and layout work, parsed files), and glibc keeps such pages resident when they lie below memory
// still in use. Elsewhere it does nothing.
void releaseFreeHeap();
