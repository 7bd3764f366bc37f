#include "serial/port_wait.h"

#include "console/program_end.h"
#include "serial/com_port.h"
#include "serial/platform.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

constexpr int default_stall_seconds = 10;
// Long enough for a reply already on its way to come in whole, through an
// adapter that holds short replies up to 16 ms.
constexpr int quiet_ms = 50;
constexpr int drain_limit_ms = 1000;

static char awaited[160];
static char advice_text[240];
static bool notice_given;

void await_unit(const char* what, const char* advice)
{
    if (!what) {
        awaited[0] = 0;
        return;
    }
    std::snprintf(awaited, sizeof awaited, "%s", what);
    std::snprintf(advice_text, sizeof advice_text, "%s", advice ? advice : "Ctrl-C stops.");
    notice_given = false;
}

int stall_seconds()
{
    static int seconds = -1;
    if (seconds < 0) {
        seconds = default_stall_seconds;
        const char* s = std::getenv("TORVANEL_STALL_SECONDS");
        char* end = nullptr;
        long v = s && *s ? std::strtol(s, &end, 10) : -1;
        if (s && *s && *end == 0 && v >= 0 && v <= 86400)
            seconds = static_cast<int>(v);
    }
    return seconds;
}

static void give_notice()
{
    // The notice may break into a message that has no line feed yet; the
    // console was flushed before the wait.
    console_end_line();
    std::printf("(nothing from %s for %d s: waiting for %s; %s)\n", port_name, stall_seconds(), awaited,
                advice_text);
    flush_console();
    notice_given = true;
}

int read_port(void* buf, int n)
{
    flush_console();
    auto* p = static_cast<unsigned char*>(buf);
    int got = 0;
    while (got < n) {
        bool may_notice = awaited[0] && !notice_given && stall_seconds() > 0;
        int r = port_read_some(com_handle, p + got, n - got, may_notice ? stall_seconds() * 1000 : -1);
        if (r < 0)
            break;
        if (r == 0)
            give_notice();
        got += r;
    }
    return got;
}

void drain_stale_input()
{
    port_discard_input(com_handle);
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(drain_limit_ms);
    unsigned char junk[64];
    while (std::chrono::steady_clock::now() < until && port_read_some(com_handle, junk, sizeof junk, quiet_ms) > 0) {
    }
}
