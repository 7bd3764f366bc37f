// SPDX-License-Identifier: GPL-2.0-or-later
#include "service/service_commands.h"

#include "base/console_output.h"
#include "base/escaped_text.h"
#include "base/program_end.h"
#include "serial/buffers.h"
#include "serial/com_port.h"
#include "serial/port_wait.h"
#include "serial/receive.h"
#include "serial/talking_line.h"
#include "update/frames.h"

#include <cstdio>
#include <cstring>
#include <initializer_list>

constexpr int text_length = 40;
constexpr int doubtful_read_tries = 5;

static unsigned char page_buffer[64];
static unsigned char page_sum;
static bool page_kept;  // an R has filled page_buffer

void restart_unit()
{
    std::printf("Attempting to restart\n");
    send_byte_command(frame_restart);  // nothing comes back; a failed write is told there
}

static void await_text()
{
    name_wait("the unit's text reply",
              "is the unit in its running firmware, not in its loader? Switch it off and on again. Ctrl-C stops.");
}

// The text query on a line that talks: each reply is doubtful, and the text
// is asked again until two replies that stand apart from the GPS output
// agree. Only the agreed text is traced and kept in retstr.
static void read_text_between_sentences()
{
    await_text();
    char reads[doubtful_read_tries][text_length + 2];
    int clean = 0;
    for (int t = 0; t < doubtful_read_tries; ++t) {
        talking_send sent = send_byte_command_between_sentences(frame_text_query);
        if (sent == talking_send::write_failed)
            return;
        if (sent == talking_send::no_moment)
            break;
        if (sent == talking_send::doubtful)
            continue;
        if (read_port(reads[clean], text_length + 2) != text_length + 2) {
            report_lost_reply("text reply");
            return;
        }
        if (!reply_stands_alone())
            continue;
        bool agreed = !line_talked_lately();  // a line silent all along: this reply alone counts
        for (int k = 0; k < clean && !agreed; ++k)
            agreed = std::memcmp(reads[k], reads[clean], text_length) == 0;
        if (agreed) {
            std::printf("get_cmd_l\n");
            std::memcpy(retstr, reads[clean], text_length);
            retstr[text_length] = 0;
            print_cmd_l_trace(retstr, text_length);
            std::printf("Retstr is %s \n", escaped_text(retstr).c_str());
            return;
        }
        ++clean;
    }
    report_talking_line("the unit's text reply");
}

void read_text()
{
    std::printf("Reading text from device");
    if (line_is_talking()) {
        read_text_between_sentences();
        return;
    }
    if (!send_byte_command(frame_text_query))
        return;
    std::printf("get_cmd_l\n");
    await_text();
    if (!get_cmd_l(retstr, text_length)) {
        report_lost_reply("text reply");
        return;
    }
    std::printf("Retstr is %s \n", escaped_text(retstr).c_str());
}

void monitor_port()
{
    // A quiet line is what the monitor shows: no stall notice here.
    name_wait(nullptr, nullptr);
    bool gone_told = false;  // since the last byte
    for (;;) {
        unsigned char b;
        if (read_port(&b, 1) == 1) {
            std::putchar(b);
            gone_told = false;
            continue;
        }
        // A hang-up or a pulled adapter: the monitor waits for the port to
        // come back, and says so once.
        if (!gone_told) {
            flush_console();
            console_end_line();
            std::printf("(%s is gone: waiting for it to come back; Ctrl-C ends)\n", port_name);
            gone_told = true;
        }
        reopen_lost_port();
    }
}

void dump_pages()
{
    // Until both pages have come, page_buffer holds no page that Z may write.
    page_kept = false;
    for (int word_address : {0x00, 0x20}) {
        std::memset(respstr, 0, 65);
        if (!send_page_read(word_address))
            return;
        char what[64];
        std::snprintf(what, sizeof what, "the flash page at word address %x", word_address);
        name_wait(what, "nothing is written by R; is the unit in its loader (type C first)? Ctrl-C stops.");
        get_page_reply(respstr);
        expect_k();
        std::printf("\n");
        page_sum = 0;
        for (int i = 0; i < 64; ++i) {
            unsigned char b = static_cast<unsigned char>(respstr[i]);
            std::printf("%x\n", static_cast<int>(static_cast<signed char>(b)));
            page_buffer[i] = b;
            page_sum = static_cast<unsigned char>(page_sum + b);
        }
        std::printf("Check is %x, actual check is %x\n", static_cast<int>(static_cast<signed char>(page_sum)),
                    static_cast<int>(static_cast<signed char>(respstr[64])));
    }
    page_kept = true;
}

void write_first_page()
{
    if (!page_kept) {
        // An unset page written over the first flash page could leave the unit unable to start.
        std::printf("Z: no page has been read with R yet; nothing written\n");
        note_command_failed();
        return;
    }
    const char head[3] = {frame_code_page, 0x00, 0x00};
    std::memcpy(cmdstr, head, sizeof head);
    port_discard_input(com_handle);  // nothing sent before the frame is its acknowledgement
    const char what[] = "W frame of the first flash page";
    if (!send_bytes(cmdstr, 3, what) || !send_bytes(page_buffer, 64, what))
        return;
    cmdstr[0] = static_cast<char>(page_sum);
    if (!send_bytes(cmdstr, 1, what))
        return;
    name_wait("the acknowledgement of the first flash page",
              "the page may be half written: keep the unit powered and its loader running. Ctrl-C stops.");
    std::memset(respstr, 0, 9);
    get_ack_reply(respstr);
    // The unit's first page is what it starts from: a write it did not take must be seen.
    if (std::strcmp(respstr, "K") != 0) {
        std::printf("Z: the unit did not acknowledge the first flash page:");
        for (int i = 0; respstr[i]; ++i)
            std::printf(" %02x", static_cast<unsigned char>(respstr[i]));
        std::printf("%s\n", respstr[0] ? " came instead of K" : " nothing came");
        note_command_failed();
    }
}
