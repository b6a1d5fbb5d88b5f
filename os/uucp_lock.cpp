#include "os/uucp_lock.h"

#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace m7 {
namespace {

constexpr const char* kDefaultLockDirectory = "/run/lock";

bool fits(int n, std::size_t size) { return n > 0 && static_cast<std::size_t>(n) < size; }

// What a lock file says.
struct LockFileText {
    bool present = false;
    long pid = 0;  // 0: it names no pid
};

// Opened without following a link and without waiting (a FIFO planted
// under the lock's name must not hold the opener); only a regular file
// counts as naming a pid.
LockFileText read_lock_file(const char* path) {
    LockFileText text;
    int fd;
    do {
        fd = ::open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        text.present = errno != ENOENT;
        return text;
    }
    text.present = true;
    struct stat st {};
    char buffer[64] = {};
    ssize_t n = -1;
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        do {
            n = ::read(fd, buffer, sizeof buffer - 1);
        } while (n < 0 && errno == EINTR);
    }
    ::close(fd);
    if (n <= 0) return text;
    buffer[n] = '\0';
    // "      4242\n" as most programs write it; also without the padding.
    const char* p = buffer;
    while (*p == ' ' || *p == '\t') ++p;
    char* end = nullptr;
    errno = 0;
    const long pid = std::strtol(p, &end, 10);
    if (end != p && errno == 0 && pid > 0 && pid <= INT_MAX && (*end == '\0' || *end == '\n' || *end == ' '))
        text.pid = pid;
    return text;
}

bool alive(long pid) { return kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM; }

// The holder a lock file's text makes: none for no file, a dead pid or this
// process.
LockHolder holder_of(const LockFileText& text, const char* path) {
    LockHolder h;
    if (!text.present) return h;
    if (text.pid == 0) {
        h.named_nobody = true;
    } else if (text.pid != static_cast<long>(getpid()) && alive(text.pid)) {
        h.pid = text.pid;
        process_name(h.pid, h.name, sizeof h.name);
    }
    if (h.held()) std::snprintf(h.lock_file, sizeof h.lock_file, "%s", path);
    return h;
}

std::atomic<unsigned> g_temporary_files{0};

// The lock files this process holds now, so that one that ends without
// closing its ports (every run of the CLI ends with its link open) leaves
// none behind. A process killed leaves a stale one, which the next opener
// replaces.
class HeldLockFiles {
public:
    void add(const char* path) {
        pthread_mutex_lock(&lock_);
        for (auto& held : paths_)
            if (!held[0]) {
                std::snprintf(held, sizeof held, "%s", path);
                break;
            }
        pthread_mutex_unlock(&lock_);
    }
    void remove(const char* path) {
        pthread_mutex_lock(&lock_);
        for (auto& held : paths_)
            if (std::strcmp(held, path) == 0) {
                held[0] = '\0';
                break;
            }
        pthread_mutex_unlock(&lock_);
    }
    // At exit, and only those that still name this process (a child of a
    // fork has the parent's list, and none of them names the child). Not
    // waited for: a child forked while another thread held the list would
    // wait for ever; its files are stale then, as a killed process's.
    ~HeldLockFiles() {
        if (pthread_mutex_trylock(&lock_) != 0) return;
        for (auto& held : paths_)
            if (held[0] && read_lock_file(held).pid == static_cast<long>(getpid())) ::unlink(held);
        pthread_mutex_unlock(&lock_);
    }

private:
    pthread_mutex_t lock_ = PTHREAD_MUTEX_INITIALIZER;
    char paths_[32][sizeof UucpLock{}.path] = {};
};

HeldLockFiles g_held;

// Puts the written `temporary` in place as the lock file `path`.
LockFileTaken put_in_place(const char* temporary, const char* path, long self, LockHolder& holder) {
    // Twice at most: a lock file that goes away between the link and the
    // look at it is tried once more.
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (::link(temporary, path) == 0) return LockFileTaken::Yes;
        if (errno != EEXIST) return LockFileTaken::No;
        const LockFileText there = read_lock_file(path);
        if (!there.present) continue;
        holder = holder_of(there, path);
        if (holder.held()) return LockFileTaken::Held;
        if (there.pid == self) return LockFileTaken::No;  // kept by another part of this process: not ours to remove
        // Stale. A rename replaces it whole; in a sticky directory it fails
        // for another user's file, and the device is used without one.
        if (::rename(temporary, path) != 0) return LockFileTaken::No;
        // Another program may have replaced the same stale file at once.
        const LockFileText now = read_lock_file(path);
        if (now.pid == self) return LockFileTaken::Yes;
        holder = holder_of(now, path);
        return holder.held() ? LockFileTaken::Held : LockFileTaken::No;
    }
    return LockFileTaken::No;
}

}  // namespace

