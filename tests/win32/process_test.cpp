// The named mutex across processes, with win32_helper as the other process:
// the lifetime of a name, abandonment by a process that dies owning it,
// exclusion, the names the layer accepts, and what another user can reach.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "helper_support.h"
#include "shared_turns.h"
#include "test_support.h"
#include "win32.h"

namespace {

using namespace w32test;
namespace fs = std::filesystem;

constexpr DWORD kLongWait = 20000;  // ms

// Verdicts of the helper's "exists" verb.
constexpr int kExisted = 0;
constexpr int kMadeAfresh = 1;

// ---- Lifetime: ERROR_ALREADY_EXISTS exactly while a live handle exists ------

TEST(MutexLifetime, SameProcessSeesItsOwnHandlesUntilTheLastIsClosed) {
    const std::string name = UniqueName();
    HANDLE first = CreateMutexA(nullptr, FALSE, name.c_str());
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
    HANDLE second = CreateMutexA(nullptr, FALSE, name.c_str());
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);

    EXPECT_TRUE(CloseHandle(first));
    HANDLE third = CreateMutexA(nullptr, FALSE, name.c_str());
    ASSERT_NE(third, nullptr);
    EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS) << "the second handle still lives";

    EXPECT_TRUE(CloseHandle(second));
    EXPECT_TRUE(CloseHandle(third));
    HANDLE fresh = CreateMutexA(nullptr, FALSE, name.c_str());
    ASSERT_NE(fresh, nullptr);
    EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
    EXPECT_TRUE(CloseHandle(fresh));
}

TEST(MutexLifetime, AnotherProcessSeesOurHandleUntilWeCloseIt) {
    const std::string name = UniqueName();
    EXPECT_EQ(RunHelper({"exists", name}), kMadeAfresh);
    EXPECT_EQ(RunHelper({"exists", name}), kMadeAfresh)
        << "the first helper's handle ended with it";

    HANDLE mutex = CreateMutexA(nullptr, FALSE, name.c_str());
    ASSERT_NE(mutex, nullptr);
    EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
    EXPECT_EQ(RunHelper({"exists", name}), kExisted);

    EXPECT_TRUE(CloseHandle(mutex));
    EXPECT_EQ(RunHelper({"exists", name}), kMadeAfresh);
}

TEST(MutexLifetime, WeSeeAnotherProcessHandleAndItsOwnership) {
    const std::string name = UniqueName();
    Helper holder({"hold-for", name, "600000"});
    ASSERT_EQ(holder.ReadLine(), "locked");

    HANDLE mutex = CreateMutexA(nullptr, FALSE, name.c_str());
    ASSERT_NE(mutex, nullptr);
    EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
    EXPECT_EQ(WaitForSingleObject(mutex, 0), WAIT_TIMEOUT) << "the helper owns it";
    EXPECT_FALSE(ReleaseMutex(mutex));
    EXPECT_EQ(GetLastError(), ERROR_NOT_OWNER);
    EXPECT_TRUE(CloseHandle(mutex));
}

// Handles are not inherited: a child started while we held one must not keep
// the name alive after we close it.
TEST(MutexLifetime, ChildProcessesDoNotInheritOurHandles) {
    const std::string name = UniqueName();
    HANDLE mutex = CreateMutexA(nullptr, FALSE, name.c_str());
    ASSERT_NE(mutex, nullptr);
    Helper bystander({"idle", "600000"});
    EXPECT_TRUE(CloseHandle(mutex));
    EXPECT_EQ(RunHelper({"exists", name}), kMadeAfresh);
}

// How the only process with a handle goes away while it owns the mutex.
struct ProcessEnd {
    const char* label;
    const char* verb;  // "hold-for" is killed by the test, "lock-and-exit" ends by itself
    bool kill;
};

void PrintTo(const ProcessEnd& end, std::ostream* os) {
    *os << end.label;
}

const ProcessEnd kProcessEnds[] = {
    {"KilledWithSigkill", "hold-for", true},
    {"ReturnsOwningIt", "lock-and-exit", false},
};

std::vector<std::string> HelperArgs(const ProcessEnd& end, const std::string& name) {
    if (end.kill) return {end.verb, name, "600000"};
    return {end.verb, name};
}

