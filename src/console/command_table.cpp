// SPDX-License-Identifier: GPL-2.0-or-later
#include "console/command_table.h"

#include "base/hex_digits.h"
#include "base/program_end.h"
#include "console/command_loop.h"
#include "service/i2c_memory.h"
#include "service/service_commands.h"
#include "service/track_export.h"
#include "update/device_check.h"
#include "update/programming.h"

#include <cstdlib>

// A command's outcome, settled: a failure is recorded, so that the end of
// input exits with 1. A lost reply leaves the port closed, as its message
// says, and so does a write the port refused (a pulled cable fails the
// write as often as the read): the next frame opens it again first.
static void settle(unit_link& link, outcome o)
{
    if (o == outcome::reply_lost || o == outcome::write_failed)
        close_com_port(link.port);
    if (o != outcome::done)
        note_command_failed();
}

// The word as a message shows it: its start, when it is long.
static std::string shown(const std::string& word)
{
    return word.size() <= 40 ? word : word.substr(0, 40) + "...";
}

enum operand_read { operand_taken, operand_refused, operand_missing };

// The frames carry 16 address bits and 8 data bits: a larger operand would
// reach the unit cut, and the line printed would name another address or value.
constexpr unsigned highest_address = 0xFFFF;
constexpr unsigned highest_value = 0xFF;

// The next word as the hexadecimal operand `what` of `command`, at most
// `highest`; a 0x or 0X prefix and leading zeros are taken. Anything else is
// refused with a message that quotes the word as typed.
static operand_read read_hex_operand(std::FILE* in, char command, const char* what, unsigned highest, int* value)
{
    std::string word;
    if (!read_word(in, &word)) {
        std::printf("%c: the input ends before its operand; nothing sent\n", command);
        return operand_missing;
    }
    size_t at = word.size() > 2 && word[0] == '0' && (word[1] == 'x' || word[1] == 'X') ? 2 : 0;
    bool hex = at < word.size();
    for (size_t i = at; i < word.size(); ++i)
        hex = hex && hex_nibble(static_cast<unsigned char>(word[i])) >= 0;
    if (!hex) {
        std::printf("%c: '%s' is no hexadecimal number; nothing sent\n", command, shown(word).c_str());
        return operand_refused;
    }
    while (at + 1 < word.size() && word[at] == '0')
        ++at;
    // More than eight significant digits are above any limit, and would not
    // even fit the conversion.
    bool fits = word.size() <= max_word_kept && word.size() - at <= 8;
    unsigned long v = fits ? std::strtoul(word.c_str() + at, nullptr, 16) : 0;
    if (!fits || v > highest) {
        std::printf("%c: the %s '%s' is above %X, the highest the unit takes; nothing sent\n", command, what,
                    shown(word).c_str(), highest);
        return operand_refused;
    }
    *value = static_cast<int>(v);
    return operand_taken;
}

static void run_memory_write(command_context& c)
{
    announce_memory_write(c.word.c_str());
    int address = 0;
    int value = 0;
    operand_read a = read_hex_operand(c.in, 'I', "address", highest_address, &address);
    // The value is read also after a refused address, so that it cannot run
    // as a command; its limit is then not told.
    unsigned value_limit = a == operand_taken ? highest_value : 0xFFFFFFFFu;
    operand_read v = a == operand_missing ? operand_missing : read_hex_operand(c.in, 'I', "value", value_limit, &value);
    if (a == operand_taken && v == operand_taken)
        settle(c.link, write_memory_byte(c.link, address, value));
    else
        note_command_failed();
}

static void run_memory_read(command_context& c)
{
    announce_memory_read(c.word.c_str());
    int address = 0;
    if (read_hex_operand(c.in, 'J', "address", highest_address, &address) == operand_taken)
        settle(c.link, read_memory_block(c.link, address));
    else
        note_command_failed();
}

static void run_export(command_context& c)
{
    std::string name;
    if (read_file_name(c.in, c.word, &name)) {
        tell_latency_timer(c.link.port);
        settle(c.link, export_track(c.link, name, c.run.firmware_identity));
    } else
        note_command_failed();
}

