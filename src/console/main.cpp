// SPDX-License-Identifier: GPL-2.0-or-later
// Torvanel: updates and services a Marlisk GPS over a serial port.
#include "base/console_input.h"
#include "base/escaped_text.h"
#include "base/files.h"
#include "base/process.h"
#include "base/program_end.h"
#include "base/settings.h"
#include "console/command_loop.h"
#include "console/command_table.h"
#include "console/usage.h"
#include "image/hex_loader.h"
#include "protocol/link.h"
#include "serial/port_diagnostics.h"
#include "update/model_names.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

// The project version, set once in CMakeLists.txt.
static const char program_version[] = TORVANEL_VERSION;

// The line after each usage text.
static void print_usage_line()
{
    std::printf("Usage: %s   (torvanel --help for more)\n", usage_synopsis);
}

// The help, after its first line "Usage: " and the synopsis.
static const char help_head[] =
    "       torvanel --help | -h | --version\n"
    "       torvanel --list-ports\n"
    "\n"
    "Updates the firmware of a Marlisk GPS on serial port PORT (ttyUSB0 or\n"
    "/dev/ttyUSB0; COM3 on Windows) with FILE.hex, an Intel HEX file, and services\n"
    "the unit from the prompt \"Torvanel> \".\n"
    "\n"
    "  -v          verify only: read the code pages back and compare, write nothing\n"
    "  -ee         write the EEPROM pages of the file as well as the code pages\n"
    "  -h, --help  print this text\n"
    "  --version   print the program's version\n"
    "  --list-ports  list the serial ports of this machine, one a line: the device,\n"
    "              its stable name, maker and product, driver and who holds it;\n"
    "              status 1 when there is none\n"
    "\n"
    "Commands at the prompt, one word each, named by its first character:\n";

static const char help_tail[] =
    "\n"
    "Exit status: 0 after a complete update, or at end of input when no command\n"
    "failed; 1 on every failure; 2 after a usage text.\n";

/// The serial ports of this machine, one a line; status 1, with the line a
/// missing port gets, when there is none. Nothing is opened.
static int list_ports()
{
    std::vector<std::string> ports = port_describe_serial_ports("");
    for (const auto& line : ports)
        std::printf("%s\n", line.c_str());
    if (ports.empty())
        std::printf("%s\n", no_serial_ports_line);
    return ports.empty() ? 1 : 0;
}

/// Handles --help, -h, --version and --list-ports, the only runs with one
/// argument that do more than print the usage; false for any other command
/// line, else the exit status.
static bool print_help_or_version(int argc, char** argv, int* status)
{
    *status = 0;
    if (argc != 2)
        return false;
    if (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)
        std::printf("Usage: %s\n%s%s%s", usage_synopsis, help_head, commands_help().c_str(), help_tail);
    else if (std::strcmp(argv[1], "--version") == 0)
        std::printf("torvanel %s\n", program_version);
    else if (std::strcmp(argv[1], "--list-ports") == 0)
        *status = list_ports();
    else
        return false;
    return true;
}

/// An option where PORT or FILE.hex stands: none is taken there, and -h,
/// --help and --version only alone, so that "--help x" opens no port named
/// "--help". The third argument has its own usage text.
static const char* misplaced_option(int argc, char** argv)
{
    for (int i = 1; i < argc && i < 3; ++i)
        if (std::strncmp(argv[i], "--", 2) == 0 || std::strcmp(argv[i], "-h") == 0)
            return argv[i];
    return nullptr;
}

static bool ends_with_hex(const char* name)
{
    size_t n = std::strlen(name);
    const char* tail = name + (n >= 4 ? n - 4 : 0);
    return n >= 4 && (tail[0] == '.') && (tail[1] == 'h' || tail[1] == 'H') && (tail[2] == 'e' || tail[2] == 'E') &&
           (tail[3] == 'x' || tail[3] == 'X');
}

static file_kind kind_of(const char* path)
{
    file_kind kind = file_absent;
    return file_kind_of(path, &kind) ? kind : file_special;  // what cannot be told is left to the open
}

