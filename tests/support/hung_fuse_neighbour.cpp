// hung_fuse_neighbour <mount point> [abstract socket name]
//
// A process of the user with a descriptor into a file system that has
// stopped answering, shaped like a holder of a removed named mutex. This
// process serves a FUSE file system of one file, named as /proc names a
// removed one ("... (deleted)"); its child (the neighbour) opens that file
// and maps one page of it (shared, no access) at the page whose number is
// the descriptor's plus one. Every request
// of any other process waits forever, as a hung network file system's
// would: whoever opens or stats the neighbour's descriptor through
// /proc/<pid>/fd hangs until the server ends. With a socket name, the
// neighbour also listens there in the abstract namespace, as a process that
// takes the address a holder of a mutex would use. The neighbour prints
// "ready" when all that is done; both serve until the server is killed (the
// neighbour goes with it), and the caller unmounts the mount point.
#define FUSE_USE_VERSION 31
#include <fcntl.h>
#include <fuse.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>

namespace {

// Not removed: the file system would answer an open of a removed file
// itself, without asking the server.
const char* const kFile = "/mutex-shaped (deleted)";
const char* mountPoint;
const char* socketName;
pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t never = PTHREAD_COND_INITIALIZER;
pid_t neighbour = -1;

// Every request but the neighbour's waits here for good. The server's own
// exit then waits for nothing: it holds no file of its own file system.
void WaitIfHung() {
    if (neighbour > 0 && fuse_get_context()->pid == neighbour) return;
    pthread_mutex_lock(&lock);
    for (;;) pthread_cond_wait(&never, &lock);
}

int GetAttr(const char* path, struct stat* st, fuse_file_info* fi) {
    WaitIfHung();
    *st = {};
    st->st_uid = getuid();
    st->st_gid = getgid();
    if (path != nullptr && std::strcmp(path, "/") == 0) {
        st->st_mode = S_IFDIR | 0700;
        st->st_nlink = 2;
        return 0;
    }
    if (fi != nullptr || (path != nullptr && std::strcmp(path, kFile) == 0)) {
        st->st_mode = S_IFREG | 0600;
        st->st_nlink = 1;
        st->st_size = 1 << 20;
        return 0;
    }
    return -ENOENT;
}

int ReadDir(const char*, void* buffer, fuse_fill_dir_t fill, off_t, fuse_file_info*,
            fuse_readdir_flags) {
    WaitIfHung();
    fill(buffer, ".", nullptr, 0, fuse_fill_dir_flags{});
    fill(buffer, "..", nullptr, 0, fuse_fill_dir_flags{});
    fill(buffer, kFile + 1, nullptr, 0, fuse_fill_dir_flags{});
    return 0;
}

int Open(const char*, fuse_file_info*) {
    WaitIfHung();
    return 0;
}

int Read(const char*, char* buffer, size_t size, off_t, fuse_file_info*) {
    WaitIfHung();
    memset(buffer, 0, size);
    return static_cast<int>(size);
}

[[noreturn]] void Fail(const char* what) {
    std::fprintf(stderr, "hung_fuse_neighbour: %s: %s\n", what, std::strerror(errno));
    std::fflush(stderr);
    _exit(2);
}

// The neighbour's side, in a process of its own.
[[noreturn]] void ShapeLikeAHolder() {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // Not the server's device: the connection must end with the server, so
    // that this process's own end waits for nothing.
    close_range(3, ~0U, 0);
    char path[4096];
    std::snprintf(path, sizeof path, "%s%s", mountPoint, kFile);
    const int fd = open(path, O_RDWR);
    if (fd < 0) Fail("opening its file");
    const long page = sysconf(_SC_PAGESIZE);
    if (mmap(nullptr, static_cast<size_t>(page), PROT_NONE, MAP_SHARED, fd,
             static_cast<off_t>(fd + 1) * page) == MAP_FAILED) {
        Fail("mapping its file");
    }
    if (socketName != nullptr) {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        const size_t length = std::strlen(socketName);
        if (length + 1 >= sizeof address.sun_path) Fail("a socket name that long");
        std::memcpy(address.sun_path + 1, socketName, length);
        const int listener = socket(AF_UNIX, SOCK_STREAM, 0);
        if (listener < 0 ||
            bind(listener, reinterpret_cast<const sockaddr*>(&address),
                 static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + length)) != 0 ||
            listen(listener, 16) != 0) {
            Fail("listening at the socket name");
        }
    }
    std::printf("ready\n");
    std::fflush(stdout);
    for (;;) pause();
}

void* Init(fuse_conn_info*, fuse_config* config) {
    config->attr_timeout = 0;  // every stat asks the file system
    config->entry_timeout = 0;
    // Set before the neighbour's first request can come: the server's
    // threads serve only once this returns.
    neighbour = fork();
    if (neighbour == 0) ShapeLikeAHolder();
    if (neighbour < 0) Fail("starting the neighbour");
    return nullptr;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: hung_fuse_neighbour <mount point> [abstract socket name]\n");
        return 2;
    }
    mountPoint = argv[1];
    socketName = argc > 2 ? argv[2] : nullptr;
    fuse_operations operations{};
    operations.getattr = GetAttr;
    operations.open = Open;
    operations.read = Read;
    operations.readdir = ReadDir;
    operations.init = Init;
    char foreground[] = "-f";
    char* fuseArgs[] = {argv[0], foreground, argv[1], nullptr};
    return fuse_main(3, fuseArgs, &operations, nullptr);
}
