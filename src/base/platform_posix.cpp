// SPDX-License-Identifier: GPL-2.0-or-later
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
#include <sys/xattr.h>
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

bool console_is_terminal()
{
    return isatty(1) == 1;
}

void console_end_line()
{
    if (console_last_byte != -1 && console_last_byte != '\n')
        console_write_all("\n", 1);
}

void console_write_now(const char* text)
{
    console_write_all(text, std::strlen(text));
}

const char* console_write_failure()
{
    return console_errno != 0 ? std::strerror(console_errno) : nullptr;
}

void console_keep_window()
{
    // A terminal's window belongs to the terminal, not to this program.
}

void console_error(const char* text)
{
    std::fputs(text, stderr);
}

// ---- Console input

const char* console_end_of_input_keys()
{
    return "Ctrl-D";
}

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

bool file_is_link(const char* path)
{
    struct stat st {};
    return lstat(path, &st) == 0 && S_ISLNK(st.st_mode);
}

// The rule for the path `p`, and for every link met on the way to what it
// names: a link's target is checked in turn, with the rest of the path after
// it, as the kernel follows it. `hops` bounds a chain as the kernel does.
static bool untrusted_on_the_way(const std::string& p, std::string* folder, int hops)
{
    // Each name on the way in turn: "a", "a/b", "a/b/c".
    for (size_t end = p.find_first_not_of('/'); end != std::string::npos && end < p.size();) {
        end = p.find('/', end);
        std::string name = p.substr(0, end);
        struct stat link {};
        if (lstat(name.c_str(), &link) == 0 && S_ISLNK(link.st_mode)) {
            size_t slash = name.find_last_of('/');
            std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : name.substr(0, slash);
            struct stat d {};
            if (stat(dir.c_str(), &d) == 0 && (d.st_mode & S_ISVTX) && (d.st_mode & S_IWOTH) &&
                link.st_uid != geteuid() && link.st_uid != d.st_uid) {
                *folder = dir;
                return true;
            }
            char target[4096];
            ssize_t n = readlink(name.c_str(), target, sizeof target);
            if (n <= 0 || n == static_cast<ssize_t>(sizeof target) || hops >= 40)
                return false;  // the kernel refuses such a chain itself
            std::string t(target, static_cast<size_t>(n));
            if (t[0] != '/' && slash != std::string::npos)
                t = name.substr(0, slash + 1) + t;
            return untrusted_on_the_way(t + (end == std::string::npos ? "" : p.substr(end)), folder, hops + 1);
        }
        if (end != std::string::npos)
            end = p.find_first_not_of('/', end);
    }
    return false;
}

bool file_untrusted_link(const char* path, std::string* folder)
{
    return untrusted_on_the_way(path, folder, 0);
}

std::string file_identity(const char* path)
{
    struct stat st {};
    if (stat(path, &st) != 0)
        return "";
    return std::to_string(static_cast<unsigned long long>(st.st_dev)) + ":" +
           std::to_string(static_cast<unsigned long long>(st.st_ino));
}

bool file_link_target_creatable(const char* path, std::string* why)
{
    std::string p = path;
    // Along the chain, as the kernel follows it, to the last name.
    for (int hops = 0; hops < 40; ++hops) {
        struct stat st {};
        if (lstat(p.c_str(), &st) != 0 || !S_ISLNK(st.st_mode))
            break;
        char target[4096];
        ssize_t n = readlink(p.c_str(), target, sizeof target);
        if (n <= 0 || n == static_cast<ssize_t>(sizeof target))
            return true;  // the create tells why
        std::string t(target, static_cast<size_t>(n));
        size_t slash = p.find_last_of('/');
        p = t[0] == '/' || slash == std::string::npos ? t : p.substr(0, slash + 1) + t;
    }
    if (p == path)
        return true;  // no link
    size_t slash = p.find_last_of('/');
    std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : p.substr(0, slash);
    if (access(folder.c_str(), W_OK | X_OK) == 0)
        return true;
    *why = std::string(std::strerror(errno)) + " (the link leads to " + p + ")";
    return false;
}

