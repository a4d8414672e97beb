// The file behind a named mutex, in a folder of the test's own
// (WIN32_OBJECTS_DIR) shared with win32_helper processes: a file removed from
// under its holders stays their mutex and never merges two names; the
// folder's mode is the user's; the file goes with the process that held it
// last, however the process ends; and a failure names its real cause.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/user.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "test_support.h"
#include "win32.h"

namespace {

using namespace w32test;
namespace fs = std::filesystem;

constexpr const char* kForever = "600000";  // ms: until the test ends the helper

// A folder of the test's own for the objects, removed at the end; helpers
// started through it find their objects there.
class ObjectFolder {
  public:
    explicit ObjectFolder(mode_t mode = 0700, const std::string& under = "/tmp") {
        std::string templ = under + "/mutexlamp-objects-XXXXXX";
        if (mkdtemp(templ.data()) == nullptr) throw std::runtime_error("mkdtemp");
        base_ = templ;
        path_ = base_ + "/objects";
        fs::create_directory(path_);
        chmod(path_.c_str(), mode);
    }
    ~ObjectFolder() {
        std::error_code ec;
        fs::remove_all(base_, ec);
    }
    ObjectFolder(const ObjectFolder&) = delete;
    ObjectFolder& operator=(const ObjectFolder&) = delete;

    const std::string& path() const { return path_; }
    const std::string& base() const { return base_; }
    std::vector<std::string> Env(const std::string& spelling = {}) const {
        return {"WIN32_OBJECTS_DIR=" + (spelling.empty() ? path_ : spelling)};
    }
    // The file behind `name`, as the layer names it for our PID namespace.
    std::string FileOf(const std::string& name) const {
        struct stat ns {};
        stat("/proc/self/ns/pid", &ns);
        return path_ + "/mutex.pid-" + std::to_string(ns.st_ino) + "." + name;
    }
    void GiveTo(uid_t uid, gid_t gid) const {
        if (chown(base_.c_str(), uid, gid) != 0 || chown(path_.c_str(), uid, gid) != 0) {
            throw std::runtime_error("chown");
        }
    }

  private:
    std::string base_;
    std::string path_;
};

Opened Create(const std::string& name, const std::vector<std::string>& env,
              const std::vector<std::string>& prefix = {}) {
    std::vector<std::string> args(prefix);
    args.insert(args.end(), {"open-and-wait", name, "0"});
    return OpenInHelper(args, env);
}

const passwd* Nobody() {
    return getpwnam("nobody");
}

bool Exists(const std::string& path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0;
}

// ---- A file removed from under its holders -----------------------------------

struct Removal {
    const char* label;
    bool secondHolderByName;  // a process that opened the name holds it too
    // Removes the file (or its folder) behind `name`; returns the spelling of
    // the folder that the next opener uses.
    std::string (*remove)(const ObjectFolder& folder, const std::string& name);
};

void PrintTo(const Removal& removal, std::ostream* os) {
    *os << removal.label;
}

const Removal kRemovals[] = {
    {"FileRemovedMakerAlone", false,
     [](const ObjectFolder& folder, const std::string& name) {
         fs::remove(folder.FileOf(name));
         return folder.path();
     }},
    {"FolderRemovedAndMadeAgainMakerAlone", false,
     [](const ObjectFolder& folder, const std::string&) {
         fs::remove_all(folder.path());
         fs::create_directory(folder.path());
         chmod(folder.path().c_str(), 0700);
         return folder.path();
     }},
    {"FileRemovedFolderSpelledWithATrailingSlash", true,
     [](const ObjectFolder& folder, const std::string& name) {
         fs::remove(folder.FileOf(name));
         return folder.path() + "/";
     }},
    {"FileRemovedFolderReachedThroughALink", true,
     [](const ObjectFolder& folder, const std::string& name) {
         fs::remove(folder.FileOf(name));
         const std::string link = folder.base() + "-link";
         fs::create_directory_symlink(folder.base(), link);
         return link + "/objects";
     }},
};

class RemovedFileTest : public ::testing::TestWithParam<Removal> {};

TEST_P(RemovedFileTest, NewOpenerSharesTheMutexItsHoldersStillHave) {
    ObjectFolder folder;
    const std::string name = UniqueName();
    Helper maker({"hold-for", name, kForever}, folder.Env());
    ASSERT_EQ(maker.ReadLine(), "locked");
    std::optional<Helper> second;
    if (GetParam().secondHolderByName) {
        second.emplace(std::vector<std::string>{"keep", name, kForever}, folder.Env());
        ASSERT_EQ(second->ReadLine(), "kept");
    }
    ASSERT_TRUE(Exists(folder.FileOf(name)));

    const std::string spelling = GetParam().remove(folder, name);
    const Opened opened = Create(name, folder.Env(spelling));
    EXPECT_EQ(opened.handle, 1) << opened;
    EXPECT_EQ(opened.error, ERROR_ALREADY_EXISTS) << "a second mutex of the name was made";
    EXPECT_EQ(opened.wait, WAIT_TIMEOUT) << "the maker's ownership was not seen";
    fs::remove(folder.base() + "-link");
}

INSTANTIATE_TEST_SUITE_P(Removals, RemovedFileTest, ::testing::ValuesIn(kRemovals),
                         [](const auto& info) { return info.param.label; });

// A btrfs file system made in a file and mounted on a loop device, with a
// subvolume to hold the objects: there stat's device is the subvolume's,
// which is not the device /proc shows. `skipped` says why when it cannot be.
class BtrfsSubvolume {
  public:
    BtrfsSubvolume() {
        if (geteuid() != 0) {
            skipped_ = "mounting a file system needs root";
            return;
        }
        if (std::system("command -v mkfs.btrfs >/dev/null 2>&1") != 0) {
            skipped_ = "no mkfs.btrfs here (btrfs-progs)";
            return;
        }
        char templ[] = "/tmp/mutexlamp-btrfs-XXXXXX";
        if (mkdtemp(templ) == nullptr) throw std::runtime_error("mkdtemp");
        dir_ = templ;
        const std::string image = dir_ + "/image";
        const std::string mount = dir_ + "/mount";
        fs::create_directory(mount);
        if (std::system(
                ("truncate -s 128M " + image + " && mkfs.btrfs -q " + image + " >/dev/null 2>&1")
                    .c_str()) != 0) {
            skipped_ = "mkfs.btrfs could not make a file system in a file";
            return;
        }
        if (std::system(("mount -o loop " + image + " " + mount + " 2>/dev/null").c_str()) != 0) {
            skipped_ =
                "cannot mount a btrfs file system from a file here (no loop device, no btrfs in "
                "the kernel, or no right to mount)";
            return;
        }
        mounted_ = mount;
        path_ = mount + "/objects";
        if (std::system(("btrfs subvolume create " + path_ + " >/dev/null").c_str()) != 0) {
            skipped_ = "btrfs could not make a subvolume";
        }
    }
    ~BtrfsSubvolume() {
        if (!mounted_.empty() && std::system(("umount " + mounted_).c_str()) != 0) {
            std::fprintf(stderr, "could not unmount the test's btrfs at %s\n", mounted_.c_str());
        }
        std::error_code ec;
        if (!dir_.empty()) fs::remove_all(dir_, ec);
    }
    BtrfsSubvolume(const BtrfsSubvolume&) = delete;
    BtrfsSubvolume& operator=(const BtrfsSubvolume&) = delete;

