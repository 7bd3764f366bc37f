// Win32 backend of the ground layer: the console's standard output, the files
// the program writes, and the process's console events and standard handles.
#include "base/console_output.h"
#include "base/files.h"
#include "base/process.h"

#include <windows.h>

#include <fcntl.h>
#include <io.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

// ---- Console output

// The runtime writes standard output whenever it chooses (some runtimes at
// each line feed), which no look at its buffer can follow. So its descriptor 1
// is a pipe of ours, and console_flush hands what the pipe holds to the real
// standard output: every byte that reaches the console passes through
// console_write_all, which keeps the last one and the first failure.
static HANDLE console_out = INVALID_HANDLE_VALUE;   // the real standard output
static HANDLE console_pipe = INVALID_HANDLE_VALUE;  // the pipe's end we read
static volatile LONG console_last_byte = -1;        // -1: nothing written yet
static char console_failure[300];                   // the first failed write's reason; "" while none

static void console_write_all(const char* p, DWORD n)
{
    while (n > 0 && console_failure[0] == 0) {
        DWORD done = 0;
        if (!WriteFile(console_out, p, n, &done, nullptr) || done == 0) {
            std::snprintf(console_failure, sizeof console_failure, "%s", last_system_error());
            return;
        }
        console_last_byte = static_cast<unsigned char>(p[done - 1]);
        p += done;
        n -= done;
    }
}

// Hands on all the pipe holds. With the stream locked.
static void console_drain()
{
    if (console_pipe == INVALID_HANDLE_VALUE)
        return;
    std::fflush(stdout);
    static char chunk[65536];
    DWORD waiting = 0;
    while (PeekNamedPipe(console_pipe, nullptr, 0, nullptr, &waiting, nullptr) && waiting > 0) {
        DWORD got = 0;
        if (!ReadFile(console_pipe, chunk, waiting < sizeof chunk ? waiting : sizeof chunk, &got, nullptr) || got == 0)
            return;
        console_write_all(chunk, got);
    }
}

static void console_drain_at_exit()
{
    _lock_file(stdout);
    console_drain();
    _unlock_file(stdout);
}

static void console_route_through_pipe()
{
    HANDLE real = GetStdHandle(STD_OUTPUT_HANDLE);
    HANDLE self = GetCurrentProcess();
    HANDLE read_end = nullptr, write_end = nullptr;
    // Room for far more than the program prints between two waits: the
    // runtime's writes into it never have to wait for a drain.
    if (real == nullptr || real == INVALID_HANDLE_VALUE || !CreatePipe(&read_end, &write_end, nullptr, 1u << 20))
        return;
    HANDLE out = INVALID_HANDLE_VALUE;
    int fd = _open_osfhandle(reinterpret_cast<intptr_t>(write_end), _O_WRONLY | _O_BINARY);
    if (fd < 0 || !DuplicateHandle(self, real, self, &out, 0, FALSE, DUPLICATE_SAME_ACCESS) ||
        _dup2(fd, _fileno(stdout)) != 0) {
        if (fd >= 0)
            _close(fd);
        else
            CloseHandle(write_end);
        CloseHandle(read_end);
        if (out != INVALID_HANDLE_VALUE)
            CloseHandle(out);
        return;
    }
    _close(fd);
    console_out = out;
    console_pipe = read_end;
    std::atexit(console_drain_at_exit);  // whatever way the program ends
}

static char console_buffer[65536];

void console_raw_output()
{
    // Held until the next flush (before each wait) and written in one call.
    console_route_through_pipe();
    _setmode(_fileno(stdout), _O_BINARY);
    std::setvbuf(stdout, console_buffer, _IOFBF, sizeof console_buffer);
}

void console_flush()
{
    _lock_file(stdout);
    console_drain();
    _unlock_file(stdout);
}

bool console_is_terminal()
{
    HANDLE out = console_out != INVALID_HANDLE_VALUE ? console_out : GetStdHandle(STD_OUTPUT_HANDLE);
    DWORD mode = 0;
    return GetConsoleMode(out, &mode) != 0;
}

