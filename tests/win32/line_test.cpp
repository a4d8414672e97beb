// The named mutex's line of waiters: the order in which they take it at any
// wait length, every sharer's share among many copies, a waiter that dies in
// line, and what a process forked without exec owns, holds and hears.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "helper_support.h"
#include "line_record.h"
#include "test_support.h"
#include "win32.h"

namespace {

using namespace w32test;

constexpr DWORD kLongWait = 20000;  // ms

std::vector<int> TakenOrder(const LineRecord& record) {
    std::vector<int> order;
    const int count = std::min(record.takenCount.load(), LineRecord::kMaxTaken);
    for (int i = 0; i < count; ++i) order.push_back(record.taken[i].load());
    return order;
}

std::string Text(const std::vector<int>& order) {
    std::string text;
    for (const int i : order) text += (text.empty() ? "" : ",") + std::to_string(i);
    return "[" + text + "]";
}

// A waiter of this process: takes the mutex through `mutex`, records its
// index, holds briefly and releases.
class ThreadWaiter {
  public:
    ThreadWaiter(HANDLE mutex, LineRecord& record, int index)
        : thread_([this, mutex, &record, index] {
              tid_ = static_cast<pid_t>(syscall(SYS_gettid));
              if (WaitForSingleObject(mutex, INFINITE) != WAIT_OBJECT_0) {
                  record.violations++;
                  return;
              }
              EnterTurn(record);
              RecordTaken(record, index);
              Sleep(20);
              LeaveTurn(record);
              if (!ReleaseMutex(mutex)) record.violations++;
          }) {}
    ~ThreadWaiter() { thread_.join(); }
    bool Blocked() const { return tid_.load() != 0 && ThreadBlocked(tid_.load()); }

  private:
    std::atomic<pid_t> tid_{0};
    std::thread thread_;
};

// A mutex of a name of its own, owned by the test's thread, and the record
// its waiters write into.
struct HeldMutex {
    const std::string name = UniqueName();
    SharedFile file{sizeof(LineRecord)};
    LineRecord& record = *static_cast<LineRecord*>(file.data());
    HANDLE mutex = CreateMutexA(nullptr, FALSE, name.c_str());
    const bool owned = mutex != nullptr && WaitForSingleObject(mutex, 0) == WAIT_OBJECT_0;