int file_standard_stream(const char* path)
{
    struct stat named {};
    if (stat(path, &named) != 0)
        return 0;
    for (int fd : {1, 2}) {
        struct stat st {};
        if (fstat(fd, &st) == 0 && st.st_dev == named.st_dev && st.st_ino == named.st_ino)
            return fd;
    }
    return 0;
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

std::FILE* file_open_existing(const char* path, bool wait, bool* no_reader)
{
    *no_reader = false;
    struct stat st {};
    // A FIFO's plain open waits, without a word, until something reads it.
    bool probe = !wait && stat(path, &st) == 0 && S_ISFIFO(st.st_mode);
    int fd = ::open(path, O_WRONLY | O_NOCTTY | O_CLOEXEC | (probe ? O_NONBLOCK : 0));
    if (fd < 0 && probe && errno == ENXIO) {
        *no_reader = true;
        return nullptr;
    }
    if (fd >= 0 && probe)
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return stream_for(fd, path, false);
}

std::FILE* file_open_or_create(const char* path)
{
    return stream_for(::open(path, O_WRONLY | O_CREAT | O_NOCTTY | O_CLOEXEC, 0666), path, false);
}

// An access list gives rights that no mode bits carry, and a new file may get
// one from its folder.
static bool has_access_list(int fd)
{
    return fgetxattr(fd, "system.posix_acl_access", nullptr, 0) >= 0;
}

bool file_take_place_of(std::FILE* temp, std::FILE* target)
{
    int t = fileno(temp), o = fileno(target);
    struct stat want {
    }, got{};
    if (fstat(o, &want) != 0 || want.st_nlink != 1 || has_access_list(o) || has_access_list(t) || fstat(t, &got) != 0)
        return false;
    // Owner first: a change of owner clears the set-id bits of the mode.
    if ((got.st_uid != want.st_uid || got.st_gid != want.st_gid) && fchown(t, want.st_uid, want.st_gid) != 0)
        return false;
    if (fchmod(t, want.st_mode & 07777) != 0 || fstat(t, &got) != 0)
        return false;
    return got.st_uid == want.st_uid && got.st_gid == want.st_gid && (got.st_mode & 07777) == (want.st_mode & 07777);
}

// Writes doc[from, to) at its own offset. A write that takes nothing fails
// as a full disk, its cause.
static bool write_at(int fd, const std::string& doc, size_t from, size_t to)
{
    while (from < to) {
        ssize_t n = pwrite(fd, doc.data() + from, to - from, static_cast<off_t>(from));
        if (n < 0 && errno == EINTR)
            continue;
        if (n == 0)
            errno = ENOSPC;
        if (n <= 0)
            return false;
        from += static_cast<size_t>(n);
    }
    return true;
}

bool file_write_over(std::FILE* f, const std::string& doc)
{
    int fd = fileno(f);
    struct stat st {};
    if (std::fflush(f) != 0 || fstat(fd, &st) != 0)
        return false;
    // A file removed since it was opened would take the document and vanish with it.
    if (st.st_nlink == 0) {
        errno = ENOENT;
        return false;
    }
    off_t size = static_cast<off_t>(doc.size());
    int e = size > 0 ? posix_fallocate(fd, 0, size) : 0;
    if (e == ENOSPC || e == EDQUOT || e == EFBIG || e == EIO) {
        // What the reservation added is taken back; the content is as it was.
        struct stat now {};
        if (fstat(fd, &now) == 0 && now.st_size > st.st_size)
            (void)!ftruncate(fd, st.st_size);
        errno = e;
        return false;
    }
    // A file system without reservations: what goes past the old end is
    // written first, so that a full disk shows before an old byte changes.
    size_t old_end = static_cast<size_t>(st.st_size);
    if (e != 0 && doc.size() > old_end && !write_at(fd, doc, old_end, doc.size())) {
        e = errno;
        (void)!ftruncate(fd, st.st_size);
        errno = e;
        return false;
    }
    size_t end = e != 0 && doc.size() > old_end ? old_end : doc.size();
    return write_at(fd, doc, 0, end) && ftruncate(fd, size) == 0 && fsync(fd) == 0;
}

bool file_sync(std::FILE* f)
{
    if (std::fflush(f) != 0 || std::ferror(f))
        return false;
    return fsync(fileno(f)) == 0 || errno == EINVAL || errno == ENOTSUP;
}

std::FILE* file_open_read(const char* path)
{
    return std::fopen(path, "rb");
}

std::string name_as_written(const std::string& name)
{
    return name;
}

void file_remove(const char* path)
{
    ::unlink(path);
}

bool file_replace(const char* from, const char* to, replaced_file* old)
{
    *old = old_file_untouched;  // a rename is done whole or not at all
    return std::rename(from, to) == 0;
}

std::string name_as_written(const char* name)
{
    return name;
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
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
        struct sigaction old {};
        sigaction(sig, nullptr, &old);
        // A signal ignored from the start (nohup, a background job) stays ignored.
        if (old.sa_handler != SIG_IGN)
            sigaction(sig, &sa, nullptr);
    }
}

bool interrupt_in_progress()
{
    return false;
}

void* interrupt_event()
{
    return nullptr;
}

void program_arguments(int*, char***)
{
    // The arguments are the bytes the shell gave: names as the system takes them.
}

const char* last_system_error()
{
    return std::strerror(errno);
}
