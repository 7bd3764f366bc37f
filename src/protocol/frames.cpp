// SPDX-License-Identifier: GPL-2.0-or-later
#include "protocol/frames.h"

#include "base/console_output.h"
#include "base/program_end.h"
#include "protocol/port_wait.h"
#include "protocol/receive.h"
#include "protocol/talking_line.h"

#include <cstdio>
#include <cstring>

constexpr int doubtful_read_tries = 5;

static unsigned char* frame_buffer(unit_link& link)
{
    return reinterpret_cast<unsigned char*>(link.cmdstr);
}

static int build_page_frame(unsigned char* out, char command, int word_address, int high_bits,
                            const unsigned char* data)
{
    out[0] = static_cast<unsigned char>(command);
    out[1] = static_cast<unsigned char>(word_address & 0xFF);
    out[2] = static_cast<unsigned char>(high_bits);
    unsigned sum = out[1] + out[2];
    for (int i = 0; i < 64; ++i) {
        out[3 + i] = data[i];
        sum += data[i];
    }
    out[67] = static_cast<unsigned char>(sum & 0xFF);
    return page_frame_size;
}

int build_code_page(unsigned char* out, int word_address, const unsigned char* data)
{
    return build_page_frame(out, frame_code_page, word_address, (word_address >> 8) & 0x0F, data);
}

int build_eeprom_page(unsigned char* out, int word_address, const unsigned char* data)
{
    return build_page_frame(out, frame_eeprom_page, word_address, 0, data);
}

int build_page_read(unsigned char* out, int word_address)
{
    out[0] = static_cast<unsigned char>(frame_page_read);
    out[1] = static_cast<unsigned char>(word_address & 0xFF);
    out[2] = static_cast<unsigned char>((word_address >> 8) & 0x0F);
    out[3] = static_cast<unsigned char>((out[1] + out[2]) & 0xFF);
    return page_read_frame_size;
}

int build_mem_write(unsigned char* out, int address, int data)
{
    out[0] = static_cast<unsigned char>(frame_mem_write);
    out[1] = static_cast<unsigned char>((address >> 8) & 0xFF);
    out[2] = static_cast<unsigned char>(address & 0xFF);
    out[3] = static_cast<unsigned char>(data & 0xFF);
    return mem_write_frame_size;
}

int build_mem_read(unsigned char* out, int address)
{
    out[0] = static_cast<unsigned char>(frame_mem_read);
    out[1] = static_cast<unsigned char>((address >> 8) & 0xFF);
    out[2] = static_cast<unsigned char>(address & 0xFF);
    return mem_read_frame_size;
}

outcome send_bytes(unit_link& link, const void* bytes, int length, const char* what)
{
    if (port_write(link.port.com_handle, bytes, length))
        return outcome::done;
    // What went out before the failure is no frame the unit can use, and a
    // reply read now would answer nothing: the command ends here.
    flush_console();
    console_end_line();
    std::printf("Error: writing the %s to %s failed: %s; nothing more is sent\n", what, link.port.port_name,
                port_last_write_reason());
    return outcome::write_failed;
}

// Every frame is a question: bytes the unit sent before it (its power-on
// signal, position sentences, the rest of an earlier exchange) answer nothing
// and would be read as the reply.
static outcome send_frame(unit_link& link, int length, const char* what)
{
    port_discard_input(link.port.com_handle);
    return send_bytes(link, link.cmdstr, length, what);
}

// The one-byte frames as a failed write names them.
static const char* byte_command_name(char command)
{
    switch (command) {
    case frame_loader_request: return "loader request B";
    case frame_status_query: return "status query ?";
    case frame_version_query: return "version query V";
    case frame_model_query: return "model query M";
    case frame_text_query: return "text query T";
    case frame_restart: return "restart command 0";
    default: return "one-byte command";
    }
}

outcome send_byte_command(unit_link& link, char command)
{
    link.cmdstr[0] = command;
    return send_frame(link, 1, byte_command_name(command));
}

// The frame in cmdstr, on a line that talks: no discard before it, since the
// bytes of the sentence in progress tell where the reply begins.
static talking_send send_frame_between_sentences(unit_link& link, int length, const char* what)
{
    reply_place place;
    if (!await_reply_moment(link, &place))
        return talking_send::no_moment;
    if (send_bytes(link, link.cmdstr, length, what) != outcome::done)
        return talking_send::write_failed;
    return skip_to_reply(link, place) ? talking_send::at_reply : talking_send::doubtful;
}