void EndHelper(Helper& helper, const ProcessEnd& end) {
    if (end.kill) helper.Kill(SIGKILL);
    EXPECT_EQ(helper.Wait(), end.kill ? 128 + SIGKILL : 0);
}

class ProcessEndTest : public ::testing::TestWithParam<ProcessEnd> {};

TEST_P(ProcessEndTest, NameStartsAfreshOnceTheOnlyHolderIsGone) {
    const std::string name = UniqueName();
    Helper helper(HelperArgs(GetParam(), name));
    ASSERT_EQ(helper.ReadLine(), "locked");
    EndHelper(helper, GetParam());

    HANDLE mutex = CreateMutexA(nullptr, FALSE, name.c_str());
    ASSERT_NE(mutex, nullptr);
    EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
    EXPECT_EQ(WaitForSingleObject(mutex, 0), WAIT_OBJECT_0)
        << "a fresh mutex, not an abandoned one";
    EXPECT_TRUE(ReleaseMutex(mutex));
    EXPECT_TRUE(CloseHandle(mutex));
}

INSTANTIATE_TEST_SUITE_P(Ends, ProcessEndTest, ::testing::ValuesIn(kProcessEnds),
                         [](const auto& info) { return info.param.label; });

// ---- Abandonment by a process -----------------------------------------------

// The same ends, while we keep a handle, so the mutex outlives the helper.
// Param: how the helper ends, and whether our waiter is already blocked then.
class ProcessAbandonTest : public ::testing::TestWithParam<std::tuple<ProcessEnd, bool>> {};

TEST_P(ProcessAbandonTest, NextWaiterGetsAbandonedThenNormalTurns) {
    const auto [end, waiterBlocked] = GetParam();
    const std::string name = UniqueName();
    HANDLE mutex = CreateMutexA(nullptr, FALSE, name.c_str());
    ASSERT_NE(mutex, nullptr);
    Helper helper(HelperArgs(end, name));
    ASSERT_EQ(helper.ReadLine(), "locked");

    DWORD waited = 0;
    BOOL released = FALSE;
    std::atomic<bool> done{false};
    auto takeOver = [&] {
        waited = WaitForSingleObject(mutex, kLongWait);
        released = ReleaseMutex(mutex);
        done = true;
    };
    if (waiterBlocked) {
        std::thread waiter(takeOver);
        // A helper that ends by itself may be gone before the waiter blocks;
        // either order must give WAIT_ABANDONED.
        if (end.kill) {
            Sleep(50);  // lets the waiter block; the verdict does not depend on it
            EXPECT_FALSE(done) << "the wait returned while the helper owned the mutex";
        }
        EndHelper(helper, end);
        EXPECT_TRUE(WaitUntil([&] { return done.load(); }));
        waiter.join();
    } else {
        EndHelper(helper, end);
        takeOver();
    }
    EXPECT_EQ(waited, WAIT_ABANDONED);
    EXPECT_TRUE(released);

    // Normal turns follow, in another process and in this one.
    Helper next({"hold-for", name, "0"});
    EXPECT_EQ(next.ReadLine(), "locked");
    EXPECT_EQ(next.Wait(), 0);
    EXPECT_EQ(WaitForSingleObject(mutex, kLongWait), WAIT_OBJECT_0);
    EXPECT_TRUE(ReleaseMutex(mutex));
    EXPECT_TRUE(CloseHandle(mutex));
}

INSTANTIATE_TEST_SUITE_P(Ends, ProcessAbandonTest,
                         ::testing::Combine(::testing::ValuesIn(kProcessEnds), ::testing::Bool()),
                         [](const auto& info) {
                             return std::string(std::get<0>(info.param).label) +
                                    (std::get<1>(info.param) ? "_WaiterBlocked" : "_WaiterLater");
                         });

// ---- Exclusion across processes ---------------------------------------------

