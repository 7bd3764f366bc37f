// SPDX-License-Identifier: GPL-2.0-or-later
#include "service/output_file.h"

#include "base/files.h"
#include "base/process.h"
#include "base/program_end.h"
#include "serial/com_port.h"
#include "serial/port_diagnostics.h"

#include <random>

// A name beside `target` for its temporary file: the target's own name, then
// a part that changes with each try, so that no one can plant a link where
// the file will be (and the exclusive create refuses one planted anyway).
static std::string temporary_name(const std::string& target, unsigned attempt)
{
    static std::random_device entropy;
    size_t slash = target.find_last_of("/\\");
    std::string folder = slash == std::string::npos ? "" : target.substr(0, slash + 1);
    std::string base = slash == std::string::npos ? target : target.substr(slash + 1);
    // The whole name must stay within the 255 characters a folder entry takes.
    constexpr size_t entry_max = 255, suffix = 14;
    if (base.size() > entry_max - suffix)
        base.resize(entry_max - suffix);
    char tag[16];
    std::snprintf(tag, sizeof tag, ".%08x.part", (entropy() ^ attempt * 0x9e3779b9u));
    return folder + base + tag;
}

static bool report_not_written(const std::string& name, const char* why)
{
    std::printf("+: cannot write %s: %s\n", name.c_str(), why);
    return false;
}

// Flushes and closes `out`. False, with the system's words in `reason`, when
// not all of the document reached the file.
static bool close_output(std::FILE* out, std::string* reason)
{
    bool written = std::fflush(out) == 0 && !std::ferror(out);
    if (!written)
        *reason = last_system_error();
    if (std::fclose(out) != 0 && written) {
        written = false;
        *reason = last_system_error();
    }
    return written;
}

// A device or FIFO named by the user is written directly, as no temporary
// file can stand in for it. A FIFO that nothing reads yet is waited for, and
// the wait is said.
static bool open_special(output_file* f)
{
    bool no_reader = false;
    f->route = route_direct;
    f->out = file_open_existing(f->name.c_str(), false, &no_reader);
    if (!f->out && no_reader) {
        std::printf("+: nothing reads %s yet; waiting for a reader (Ctrl-C stops)\n", f->name.c_str());
        flush_console();
        f->out = file_open_existing(f->name.c_str(), true, &no_reader);
    }
    return f->out || report_not_written(f->name, last_system_error());
}

// Creates the temporary file beside the named one. False with the reason.
static bool create_temporary(output_file* f, std::string* reason)
{
    for (unsigned attempt = 0; !f->temp && attempt < 100; ++attempt) {
        f->partial = temporary_name(f->name, attempt);
        bool taken = false;
        f->temp = file_create_new(f->partial.c_str(), &taken);
        if (!f->temp && !taken) {
            *reason = last_system_error();
            return false;
        }
    }
    if (!f->temp) {
        *reason = "no free name for its temporary file";
        return false;
    }
    if (!set_temporary_file(f->partial.c_str())) {
        std::fclose(f->temp);
        f->temp = nullptr;
        file_remove(f->partial.c_str());
        *reason = "the name is too long";
        return false;
    }
    return true;
}

static void drop_temporary(output_file* f)
{
    if (f->temp)
        std::fclose(f->temp);
    f->temp = nullptr;
    file_remove(f->partial.c_str());
    set_temporary_file(nullptr);
}

// An existing regular file: opened for writing at once, so that one the user
// may not write is refused with the system's reason before the log is read.
// It is replaced through a temporary file only when that keeps all it has;
// else, and always through a link, its content is written over at the end.
static bool open_existing_file(output_file* f, bool link)
{
    bool no_reader = false;
    f->out = file_open_existing(f->name.c_str(), true, &no_reader);
    if (!f->out)
        return report_not_written(f->name, last_system_error());
    f->route = route_in_place;
    std::string reason;
    if (link || !create_temporary(f, &reason))
        return true;
    if (file_take_place_of(f->temp, f->out))
        f->route = route_rename;
    else
        drop_temporary(f);
    return true;
}

