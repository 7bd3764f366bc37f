// SPDX-License-Identifier: GPL-2.0-or-later
#include "console/command_loop.h"

#include "base/console_input.h"
#include "base/escaped_text.h"
#include "base/program_end.h"
#include "console/command_table.h"

#include <algorithm>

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
    // A word of 5000 characters is consumed to its end, but `word` stops growing at 4096, one past
    // the limit. That extra character is how callers recognise a word that was cut.
    for (; c != EOF && !is_space(c); c = console_getc(in))
        if (word->size() <= max_word_kept)
            *word += static_cast<char>(c);
    // Putting the delimiter back lets read_file_name see the line end: after a bare "+" it reads
    // the newline at once and gets an empty name, instead of taking the next line as the name.
    if (c != EOF)
        console_ungetc(c, in);
    return true;
}

bool read_file_name(std::FILE* in, const std::string& word, std::string* name)
{
    flush_console();
    // Needs a non-empty word: substr(1) throws on an empty one.
    std::string text = word.substr(1);
    // A word over the limit has already lost characters, so trimming blanks cannot make its name
    // whole again.
    bool too_long = word.size() > max_word_kept;
    // Blanks after the name are dropped, so more than the name may be held.
    for (int c = console_getc(in); c != EOF && c != '\n'; c = console_getc(in)) {
        // Bounds the memory at 8190 characters; past that the name is refused even if the excess
        // is blanks, though the line is still read to its end.
        if (text.size() < 2 * max_word_kept)
            text += static_cast<char>(c);
        else
            too_long = true;
    }
    size_t first = 0;
    while (first < text.size() && is_blank(text[first]))
        ++first;
    // For an all-blank line `first` equals the size, so `end` stays there and the name is empty.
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

void dispatch_command(unit_link& link, const settings& run, const firmware_image& image, command_memory& memory,
                      const std::string& word, std::FILE* in)
{
    if (word.empty())
        return;
    // Help, and no command: it counts as no failure.
    if (word[0] == '?') {
        std::printf("Commands, one word each, named by its first character:\n%s", commands_help(true).c_str());
        return;
    }
    const command_entry* e = find_command(word[0]);
    if (!e) {
        // Ignored once, silently; a script that typed "b" for "B" would then
        // end with status 0 having done nothing.
        std::string letters;
        for (std::size_t i = 0; i < command_count; ++i)
            letters += std::string(" ") + command_table[i].letter;
        std::printf(
            "%s%s: names no command; the first character of a command is one of%s (torvanel --help tells "
            "what each does)\n",
            escaped_text(word.data(), std::min<std::size_t>(word.size(), 40)).c_str(), word.size() > 40 ? "..." : "",
            letters.c_str());
        char upper = static_cast<char>(word[0] - 'a' + 'A');
        if (word[0] >= 'a' && word[0] <= 'z' && find_command(upper))
            std::printf("commands are capital letters: did you mean %c?\n", upper);
        note_command_failed();
        return;
    }
    ++link.command_number;
    command_context c{link, run, image, memory, word, in};
    e->run(c);
}

void command_loop(unit_link& link, const settings& run, const firmware_image& image)
{
    // Lives until the program ends, as the failure note it holds must.
    command_memory memory;
    std::string word;
    for (;;) {
        std::printf("Torvanel> ");
        if (!read_word(stdin, &word))
            end_program(command_has_failed() ? 1 : 0);
        dispatch_command(link, run, image, memory, word, stdin);
    }
}