TEST(MutexAcrossProcesses, TwoProcessesWithTwoThreadsEachNeverOverlap) {
    constexpr long kTurnsPerThread = 300;
    const std::string name = UniqueName();
    SharedFile file(sizeof(SharedTurns));
    auto* block = static_cast<SharedTurns*>(file.data());

    Helper a({"turns", name, std::to_string(kTurnsPerThread), file.path()});
    Helper b({"turns", name, std::to_string(kTurnsPerThread), file.path()});
    EXPECT_EQ(a.Wait(), 0);
    EXPECT_EQ(b.Wait(), 0);

    EXPECT_EQ(block->violations.load(), 0) << "holds overlapped, or a wait or release failed";
    EXPECT_EQ(block->counter.load(), 2 * 2 * kTurnsPerThread) << "an overlapping hold lost a turn";
    EXPECT_GT(block->crossings.load(), 1) << "the two processes never competed";
}

// A thread that releases and at once waits again queues behind a waiter of
// another process, as behind one of its own: two processes that each hold
// the mutex in turn alternate. A process preempted for longer than the
// other's whole hold loses its turn; the tolerance allows for the rare case.
TEST(MutexAcrossProcesses, TwoProcessesThatWaitAgainAtOnceAlternate) {
    constexpr long kTurnsEach = 150;
    const std::string name = UniqueName();
    SharedFile file(sizeof(SharedTurns));
    auto* block = static_cast<SharedTurns*>(file.data());

    Helper a({"alternate", name, std::to_string(kTurnsEach), file.path()});
    Helper b({"alternate", name, std::to_string(kTurnsEach), file.path()});
    EXPECT_EQ(a.Wait(), 0);
    EXPECT_EQ(b.Wait(), 0);

    EXPECT_EQ(block->violations.load(), 0) << "holds overlapped";
    EXPECT_GE(block->crossings.load(), 0.99 * (2 * kTurnsEach - 1))
        << block->crossings.load() << " of " << 2 * kTurnsEach << " turns passed between processes";
}

// Whether the process is stopped by a signal (state T in /proc/<pid>/stat).
bool StoppedBySignal(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return false;
    const auto close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'T';
}

// Stops a helper that waits for a mutex inside its wait, not inside the
// instant the wait spends updating the line (a process stopped there holds
// everyone up, as on the original system, and would prove something else).
bool StopInItsWait(Helper& waiter) {
    for (int attempt = 0; attempt < 100; ++attempt) {
        if (!WaitUntil([&] { return ProcessBlocked(waiter.pid()); })) return false;
        waiter.Kill(SIGSTOP);
        if (!WaitUntil([&] { return StoppedBySignal(waiter.pid()); })) return false;
        if (ProcessBlocked(waiter.pid())) return true;
        waiter.Kill(SIGCONT);
    }
    return false;
}

// A waiter of another process that is stopped in its wait never holds the
// mutex back: a thread that releases it and waits again gets it, again and
// again, and the waiter takes its turn once it runs again.
TEST(MutexAcrossProcesses, AStoppedWaiterTakesNothingFromThoseThatRun) {
    const std::string name = UniqueName();
    HANDLE mutex = CreateMutexA(nullptr, FALSE, name.c_str());
    ASSERT_NE(mutex, nullptr);
    ASSERT_EQ(WaitForSingleObject(mutex, kLongWait), WAIT_OBJECT_0);
    Helper waiter({"hold-for", name, "0"});
    ASSERT_TRUE(StopInItsWait(waiter)) << "the helper never came to wait for the mutex";

    for (int turn = 0; turn < 10; ++turn) {
        ASSERT_TRUE(ReleaseMutex(mutex));
        ASSERT_EQ(WaitForSingleObject(mutex, kLongWait), WAIT_OBJECT_0) << "turn " << turn;
    }

    waiter.Kill(SIGCONT);
    EXPECT_TRUE(ReleaseMutex(mutex));
    EXPECT_EQ(waiter.ReadLine(), "locked");
    EXPECT_EQ(waiter.Wait(), 0);
    EXPECT_TRUE(CloseHandle(mutex));
}

