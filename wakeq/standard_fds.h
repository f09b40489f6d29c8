// SPDX-License-Identifier: MIT
/*
 * Where the library's lines may go: private to wakeq.cpp, installed with
 * nothing.
 *
 * The library writes a few lines to standard output and standard error.
 * A daemon may close those descriptors and open its own files, which then
 * take their numbers; a line of the library's there would land in the
 * program's data.  So each line goes to its descriptor only while that
 * still names the file it named when the library was loaded, by device
 * and inode.  fstat() is async-signal-safe, so the handler of a stray
 * SIGALRM asks too.
 */
#ifndef WAKEQ_STANDARD_FDS_H
#define WAKEQ_STANDARD_FDS_H

#include "thread_safety.h"

#include <initializer_list>
#include <sys/stat.h>
#include <unistd.h>

namespace {

/* Standard output and standard error as they were at load; written once,
 * by the load-time initializer, before any thread of the library's. */
struct loaded_fd {
    bool open;
    dev_t dev;
    ino_t ino;
};
CONSTANT_INIT loaded_fd loaded_fds[STDERR_FILENO + 1]{};

void note_standard_fds()
{
    for (int fd : {STDOUT_FILENO, STDERR_FILENO}) {
        struct stat st;
        loaded_fds[fd] = fstat(fd, &st) == 0 ? loaded_fd{true, st.st_dev, st.st_ino} : loaded_fd{false, 0, 0};
    }
}

/* Whether `fd`, standard output or standard error, is still the one the
 * process had at load. */
bool still_as_loaded(int fd)
{
    struct stat st;
    return loaded_fds[fd].open && fstat(fd, &st) == 0 && st.st_dev == loaded_fds[fd].dev &&
           st.st_ino == loaded_fds[fd].ino;
}

} // namespace

#endif /* WAKEQ_STANDARD_FDS_H */
