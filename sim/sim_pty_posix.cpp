// SPDX-License-Identifier: GPL-2.0-or-later
// The simulated unit on a pseudo-terminal, served by a thread in real time.
#include "sim_pty.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <termios.h>
#include <thread>
#include <unistd.h>

bool sim_pty_open(sim_unit& u, std::string& error)
{
    u.master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (u.master >= 0)
        fcntl(u.master, F_SETFL, fcntl(u.master, F_GETFL) | O_NONBLOCK);
    if (u.master < 0 || grantpt(u.master) != 0 || unlockpt(u.master) != 0) {
        error = std::string("cannot create a pseudo-terminal: ") + std::strerror(errno);
        return false;
    }
    const char* name = ptsname(u.master);
    if (!name) {
        error = "ptsname failed";
        return false;
    }
    u.slave_path = name;
    u.own_slave = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (u.own_slave < 0) {
        error = "cannot open " + u.slave_path + ": " + std::strerror(errno);
        return false;
    }
    // Raw at once, so that nothing the program sends before it sets the line
    // up is echoed back or translated.
    termios t{};
    tcgetattr(u.own_slave, &t);
    cfmakeraw(&t);
    cfsetispeed(&t, B9600);
    cfsetospeed(&t, B9600);
    tcsetattr(u.own_slave, TCSANOW, &t);
    if (pipe2(u.wake_pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        error = "pipe failed";
        return false;
    }
    return true;
}

bool sim_pty_write(sim_unit& u, const void* p, size_t n, bool may_drop)
{
    auto* b = static_cast<const std::uint8_t*>(p);
    while (n > 0) {
        ssize_t w = ::write(u.master, b, n);
        if (w > 0) {
            b += w;
            n -= static_cast<size_t>(w);
        } else if (w < 0 && errno == EINTR) {
            continue;
        } else if (w < 0 && errno == EAGAIN && !may_drop) {
            pollfd pf{u.master, POLLOUT, 0};
            ::poll(&pf, 1, 100);
        } else {
            return false;
        }
    }
    return true;
}

int sim_pty_read(sim_unit& u, std::uint8_t* buf, size_t n)
{
    ssize_t r = ::read(u.master, buf, n);
    return r > 0 ? static_cast<int>(r) : 0;
}

void sim_pty_hang_up(sim_unit& u)
{
    if (u.master >= 0)
        ::close(u.master);
    u.master = -1;
    u.hung_up = true;
}

void sim_pty_sleep(std::chrono::milliseconds d)
{
    std::this_thread::sleep_for(d);
}

// A sleep wakes late, the more so from an idle processor, and that lateness
// would count as wire time; the last stretch is spun instead.
void sim_pty_wait_until(sim_clock::time_point t)
{
    constexpr auto spin = std::chrono::microseconds(150);
    if (t - sim_clock::now() > spin)
        std::this_thread::sleep_until(t - spin);
    while (sim_clock::now() < t) {
    }
}

void sim_stop(sim_unit& u)
{
    u.stop_requested = true;
    char c = 's';
    [[maybe_unused]] ssize_t w = ::write(u.wake_pipe[1], &c, 1);
}

void sim_power_on(sim_unit& u)
{
    u.power_requested = true;
    char c = 'p';
    [[maybe_unused]] ssize_t w = ::write(u.wake_pipe[1], &c, 1);
}

void sim_serve(sim_unit& u)
{
    // Paced bytes are timed by sleeps; the default slack of 50 us on each would
    // stretch every exchange beyond its wire time.
    if (u.opt.baud > 0)
        prctl(PR_SET_TIMERSLACK, 1UL);
    sim_start_run(u, sim_clock::now());
    while (!u.stop_requested && !u.hung_up) {
        sim_clock::time_point next{};
        sim_turn t = sim_serve_turn(u, &next);
        if (t == sim_turn::ended)
            break;
        if (t == sim_turn::again)
            continue;
        // To the nanosecond: an adapter's timer of 1 ms is shorter than the
        // rounding of a timeout in milliseconds.
        timespec wait_for{};
        timespec* timeout = nullptr;
        if (next != sim_clock::time_point::max()) {
            auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(next - sim_clock::now()).count();
            if (ns < 0)
                ns = 0;
            wait_for.tv_sec = static_cast<time_t>(ns / 1'000'000'000);
            wait_for.tv_nsec = static_cast<long>(ns % 1'000'000'000);
            timeout = &wait_for;
        }
        pollfd fds[2] = {{u.master, POLLIN, 0}, {u.wake_pipe[0], POLLIN, 0}};
        int r = ::ppoll(fds, 2, timeout, nullptr);
        if (r < 0 && errno != EINTR)
            break;
        if (r <= 0)
            continue;
        if (fds[1].revents & POLLIN) {
            char drain[16];
            while (::read(u.wake_pipe[0], drain, sizeof drain) > 0) {
            }
        }
        if (fds[0].revents & POLLIN) {
            std::uint8_t buf[256];
            ssize_t n = ::read(u.master, buf, sizeof buf);
            auto arrived = sim_clock::now();
            for (ssize_t i = 0; i < n && !u.hung_up; ++i)
                sim_receive_byte(u, buf[i], arrived);
        }
    }
}

void sim_close(sim_unit& u)
{
    for (int* fd : {&u.master, &u.own_slave, &u.wake_pipe[0], &u.wake_pipe[1]}) {
        if (*fd >= 0)
            ::close(*fd);
        *fd = -1;
    }
}
