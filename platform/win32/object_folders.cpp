// Where a user's named objects live.
#include "object_folders.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "unix_file.h"

namespace win32_internal {
namespace {

constexpr mode_t kPrivate = 0700;

// The home of `uid` as the user database has it (not $HOME: every process of
// the user must find the same one), or empty when it is not the user's own
// or others may write to it, so that they could swap our folder in it.
std::string PrivateHome(uid_t uid) {
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::string buffer(size > 0 ? static_cast<std::size_t>(size) : 16384, '\0');
    passwd entry{};
    passwd* found = nullptr;
    if (getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr ||
        found->pw_dir == nullptr || found->pw_dir[0] != '/') {
        return {};
    }
    struct stat st {};
    if (stat(found->pw_dir, &st) != 0 || st.st_uid != uid || (st.st_mode & 022) != 0) return {};
    return found->pw_dir;
}

}  // namespace

std::vector<ObjectFolder> ObjectFolders() {
    if (const char* dir = std::getenv("WIN32_OBJECTS_DIR"); dir != nullptr && *dir != '\0') {
        return {{dir, false, true}};
    }
    const uid_t user = geteuid();
    const std::string uid = std::to_string(user);
    std::vector<ObjectFolder> folders{{"/run/user/" + uid, false}, {"/dev/shm/win32-" + uid, true}};
    if (std::string home = PrivateHome(user); !home.empty()) {
        folders.push_back({home + "/.win32-objects", true});
    }
    return folders;
}

std::string ObjectFoldersKey() {
    if (const char* dir = std::getenv("WIN32_OBJECTS_DIR"); dir != nullptr && *dir != '\0') {
        if (char* real = realpath(dir, nullptr); real != nullptr) {
            std::string path = std::string("dir:") + real;
            std::free(real);
            return path;
        }
        // Gone for now (a logout's clean-up): as written, without the
        // slashes at its end.
        std::string path = dir;
        while (path.size() > 1 && path.back() == '/') path.pop_back();
        return "dir:" + path;
    }
    return "user-folders";
}

std::string DescribeFolder(const ObjectFolder& folder) {
    return "the folder " + folder.path +
           (folder.fromEnvironment ? " (named by WIN32_OBJECTS_DIR)" : std::string());
}

int OpenObjectFolder(const ObjectFolder& folder, bool make, FolderError& error) {
    const std::string& path = folder.path;
    const auto fail = [&](DWORD code, const std::string& why) {
        error = {code, why};
        return -1;
    };
    const auto failWithErrno = [&](int number) {
        return fail(ErrorFromErrno(number),
                    "In " + DescribeFolder(folder) + ": " + std::strerror(number) + ".");
    };
    // mkdir's mode passes through the umask; the mode is set below.
    if (make && folder.layersOwn && mkdir(path.c_str(), kPrivate) != 0 && errno != EEXIST) {
        return failWithErrno(errno);
    }
    struct stat named {};
    if (lstat(path.c_str(), &named) != 0) {
        if (errno != ENOENT) return failWithErrno(errno);
        return fail(ERROR_PATH_NOT_FOUND,
                    "It is " + DescribeFolder(folder) +
                        (folder.fromEnvironment ? "; make it, or name another." : "."));
    }
    // A folder that others may write to may hold anything of theirs: it is
    // not used, and neither is one of another user's.
    const auto refused = [&](const struct stat& st) -> std::optional<std::string> {
        if (!S_ISDIR(st.st_mode)) return path + " is not a folder.";
        if (st.st_uid != geteuid()) {
            return "Another user (uid " + std::to_string(st.st_uid) + ") owns " +
                   DescribeFolder(folder) + ": only its owner or root can remove it; or name a " +
                   "folder of your own with WIN32_OBJECTS_DIR.";
        }
        if ((st.st_mode & 022) != 0) {
            return "Others may write to " + DescribeFolder(folder) +
                   ": take their write permission away (chmod go-w), or name another folder.";
        }
        return std::nullopt;
    };
    if (const auto why = refused(named)) return fail(ERROR_ACCESS_DENIED, *why);
    // The folder is ours and its parent lets nobody else replace it (a sticky
    // or private folder), so the name still means it here.
    if (folder.layersOwn && (named.st_mode & 07777) != kPrivate &&
        chmod(path.c_str(), kPrivate) != 0) {
        return failWithErrno(errno);
    }
    Fd dir(open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dir) return failWithErrno(errno);
    struct stat st {};
    if (fstat(dir.get(), &st) != 0) return failWithErrno(errno);
    if (st.st_dev != named.st_dev || st.st_ino != named.st_ino) {
        return fail(ERROR_ACCESS_DENIED,
                    "In " + DescribeFolder(folder) + ": it was replaced while it was opened.");
    }
    if (const auto why = refused(st)) return fail(ERROR_ACCESS_DENIED, *why);
    if (folder.layersOwn && (st.st_mode & 077) != 0) {
        return fail(ERROR_ACCESS_DENIED, "Others may enter " + DescribeFolder(folder) + ".");
    }
    error = {};
    return dir.release();
}

}  // namespace win32_internal
