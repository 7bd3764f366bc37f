// SPDX-License-Identifier: GPL-2.0-or-later
// The file a command writes its document to, named by the user: whole or
// untouched, whatever the file is and however the command ends, and with
// what the user had kept: its mode, owner and group, its other links, the
// link that names it, the stream it is.
#pragma once

#include "serial/com_port.h"

#include <cstdio>
#include <string>

/// How the document reaches the named file.
enum output_route {
    route_stream,    // the name is the program's own standard output or error: written to it as made
    route_direct,    // a device or FIFO, opened at the start, written whole at the end
    route_rename,    // a new or replaceable file: a temporary file renamed over it (in place if that is refused)
    route_in_place,  // an existing file kept as it is, its content written over
    route_create,    // a link to nothing: its target created through it at the end
};

/// A named file being written; filled by open_output_file.
struct output_file {
    std::string name;     // as the user typed it, as messages name it and as it is opened
    std::string partial;  // route_rename: the temporary file
    output_route route = route_direct;
    std::FILE* out = nullptr;   // the named file, open; route_stream: stdout or stderr
    std::FILE* temp = nullptr;  // route_rename: the temporary file, open
};

/// Opens the file `name` for a document. The program's own standard output
/// or error is written as a stream. A new file, or an existing one that a
/// temporary file can replace with its mode, owner, group and single link, is
/// written through a temporary file of its own in the same folder, renamed
/// over it once the document is complete; an existing file stays open until
/// then, and when the system refuses the rename (on Windows, while another
/// program holds the file) the document is written in place, and that is
/// said ("+: NAME could not be replaced (REASON); written in place"). Any
/// other existing file, a link included, is written in place, and only once
/// the document is complete; a device or FIFO is written directly (said once
/// when nothing reads the FIFO yet, then waited for). Refused: a directory, a
/// file the user may not write, a link another user made in a shared sticky
/// folder, the unit's own serial port `port`, the file `kept` (a
/// file_identity: the firmware file), a link to nothing whose target cannot
/// be created. All before the command reads anything from the unit. False
/// after a message ("+: cannot write NAME: REASON").
bool open_output_file(const com_port& port, const std::string& kept, const std::string& name, output_file* f);

/// Finishes the file: with `document` (the whole of it; nullptr when it is
/// incomplete) the file becomes it, else the file is left as it was. On
/// route_stream the document was written already and is not passed again.
/// True when the whole document reached the file; a write that failed is
/// reported, an incomplete document is not (its cause was reported where it
/// arose). A complete document is never thrown away: when the temporary file
/// holds it and neither the replacement nor the write in place succeeded, it
/// stays, and that is said ("+: NAME could not be written (REASON); the log
/// is kept in NAME.xxxxxxxx.part"); when a file was to hold it alone, that
/// nothing was kept and the unit still holds the log.
bool finish_output_file(output_file* f, const std::string* document);
