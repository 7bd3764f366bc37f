// SPDX-License-Identifier: GPL-2.0-or-later
#include "image/hex_loader.h"

#include "base/files.h"
#include "base/hex_digits.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

constexpr int record_data = 0x00;
constexpr int record_end_of_file = 0x01;
constexpr int record_extended_segment = 0x02;
constexpr int record_extended_linear = 0x04;
constexpr int send_limit = page_count * page_size;  // 0x8000: nothing above reaches the unit
constexpr std::size_t max_line_length = 1024;       // a record takes at most 521 characters
constexpr std::size_t max_file_size = 16u << 20;    // 16 MiB: far above any firmware file

namespace {

struct load_state {
    firmware_image& image;
    const char* name;
    int line;
    int faults;
    bool warned_high;
    bool end_seen;
    bool version_given;  // a data record gave a byte for version_record_address
    std::uint32_t base;  // from the last 02 or 04 record
    int trailer_lines;   // lines after the end-of-file record that are no records
    int first_trailer_line;
};

constexpr int faults_listed = 20;  // the rest are counted

void fault(load_state& st, const char* what)
{
    if (st.faults < faults_listed)
        std::printf("%s:%d: %s\n", st.name, st.line, what);
    ++st.faults;
}

bool is_trailing_blank(char c)
{
    return c == ' ' || c == '\t' || c == '\r';
}

// DOS's end-of-file mark, which old tools write after the last line.
constexpr char dos_end_of_file = 0x1A;

bool only_blanks(const char* text, std::size_t from, std::size_t size)
{
    for (std::size_t i = from; i < size; ++i)
        if (!is_trailing_blank(text[i]) && text[i] != '\n')
            return false;
    return true;
}

// One record without its line end; `at_end_of_file` when no line end follows it.
void load_record(load_state& st, const char* rec, std::size_t len, bool at_end_of_file)
{
    char msg[160];
    if (rec[0] != ':') {
        fault(st, "record does not begin with ':'");
        return;
    }
    for (std::size_t i = 1; i < len; ++i) {
        if (hex_nibble(static_cast<unsigned char>(rec[i])) < 0) {
            unsigned char c = static_cast<unsigned char>(rec[i]);
            if (c >= 0x20 && c < 0x7F)
                std::snprintf(msg, sizeof msg, "'%c' at column %zu is no hex digit", c, i + 1);
            else
                std::snprintf(msg, sizeof msg, "byte 0x%02x at column %zu is no hex digit", c, i + 1);
            fault(st, msg);
            return;
        }
    }
    std::size_t digits = len - 1;
    auto byte_at = [&](std::size_t k) { return hex_nibble(rec[1 + 2 * k]) * 16 + hex_nibble(rec[2 + 2 * k]); };
    std::size_t needed = digits >= 2 ? 2 * (5 + static_cast<std::size_t>(byte_at(0))) : 10;
    if (digits != needed) {
        if (at_end_of_file && digits < needed)
            fault(st, "the file ends inside this record");
        else {
            std::snprintf(msg, sizeof msg, "record has %zu hex digits, its count needs %zu", digits, needed);
            fault(st, msg);
        }
        return;
    }
    int count = byte_at(0);
    int offset = byte_at(1) * 256 + byte_at(2);
    int type = byte_at(3);
    int sum = count + byte_at(1) + byte_at(2) + type;
    for (int i = 0; i < count; ++i)
        sum += byte_at(4 + static_cast<std::size_t>(i));
    sum &= 0xFF;
    int checksum = byte_at(4 + static_cast<std::size_t>(count));
    if (((sum + checksum) & 0xFF) != 0) {
        std::snprintf(msg, sizeof msg, "Error:  incorrect checksum:  Expected: %x, actual: %x", sum, checksum);
        fault(st, msg);
        return;
    }
    switch (type) {
    case record_data: {
        std::uint32_t start = st.base + static_cast<std::uint32_t>(offset);
        if (start + static_cast<std::uint32_t>(count) > 0x10000 || start > 0xFFFF) {
            std::snprintf(msg, sizeof msg, "data at address %X lies above FFFF", start > 0xFFFF ? start : 0x10000);
            fault(st, msg);
            return;
        }
        if (start <= version_record_address && start + static_cast<std::uint32_t>(count) > version_record_address)
            st.version_given = true;
        for (int i = 0; i < count; ++i) {
            std::uint32_t a = start + static_cast<std::uint32_t>(i);
            st.image.hex_image[a] = static_cast<std::uint16_t>(byte_at(4 + static_cast<std::size_t>(i)));
            if (a < send_limit)
                st.image.page_used[a / page_size] = 1;
        }
        if (count == 0 && start < send_limit)
            st.image.page_used[start / page_size] = 1;
        if (start + static_cast<std::uint32_t>(count) > send_limit && !st.warned_high) {
            std::printf("%s:%d: warning: data at 8000 and above is not sent to the unit\n", st.name, st.line);
            st.warned_high = true;
        }
        break;
    }
    case record_end_of_file: st.end_seen = true; break;
    case record_extended_segment:
    case record_extended_linear:
        if (count != 2) {
            std::snprintf(msg, sizeof msg, "address record of type %02X carries %d data bytes, not 2", type, count);
            fault(st, msg);
            return;
        }
        st.base = static_cast<std::uint32_t>(byte_at(4) * 256 + byte_at(5))
                  << (type == record_extended_linear ? 16 : 4);
        break;
    default: break;
    }
}

}  // namespace