    const std::string& skipped() const { return skipped_; }
    const std::string& path() const { return path_; }

  private:
    std::string dir_;
    std::string mounted_;
    std::string path_;
    std::string skipped_;
};

TEST(RemovedFile, IsFoundOnABtrfsSubvolume) {
    const BtrfsSubvolume subvolume;
    if (!subvolume.skipped().empty()) GTEST_SKIP() << subvolume.skipped();
    const std::string name = UniqueName();
    {
        ObjectFolder folder(0700, subvolume.path());
        Helper maker({"hold-for", name, kForever}, folder.Env());
        ASSERT_EQ(maker.ReadLine(), "locked");
        ASSERT_TRUE(fs::remove(folder.FileOf(name)));
        const Opened opened = Create(name, folder.Env());
        EXPECT_EQ(opened.error, ERROR_ALREADY_EXISTS) << "a second mutex of the name was made";
        EXPECT_EQ(opened.wait, WAIT_TIMEOUT) << opened;
    }  // the helper ends before the file system is unmounted
}

// Two names, or one name in two places, are two mutexes, removed file or not.
TEST(RemovedFile, NeverMergesTwoNamesOrTwoPlaces) {
    ObjectFolder folder;
    ObjectFolder other;
    const std::string name = UniqueName();
    const std::string deleted = name + " (deleted)";  // a legal name
    Helper holdsDeleted({"hold-for", deleted, kForever}, folder.Env());
    ASSERT_EQ(holdsDeleted.ReadLine(), "locked");
    // Held by name too: that holder's descriptor reads "<place>/<file> (deleted)"
    // although nothing was removed.
    Helper keepsDeleted({"keep", deleted, kForever}, folder.Env());
    ASSERT_EQ(keepsDeleted.ReadLine(), "kept");
    Helper holdsName({"hold-for", name, kForever}, folder.Env());
    ASSERT_EQ(holdsName.ReadLine(), "locked") << "\"X\" waits at the mutex of \"X (deleted)\"";
    fs::remove(folder.FileOf(name));

    // In the other place the name is free and its own.
    const Opened elsewhere = Create(name, other.Env());
    EXPECT_EQ(elsewhere.error, ERROR_SUCCESS) << elsewhere;
    EXPECT_EQ(elsewhere.wait, WAIT_OBJECT_0) << elsewhere;

    // The removed file is found for its own name only, never for "X (deleted)"
    // through "X", nor the other way round.
    const Opened same = Create(name, folder.Env());
    EXPECT_EQ(same.error, ERROR_ALREADY_EXISTS) << same;
    EXPECT_EQ(same.wait, WAIT_TIMEOUT) << same;
    holdsName.Kill(SIGKILL);
    EXPECT_EQ(holdsName.Wait(), 128 + SIGKILL);
    const Opened plain = Create(name, folder.Env());
    EXPECT_EQ(plain.error, ERROR_SUCCESS) << "merged with \"" << deleted << "\": " << plain;
    EXPECT_EQ(plain.wait, WAIT_OBJECT_0) << plain;
    const Opened withSuffix = Create(deleted, folder.Env());
    EXPECT_EQ(withSuffix.error, ERROR_ALREADY_EXISTS) << withSuffix;
}

// A process of the user that is not dumpable (as a program installed
// unreadable is, or ssh-agent) hides its maps and descriptors: it is never
// looked at. Holding nothing, it changes no first open; holding a mutex whose
// file was removed, it is not found, and the name is made afresh beside it.
// Root reads everyone's, so under root both sides run as "nobody".
TEST(RemovedFile, HiddenProcessIsNeverLookedAtHoldingNothingOrAFileRemoved) {
    ObjectFolder folder;
    std::vector<std::string> as;
    if (geteuid() == 0) {
        const passwd* nobody = getpwnam("nobody");
        if (nobody == nullptr) GTEST_SKIP() << "no user 'nobody' on this machine";
        folder.GiveTo(nobody->pw_uid, nobody->pw_gid);
        as = {"as", std::to_string(nobody->pw_uid), std::to_string(nobody->pw_gid)};
    }
    std::vector<std::string> idleArgs(as);
    idleArgs.insert(idleArgs.end(), {"undumpable", "ready", kForever});
    Helper idle(idleArgs, folder.Env());
    ASSERT_EQ(idle.ReadLine(), "ready");
    const Opened fresh = Create(UniqueName(), folder.Env(), as);
    EXPECT_EQ(fresh.handle, 1) << fresh;
    EXPECT_EQ(fresh.error, ERROR_SUCCESS) << "a process holding nothing changed a first open";

    const std::string name = UniqueName();
    std::vector<std::string> holdArgs(as);
    holdArgs.insert(holdArgs.end(), {"undumpable", "hold-for", name, kForever});
    Helper holder(holdArgs, folder.Env());
    ASSERT_EQ(holder.ReadLine(), "locked");
    // While its file is named, the hidden holder's mutex is the name's.
    const Opened named = Create(name, folder.Env(), as);
    EXPECT_EQ(named.error, ERROR_ALREADY_EXISTS) << named;
    EXPECT_EQ(named.wait, WAIT_TIMEOUT) << named;
    ASSERT_TRUE(fs::remove(folder.FileOf(name)));
    const Opened afresh = Create(name, folder.Env(), as);
    EXPECT_EQ(afresh.handle, 1) << afresh;
    EXPECT_EQ(afresh.error, ERROR_SUCCESS) << afresh;
    EXPECT_EQ(afresh.wait, WAIT_OBJECT_0) << afresh;
}

#if defined(__x86_64__)
// Runs the traced thread `pid` (seized, interrupted) until it enters an mmap
// of a removed file of `folder`, and leaves it stopped there. Whether it got
// there within the bound.
bool StopAtFirstMapOfARemovedFile(pid_t pid, const std::string& folder) {
    const auto until = std::chrono::steady_clock::now() + kBound;
    if (ptrace(PTRACE_SYSCALL, pid, nullptr, nullptr) != 0) return false;
    while (std::chrono::steady_clock::now() < until) {
        int status = 0;
        if (waitpid(pid, &status, __WALL) != pid || !WIFSTOPPED(status)) return false;
        int inject = 0;
        if (WSTOPSIG(status) == (SIGTRAP | 0x80)) {
            user_regs_struct regs{};
            ptrace(PTRACE_GETREGS, pid, nullptr, &regs);
            const bool entering = static_cast<long>(regs.rax) == -ENOSYS;
            if (entering && regs.orig_rax == SYS_mmap) {
                std::error_code ec;
                const std::string target =
                    fs::read_symlink("/proc/" + std::to_string(pid) + "/fd/" +
                                         std::to_string(static_cast<int>(regs.r8)),
                                     ec)
                        .string();
                if (target.rfind(folder + "/", 0) == 0 &&
                    target.find(" (deleted)") != std::string::npos) {
                    return true;
                }
            }
        } else if (status >> 16 == 0) {
            inject = WSTOPSIG(status);  // a signal for the process: delivered
        }
        if (ptrace(PTRACE_SYSCALL, pid, nullptr, inject) != 0) return false;
    }
    return false;
}
#endif

// An opener that attaches to a removed file while its last other holder
// ends: stopped just after it opened the file through the holder, before it
// mapped it, while the holder ends and a second opener makes the name
// afresh. Resumed, it must join the second opener's mutex, not keep the
// removed one as a second mutex of the name.
TEST(RemovedFile, OpenerThatAttachesAsTheLastHolderEndsJoinsTheNextMutex) {
#if !defined(__x86_64__)
    GTEST_SKIP() << "stopping a process at a system call is written for x86-64 here";
#else
    ObjectFolder folder;
    const std::string name = UniqueName();
    const std::string go = folder.base() + "/go";
    Helper holder({"hold-for", name, kForever}, folder.Env());
    ASSERT_EQ(holder.ReadLine(), "locked");
    ASSERT_TRUE(fs::remove(folder.FileOf(name)));
    Helper opener({"after-file", go, "open-and-wait", name, "0"}, folder.Env());
    ASSERT_EQ(opener.ReadLine(), "waiting");
    if (ptrace(PTRACE_SEIZE, opener.pid(), nullptr, PTRACE_O_TRACESYSGOOD) != 0) {
        GTEST_SKIP() << "ptrace is not allowed here: " << std::strerror(errno);
    }
    ASSERT_EQ(ptrace(PTRACE_INTERRUPT, opener.pid(), nullptr, nullptr), 0);
    int status = 0;
    ASSERT_EQ(waitpid(opener.pid(), &status, __WALL), opener.pid());
    std::fclose(std::fopen(go.c_str(), "w"));
    ASSERT_TRUE(StopAtFirstMapOfARemovedFile(opener.pid(), folder.path()))
        << "the opener never mapped the removed file";
    holder.Kill(SIGKILL);
    EXPECT_EQ(holder.Wait(), 128 + SIGKILL);
    Helper next({"hold-for", name, kForever}, folder.Env());
    ASSERT_EQ(next.ReadLine(), "locked");
    ASSERT_EQ(ptrace(PTRACE_DETACH, opener.pid(), nullptr, nullptr), 0);
    const auto line = opener.ReadLine();
    ASSERT_TRUE(line.has_value());
    EXPECT_EQ(*line, "handle 1 error 183 wait 258") << "the opener kept a second mutex";
#endif
}

// A holder that forks without exec: the child keeps the handle and holds the
// file as a process of its own, so the parent's end leaves the name to it.
// Its parent may also close its handle and live on: the child is found by
// itself, not through its parent.
TEST(RemovedFile, ForkedChildHoldsTheNameAfterItsParentClosesIt) {
    ObjectFolder folder;
    const std::string name = UniqueName();
    Helper parent({"fork-keep-close", name, kForever}, folder.Env());
    const auto line = parent.ReadLine();
    ASSERT_TRUE(line.has_value());
    int child = 0;
    ASSERT_EQ(std::sscanf(line->c_str(), "forked %d", &child), 1) << *line;
    fs::remove(folder.FileOf(name));
    const Opened removed = Create(name, folder.Env());
    kill(child, SIGKILL);
    EXPECT_EQ(removed.error, ERROR_ALREADY_EXISTS) << "the child is not found as a holder";
}

TEST(RemovedFile, ForkedChildHoldsTheNameAfterItsParentEnds) {
    ObjectFolder folder;
    const std::string name = UniqueName();
    Helper parent({"fork-keep", name, kForever}, folder.Env());
    const auto line = parent.ReadLine();
    ASSERT_TRUE(line.has_value());
    int child = 0;
    ASSERT_EQ(std::sscanf(line->c_str(), "forked %d", &child), 1) << *line;
    EXPECT_EQ(parent.Wait(), 0);
    const Opened opened = Create(name, folder.Env());
    EXPECT_EQ(opened.error, ERROR_ALREADY_EXISTS) << "the parent's end took the child's name";
    // Removed too, the file is found through the child.
    fs::remove(folder.FileOf(name));
    const Opened removed = Create(name, folder.Env());
    EXPECT_EQ(removed.error, ERROR_ALREADY_EXISTS) << "the child is not found as a holder";
    kill(child, SIGKILL);
}

// ---- A neighbour whose descriptor hangs ----------------------------------------

// A process of the user with a removed file of a FUSE file system that has
// stopped answering, mapped as a holder of a removed mutex maps its file
// (hung_fuse_neighbour): opening or stating its descriptor through /proc
// hangs until it ends. With `socketName`, it listens there too, as a
// neighbour that took a holder's address. `skipped` says why it cannot be.
class HungFuseNeighbour {
  public:
    explicit HungFuseNeighbour(const std::string& socketName = {}) {
        if (std::string(HUNG_FUSE_NEIGHBOUR_PATH).empty()) {
            skipped_ = "hung_fuse_neighbour was not built: libfuse3 missing (fuse3, libfuse3-dev)";
            return;
        }
        if (access("/dev/fuse", R_OK | W_OK) != 0) {
            skipped_ = "no usable /dev/fuse on this machine";
            return;
        }
        char templ[] = "/tmp/mutexlamp-fuse-XXXXXX";
        if (mkdtemp(templ) == nullptr) throw std::runtime_error("mkdtemp");
        mount_ = templ;
        int out[2];
        if (pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        pid_ = fork();
        if (pid_ == 0) {
            dup2(out[1], STDOUT_FILENO);
            std::vector<const char*> argv{HUNG_FUSE_NEIGHBOUR_PATH, mount_.c_str()};
            if (!socketName.empty()) argv.push_back(socketName.c_str());
            argv.push_back(nullptr);
            execv(argv[0], const_cast<char* const*>(argv.data()));
            _exit(127);
        }
        close(out[1]);
        std::string said;
        pollfd ready{out[0], POLLIN, 0};
        char c = 0;
        while (said.find('\n') == std::string::npos && poll(&ready, 1, 20000) == 1 &&
               read(out[0], &c, 1) == 1) {
            said += c;
        }
        close(out[0]);
        up_ = said == "ready\n";
    }
    ~HungFuseNeighbour() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        // The server is gone: whatever still waits on the mount fails now.
        if (!mount_.empty()) {
            if (umount2(mount_.c_str(), MNT_DETACH) != 0) {
                const std::string unmount = "fusermount3 -u -z " + mount_ + " 2>/dev/null";
                if (std::system(unmount.c_str()) != 0) {
                    std::fprintf(stderr, "could not unmount the test's FUSE mount %s\n",
                                 mount_.c_str());
                }
            }
            rmdir(mount_.c_str());
        }
    }
    HungFuseNeighbour(const HungFuseNeighbour&) = delete;
    HungFuseNeighbour& operator=(const HungFuseNeighbour&) = delete;

