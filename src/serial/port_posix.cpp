// SPDX-License-Identifier: GPL-2.0-or-later
// POSIX backend of the port: termios, with exclusive access taken the way a
// Windows port opened with share mode 0 gives it.
#include "serial/port.h"
#include "serial/port_diagnostics.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <grp.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <unistd.h>
#if defined(__linux__)
#include <linux/serial.h>
#endif

const port_handle port_invalid_handle = -1;

// The port whose driver this program switched to low latency, or -1. The flag
// belongs to the port, not to this program: on a USB adapter it sets the
// adapter's latency timer, which would otherwise stay at 1 ms for every later
// program. Read by the interrupt cleanup too.
static volatile std::sig_atomic_t low_latency_asked_on = -1;

// The receive trigger this program lowered, to be put back when the port
// closes. Like the flag above it belongs to the UART, not to this program, and
// the interrupt cleanup closes the port from a signal handler: so what putting
// it back takes is here, in fixed buffers filled before trigger_lowered_on
// names the port, and is written with open(), write() and close() alone.
static char trigger_file[4200];
static char trigger_found[8];  // the value as read, with a line end
static volatile std::sig_atomic_t trigger_found_size;
static volatile std::sig_atomic_t trigger_lowered_on = -1;
static std::string trigger_notice;

static_assert(sizeof(termios) <= sizeof(line_settings::native), "termios must fit the settings record");

static int map_open_errno(int e);
static int last_open_error = 0;
static char last_open_reason[160];

// The system's words for errno `e`, with its number: "No such device (errno 19)".
static void describe_error(int e, char* out, size_t size)
{
    std::snprintf(out, size, "%s (errno %d)", std::strerror(e), e);
}

static void note_open_failure(int e)
{
    last_open_error = map_open_errno(e);
    describe_error(e, last_open_reason, sizeof last_open_reason);
}

static int map_open_errno(int e)
{
    switch (e) {
    case ENOENT:
    case ENXIO:  // a device node whose device is gone
        return port_error_file_not_found;
    case EMFILE:
    case ENFILE: return port_error_too_many_open_files;
    case EACCES:
    case EPERM: return port_error_access_denied;
    case EBUSY:
    case EWOULDBLOCK: return port_error_sharing_violation;
    default: return port_error_other;
    }
}

static void lower_receive_trigger(int fd, const char* path, const char* root);

void port_device_path(const char* name, char* path, int size)
{
    std::snprintf(path, static_cast<size_t>(size), std::strchr(name, '/') ? "%s" : "/dev/%s", name);
}

port_handle port_open(const char* path, const char* root)
{
    // O_NONBLOCK at the open: a port whose CLOCAL is not set yet would
    // otherwise wait for a carrier that a unit never raises. It stays on: a
    // read after poll() found input must not wait when another process that
    // reads the device took that input first, and a read that finds nothing
    // waits in poll() again. (VMIN 0 instead would make "nothing" look like a
    // hang-up.)
    int fd = ::open(path, O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        note_open_failure(errno);
        return port_invalid_handle;
    }
    // TIOCEXCL refuses later opens of the terminal, but not to root; the
    // flock refuses a second copy of this program whoever runs it. Either
    // alone leaves a gap, so both are taken. A device that is no terminal
    // refuses TIOCEXCL, which is no reason to refuse the device.
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        note_open_failure(errno);
        ::close(fd);
        return port_invalid_handle;
    }
    ioctl(fd, TIOCEXCL);
#if defined(TIOCGSERIAL) && defined(ASYNC_LOW_LATENCY)
    // Many USB adapters hold received bytes up to 16 ms before passing them
    // on; with a short reply after every frame that would set the pace. Ask
    // the driver to pass them on at once. Most devices (pseudo-terminals,
    // many drivers) refuse the request, and they are used as they are.
    // A flag found set was set by someone else and stays as it is.
    serial_struct ss{};
    if (ioctl(fd, TIOCGSERIAL, &ss) == 0 && !(ss.flags & ASYNC_LOW_LATENCY)) {
        ss.flags |= ASYNC_LOW_LATENCY;
        if (ioctl(fd, TIOCSSERIAL, &ss) == 0)
            low_latency_asked_on = fd;
    }
