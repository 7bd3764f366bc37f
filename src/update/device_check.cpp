#include "update/device_check.h"

#include "base/escaped_text.h"
#include "base/program_end.h"
#include "console/model_names.h"
#include "image/hex_loader.h"
#include "serial/buffers.h"
#include "serial/com_port.h"
#include "serial/port_wait.h"
#include "serial/receive.h"
#include "update/frames.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

// Legacy texts: the messages the program has always printed, here and in the
// other commands, are kept byte for byte, spacing and typos included
// ("Error openning handle", "Expcting 'K'", "reade Command, cmdstr is"),
// because users' scripts match them. Add new messages beside them; never
// "fix" one.

constexpr char power_on_byte = '!';     // the unit has power
constexpr char gps_output_byte = '$';   // first byte of the GPS's sentences
constexpr int version_threshold = 100;  // a unit below it takes no file above it
constexpr int model_digit_index = 5;
constexpr int loader_request_pause_ms = 100;

constexpr char no_answer_advice[] =
    "the unit does not answer: is it in its running firmware? Switch it off and on again. Ctrl-C stops.";

// Sends a one-byte query and reads its reply line into respstr.
static bool query_line(char command, const char* what)
{
    char awaited[64];
    std::snprintf(awaited, sizeof awaited, "the unit's %s", what);
    // Position sentences still in the buffer would be read as the reply and
    // push every later reply one line out of step.
    drain_stale_input();
    name_wait(awaited, no_answer_advice);
    if (!send_byte_command(command))
        return false;
    if (get_line(respstr))
        return true;
    report_lost_reply(what);
    return false;
}

bool wait_for_status()
{
    do {
        if (!query_line(frame_status_query, "status reply"))
            return false;
    } while (!(respstr[0] == 'O' && respstr[1] == 'K'));
    return true;
}

void check_device()
{
    std::printf("\n--> Good, now apply power to the Marlisk\n");
    name_wait("the unit's power-on signal",
              "is the unit on this port, and was it off when you typed B? Switch it off and on again. Ctrl-C stops.");
    wait_for_char(power_on_byte);
    std::printf("\nGPS power detected.\nWaiting for GPS to respond, this could take 5-10 seconds...");
    name_wait("the GPS's first position sentence",
              "the unit has power; its GPS may need longer to start. Switch it off and on again if nothing comes. "
              "Ctrl-C stops.");
    wait_for_char(gps_output_byte);
    std::printf("\nGetting model and firmware version...");
    if (!wait_for_status())
        return;

    if (!query_line(frame_version_query, "version reply"))
        return;
    int current_version = std::atoi(respstr);
    std::printf("\n\n--> CURRENT FIRMWARE VERSION %d\n", current_version);

    if (!query_line(frame_model_query, "model reply"))
        return;
    if (std::strlen(respstr) <= model_digit_index) {
        std::printf("\nERROR:  the unit's model reply \"%s\" is too short to hold a model\n",
                    escaped_text(respstr).c_str());
        std::printf("Exiting program\n");
        end_program(1);
    }
    int c = static_cast<signed char>(respstr[model_digit_index]);
    int current_model = c - 48 <= 9 ? c - 48 : c - 55;
    std::printf("--> CURRENT HARDWARE MODEL %d", current_model);
    print_model_name(current_model);

    if (current_model != new_model) {
        std::printf("\nERROR:  MODELS DO NOT MATCH!\n");
        std::printf("Exiting program\n");
        end_program(1);
    }
    if (current_version < version_threshold && new_version > version_threshold) {
        std::printf("\nIncompatible firmware: You can't load version %d on top of version %d\n", new_version,
                    current_version);
        end_program(1);
    }
    if (new_version == current_version) {
        std::printf("\nWARNING:  VERSIONS ARE THE SAME !!!!!\n");
        std::printf("Enter 'F' if you really want to update\n");
    } else if (new_version < current_version) {
        std::printf("\nWARNING:  New firmware is older than current firmware !!!\n");
        std::printf("Enter 'F' if you really want to update\n");
    } else {
        std::printf("\nEverything looks OK: Enter 'F' to update the firmware\n\n");
    }
}

void enter_loader()
{
    std::printf("\nGood, now apply power to the Marlisk\n");
    name_wait("the unit's power-on signal",
              "is the unit on this port, and was it off when you typed C? Switch it off and on again. Ctrl-C stops.");
    wait_for_char(power_on_byte);
    std::printf("\nGPS power detected, continuing.....\n\n");
    name_wait("the loader's acknowledgement",
              "the unit has power but its loader does not answer; switch it off and on again. Ctrl-C stops.");
    do {
        // A write that fails here fails on a lost port: the reads that follow
        // reopen it, and the request goes out again.
        try_byte_command(frame_loader_request);
        get_ack_reply(respstr);
        port_sleep_ms(loader_request_pause_ms);
    } while (respstr[0] != ack_byte);
    std::printf("--> Now, enter 'F' to update the image.\n\n");
}
