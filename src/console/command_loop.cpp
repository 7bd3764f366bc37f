// SPDX-License-Identifier: GPL-2.0-or-later
#include "console/command_loop.h"

#include "base/console_input.h"
#include "base/program_end.h"
#include "service/i2c_memory.h"
#include "service/kml_export.h"
#include "service/service_commands.h"
#include "update/device_check.h"
#include "update/programming.h"

#include <cstdlib>

// White space as the C locale has it, whatever the user's locale.
static bool is_space(int c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

static bool is_blank(char c)
{
    return c != '\n' && is_space(static_cast<unsigned char>(c));
}

bool read_word(std::FILE* in, std::string* word)
{
    flush_console();
    word->clear();
    int c;
    do
        c = console_getc(in);
    while (c != EOF && is_space(c));
    if (c == EOF)
        return false;
    for (; c != EOF && !is_space(c); c = console_getc(in))
        if (word->size() <= max_word_kept)
            *word += static_cast<char>(c);
    if (c != EOF)
        console_ungetc(c, in);
    return true;
}

bool read_file_name(std::FILE* in, const std::string& word, std::string* name)
{
    flush_console();
    std::string text = word.substr(1);
    bool too_long = word.size() > max_word_kept;
    // Blanks after the name are dropped, so more than the name may be held.
    for (int c = console_getc(in); c != EOF && c != '\n'; c = console_getc(in)) {
        if (text.size() < 2 * max_word_kept)
            text += static_cast<char>(c);
        else
            too_long = true;
    }
    size_t first = 0;
    while (first < text.size() && is_blank(text[first]))
        ++first;
    size_t end = text.size();
    while (end > first && is_blank(text[end - 1]))
        --end;
    if (too_long || end - first > max_word_kept) {
        std::printf("+: the file name is longer than %zu characters; nothing written\n", max_word_kept);
        return false;
    }
    *name = text.substr(first, end - first);
    return true;
}

// The word as a message shows it: its start, when it is long.
static std::string shown(const std::string& word)
{
    return word.size() <= 40 ? word : word.substr(0, 40) + "...";
}

static bool is_hex_digit(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

enum operand_read { operand_taken, operand_refused, operand_missing };

// The next word as a hexadecimal operand of `command`, of at most 32 bits
// (leading zeros and a 0x aside). Anything else is refused with a message.
static operand_read read_hex_operand(std::FILE* in, char command, int* value)
{
    std::string word;
    if (!read_word(in, &word)) {
        std::printf("%c: the input ends before its operand; nothing sent\n", command);
        return operand_missing;
    }
    size_t at = word.size() > 2 && word[0] == '0' && (word[1] == 'x' || word[1] == 'X') ? 2 : 0;
    bool hex = at < word.size();
    for (size_t i = at; i < word.size(); ++i)
        hex = hex && is_hex_digit(word[i]);
    if (!hex) {
        std::printf("%c: '%s' is no hexadecimal number; nothing sent\n", command, shown(word).c_str());
        return operand_refused;
    }
    while (at + 1 < word.size() && word[at] == '0')
        ++at;
    if (word.size() > max_word_kept || word.size() - at > 8) {
        std::printf("%c: '%s' does not fit in 32 bits; nothing sent\n", command, shown(word).c_str());
        return operand_refused;
    }
    *value = static_cast<int>(static_cast<unsigned>(std::strtoul(word.c_str() + at, nullptr, 16)));
    return operand_taken;
}

// The frames carry 16 address bits and 8 data bits: a larger operand would
// reach the unit cut, and the line printed would name another address or value.
constexpr unsigned highest_address = 0xFFFF;
constexpr unsigned highest_value = 0xFF;

// A taken operand above `highest` is refused with a message that names the limit.
static operand_read within(operand_read r, char command, const char* what, int operand, unsigned highest)
{
    if (r != operand_taken || static_cast<unsigned>(operand) <= highest)
        return r;
    std::printf("%c: the %s %x is above %X, the highest the unit takes; nothing sent\n", command, what,
                static_cast<unsigned>(operand), highest);
    return operand_refused;
}

static void run_memory_write(const std::string& word, std::FILE* in)
{
    announce_memory_write(word.c_str());
    int address = 0;
    int value = 0;
    operand_read a = read_hex_operand(in, 'I', &address);
    a = within(a, 'I', "address", address, highest_address);
    // The value is read also after a refused address, so that it cannot run as a command.
    operand_read v = a == operand_missing ? operand_missing : read_hex_operand(in, 'I', &value);
    if (a == operand_taken)
        v = within(v, 'I', "value", value, highest_value);
    if (a == operand_taken && v == operand_taken)
        write_memory_byte(address, value);
    else
        note_command_failed();
}

static void run_memory_read(const std::string& word, std::FILE* in)
{
    announce_memory_read(word.c_str());
    int address = 0;
    operand_read a = read_hex_operand(in, 'J', &address);
    if (within(a, 'J', "address", address, highest_address) == operand_taken)
        read_memory_block(address);
    else
        note_command_failed();
}

static void run_export(const std::string& word, std::FILE* in)
{
    std::string name;
    if (read_file_name(in, word, &name))
        export_track(name);
    else
        note_command_failed();
}

void dispatch_command(const std::string& word, std::FILE* in)
{
    if (word.empty())
        return;
    switch (word[0]) {
    case 'B': check_device(); break;
    case 'C': enter_loader(); break;
    case 'F': update_firmware(); break;
    case 'I': run_memory_write(word, in); break;
    case 'J': run_memory_read(word, in); break;
    case 'T': test_memory(); break;
    case '+': run_export(word, in); break;
    case '0': restart_unit(); break;
    case '1': read_text(); break;
    case 'M': monitor_port(); break;
    case 'R': dump_pages(); break;
    case 'Z': write_first_page(); break;
    default: break;  // names no command
    }
}

void command_loop()
{
    std::string word;
    for (;;) {
        std::printf("Torvanel> ");
        if (!read_word(stdin, &word))
            end_program(command_has_failed() ? 1 : 0);
        dispatch_command(word, stdin);
    }
}