#endif
    lower_receive_trigger(fd, path, root);
    return fd;
}

std::string port_receive_trigger_notice()
{
    return trigger_notice;
}

int port_last_open_error()
{
    return last_open_error;
}

const char* port_last_open_reason()
{
    return last_open_reason;
}

// The termios speed of a line rate; false for a rate it does not know.
static bool speed_for(unsigned baud, speed_t* speed)
{
    switch (baud) {
    case 1200: *speed = B1200; return true;
    case 2400: *speed = B2400; return true;
    case 4800: *speed = B4800; return true;
    case 9600: *speed = B9600; return true;
    case 19200: *speed = B19200; return true;
    case 38400: *speed = B38400; return true;
    case 57600: *speed = B57600; return true;
    case 115200: *speed = B115200; return true;
    default: return false;
    }
}

static unsigned baud_for(speed_t s)
{
    switch (s) {
    case B1200: return 1200;
    case B2400: return 2400;
    case B4800: return 4800;
    case B19200: return 19200;
    case B38400: return 38400;
    case B57600: return 57600;
    case B115200: return 115200;
    default: return 9600;
    }
}

// The errno of the last failed tcgetattr or tcsetattr.
static int settings_errno = 0;

bool port_get_settings(port_handle h, line_settings* s)
{
    termios t{};
    if (tcgetattr(static_cast<int>(h), &t) != 0) {
        settings_errno = errno;
        return false;
    }
    std::memcpy(s->native, &t, sizeof t);
    s->baud_rate = baud_for(cfgetospeed(&t));
    switch (t.c_cflag & CSIZE) {
    case CS5: s->data_bits = 5; break;
    case CS6: s->data_bits = 6; break;
    case CS7: s->data_bits = 7; break;
    default: s->data_bits = 8; break;
    }
    s->parity = (t.c_cflag & PARENB) != 0;
    s->stop_bits = (t.c_cflag & CSTOPB) ? 2 : 1;
    s->xon_xoff_output = (t.c_iflag & IXON) != 0;
    s->xon_xoff_input = (t.c_iflag & IXOFF) != 0;
    std::snprintf(s->holds_back, sizeof s->holds_back, "%s",
                  (t.c_cflag & CRTSCTS) ? "hardware flow control (CRTSCTS)" : "");
    s->raw = !(t.c_iflag & (IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IUCLC | INPCK)) &&
             !(t.c_oflag & OPOST) && !(t.c_lflag & (ECHO | ECHONL | ICANON | ISIG | IEXTEN)) && (t.c_cflag & CREAD);
    return true;
}