    const std::string& skipped() const { return skipped_; }
    bool up() const { return up_; }

  private:
    std::string mount_;
    std::string skipped_;
    pid_t pid_ = -1;
    bool up_ = false;
};

// What a helper's "open-and-wait" said, or nullopt when it said nothing
// within the bound (then it is killed: it hangs).
std::optional<Opened> CreateWithinBound(const std::string& name,
                                        const std::vector<std::string>& env) {
    Helper helper({"open-and-wait", name, "0"}, env);
    const std::optional<Opened> o = ReadOpened(helper);
    if (o) {
        EXPECT_EQ(helper.Wait(), 0);
    }
    return o;
}

// The abstract socket address that process `pid` listens at, as
// /proc/net/unix shows it (without its leading '@'), or empty.
std::string ListeningAddressOf(pid_t pid) {
    std::vector<std::string> inodes;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
        const std::string target = fs::read_symlink(entry.path(), ec).string();
        if (target.rfind("socket:[", 0) == 0) inodes.push_back(target.substr(8, target.size() - 9));
    }
    FILE* table = std::fopen("/proc/net/unix", "r");
    if (table == nullptr) return {};
    char line[512];
    std::string found;
    while (found.empty() && std::fgets(line, sizeof line, table) != nullptr) {
        char inode[32] = {};
        char path[256] = {};
        if (std::sscanf(line, "%*s %*s %*s %*s %*s %*s %31s %255s", inode, path) == 2 &&
            path[0] == '@' && std::find(inodes.begin(), inodes.end(), inode) != inodes.end()) {
            found = path + 1;
        }
    }
    std::fclose(table);
    return found;
}

