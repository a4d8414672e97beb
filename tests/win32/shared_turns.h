// The block that the processes of the exclusion test share through a mapped
// file. Its fields are touched only by holders of the mutex under test, so a
// correct mutex keeps `inside` at most 1 and loses no increment of `counter`.
#pragma once

#include <sys/mman.h>

#include <atomic>

struct SharedTurns {
    std::atomic<int> ready;        // helpers that reached the start line
    std::atomic<int> inside;       // holders between their wait and release
    std::atomic<long> counter;     // read, yield, write back: an overlap loses a turn
    std::atomic<int> last_pid;     // process of the latest holder
    std::atomic<long> crossings;   // turns that passed from one process to another
    std::atomic<long> violations;  // holds that met another hold, failed waits/releases
};

static_assert(std::atomic<long>::is_always_lock_free && std::atomic<int>::is_always_lock_free,
              "the block is shared between processes through plain memory");