bool port_set_settings(port_handle h, const line_settings* s)
{
    speed_t speed = B0;
    if (!speed_for(s->baud_rate, &speed))
        return false;
    termios t{};
    std::memcpy(&t, s->native, sizeof t);
    // Raw: a Windows port hands every byte over as it is, so no echo, no
    // line editing, no CR/LF or case translation and no signal characters
    // here, whatever an earlier program left on the port.
    t.c_iflag &= ~(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IUCLC | IXANY | INPCK);
    t.c_oflag &= ~OPOST;
    t.c_lflag &= ~(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
    t.c_cflag |= CREAD | CLOCAL;
    // Hardware flow control left on by an earlier program would hold every
    // write back on a cable that does not carry CTS.
    t.c_cflag &= ~CRTSCTS;
    t.c_cflag &= ~(CSIZE | PARENB | CSTOPB);
    t.c_cflag |= s->data_bits == 5 ? CS5 : s->data_bits == 6 ? CS6 : s->data_bits == 7 ? CS7 : CS8;
    if (s->parity)
        t.c_cflag |= PARENB;
    if (s->stop_bits == 2)
        t.c_cflag |= CSTOPB;
    t.c_iflag = s->xon_xoff_output ? (t.c_iflag | IXON) : (t.c_iflag & ~IXON);
    t.c_iflag = s->xon_xoff_input ? (t.c_iflag | IXOFF) : (t.c_iflag & ~IXOFF);
    // With no time-outs a Windows read waits until its bytes have come.
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
    cfsetispeed(&t, speed);
    cfsetospeed(&t, speed);
    if (tcsetattr(static_cast<int>(h), TCSANOW, &t) == 0)
        return true;
    settings_errno = errno;
    return false;
}

void port_raise_dtr(port_handle h)
{
    int bits = TIOCM_DTR;
    ioctl(static_cast<int>(h), TIOCMBIS, &bits);
}

int port_read(port_handle h, void* buf, int n)
{
    auto* p = static_cast<unsigned char*>(buf);
    int got = 0;
    while (got < n) {
        int r = port_read_some(h, p + got, n - got, -1);
        if (r <= 0)
            break;  // a hang-up or a failure
        got += r;
    }
    return got;
}

static bool input_taken = false;

int port_read_some(port_handle h, void* buf, int n, int ms)
{
    if (h == port_invalid_handle)
        return -1;
    int fd = static_cast<int>(h);
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms < 0 ? 0 : ms);
    for (;;) {
        int wait = -1;
        if (ms >= 0)
            wait = static_cast<int>(std::max<long long>(
                0, std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now())
                       .count()));
        pollfd pf{fd, POLLIN, 0};
        int pr = poll(&pf, 1, wait);
        if (pr < 0 && errno == EINTR)
            continue;
        if (pr < 0)
            return -1;
        if (pr == 0)
            return 0;
        // POLLHUP or POLLERR: the read below says which, and returns 0 or fails.
        ssize_t r = ::read(fd, buf, static_cast<size_t>(n));
        if (r > 0)
            return static_cast<int>(r);
        if (r < 0 && errno == EINTR)
            continue;
        if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            // poll() saw input and it is gone: another reader took it.
            input_taken = true;
            continue;
        }
        return -1;
    }
}

bool port_input_taken()
{
    bool taken = input_taken;
    input_taken = false;
    return taken;
}

void port_discard_input(port_handle h)
{
    tcflush(static_cast<int>(h), TCIFLUSH);
}

static char last_write_reason[160];

bool port_write(port_handle h, const void* buf, int n)
{
    if (h == port_invalid_handle) {
        std::snprintf(last_write_reason, sizeof last_write_reason, "the port is not open");
        return false;
    }
    auto* p = static_cast<const unsigned char*>(buf);
    int done = 0;
    while (done < n) {
        ssize_t r = ::write(static_cast<int>(h), p + done, static_cast<size_t>(n - done));
        if (r > 0) {
            done += static_cast<int>(r);
        } else if (r < 0 && errno == EINTR) {
            continue;
        } else if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            // The driver's output buffer is full (the descriptor does not wait).
            pollfd pf{static_cast<int>(h), POLLOUT, 0};
            if (poll(&pf, 1, -1) < 0 && errno != EINTR) {
                describe_error(errno, last_write_reason, sizeof last_write_reason);
                return false;
            }
        } else {
            int e = errno;
            if (r == 0)
                std::snprintf(last_write_reason, sizeof last_write_reason, "the driver took %d of %d bytes", done, n);
            else
                describe_error(e, last_write_reason, sizeof last_write_reason);
            return false;
        }
    }
    return true;
}

const char* port_last_write_reason()
{
    return last_write_reason;
}

void port_close(port_handle h)
{
    if (h == port_invalid_handle)
        return;
    // The exclusive flag belongs to the terminal, not to this descriptor: while
    // another descriptor keeps the terminal open it would outlive the close and
    // refuse this program's own reopen.
    ioctl(static_cast<int>(h), TIOCNXCL);
#if defined(TIOCGSERIAL) && defined(ASYNC_LOW_LATENCY)
    // The driver's flag put back as this program found it: a USB adapter's
    // latency timer then reads what it read before the run.
    if (h == low_latency_asked_on) {
        serial_struct ss{};
        if (ioctl(static_cast<int>(h), TIOCGSERIAL, &ss) == 0) {
            ss.flags &= ~ASYNC_LOW_LATENCY;
            ioctl(static_cast<int>(h), TIOCSSERIAL, &ss);
        }
        low_latency_asked_on = -1;
    }
#endif
    if (h == trigger_lowered_on) {
        int w = ::open(trigger_file, O_WRONLY | O_TRUNC | O_CLOEXEC);
        if (w >= 0) {
            [[maybe_unused]] ssize_t r = ::write(w, trigger_found, static_cast<size_t>(trigger_found_size));
            ::close(w);
        }
        trigger_lowered_on = -1;
    }
    ::close(static_cast<int>(h));
}

