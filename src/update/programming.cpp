// SPDX-License-Identifier: GPL-2.0-or-later
#include "update/programming.h"

#include "base/program_end.h"
#include "protocol/frames.h"
#include "protocol/port_wait.h"
#include "protocol/receive.h"

#include <chrono>
#include <cstdio>

constexpr char programming_mark = '*';
constexpr char verifying_mark = '+';

static bool is_code_page(int p)
{
    return p >= first_code_page && p < end_code_pages;
}

// The low bytes of page p's image entries, as they go to the unit.
static void page_data(const firmware_image& image, int p, unsigned char* data)
{
    for (int i = 0; i < page_size; ++i)
        data[i] = static_cast<unsigned char>(image.hex_image[p * page_size + i] & 0xFF);
}

// What a stop leaves on the unit, for the failure note and for the stall
// notices of the page exchanges: one text for one moment. F never writes
// pages 0 to 2, so the loader that takes a new F is always intact.
constexpr char partial_state[] =
    "the unit holds part of the new firmware and an intact loader (F never writes pages 0 to 2)";
constexpr char finish_steps[] =
    "switch the unit off, run torvanel again with the same file, type C, switch the unit on, then type F";
constexpr char unchanged_note[] = "Nothing was written: the unit is unchanged.\n";

// From the first page frame on, a stop leaves the unit half updated.
static void note_page_sent(update_progress& progress)
{
    if (progress.page_sent)
        return;
    progress.page_sent = true;
    std::snprintf(progress.partial_note, sizeof progress.partial_note, "Now %s.\nTo finish the update: %s.\n",
                  partial_state, finish_steps);
    set_failure_note(progress.partial_note);
}

// Names the acknowledgement or read-back of page p, exchange `kind`, as what
// the next reads wait for.
static void await_page(unit_link& link, const update_progress& progress, exchange_kind kind, int p)
{
    exchange_text awaited = exchange_named(exchange_of(kind).awaited, p);
    if (!progress.page_sent) {
        name_wait(link, awaited.text, "nothing has been written to the unit; Ctrl-C stops.");
        return;
    }
    char advice[240];
    std::snprintf(advice, sizeof advice, "if you stop now, %s; to finish the update: %s.", partial_state, finish_steps);
    name_wait(link, awaited.text, advice);
}

static outcome program_pages(unit_link& link, const firmware_image& image, update_progress& progress, bool eeprom_flag,
                             int* written)
{
    unsigned char data[page_size];
    for (int p = 0; p < page_count; ++p) {
        if (!image.page_used[p])
            continue;
        std::putchar(programming_mark);
        if (is_code_page(p)) {
            std::printf("---> Writing code page %02X\n", p);
            page_data(image, p, data);
            if (outcome o = send_code_page(link, p * 32, data); o != outcome::done)
                return o;
            note_page_sent(progress);
            await_page(link, progress, exchange_kind::code_page, p);
            if (outcome o = expect_k(link); o != outcome::done)
                return o;
            ++*written;
        } else if (p >= first_eeprom_page && p < end_eeprom_pages && eeprom_flag) {
            std::printf("---> Writing eeprom page %02X\n", p);
            page_data(image, p, data);
            if (outcome o = send_eeprom_page(link, p * 32, data); o != outcome::done)
                return o;
            note_page_sent(progress);
            await_page(link, progress, exchange_kind::eeprom_page, p);
            if (outcome o = expect_k(link); o != outcome::done)
                return o;
            ++*written;
        } else {
            std::printf("Skipping page %x\n", p);
        }
    }
    return outcome::done;
}

static outcome verify_pages(unit_link& link, const firmware_image& image, const update_progress& progress)
{
    for (int p = first_code_page; p < end_code_pages; ++p) {
        if (!image.page_used[p])
            continue;
        std::putchar(verifying_mark);
        std::printf("---> Verifying page %02X\n", p);
        await_page(link, progress, exchange_kind::page_read, p);
        if (outcome o = read_flash_page(link, p * 32); o != outcome::done)
            return o;
        for (int i = 0; i < page_size; ++i) {
            unsigned char actual = static_cast<unsigned char>(link.respstr[i]);
            std::uint16_t expected = image.hex_image[p * page_size + i];
            if (actual != (expected & 0xFF)) {
                std::printf("error, address %x actual %x expected %x\n", p * page_size + i,
                            static_cast<int>(static_cast<signed char>(actual)), expected);
                return outcome::refused;
            }
        }
    }
    return outcome::done;
}

outcome update_firmware(unit_link& link, const settings& run, const firmware_image& image, update_progress& progress)
{
    auto started = std::chrono::steady_clock::now();
    int code_pages = 0;
    for (int p = first_code_page; p < end_code_pages; ++p)
        code_pages += image.page_used[p];
    if (code_pages == 0) {
        // Nothing would be written or verified, and "Update complete" would be a lie.
        std::printf("F: the file holds no code page (no data from C0 to 1BFF); nothing sent\n");
        return outcome::refused;
    }
    // Every stop from here on (a failed write, a refusal, a lost reply, a
    // byte that differs) ends the program after its own message; the note
    // then says what the unit holds and how to finish.
    set_failure_note(unchanged_note);
    if (outcome o = send_byte_command(link, frame_loader_request); o != outcome::done)
        return o;
    name_wait(
        link, exchange_of(exchange_kind::loader_request).awaited,
        "nothing is written yet. Is the unit powered and on this port? Switch it off and on again. Ctrl-C stops.");
    if (outcome o = expect_k(link); o != outcome::done)
        return o;
    int written = 0;
    if (!run.verify_only)
        if (outcome o = program_pages(link, image, progress, run.eeprom_flag, &written); o != outcome::done)
            return o;
    std::printf("\nDone programming -- now verifying....\n");
    if (outcome o = verify_pages(link, image, progress); o != outcome::done)
        return o;
    std::printf("\nUpdate complete\nMake sure to power cycle the board.\n");
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    std::printf("F: %d page%s written, %d code page%s verified, in %.2f s\n", written, written == 1 ? "" : "s",
                code_pages, code_pages == 1 ? "" : "s", seconds);
    return outcome::done;
}