// A waiter of another process that is stopped while first in line, so that
// a release hands the mutex to a thread that cannot take it, holds back no
// other waiter: two threads that each release and at once wait again, the
// second queued behind the stopped waiter, keep taking turns in turn, and the
// stopped waiter takes its own once it runs again.
TEST(MutexAcrossProcesses, AWaiterStoppedFirstInLineHoldsBackNoOtherWaiter) {
    constexpr int kTurnsEach = 20;
    const std::string name = UniqueName();
    HANDLE mutex = CreateMutexA(nullptr, FALSE, name.c_str());
    ASSERT_NE(mutex, nullptr);
    ASSERT_EQ(WaitForSingleObject(mutex, kLongWait), WAIT_OBJECT_0);
    Helper stopped({"hold-for", name, "0"});
    ASSERT_TRUE(StopInItsWait(stopped)) << "the helper never came to wait for the mutex";

    std::mutex record;
    std::string holders;  // '1' or '2' for each turn, in order
    auto takeTurns = [&](char self, int first) {
        for (int turn = first; turn < kTurnsEach; ++turn) {
            if (WaitForSingleObject(mutex, kLongWait) != WAIT_OBJECT_0) return;
            {
                std::lock_guard guard(record);
                holders += self;
            }
            Sleep(5);
            ReleaseMutex(mutex);
        }
    };
    std::atomic<pid_t> secondTid{0};
    std::thread second([&] {
        secondTid = gettid();
        takeTurns('2', 0);
    });
    // In line behind the stopped waiter: the release below hands the mutex
    // to the stopped waiter, and the second thread must pass it over.
    ASSERT_TRUE(WaitUntil([&] { return secondTid != 0 && ThreadBlocked(secondTid); }));
    holders += '1';
    Sleep(5);
    ReleaseMutex(mutex);
    takeTurns('1', 1);
    second.join();

    const auto count = [&](char who) { return std::count(holders.begin(), holders.end(), who); };
    EXPECT_EQ(count('1'), kTurnsEach);
    EXPECT_EQ(count('2'), kTurnsEach)
        << "the thread behind the stopped waiter starved: " << holders;
    int changes = 0;
    for (std::size_t i = 1; i < holders.size(); ++i) changes += holders[i] != holders[i - 1];
    EXPECT_GE(changes, 0.9 * (2 * kTurnsEach - 1)) << holders;

    EXPECT_TRUE(StoppedBySignal(stopped.pid())) << "the waiter ran: the test proved nothing";
    stopped.Kill(SIGCONT);
    EXPECT_EQ(stopped.ReadLine(), "locked") << "the passed-over waiter never got its turn";
    EXPECT_EQ(stopped.Wait(), 0);
    EXPECT_TRUE(CloseHandle(mutex));
}

// ---- Runtime start-up -------------------------------------------------------

TEST(RuntimeStartUp, ProcessEndsWithWinMainResultWhileItsThreadStillRuns) {
    Helper helper({"exit-with-thread", "42"});
    EXPECT_EQ(helper.ReadLine(), "bye") << "stdout was not flushed at the end";
    EXPECT_EQ(helper.Wait(kBound), 42);
}

// The end flushes what the process wrote before it lets its names go: a
// reader that has stopped reading holds the process in that flush, and the
// name stays its own meanwhile.
TEST(RuntimeStartUp, NameStaysWhileTheEndWaitsToFlushTheOutput) {
    const std::string name = UniqueName();
    Helper helper({"hold-unflushed", name});
    ASSERT_EQ(helper.ReadLine(), "locked");
    const std::string syscall = "/proc/" + std::to_string(helper.pid()) + "/syscall";
    ASSERT_TRUE(WaitUntil([&] {
        std::ifstream call(syscall);
        long number = -1;
        return static_cast<bool>(call >> number) && number == SYS_write;
    })) << "the helper never blocked writing its output";
    EXPECT_EQ(RunHelper({"exists", name}), kExisted) << "the name went before the output";
}