// A neighbour whose descriptor hangs on open is never opened: a first open
// of a fresh name, one of a removed file found through its holder, and one
// that looks at every process of the user (the holder is a forked child
// whose parent has ended) all answer, and find what is there.
TEST(HungNeighbour, LeavesEveryFirstOpenAnswering) {
    const HungFuseNeighbour neighbour;
    if (!neighbour.skipped().empty()) GTEST_SKIP() << neighbour.skipped();
    ASSERT_TRUE(neighbour.up()) << "the FUSE neighbour did not come up";
    ObjectFolder folder;

    const auto fresh = CreateWithinBound(UniqueName(), folder.Env());
    ASSERT_TRUE(fresh.has_value()) << "a first open of a fresh name hung";
    EXPECT_EQ(fresh->error, ERROR_SUCCESS) << *fresh;

    const std::string held = UniqueName();
    Helper holder({"hold-for", held, kForever}, folder.Env());
    ASSERT_EQ(holder.ReadLine(), "locked");
    ASSERT_TRUE(fs::remove(folder.FileOf(held)));
    const auto joined = CreateWithinBound(held, folder.Env());
    ASSERT_TRUE(joined.has_value()) << "an open of a removed file hung";
    EXPECT_EQ(joined->error, ERROR_ALREADY_EXISTS) << *joined;
    EXPECT_EQ(joined->wait, WAIT_TIMEOUT) << *joined;

    const std::string forked = UniqueName();
    Helper parent({"fork-keep", forked, kForever}, folder.Env());
    const auto line = parent.ReadLine();
    ASSERT_TRUE(line.has_value());
    int child = 0;
    ASSERT_EQ(std::sscanf(line->c_str(), "forked %d", &child), 1) << *line;
    EXPECT_EQ(parent.Wait(), 0);
    ASSERT_TRUE(fs::remove(folder.FileOf(forked)));
    const auto throughChild = CreateWithinBound(forked, folder.Env());
    kill(child, SIGKILL);
    ASSERT_TRUE(throughChild.has_value()) << "a search of every process hung at the neighbour";
    EXPECT_EQ(throughChild->error, ERROR_ALREADY_EXISTS) << *throughChild;
}

