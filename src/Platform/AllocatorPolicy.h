#pragma once

// How the process's allocator hands freed memory back to the system. By default glibc raises
// its thresholds each time a large block is freed, after which freed memory up to twice the
// largest block seen stays with the process: after a large list load that is tens of MB of
// the network layer's buffers, freed but still resident. Fixed thresholds hand it back.
// Call once, first thing in main().
namespace AllocatorPolicy {
void returnFreedMemory();
}
