// UUCP lock files: the way serial programs on Linux (terminal programs, modem
// dialers) tell each other that a device is in use. A program that uses
// /dev/ttyUSB0 keeps /run/lock/LCK..ttyUSB0 holding its pid in ASCII; most of
// them take no flock, so a port they hold would otherwise look free.
//
// The name comes from the device the path resolves to, after /dev/, with
// every further '/' made '_': a /dev/serial/by-id link and the ttyUSB0 it
// points at share one lock, and /dev/pts/4 is LCK..pts_4.
//
// A lock file whose pid is gone is stale and counts for nothing. One that
// names no pid at all (empty, or not a number) is taken as held: it may be a
// lock another program is just writing, and the file is named so that the
// user can remove it. This process's own pid counts as no other holder.
//
// Shared by the library's open and the CLI's port list. Linux only.
#pragma once

#include <cstddef>

namespace m7 {

// Where lock files are: MOLTERA7_LOCK_DIR when it is an absolute path, for
// tests, which must never write into the machine's directory; else
// /run/lock. Read once, through secure_getenv, so a program that runs
// setuid, setgid or with file capabilities never takes it from its caller.
const char* lock_directory();

// The lock file of the device `device` resolves to, in lock_directory().
// False when the path resolves to nothing or the name does not fit.
bool lock_file_of(const char* device, char* path, std::size_t size);

// Who holds a device: a process (pid, and its command name when /proc
// tells), or a lock file that names none.
struct LockHolder {
    long pid = 0;
    char name[32] = {};
    bool named_nobody = false;  // a lock file without a pid in it
    char lock_file[256] = {};   // the file, when a lock file says so
    bool held() const { return pid > 0 || named_nobody; }
};

// The command name of process `pid` (at most size - 1 characters); "" when
// /proc does not tell.
void process_name(long pid, char* name, std::size_t size);

// The holder, other than this process, that the lock file of `device` names.
LockHolder lock_file_holder(const char* device);

// "locked by another program (pid 4242, minicom)", or with what is known of
// the holder, into `text`.
void describe_holder(const LockHolder& holder, char* text, std::size_t size);

// A lock file this process took for a device it holds open.
struct UucpLock {
    char path[256] = {};  // "" when none is held
};

enum class LockFileTaken {
    Yes,  // held until release_lock_file
    No,   // none could be made here (no directory, no right to it), or this
          // process keeps one already: the device is used without
    Held  // another program holds the device: `holder` says which
};

// Takes the lock file of `device`: made under a name of its own and linked
// into place, so nobody ever reads it half written; a stale one is
// replaced in one rename, so there is no moment without a lock file.
LockFileTaken take_lock_file(const char* device, UucpLock& lock, LockHolder& holder);

// Removes the lock file, if it still names this process. Never one that
// names another.
void release_lock_file(UucpLock& lock);

}  // namespace m7