void port_sleep_ms(int ms)
{
    timespec ts{ms / 1000, (ms % 1000) * 1000000L};
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

// ---- Advice after a failed open

// The text of a sysfs attribute below `root`, less its line end; empty when
// it cannot be read.
static std::string sysfs_text(const std::string& file)
{
    std::string text;
    if (std::FILE* f = std::fopen(file.c_str(), "r")) {
        char buf[256] = "";
        if (std::fgets(buf, sizeof buf, f))
            text.assign(buf, std::strcspn(buf, "\n"));
        std::fclose(f);
    }
    return text;
}

static std::vector<std::string> names_in(const std::string& dir)
{
    std::vector<std::string> names;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d))
            if (e->d_name[0] != '.')
                names.push_back(e->d_name);
        closedir(d);
    }
    std::sort(names.begin(), names.end());
    return names;
}

std::vector<std::string> port_list_serial_ports(const char* root)
{
    std::string r = root;
    std::vector<std::string> ports;
    std::vector<std::string> named;  // devices a by-id link already names
    for (const auto& n : names_in(r + "/dev/serial/by-id")) {
        std::string link = "/dev/serial/by-id/" + n;
        struct stat st;
        if (stat((r + link).c_str(), &st) != 0)
            continue;  // a link left behind by an adapter that is gone
        char target[4096];
        ssize_t len = readlink((r + link).c_str(), target, sizeof target - 1);
        std::string device;
        if (len > 0) {
            target[len] = 0;
            const char* slash = std::strrchr(target, '/');
            device = slash ? slash + 1 : target;
            named.push_back(device);
        }
        ports.push_back(device.empty() ? link : link + " (" + device + ")");
    }
    for (const auto& n : names_in(r + "/sys/class/tty")) {
        bool adapter = n.rfind("ttyUSB", 0) == 0 || n.rfind("ttyACM", 0) == 0;
        // The kernel makes ttyS nodes for more UARTs than a PC has; those
        // with nothing behind them have type 0 (and no type: no UART known).
        std::string type = n.rfind("ttyS", 0) == 0 ? sysfs_text(r + "/sys/class/tty/" + n + "/type") : "";
        bool uart = !type.empty() && type != "0";
        if ((adapter || uart) && std::find(named.begin(), named.end(), n) == named.end())
            ports.push_back("/dev/" + n);
    }
    return ports;
}

// The holders of `path`, as a list ends it: ", open in PID (NAME)".
static std::string holders_text(const std::vector<std::string>& holders)
{
    if (holders.empty())
        return ", open in no other process";
    std::string who;
    for (const auto& h : holders)
        who += (who.empty() ? "" : ", ") + h;
    return ", open in process" + std::string(holders.size() > 1 ? "es " : " ") + who;
}

static std::vector<std::string> holders_of(const char* path, bool far_end_too);

// What sysfs tells of the tty `name` below `root`: the USB device above it
// (maker, product and their IDs) and the driver that serves it.
static std::string sysfs_description(const std::string& root, const std::string& name)
{
    std::string text;
    std::error_code e;
    std::filesystem::path dev = std::filesystem::canonical(root + "/sys/class/tty/" + name + "/device", e);
    if (e)
        return text;
    for (std::filesystem::path d = dev; d.has_relative_path() && d != d.parent_path(); d = d.parent_path()) {
        std::string vendor = sysfs_text(d.string() + "/idVendor");
        std::string product = sysfs_text(d.string() + "/idProduct");
        if (vendor.empty() || product.empty())
            continue;
        std::string words = sysfs_text(d.string() + "/manufacturer");
        std::string model = sysfs_text(d.string() + "/product");
        if (!model.empty())
            words += (words.empty() ? "" : " ") + model;
        text = (words.empty() ? "" : ", " + words) + ", USB " + vendor + ":" + product;
        break;
    }
    // The driver of the nearest device that has one; the kernel's own
    // serial core (bus serial-base: "port", "ctrl") tells the user nothing.
    for (std::filesystem::path d = dev; d.has_relative_path() && d != d.parent_path(); d = d.parent_path()) {
        std::filesystem::path driver = std::filesystem::canonical(d / "driver", e);
        if (!e && driver.parent_path().parent_path().filename() != "serial-base") {
            text += ", driver " + driver.filename().string();
            break;
        }
    }
    return text;
}

