// SPDX-License-Identifier: GPL-2.0-or-later
#include "update/device_check.h"

#include "base/escaped_text.h"
#include "base/program_end.h"
#include "console/model_names.h"
#include "image/hex_loader.h"
#include "serial/buffers.h"
#include "serial/com_port.h"
#include "serial/port_wait.h"
#include "serial/receive.h"
#include "serial/talking_line.h"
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

constexpr int reply_tries = 5;

// Sends a one-byte query and reads its reply line into respstr; `text` gets
// the unit's own reply in it, nullptr when the line holds none (a GPS
// sentence, a line cut off at the limit). False, after report_lost_reply,
// when the read failed.
static bool query_line(char command, const char* what, const char** text)
{
    // Position sentences still in the buffer would be read as the reply and
    // push every later reply one line out of step.
    drain_stale_input();
    if (!send_byte_command(command))
        return false;
    bool ended = false;
    if (!get_line(respstr, &ended)) {
        report_lost_reply(what);
        return false;
    }
    *text = ended ? reply_text(respstr) : nullptr;
    return true;
}

bool wait_for_status()
{
    name_sifting_wait("the unit's status reply", no_answer_advice, "status replies that do not say OK",
                      "the unit does not answer, or its GPS is not ready yet: wait, or switch the unit off and on "
                      "again. Ctrl-C stops.");
    const char* text = nullptr;
    do {
        if (!query_line(frame_status_query, "status reply", &text))
            return false;
    } while (!(text && text[0] == 'O' && text[1] == 'K'));
    return true;
}

// Whether the reply to V or M has the form that carries a value: a version
// begins with a decimal digit, a model has a hexadecimal digit at index 5.
static bool holds_value(char command, const char* text)
{
    if (command == frame_version_query)
        return text[0] >= '0' && text[0] <= '9';
    return std::strlen(text) > static_cast<size_t>(model_digit_index) && hex_nibble(text[model_digit_index]) >= 0;
}

// Asks with `command` until a reply that carries the value comes, at most
// five times, and returns its text (in respstr). Ends the program with status
// 1, after a message that names what came, when none did; nullptr, after
// report_lost_reply, when a read failed.
static const char* ask_for_value(char command, const char* what)
{
    char awaited[64];
    char others[64];
    std::snprintf(awaited, sizeof awaited, "the unit's %s", what);
    std::snprintf(others, sizeof others, "lines that hold no %s", what);
    name_sifting_wait(awaited, no_answer_advice, others, nullptr);
    char last[64] = "";
    bool replied = false;  // a line of the unit's own came, not only sentences
    for (int t = 0; t < reply_tries; ++t) {
        const char* text = nullptr;
        if (!query_line(command, what, &text))
            return nullptr;
        if (text && holds_value(command, text))
            return text;
        if (text) {
            replied = true;
            std::snprintf(last, sizeof last, "%s", text);
        }
    }
    if (!replied)
        std::printf("\nERROR:  %d queries drew only GPS sentences from the unit, no %s\n", reply_tries, what);
    else if (command == frame_version_query)
        std::printf("\nERROR:  the unit's %s \"%s\" begins with no decimal digit\n", what, escaped_text(last).c_str());
    else if (std::strlen(last) <= static_cast<size_t>(model_digit_index))
        std::printf("\nERROR:  the unit's %s \"%s\" is too short to hold a model\n", what, escaped_text(last).c_str());
    else
        std::printf("\nERROR:  the unit's %s \"%s\" holds no model digit at index %d\n", what,
                    escaped_text(last).c_str(), model_digit_index);
    std::printf("Exiting program\n");
    end_program(1);
}

void check_device()
{
    std::printf("\n--> Good, now apply power to the Marlisk\n");
    char not_the_unit[400];
    std::snprintf(not_the_unit, sizeof not_the_unit,
                  "%s may be a GPS receiver and not the unit, or the unit was on already: switch it off and on "
                  "again. Ctrl-C stops.",
                  port_name);
    name_sifting_wait(
        "the unit's power-on signal",
        "is the unit on this port, and was it off when you typed B? Switch it off and on again. Ctrl-C stops.",
        "bytes that are no power-on signal", not_the_unit);
    // A signal that came before B was typed is that of a unit switched on
    // already (the open's discard is long past): the one asked for is next.
    port_discard_input(com_handle);
    wait_for_char(power_on_byte);
    std::printf("\nGPS power detected.\nWaiting for GPS to respond, this could take 5-10 seconds...");
    name_sifting_wait("the GPS's first position sentence",
                      "the unit has power; its GPS may need longer to start. Switch it off and on again if nothing "
                      "comes. Ctrl-C stops.",
                      "bytes that begin no sentence", nullptr);
    wait_for_char(gps_output_byte);
    std::printf("\nGetting model and firmware version...");
    if (!wait_for_status())
        return;

    const char* version_text = ask_for_value(frame_version_query, "version reply");
    if (!version_text)
        return;
    int current_version = std::atoi(version_text);
    std::printf("\n\n--> CURRENT FIRMWARE VERSION %d\n", current_version);

    const char* model_text = ask_for_value(frame_model_query, "model reply");
    if (!model_text)
        return;
    int current_model = hex_nibble(model_text[model_digit_index]);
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
    port_discard_input(com_handle);  // as in B: only a power-on from now opens the loader's window
    wait_for_char(power_on_byte);
    std::printf("\nGPS power detected, continuing.....\n\n");
    name_wait("the loader's acknowledgement",
              "the unit has power but its loader does not answer; switch it off and on again. Ctrl-C stops.");
    do {
        // A write that fails here fails on a lost port: the reads that follow
        // reopen it, and the request goes out again.
        if (!line_is_talking()) {
            try_byte_command(frame_loader_request);
        } else {
            talking_send sent = send_byte_command_between_sentences(frame_loader_request);
            if (sent == talking_send::write_failed)
                return;
            if (sent == talking_send::no_moment) {
                report_talking_line("the loader's acknowledgement");
                return;
            }
        }
        get_ack_reply(respstr);
        port_sleep_ms(loader_request_pause_ms);
    } while (respstr[0] != ack_byte);
    std::printf("--> Now, enter 'F' to update the image.\n\n");
}