// B ends the program when the unit must not take the file (the models
// differ, the versions are incompatible, no version or model came).
static void run_device_check(command_context& c)
{
    outcome o = check_device(c.link, c.image);
    if (o == outcome::refused)
        end_program(1);
    settle(c.link, o);
}

static void run_enter_loader(command_context& c)
{
    settle(c.link, enter_loader(c.link));
}

// F always ends the program: complete, or stopped with the failure note.
static void run_update(command_context& c)
{
    end_program(update_firmware(c.link, c.run, c.image, c.memory.update) == outcome::done ? 0 : 1);
}

static void run_memory_test(command_context& c)
{
    tell_latency_timer(c.link.port);
    settle(c.link, test_memory(c.link));
}

static void run_restart(command_context& c)
{
    settle(c.link, restart_unit(c.link));
}

static void run_text_query(command_context& c)
{
    settle(c.link, read_text(c.link));
}

static void run_monitor(command_context& c)
{
    monitor_port(c.link);
}

// A refused or lost acknowledgement of a page read ends the program: nothing
// more is sent to a unit that answers so.
static void run_page_dump(command_context& c)
{
    outcome o = dump_pages(c.link, c.memory.page);
    if (o == outcome::refused || o == outcome::reply_lost)
        end_program(1);
    settle(c.link, o);
}

static void run_first_page_write(command_context& c)
{
    settle(c.link, write_first_page(c.link, c.memory.page));
}

// What the commands need of the unit.
constexpr char needs_power_on[] = "the unit switched off: switch it on once the command waits";
constexpr char needs_loader[] = "the loader (after C)";
constexpr char needs_update[] = "the running firmware (after B), whose loader F asks for, or the loader (after C)";
constexpr char needs_firmware[] = "the running firmware (the unit switched on, not after C)";

const command_entry command_table[] = {
    {'B', "", run_device_check, "device check: wait for power-on, compare version and model", needs_power_on},
    {'C', "", run_enter_loader, "test path: wait for power-on, enter the loader", needs_power_on},
    {'F', "", run_update, "update: write the pages, then verify them; ends the program", needs_update},
    {'I', " addr val", run_memory_write, "write one I2C memory byte (hexadecimal: addr to FFFF, val to FF)",
     needs_firmware},
    {'J', " addr", run_memory_read, "print the eight I2C memory bytes from addr (hexadecimal, to FFFF)",
     needs_firmware},
    {'T', "", run_memory_test,
     "test the first 16384 I2C memory bytes: overwrites all of them,\n"
     "the position log with them, then reads back and compares",
     needs_firmware},
    {'+', "[file.kml]", run_export,
     "export the position log as KML, to standard output or the file;\n"
     "a name ending in .gpx (any case) gets GPX 1.1 instead\n"
     "(.csv CSV, .geojson GeoJSON, .svg a picture; any other KML)",
     needs_firmware},
    {'0', "", run_restart, "restart the unit", needs_firmware},
    {'1', "", run_text_query, "print the unit's 40-character text", needs_firmware},
    {'M', "", run_monitor, "copy everything the unit sends to the console (Ctrl-C ends)",
     "nothing: it shows whatever the unit sends"},
    {'R', "", run_page_dump, "dump the flash pages at words 0x00 and 0x20, keep the second", needs_loader},
    {'Z', "", run_first_page_write, "write the page kept by R to word address 0", needs_loader},
};
const std::size_t command_count = sizeof command_table / sizeof command_table[0];

const command_entry* find_command(char c)
{
    for (const command_entry& e : command_table)
        if (e.letter == c)
            return &e;
    return nullptr;
}

std::string commands_help(bool with_needs)
{
    // The help's column: the text starts 14 characters in.
    constexpr std::size_t column = 14;
    std::string text;
    for (const command_entry& e : command_table) {
        std::string tag = std::string("  ") + e.letter + e.operands;
        text += tag + std::string(tag.size() < column ? column - tag.size() : 1, ' ');
        for (const char* h = e.help; *h; ++h) {
            text += *h;
            if (*h == '\n')
                text += std::string(column, ' ');
        }
        text += '\n';
        if (with_needs)
            text += std::string(column, ' ') + "needs: " + e.needs + "\n";
    }
    return text;
}