// A signal's handler never blocks on the pipe that tells the ending thread:
// its write end does not block.
TEST(RuntimeStartUp, EndSignalPipeNeverBlocksTheHandler) {
    Helper helper({"ready", "600000"});
    ASSERT_EQ(helper.ReadLine(), "ready");
    const std::string proc = "/proc/" + std::to_string(helper.pid());
    // The pipe whose two ends the process holds itself.
    std::map<std::string, std::vector<int>> ends;
    for (const auto& entry : fs::directory_iterator(proc + "/fd")) {
        std::error_code ec;
        const std::string target = fs::read_symlink(entry.path(), ec).string();
        if (target.rfind("pipe:", 0) == 0) {
            ends[target].push_back(std::stoi(entry.path().filename().string()));
        }
    }
    int writeEnds = 0;
    for (const auto& [pipe, fds] : ends) {
        if (fds.size() != 2) continue;
        for (const int fd : fds) {
            std::ifstream info(proc + "/fdinfo/" + std::to_string(fd));
            std::string key;
            std::string flags;
            while (info >> key && key != "flags:") {
            }
            info >> flags;
            const long value = std::stol(flags, nullptr, 8);
            if ((value & O_ACCMODE) != O_WRONLY) continue;
            ++writeEnds;
            EXPECT_NE(value & O_NONBLOCK, 0) << "the signal pipe's write end blocks";
        }
    }
    EXPECT_EQ(writeEnds, 1) << "no signal pipe found";
}

// ---- Names ------------------------------------------------------------------

struct BadName {
    const char* label;
    std::string name;  // "@" stands for a part unique to the run
    DWORD error;
};

void PrintTo(const BadName& bad, std::ostream* os) {
    *os << bad.label;
}

// Whether an entry whose name contains `part` is in dir.
bool HasEntryContaining(const fs::path& dir, const std::string& part) {
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(dir, ec)) {
        if (entry.path().filename().string().find(part) != std::string::npos) return true;
    }
    return false;
}

class BadNameTest : public ::testing::TestWithParam<BadName> {};

TEST_P(BadNameTest, IsRefusedWithAClearCodeAndTouchesNoFile) {
    const ObjectPlace place = FindObjectPlace();
    ASSERT_FALSE(place.dir.empty()) << "cannot find where the layer keeps its objects";
    const std::string unique = UniqueName();
    std::string name = GetParam().name;
    if (auto at = name.find('@'); at != std::string::npos) name.replace(at, 1, unique);

    SetLastError(0);
    EXPECT_EQ(CreateMutexA(nullptr, FALSE, name.c_str()), nullptr);
    EXPECT_EQ(GetLastError(), GetParam().error);
    for (const fs::path& dir :
         {fs::path(place.dir), fs::path(place.dir).parent_path(), fs::path("/tmp")}) {
        EXPECT_FALSE(HasEntryContaining(dir, unique)) << "a file was made in " << dir;
    }
}

INSTANTIATE_TEST_SUITE_P(Names, BadNameTest,
                         ::testing::Values(BadName{"Empty", "", ERROR_INVALID_NAME},
                                           BadName{"Slash", "@/b", ERROR_INVALID_NAME},
                                           BadName{"Backslash", "@\\b", ERROR_INVALID_NAME},
                                           BadName{"UpAndOut", "../@", ERROR_INVALID_NAME},
                                           BadName{"Absolute", "/tmp/@", ERROR_INVALID_NAME},
                                           BadName{"TooLong", "@" + std::string(300, 'x'),
                                                   ERROR_FILENAME_EXCED_RANGE},
                                           BadName{"FarTooLong", "@" + std::string(5000, 'y'),
                                                   ERROR_FILENAME_EXCED_RANGE}),
                         [](const auto& info) { return info.param.label; });

// Names that look odd as file names are still just names: one mutex each,
// shared by the handles and processes that use them. "." and ".." cannot be
// made unique to the run, so only their sharing is checked, not a fresh start.
class OddNameTest : public ::testing::TestWithParam<std::string> {};

TEST_P(OddNameTest, IsOneMutexSharedByHandlesAndProcesses) {
    const std::string name =
        GetParam() == "." || GetParam() == ".." ? GetParam() : UniqueName() + GetParam();
    HANDLE first = CreateMutexA(nullptr, FALSE, name.c_str());
    ASSERT_NE(first, nullptr) << "error " << GetLastError();
    HANDLE second = CreateMutexA(nullptr, FALSE, name.c_str());
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
    EXPECT_EQ(RunHelper({"exists", name}), kExisted);

    ASSERT_EQ(WaitForSingleObject(first, kLongWait), WAIT_OBJECT_0);
    DWORD other = 0;
    std::thread([&] { other = WaitForSingleObject(second, 0); }).join();
    EXPECT_EQ(other, WAIT_TIMEOUT);
    EXPECT_TRUE(ReleaseMutex(second));
    EXPECT_TRUE(CloseHandle(first));
    EXPECT_TRUE(CloseHandle(second));
}

