// SPDX-License-Identifier: GPL-2.0-or-later
#include "protocol/frames.h"

#include "base/console_output.h"
#include "base/escaped_text.h"
#include "base/program_end.h"
#include "protocol/port_wait.h"
#include "protocol/receive.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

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
    for (int i = 0; i < page_size; ++i) {
        out[3 + i] = data[i];
        sum += data[i];
    }
    out[3 + page_size] = static_cast<unsigned char>(sum & 0xFF);
    return page_frame_length;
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
    return exchange_of(exchange_kind::page_read).frame_length;
}

int build_mem_write(unsigned char* out, int address, int data)
{
    out[0] = static_cast<unsigned char>(frame_mem_write);
    out[1] = static_cast<unsigned char>((address >> 8) & 0xFF);
    out[2] = static_cast<unsigned char>(address & 0xFF);
    out[3] = static_cast<unsigned char>(data & 0xFF);
    return exchange_of(exchange_kind::mem_write).frame_length;
}

int build_mem_read(unsigned char* out, int address)
{
    out[0] = static_cast<unsigned char>(frame_mem_read);
    out[1] = static_cast<unsigned char>((address >> 8) & 0xFF);
    out[2] = static_cast<unsigned char>(address & 0xFF);
    return exchange_of(exchange_kind::mem_read).frame_length;
}

outcome send_bytes(unit_link& link, const void* bytes, int length, const char* what)
{
    if (link.port.ops->write(link.port.com_handle, bytes, length))
        return outcome::done;
    // What went out before the failure is no frame the unit can use, and a
    // reply read now would answer nothing: the command ends here.
    flush_console();
    console_end_line();
    std::printf("Error: writing the %s to %s failed: %s; nothing more is sent\n", what, link.port.port_name,
                link.port.ops->last_write_reason());
    return outcome::write_failed;
}

// Every frame is a question: it goes out where the reader knows its place,
// so that whatever came before it (the power-on signal, GPS output, the
// rest of an earlier exchange) is read as what it is, never as its reply.
// A port that fails while the place is sought fails the write or the reads
// that follow, which tell the user.
static void await_place(unit_link& link, reply_form form, int length)
{
    await_input(link, awaited::place);
    // A clean K to the loader request starts the loader: its replies are then
    // framed by count, with no GPS output read in them.
    reader_expect(link.input.reader, form, length == 1 && link.cmdstr[0] == frame_loader_request);
}

// A wait named by an earlier command counts its silence from then, and names
// what that command waited for: a frame sent under it would give a false
// notice. The exchange names its own wait then.
static void own_wait(unit_link& link, const char* what, reply_form form)
{
    if (link.wait.named_in == link.command_number)
        return;
    char text[96];
    if (form == reply_form::none)
        std::snprintf(text, sizeof text, "a pause in the unit's output, to send the %s", what);
    else
        std::snprintf(text, sizeof text, "the unit's reply to the %s", what);
    name_wait(link, text, "is the unit on this port and powered? Ctrl-C stops.");
}

// A port closed after a lost reply is opened again before the next frame
// (the reopen checks that it is still the unit's device, and tells an
// outage once); when it cannot be, one line says what to do.
static outcome reach_port(unit_link& link)
{
    if (link.port.com_handle != port_invalid_handle)
        return outcome::done;
    reopen_com_port(link.port);
    if (link.port.com_handle != port_invalid_handle)
        return outcome::done;
    std::printf(
        "Error: %s is closed since a reply was lost, and cannot be opened again; nothing was sent. Plug the "
        "unit's adapter back in, then give the command again\n",
        link.port.port_name);
    return outcome::write_failed;
}

outcome send_frame(unit_link& link, int length, const char* what, reply_form form)
{
    if (outcome o = reach_port(link); o != outcome::done)
        return o;
    own_wait(link, what, form);
    await_place(link, form, length);
    return send_bytes(link, link.cmdstr, length, what);
}

// The unit's power-on signal after the program's own restart frame answers
// the next B or C: it is counted from when the frame went out.
static void note_restart_sent(unit_link& link)
{
    link.input.restart_sent = true;
    link.input.signals_at_restart = link.input.reader.signals;
}

outcome send_byte_command(unit_link& link, char command)
{
    const exchange& e = *byte_exchange(command);
    link.cmdstr[0] = command;
    outcome o = send_frame(link, 1, e.frame_name, e.form);
    if (o == outcome::done && command == frame_restart)
        note_restart_sent(link);
    return o;
}

bool try_byte_command(unit_link& link, exchange_kind kind)
{
    const exchange& e = exchange_of(kind);
    link.cmdstr[0] = e.frame_byte;
    own_wait(link, e.frame_name, e.form);
    await_place(link, e.form, 1);
    return link.port.ops->write(link.port.com_handle, link.cmdstr, 1);
}

// Sends the frame of exchange `kind` built in cmdstr, `number` naming it.
static outcome send_exchange(unit_link& link, exchange_kind kind, int number, int length)
{
    const exchange& e = exchange_of(kind);
    return send_frame(link, length, exchange_named(e.frame_name, number).text, e.form);
}

outcome send_code_page(unit_link& link, int word_address, const unsigned char* data)
{
    return send_exchange(link, exchange_kind::code_page, word_address / 32,
                         build_code_page(frame_buffer(link), word_address, data));
}

