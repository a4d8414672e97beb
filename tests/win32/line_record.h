// What the processes and threads of the line tests share through a mapped
// file: the order in which waiters took the mutex, and each sharer's turns.
// Only holders of the mutex under test write `taken` and `inside`.
#pragma once

#include <atomic>
#include <cstdint>

struct LineRecord {
    static constexpr int kMaxTaken = 64;
    static constexpr int kMaxSharers = 128;

    std::atomic<int> takenCount;        // waiters that took it so far
    std::atomic<int> taken[kMaxTaken];  // their indices, in the order they took it
    std::atomic<int> inside;            // holders between their wait and release
    std::atomic<long> violations;       // holds that met another, failed calls
    std::atomic<int> go;                // set by the test: sharers start
    std::atomic<int> stop;              // set by the test: sharers finish their turn and end
    std::atomic<int> sharersReady;
    std::atomic<long> turns[kMaxSharers];         // each sharer's turns between go and stop
    std::atomic<long> longestGapMs[kMaxSharers];  // each sharer's longest wait for a turn
};

static_assert(std::atomic<long>::is_always_lock_free && std::atomic<int>::is_always_lock_free,
              "the record is shared between processes through plain memory");

// The holder's part of a turn: records an overlap, if any, into `record`.
inline void EnterTurn(LineRecord& record) {
    if (record.inside.fetch_add(1) != 0) record.violations++;
}
inline void LeaveTurn(LineRecord& record) {
    record.inside.fetch_sub(1);
}

// Records that waiter `index` took the mutex.
inline void RecordTaken(LineRecord& record, int index) {
    const int at = record.takenCount.fetch_add(1);
    if (at < LineRecord::kMaxTaken) record.taken[at] = index;
}
