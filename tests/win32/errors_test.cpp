// The per-thread last error and the message texts that stop writes into the
// log pane (FormatMessageA + LocalFree).
#include <gtest/gtest.h>

#include <cctype>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "test_support.h"
#include "win32.h"
#include "win32_layer.h"

namespace {

using namespace w32test;

// ---- Last error -------------------------------------------------------------

TEST(LastError, BelongsToEachThread) {
    // Set before the new thread starts, so that a thread inheriting its parent's value would read
    // 1234 and not 0.
    SetLastError(1234);
    // Starts at 1 because ERROR_SUCCESS is 0: the check below then passes only if the new thread
    // wrote a 0 here. Plain variables are enough, since join() orders the thread's writes before
    // the reads.
    DWORD seenByNewThread = 1;
    DWORD setByOther = 0;
    std::thread([&] {
        seenByNewThread = GetLastError();
        SetLastError(77);
        setByOther = GetLastError();
    }).join();
    EXPECT_EQ(seenByNewThread, ERROR_SUCCESS);
    EXPECT_EQ(setByOther, 77u);
    EXPECT_EQ(GetLastError(), 1234u);

    // A failure on another thread does not show here either.
    std::thread([] { CloseHandle(nullptr); }).join();
    EXPECT_EQ(GetLastError(), 1234u);
}

DWORD WINAPI Nothing(LPVOID) {
    return 0;
}

// Drops whatever is posted. It exists so that a window can be registered and PostMessageA has a
// valid target; it must outlive that registration, which the test ends before the sink goes out of
// scope.
struct RecordingSink final : WindowMessageSink {
    void Post(UINT, WPARAM, LPARAM) noexcept override {}
};

TEST(LastError, SuccessfulCallsLeaveItAlone) {
    constexpr DWORD kMark = 4242;
    const std::string name = UniqueName();
    HANDLE mutex = CreateMutexA(nullptr, FALSE, name.c_str());
    ASSERT_NE(mutex, nullptr);
    RecordingSink sink;
    HWND window = RegisterWindow(&sink);

    // Puts the mark back after each check, so that a call that changes the last error is reported
    // once, under its own label, and does not fail the checks after it.
    auto unchanged = [&](const char* call) {
        EXPECT_EQ(GetLastError(), kMark) << call << " changed the last error";
        SetLastError(kMark);
    };
    // Set only after the setup calls, because CreateMutexA writes the last error even when it
    // succeeds.
    SetLastError(kMark);
    // The mutex was created without an owner, so this wait returns at once and makes this thread
    // the owner, which ReleaseMutex below requires.
    ASSERT_EQ(WaitForSingleObject(mutex, INFINITE), WAIT_OBJECT_0);
    unchanged("WaitForSingleObject");
    ASSERT_TRUE(ReleaseMutex(mutex));
    unchanged("ReleaseMutex");
    HANDLE thread = CreateThread(nullptr, 0, Nothing, nullptr, 0, nullptr);
    ASSERT_NE(thread, nullptr);
    unchanged("CreateThread");
    ASSERT_EQ(WaitForSingleObject(thread, 20000), WAIT_OBJECT_0);
    unchanged("WaitForSingleObject on a thread");
    DWORD code = 0;
    ASSERT_TRUE(GetExitCodeThread(thread, &code));
    unchanged("GetExitCodeThread");
    ASSERT_TRUE(CloseHandle(thread));
    unchanged("CloseHandle");
    Sleep(1);
    unchanged("Sleep");
    ASSERT_TRUE(PostMessageA(window, WM_PAINT, 0, 0));
    unchanged("PostMessageA");
    char* text = nullptr;
    ASSERT_GT(FormatMessageA(0x1300, nullptr, ERROR_ACCESS_DENIED, 0x0409,
                             reinterpret_cast<LPSTR>(&text), 0, nullptr),
              0u);
    unchanged("FormatMessageA");
    LocalFree(text);
    unchanged("LocalFree");

    UnregisterWindow(window);
    CloseHandle(mutex);
}

// The exception to the test above: a caller can tell a new mutex from an opened one only by the
// last error, so success has to write it in both cases. The 4242 set before each call would show
// through if the call left it alone.
TEST(LastError, CreateMutexSetsItOnSuccessToo) {
    const std::string name = UniqueName();
    SetLastError(4242);
    HANDLE made = CreateMutexA(nullptr, FALSE, name.c_str());
    ASSERT_NE(made, nullptr);
    EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
    SetLastError(4242);
    // The first handle is still open, so the name still exists and this call opens the same mutex.
    HANDLE opened = CreateMutexA(nullptr, FALSE, name.c_str());
    ASSERT_NE(opened, nullptr);
    EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
    SetLastError(4242);
    HANDLE unnamed = CreateMutexA(nullptr, FALSE, nullptr);
    ASSERT_NE(unnamed, nullptr);
    EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
    CloseHandle(made);
    CloseHandle(opened);
    CloseHandle(unnamed);
}

// ---- Message texts ----------------------------------------------------------

constexpr DWORD kAsTheProgramAsks = 0x1300;  // allocate buffer, from system, ignore inserts
constexpr DWORD kEnglish = 0x0409;

// The text for code, as the program asks for it; nullopt when there is none.
// On failure the buffer pointer must come back null.
std::optional<std::string> TextOf(DWORD code, DWORD language = kEnglish,
                                  DWORD flags = kAsTheProgramAsks) {
    char* buffer = reinterpret_cast<char*>(0x1);  // must be overwritten either way
    const DWORD length = FormatMessageA(flags, nullptr, code, language,
                                        reinterpret_cast<LPSTR>(&buffer), 0, nullptr);
    if (length == 0) {
        EXPECT_EQ(buffer, nullptr) << "the buffer pointer was not left null on failure";
        return std::nullopt;
    }
    EXPECT_NE(buffer, nullptr);
    if (!buffer) return std::nullopt;
    std::string text(buffer);
    EXPECT_EQ(text.size(), length) << "the returned length is not the text's";
    LocalFree(buffer);
    return text;
}

class MessageTextTest : public ::testing::TestWithParam<std::tuple<DWORD, DWORD>> {};

TEST_P(MessageTextTest, IsOneLineOfEnglishWithoutALineBreak) {
    const auto [code, language] = GetParam();
    // An arbitrary mark: TextOf calls both FormatMessageA and LocalFree on success, and neither
    // may replace it.
    SetLastError(999);
    const auto text = TextOf(code, language);
    ASSERT_TRUE(text.has_value()) << "no text for " << code << ", error " << GetLastError();
    EXPECT_EQ(GetLastError(), 999u) << "success changed the last error";
    // Has to stop the test, since front() and back() are undefined on an empty string.
    ASSERT_FALSE(text->empty());
    EXPECT_TRUE(std::isupper(static_cast<unsigned char>(text->front()))) << *text;
    EXPECT_NE(text->back(), ' ') << *text;
    // Accepts 0x20 to 0x7e only, so a trailing CR or LF fails here, and so does a byte above 0x7f
    // whether char is signed or not.
    for (char c : *text) {
        EXPECT_TRUE(c >= 0x20 && c < 0x7f) << "not a plain one-line text: " << *text;
    }
}

INSTANTIATE_TEST_SUITE_P(Codes, MessageTextTest,
                         ::testing::Combine(::testing::ValuesIn(CodesWithMessageText()),
                                            ::testing::Values(kEnglish, 0u)),
                         [](const auto& info) {
                             return "Code" + std::to_string(std::get<0>(info.param)) + "_Lang" +
                                    std::to_string(std::get<1>(info.param));
                         });

TEST(MessageText, EachCodeHasItsOwnText) {
    std::map<std::string, DWORD> byText;
    for (DWORD code : CodesWithMessageText()) {
        const auto text = TextOf(code);
        ASSERT_TRUE(text.has_value()) << code;
        const auto [it, inserted] = byText.emplace(*text, code);
        EXPECT_TRUE(inserted) << "codes " << it->second << " and " << code << " share \"" << *text
                              << "\"";
    }
}

// Every error code the layer's header declares (the codes it can set) has a
// text.
// The header's error codes, from the list its constants are made of.
struct HeaderCode {
    const char* name;
    DWORD code;
};
#define HEADER_CODE(name, value) HeaderCode{#name, name},
constexpr HeaderCode kHeaderCodes[] = {WIN32_ERROR_CODES(HEADER_CODE)};
#undef HEADER_CODE

TEST(MessageText, EveryErrorCodeOfTheHeaderHasOne) {
    const std::set<DWORD> known(CodesWithMessageText().begin(), CodesWithMessageText().end());
    for (const HeaderCode& header : kHeaderCodes) {
        EXPECT_TRUE(known.count(header.code))
            << header.name << " (" << header.code << ") has no text";
    }
}

// Any code the layer has no text for fails, and leaves the buffer null.
TEST(MessageText, EveryOtherCodeFailsAndLeavesTheBufferNull) {
    const std::set<DWORD> known(CodesWithMessageText().begin(), CodesWithMessageText().end());
    std::vector<DWORD> wrong;
    auto check = [&](DWORD code) {
        if (known.count(code)) return;
        SetLastError(0);
        if (TextOf(code).has_value() || GetLastError() != ERROR_MR_MID_NOT_FOUND) {
            wrong.push_back(code);
        }
    };
    for (DWORD code = 0; code < 0x10000; ++code) check(code);
    for (DWORD code : {0xDEADBEEFu, 0x80000000u, 0xFFFFFFFFu}) check(code);
    EXPECT_TRUE(wrong.empty()) << wrong.size() << " codes without text did not fail cleanly, "
                               << "the first " << (wrong.empty() ? 0 : wrong.front());
}

// The code does have a text in English, so the error must name the language as the reason, not a
// missing message.
TEST(MessageText, AnotherLanguageFailsCleanly) {
    constexpr DWORD kGerman = 0x0407;
    SetLastError(0);
    EXPECT_FALSE(TextOf(ERROR_ACCESS_DENIED, kGerman).has_value());
    EXPECT_EQ(GetLastError(), ERROR_RESOURCE_LANG_NOT_FOUND);
}

TEST(MessageText, FlagsItCannotHonourFailCleanly) {
    SetLastError(0);
    // Asks for the text from a caller's string while TextOf passes a null source. TextOf also
    // checks that the buffer pointer comes back null on this path.
    EXPECT_FALSE(TextOf(ERROR_ACCESS_DENIED, kEnglish,
                        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_STRING)
                     .has_value());
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

TEST(MessageText, CopiesIntoTheCallersBufferWhenItFits) {
    const auto allocated = TextOf(ERROR_NOT_OWNER);
    ASSERT_TRUE(allocated.has_value());
    // Without the allocate flag, the buffer argument is the character array itself and the size is
    // its capacity.
    constexpr DWORD kIntoBuffer = FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS;

    char big[512];
    EXPECT_EQ(
        FormatMessageA(kIntoBuffer, nullptr, ERROR_NOT_OWNER, kEnglish, big, sizeof big, nullptr),
        allocated->size());
    EXPECT_EQ(std::string(big), *allocated);

    // Four characters cannot hold the message and its terminator. The call must return 0 rather
    // than a shortened text; what it leaves in the array is not checked.
    char small[4] = {'x', 'x', 'x', 'x'};
    SetLastError(0);
    EXPECT_EQ(FormatMessageA(kIntoBuffer, nullptr, ERROR_NOT_OWNER, kEnglish, small, sizeof small,
                             nullptr),
              0u);
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
}

}  // namespace
