// SPDX-License-Identifier: GPL-2.0-or-later
#include "service/service_commands.h"

#include "base/console_output.h"
#include "base/escaped_text.h"
#include "base/program_end.h"
#include "protocol/frames.h"
#include "protocol/port_wait.h"
#include "protocol/receive.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <initializer_list>

outcome restart_unit(unit_link& link)
{
    std::printf("Attempting to restart\n");
    return send_byte_command(link, frame_restart);  // nothing comes back; a failed write is told there
}

static void await_text(unit_link& link)
{
    name_wait(link, exchange_of(exchange_kind::text_query).awaited,
              "is the unit in its running firmware, not in its loader? Switch it off and on again. Ctrl-C stops.");
}

outcome read_text(unit_link& link)
{
    std::printf("Reading text from device");
    await_text(link);
    taken_reply reply;
    const exchange& e = exchange_of(exchange_kind::text_query);
    outcome o = ask_byte_command(link, exchange_kind::text_query, &reply, "get_cmd_l\n");
    if (o == outcome::reply_lost) {
        // What get_cmd_l has always printed of a reply lost half way.
        print_cmd_l_trace(reinterpret_cast<const char*>(reply.bytes), std::min(reply.length, text_length));
        return report_lost_reply(link, e.lost_name);
    }
    if (o == outcome::doubtful)
        return report_talking_line(link, e.hidden_name);
    if (o != outcome::done)
        return o;
    char retstr[text_length + 1];
    std::memcpy(retstr, reply.bytes, text_length);
    retstr[text_length] = 0;
    print_cmd_l_trace(retstr, text_length);
    std::printf("Retstr is %s \n", escaped_text(retstr).c_str());
    return outcome::done;
}

void monitor_port(unit_link& link)
{
    // A quiet line is what the monitor shows: no stall notice here.
    name_wait(link, nullptr, nullptr);
    std::printf("(M: copying everything the unit sends; it ends only with Ctrl-C, which ends the program)\n");
    bool gone_told = false;  // since the last byte
    for (;;) {
        unsigned char b;
        if (read_port(link, &b, 1) == 1) {
            std::putchar(b);
            gone_told = false;
            continue;
        }
        // A hang-up or a pulled adapter: the monitor waits for the port to
        // come back, and says so once.
        if (!gone_told) {
            flush_console();
            console_end_line();
            std::printf("(%s is gone: waiting for it to come back; Ctrl-C ends)\n", link.port.port_name);
            gone_told = true;
        }
        reopen_port(link.port, true);
    }
}

outcome dump_pages(unit_link& link, kept_page& kept)
{
    // Until both pages have come, page_buffer holds no page that Z may write.
    kept.page_kept = false;
    for (int word_address : {0x00, 0x20}) {
        char* respstr = link.respstr;
        std::memset(respstr, 0, page_reply_length);
        char what[64];
        std::snprintf(what, sizeof what, "the flash page at word address %x", word_address);
        name_wait(link, what, "nothing is written by R; is the unit in its loader (type C first)? Ctrl-C stops.");
        if (outcome o = read_flash_page(link, word_address); o != outcome::done)
            return o;
        std::printf("\n");
        kept.page_sum = 0;
        for (int i = 0; i < page_size; ++i) {
            unsigned char b = static_cast<unsigned char>(respstr[i]);
            std::printf("%x\n", static_cast<int>(static_cast<signed char>(b)));
            kept.page_buffer[i] = b;
            kept.page_sum = static_cast<unsigned char>(kept.page_sum + b);
        }
        kept.page_check = static_cast<unsigned char>(respstr[page_size]);
        std::printf("Check is %x, actual check is %x\n", static_cast<int>(static_cast<signed char>(kept.page_sum)),
                    static_cast<int>(static_cast<signed char>(kept.page_check)));
    }
    kept.page_kept = true;
    return outcome::done;
}

outcome write_first_page(unit_link& link, const kept_page& kept)
{
    if (!kept.page_kept) {
        // An unset page written over the first flash page could leave the unit unable to start.
        std::printf("Z: no page has been read with R yet; nothing written\n");
        return outcome::refused;
    }
    // A page that came with a check of its own that does not match may hold
    // a byte the unit never sent: written over the first flash page it could
    // leave the unit unable to start.
    if (kept.page_sum != kept.page_check) {
        std::printf(
            "Z: the page kept by R failed its check (check is %x, actual check is %x); nothing written. "
            "Type R again\n",
            static_cast<int>(static_cast<signed char>(kept.page_sum)),
            static_cast<int>(static_cast<signed char>(kept.page_check)));
        return outcome::refused;
    }
    char* cmdstr = link.cmdstr;
    char* respstr = link.respstr;
    const exchange& e = exchange_of(exchange_kind::first_page_write);
    const char head[3] = {e.frame_byte, 0x00, 0x00};
    std::memcpy(cmdstr, head, sizeof head);
    const char* what = e.frame_name;
    // Its first part names the acknowledgement reply, once the place is known.
    if (outcome o = send_frame(link, 3, what, e.form); o != outcome::done)
        return o;
    if (outcome o = send_bytes(link, kept.page_buffer, page_size, what); o != outcome::done)
        return o;
    cmdstr[0] = static_cast<char>(kept.page_sum);
    if (outcome o = send_bytes(link, cmdstr, 1, what); o != outcome::done)
        return o;
    name_wait(link, e.awaited,
              "the page may be half written: keep the unit powered and its loader running. Ctrl-C stops.");
    std::memset(respstr, 0, 9);
    // An acknowledgement that could not be told from the GPS output is no
    // certain write: it stops the command, as a refusal does.
    if (get_ack_reply(link, respstr) == outcome::doubtful)
        return report_talking_line(link, e.hidden_name);
    // The unit's first page is what it starts from: a write it did not take must be seen.
    if (std::strcmp(respstr, "K") != 0) {
        std::printf("Z: the unit did not acknowledge the first flash page:");
        for (int i = 0; respstr[i]; ++i)
            std::printf(" %02x", static_cast<unsigned char>(respstr[i]));
        std::printf("%s\n", respstr[0] ? " came instead of K" : " nothing came");
        return outcome::refused;
    }
    std::printf("Z: the page was written at word address 0 (the loader's page)\n");
    return outcome::done;
}
