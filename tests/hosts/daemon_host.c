/* SPDX-License-Identifier: MIT */
/* A daemon closes its standard descriptors and opens its data files, which
 * take their numbers; the library's lines must not land in them.  Each
 * case runs in a child: it closes standard output and standard error,
 * opens a data file on each, writes its own bytes, and then does what
 * makes the library speak: a thread with SIGALRM unblocked calls it
 * ("unblocked"), or a SIGALRM reaches that thread and ends the process
 * ("stray").  The child is this program run again (a fresh process, as a
 * sanitizer's runtime wants one to start threads in).  The parent checks
 * that each file holds the child's bytes alone, and, for a stray
 * SIGALRM, that the child ended as the library ends it.  Exits 0 when
 * every case holds. */
#define _GNU_SOURCE
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include "wakeq.h"
#include "host.h"

static const char own[] = "the daemon's own bytes\n";

static void never(void *arg)
{
    (void)arg;
}

static void *call_unblocked(void *stray)
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGALRM);
    pthread_sigmask(SIG_UNBLOCK, &set, NULL);
    thread_deletetimer(thread_settimer(1000, never, NULL));
    if (stray)
        raise(SIGALRM);
    return NULL;
}

/* Standard output and standard error on files of its own, then a thread
 * that calls the library with SIGALRM unblocked. */
static void daemon_child(const char *out, const char *err, int stray)
{
    close(STDOUT_FILENO);
    close(STDERR_FILENO);
    if (open(out, O_WRONLY | O_CREAT | O_TRUNC, 0600) != STDOUT_FILENO ||
        open(err, O_WRONLY | O_CREAT | O_TRUNC, 0600) != STDERR_FILENO)
        _exit(3);
    if (write(STDOUT_FILENO, own, strlen(own)) < 0 || write(STDERR_FILENO, own, strlen(own)) < 0)
        _exit(3);
    pthread_t t;
    pthread_create(&t, NULL, call_unblocked, stray ? &t : NULL);
    pthread_join(t, NULL);
    fflush(NULL);
    _exit(0);
}

static int holds_own_bytes_alone(const char *path)
{
    char got[4096];
    FILE *f = fopen(path, "r");
    size_t n = f ? fread(got, 1, sizeof got, f) : 0;
    if (f)
        fclose(f);
    if (n == strlen(own) && memcmp(got, own, n) == 0)
        return 1;
    fprintf(stderr, "daemon host: %s holds %zu bytes, not the daemon's own alone: %.*s\n", path, n, (int)n, got);
    return 0;
}

int main(int argc, char **argv)
{
    block_sigalrm();
    if (argc == 5 && strcmp(argv[1], "child") == 0)
        daemon_child(argv[2], argv[3], strcmp(argv[4], "stray") == 0);
    const char *tmp = getenv("TMPDIR");
    char dir[256];
    snprintf(dir, sizeof dir, "%s/wakeq-daemon-XXXXXX", tmp && *tmp ? tmp : "/tmp");
    if (!mkdtemp(dir))
        return 2;
    char out[300], err[300];
    snprintf(out, sizeof out, "%s/out", dir);
    snprintf(err, sizeof err, "%s/err", dir);
    int failed = 0;
    for (int stray = 0; stray <= 1; ++stray) {
        pid_t child = fork();
        if (child == 0) {
            execl("/proc/self/exe", argv[0], "child", out, err, stray ? "stray" : "unblocked", (char *)NULL);
            _exit(4);
        }
        int status = 0;
        waitpid(child, &status, 0);
        int ended_as_wanted = stray ? WIFEXITED(status) && WEXITSTATUS(status) == 1
                                    : WIFEXITED(status) && WEXITSTATUS(status) == 0;
        if (!ended_as_wanted) {
            fprintf(stderr, "daemon host (%s): the child ended with status %#x\n", stray ? "stray" : "unblocked",
                    status);
            failed = 1;
        }
        int out_clean = holds_own_bytes_alone(out), err_clean = holds_own_bytes_alone(err);
        failed |= !out_clean || !err_clean;
    }
    unlink(out);
    unlink(err);
    rmdir(dir);
    if (!failed)
        printf("daemon host: its data files hold its own bytes alone\n");
    return failed;
}