talking_send send_byte_command_between_sentences(unit_link& link, char command)
{
    link.cmdstr[0] = command;
    return send_frame_between_sentences(link, 1, byte_command_name(command));
}

bool try_byte_command(unit_link& link, char command)
{
    link.cmdstr[0] = command;
    port_discard_input(link.port.com_handle);
    return port_write(link.port.com_handle, link.cmdstr, 1);
}

outcome send_code_page(unit_link& link, int word_address, const unsigned char* data)
{
    char what[48];
    std::snprintf(what, sizeof what, "W frame of code page %02X", word_address / 32);
    return send_frame(link, build_code_page(frame_buffer(link), word_address, data), what);
}

outcome send_eeprom_page(unit_link& link, int word_address, const unsigned char* data)
{
    char what[48];
    std::snprintf(what, sizeof what, "X frame of eeprom page %02X", word_address / 32);
    return send_frame(link, build_eeprom_page(frame_buffer(link), word_address, data), what);
}

outcome send_page_read(unit_link& link, int word_address)
{
    char what[48];
    std::snprintf(what, sizeof what, "R frame of page %02X", word_address / 32);
    return send_frame(link, build_page_read(frame_buffer(link), word_address), what);
}

// What a lost I2C memory reply is called in its message.
static outcome report_lost_memory_reply(const unit_link& link, int address)
{
    char what[64];
    std::snprintf(what, sizeof what, "reply for I2C memory at %x", address & 0xFFFF);
    return report_lost_reply(link, what);
}

// What a reply for the I2C memory is called where the GPS output hid it.
static outcome report_hidden_memory_reply(const unit_link& link, int address)
{
    char what[64];
    std::snprintf(what, sizeof what, "the reply for I2C memory at %x", address & 0xFFFF);
    return report_talking_line(link, what);
}

outcome mem_write_byte(unit_link& link, int address, int data)
{
    char what[48];
    std::snprintf(what, sizeof what, "I frame for I2C memory at %x", address & 0xFFFF);
    int length = build_mem_write(frame_buffer(link), address, data);
    if (!line_is_talking(link)) {
        if (outcome o = send_frame(link, length, what); o != outcome::done)
            return o;
    } else {
        talking_send sent = send_frame_between_sentences(link, length, what);
        if (sent == talking_send::write_failed)
            return outcome::write_failed;
        if (sent == talking_send::no_moment)
            return report_hidden_memory_reply(link, address);
    }
    // The two bytes are not examined: on a lost place they are GPS text, and
    // the next frame drops what of the reply is still to come.
    if (read_port(link, link.cmdstr, 1) == 1 && read_port(link, link.cmdstr, 1) == 1)
        return outcome::done;
    return report_lost_memory_reply(link, address);
}

// One J exchange: the eight bytes into cmdstr and `block`, then the two
// further bytes into cmdstr[0]. False when not all came.
static bool read_block_reply(unit_link& link, unsigned char block[8])
{
    bool whole = read_port(link, link.cmdstr, 8) == 8;
    std::memcpy(block, link.cmdstr, 8);
    return whole && read_port(link, link.cmdstr, 1) == 1 && read_port(link, link.cmdstr, 1) == 1;
}

outcome mem_read_block(unit_link& link, int address, unsigned char block[8])
{
    char what[48];
    std::snprintf(what, sizeof what, "J frame for I2C memory at %x", address & 0xFFFF);
    unsigned char reads[doubtful_read_tries][8];
    if (!line_is_talking(link)) {
        if (outcome o = send_frame(link, build_mem_read(frame_buffer(link), address), what); o != outcome::done)
            return o;
        bool whole = read_block_reply(link, block);
        return whole ? outcome::done : report_lost_memory_reply(link, address);
    }
    int clean = 0;
    for (int t = 0; t < doubtful_read_tries; ++t) {
        talking_send sent = send_frame_between_sentences(link, build_mem_read(frame_buffer(link), address), what);
        if (sent == talking_send::write_failed)
            return outcome::write_failed;
        if (sent == talking_send::no_moment)
            break;
        if (sent == talking_send::doubtful)
            continue;
        if (!read_block_reply(link, reads[clean]))
            return report_lost_memory_reply(link, address);
        if (!reply_stands_alone(link))
            continue;
        bool agreed = !line_talked_lately(link);  // a line silent all along: this read alone counts
        for (int k = 0; k < clean && !agreed; ++k)
            agreed = std::memcmp(reads[k], reads[clean], 8) == 0;
        if (agreed) {
            std::memcpy(block, reads[clean], 8);
            return outcome::done;
        }
        ++clean;
    }
    return report_hidden_memory_reply(link, address);
}
