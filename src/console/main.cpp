// Torvanel: updates and services a Marlisk GPS over a serial port.
#include "console/command_loop.h"
#include "console/model_names.h"
#include "console/program_end.h"
#include "image/hex_loader.h"
#include "serial/com_port.h"
#include "serial/platform.h"
#include "update/programming.h"

#include <cstdio>
#include <cstring>

static const char program_version[] = "0.3";

// False when the port's name is a regular file or a directory.
static bool port_is_device(const char* name)
{
    char path[max_port_name + 8];
    port_device_path(name, path, sizeof path);
    file_kind kind = file_absent;
    return !file_kind_of(path, &kind) || (kind != file_regular && kind != file_directory);
}

int main(int argc, char** argv)
{
    begin_program();

    std::printf("\nMarlisk GPS Flash Update Program, Version %s\n", program_version);
    std::printf("==================================+===========\n\n");
    if (argc < 3 || argc > 4) {
        std::printf("Usage: Torvanel comport file.hex\n");
        end_program(2);
    }
    if (argc == 4) {
        if (std::strcmp(argv[3], "-v") == 0)
            verify_only = 1;
        else if (std::strcmp(argv[3], "-ee") == 0)
            eeprom_flag = 1;
        else {
            std::printf("Usage: torvanel comport file.hex [-v]\n");
            end_program(2);
        }
    }
    if (!port_is_device(argv[1])) {
        // Arguments given the wrong way round: the firmware file is no port.
        std::printf("%s: not a serial device\n", argv[1]);
        end_program(1);
    }
    if (!open_com_port(argv[1]))
        end_program(1);
    new_version = load_hex_file(argv[2]);

    std::printf("Warning: You are about to update the firmware on your Marlisk GPS!\n\n");
    std::printf("--> NEW FIRMWARE VERSION %d\n", new_version);
    std::printf("--> FOR HARDWARE MODEL %d", new_model);
    print_model_name(new_model);
    std::printf("\nMake sure the Marlisk GPS is powered OFF.\n");
    std::printf("Connect the serial cable to the Marlisk GPS.\n");
    std::printf("Enter 'B' to continue (or 'C' to test) \n\n");
    command_loop();
}
