// The helper's verbs for the tests of the mutex's line of waiters and of a
// fork without exec (see helper_line_verbs.h for the list).
#include "helper_line_verbs.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "helper_support.h"
#include "line_record.h"
#include "win32.h"

namespace {

long long NowMs() {
    return NowNs() / 1'000'000;
}

// Waits, records `index` as the next to take the mutex, holds it, releases.
int WaitInLine(HANDLE mutex, LineRecord& record, int index, DWORD holdMs) {
    const DWORD result = WaitForSingleObject(mutex, INFINITE);
    if (result != WAIT_OBJECT_0) {
        record.violations++;
        return 3;
    }
    EnterTurn(record);
    RecordTaken(record, index);
    Sleep(holdMs);
    LeaveTurn(record);
    return ReleaseMutex(mutex) ? 0 : 3;
}

int WaitInLineVerb(const char* name, const char* path, int index, DWORD holdMs) {
    LineRecord* record = MapShared<LineRecord>(path);
    HANDLE mutex = CreateMutexA(nullptr, FALSE, name);
    if (record == nullptr || mutex == nullptr) return 2;
    Say("waiting");
    const int verdict = WaitInLine(mutex, *record, index, holdMs);
    CloseHandle(mutex);
    return verdict;
}

// Sharers take turns of holdMs until the test says stop, counting their
// turns and their longest wait from go on.
int Share(const char* name, const char* path, int first, int threads, DWORD holdMs) {
    LineRecord* record = MapShared<LineRecord>(path);
    HANDLE mutex = CreateMutexA(nullptr, FALSE, name);
    if (record == nullptr || mutex == nullptr || first < 0 ||
        first + threads > LineRecord::kMaxSharers) {
        return 2;
    }
    std::vector<std::thread> sharers;
    for (int i = first; i < first + threads; ++i) {
        sharers.emplace_back([=] {
            record->sharersReady++;
            while (record->go.load() == 0) Sleep(1);
            long long asked = NowMs();
            while (record->stop.load() == 0) {
                if (WaitForSingleObject(mutex, INFINITE) != WAIT_OBJECT_0) {
                    record->violations++;
                    return;
                }
                const long long got = NowMs();
                if (got - asked > record->longestGapMs[i].load())
                    record->longestGapMs[i] = got - asked;
                EnterTurn(*record);
                Sleep(holdMs);
                LeaveTurn(*record);
                if (record->stop.load() == 0) record->turns[i]++;
                if (!ReleaseMutex(mutex)) record->violations++;
                asked = NowMs();
            }
        });
    }
    for (std::thread& sharer : sharers) sharer.join();
    CloseHandle(mutex);
    return 0;
}

// A thread of the calling process that waits on `mutex` (held elsewhere)
// and is blocked in its wait when this returns; with a time-out, `ended`
// tells when its wait has ended.
struct BlockedWaiter {
    std::atomic<pid_t> tid{0};
    std::atomic<bool> ended{false};

