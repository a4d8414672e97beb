// What the helper's verb files and the tests share: a line said to the
// test, the block a test shares with its helpers through a mapped file, and
// what /proc says of a process or thread.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>

// Prints `line` and flushes it: the test waits for it.
inline void Say(const std::string& line) {
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

// The block a test shares with its helpers through the file at path.
template <typename Block>
Block* MapShared(const char* path) {
    const int fd = open(path, O_RDWR | O_CLOEXEC);
    if (fd < 0) return nullptr;
    void* map = mmap(nullptr, sizeof(Block), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    close(fd);
    return map == MAP_FAILED ? nullptr : static_cast<Block*>(map);
}

// Whether the thread behind a /proc entry (/proc/<pid> for a process's main
// thread, /proc/self/task/<tid> for a thread of this process) is inside a
// futex call: for a waiter, blocked in its wait.
inline bool InFutexCall(const std::string& procEntry) {
    std::ifstream call(procEntry + "/syscall");
    long number = -1;
    return static_cast<bool>(call >> number) && number == SYS_futex;
}
inline bool ProcessBlocked(pid_t pid) {
    return InFutexCall("/proc/" + std::to_string(pid));
}
inline bool ThreadBlocked(pid_t tid) {
    return InFutexCall("/proc/self/task/" + std::to_string(tid));
}

// Whether the process is gone (or dead and not yet reaped).
inline bool Gone(pid_t pid) {
    if (kill(pid, 0) != 0) return errno == ESRCH;
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
    FILE* stat = std::fopen(path, "r");
    if (stat == nullptr) return true;
    char state = '?';
    const int read = std::fscanf(stat, "%*d (%*[^)]) %c", &state);
    std::fclose(stat);
    return read == 1 && (state == 'Z' || state == 'X');
}

// The monotonic clock, in nanoseconds.
inline std::int64_t NowNs() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now.tv_sec * 1'000'000'000LL + now.tv_nsec;
}
