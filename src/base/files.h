// SPDX-License-Identifier: GPL-2.0-or-later
// The files the program reads and writes, as the platform names and opens
// them: defined once for POSIX (platform_posix.cpp) and once for Win32
// (platform_win32.cpp). Names are the bytes the user gave; on Windows UTF-8,
// opened through the wide API.
// Each failure leaves its reason for last_system_error() (base/process.h).
// No call resolves a symbolic link itself: a name is handed to the system as
// it is, and the system decides whether a link on its way may be followed.
#pragma once

#include <cstdio>
#include <string>

/// What a file name names, after symbolic links.
enum file_kind {
    file_absent,     // nothing by that name (also a link to nothing)
    file_regular,    // a regular file
    file_directory,  // a directory
    file_special,    // a device, a FIFO, a socket: written directly
};

/// The kind of file at `path`, following symbolic links. Windows: decided by
/// what the name opens (GetFileType), so NUL, CON, COM1 and pipes are devices.
/// False when the system cannot tell (last_system_error() says why).
bool file_kind_of(const char* path, file_kind* kind);

/// True when `path` itself is a symbolic link (its last name, not followed).
/// Windows: a symbolic link or a mount point (junction), by its reparse tag;
/// other reparse points (a synced folder's placeholders) are files.
bool file_is_link(const char* path);

/// True when a symbolic link on the way to `path` (its last name included,
/// and every link met on the way to what a link points to) lies in a sticky world-writable folder and belongs neither
/// to this user nor to the folder's owner: a link another user may have planted in a shared folder such as /tmp, which
/// the kernel's own protection (fs.protected_symlinks) refuses to follow when it is on. *folder names that folder.
/// Always false on Windows, which has no such folders.
bool file_untrusted_link(const char* path, std::string* folder);

/// Which file `path` names, after symbolic links, by the system's own
/// numbers: its device and inode (POSIX), its volume and file index
/// (Windows); the same for every name and hard link of one file. Empty when
/// it names nothing that can be told.
std::string file_identity(const char* path);

/// For a `path` that is a symbolic link to nothing: false when the file it
/// would create cannot be made, because the folder of the link's final
/// target is missing or may not be written (*why: the system's words). True
/// when it can, and for any other path. Windows: the link's target is read
/// from its reparse data, and only a missing folder is told.
bool file_link_target_creatable(const char* path, std::string* why);

/// 1 or 2 when `path` names the very file that standard output or standard
/// error is (the same device and inode, by whatever name), else 0.
int file_standard_stream(const char* path);

/// Creates `path` for writing, refused when any file or link has that name
/// (O_CREAT|O_EXCL, mode 0666 less the umask; CREATE_NEW on Windows). Returns
/// nullptr on failure, with *taken true when the name was in use.
std::FILE* file_create_new(const char* path, bool* taken);

/// Opens an existing file for writing, neither creating nor truncating it. A
/// FIFO is opened without waiting: when nothing reads it yet, nullptr with
/// *no_reader true, or with `wait` a wait until something does. A device
/// opens as it always does. nullptr on failure.
std::FILE* file_open_existing(const char* path, bool wait, bool* no_reader);

/// Opens `path` for writing without truncating it, creating it (mode 0666
/// less the umask) when it does not exist: through a link to nothing, its
/// target. nullptr on failure.
std::FILE* file_open_or_create(const char* path);

/// Gives the new file `temp` the mode, owner and group of the open file
/// `target`. True when `temp` can then take target's place by a rename and
/// lose nothing: target has a single link and no access list, and its mode,
/// owner and group were all set exactly (POSIX). On Windows: a single link
/// and the same owner as `temp` (file_replace keeps the access list, the
/// alternate streams and the creation time); `temp` gets target's hidden,
/// system, archive and not-indexed attributes and its creation time.
bool file_take_place_of(std::FILE* temp, std::FILE* target);

/// Writes `doc` over the whole content of the open file `f` (from its start,
/// cut to its length) and has the system store it on its disk. Room for it is
/// taken first, by writing what goes past the old end before any byte of the
/// old content changes, so that a full disk leaves the file as it was (also
/// where a longer length alone reserves nothing). A short write fails with
/// the system's error for a full disk.
bool file_write_over(std::FILE* f, const std::string& doc);

/// Writes out what `f` holds and has the system store the file on its disk
/// (a FIFO or device: written out only).
bool file_sync(std::FILE* f);

/// Opens a file for reading, in binary. nullptr on failure, with errno set.
std::FILE* file_open_read(const char* path);

/// The name as the system will write it: on Windows without the dots and
/// blanks that end it, which the system drops ("log.csv." writes log.csv);
/// elsewhere as given.
std::string name_as_written(const std::string& name);

/// Removes a file; safe in a signal handler and in cleanup on Windows.
void file_remove(const char* path);

/// What a file_replace left of the file that had the name `to`.
enum replaced_file {
    old_file_untouched,  // as it was, or replaced: `to` may still be written in place
    old_file_removed,    // gone, and `to` names nothing: no place is left to write in
    old_file_renamed,    // kept by the system under another name of its choosing
};

/// Renames `from` to `to`, replacing a file that has that name. Windows:
/// an existing file is replaced by ReplaceFileW, which keeps what the file
/// had (its access list, alternate streams, creation time, attributes), and
/// a refusal is tried again for a second (an indexer or a virus scan holds
/// a file for a moment); false while another program still holds it. A
/// replacement the system left half done (the old file removed or renamed,
/// `from` not yet moved) is finished by a move, tried again as long; *old
/// says what became of the old file, also when the move failed (POSIX:
/// always untouched).
bool file_replace(const char* from, const char* to, replaced_file* old);

/// The name a file opened by `name` has on the disk: Windows drops the
/// trailing dots and spaces of a name's last part (unless the name begins
/// with "\\?\"), so "dot.kml." writes dot.kml. `name` itself elsewhere.
std::string name_as_written(const char* name);