    ~HeldMutex() {
        if (mutex != nullptr) CloseHandle(mutex);
    }
    // A waiter of another process, in line once this returns true.
    bool StartWaiter(std::unique_ptr<Helper>& waiter, int index) {
        waiter = std::make_unique<Helper>(std::vector<std::string>{
            "wait-in-line", name, file.path(), std::to_string(index), "20"});
        if (waiter->ReadLine() != "waiting") return false;
        const pid_t pid = waiter->pid();
        return WaitUntil([&] { return ProcessBlocked(pid); });
    }
};

// The pid in a helper's "forked <pid>", or 0.
pid_t ForkedPid(Helper& helper) {
    const std::string line = helper.ReadLine().value_or("");
    int pid = 0;
    return std::sscanf(line.c_str(), "forked %d", &pid) == 1 ? pid : 0;
}

// ---- Waiters take the mutex in the order they began to wait -----------------

struct LineCase {
    const char* label;
    bool processes;  // else threads of this process
    DWORD gapMs;     // between one waiter blocking and the next
    int waiters;
};

// Waiters that block 0.3, 0.6 and 2.5 s apart, and each wait more than a
// second (the first of the 2.5 s case 6.2 s) before the holder lets go:
// no gap between them and no length of wait loses a waiter its place.
constexpr LineCase kLineCases[] = {
    {"Processes300ms", true, 300, 6},   {"Threads300ms", false, 300, 6},
    {"Processes600ms", true, 600, 3},   {"Threads600ms", false, 600, 3},
    {"Processes2500ms", true, 2500, 3}, {"Threads2500ms", false, 2500, 3},
};

class WaiterOrderTest : public ::testing::TestWithParam<LineCase> {};

TEST_P(WaiterOrderTest, WaitersTakeItInTheOrderTheyBlocked) {
    const LineCase& c = GetParam();
    HeldMutex held;
    ASSERT_TRUE(held.owned);
    std::vector<std::unique_ptr<Helper>> processes(c.processes ? c.waiters : 0);
    std::vector<std::unique_ptr<ThreadWaiter>> threads;
    for (int i = 0; i < c.waiters; ++i) {
        if (i > 0) Sleep(c.gapMs);
        if (c.processes) {
            ASSERT_TRUE(held.StartWaiter(processes[i], i)) << "waiter " << i;
        } else {
            threads.push_back(std::make_unique<ThreadWaiter>(held.mutex, held.record, i));
            ASSERT_TRUE(WaitUntil([&] { return threads.back()->Blocked(); })) << "waiter " << i;
        }
    }
    Sleep(1200);  // the last one waits more than a second too
    ASSERT_TRUE(ReleaseMutex(held.mutex));
    for (auto& process : processes) EXPECT_EQ(process->Wait(), 0);
    threads.clear();

    std::vector<int> expected(c.waiters);
    for (int i = 0; i < c.waiters; ++i) expected[i] = i;
    EXPECT_EQ(TakenOrder(held.record), expected)
        << "taken in the order " << Text(TakenOrder(held.record));
    EXPECT_EQ(held.record.violations.load(), 0);
}

INSTANTIATE_TEST_SUITE_P(Line, WaiterOrderTest, ::testing::ValuesIn(kLineCases),
                         [](const auto& info) { return std::string(info.param.label); });

// A waiter killed in line leaves it: the next one takes the mutex.
TEST(Line, AWaiterKilledInLineLeavesIt) {
    HeldMutex held;
    ASSERT_TRUE(held.owned);
    std::unique_ptr<Helper> killed;
    std::unique_ptr<Helper> next;
    ASSERT_TRUE(held.StartWaiter(killed, 1));
    ASSERT_TRUE(held.StartWaiter(next, 2));
    killed->Kill(SIGKILL);
    ASSERT_TRUE(killed->Wait().has_value());

    ASSERT_TRUE(ReleaseMutex(held.mutex));
    EXPECT_EQ(next->Wait(), 0);
    EXPECT_EQ(TakenOrder(held.record), std::vector<int>{2});
}

// ---- Many copies: every sharer gets its share --------------------------------

// How many processes of how many threads share the mutex for how long, and
// how evenly they must: LINE_SHARE=<processes>x<threads>x<seconds> (the soak
// target's longer runs) holds them to the even shares a line gives, the
// default run to what a loaded 2-core machine still gives.
struct ShareRun {
    int processes = 12;
    int threadsEach = 2;
    DWORD seconds = 15;
    double fewestToMost = 0.85;
    double offFair = 0.15;  // of each sharer's turns from the fair share
    long roundsOfLongestGap = 3;
};

ShareRun ShareRunFromEnvironment() {
    ShareRun run;
    if (const char* text = std::getenv("LINE_SHARE")) {
        unsigned seconds = 0;
        if (std::sscanf(text, "%dx%dx%u", &run.processes, &run.threadsEach, &seconds) == 3) {
            run.seconds = seconds;
            run.fewestToMost = 0.9;
            run.offFair = 0.10;
            run.roundsOfLongestGap = 2;
        }
    }
    return run;
}

// Processes of two threads each, each turn 55 ms as the program's workers
// hold it: in line, each thread's turn comes once a round, however much
// longer than a second the round is.
TEST(Line, EverySharerOfManyProcessesGetsItsShare) {
    const ShareRun run = ShareRunFromEnvironment();
    const int sharers = run.processes * run.threadsEach;
    ASSERT_LE(sharers, LineRecord::kMaxSharers);
    constexpr DWORD kHoldMs = 55;
    const std::string name = UniqueName();
    SharedFile file(sizeof(LineRecord));
    auto& record = *static_cast<LineRecord*>(file.data());
    std::vector<std::unique_ptr<Helper>> processes;
    for (int p = 0; p < run.processes; ++p) {
        processes.push_back(std::make_unique<Helper>(std::vector<std::string>{
            "share", name, file.path(), std::to_string(p * run.threadsEach),
            std::to_string(run.threadsEach), std::to_string(kHoldMs)}));
    }
    ASSERT_TRUE(WaitUntil([&] { return record.sharersReady.load() == sharers; }));
    record.go = 1;
    Sleep(run.seconds * 1000);
    record.stop = 1;
    for (auto& process : processes) EXPECT_EQ(process->Wait(), 0);

    long fewest = record.turns[0], most = record.turns[0], longestGap = 0, all = 0;
    std::string shares;
    for (int i = 0; i < sharers; ++i) {
        fewest = std::min(fewest, record.turns[i].load());
        most = std::max(most, record.turns[i].load());
        longestGap = std::max(longestGap, record.longestGapMs[i].load());
        all += record.turns[i].load();
        shares += std::to_string(record.turns[i].load()) + " ";
    }
    const double fair = static_cast<double>(all) / sharers;
    const long round = sharers * static_cast<long>(kHoldMs);
    std::printf(
        "%d x %d for %u s: turns per sharer %s(fair %.1f), fewest/most %.2f, longest "
        "wait %ld ms, a round %ld ms\n",
        run.processes, run.threadsEach, run.seconds, shares.c_str(), fair,
        most > 0 ? static_cast<double>(fewest) / static_cast<double>(most) : 0.0, longestGap,
        round);
    EXPECT_EQ(record.violations.load(), 0);
    ASSERT_GT(most, 0);
    EXPECT_GE(static_cast<double>(fewest) / most, run.fewestToMost)
        << "turns per sharer: " << shares;
    EXPECT_GE(fewest, (1 - run.offFair) * fair) << "turns per sharer: " << shares;
    EXPECT_LE(most, (1 + run.offFair) * fair) << "turns per sharer: " << shares;
    EXPECT_LE(longestGap, run.roundsOfLongestGap * round)
        << "a sharer waited " << longestGap << " ms; turns per sharer: " << shares;
}

// ---- A fork without exec -----------------------------------------------------

// The owning thread's child owns nothing, and its one wait and one release
// leave it owning nothing: once both have closed their handles, the name is
// gone, though the child lives on.
TEST(ForkedChild, OfTheOwnerOwnsNothingAndKeepsNoName) {
    const std::string name = UniqueName();
    Helper parent({"fork-owner", name, "60"});
    const std::string said = parent.ReadLine().value_or("");
    int code = -1;
    int child = 0;
    ASSERT_EQ(std::sscanf(said.c_str(), "child %d %d", &code, &child), 2) << said;
    EXPECT_EQ(code, 0) << "the child owned the mutex, or could not take it in its turn";
    EXPECT_EQ(parent.Wait(), 0);
    HANDLE mutex = CreateMutexA(nullptr, FALSE, name.c_str());
    ASSERT_NE(mutex, nullptr);
    EXPECT_EQ(GetLastError(), ERROR_SUCCESS) << "the child kept the name after its last close";
    EXPECT_EQ(WaitForSingleObject(mutex, 0), WAIT_OBJECT_0);
    EXPECT_TRUE(ReleaseMutex(mutex));
    EXPECT_TRUE(CloseHandle(mutex));
    kill(child, SIGKILL);
}

// A child forked while a parent's thread waits is no waiter: once the parent
// has ended and the child has closed its only handle, the name is gone.
TEST(ForkedChild, OfAWaitingParentLetsTheNameGoAtItsLastClose) {
    auto held = std::make_unique<HeldMutex>();
    ASSERT_TRUE(held->owned);
    const std::string name = held->name;
    Helper parent({"fork-while-waiting", name, "close", "60"});
    std::vector<std::string> lines;
    for (int i = 0; i < 2; ++i) lines.push_back(parent.ReadLine().value_or("(none)"));
    std::sort(lines.begin(), lines.end());
    ASSERT_EQ(lines[0], "child closed");
    int child = 0;
    ASSERT_EQ(std::sscanf(lines[1].c_str(), "forked %d", &child), 1) << lines[1];
    EXPECT_EQ(parent.Wait(), 0);

    EXPECT_TRUE(ReleaseMutex(held->mutex));
    held.reset();
    HANDLE again = CreateMutexA(nullptr, FALSE, name.c_str());
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(GetLastError(), ERROR_SUCCESS) << "the child kept the name without a handle";
    EXPECT_TRUE(CloseHandle(again));
    kill(child, SIGKILL);
}

// A child forked while a parent's thread waits is a waiter of its own: once
// the parent's wait has ended, the child is in line alone, and a thread that
// releases and at once waits again queues behind it.
TEST(ForkedChild, WaitsInLineAsAProcessOfItsOwn) {
    HeldMutex held;
    ASSERT_TRUE(held.owned);
    Helper parent({"fork-then-wait", held.name, held.file.path(), "1", "500"});
    const pid_t child = ForkedPid(parent);
    ASSERT_NE(child, 0);
    ASSERT_TRUE(WaitUntil([&] { return ProcessBlocked(child); }));
    ASSERT_EQ(parent.ReadLine(), "parent's wait ended");

    ASSERT_TRUE(ReleaseMutex(held.mutex));
    ASSERT_EQ(WaitForSingleObject(held.mutex, kLongWait), WAIT_OBJECT_0);
    RecordTaken(held.record, 0);
    ASSERT_TRUE(ReleaseMutex(held.mutex));
    EXPECT_EQ(parent.Wait(), 0);
    EXPECT_EQ(TakenOrder(held.record), (std::vector<int>{1, 0})) << Text(TakenOrder(held.record));
}

// A parent killed while its thread waits leaves nothing behind for its
// child to carry: the child's turns, alone at the mutex, come at once.
TEST(ForkedChild, TakesItsTurnsAtOnceAfterItsWaitingParentIsKilled) {
    HeldMutex held;
    ASSERT_TRUE(held.owned);
    Helper parent({"fork-while-waiting", held.name, "loop", "2000"});
    const pid_t child = ForkedPid(parent);
    ASSERT_NE(child, 0);
    parent.Kill(SIGKILL);
    ASSERT_TRUE(parent.Wait().has_value());
    ASSERT_TRUE(ReleaseMutex(held.mutex));
    // The child writes to the pipe it inherited from its parent.
    EXPECT_EQ(parent.ReadLine(), "looped") << "2000 turns alone took longer than the bound";
    kill(child, SIGKILL);
}

// With no descriptor free at the fork, the child cannot hold the name apart
// from its parent: its use of it fails clearly, and its close leaves the
// parent's mutex whole and owned.
TEST(ForkedChild, WithoutAFreeDescriptorFailsClearlyAndLeavesTheParentsMutex) {
    const std::string name = UniqueName();
    Helper parent({"fork-without-descriptor", name});
    EXPECT_EQ(parent.ReadLine(), "child 0") << "the child's wait did not fail as it should";
    ASSERT_EQ(parent.ReadLine(), "holding");
    HANDLE mutex = CreateMutexA(nullptr, FALSE, name.c_str());
    ASSERT_NE(mutex, nullptr);
    EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS) << "the child's close removed the name";
    EXPECT_EQ(WaitForSingleObject(mutex, 0), WAIT_TIMEOUT) << "taken while the parent owns it";
    EXPECT_TRUE(CloseHandle(mutex));
    parent.Kill(SIGKILL);
}

// A signal that ends a process, sent to a forked child, ends the child, and
// only the child.
class ForkedChildSignalTest : public ::testing::TestWithParam<int> {};

TEST_P(ForkedChildSignalTest, EndsTheChildOnly) {
    const int signal = GetParam();
    Helper parent({"fork-and-reap", UniqueName()});
    const pid_t child = ForkedPid(parent);
    ASSERT_NE(child, 0);
    kill(child, signal);
    EXPECT_EQ(parent.ReadLine(), "child signal " + std::to_string(signal));
    EXPECT_FALSE(parent.Wait(std::chrono::milliseconds(500)).has_value())
        << "the child's signal ended the parent";
    parent.Kill(SIGKILL);
}

INSTANTIATE_TEST_SUITE_P(Signals, ForkedChildSignalTest, ::testing::Values(SIGTERM, SIGHUP),
                         [](const auto& info) {
                             return std::string(info.param == SIGTERM ? "SIGTERM" : "SIGHUP");
                         });

}  // namespace