std::vector<std::string> port_describe_serial_ports(const char* root)
{
    std::string r = root;
    std::vector<std::string> lines;
    for (const auto& entry : port_list_serial_ports(root)) {
        // "/dev/serial/by-id/NAME (ttyUSB0)" or "/dev/ttyS1"
        size_t open = entry.find(" (");
        std::string device =
            open == std::string::npos ? entry : "/dev/" + entry.substr(open + 2, entry.size() - open - 3);
        std::string line = device;
        if (open != std::string::npos)
            line += " (" + entry.substr(0, open) + ")";
        line += ":";
        std::string about =
            sysfs_description(r, device.substr(5)) + holders_text(holders_of((r + device).c_str(), true));
        lines.push_back(line + about.substr(1));
    }
    return lines;
}

std::string port_relative_path_note(const char* name)
{
    if (name[0] == '/' || !std::strchr(name, '/'))
        return "";
    std::error_code e;
    std::string here = std::filesystem::current_path(e).string();
    return std::string(", taken relative to the current folder") + (e ? "" : " " + here) +
           "; a device is named by its whole path: /dev/" + name;
}

// Whether process `pid` holds the master of the pseudo-terminal whose
// slave is /dev/pts/`index`: the far end of the line (the simulated unit, a
// terminal emulator), not another reader of it.
static bool holds_pty_master(const std::string& pid, const std::string& index)
{
    std::string fds = "/proc/" + pid + "/fd";
    for (const auto& fd : names_in(fds)) {
        char target[64];
        ssize_t n = readlink((fds + "/" + fd).c_str(), target, sizeof target - 1);
        if (n <= 0)
            continue;
        target[n] = 0;
        if (std::strcmp(target, "/dev/ptmx") != 0 && std::strcmp(target, "/dev/pts/ptmx") != 0)
            continue;
        if (std::FILE* f = std::fopen(("/proc/" + pid + "/fdinfo/" + fd).c_str(), "r")) {
            char line[128];
            bool same = false;
            while (!same && std::fgets(line, sizeof line, f))
                same = std::strncmp(line, "tty-index:", 10) == 0 && std::stol(line + 10) == std::stol(index);
            std::fclose(f);
            if (same)
                return true;
        }
    }
    return false;
}

// "pid (name)" of each process other than this one that has `path` open;
// with `far_end_too` false, for a pseudo-terminal, not one that holds its
// master.
static std::vector<std::string> holders_of(const char* path, bool far_end_too)
{
    std::vector<std::string> holders;
    struct stat want;
    if (stat(path, &want) != 0)
        return holders;
    char real[4096];
    std::string pts_index;
    if (!far_end_too && realpath(path, real) && std::strncmp(real, "/dev/pts/", 9) == 0 &&
        std::strspn(real + 9, "0123456789") == std::strlen(real + 9) && real[9])
        pts_index = real + 9;
    for (const auto& pid : names_in("/proc")) {
        if (pid.find_first_not_of("0123456789") != std::string::npos || std::stol(pid) == getpid())
            continue;
        if (!pts_index.empty() && holds_pty_master(pid, pts_index))
            continue;
        std::string fds = "/proc/" + pid + "/fd";
        for (const auto& fd : names_in(fds)) {
            struct stat got;
            if (stat((fds + "/" + fd).c_str(), &got) == 0 && S_ISCHR(got.st_mode) && got.st_rdev == want.st_rdev) {
                std::string comm;
                if (std::FILE* f = std::fopen(("/proc/" + pid + "/comm").c_str(), "r")) {
                    char buf[64] = "";
                    if (std::fgets(buf, sizeof buf, f))
                        comm = std::string(buf, std::strcspn(buf, "\n"));
                    std::fclose(f);
                }
                holders.push_back(pid + " (" + comm + ")");
                break;
            }
        }
    }
    return holders;
}

