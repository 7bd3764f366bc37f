// The files the program reads and writes, as the platform names and opens
// them: defined once for POSIX (platform_posix.cpp) and once for Win32
// (platform_win32.cpp). Names are the bytes the user gave; on Windows UTF-8,
// opened through the wide API.
// Each failure leaves its reason for last_system_error() (base/process.h).
#pragma once

#include <cstdio>
#include <string>

/// What a file name names, after symbolic links.
enum file_kind {
    file_absent,     // nothing by that name
    file_regular,    // a regular file
    file_directory,  // a directory
    file_special,    // a device, a FIFO, a socket: written directly
};

/// The kind of file at `path`, following symbolic links. Windows: decided by
/// what the name opens (GetFileType), so NUL, CON, COM1 and pipes are devices.
/// False when the system cannot tell (last_system_error() says why).
bool file_kind_of(const char* path, file_kind* kind);

/// The name at the end of the chain of symbolic links that starts at `path`
/// (`path` itself when it is no link); a relative link is taken from the
/// link's own folder. A chain of more than 40 links is left where it stops.
std::string file_link_target(const std::string& path);

/// Creates `path` for writing, refused when any file or link has that name
/// (O_CREAT|O_EXCL, mode 0666 less the umask; CREATE_NEW on Windows). Returns
/// nullptr on failure, with *taken true when the name was in use.
std::FILE* file_create_new(const char* path, bool* taken);

/// Opens an existing file for writing, neither creating nor truncating it: a
/// device or a FIFO (which may wait for a reader). nullptr on failure.
std::FILE* file_open_existing(const char* path);

/// Opens a file for reading, in binary. nullptr on failure, with errno set.
std::FILE* file_open_read(const char* path);

/// Removes a file; safe in a signal handler and in cleanup on Windows.
void file_remove(const char* path);

/// Renames `from` to `to`, replacing a file that has that name.
bool file_replace(const char* from, const char* to);