INSTANTIATE_TEST_SUITE_P(Names, OddNameTest,
                         ::testing::Values(".", "..", " with spaces", "-dots...",
                                           "-\xc3\xbc\xc3\xb1\xc3\xaf", "-tab\tand\nnewline",
                                           "-" + std::string(120, 'n')));

// ---- Scope: the user's own objects, out of other users' reach ----------------

TEST(MutexScope, ObjectLivesInAPrivatePlaceAsAPrivateFile) {
    const ObjectPlace place = FindObjectPlace();
    ASSERT_FALSE(place.dir.empty()) << "cannot find where the layer keeps its objects";
    const std::string name = UniqueName();
    HANDLE mutex = CreateMutexA(nullptr, FALSE, name.c_str());
    ASSERT_NE(mutex, nullptr);

    struct stat dir {
    }, file{};
    ASSERT_EQ(lstat(place.dir.c_str(), &dir), 0);
    EXPECT_TRUE(S_ISDIR(dir.st_mode));
    EXPECT_EQ(dir.st_uid, geteuid());
    EXPECT_EQ(dir.st_mode & 077, 0u) << "others may enter the place";
    ASSERT_EQ(lstat(place.PathOf(name).c_str(), &file), 0);
    EXPECT_TRUE(S_ISREG(file.st_mode));
    EXPECT_EQ(file.st_uid, geteuid());
    EXPECT_EQ(file.st_mode & 0777, 0600u);
    EXPECT_TRUE(CloseHandle(mutex));
}

bool IsRoot() {
    return geteuid() == 0;
}

const passwd* Nobody() {
    return getpwnam("nobody");
}

// What squats the name's file before we make the mutex.
struct Squatter {
    const char* label;
    bool needsRoot;
    DWORD error;  // what CreateMutexA says
    // Makes the squatting entry at path; `outside` is a file of ours it may point at.
    void (*make)(const std::string& path, const std::string& outside);
};

void PrintTo(const Squatter& squatter, std::ostream* os) {
    *os << squatter.label;
}

const Squatter kSquatters[] = {
    {"FileOfAnotherUser", true, ERROR_ACCESS_DENIED,
     [](const std::string& path, const std::string&) {
         std::ofstream(path) << "not a mutex";
         ASSERT_EQ(chown(path.c_str(), Nobody()->pw_uid, Nobody()->pw_gid), 0);
     }},
    {"SymbolicLink", false, ERROR_CANT_ACCESS_FILE,
     [](const std::string& path, const std::string& outside) {
         ASSERT_EQ(symlink(outside.c_str(), path.c_str()), 0);
     }},
    {"Directory", false, ERROR_CANT_ACCESS_FILE,
     [](const std::string& path, const std::string&) { ASSERT_TRUE(fs::create_directory(path)); }},
    {"Fifo", false, ERROR_CANT_ACCESS_FILE,
     [](const std::string& path, const std::string&) { ASSERT_EQ(mkfifo(path.c_str(), 0600), 0); }},
};

class SquatTest : public ::testing::TestWithParam<Squatter> {};

