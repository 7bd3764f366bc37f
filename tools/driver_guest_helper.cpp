// SPDX-License-Identifier: GPL-2.0-or-later
// The calls the driver test's guest needs and busybox lacks, linked statically
// into its initramfs:
//
//   driver_guest_helper wait PATH MS      status 0 once PATH exists, 1 after MS
//   driver_guest_helper low-latency PORT  prints 1 or 0: the driver's
//                                         ASYNC_LOW_LATENCY flag of PORT
//   driver_guest_helper time FILE CMD...  runs CMD, then writes its wall time
//                                         in ms to FILE; CMD's exit status
//   driver_guest_helper as UID GID CMD... runs CMD as that user and group,
//                                         with no other groups
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <grp.h>
#include <linux/serial.h>
#include <poll.h>
#include <string>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

static long now_ms()
{
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec * 1000 + t.tv_nsec / 1000000;
}

// A device node appears when its driver has bound the device: the watch on its
// folder tells at once, without polling.
static int wait_for_path(const char* path, long ms)
{
    std::string p = path;
    std::string dir = p.substr(0, p.rfind('/') + 1);
    int in = inotify_init1(IN_CLOEXEC);
    if (in < 0 || inotify_add_watch(in, dir.c_str(), IN_CREATE | IN_MOVED_TO | IN_ATTRIB) < 0) {
        std::perror(dir.c_str());
        return 1;
    }
    long deadline = now_ms() + ms;
    struct stat st {};
    while (stat(path, &st) != 0) {
        long left = deadline - now_ms();
        pollfd pf{in, POLLIN, 0};
        if (left <= 0 || poll(&pf, 1, static_cast<int>(left)) <= 0) {
            std::fprintf(stderr, "%s: not there after %ld ms\n", path, ms);
            return 1;
        }
        char events[4096];
        if (read(in, events, sizeof events) < 0 && errno != EINTR)
            return 1;
    }
    close(in);
    return 0;
}

static int print_low_latency(const char* port)
{
    // O_NONBLOCK: no wait for a carrier on a port whose CLOCAL is off.
    int fd = open(port, O_RDWR | O_NOCTTY | O_NONBLOCK);
    serial_struct ss{};
    if (fd < 0 || ioctl(fd, TIOCGSERIAL, &ss) != 0) {
        std::perror(port);
        return 1;
    }
    std::printf("%d\n", (ss.flags & ASYNC_LOW_LATENCY) ? 1 : 0);
    close(fd);
    return 0;
}

static int time_command(const char* file, char** argv)
{
    long start = now_ms();
    pid_t pid = fork();
    if (pid == 0) {
        execvp(argv[0], argv);
        std::perror(argv[0]);
        _exit(127);
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    long elapsed = now_ms() - start;
    if (std::FILE* f = std::fopen(file, "w")) {
        std::fprintf(f, "%ld\n", elapsed);
        std::fclose(f);
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

static int run_as(const char* uid, const char* gid, char** argv)
{
    if (setgroups(0, nullptr) != 0 || setgid(static_cast<gid_t>(std::atol(gid))) != 0 ||
        setuid(static_cast<uid_t>(std::atol(uid))) != 0) {
        std::perror("giving up root");
        return 126;
    }
    execvp(argv[0], argv);
    std::perror(argv[0]);
    return 127;
}

int main(int argc, char** argv)
{
    if (argc == 4 && std::strcmp(argv[1], "wait") == 0)
        return wait_for_path(argv[2], std::atol(argv[3]));
    if (argc == 3 && std::strcmp(argv[1], "low-latency") == 0)
        return print_low_latency(argv[2]);
    if (argc >= 4 && std::strcmp(argv[1], "time") == 0)
        return time_command(argv[2], argv + 3);
    if (argc >= 5 && std::strcmp(argv[1], "as") == 0)
        return run_as(argv[2], argv[3], argv + 4);
    std::fprintf(stderr,
                 "usage: driver_guest_helper wait PATH MS | low-latency PORT | time FILE CMD [ARG...] | as UID "
                 "GID CMD [ARG...]\n");
    return 2;
}
