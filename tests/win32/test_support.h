// Support for the win32 layer's tests: names unique to the run, polling with a
// bound, and the helper process that plays "another copy of the program".
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "win32.h"

namespace w32test {

using namespace std::chrono_literals;

// Bounds for what happens asynchronously. They are generous on purpose: a
// correct layer meets them in milliseconds, a broken one never does.
inline constexpr std::chrono::milliseconds kBound = 20s;
inline constexpr std::chrono::milliseconds kProcessBound = 120s;

// A name no other test, run or process shares: "t-<pid>-<n>".
std::string UniqueName();

// Polls pred until it holds or bound passes; returns whether it held.
bool WaitUntil(const std::function<bool()>& pred, std::chrono::milliseconds bound = kBound);

// One run of the helper executable (win32_helper) with a verb and its
// arguments. Its stdout comes back through a pipe, its exit code is its
// verdict. A helper still running when this object ends is killed and reaped.
class Helper {
  public:
    // extraEnv: "NAME=value" entries added to (or replacing in) this
    // process's environment for the helper.
    explicit Helper(const std::vector<std::string>& args,
                    const std::vector<std::string>& extraEnv = {});
    ~Helper();
    Helper(const Helper&) = delete;
    Helper& operator=(const Helper&) = delete;

    // The next line of the helper's stdout, without its line break; nullopt
    // at end of output or when bound passes.
    std::optional<std::string> ReadLine(std::chrono::milliseconds bound = kBound);

    // The exit code, or 128 + the signal that ended it; nullopt when it has
    // not ended within bound.
    std::optional<int> Wait(std::chrono::milliseconds bound = kProcessBound);

    void Kill(int signal);
    pid_t pid() const { return pid_; }

  private:
    pid_t pid_ = -1;
    int out_ = -1;
    std::string pending_;
    std::optional<int> status_;
};

// Runs the helper to its end and returns its verdict (as Helper::Wait).
std::optional<int> RunHelper(const std::vector<std::string>& args,
                             std::chrono::milliseconds bound = kProcessBound);

// What the helper's "open-and-wait" verb said: whether it got a handle, the
// last error CreateMutexA left, and what its wait returned (WAIT_FAILED when
// it had no handle to wait on).
struct Opened {
    int handle = -1;
    DWORD error = 0;
    DWORD wait = WAIT_FAILED;
};
std::ostream& operator<<(std::ostream& os, const Opened& o);

// What a helper running an "open-and-wait" verb said, or nothing when it
// said nothing within kBound (it is killed then); a line of another shape
// fails the test.
std::optional<Opened> ReadOpened(Helper& helper);

// Runs the helper with args, which end in an "open-and-wait" verb (perhaps
// after "as" or "after-file"), and returns what it said; a helper that says
// something else or fails fails the test.
Opened OpenInHelper(const std::vector<std::string>& args,
                    const std::vector<std::string>& extraEnv = {});

// Where the layer keeps the files of named objects for this user, and the
// path of the file behind `name` in it. Found by making a probe mutex and
// looking for its file in the places the layer may use, so that the tests
// follow the layer instead of restating its naming. Empty if not found.
struct ObjectPlace {
    std::string dir;
    std::string prefix;  // what the layer puts before a name in the file name
    std::string PathOf(const std::string& name) const { return dir + "/" + prefix + name; }
};
ObjectPlace FindObjectPlace();

// Removes the files of the names this process's tests made ("t-<pid>-…")
// that are still there: the layer removes a name's file with its last
// handle, but a helper killed outright leaves its file until the name's next
// open, and a test run must not leave hundreds behind in the user's folder.
// Call it once every handle and helper of the run is gone.
void RemoveObjectFilesOfThisRun();

// A file of `size` zero bytes mapped shared into this process and into every
// helper that maps the same path. Removed when this object ends.
class SharedFile {
  public:
    explicit SharedFile(size_t size);
    ~SharedFile();
    SharedFile(const SharedFile&) = delete;
    SharedFile& operator=(const SharedFile&) = delete;

    const std::string& path() const { return path_; }
    void* data() const { return data_; }

  private:
    std::string path_;
    size_t size_;
    void* data_ = nullptr;
};

}  // namespace w32test
