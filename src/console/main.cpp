// Torvanel: updates and services a Marlisk GPS over a serial port.
#include "base/files.h"
#include "base/process.h"
#include "base/program_end.h"
#include "console/command_loop.h"
#include "console/model_names.h"
#include "image/hex_loader.h"
#include "serial/com_port.h"
#include "update/programming.h"

#include <cstdio>
#include <cstring>

// The project version, set once in CMakeLists.txt.
static const char program_version[] = TORVANEL_VERSION;

static const char usage_line[] = "Usage: torvanel PORT FILE.hex [-v | -ee]   (torvanel --help for more)\n";

static const char help_text[] =
    "Usage: torvanel PORT FILE.hex [-v | -ee]\n"
    "       torvanel --help | -h | --version\n"
    "\n"
    "Updates the firmware of a Marlisk GPS on serial port PORT (ttyUSB0 or\n"
    "/dev/ttyUSB0; COM3 on Windows) with FILE.hex, an Intel HEX file, and services\n"
    "the unit from the prompt \"Torvanel> \".\n"
    "\n"
    "  -v          verify only: read the code pages back and compare, write nothing\n"
    "  -ee         write the EEPROM pages of the file as well as the code pages\n"
    "  -h, --help  print this text\n"
    "  --version   print the program's version\n"
    "\n"
    "Commands at the prompt, one word each, named by its first character:\n"
    "  B           device check: wait for power-on, compare version and model\n"
    "  C           test path: wait for power-on, enter the loader\n"
    "  F           update: write the pages, then verify them; ends the program\n"
    "  I addr val  write one byte of I2C memory (hexadecimal operands)\n"
    "  J addr      print the eight I2C memory bytes from addr (hexadecimal)\n"
    "  T           write, read back and compare the first 16384 I2C memory bytes\n"
    "  +[file.kml] export the position log as KML, to standard output or the file\n"
    "  0           restart the unit\n"
    "  1           print the unit's 40-character text\n"
    "  M           copy everything the unit sends to the console (Ctrl-C ends)\n"
    "  R           dump the flash pages at words 0x00 and 0x20, keep the second\n"
    "  Z           write the page kept by R to word address 0\n"
    "\n"
    "Exit status: 0 after a complete update, or at end of input when no command\n"
    "failed; 1 on every failure; 2 after a usage text.\n";

/// Handles --help, -h and --version, the only run with one argument that does
/// more than print the usage; returns false for any other command line.
static bool print_help_or_version(int argc, char** argv)
{
    if (argc != 2)
        return false;
    if (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)
        std::fputs(help_text, stdout);
    else if (std::strcmp(argv[1], "--version") == 0)
        std::printf("torvanel %s\n", program_version);
    else
        return false;
    return true;
}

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
    program_arguments(&argc, &argv);
    if (print_help_or_version(argc, argv))
        end_program(0);

    std::printf("\nMarlisk GPS Flash Update Program, Version %s\n", program_version);
    std::printf("==================================+===========\n\n");
    if (argc < 3 || argc > 4) {
        std::printf("Usage: Torvanel comport file.hex\n%s", usage_line);
        end_program(2);
    }
    if (argc == 4) {
        if (std::strcmp(argv[3], "-v") == 0)
            verify_only = 1;
        else if (std::strcmp(argv[3], "-ee") == 0)
            eeprom_flag = 1;
        else {
            std::printf("Usage: torvanel comport file.hex [-v]\n%s", usage_line);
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