TEST_P(SquatTest, NameTakenByAnEntryThatIsNotOurMutexFileIsRefused) {
    if (GetParam().needsRoot && !IsRoot()) {
        GTEST_SKIP() << "making a file owned by another user needs root";
    }
    if (GetParam().needsRoot && !Nobody()) GTEST_SKIP() << "no user 'nobody' on this machine";
    const ObjectPlace place = FindObjectPlace();
    ASSERT_FALSE(place.dir.empty()) << "cannot find where the layer keeps its objects";
    const std::string name = UniqueName();
    const std::string path = place.PathOf(name);
    const std::string outside = "/tmp/mutexlamp-outside-" + name;
    std::ofstream(outside) << "keep me";

    GetParam().make(path, outside);
    const auto before = fs::symlink_status(path);
    SetLastError(0);
    HANDLE mutex = CreateMutexA(nullptr, FALSE, name.c_str());
    const DWORD error = GetLastError();
    if (mutex) CloseHandle(mutex);
    EXPECT_EQ(mutex, nullptr) << "the squatter's entry was taken for our mutex";
    EXPECT_EQ(error, GetParam().error);

    EXPECT_EQ(fs::symlink_status(path).type(), before.type()) << "the squatting entry was replaced";
    std::string kept;
    std::getline(std::ifstream(outside), kept);
    EXPECT_EQ(kept, "keep me") << "the file behind the link was written";
    fs::remove(path);
    fs::remove(outside);
}

INSTANTIATE_TEST_SUITE_P(Squatters, SquatTest, ::testing::ValuesIn(kSquatters),
                         [](const auto& info) { return info.param.label; });

// A file left behind by a process that died while making it is ours but not
// a mutex; with no live handle to it, it is simply made afresh.
TEST(MutexScope, LeftoverGarbageOfOursIsMadeAfresh) {
    const ObjectPlace place = FindObjectPlace();
    ASSERT_FALSE(place.dir.empty()) << "cannot find where the layer keeps its objects";
    const std::string name = UniqueName();
    {
        std::ofstream garbage(place.PathOf(name), std::ios::binary);
        garbage << std::string(4096, '\xa5');
    }
    chmod(place.PathOf(name).c_str(), 0600);
    HANDLE mutex = CreateMutexA(nullptr, FALSE, name.c_str());
    ASSERT_NE(mutex, nullptr) << "error " << GetLastError();
    EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
    EXPECT_EQ(WaitForSingleObject(mutex, kLongWait), WAIT_OBJECT_0);
    EXPECT_EQ(RunHelper({"exists", name}), kExisted);
    EXPECT_TRUE(ReleaseMutex(mutex));
    EXPECT_TRUE(CloseHandle(mutex));
}

Opened OpenAsNobody(const std::string& name, const std::vector<std::string>& env) {
    return OpenInHelper({"as", std::to_string(Nobody()->pw_uid), std::to_string(Nobody()->pw_gid),
                         "open-and-wait", name, "0"},
                        env);
}

TEST(MutexScope, AnotherUserCannotOpenOurMutex) {
    if (!IsRoot()) GTEST_SKIP() << "switching to another user needs root";
    if (!Nobody()) GTEST_SKIP() << "no user 'nobody' on this machine";
    const ObjectPlace place = FindObjectPlace();
    ASSERT_FALSE(place.dir.empty()) << "cannot find where the layer keeps its objects";
    const std::string name = UniqueName();
    HANDLE mutex = CreateMutexA(nullptr, FALSE, name.c_str());
    ASSERT_NE(mutex, nullptr);
    ASSERT_EQ(WaitForSingleObject(mutex, 0), WAIT_OBJECT_0);

    // In its own place the other user gets a mutex of its own, never ours:
    // made afresh, and free although we own ours.
    Opened own = OpenAsNobody(name, {});
    if (own.handle == 1) {
        EXPECT_EQ(own.error, ERROR_SUCCESS) << "the other user opened our mutex";
        EXPECT_EQ(own.wait, WAIT_OBJECT_0) << "the other user's wait met our ownership";
    } else {
        EXPECT_EQ(own.error, ERROR_ACCESS_DENIED);
    }

    // Pointed at our place, it is refused.
    Opened intruder = OpenAsNobody(name, {"WIN32_OBJECTS_DIR=" + place.dir});
    EXPECT_EQ(intruder.handle, 0) << "the other user opened a mutex in our place";
    EXPECT_EQ(intruder.error, ERROR_ACCESS_DENIED);

    // Ours is untouched.
    EXPECT_TRUE(ReleaseMutex(mutex));
    EXPECT_EQ(RunHelper({"exists", name}), kExisted);
    EXPECT_TRUE(CloseHandle(mutex));
    fs::remove("/dev/shm/win32-" + std::to_string(Nobody()->pw_uid) + "/" + place.prefix + name);
}

}  // namespace
