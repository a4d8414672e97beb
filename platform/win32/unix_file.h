// Private to the win32 layer: what its file-backed objects share of POSIX.
#pragma once

#include <unistd.h>

#include <cerrno>
#include <utility>

#include "win32.h"

namespace win32_internal {

// A descriptor, closed when it goes out of scope unless released.
class Fd {
  public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    Fd(Fd&& other) noexcept : fd_(other.release()) {}
    Fd& operator=(Fd&& other) noexcept {
        reset(other.release());
        return *this;
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() { reset(); }

    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    int release() { return std::exchange(fd_, -1); }
    void reset(int fd = -1) {
        if (fd_ >= 0) close(fd_);
        fd_ = fd;
    }

  private:
    int fd_;
};

// The Win32 code for what errno says about a file or a folder of objects.
inline DWORD ErrorFromErrno(int error) {
    switch (error) {
        case ENOSPC:
        case EDQUOT:
            return ERROR_DISK_FULL;
        case EMFILE:
        case ENFILE:
            return ERROR_TOO_MANY_OPEN_FILES;
        case ENOMEM:
        case EAGAIN:
            return ERROR_NOT_ENOUGH_MEMORY;
        case ENAMETOOLONG:
            return ERROR_FILENAME_EXCED_RANGE;
        case EROFS:
            return ERROR_WRITE_PROTECT;
        case ELOOP:   // a symbolic link at the name (opened without following)
        case EISDIR:  // a folder at the name
        case ENXIO:   // a socket or a device without a driver at the name
        case ENOTDIR:
            return ERROR_CANT_ACCESS_FILE;
        default:  // EACCES, EPERM, ...
            return ERROR_ACCESS_DENIED;
    }
}

}  // namespace win32_internal