void console_end_line()
{
    // Also from the console's event thread: the lock waits for a message
    // being printed on the main thread to be complete.
    _lock_file(stdout);
    console_drain();
    if (console_pipe != INVALID_HANDLE_VALUE && console_last_byte != -1 && console_last_byte != '\n')
        console_write_all("\n", 1);
    _unlock_file(stdout);
}

const char* console_write_failure()
{
    return console_failure[0] != 0 ? console_failure : nullptr;
}

// ---- Files

bool file_kind_of(const char* path, file_kind* kind)
{
    DWORD a = GetFileAttributesA(path);
    if (a == INVALID_FILE_ATTRIBUTES) {
        DWORD e = GetLastError();
        if (e != ERROR_FILE_NOT_FOUND && e != ERROR_PATH_NOT_FOUND)
            return false;
        *kind = file_absent;
        return true;
    }
    *kind = (a & FILE_ATTRIBUTE_DIRECTORY) ? file_directory : (a & FILE_ATTRIBUTE_DEVICE) ? file_special : file_regular;
    return true;
}

bool file_is_link(const char* path)
{
    // A symbolic link or junction: a rename would replace the link itself.
    DWORD a = GetFileAttributesA(path);
    return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_REPARSE_POINT);
}

bool file_untrusted_link(const char*, std::string*)
{
    return false;
}

// The volume and index that tell one file from every other.
static bool identity_of(HANDLE h, BY_HANDLE_FILE_INFORMATION* info)
{
    return h != nullptr && h != INVALID_HANDLE_VALUE && GetFileType(h) == FILE_TYPE_DISK &&
           GetFileInformationByHandle(h, info);
}

