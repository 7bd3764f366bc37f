// SPDX-License-Identifier: GPL-2.0-or-later
// The link to the unit: everything the program knows of its connection to
// the unit, in one struct that the console owns and passes by reference to
// every procedure that talks to the unit. There is no other instance and no
// global copy; what an interrupt must reach is kept apart where it is set
// (serial/com_port.cpp: the handle to close). (Terms: src/glossary.md.)
#pragma once

#include "base/settings.h"
#include "protocol/unit_output_reader.h"
#include "serial/com_port.h"

#include <chrono>

/// What an exchange with the unit, or a command made of exchanges, came to.
/// The procedure that got it has printed its message; the console decides
/// what follows (the command failed, the program ends) and, after
/// write_failed or reply_lost, closes the port, the one place that closes
/// it for them (a reopen below closes it only to open it again).
enum class outcome {
    done,          // the exchange or command went through
    write_failed,  // a frame could not be written; nothing more was sent
    reply_lost,    // a read yielded nothing: the port failed or the unit hung up
    doubtful,      // the reply could not be told from the unit's GPS output
    refused,       // the unit, the file or the user's input said no
};

/// The wait the reads that follow belong to, for its stall notice
/// (protocol/port_wait.h).
struct wait_notice {
    char awaited[160] = "";  // empty: no notice (the monitor)
    char advice_text[240] = "";
    bool notice_given = false;  // for the silence that goes on now
    bool sifting = false;
    /// The command (unit_link::command_number) that named the wait.
    unsigned named_in = 0;
    /// What the notice calls replies that do not carry what the wait wants,
    /// and bytes that begin no item.
    char others_text[120] = "";
    char bytes_text[120] = "";
    char busy_advice_text[400] = "";
    // Replies came that do not carry what the sifting wait wants; what else
    // came since it began, the reader's tally tells.
    bool came_others = false;
    // When the unit last sent a byte, or the wait began: a read that fails at
    // once (a port gone, a device that yields nothing) is silence too.
    std::chrono::steady_clock::time_point silent_since{};
    // Another reader of the port is told of once a run.
    bool input_taken_told = false;
    // The reads that follow seek a place to send a frame.
    bool seeking_place = false;
};

/// What the program has read from the port: every byte goes through the
/// reader (protocol/unit_output_reader.h), and the reads measure the quiet
/// line it is told of (protocol/port_wait.h).
struct unit_input {
    unit_output_reader reader;
    /// The port's open the reader has read through (com_port::generation):
    /// after another, it starts anew.
    unsigned port_generation = 0;
    /// When the last byte came, or the port was opened.
    std::chrono::steady_clock::time_point last_byte{};
    /// The quiet line since the last byte was told to the reader.
    bool quiet_told = false;
    /// The program's own restart frame went out, with no B or C since, and
    /// the power-on signals the reader had counted then: a signal after it
    /// is the restart's, and answers the next B or C.
    bool restart_sent = false;
    long signals_at_restart = 0;
};

struct unit_link {
    com_port port;
    /// Every frame sent to the unit is built here from its first byte. The
    /// word typed at the prompt is kept apart, by the console.
    char cmdstr[80] = "";
    /// Reply lines, acknowledgement replies and page replies.
    char respstr[100] = "";
    /// Seconds of silence before a wait's notice; 0: no notices.
    int stall_seconds = default_stall_seconds;
    /// Counts the commands typed at the prompt: a wait named by an earlier
    /// one is no wait of this one's.
    unsigned command_number = 0;
    wait_notice wait;
    unit_input input;
};

/// Takes what the link needs of the run's settings.
inline void link_apply_settings(unit_link& link, const settings& s)
{
    link.stall_seconds = s.stall_seconds;
    link.port.reopen_spacing_ms = s.reopen_spacing_ms;
}
