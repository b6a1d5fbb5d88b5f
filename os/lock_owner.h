// Who holds the lock on a device: the library takes a flock on a port it
// opens, and /proc/locks names the process that took each lock; other
// serial programs keep a lock file instead (os/uucp_lock.h). Shared by the
// library's open (to say who holds a port it cannot have) and the CLI's
// port list (which opens nothing). Linux only.
#pragma once

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "os/uucp_lock.h"

namespace m7 {

// The pid of the process that holds a lock on the inode `st` describes, and
// its command name (at most name_size - 1 characters); 0 when no lock on it
// is listed, or the list cannot be read.
inline long lock_owner(const struct stat& st, char* name, std::size_t name_size) {
    if (name && name_size) name[0] = '\0';
    std::FILE* locks = std::fopen("/proc/locks", "re");
    if (!locks) return 0;
    long owner = 0;
    char line[256];
    while (owner == 0 && std::fgets(line, sizeof line, locks)) {
        // "1: FLOCK  ADVISORY  WRITE 1234 00:05:17 0 EOF": the device in hex, the inode in decimal.
        char kind[16], mode[16], access[16];
        long pid = 0;
        unsigned major_no = 0, minor_no = 0;
        unsigned long inode = 0;
        if (std::sscanf(line, "%*[^:]: %15s %15s %15s %ld %x:%x:%lu", kind, mode, access, &pid, &major_no,
                        &minor_no, &inode) == 7 &&
            pid > 0 && major_no == major(st.st_dev) && minor_no == minor(st.st_dev) && inode == st.st_ino)
            owner = pid;
    }
    std::fclose(locks);
    if (owner > 0) process_name(owner, name, name_size);
    return owner;
}

// Who holds `device` (`st` its inode) by either kind of lock: the flock
// first, else its lock file.
inline LockHolder device_holder(const char* device, const struct stat& st) {
    LockHolder h;
    h.pid = lock_owner(st, h.name, sizeof h.name);
    return h.pid > 0 ? h : lock_file_holder(device);
}

}  // namespace m7
