/*
 * Prepares the console and interrupt handling for a run and cleans up at its end. An interrupt and
 * end_program both remove the registered temporary file and release the port. end_program also
 * settles the exit status.
 */
#include "console/program_end.h"

#include "serial/com_port.h"
#include "serial/platform.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

static bool failed;

// Read by the interrupt cleanup, in a signal handler: temporary_set is 1 only
// while temporary_path holds a whole name.
static char temporary_path[temporary_path_size];
static volatile std::sig_atomic_t temporary_set;

static void release_on_interrupt()
{
    if (temporary_set)
        file_remove(temporary_path);
    port_close(com_handle);
    console_end_line();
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

bool set_temporary_file(const char* path)
{
    // Cleared before the copy, so an interrupt during it never removes a half-written name; a null
    // or overlong path leaves none registered.
    temporary_set = 0;
    if (!path)
        return true;
    if (std::strlen(path) >= sizeof temporary_path)
        return false;
    std::strcpy(temporary_path, path);
    temporary_set = 1;
    return true;
}

void end_program(int status)
{
    console_flush();
    console_end_line();
    // A file meant to stay must be unregistered with set_temporary_file(nullptr) before this.
    if (temporary_set)
        file_remove(temporary_path);
    temporary_set = 0;
    close_com_port();
    // Checked after the flush, whose own failure then counts: status 0 becomes 1, 2 stays 2.
    if (const char* why = console_write_failure()) {
        std::fprintf(stderr, "torvanel: writing standard output failed: %s\n", why);
        if (status == 0)
            status = 1;
    }
    std::exit(status);
}