bool load_hex_text(firmware_image& image, const char* name, const char* text, std::size_t size)
{
    image.new_version = 0;
    image.new_model = 0;
    std::memset(image.hex_image, 0, sizeof image.hex_image);
    std::memset(image.page_used, 0, sizeof image.page_used);

    load_state st{image, name, 0, 0, false, false, false, 0, 0, 0};
    std::size_t pos = 0;
    while (pos < size) {
        ++st.line;
        // A byte 0xFF where a record would begin is erased memory padding the
        // file: loading ends there.
        if (static_cast<unsigned char>(text[pos]) == 0xFF)
            break;
        const char* nl = static_cast<const char*>(std::memchr(text + pos, '\n', size - pos));
        std::size_t end = nl ? static_cast<std::size_t>(nl - text) : size;
        std::size_t len = end - pos;
        if (len > max_line_length) {
            // Longer than any record: no file worth reading, and it may not end.
            fault(st, "the line is longer than 1024 characters");
            break;
        }
        while (len > 0 && is_trailing_blank(text[pos + len - 1]))
            --len;
        // A ^Z closing the last line is the file's end, not part of a record.
        if (len > 1 && text[pos + len - 1] == dos_end_of_file && only_blanks(text, end, size)) {
            --len;
            while (len > 0 && is_trailing_blank(text[pos + len - 1]))
                --len;
        }
        if (len > 0 && st.end_seen && text[pos] != ':') {
            // What editors and tools append after the end-of-file record (a
            // ^Z, a trailer of text) belongs to no record; a record there is
            // still read.
            if (st.trailer_lines++ == 0)
                st.first_trailer_line = st.line;
        } else if (len > 0) {
            load_record(st, text + pos, len, nl == nullptr);
        }
        pos = end + 1;
    }
    if (st.trailer_lines > 0)
        std::printf("%s:%d: warning: %d line%s after the end-of-file record %s no record%s; ignored\n", name,
                    st.first_trailer_line, st.trailer_lines, st.trailer_lines == 1 ? "" : "s",
                    st.trailer_lines == 1 ? "is" : "are", st.trailer_lines == 1 ? "" : "s");
    if (st.faults > faults_listed)
        std::printf("%s: and %d more\n", name, st.faults - faults_listed);
    if (st.faults == 0 && !st.end_seen) {
        // Without its end-of-file record a file cut short looks complete.
        std::printf("%s: no end-of-file record, the file may be cut short: file refused\n", name);
        return false;
    }
    if (st.faults > 0) {
        std::printf("%s: %d faulty record%s: file refused\n", name, st.faults, st.faults == 1 ? "" : "s");
        return false;
    }
    // Wherever the file put it: a file re-blocked by another tool keeps its
    // version, and bytes it does not give are 0 in the image.
    if (st.version_given) {
        auto at = [&image](int k) { return static_cast<int>(image.hex_image[version_record_address + k]); };
        image.new_version = at(0) * 100 + at(2);
        image.new_model = at(4) * 100 + at(6);
    }
    return true;
}

bool load_hex_file(firmware_image& image, const char* path)
{
    // Any file that can be read: a FIFO, /dev/stdin and a shell's process
    // substitution too. Reading stops at a line too long for a record and
    // at the size limit, so that /dev/zero or a huge file end at once.
    std::FILE* f = file_open_read(path);
    if (!f) {
        std::printf("error opening hexfile: %s: %s\n", path, std::strerror(errno));
        return false;
    }
    std::string text;
    char buf[65536];
    std::size_t n;
    std::size_t line_start = 0;
    bool cut = false;
    while (!cut && (n = std::fread(buf, 1, sizeof buf, f)) > 0) {
        std::size_t from = text.size();
        text.append(buf, n);
        if (text.size() > max_file_size) {
            std::fclose(f);
            std::printf("error reading hexfile: %s: larger than 16 MiB; file refused\n", path);
            return false;
        }
        for (std::size_t i = from; i < text.size(); ++i) {
            if (i == line_start && static_cast<unsigned char>(text[i]) == 0xFF) {
                cut = true;  // erased memory padding the file: loading ends here
                break;
            }
            if (text[i] == '\n')
                line_start = i + 1;
            else if (i - line_start >= max_line_length) {
                text.resize(i + 1);  // enough for the loader to refuse the line
                cut = true;
                break;
            }
        }
    }
    if (!cut && std::ferror(f)) {
        std::printf("error reading hexfile: %s: %s\n", path, std::strerror(errno));
        return false;
    }
    std::fclose(f);
    return load_hex_text(image, path, text.data(), text.size());
}
