// Torvanel: updates and services a Marlisk GPS over a serial port.
#include "console/command_loop.h"
#include "console/model_names.h"
#include "image/hex_loader.h"
#include "serial/com_port.h"
#include "serial/platform.h"
#include "update/programming.h"

#include <cstdio>
#include <cstring>

static const char program_version[] = "0.3";

int main(int argc, char** argv)
{
    // Every message is seen the moment it is printed, prompts without a line
    // feed included, also by a program that reads our output through a pipe.
    console_raw_output();

    std::printf("\nMarlisk GPS Flash Update Program, Version %s\n", program_version);
    std::printf("==================================+===========\n\n");
    if (argc < 3 || argc > 4) {
        std::printf("Usage: Torvanel comport file.hex\n");
        return 2;
    }
    if (argc == 4) {
        if (std::strcmp(argv[3], "-v") == 0)
            verify_only = 1;
        else if (std::strcmp(argv[3], "-ee") == 0)
            eeprom_flag = 1;
        else {
            std::printf("Usage: torvanel comport file.hex [-v]\n");
            return 2;
        }
    }
    if (!open_com_port(argv[1]))
        return 1;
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
