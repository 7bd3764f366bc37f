#include "update/programming.h"

#include "base/program_end.h"
#include "image/hex_loader.h"
#include "serial/buffers.h"
#include "serial/port_wait.h"
#include "serial/receive.h"
#include "serial/talking_line.h"
#include "update/frames.h"

#include <cstdio>
#include <cstdlib>

int verify_only;
int eeprom_flag;

constexpr char programming_mark = '*';
constexpr char verifying_mark = '+';

static bool is_code_page(int p)
{
    return p >= first_code_page && p < end_code_pages;
}

// The low bytes of page p's image entries, as they go to the unit.
static void page_data(int p, unsigned char* data)
{
    for (int i = 0; i < page_size; ++i)
        data[i] = static_cast<unsigned char>(hex_image[p * page_size + i] & 0xFF);
}

constexpr char in_loader_advice[] = "the unit keeps its loader: if you stop, run torvanel again and type F.";

// Names the acknowledgement or read-back of page p as what the next reads wait for.
static void await_page(const char* what, int p)
{
    char text[64];
    std::snprintf(text, sizeof text, "the %s page %02X", what, p);
    name_wait(text, in_loader_advice);
}

static void program_pages()
{
    unsigned char data[page_size];
    for (int p = 0; p < page_count; ++p) {
        if (!page_used[p])
            continue;
        std::putchar(programming_mark);
        if (is_code_page(p)) {
            std::printf("---> Writing code page %02X\n", p);
            page_data(p, data);
            send_code_page(p * 32, data);
            await_page("acknowledgement of code", p);
            expect_k();
        } else if (p >= first_eeprom_page && p < end_eeprom_pages && eeprom_flag) {
            std::printf("---> Writing eeprom page %02X\n", p);
            page_data(p, data);
            send_eeprom_page(p * 32, data);
            await_page("acknowledgement of eeprom", p);
            expect_k();
        } else {
            std::printf("Skipping page %x\n", p);
        }
    }
}

static void verify_pages()
{
    for (int p = first_code_page; p < end_code_pages; ++p) {
        if (!page_used[p])
            continue;
        std::putchar(verifying_mark);
        std::printf("---> Verifying page %02X\n", p);
        send_page_read(p * 32);
        await_page("read-back of code", p);
        get_page_reply(respstr);
        expect_k();
        for (int i = 0; i < page_size; ++i) {
            unsigned char actual = static_cast<unsigned char>(respstr[i]);
            std::uint16_t expected = hex_image[p * page_size + i];
            if (actual != (expected & 0xFF)) {
                std::printf("error, address %x actual %x expected %x\n", p * page_size + i,
                            static_cast<int>(static_cast<signed char>(actual)), expected);
                end_program(1);
            }
        }
    }
}

void update_firmware()
{
    int code_pages = 0;
    for (int p = first_code_page; p < end_code_pages; ++p)
        code_pages += page_used[p];
    if (code_pages == 0) {
        // Nothing would be written or verified, and "Update complete" would be a lie.
        std::printf("F: the file holds no code page (no data from C0 to 1BFF); nothing sent\n");
        end_program(1);
    }
    if (!line_is_talking()) {
        send_byte_command(frame_loader_request);
    } else if (send_byte_command_between_sentences(frame_loader_request) == talking_send::no_moment) {
        report_talking_line("the loader's acknowledgement");
        end_program(1);
    }
    name_wait(
        "the loader's acknowledgement",
        "nothing is written yet. Is the unit powered and on this port? Switch it off and on again. Ctrl-C stops.");
    expect_k();
    if (!verify_only)
        program_pages();
    std::printf("\nDone programming -- now verifying....\n");
    verify_pages();
    std::printf("\nUpdate complete\nMake sure to power cycle the board.\n");
    end_program(0);
}
