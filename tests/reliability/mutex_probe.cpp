// mutex_probe — another process at a named mutex, for the reliability tests:
// a copy of the program's mutex use that a test can start as any user, kill
// at any moment and read back.
//
//   create <name> [wait-ms]   prints "handle <0|1> error <code>" and, with
//                             wait-ms and a handle, " wait <result>"
//   hold <name>               takes the mutex, prints "locked" (or
//                             "abandoned"), holds it until stdin ends or says
//                             "release", then releases and closes
//   holder <name> <file> <hold-ms>
//                             takes turns at the mutex until the block in
//                             <file> says stop, and keeps its exclusion
//                             invariant (see Exclusion); exit 3 if it saw a
//                             violation
//   sleep-then-idle <name>    sleeps on the mutex's lock word as glibc's
//                             waiter does and, once woken, does nothing (see
//                             lock_word_sleeper.h): "sleeping", then "woken"
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "lock_word_sleeper.h"
#include "win32.h"
#include "win32_layer.h"

namespace {

// The block every holder maps from one file. The test reads it at these
// offsets: owner 0, stop 4, turns 8, violations 16, abandoned 24, held_ns 32.
struct Exclusion {
    std::atomic<std::int32_t> owner;  // pid of the holder inside, or 0
    std::atomic<std::int32_t> stop;   // set by the test: finish the turn and end
    std::atomic<std::int64_t> turns;
    std::atomic<std::int64_t> violations;
    std::atomic<std::int64_t> abandoned;
    std::atomic<std::int64_t> heldNs;  // all holders' time inside, added up
};
static_assert(sizeof(Exclusion) == 40);

std::int64_t NowNs() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now.tv_sec * 1'000'000'000LL + now.tv_nsec;
}

int Create(const char* name, const char* waitMs) {
    SetLastError(0);
    HANDLE h = CreateMutexA(nullptr, FALSE, name);
    const DWORD error = GetLastError();
    std::printf("handle %d error %u", h != nullptr ? 1 : 0, error);
    if (h != nullptr && waitMs != nullptr) {
        std::printf(" wait %u", WaitForSingleObject(h, static_cast<DWORD>(std::atol(waitMs))));
    }
    std::printf("\n");
    return 0;
}

int Hold(const char* name) {
    HANDLE h = CreateMutexA(nullptr, FALSE, name);
    if (h == nullptr) {
        std::printf("failed %u\n", GetLastError());
        return 2;
    }
    const DWORD result = WaitForSingleObject(h, INFINITE);
    if (result != WAIT_OBJECT_0 && result != WAIT_ABANDONED) {
        std::printf("failed wait %u\n", result);
        return 2;
    }
    std::printf(result == WAIT_ABANDONED ? "abandoned\n" : "locked\n");
    std::fflush(stdout);
    char line[64];
    while (std::fgets(line, sizeof line, stdin) != nullptr && std::strcmp(line, "release\n") != 0) {
    }
    return ReleaseMutex(h) && CloseHandle(h) ? 0 : 3;
}

// Whether the process is gone (or dead and not yet reaped).
bool Gone(std::int32_t pid) {
    if (kill(pid, 0) != 0) return errno == ESRCH;
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/stat", pid);
    FILE* stat = std::fopen(path, "r");
    if (stat == nullptr) return true;
    char state = '?';
    const int read = std::fscanf(stat, "%*d (%*[^)]) %c", &state);
    std::fclose(stat);
    return read == 1 && (state == 'Z' || state == 'X');
}

// Whoever enters writes its pid into owner and takes it out before it
// releases. A holder killed inside leaves its pid there, and whoever takes
// the mutex next finds it abandoned; that may be a worker of a copy, which
// knows nothing of this block, so a later holder may still find the dead
// pid. Any other pid found on entering is a holder that is inside too.
int Holder(const char* name, const char* path, DWORD holdMs) {
    const int fd = open(path, O_RDWR | O_CLOEXEC);
    if (fd < 0) return 2;
    void* map = mmap(nullptr, sizeof(Exclusion), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    close(fd);
    if (map == MAP_FAILED) return 2;
    auto* block = static_cast<Exclusion*>(map);

    HANDLE h = CreateMutexA(nullptr, FALSE, name);
    if (h == nullptr) {
        std::fprintf(stderr, "mutex_probe: CreateMutexA failed: %u\n", GetLastError());
        return 2;
    }
    std::printf("ready\n");
    std::fflush(stdout);
    const std::int32_t self = getpid();
    bool violated = false;
    while (block->stop.load() == 0) {
        const DWORD result = WaitForSingleObject(h, INFINITE);
        if (result != WAIT_OBJECT_0 && result != WAIT_ABANDONED) {
            std::fprintf(stderr, "mutex_probe: wait returned %u, error %u\n", result,
                         GetLastError());
            return 2;
        }
        const std::int64_t entered = NowNs();
        const std::int32_t before = block->owner.exchange(self);
        if (result == WAIT_ABANDONED) {
            block->abandoned++;
        } else if (before != 0 && !Gone(before)) {
            block->violations++;
            violated = true;
            std::fprintf(stderr, "mutex_probe %d: entered while %d was inside\n", self, before);
        }
        Sleep(holdMs);
        std::int32_t expected = self;
        if (!block->owner.compare_exchange_strong(expected, 0)) {
            block->violations++;
            violated = true;
            std::fprintf(stderr, "mutex_probe %d: %d came in meanwhile\n", self, expected);
        }
        block->heldNs += NowNs() - entered;
        block->turns++;
        if (!ReleaseMutex(h)) return 2;
        Sleep(1);  // give the copies' workers their turns too
    }
    CloseHandle(h);
    return violated ? 3 : 0;
}

}  // namespace

int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR, int) {
    const int argc = ProcessArgc();
    char** argv = ProcessArgv();
    const std::string verb = argc > 1 ? argv[1] : "";
    if (verb == "create" && (argc == 3 || argc == 4))
        return Create(argv[2], argc == 4 ? argv[3] : nullptr);
    if (verb == "hold" && argc == 3) return Hold(argv[2]);
    if (verb == "sleep-then-idle" && argc == 3) return lock_word_sleeper::SleepThenIdle(argv[2]);
    if (verb == "holder" && argc == 5) {
        return Holder(argv[2], argv[3], static_cast<DWORD>(std::atol(argv[4])));
    }
    std::fprintf(stderr, "mutex_probe: bad arguments\n");
    return 64;
}
