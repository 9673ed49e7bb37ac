#include "AllocatorPolicy.h"

#ifdef __GLIBC__
#include <malloc.h>
#endif

void AllocatorPolicy::returnFreedMemory()
{
#ifdef __GLIBC__
    // Blocks from 1 MiB up get pages of their own; free space past 1 MiB at the top of a heap
    // goes back to the system.
    mallopt(M_MMAP_THRESHOLD, 1024 * 1024);
    mallopt(M_TRIM_THRESHOLD, 1024 * 1024);
#endif
}