// An environment value as a message quotes it: every byte that is no
// printable character escaped, a line feed too.
static std::string shown_value(const char* s)
{
    std::string text;
    for (const char* p = s; *p; ++p)
        text += *p == '\n' ? std::string("\\x0a") : escaped_text(p, 1);
    return text;
}

// The stall period from TORVANEL_STALL_SECONDS: unset or empty keeps the
// default. False, after a message naming the variable, for anything but a
// whole number of seconds within a day.
static bool read_stall_seconds(settings* run)
{
    const char* s = std::getenv("TORVANEL_STALL_SECONDS");
    if (!s || !*s)
        return true;
    char* end = nullptr;
    long v = std::strtol(s, &end, 10);
    if (*s < '0' || *s > '9' || *end != 0 || v < 0 || v > 86400) {
        std::printf(
            "TORVANEL_STALL_SECONDS is \"%s\": it takes a whole number of seconds from 0 to 86400 (0 turns "
            "the notices of a silent unit off)\n",
            shown_value(s).c_str());
        return false;
    }
    run->stall_seconds = static_cast<int>(v);
    return true;
}

// Refuses a PORT that is no device, before anything is opened or written: a
// directory, or a file (the arguments swapped, the firmware first).
static void check_port_name(const char* name)
{
    char path[max_port_name + 8];
    port_device_path(name, path, sizeof path);
    file_kind device = kind_of(path);
    if (device == file_directory) {
        std::printf("%s: not a serial device\n", name);
        end_program(1);
    }
    if (device != file_special && (kind_of(name) == file_regular || ends_with_hex(name))) {
        std::printf("%s: not a serial port; the port comes first: torvanel PORT FILE.hex\n", name);
        end_program(1);
    }
}

int main(int argc, char** argv)
{
    begin_program();
    program_arguments(&argc, &argv);
    if (int status = 0; print_help_or_version(argc, argv, &status))
        end_program(status);

    std::printf("\nMarlisk GPS Flash Update Program, Version %s\n", program_version);
    std::printf("==================================+===========\n\n");
    if (const char* option = misplaced_option(argc, argv)) {
        std::printf("%s: %s\n", option,
                    std::strcmp(option, "--help") == 0 || std::strcmp(option, "--version") == 0 ||
                            std::strcmp(option, "-h") == 0 || std::strcmp(option, "--list-ports") == 0
                        ? "stands alone"
                        : "no such option");
        print_usage_line();
        end_program(2);
    }
    if (argc < 3 || argc > 4) {
        std::printf("Usage: Torvanel comport file.hex\n");
        print_usage_line();
        end_program(2);
    }
    settings run;
    if (argc == 4) {
        if (std::strcmp(argv[3], "-v") == 0)
            run.verify_only = true;
        else if (std::strcmp(argv[3], "-ee") == 0)
            run.eeprom_flag = true;
        else {
            std::printf("Usage: torvanel comport file.hex [-v]\n");
            print_usage_line();
            end_program(2);
        }
    }
    if (!read_stall_seconds(&run))
        end_program(1);
    check_port_name(argv[1]);
    // The one link to the unit: every command that talks to it is handed it.
    unit_link link;
    link_apply_settings(link, run);
    if (!open_com_port(link.port, argv[1]))
        end_program(1);
    // The firmware file's image, for the start-up lines, B and F.
    firmware_image image;
    if (!load_hex_file(image, argv[2]))
        end_program(1);
    run.firmware_identity = file_identity(argv[2]);

    std::printf("Warning: You are about to update the firmware on your Marlisk GPS!\n\n");
    std::printf("--> NEW FIRMWARE VERSION %d\n", image.new_version);
    std::printf("--> FOR HARDWARE MODEL %d", image.new_model);
    print_model_name(image.new_model);
    std::printf("\nMake sure the Marlisk GPS is powered OFF.\n");
    std::printf("Connect the serial cable to the Marlisk GPS.\n");
    std::printf("Enter 'B' to continue (or 'C' to test) \n\n");
    std::printf("(? lists the commands; the end of the input, %s, leaves)\n", console_end_of_input_keys());
    // Users of other flashers read -v as "verbose".
    if (run.verify_only)
        std::printf("-v: verify only: F reads the code pages back and compares them; nothing will be written\n");
    command_loop(link, run, image);
}