bool open_output_file(const com_port& port, const std::string& kept, const std::string& name, output_file* f)
{
    *f = output_file{};
    f->name = name;
    std::string shared;
    if (file_untrusted_link(name.c_str(), &shared))
        return report_not_written(
            name, ("a symbolic link that another user made in the shared folder " + shared + "; not followed").c_str());
    // The unit's own line would take the document as frames.
    if (port_is_named_by(port.com_handle, name.c_str()))
        return report_not_written(name, "it is the unit's serial port");
    // By whatever name or hard link: a tab-completed "+fw." names the HEX file.
    if (!kept.empty() && file_identity(name.c_str()) == kept)
        return report_not_written(name, "it is the firmware file this program was started with");
    if (int stream = file_standard_stream(name.c_str())) {
        f->route = route_stream;
        f->out = stream == 1 ? stdout : stderr;
        return true;
    }
    file_kind kind = file_absent;
    if (!file_kind_of(name.c_str(), &kind))
        return report_not_written(name, last_system_error());
    bool link = file_is_link(name.c_str());
    switch (kind) {
    case file_directory: {
        // Refused with the system's own words for writing to it.
        bool no_reader = false;
        std::FILE* out = file_open_existing(name.c_str(), true, &no_reader);
        const char* why = out ? "it is a directory" : last_system_error();
        if (out)
            std::fclose(out);
        return report_not_written(name, why);
    }
    case file_special: return open_special(f);
    case file_regular: return open_existing_file(f, link);
    case file_absent: {
        // A link to nothing: the system creates its target at the end; a
        // target it could not create is refused now, before the log is read.
        f->route = link ? route_create : route_rename;
        std::string reason;
        if (link)
            return file_link_target_creatable(name.c_str(), &reason) || report_not_written(name, reason.c_str());
        return create_temporary(f, &reason) || report_not_written(name, reason.c_str());
    }
    }
    return false;
}

// Writes the whole document over the named file or into the temporary file,
// as the route has it. False with the system's words in `reason`.
static bool write_document(output_file* f, const std::string& doc, std::string* reason)
{
    bool written = true;
    switch (f->route) {
    case route_stream: return true;
    case route_direct: written = std::fwrite(doc.data(), 1, doc.size(), f->out) == doc.size(); break;
    case route_create:
        f->out = file_open_or_create(f->name.c_str());
        written = f->out && file_write_over(f->out, doc);
        break;
    case route_in_place: written = file_write_over(f->out, doc); break;
    case route_rename: written = file_write_over(f->temp, doc); break;
    }
    if (!written)
        *reason = last_system_error();
    return written;
}

// The temporary file holds the whole document: it takes the named file's
// place, or else the handle held on an existing file since the start writes
// it in place (on Windows any handle another program holds on the file
// refuses its replacement). False with the reason, the temporary file then
// left as it is: the one whole copy of the log. No write in place follows a
// replacement the system left half done: the old file is gone, or under a
// name nobody knows.
static bool replace_named_file(output_file* f, const std::string& doc, replaced_file* old, std::string* reason)
{
    if (file_replace(f->partial.c_str(), f->name.c_str(), old))
        return true;
    *reason = last_system_error();
    if (*old != old_file_untouched && f->out) {
        // The handle held here on a file being removed keeps its name taken
        // until it is closed; then the temporary file takes the free name.
        std::fclose(f->out);
        f->out = nullptr;
        replaced_file again = old_file_untouched;
        if (file_replace(f->partial.c_str(), f->name.c_str(), &again))
            return true;
        *reason = last_system_error();
    }
    if (*old != old_file_untouched || !f->out)
        return false;
    if (!file_write_over(f->out, doc)) {
        *reason = last_system_error();
        return false;
    }
    std::printf("+: %s could not be replaced (%s); written in place\n", f->name.c_str(), reason->c_str());
    file_remove(f->partial.c_str());
    return true;
}

bool finish_output_file(output_file* f, const std::string* document)
{
    std::string reason, close_reason;
    bool written = !document || write_document(f, *document, &reason);
    bool kept = false;  // the temporary file holds the document, and stays
    replaced_file old = old_file_untouched;
    if (f->route == route_rename) {
        if (!close_output(f->temp, &close_reason) && written) {
            written = false;
            reason = close_reason;
        }
        f->temp = nullptr;
        if (document && written) {
            written = replace_named_file(f, *document, &old, &reason);
            kept = !written;
        } else {
            file_remove(f->partial.c_str());
        }
        set_temporary_file(nullptr);
    }
    // Closed only now, the replacement done or refused. A failed close counts
    // when nothing failed before it; the first reason is told.
    if (f->out && f->route != route_stream && !close_output(f->out, &close_reason) && written) {
        written = false;
        reason = close_reason;
    }
    f->out = nullptr;
    if (!document)
        return false;
    if (kept)
        std::printf("+: %s could not be written (%s); the log is kept in %s\n", f->name.c_str(), reason.c_str(),
                    f->partial.c_str());
    if (old == old_file_renamed)
        std::printf("+: the system left the old file of %s under another name in its folder\n", f->name.c_str());
    if (written || kept)
        return written;
    report_not_written(f->name, reason.c_str());
    // What a device or FIFO took cannot be told; a file holds nothing of it.
    if (f->route != route_direct)
        std::printf("+: nothing was kept; the unit still holds the log\n");
    return false;
}
