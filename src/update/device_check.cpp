// SPDX-License-Identifier: GPL-2.0-or-later
#include "update/device_check.h"

#include "base/escaped_text.h"
#include "base/hex_digits.h"
#include "protocol/frames.h"
#include "protocol/port_wait.h"
#include "protocol/queries.h"
#include "protocol/receive.h"
#include "update/model_names.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

// Legacy texts: the messages the program has always printed, here and in the
// other commands, are kept byte for byte, spacing and typos included
// ("Error openning handle", "Expcting 'K'", "reade Command, cmdstr is"),
// because users' scripts match them. Add new messages beside them; never
// "fix" one.

constexpr int version_threshold = 100;  // a unit below it takes no file above it
constexpr int model_digit_index = 5;
constexpr int loader_request_pause_ms = 100;

constexpr int reply_tries = 5;

// Whether the reply to V or M has the form that carries a value: a version
// begins with a decimal digit, a model has a hexadecimal digit at index 5.
static bool holds_value(exchange_kind kind, const char* text)
{
    // A version is a decimal number and nothing else: "105,b" is no version
    // this program can be sure of.
    if (kind == exchange_kind::version_query)
        return text[0] && std::strspn(text, "0123456789") == std::strlen(text);
    return std::strlen(text) > static_cast<size_t>(model_digit_index) && hex_nibble(text[model_digit_index]) >= 0;
}

// Asks the query of exchange `kind` until a reply that carries the value
// comes, at most five times, and sets `value` to its text (in respstr).
// outcome::refused, after a message that names what came, when none did; or
// what query_line gave when it failed.
static outcome ask_for_value(unit_link& link, exchange_kind kind, const char** value)
{
    const char* what = exchange_of(kind).lost_name;
    char others[64];
    std::snprintf(others, sizeof others, "lines that hold no %s", what);
    name_query_wait(link, exchange_of(kind).awaited, no_answer_advice, others, nullptr);
    char last[64] = "";
    bool replied = false;  // a line of the unit's own came, not only sentences
    for (int t = 0; t < reply_tries; ++t) {
        const char* text = nullptr;
        if (outcome o = query_line(link, kind, &text); o != outcome::done)
            return o;
        if (text && holds_value(kind, text)) {
            *value = text;
            return outcome::done;
        }
        if (text) {
            replied = true;
            std::snprintf(last, sizeof last, "%s", text);
        }
        note_other_reply(link);
    }
    if (!replied)
        std::printf("\nERROR:  %d queries drew only GPS sentences from the unit, no %s\n", reply_tries, what);
    else if (kind == exchange_kind::version_query && last[0] >= '0' && last[0] <= '9')
        std::printf("\nERROR:  the unit's %s \"%s\" is no decimal number\n", what, escaped_text(last).c_str());
    else if (kind == exchange_kind::version_query)
        std::printf("\nERROR:  the unit's %s \"%s\" begins with no decimal digit\n", what, escaped_text(last).c_str());
    else if (std::strlen(last) <= static_cast<size_t>(model_digit_index))
        std::printf("\nERROR:  the unit's %s \"%s\" is too short to hold a model\n", what, escaped_text(last).c_str());
    else
        std::printf("\nERROR:  the unit's %s \"%s\" holds no model digit at index %d\n", what,
                    escaped_text(last).c_str(), model_digit_index);
    std::printf("Exiting program\n");
    return outcome::refused;
}

outcome check_device(unit_link& link, const firmware_image& image)
{
    std::printf("\n--> Good, now apply power to the Marlisk\n");
    char not_the_unit[400];
    std::snprintf(not_the_unit, sizeof not_the_unit,
                  "%s may be a GPS receiver and not the unit, or the unit was on already: switch it off and on "
                  "again. Ctrl-C stops.",
                  link.port.port_name);
    name_sifting_wait(
        link, "the unit's power-on signal",
        "is the unit on this port, and was it off when you typed B? Switch it off and on again. Ctrl-C stops.",
        "bytes that are no power-on signal", not_the_unit);
    if (!drop_earlier_input(link))
        wait_for_char(link, signal_or_sentence);
    std::printf("\nGPS power detected.\nWaiting for GPS to respond, this could take 5-10 seconds...");
    name_sifting_wait(link, "the GPS's first position sentence",
                      "the unit has power; its GPS may need longer to start. Switch it off and on again if nothing "
                      "comes. Ctrl-C stops.",
                      "bytes that begin no sentence", nullptr);
    wait_for_char(link, sentence_mark);
    std::printf("\nGetting model and firmware version...");
    if (outcome o = wait_for_status(link); o != outcome::done)
        return o;

    const char* version_text = nullptr;
    if (outcome o = ask_for_value(link, exchange_kind::version_query, &version_text); o != outcome::done)
        return o;
    int current_version = std::atoi(version_text);
    std::printf("\n\n--> CURRENT FIRMWARE VERSION %d\n", current_version);

    const char* model_text = nullptr;
    if (outcome o = ask_for_value(link, exchange_kind::model_query, &model_text); o != outcome::done)
        return o;
    int current_model = hex_nibble(model_text[model_digit_index]);
    std::printf("--> CURRENT HARDWARE MODEL %d", current_model);
    print_model_name(current_model);

    if (current_model != image.new_model) {
        std::printf("\nERROR:  MODELS DO NOT MATCH!\n");
        std::printf("Exiting program\n");
        return outcome::refused;
    }
    if (current_version < version_threshold && image.new_version > version_threshold) {
        std::printf("\nIncompatible firmware: You can't load version %d on top of version %d\n", image.new_version,
                    current_version);
        return outcome::refused;
    }
    if (image.new_version == current_version) {
        std::printf("\nWARNING:  VERSIONS ARE THE SAME !!!!!\n");
        std::printf("Enter 'F' if you really want to update\n");
    } else if (image.new_version < current_version) {
        std::printf("\nWARNING:  New firmware is older than current firmware !!!\n");
        std::printf("Enter 'F' if you really want to update\n");
    } else {
        std::printf("\nEverything looks OK: Enter 'F' to update the firmware\n\n");
    }
    return outcome::done;
}

outcome enter_loader(unit_link& link)
{
    std::printf("\nGood, now apply power to the Marlisk\n");
    name_wait(link, "the unit's power-on signal",
              "is the unit on this port, and was it off when you typed C? Switch it off and on again. Ctrl-C stops.");
    if (!drop_earlier_input(link))
        wait_for_char(link, signal_or_sentence);
    std::printf("\nGPS power detected, continuing.....\n\n");
    name_wait(link, exchange_of(exchange_kind::loader_entry).awaited,
              "the unit has power but its loader does not answer; switch it off and on again. Ctrl-C stops.");
    do {
        // A write that fails here fails on a lost port: the reads that follow
        // reopen it, and the request goes out again.
        try_byte_command(link, exchange_kind::loader_entry);
        // An acknowledgement that could not be told from the GPS output may
        // have been the loader's: no request goes out after it.
        if (get_ack_reply(link, link.respstr) == outcome::doubtful)
            return report_talking_line(link, exchange_of(exchange_kind::loader_entry).hidden_name);
        // The pause reads on: what comes meanwhile goes through the reader.
        pause_reading(link, loader_request_pause_ms);
    } while (link.respstr[0] != ack_byte);
    std::printf("--> Now, enter 'F' to update the image.\n\n");
    return outcome::done;
}