// A neighbour that listens at the address a holder of the name would use
// (any process may bind an abstract name) and shows a hung removed file as
// a holder does: its file is never opened, a fresh name is made, and a real
// holder, at another address, is still found.
TEST(HungNeighbour, AtAHoldersAddressIsNeverOpened) {
    ObjectFolder folder;
    const std::string name = UniqueName();
    std::string address;
    {
        Helper first({"keep", name, kForever}, folder.Env());
        ASSERT_EQ(first.ReadLine(), "kept");
        address = ListeningAddressOf(first.pid());
    }
    ASSERT_FALSE(address.empty()) << "a holder listens at no abstract address";
    const HungFuseNeighbour neighbour(address);
    if (!neighbour.skipped().empty()) GTEST_SKIP() << neighbour.skipped();
    ASSERT_TRUE(neighbour.up()) << "the FUSE neighbour did not come up";

    const auto fresh = CreateWithinBound(name, folder.Env());
    ASSERT_TRUE(fresh.has_value()) << "the open hung at the neighbour's descriptor";
    EXPECT_EQ(fresh->error, ERROR_SUCCESS) << *fresh;

    Helper holder({"hold-for", name, kForever}, folder.Env());
    ASSERT_EQ(holder.ReadLine(), "locked");
    ASSERT_TRUE(fs::remove(folder.FileOf(name)));
    const auto joined = CreateWithinBound(name, folder.Env());
    ASSERT_TRUE(joined.has_value()) << "the open hung at the neighbour's descriptor";
    EXPECT_EQ(joined->error, ERROR_ALREADY_EXISTS) << "the holder beside the neighbour was missed";
    EXPECT_EQ(joined->wait, WAIT_TIMEOUT) << *joined;
}

