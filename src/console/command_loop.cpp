#include "console/command_loop.h"

#include "console/program_end.h"
#include "serial/buffers.h"
#include "service/i2c_memory.h"
#include "service/kml_export.h"
#include "service/service_commands.h"
#include "update/device_check.h"
#include "update/programming.h"

#include <cstdio>
#include <cstdlib>

// A word of at most 79 characters; the rest of a longer word is the next one.
static bool read_word(char* word)
{
    return std::scanf("%79s", word) == 1;
}

bool read_hex_operand(const char* command, int* value)
{
    char word[80];
    if (!read_word(word))
        end_program(0);
    char* end = nullptr;
    unsigned long long v = std::strtoull(word, &end, 16);
    if (end == word || *end != 0 || word[0] == '-' || word[0] == '+') {
        std::printf("%s: '%s' is no hexadecimal number; nothing sent\n", command, word);
        return false;
    }
    *value = static_cast<int>(static_cast<unsigned>(v));
    return true;
}

void dispatch_command()
{
    switch (cmdstr[0]) {
    case 'B': check_device(); break;
    case 'C': enter_loader(); break;
    case 'F': update_firmware(); break;
    case 'I': write_memory_byte(); break;
    case 'J': read_memory_block(); break;
    case 'T': test_memory(); break;
    case '+': export_track(); break;
    case '0': restart_unit(); break;
    case '1': read_text(); break;
    case 'M': monitor_port(); break;
    case 'R': dump_pages(); break;
    case 'Z': write_first_page(); break;
    default: break;  // names no command
    }
}

void command_loop()
{
    for (;;) {
        std::printf("Torvanel> ");
        if (!read_word(cmdstr))
            end_program(command_has_failed() ? 1 : 0);
        dispatch_command();
    }
}
