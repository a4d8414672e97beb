// Where a user's named objects live.
#include "user_place.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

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

std::vector<UserPlace> UserPlaces() {
    if (const char* dir = std::getenv("WIN32_OBJECTS_DIR"); dir != nullptr && *dir != '\0') {
        return {{dir, false}};
    }
    const uid_t user = geteuid();
    const std::string uid = std::to_string(user);
    std::vector<UserPlace> places{{"/run/user/" + uid, false}, {"/dev/shm/win32-" + uid, true}};
    if (std::string home = PrivateHome(user); !home.empty()) {
        places.push_back({home + "/.win32-objects", true});
    }
    return places;
}

std::string PlacesScope() {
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
    return "user-places";
}

int OpenUserPlace(const UserPlace& place, bool make, DWORD& error) {
    const std::string& path = place.path;
    // mkdir's mode passes through the umask; the mode is set below.
    if (make && place.layersOwn && mkdir(path.c_str(), kPrivate) != 0 && errno != EEXIST) {
        error = ErrorFromErrno(errno);
        return -1;
    }
    struct stat named {};
    if (lstat(path.c_str(), &named) != 0) {
        error = errno == ENOENT ? ERROR_PATH_NOT_FOUND : ErrorFromErrno(errno);
        return -1;
    }
    // A folder that others may write to may hold anything of theirs: it is
    // not used.
    error = ERROR_ACCESS_DENIED;
    if (!S_ISDIR(named.st_mode) || named.st_uid != geteuid() || (named.st_mode & 022) != 0) {
        return -1;
    }
    // The folder is ours and its parent lets nobody else replace it (a sticky
    // or private folder), so the name still means it here.
    if (place.layersOwn && (named.st_mode & 07777) != kPrivate &&
        chmod(path.c_str(), kPrivate) != 0) {
        error = ErrorFromErrno(errno);
        return -1;
    }
    Fd dir(open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dir) {
        error = ErrorFromErrno(errno);
        return -1;
    }
    struct stat st {};
    if (fstat(dir.get(), &st) != 0 || st.st_dev != named.st_dev || st.st_ino != named.st_ino ||
        st.st_uid != geteuid() || (st.st_mode & 022) != 0 ||
        (place.layersOwn && (st.st_mode & 077) != 0)) {
        error = ERROR_ACCESS_DENIED;
        return -1;
    }
    error = ERROR_SUCCESS;
    return dir.release();
}

}  // namespace win32_internal