const char* lock_directory() {
    struct Directory {
        char path[200];
    };
    static const Directory directory = [] {
        Directory d{};
        const char* chosen = secure_getenv("MOLTERA7_LOCK_DIR");
        // A relative one would move with the working directory between an
        // opening and its close.
        if (!chosen || chosen[0] != '/' || !fits(std::snprintf(d.path, sizeof d.path, "%s", chosen), sizeof d.path))
            std::snprintf(d.path, sizeof d.path, "%s", kDefaultLockDirectory);
        return d;
    }();
    return directory.path;
}

bool lock_file_of(const char* device, char* path, std::size_t size) {
    char real[PATH_MAX];
    if (!device || !realpath(device, real)) return false;
    // Under /dev the whole rest names it (pts/4 is pts_4); elsewhere the
    // last part alone.
    const char* name = std::strncmp(real, "/dev/", 5) == 0 ? real + 5 : std::strrchr(real, '/') + 1;
    if (!*name) return false;
    const int n = std::snprintf(path, size, "%s/LCK..%s", lock_directory(), name);
    if (!fits(n, size)) return false;
    for (char* c = path + n - std::strlen(name); *c; ++c)
        if (*c == '/') *c = '_';
    return true;
}

void process_name(long pid, char* name, std::size_t size) {
    if (!name || size == 0) return;
    name[0] = '\0';
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%ld/comm", pid);
    if (std::FILE* comm = std::fopen(path, "re")) {
        if (std::fgets(name, static_cast<int>(size), comm)) name[std::strcspn(name, "\n")] = '\0';
        std::fclose(comm);
    }
}

LockHolder lock_file_holder(const char* device) {
    char path[sizeof UucpLock{}.path];
    if (!lock_file_of(device, path, sizeof path)) return {};
    return holder_of(read_lock_file(path), path);
}

void describe_holder(const LockHolder& h, char* text, std::size_t size) {
    if (h.pid > 0 && *h.name)
        std::snprintf(text, size, "locked by another program (pid %ld, %s)", h.pid, h.name);
    else if (h.pid > 0)
        std::snprintf(text, size, "locked by another program (pid %ld)", h.pid);
    else if (h.named_nobody)
        std::snprintf(text, size, "locked by another program (%s names no pid; remove it if nothing uses the device)",
                      h.lock_file);
    else
        std::snprintf(text, size, "locked by another program");
}

LockFileTaken take_lock_file(const char* device, UucpLock& lock, LockHolder& holder) {
    lock.path[0] = '\0';
    holder = LockHolder{};
    char path[sizeof lock.path];
    char temporary[sizeof lock.path];
    const long self = static_cast<long>(getpid());
    if (!lock_file_of(device, path, sizeof path) ||
        !fits(std::snprintf(temporary, sizeof temporary, "%s/LTMP.%ld.%u", lock_directory(), self,
                            g_temporary_files.fetch_add(1)),
              sizeof temporary))
        return LockFileTaken::No;
    const int fd = ::open(temporary, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) return LockFileTaken::No;  // no directory, or no right to write in it
    char text[16];
    const int n = std::snprintf(text, sizeof text, "%10ld\n", self);
    // Readable by every user whatever the umask: each must see who holds it.
    const bool written = fchmod(fd, 0644) == 0 && ::write(fd, text, static_cast<std::size_t>(n)) == n;
    ::close(fd);
    const LockFileTaken taken = written ? put_in_place(temporary, path, self, holder) : LockFileTaken::No;
    ::unlink(temporary);  // gone already when it replaced a stale one
    if (taken == LockFileTaken::Yes) {
        std::snprintf(lock.path, sizeof lock.path, "%s", path);
        g_held.add(lock.path);
    }
    return taken;
}

void release_lock_file(UucpLock& lock) {
    if (!lock.path[0]) return;
    g_held.remove(lock.path);
    if (read_lock_file(lock.path).pid == static_cast<long>(getpid())) ::unlink(lock.path);
    lock.path[0] = '\0';
}

}  // namespace m7