// Every holder listens at one of the name's few addresses; one past them
// has none. While any holder with an address lives, an opener of the removed
// file finds the mutex through it; once only holders without one are left,
// nothing reaches them without looking at every process, and the name is
// made afresh, as removed_file_holders.h says.
TEST(RemovedFile, HoldersPastTheAddressesAreFoundWhileOneWithAnAddressLives) {
    constexpr int kAddresses = 16;
    ObjectFolder folder;
    const std::string name = UniqueName();
    std::vector<std::unique_ptr<Helper>> holders;
    for (int i = 0; i <= kAddresses; ++i) {
        holders.push_back(std::make_unique<Helper>(std::vector<std::string>{"keep", name, kForever},
                                                   folder.Env()));
        ASSERT_EQ(holders.back()->ReadLine(), "kept") << "holder " << i;
    }
    ASSERT_TRUE(ListeningAddressOf(holders.back()->pid()).empty())
        << "the last holder has an address: there are more than " << kAddresses;
    ASSERT_TRUE(fs::remove(folder.FileOf(name)));
    // Kept: one holder with an address, and the one without.
    for (int i = 1; i < kAddresses; ++i) {
        holders[i]->Kill(SIGKILL);
        EXPECT_EQ(holders[i]->Wait(), 128 + SIGKILL);
    }
    const Opened through = Create(name, folder.Env());
    EXPECT_EQ(through.error, ERROR_ALREADY_EXISTS) << "missed with a holder at an address";

    holders[0]->Kill(SIGKILL);
    EXPECT_EQ(holders[0]->Wait(), 128 + SIGKILL);
    const Opened afresh = Create(name, folder.Env());
    EXPECT_EQ(afresh.error, ERROR_SUCCESS) << afresh;
}

// ---- The folder's mode is the user's ---------------------------------------------