    BlockedWaiter(HANDLE mutex, DWORD milliseconds = INFINITE) {
        std::thread([this, mutex, milliseconds] {
            tid = static_cast<pid_t>(syscall(SYS_gettid));
            if (WaitForSingleObject(mutex, milliseconds) == WAIT_OBJECT_0) ReleaseMutex(mutex);
            ended = true;
        }).detach();
        while (tid.load() == 0 || !ThreadBlocked(tid.load())) Sleep(1);
    }
};

// The owning thread forks. The child owns nothing, whatever its thread
// inherited: its wait times out while the parent owns the mutex; once the
// parent has released it, the child's one wait takes one level, which its
// one release gives back. The child then closes its handle and lives on for
// `seconds`; the parent prints "child <code> <pid>", closes its own and ends.
int ForkOwner(const char* name, unsigned seconds) {
    HANDLE mutex = CreateMutexA(nullptr, FALSE, name);
    int tried[2];
    int released[2];
    int verdict[2];
    if (mutex == nullptr || WaitForSingleObject(mutex, INFINITE) != WAIT_OBJECT_0 ||
        pipe(tried) != 0 || pipe(released) != 0 || pipe(verdict) != 0) {
        return 2;
    }
    const pid_t child = fork();
    if (child == 0) {
        char byte = 0;
        const bool ownsNothing = WaitForSingleObject(mutex, 0) == WAIT_TIMEOUT &&
                                 write(tried[1], "t", 1) == 1 && read(released[0], &byte, 1) == 1 &&
                                 WaitForSingleObject(mutex, INFINITE) == WAIT_OBJECT_0 &&
                                 ReleaseMutex(mutex) && CloseHandle(mutex);
        if (write(verdict[1], ownsNothing ? "0" : "3", 1) != 1) _exit(2);
        sleep(seconds);
        _exit(0);
    }
    // A child that fails before it writes ends these reads.
    close(tried[1]);
    close(verdict[1]);
    char byte = 0;
    if (read(tried[0], &byte, 1) == 1 &&
        (!ReleaseMutex(mutex) || write(released[1], "r", 1) != 1)) {
        return 3;
    }
    char code = '?';
    if (read(verdict[0], &code, 1) != 1) code = '?';
    Say(std::string("child ") + code + " " + std::to_string(child));
    return CloseHandle(mutex) ? 0 : 3;
}

// Forks while a thread waits on the mutex, which another process holds.
//   close: the child closes its only handle, says "child closed" and lives
//          on for `seconds`; the parent says "forked <pid>" and ends.
//   loop:  the child, once its parent is gone, takes `turns` turns and says
//          "looped"; the parent says "forked <pid>" and lives until killed.
int ForkWhileWaiting(const char* name, const std::string& then, long count) {
    HANDLE mutex = CreateMutexA(nullptr, FALSE, name);
    if (mutex == nullptr) return 2;
    BlockedWaiter waiter(mutex);
    const pid_t parent = getpid();
    const pid_t child = fork();
    if (child == 0) {
        if (then == "close") {
            Say(CloseHandle(mutex) ? "child closed" : "child failed to close");
            sleep(static_cast<unsigned>(count));
            _exit(0);
        }
        while (!Gone(parent)) Sleep(1);
        for (long i = 0; i < count; ++i) {
            if (WaitForSingleObject(mutex, INFINITE) != WAIT_OBJECT_0 || !ReleaseMutex(mutex)) {
                Say("loop failed");
                _exit(3);
            }
        }
        Say("looped");
        _exit(0);
    }
    Say("forked " + std::to_string(child));
    if (then == "close") return 0;
    for (;;) pause();
}

// Forks while a thread waits on the mutex for `parentWaitMs`; the child
// waits in line as `index`. The parent says "forked <pid>", then "parent's
// wait ended" once its own wait has timed out, and ends with the child's
// verdict.
int ForkThenWait(const char* name, const char* path, int index, DWORD parentWaitMs) {
    LineRecord* record = MapShared<LineRecord>(path);
    HANDLE mutex = CreateMutexA(nullptr, FALSE, name);
    if (record == nullptr || mutex == nullptr) return 2;
    BlockedWaiter waiter(mutex, parentWaitMs);
    const pid_t child = fork();
    if (child == 0) _exit(WaitInLine(mutex, *record, index, 0));
    Say("forked " + std::to_string(child));
    while (!waiter.ended.load()) Sleep(1);
    Say("parent's wait ended");
    int status = 0;
    waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
}

// Owns the mutex and forks with no descriptor free: the child cannot hold
// the name through a description of its own, so its waits fail with
// ERROR_TOO_MANY_OPEN_FILES and its close touches nothing of the parent's.
// Says "child <code>", then "holding", and owns the mutex until killed.
int ForkWithoutDescriptor(const char* name) {
    HANDLE mutex = CreateMutexA(nullptr, FALSE, name);
    if (mutex == nullptr || WaitForSingleObject(mutex, INFINITE) != WAIT_OBJECT_0) return 2;
    // A limit of its own keeps the filling short.
    const rlimit few{64, 64};
    if (setrlimit(RLIMIT_NOFILE, &few) != 0) return 2;
    std::vector<int> filler;
    for (int fd; (fd = open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) filler.push_back(fd);
    const pid_t child = fork();
    if (child == 0) {
        // Free again, as they might be by the child's first use: the name
        // stays out of its reach all the same.
        for (const int fd : filler) close(fd);
        const bool refused = WaitForSingleObject(mutex, 0) == WAIT_FAILED &&
                             GetLastError() == ERROR_TOO_MANY_OPEN_FILES;
        _exit(refused && CloseHandle(mutex) ? 0 : 3);
    }
    for (const int fd : filler) close(fd);
    int status = 0;
    waitpid(child, &status, 0);
    Say("child " + std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : 128));
    Say("holding");
    for (;;) pause();
}

// Forks a child that keeps the handle; says "forked <pid>", then
// "child signal <n>" or "child exit <code>" once it ends, and lives on until
// killed.
int ForkAndReap(const char* name) {
    HANDLE mutex = CreateMutexA(nullptr, FALSE, name);
    if (mutex == nullptr) return 2;
    const pid_t child = fork();
    if (child == 0) {
        for (;;) pause();
    }
    Say("forked " + std::to_string(child));
    int status = 0;
    while (waitpid(child, &status, 0) < 0) {
    }
    Say(WIFSIGNALED(status) ? "child signal " + std::to_string(WTERMSIG(status))
                            : "child exit " + std::to_string(WEXITSTATUS(status)));
    for (;;) pause();
}

}  // namespace

int RunLineVerb(const std::string& verb, int argc, char** argv, bool& known) {
    known = true;
    const auto num = [&](int i) { return std::atol(argv[i]); };
    if (verb == "wait-in-line" && argc == 6) {
        return WaitInLineVerb(argv[2], argv[3], static_cast<int>(num(4)),
                              static_cast<DWORD>(num(5)));
    }
    if (verb == "share" && argc == 7) {
        return Share(argv[2], argv[3], static_cast<int>(num(4)), static_cast<int>(num(5)),
                     static_cast<DWORD>(num(6)));
    }
    if (verb == "fork-owner" && argc == 4) return ForkOwner(argv[2], static_cast<unsigned>(num(3)));
    if (verb == "fork-while-waiting" && argc == 5)
        return ForkWhileWaiting(argv[2], argv[3], num(4));
    if (verb == "fork-then-wait" && argc == 6) {
        return ForkThenWait(argv[2], argv[3], static_cast<int>(num(4)), static_cast<DWORD>(num(5)));
    }
    if (verb == "fork-without-descriptor" && argc == 3) return ForkWithoutDescriptor(argv[2]);
    if (verb == "fork-and-reap" && argc == 3) return ForkAndReap(argv[2]);
    known = false;
    return 0;
}
