// A waiter that is woken and then never runs, for the tests of turn-taking:
// it sleeps on a named mutex's lock word as glibc's waiter does (marks the
// word as having sleepers, then a futex wait), and once woken does nothing,
// as a waiter stopped or starved of CPU before it could run would.
//
// The word is learnt from the kernel, not from the layer's file layout: a
// thread of this process blocks on the mutex through the layer, and the
// first argument of its futex call (/proc/self/task/<tid>/syscall) is the
// word. The mutex must be held by another process meanwhile.
#pragma once

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <string>

#include "win32.h"

namespace lock_word_sleeper {

struct Blocker {
    HANDLE mutex;
    std::atomic<pid_t> tid{0};
    std::atomic<bool> done{false};
};

// Waits on the mutex until told to stop, giving back each turn it gets. Its
// waits have a time-out, so glibc sleeps in them with FUTEX_WAIT_BITSET,
// which tells them from the layer's own futex waits (FUTEX_WAIT).
inline DWORD WINAPI BlockOnMutex(LPVOID p) {
    auto* blocker = static_cast<Blocker*>(p);
    blocker->tid = static_cast<pid_t>(syscall(SYS_gettid));
    while (!blocker->done.load()) {
        if (WaitForSingleObject(blocker->mutex, 200) == WAIT_OBJECT_0) ReleaseMutex(blocker->mutex);
    }
    return 0;
}

// The word a thread of this process sleeps on in glibc's timed futex wait
// just now, or null.
inline std::uint32_t* FutexWordOf(pid_t tid) {
    const std::string path = "/proc/self/task/" + std::to_string(tid) + "/syscall";
    FILE* file = std::fopen(path.c_str(), "r");
    if (file == nullptr) return nullptr;
    long number = -1;
    std::uintptr_t word = 0;
    std::uintptr_t op = 0;
    const int read = std::fscanf(file, "%ld 0x%" SCNxPTR " 0x%" SCNxPTR, &number, &word, &op);
    std::fclose(file);
    const unsigned command = static_cast<unsigned>(op) & FUTEX_CMD_MASK;
    if (read != 3 || number != SYS_futex || command != FUTEX_WAIT_BITSET) return nullptr;
    return reinterpret_cast<std::uint32_t*>(word);
}

// Prints "sleeping" once queued on the word and "woken" once woken, then
// never returns. Returns 2 if the word cannot be found within about 20 s.
// The thread-sanitizer build's waits poll with trylock and sleep on no word:
// there it prints "no sleepers" and returns 0.
#if defined(__SANITIZE_THREAD__)
inline int SleepThenIdle(const char* /*name*/) {
    std::printf("no sleepers\n");
    return 0;
}
#else
inline int SleepThenIdle(const char* name) {
    HANDLE mutex = CreateMutexA(nullptr, FALSE, name);
    if (mutex == nullptr) return 2;
    Blocker blocker{mutex};
    HANDLE thread = CreateThread(nullptr, 0, BlockOnMutex, &blocker, 0, nullptr);
    if (thread == nullptr) return 2;
    std::uint32_t* word = nullptr;
    for (int tries = 0; word == nullptr && tries < 20'000; ++tries) {
        if (blocker.tid.load() != 0) word = FutexWordOf(blocker.tid.load());
        if (word == nullptr) usleep(1000);
    }
    blocker.done = true;
    WaitForSingleObject(thread, INFINITE);
    if (word == nullptr) return 2;

    std::atomic_ref<std::uint32_t> lock(*word);
    for (;;) {
        std::uint32_t seen = lock.load();
        if (seen == 0) {  // free: wait for an owner to sleep behind
            usleep(100);
            continue;
        }
        const std::uint32_t marked = seen | FUTEX_WAITERS;
        if (seen != marked && !lock.compare_exchange_strong(seen, marked)) continue;
        std::printf("sleeping\n");
        std::fflush(stdout);
        // Shared, as glibc's robust mutexes wait.
        if (syscall(SYS_futex, word, FUTEX_WAIT, marked, nullptr, nullptr, 0) == 0) break;
        if (errno != EAGAIN && errno != EINTR) return 2;
    }
    std::printf("woken\n");
    std::fflush(stdout);
    for (;;) pause();
}
#endif

}  // namespace lock_word_sleeper
