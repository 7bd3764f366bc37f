// The file a command writes its document to, named by the user: whole or
// untouched, whatever the file is and however the command ends.
#pragma once

#include <cstdio>
#include <string>

/// A named file being written; filled by open_output_file.
struct output_file {
    std::string name;     // as the user typed it, as messages name it
    std::string path;     // where the document goes: a link's target
    std::string partial;  // the temporary file written, or "" (a device or FIFO)
    std::FILE* out = nullptr;
};

/// Opens the file `name` for a document. A regular file (or a new one) is
/// written through a temporary file of its own in the same folder, which
/// becomes the file only once the document is complete; a symbolic link's
/// target is written; a device or FIFO is written directly; a directory is
/// refused. False after a message ("+: cannot write NAME: REASON"), the
/// command noted as failed.
bool open_output_file(const std::string& name, output_file* f);

/// Finishes the file: with `complete` the document becomes the file, else the
/// file is left as it was (the temporary file removed). True when the whole
/// document reached the file; a write that failed is reported and noted, an
/// incomplete document only noted (its cause was reported where it arose).
bool finish_output_file(output_file* f, bool complete);