outcome send_eeprom_page(unit_link& link, int word_address, const unsigned char* data)
{
    return send_exchange(link, exchange_kind::eeprom_page, word_address / 32,
                         build_eeprom_page(frame_buffer(link), word_address, data));
}

outcome send_page_read(unit_link& link, int word_address)
{
    return send_exchange(link, exchange_kind::page_read, word_address / 32,
                         build_page_read(frame_buffer(link), word_address));
}

static void take(const unit_output_reader& r, taken_reply* out)
{
    out->length = r.reply_length;
    std::memcpy(out->bytes, r.reply, static_cast<size_t>(r.reply_length));
}

outcome ask(unit_link& link, int length, const char* what, reply_form form, taken_reply* out, const char* after_sending,
            bool confirm)
{
    const unit_output_reader& r = link.input.reader;
    reply_readings readings;
    for (int attempt = 0; attempt < max_readings; ++attempt) {
        // The frame stays in cmdstr: the replies are the reader's.
        if (outcome o = send_frame(link, length, what, form); o != outcome::done)
            return o;
        if (attempt == 0 && after_sending)
            std::printf("%s", after_sending);
        if (await_reply(link) == outcome::reply_lost) {
            out->length = 0;
            if (r.phase == exchange_phase::receiving)
                take(r, out);
            return outcome::reply_lost;
        }
        if (r.phase != exchange_phase::answered)
            continue;  // the place was lost before the reply: nothing to keep
        take(r, out);
        // A refusal is no answer to compare, and the unit's refusal runs on
        // into its readiness: the caller stops, as ever.
        if (form == reply_form::page && r.reply[page_reply_length] != ack_byte)
            return outcome::done;
        // Nothing to keep where the reply ran on into the unit's other
        // output: it was read from within it, and so may the next be, alike.
        if (r.ran_on)
            continue;
        // A reply framed by its learned trailer is the unit's wherever it came;
        // another clean reply after a doubtful one may be a shift again.
        bool by_trailer = shape_of(form).trailer >= 0;
        if (!r.doubtful && !confirm && (attempt == 0 || by_trailer))
            return outcome::done;
        // The newest of the two that agree is taken: they are alike in all
        // the bytes that carry the answer.
        if (add_reading(readings, form, r.reply, r.reply_length) >= 0)
            return outcome::done;
    }
    return outcome::doubtful;
}

outcome ask_byte_command(unit_link& link, exchange_kind kind, taken_reply* out, const char* after_sending)
{
    const exchange& e = exchange_of(kind);
    link.cmdstr[0] = e.frame_byte;
    return ask(link, 1, e.frame_name, e.form, out, after_sending, e.confirm);
}

// The outcome of an I2C memory exchange that failed, told with the names
// its exchange gives its reply.
static outcome report_memory_failure(const unit_link& link, exchange_kind kind, int address, outcome o)
{
    const exchange& e = exchange_of(kind);
    if (o == outcome::reply_lost)
        return report_lost_reply(link, exchange_named(e.lost_name, address & 0xFFFF).text);
    if (o == outcome::doubtful)
        return report_talking_line(link, exchange_named(e.hidden_name, address & 0xFFFF).text);
    return o;
}

outcome mem_write_byte(unit_link& link, int address, int data)
{
    const exchange& e = exchange_of(exchange_kind::mem_write);
    taken_reply reply;
    outcome o = ask(link, build_mem_write(frame_buffer(link), address, data),
                    exchange_named(e.frame_name, address & 0xFFFF).text, e.form, &reply);
    if (o != outcome::done)
        return report_memory_failure(link, exchange_kind::mem_write, address, o);
    link.cmdstr[0] = static_cast<char>(reply.bytes[reply.length - 1]);
    return o;
}

outcome mem_read_block(unit_link& link, int address, unsigned char block[8])
{
    const exchange& e = exchange_of(exchange_kind::mem_read);
    taken_reply reply;
    outcome o = ask(link, build_mem_read(frame_buffer(link), address),
                    exchange_named(e.frame_name, address & 0xFFFF).text, e.form, &reply);
    if (o != outcome::done)
        return report_memory_failure(link, exchange_kind::mem_read, address, o);
    std::memcpy(block, reply.bytes, mem_read_length);
    link.cmdstr[0] = static_cast<char>(reply.bytes[reply.length - 1]);
    return o;
}

outcome read_flash_page(unit_link& link, int word_address)
{
    const exchange& e = exchange_of(exchange_kind::page_read);
    taken_reply reply;
    outcome o = ask(link, build_page_read(frame_buffer(link), word_address),
                    exchange_named(e.frame_name, word_address / 32).text, e.form, &reply);
    if (o == outcome::write_failed)
        return o;
    if (o == outcome::doubtful)
        return report_talking_line(link, link.wait.awaited[0] ? link.wait.awaited : "the page reply");
    char* respstr = link.respstr;
    std::memcpy(respstr, reply.bytes, static_cast<size_t>(std::min(reply.length, page_reply_length)));
    respstr[page_reply_length] = 0;
    unsigned char ack = 0;
    if (o == outcome::done)
        ack = reply.bytes[page_reply_length];
    if (ack == ack_byte)
        return outcome::done;
    char got = static_cast<char>(ack);
    std::printf("Error: Expcting 'K', got %x: %s\n", ack, escaped_text(&got, 1).c_str());
    if (o == outcome::reply_lost) {
        std::printf("Error: nothing came from %s: the port failed or the unit hung up\n", link.port.port_path);
        return o;
    }
    return outcome::refused;
}
