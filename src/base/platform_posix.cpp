// POSIX backend of the ground layer: the console's standard output and input, the files
// the program writes, and the process's signals and standard streams.
#include "base/console_input.h"
#include "base/console_output.h"
#include "base/files.h"
#include "base/process.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

// ---- Console output

constexpr size_t console_buffer_size = 65536;

static volatile sig_atomic_t console_last_byte = -1;  // -1: nothing written yet
static volatile sig_atomic_t console_errno = 0;       // of the first failed write

// Hands bytes to descriptor 1, all of them; after a failure nothing more.
// Safe in a signal handler.
static void console_write_all(const char* p, size_t n)
{
    while (n > 0 && console_errno == 0) {
        ssize_t r = ::write(1, p, n);
        if (r > 0) {
            console_last_byte = static_cast<unsigned char>(p[r - 1]);
            p += r;
            n -= static_cast<size_t>(r);
        } else if (r < 0 && errno == EINTR) {
            continue;
        } else if (r < 0 && errno == EAGAIN) {
            pollfd pf{1, POLLOUT, 0};  // a descriptor made non-blocking by another program
            poll(&pf, 1, -1);
        } else {
            console_errno = r < 0 ? errno : EIO;
        }
    }
}

static ssize_t console_cookie_write(void*, const char* buf, size_t n)
{
    // Bytes that could not be written count as handled: the failure is kept
    // and reported once, at the end.
    console_write_all(buf, n);
    return static_cast<ssize_t>(n);
}

void console_raw_output()
{
    // Standard output goes through console_cookie_write, which sees every
    // byte that reaches the console: the line start and the first failure are
    // then known for certain, also in a signal handler. Bytes are held until
    // the next flush (before each wait) and written in one call.
    cookie_io_functions_t io{nullptr, console_cookie_write, nullptr, nullptr};
    if (std::FILE* f = fopencookie(nullptr, "w", io)) {
        std::fflush(stdout);
        stdout = f;
    }
    std::setvbuf(stdout, nullptr, _IOFBF, console_buffer_size);
}

void console_flush()
{
    std::fflush(stdout);
}

void console_end_line()
{
    if (console_last_byte != -1 && console_last_byte != '\n')
        console_write_all("\n", 1);
}

const char* console_write_failure()
{
    return console_errno != 0 ? std::strerror(console_errno) : nullptr;
}

// ---- Console input

int console_getc(std::FILE* in)
{
    return std::getc(in);
}

void console_ungetc(int c, std::FILE* in)
{
    std::ungetc(c, in);
}

// ---- Files

bool file_kind_of(const char* path, file_kind* kind)
{
    struct stat st {};
    if (stat(path, &st) != 0) {
        if (errno != ENOENT)
            return false;
        *kind = file_absent;
        return true;
    }
    *kind = S_ISREG(st.st_mode) ? file_regular : S_ISDIR(st.st_mode) ? file_directory : file_special;
    return true;
}

std::string file_link_target(const std::string& path)
{
    std::string p = path;
    for (int hops = 0; hops < 40; ++hops) {
        struct stat st {};
        if (lstat(p.c_str(), &st) != 0 || !S_ISLNK(st.st_mode))
            return p;
        char target[4096];
        ssize_t n = readlink(p.c_str(), target, sizeof target);
        if (n <= 0 || n == static_cast<ssize_t>(sizeof target))
            return p;
        std::string t(target, static_cast<size_t>(n));
        size_t slash = p.rfind('/');
        if (t[0] != '/' && slash != std::string::npos)
            t = p.substr(0, slash + 1) + t;
        p = t;
    }
    return p;
}

// A stream on a descriptor just opened for `path`; when none can be had the
// descriptor is closed (and a file just created removed), errno kept.
static std::FILE* stream_for(int fd, const char* path, bool created)
{
    if (fd < 0)
        return nullptr;
    std::FILE* f = fdopen(fd, "wb");
    if (!f) {
        int e = errno;
        ::close(fd);
        if (created)
            ::unlink(path);
        errno = e;
    }
    return f;
}

std::FILE* file_create_new(const char* path, bool* taken)
{
    int fd = ::open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOCTTY | O_CLOEXEC, 0666);
    *taken = fd < 0 && errno == EEXIST;
    return stream_for(fd, path, true);
}

std::FILE* file_open_existing(const char* path)
{
    return stream_for(::open(path, O_WRONLY | O_NOCTTY | O_CLOEXEC), path, false);
}

std::FILE* file_open_read(const char* path)
{
    return std::fopen(path, "rb");
}

void file_remove(const char* path)
{
    ::unlink(path);
}

bool file_replace(const char* from, const char* to)
{
    return std::rename(from, to) == 0;
}

// ---- Process

void open_missing_standard_streams()
{
    for (int fd = 0; fd <= 2; ++fd) {
        if (fcntl(fd, F_GETFD) != -1 || errno != EBADF)
            continue;
        // The lowest free descriptor: this one, as those below it are open.
        int n = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
        if (n >= 0 && n != fd) {
            dup2(n, fd);
            ::close(n);
        }
    }
}

void ignore_broken_pipe()
{
    std::signal(SIGPIPE, SIG_IGN);
}

static void (*interrupt_cleanup)();

static void on_interrupt(int sig)
{
    interrupt_cleanup();
    // Ended as the signal ends a program that does not catch it.
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigaction(sig, &dfl, nullptr);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, sig);
    sigprocmask(SIG_UNBLOCK, &only, nullptr);
    raise(sig);
    _exit(128 + sig);
}

void catch_interrupts(void (*cleanup)())
{
    interrupt_cleanup = cleanup;
    struct sigaction sa {};
    sa.sa_handler = on_interrupt;
    sigfillset(&sa.sa_mask);  // one cleanup at a time
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
        struct sigaction old {};
        sigaction(sig, nullptr, &old);
        // A signal ignored from the start (nohup, a background job) stays ignored.
        if (old.sa_handler != SIG_IGN)
            sigaction(sig, &sa, nullptr);
    }
}

void program_arguments(int*, char***)
{
    // The arguments are the bytes the shell gave: names as the system takes them.
}

const char* last_system_error()
{
    return std::strerror(errno);
}
