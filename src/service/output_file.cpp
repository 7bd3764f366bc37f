#include "service/output_file.h"

#include "base/files.h"
#include "base/process.h"
#include "base/program_end.h"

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
    note_command_failed();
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
// file can stand in for it.
static bool open_special(output_file* f)
{
    flush_console();  // a FIFO's open waits for its reader
    f->out = file_open_existing(f->path.c_str());
    return f->out || report_not_written(f->name, last_system_error());
}

// A regular file is written through a temporary file of its own in the
// target's folder, renamed over the target once complete.
static bool open_temporary(output_file* f)
{
    for (unsigned attempt = 0; !f->out && attempt < 100; ++attempt) {
        f->partial = temporary_name(f->path, attempt);
        bool taken = false;
        f->out = file_create_new(f->partial.c_str(), &taken);
        if (!f->out && !taken)
            return report_not_written(f->name, last_system_error());
    }
    if (!f->out)
        return report_not_written(f->name, "no free name for its temporary file");
    if (!set_temporary_file(f->partial.c_str())) {
        std::fclose(f->out);
        file_remove(f->partial.c_str());
        return report_not_written(f->name, "the name is too long");
    }
    return true;
}

bool open_output_file(const std::string& name, output_file* f)
{
    f->name = name;
    f->partial.clear();
    f->out = nullptr;
    // A link is followed, so that its target is written and the link stays.
    f->path = file_link_target(name);
    file_kind kind = file_absent;
    if (!file_kind_of(f->path.c_str(), &kind))
        return report_not_written(name, last_system_error());
    switch (kind) {
    case file_directory: {
        // Refused with the system's own words for writing to it.
        std::FILE* out = file_open_existing(f->path.c_str());
        const char* why = out ? "it is a directory" : last_system_error();
        if (out)
            std::fclose(out);
        return report_not_written(name, why);
    }
    case file_special: return open_special(f);
    case file_absent:
    case file_regular: return open_temporary(f);
    }
    return false;
}

bool finish_output_file(output_file* f, bool complete)
{
    std::string reason;
    bool written = close_output(f->out, &reason);
    f->out = nullptr;
    if (f->partial.empty()) {
        if (!complete) {
            note_command_failed();
            return false;
        }
        return written || report_not_written(f->name, reason.c_str());
    }
    if (complete && written && !file_replace(f->partial.c_str(), f->path.c_str())) {
        written = false;
        reason = last_system_error();
    }
    if (!complete || !written) {
        file_remove(f->partial.c_str());
        set_temporary_file(nullptr);
        if (complete)
            return report_not_written(f->name, reason.c_str());
        note_command_failed();
        return false;
    }
    set_temporary_file(nullptr);
    return true;
}