TEST(ObjectFolderMode, IsNeverChangedAndAFolderOthersMayWriteToIsRefused) {
    for (const mode_t mode : {0755u, 0750u, 0700u, 0775u, 0757u}) {
        SCOPED_TRACE("mode " + std::to_string(mode));
        ObjectFolder folder(mode);
        const std::string name = UniqueName();
        const Opened opened = Create(name, folder.Env());
        if ((mode & 022) != 0) {
            EXPECT_EQ(opened.handle, 0) << opened;
            EXPECT_EQ(opened.error, ERROR_ACCESS_DENIED) << opened;
            EXPECT_FALSE(Exists(folder.FileOf(name)));
        } else {
            EXPECT_EQ(opened.handle, 1) << opened;
            EXPECT_EQ(opened.error, ERROR_SUCCESS) << opened;
        }
        struct stat st {};
        ASSERT_EQ(stat(folder.path().c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, mode) << "the folder's mode was changed";
    }
}

// ---- The file goes with the process that held it last ---------------------------

struct End {
    const char* label;
    const char*
        verb;    // "hold-until-signalled" is ended by the test's signal; "lock-and-exit" returns
    int signal;  // 0: WinMain returns
    bool otherHolder;  // this test process's helper keeps a handle meanwhile
};

void PrintTo(const End& end, std::ostream* os) {
    *os << end.label;
}

const End kEnds[] = {
    {"Sigterm", "hold-until-signalled", SIGTERM, false},
    {"Sigint", "hold-until-signalled", SIGINT, false},
    {"SighupOfALogout", "hold-until-signalled", SIGHUP, false},
    {"WinMainReturnsOwningIt", "lock-and-exit", 0, false},
    {"SigtermWhileAnotherProcessHoldsIt", "hold-until-signalled", SIGTERM, true},
};

class ProcessEndFileTest : public ::testing::TestWithParam<End> {};

TEST_P(ProcessEndFileTest, LastHolderTakesTheFileAndEndsAsTheSignalSays) {
    const End& end = GetParam();
    ObjectFolder folder;
    const std::string name = UniqueName();
    std::optional<Helper> other;
    if (end.otherHolder) {
        other.emplace(std::vector<std::string>{"keep", name, kForever}, folder.Env());
        ASSERT_EQ(other->ReadLine(), "kept");
    }
    const std::vector<std::string> args{end.verb, name};
    Helper helper(args, folder.Env());
    ASSERT_EQ(helper.ReadLine(), "locked");
    if (end.signal != 0) {
        ASSERT_TRUE(Exists(folder.FileOf(name)));  // one that returns may be gone already
        helper.Kill(end.signal);
    }
    EXPECT_EQ(helper.Wait(), end.signal == 0 ? 0 : 128 + end.signal)
        << "the process did not end as its signal says";

    if (end.otherHolder) {
        EXPECT_TRUE(Exists(folder.FileOf(name))) << "the file went while another process held it";
        const Opened opened = Create(name, folder.Env());
        EXPECT_EQ(opened.error, ERROR_ALREADY_EXISTS) << opened;
        EXPECT_EQ(opened.wait, WAIT_ABANDONED) << opened;
    } else {
        EXPECT_FALSE(Exists(folder.FileOf(name))) << "the last holder left its file behind";
    }
}

INSTANTIATE_TEST_SUITE_P(Ends, ProcessEndFileTest, ::testing::ValuesIn(kEnds),
                         [](const auto& info) { return info.param.label; });

// ---- Failures name their cause --------------------------------------------------

// What the user reads of a place that cannot be used: the code's text, the
// folder, who chose it, and why.
struct RefusedPlace {
    const char* label;
    bool needsRoot;
    // Spoils a place for `folder`; returns the environment for the opener.
    std::vector<std::string> (*spoil)(const ObjectFolder& folder);
    DWORD error;
    const char* why;
};

void PrintTo(const RefusedPlace& place, std::ostream* os) {
    *os << place.label;
}

const RefusedPlace kRefusedPlaces[] = {
    {"MissingFolderNamedByTheVariable", false,
     [](const ObjectFolder& folder) {
         fs::remove_all(folder.path());
         return folder.Env();
     },
     ERROR_PATH_NOT_FOUND, "(named by WIN32_OBJECTS_DIR)"},
    {"FolderOthersMayWriteTo", false,
     [](const ObjectFolder& folder) {
         chmod(folder.path().c_str(), 0777);
         return folder.Env();
     },
     ERROR_ACCESS_DENIED, "Others may write to"},
    {"FolderOfAnotherUser", true,
     [](const ObjectFolder& folder) {
         folder.GiveTo(Nobody()->pw_uid, Nobody()->pw_gid);
         return folder.Env();
     },
     ERROR_ACCESS_DENIED, "Another user"},
};

class RefusedPlaceTest : public ::testing::TestWithParam<RefusedPlace> {};

TEST_P(RefusedPlaceTest, MessageNamesTheFolderAndWhy) {
    if (GetParam().needsRoot && (geteuid() != 0 || Nobody() == nullptr)) {
        GTEST_SKIP() << "giving a folder to another user needs root and a user 'nobody'";
    }
    const ObjectFolder folder;
    Helper helper({"tell", UniqueName()}, GetParam().spoil(folder));
    const auto line = helper.ReadLine();
    ASSERT_TRUE(line.has_value());
    EXPECT_EQ(line->rfind("error " + std::to_string(GetParam().error) + " ", 0), 0u) << *line;
    EXPECT_NE(line->find("the folder " + folder.path()), std::string::npos) << *line;
    EXPECT_NE(line->find(GetParam().why), std::string::npos) << *line;
}

INSTANTIATE_TEST_SUITE_P(Places, RefusedPlaceTest, ::testing::ValuesIn(kRefusedPlaces),
                         [](const auto& info) { return info.param.label; });

// A user with no home and no runtime folder has the shared-memory folder
// only; another user who made it first is named as its owner.
TEST(RefusedPlace, SharedMemoryFolderMadeFirstByAnotherUserIsNamed) {
    if (geteuid() != 0 || Nobody() == nullptr) {
        GTEST_SKIP() << "playing two users needs root and a user 'nobody'";
    }
    // A user the user database does not know: no home.
    constexpr uid_t kHomeless = 54321;
    if (getpwuid(kHomeless) != nullptr || Exists("/run/user/54321")) {
        GTEST_SKIP() << "uid 54321 is in use here";
    }
    const std::string taken = "/dev/shm/win32-54321";
    ASSERT_FALSE(Exists(taken)) << "left over: " << taken;
    ASSERT_EQ(mkdir(taken.c_str(), 0700), 0);
    ASSERT_EQ(chown(taken.c_str(), Nobody()->pw_uid, Nobody()->pw_gid), 0);
    Helper helper({"as", "54321", "54321", "tell", UniqueName()}, {"WIN32_OBJECTS_DIR="});
    const auto line = helper.ReadLine();
    rmdir(taken.c_str());
    ASSERT_TRUE(line.has_value());
    EXPECT_EQ(line->rfind("error 5 ", 0), 0u) << *line;
    EXPECT_NE(line->find("Another user (uid " + std::to_string(Nobody()->pw_uid) +
                         ") owns the folder " + taken),
              std::string::npos)
        << *line;
}

// With only a few descriptors left, CreateMutexA either fails, saying so, or
// gives a mutex that a new opener still finds once its file is removed: it
// never takes a name it could not be found holding.
TEST(CreateMutexErrors, FewFreeDescriptorsGiveAFindableMutexOrSaySo) {
    ObjectFolder folder;
    rlimit limit{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
    const rlimit kept = limit;
    const std::string name = UniqueName();
    const char* before = std::getenv("WIN32_OBJECTS_DIR");
    const std::string keptFolder = before != nullptr ? before : "";
    setenv("WIN32_OBJECTS_DIR", folder.path().c_str(), 1);
    // Once with descriptors to spare: a sanitizer's checks take some of
    // their own the first time they meet a type on this path.
    HANDLE warm = CreateMutexA(nullptr, FALSE, (name + "-warm").c_str());
    ASSERT_NE(warm, nullptr);
    CloseHandle(warm);
    int made = 0;
    for (int free = 0; free <= 8; ++free) {
        SCOPED_TRACE("descriptors left: " + std::to_string(free));
        limit.rlim_cur = std::min<rlim_t>(kept.rlim_cur, 256);
        ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &limit), 0);
        std::vector<int> taken;
        for (int fd; (fd = open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) taken.push_back(fd);
        for (int i = 0; i < free && !taken.empty(); ++i) {
            close(taken.back());
            taken.pop_back();
        }
        const std::string each = name + "-" + std::to_string(free);
        SetLastError(0);
        HANDLE mutex = CreateMutexA(nullptr, FALSE, each.c_str());
        const DWORD error = GetLastError();
        for (int fd : taken) close(fd);
        setrlimit(RLIMIT_NOFILE, &kept);
        if (mutex == nullptr) {
            EXPECT_EQ(error, ERROR_TOO_MANY_OPEN_FILES);
            continue;
        }
        ++made;
        ASSERT_TRUE(fs::remove(folder.FileOf(each)));
        const Opened opened = Create(each, folder.Env());
        EXPECT_EQ(opened.error, ERROR_ALREADY_EXISTS) << "a holder that cannot be found";
        CloseHandle(mutex);
    }
    if (before != nullptr) {
        setenv("WIN32_OBJECTS_DIR", keptFolder.c_str(), 1);
    } else {
        unsetenv("WIN32_OBJECTS_DIR");
    }
    EXPECT_GT(made, 0) << "no descriptor count left enough for a mutex";
}

TEST(CreateMutexErrors, NoFreeDescriptorSaysSo) {
    const std::string name = UniqueName();
    std::vector<int> taken;
    rlimit limit{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
    const rlimit kept = limit;
    limit.rlim_cur = std::min<rlim_t>(limit.rlim_cur, 256);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &limit), 0);
    for (int fd; (fd = open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) taken.push_back(fd);
    SetLastError(0);
    HANDLE mutex = CreateMutexA(nullptr, FALSE, name.c_str());
    const DWORD error = GetLastError();
    for (int fd : taken) close(fd);
    setrlimit(RLIMIT_NOFILE, &kept);
    if (mutex != nullptr) CloseHandle(mutex);
    EXPECT_EQ(mutex, nullptr);
    EXPECT_EQ(error, ERROR_TOO_MANY_OPEN_FILES);
}

// What `call` returns on a thread of its own, or nothing when it has not
// returned within kBound: a call that hangs fails the test instead of
// holding the run (the thread is left to the process's end).
template <class Call>
auto WithinBound(Call call) -> std::optional<decltype(call())> {
    auto result = std::make_shared<std::promise<decltype(call())>>();
    auto future = result->get_future();
    std::thread([result, call] { result->set_value(call()); }).detach();
    if (future.wait_for(kBound) != std::future_status::ready) return std::nullopt;
    return future.get();
}

// Any process of the user may write the mutex's file. Written over (every
// byte 0xff, so that its locks are no mutexes any more), the mutex fails
// every wait and the release of its owner with the file's error, at once:
// nobody is let in unguarded, and nothing hangs or crashes.
TEST(DamagedFile, FailsEveryWaitAndTheReleaseClearly) {
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "ThreadSanitizer reports the written-over lock as this process's misuse";
#endif
    const std::string name = UniqueName();
    HANDLE mutex = CreateMutexA(nullptr, FALSE, name.c_str());
    ASSERT_NE(mutex, nullptr);
    const ObjectPlace place = FindObjectPlace();
    ASSERT_FALSE(place.dir.empty());
    const std::string path = place.PathOf(name);
    auto writeOver = [path] {
        const int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
        struct stat st {};
        if (fd < 0 || fstat(fd, &st) != 0) return false;
        void* at = mmap(nullptr, st.st_size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        close(fd);
        if (at == MAP_FAILED) return false;
        std::memset(at, 0xff, st.st_size);
        munmap(at, st.st_size);
        return true;
    };

    // The owner's release: its thread took the mutex before the file was
    // written over, and ends then, as the robust lock it took lies in the
    // damaged memory.
    const auto released = WithinBound([mutex, writeOver] {
        const DWORD wait = WaitForSingleObject(mutex, INFINITE);
        const bool written = writeOver();
        SetLastError(0);
        const BOOL ok = ReleaseMutex(mutex);
        return std::make_tuple(wait, written, ok, GetLastError());
    });
    ASSERT_TRUE(released.has_value()) << "the owner's release did not return";
    EXPECT_EQ(std::get<0>(*released), WAIT_OBJECT_0);
    ASSERT_TRUE(std::get<1>(*released)) << "the file written over";
    EXPECT_FALSE(std::get<2>(*released));
    EXPECT_EQ(std::get<3>(*released), ERROR_FILE_CORRUPT);

    for (const DWORD ms : {DWORD{0}, DWORD{50}, INFINITE}) {
        const auto waited = WithinBound([mutex, ms] {
            SetLastError(0);
            const DWORD result = WaitForSingleObject(mutex, ms);
            return std::make_pair(result, GetLastError());
        });
        ASSERT_TRUE(waited.has_value()) << "a wait of " << ms << " ms did not return";
        EXPECT_EQ(waited->first, WAIT_FAILED) << "a wait of " << ms << " ms";
        EXPECT_EQ(waited->second, ERROR_FILE_CORRUPT) << "a wait of " << ms << " ms";
    }
    EXPECT_TRUE(CloseHandle(mutex));
}

}  // namespace
