// SPDX-License-Identifier: GPL-2.0-or-later
#include "base/program_end.h"

#include "base/console_output.h"
#include "base/files.h"
#include "base/process.h"

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

static bool failed;
static void (*volatile port_release)();
// The one copy of the failure note the interrupt path reads: its text stays
// with the caller that names it. A lock-free atomic may be read in a signal
// handler, and its store comes after the writes of the text it names.
static std::atomic<const char*> failure_note{nullptr};
static_assert(std::atomic<const char*>::is_always_lock_free);

// Read by the interrupt cleanup, in a signal handler: temporary_set is 1 only
// while temporary_path holds a whole name.
static char temporary_path[temporary_path_size];
static volatile std::sig_atomic_t temporary_set;

// An interrupt ends the program as a failure does: the failure note (what
// an interrupted update leaves on the unit) is its last words.
static void release_on_interrupt()
{
    if (temporary_set)
        file_remove(temporary_path);
    if (port_release)
        port_release();
    console_end_line();
    if (const char* note = failure_note.load())
        console_write_now(note);
}

void begin_program()
{
    open_missing_standard_streams();
    console_raw_output();
    ignore_broken_pipe();
    catch_interrupts(release_on_interrupt);
}

void flush_console()
{
    console_flush();
}

void note_command_failed()
{
    failed = true;
}

bool command_has_failed()
{
    return failed;
}

void set_port_release(void (*release)())
{
    port_release = release;
}

bool set_temporary_file(const char* path)
{
    temporary_set = 0;
    if (!path)
        return true;
    if (std::strlen(path) >= sizeof temporary_path)
        return false;
    std::strcpy(temporary_path, path);
    temporary_set = 1;
    return true;
}

void set_failure_note(const char* note)
{
    failure_note.store(note);
}

void end_program(int status)
{
    console_flush();
    console_end_line();
    const char* note = failure_note.load();
    if (status != 0 && note) {
        std::fputs(note, stdout);
        console_flush();
    }
    if (temporary_set)
        file_remove(temporary_path);
    temporary_set = 0;
    if (port_release)
        port_release();
    if (const char* why = console_write_failure()) {
        char line[1000];
        std::snprintf(line, sizeof line, "torvanel: writing standard output failed: %s\n", why);
        console_error(line);
        if (status == 0)
            status = 1;
    }
    console_keep_window();
    std::exit(status);
}
