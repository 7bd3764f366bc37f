#include "console/program_end.h"

#include "serial/com_port.h"

#include <cstdio>
#include <cstdlib>

static bool failed;

void flush_console()
{
    std::fflush(stdout);
}

void note_command_failed()
{
    failed = true;
}

bool command_has_failed()
{
    return failed;
}

void end_program(int status)
{
    flush_console();
    close_com_port();
    std::exit(status);
}
