// PostMessageA through the window registry: a live window's sink gets the
// message on the posting thread; a window that is gone gets nothing.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "test_support.h"
#include "win32.h"
#include "win32_layer.h"

namespace {

using namespace w32test;

// Each test registers a sink, posts to the handle it gets back and checks what the sink saw. One
// sink records messages for comparison by value; the other holds Post open, so that
// UnregisterWindow can be watched from a second thread. The sinks live on the test's stack, so
// each handle is unregistered before its sink goes out of scope.
struct Message {
    UINT msg;
    WPARAM wParam;
    LPARAM lParam;
    bool operator==(const Message&) const = default;
};

class RecordingSink final : public WindowMessageSink {
  public:
    void Post(UINT msg, WPARAM wParam, LPARAM lParam) noexcept override {
        // Several posting threads can be in here at once; the lock keeps their push_back calls
        // from racing with each other and with Got.
        std::lock_guard guard(lock_);
        got_.push_back({msg, wParam, lParam});
    }
    std::vector<Message> Got() {
        std::lock_guard guard(lock_);
        return got_;
    }

  private:
    std::mutex lock_;
    std::vector<Message> got_;
};

TEST(PostMessage, ReachesTheLiveWindowsSinkAsPosted) {
    RecordingSink sink;
    HWND window = RegisterWindow(&sink);
    ASSERT_NE(window, nullptr);
    EXPECT_TRUE(PostMessageA(window, WM_PAINT, 0, 0));
    // Distinct non-zero parameters, one of them negative, show up a swap or a lost sign that the
    // zeros above would hide.
    EXPECT_TRUE(PostMessageA(window, 0x0400, 7, -3));
    EXPECT_EQ(sink.Got(), (std::vector<Message>{{WM_PAINT, 0, 0}, {0x0400, 7, -3}}));
    UnregisterWindow(window);
}

TEST(PostMessage, FromManyThreadsEveryMessageArrives) {
    RecordingSink sink;
    HWND window = RegisterWindow(&sink);
    constexpr int kThreads = 4, kEach = 250;
    std::atomic<int> failed{0};
    std::vector<std::thread> posters;
    for (int t = 0; t < kThreads; ++t) {
        posters.emplace_back([&] {
            // Negating the BOOL gives 1 for a failed post, so failed counts them; 4 threads of 250
            // posts must leave 1000 entries.
            for (int i = 0; i < kEach; ++i) failed += !PostMessageA(window, WM_PAINT, 0, 0);
        });
    }
    for (auto& p : posters) p.join();
    EXPECT_EQ(failed, 0);
    EXPECT_EQ(sink.Got().size(), size_t{kThreads * kEach});
    UnregisterWindow(window);
}

TEST(PostMessage, ToAWindowThatIsGoneFailsAndTouchesNothing) {
    RecordingSink oldSink, newSink;
    HWND old = RegisterWindow(&oldSink);
    UnregisterWindow(old);
    HWND newer = RegisterWindow(&newSink);
    EXPECT_NE(newer, old) << "window handles must not be reused";

    // cppcheck-suppress internalAstError ; cppcheck 2.10 cannot parse this braced list
    for (HWND gone : {old, HWND{}}) {
        // Cleared in each round, so that the code checked below cannot be left over from the round
        // before.
        SetLastError(0);
        EXPECT_FALSE(PostMessageA(gone, WM_PAINT, 0, 0));
        EXPECT_EQ(GetLastError(), ERROR_INVALID_WINDOW_HANDLE);
    }
    EXPECT_TRUE(oldSink.Got().empty());
    EXPECT_TRUE(newSink.Got().empty()) << "a post to a gone window reached a newer one";
    UnregisterWindow(newer);
}

// The component layer destroys a window's sink right after unregistering it,
// so a Post still running then would touch freed memory.
class GateSink final : public WindowMessageSink {
  public:
    void Post(UINT, WPARAM, LPARAM) noexcept override {
        ++calls;
        entered = true;
        while (!open) std::this_thread::sleep_for(1ms);
    }
    std::atomic<int> calls{0};
    std::atomic<bool> entered{false}, open{false};
};

TEST(PostMessage, UnregisterWaitsForAPostInProgress) {
    GateSink sink;
    HWND window = RegisterWindow(&sink);
    std::atomic<BOOL> posted{FALSE};
    std::thread poster([&] { posted = PostMessageA(window, WM_PAINT, 0, 0); });
    // Without this wait the closer could unregister before the post had reached the sink. EXPECT,
    // not ASSERT: returning early would destroy a joinable std::thread, which ends the process.
    EXPECT_TRUE(WaitUntil([&] { return sink.entered.load(); })) << "Post never ran";

    std::atomic<bool> unregistered{false};
    std::thread closer([&] {
        UnregisterWindow(window);
        unregistered = true;
    });
    std::this_thread::sleep_for(100ms);  // time to return early, if it would
    EXPECT_FALSE(unregistered) << "UnregisterWindow returned while Post was running";

    // Must come before the joins, since the poster stays inside Post until the gate opens.
    sink.open = true;
    EXPECT_TRUE(WaitUntil([&] { return unregistered.load(); }));
    poster.join();
    closer.join();
    EXPECT_TRUE(posted);
    EXPECT_FALSE(PostMessageA(window, WM_PAINT, 0, 0));
    EXPECT_EQ(sink.calls, 1);
}

}  // namespace