std::string port_open_advice(const char*, const char* path, int code)
{
    struct stat st;
    switch (code) {
    case port_error_access_denied: {
        if (stat(path, &st) != 0)
            return "";
        // Joining the group helps only where the group may read and write.
        bool group_may = (st.st_mode & (S_IRGRP | S_IWGRP)) == (S_IRGRP | S_IWGRP);
        if (st.st_gid != 0 && group_may) {
            const group* g = getgrgid(st.st_gid);
            std::string name = g ? g->gr_name : std::to_string(st.st_gid);
            return std::string(path) + " belongs to group " + name + "; to use it, join that group: sudo usermod -aG " +
                   name + " $USER, then log in again.";
        }
        return std::string(path) + " is open to its owner" + (group_may ? " and group root" : "") + " only (mode " +
               std::to_string((st.st_mode >> 6) & 7) + std::to_string((st.st_mode >> 3) & 7) +
               std::to_string(st.st_mode & 7) +
               "); ask whoever looks after this machine for access to it (a udev rule), or run as its owner.";
    }
    case port_error_sharing_violation: {
        std::vector<std::string> holders = holders_of(path, true);
        std::string who;
        for (const auto& h : holders)
            who += (who.empty() ? "" : ", ") + h;
        if (who.empty())
            return std::string(path) + " is in use by another program; close that program and try again.";
        bool several = holders.size() > 1;
        return std::string(path) + " is in use by process" + (several ? "es " : " ") + who + "; end " +
               (several ? "those processes" : "that process") + " and try again.";
    }
    default: return "";
    }
}

// ---- The device behind the port

// The sysfs folder of a character device, as root/sys/dev/char names it.
static std::string sysfs_char_dir(const char* root, dev_t rdev)
{
    return std::string(root) + "/sys/dev/char/" + std::to_string(major(rdev)) + ":" + std::to_string(minor(rdev));
}

// The notice for a receive trigger left at `found` bytes by the failed write
// of the attribute in `dir`, the sysfs folder of the port at `path`.
static std::string trigger_left_notice(const char* path, const std::string& dir, const std::string& found, int e)
{
    std::error_code ec;
    std::string tty = std::filesystem::canonical(dir, ec).filename().string();
    if (ec || tty.empty())
        tty = std::filesystem::path(path).filename().string();
    std::string file = "/sys/class/tty/" + tty + "/rx_trig_bytes";
    std::string line = std::string("(") + path + "'s receive trigger is " + found + " bytes and ";
    if (e == EACCES || e == EPERM) {
        line += "this user may not lower it";
    } else {
        char why[160];
        describe_error(e, why, sizeof why);
        line += std::string("its driver refused to lower it (") + why + ")";
    }
    line +=
        ": the last bytes of every reply wait 4 characters' time, so F takes about 6 % longer and + and T "
        "about a third";
    if (e == EACCES || e == EPERM) {
        // The group of the port's node is the one its users are in.
        struct stat st;
        std::string group = "dialout";
        if (stat(path, &st) == 0) {
            const struct group* g = getgrgid(st.st_gid);
            group = g ? g->gr_name : std::to_string(st.st_gid);
        }
        line += "; to allow it until the next boot: sudo chgrp " + group + " " + file + " && sudo chmod g+w " + file +
                ", for every boot see the udev rule in the README";
    }
    return line + ")";
}