int file_standard_stream(const char* path)
{
    HANDLE named = CreateFileA(path, 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                               FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    BY_HANDLE_FILE_INFORMATION want{}, got{};
    bool known = identity_of(named, &want);
    if (named != INVALID_HANDLE_VALUE)
        CloseHandle(named);
    if (!known)
        return 0;
    HANDLE out = console_out != INVALID_HANDLE_VALUE ? console_out : GetStdHandle(STD_OUTPUT_HANDLE);
    HANDLE streams[2] = {out, GetStdHandle(STD_ERROR_HANDLE)};
    for (int i = 0; i < 2; ++i)
        if (identity_of(streams[i], &got) && got.dwVolumeSerialNumber == want.dwVolumeSerialNumber &&
            got.nFileIndexHigh == want.nFileIndexHigh && got.nFileIndexLow == want.nFileIndexLow)
            return i + 1;
    return 0;
}

static std::FILE* stream_of(HANDLE h)
{
    int fd = _open_osfhandle(reinterpret_cast<intptr_t>(h), _O_WRONLY | _O_BINARY);
    if (fd < 0) {
        CloseHandle(h);
        return nullptr;
    }
    std::FILE* f = _fdopen(fd, "wb");
    if (!f)
        _close(fd);
    return f;
}

std::FILE* file_create_new(const char* path, bool* taken)
{
    // Shared for deletion only: an interrupt on the console's thread can then
    // remove the file while it is still open here.
    HANDLE h = CreateFileA(path, GENERIC_WRITE, FILE_SHARE_DELETE, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    DWORD e = GetLastError();
    *taken = h == INVALID_HANDLE_VALUE && (e == ERROR_FILE_EXISTS || e == ERROR_ALREADY_EXISTS);
    return h == INVALID_HANDLE_VALUE ? nullptr : stream_of(h);
}

std::FILE* file_open_existing(const char* path, bool, bool* no_reader)
{
    // No FIFOs: a named pipe's server is there or the open fails.
    *no_reader = false;
    HANDLE h = CreateFileA(path, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    return h == INVALID_HANDLE_VALUE ? nullptr : stream_of(h);
}

std::FILE* file_open_or_create(const char* path)
{
    HANDLE h = CreateFileA(path, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    return h == INVALID_HANDLE_VALUE ? nullptr : stream_of(h);
}

static HANDLE handle_of(std::FILE* f)
{
    return reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(f)));
}

bool file_take_place_of(std::FILE*, std::FILE* target)
{
    // The new file gets the folder's access rights, as files made there do.
    BY_HANDLE_FILE_INFORMATION info{};
    return GetFileInformationByHandle(handle_of(target), &info) && info.nNumberOfLinks == 1;
}

bool file_write_over(std::FILE* f, const std::string& doc)
{
    HANDLE h = handle_of(f);
    LARGE_INTEGER size{}, length{};
    length.QuadPart = static_cast<LONGLONG>(doc.size());
    if (std::fflush(f) != 0 || !GetFileSizeEx(h, &size))
        return false;
    // Room first: a longer file is extended before a byte of it changes.
    if (length.QuadPart > size.QuadPart && (!SetFilePointerEx(h, length, nullptr, FILE_BEGIN) || !SetEndOfFile(h)))
        return false;
    LARGE_INTEGER start{};
    DWORD done = 0;
    return SetFilePointerEx(h, start, nullptr, FILE_BEGIN) &&
           WriteFile(h, doc.data(), static_cast<DWORD>(doc.size()), &done, nullptr) && done == doc.size() &&
           SetFilePointerEx(h, length, nullptr, FILE_BEGIN) && SetEndOfFile(h) && FlushFileBuffers(h);
}

bool file_sync(std::FILE* f)
{
    if (std::fflush(f) != 0 || std::ferror(f))
        return false;
    return FlushFileBuffers(handle_of(f)) || GetFileType(handle_of(f)) != FILE_TYPE_DISK;
}

void file_remove(const char* path)
{
    DeleteFileA(path);
}

bool file_replace(const char* from, const char* to)
{
    return MoveFileExA(from, to, MOVEFILE_REPLACE_EXISTING) != 0;
}

// ---- Process

static void open_null_if_missing(DWORD which, std::FILE* stream, const char* mode)
{
    HANDLE h = GetStdHandle(which);
    if (h == nullptr || h == INVALID_HANDLE_VALUE) {
        SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
        h = CreateFileA("NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, OPEN_EXISTING,
                        FILE_ATTRIBUTE_NORMAL, nullptr);
        if (h != INVALID_HANDLE_VALUE)
            SetStdHandle(which, h);
    }
    int fd = _fileno(stream);
    intptr_t os = fd < 0 ? -1 : _get_osfhandle(fd);
    if (os == -1 || os == -2)  // -2: the runtime found no handle at start
        std::freopen("NUL", mode, stream);
}

void open_missing_standard_streams()
{
    open_null_if_missing(STD_INPUT_HANDLE, stdin, "r");
    open_null_if_missing(STD_OUTPUT_HANDLE, stdout, "w");
    open_null_if_missing(STD_ERROR_HANDLE, stderr, "w");
}

void ignore_broken_pipe()
{
    // No SIGPIPE: a write to a closed pipe fails and is reported as such.
}

static void (*interrupt_cleanup)();

static BOOL WINAPI on_console_event(DWORD event)
{
    switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT: break;
    default: return FALSE;
    }
    interrupt_cleanup();
    // Ended as Ctrl-C ends a program that does not catch it, and at once:
    // the main thread may still wait on the port.
    TerminateProcess(GetCurrentProcess(), STATUS_CONTROL_C_EXIT);
    return TRUE;
}

void catch_interrupts(void (*cleanup)())
{
    interrupt_cleanup = cleanup;
    SetConsoleCtrlHandler(on_console_event, TRUE);
}

const char* last_system_error()
{
    static char text[300];
    DWORD code = GetLastError();
    DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0, text,
                             sizeof text, nullptr);
    while (n > 0 && (text[n - 1] == '\r' || text[n - 1] == '\n' || text[n - 1] == ' '))
        --n;
    if (n == 0)
        n = static_cast<DWORD>(std::snprintf(text, sizeof text, "system error %lu", static_cast<unsigned long>(code)));
    text[n] = 0;
    return text;
}
