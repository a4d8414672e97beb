// hung_fuse_neighbour <mount point> [abstract socket name]
//
// A process of the user with a descriptor into a file system that has
// stopped answering, shaped like a holder of a removed named mutex: a FUSE
// file system of one file, which this process opens, maps one page of
// (shared, no access) at the page whose number is the descriptor's plus
// one, and removes; from then on every request to the file system waits
// forever, as a hung network file system's would. Whoever opens or stats
// that descriptor through /proc/<pid>/fd hangs until this process ends.
// With a socket name, it also listens there in the abstract namespace, as a
// neighbour that takes the address a holder of a mutex would use.
// It prints "ready" when all that is done and then serves until it is
// killed; the caller unmounts the mount point afterwards.
#define FUSE_USE_VERSION 31
#include <fcntl.h>
#include <fuse.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>

namespace {

const char* const kFile = "/mutex-shaped";
const char* mountPoint;
const char* socketName;
pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t never = PTHREAD_COND_INITIALIZER;
bool hung;
bool removed;

// Every request, once the file is set up, waits here for good.
void WaitIfHung() {
    pthread_mutex_lock(&lock);
    while (hung) pthread_cond_wait(&never, &lock);
    pthread_mutex_unlock(&lock);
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
    if (fi != nullptr || (path != nullptr && std::strcmp(path, kFile) == 0 && !removed)) {
        st->st_mode = S_IFREG | 0600;
        st->st_nlink = removed ? 0 : 1;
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
    if (!removed) fill(buffer, kFile + 1, nullptr, 0, fuse_fill_dir_flags{});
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

int Unlink(const char*) {
    WaitIfHung();
    removed = true;
    return 0;
}

void Fail(const char* what) {
    std::fprintf(stderr, "hung_fuse_neighbour: %s: %s\n", what, std::strerror(errno));
    std::fflush(stderr);
    _exit(2);
}

// The neighbour's side, run once the file system serves.
static void* ShapeLikeAHolder(void*) {
    char path[4096];
    std::snprintf(path, sizeof path, "%s%s", mountPoint, kFile);
    const int fd = open(path, O_RDWR);
    if (fd < 0) Fail("opening its file");
    const long page = sysconf(_SC_PAGESIZE);
    if (mmap(nullptr, static_cast<size_t>(page), PROT_NONE, MAP_SHARED, fd,
             static_cast<off_t>(fd + 1) * page) == MAP_FAILED) {
        Fail("mapping its file");
    }
    if (unlink(path) != 0) Fail("removing its file");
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
    pthread_mutex_lock(&lock);
    hung = true;
    pthread_mutex_unlock(&lock);
    std::printf("ready\n");
    std::fflush(stdout);
    return nullptr;
}

static void* Init(fuse_conn_info*, fuse_config* config) {
    config->hard_remove = 1;  // a removed open file reads " (deleted)"
    config->attr_timeout = 0; // every stat asks the file system
    config->entry_timeout = 0;
    pthread_t thread;
    if (pthread_create(&thread, nullptr, ShapeLikeAHolder, nullptr) != 0) Fail("starting a thread");
    pthread_detach(thread);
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
    operations.unlink = Unlink;
    operations.open = Open;
    operations.read = Read;
    operations.readdir = ReadDir;
    operations.init = Init;
    char foreground[] = "-f";
    char* fuseArgs[] = {argv[0], foreground, argv[1], nullptr};
    return fuse_main(3, fuseArgs, &operations, nullptr);
}