// A UART's receive FIFO passes its bytes on once `rx_trig_bytes` of them have
// come, or after 4 characters' time with none: every short reply's last bytes
// wait that time. Where the driver offers the attribute and this user may
// write it, the lowest trigger is set for the time the port is open; the
// driver empties the FIFO as it does so, which at the open loses nothing.
// Else trigger_notice says what it costs; a device with no such attribute (a
// pseudo-terminal, a USB adapter, a UART without FIFO) is left as it is.
static void lower_receive_trigger(int fd, const char* path, const char* root)
{
    trigger_notice.clear();
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISCHR(st.st_mode))
        return;
    std::string dir = sysfs_char_dir(root, st.st_rdev);
    std::string file = dir + "/rx_trig_bytes";
    std::string found = sysfs_text(file);
    // 1 is the lowest of every UART; a value found lowered by a run that was
    // killed is kept as it is.
    if (found.empty() || found.size() > 3 || found.find_first_not_of("0123456789") != std::string::npos ||
        std::stoi(found) <= 1 || file.size() >= sizeof trigger_file)
        return;
    int w = ::open(file.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    if (w < 0) {
        trigger_notice = trigger_left_notice(path, dir, found, errno);
        return;
    }
    std::memcpy(trigger_file, file.c_str(), file.size() + 1);
    trigger_found_size = std::snprintf(trigger_found, sizeof trigger_found, "%s\n", found.c_str());
    std::atomic_signal_fence(std::memory_order_seq_cst);
    trigger_lowered_on = fd;
    // Any value below the UART's second level sets its lowest.
    bool written = ::write(w, "1\n", 2) == 2;
    int e = errno;
    ::close(w);
    if (!written) {
        trigger_lowered_on = -1;
        trigger_notice = trigger_left_notice(path, dir, found, e);
    } else if (sysfs_text(file) == found) {
        trigger_lowered_on = -1;  // the lowest of this UART already
    }
}

std::string port_settings_failure(const char* path, const char* root)
{
    struct stat st;
    // A PC's kernel makes more ttyS nodes than it has UARTs; the serial core
    // refuses every setting of one with none behind it, and sysfs gives its
    // type as 0.
    if (stat(path, &st) == 0 && S_ISCHR(st.st_mode) && sysfs_text(sysfs_char_dir(root, st.st_rdev) + "/type") == "0")
        return std::string("no UART answers at ") + path + ": the node is there, no serial port is behind it";
    return std::string(path) + " takes no serial settings, it is no serial port: " + std::strerror(settings_errno) +
           " (errno " + std::to_string(settings_errno) + ")";
}

std::string port_other_holders(const char* path)
{
    std::string who;
    for (const auto& h : holders_of(path, false))
        who += (who.empty() ? "" : ", ") + h;
    return who;
}

std::string port_latency_notice(const char*, const char*)
{
    // The driver is switched to low latency at the open (ASYNC_LOW_LATENCY),
    // which sets an FTDI adapter's latency timer to 1 ms.
    return "";
}

std::string port_identity(const char* path, const char* root)
{
    struct stat st;
    if (stat(path, &st) != 0 || !S_ISCHR(st.st_mode))
        return "";
    std::string number = "device " + std::to_string(major(st.st_rdev)) + ":" + std::to_string(minor(st.st_rdev));
    // A USB adapter gets another device number when it comes back, and in
    // another socket another sysfs path: the USB device above the tty, with
    // its vendor, product and serial number, is what stays. The interface
    // tells the ports of a many-port adapter apart.
    std::error_code e;
    std::filesystem::path dir = std::filesystem::canonical(sysfs_char_dir(root, st.st_rdev), e);
    if (e)
        return number;
    std::string interface;
    for (; dir.has_relative_path() && dir != dir.parent_path(); dir = dir.parent_path()) {
        std::string d = dir.string();
        if (interface.empty())
            interface = sysfs_text(d + "/bInterfaceNumber");
        std::string vendor = sysfs_text(d + "/idVendor");
        std::string product = sysfs_text(d + "/idProduct");
        if (vendor.empty() || product.empty())
            continue;
        std::string serial = sysfs_text(d + "/serial");
        std::string id = serial.empty() ? "USB " + vendor + ":" + product : "USB serial " + serial;
        return interface.empty() ? id : id + " interface " + interface;
    }
    return number;
}

bool port_is_named_by(port_handle h, const char* path)
{
    struct stat port {};
    struct stat named {};
    if (h == port_invalid_handle || fstat(static_cast<int>(h), &port) != 0 || stat(path, &named) != 0)
        return false;
    if (S_ISCHR(port.st_mode) && S_ISCHR(named.st_mode))
        return port.st_rdev == named.st_rdev;
    return port.st_dev == named.st_dev && port.st_ino == named.st_ino;
}
