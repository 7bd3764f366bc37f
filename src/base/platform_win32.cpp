// SPDX-License-Identifier: GPL-2.0-or-later
// Win32 backend of the ground layer: the console's standard output and input,
// the files the program writes, and the process's console events, standard
// handles and command line. Text inside the program is UTF-8: it is turned
// into the system's UTF-16 at each call that takes a name or a text.
#include "base/console_input.h"
#include "base/console_output.h"
#include "base/files.h"
#include "base/process.h"

#include <windows.h>

#include <aclapi.h>
#include <fcntl.h>
#include <io.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <string>
#include <vector>

// The UTF-16 form of UTF-8 text, as the wide API takes names.
static std::wstring wide_of(const char* text)
{
    int n = MultiByteToWideChar(CP_UTF8, 0, text, -1, nullptr, 0);
    std::wstring w(n > 0 ? static_cast<size_t>(n) : 1u, L'\0');
    if (n <= 0 || MultiByteToWideChar(CP_UTF8, 0, text, -1, w.data(), n) <= 0)
        w.assign(1, L'\0');
    w.resize(w.size() - 1);  // the terminating NUL stays out of the string's length
    return w;
}

// UTF-8 text of `n` UTF-16 units.
static std::string utf8_of(const wchar_t* text, int n)
{
    int len = n > 0 ? WideCharToMultiByte(CP_UTF8, 0, text, n, nullptr, 0, nullptr, nullptr) : 0;
    std::string s(len > 0 ? static_cast<size_t>(len) : 0u, '\0');
    if (len > 0)
        WideCharToMultiByte(CP_UTF8, 0, text, n, s.data(), len, nullptr, nullptr);
    return s;
}

// The length of the UTF-8 sequence that starts `p` (at most `n` bytes there):
// 1 to 4 for a whole and well-formed one, 0 when it is cut off by the end
// of `p` but well-formed so far, -1 when `p[0]` starts none.
static int utf8_sequence(const unsigned char* p, size_t n)
{
    unsigned char c = p[0];
    if (c < 0x80)
        return 1;
    int len = c >= 0xC2 && c <= 0xDF ? 2 : c >= 0xE0 && c <= 0xEF ? 3 : c >= 0xF0 && c <= 0xF4 ? 4 : -1;
    if (len < 0)
        return -1;
    for (int i = 1; i < len; ++i) {
        if (static_cast<size_t>(i) >= n)
            return 0;
        // The second byte also rules out overlong forms, surrogates and
        // code points above U+10FFFF.
        unsigned lo = 0x80, hi = 0xBF;
        if (i == 1 && c == 0xE0)
            lo = 0xA0;
        else if (i == 1 && c == 0xED)
            hi = 0x9F;
        else if (i == 1 && c == 0xF0)
            lo = 0x90;
        else if (i == 1 && c == 0xF4)
            hi = 0x8F;
        if (p[i] < lo || p[i] > hi)
            return -1;
    }
    return len;
}

static bool is_utf8(const std::string& s)
{
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    for (size_t at = 0; at < s.size();) {
        int len = utf8_sequence(p + at, s.size() - at);
        if (len <= 0)
            return false;
        at += static_cast<size_t>(len);
    }
    return true;
}

// ---- Console output

// The runtime writes standard output whenever it chooses (some runtimes at
// each line feed), which no look at its buffer can follow. So its descriptor 1
// is a pipe of ours, and console_flush hands what the pipe holds to the real
// standard output: every byte that reaches the console passes through
// console_write_all, which keeps the last one and the first failure.
static HANDLE console_out = INVALID_HANDLE_VALUE;   // the real standard output
static HANDLE console_pipe = INVALID_HANDLE_VALUE;  // the pipe's end we read
static volatile LONG console_last_byte = -1;        // -1: nothing written yet
static char console_failure[900];                   // the first failed write's reason; "" while none
static bool console_is_window;                      // the real standard output is a console
static unsigned char console_carry[4];              // the start of a UTF-8 sequence cut off by a drain
static size_t console_carried;

static void note_console_failure()
{
    if (console_failure[0] == 0)
        std::snprintf(console_failure, sizeof console_failure, "%s", last_system_error());
}

// A console shows UTF-16: what the program prints is UTF-8 (names, the
// system's reasons), and any byte that is no part of UTF-8 (a unit's text,
// what M copies) is taken in the console's output code page, as a byte
// written to the console would be. A sequence cut off at the end waits for
// the rest.
static void console_write_wide(const char* text, DWORD n)
{
    std::string bytes(reinterpret_cast<const char*>(console_carry), console_carried);
    bytes.append(text, n);
    console_carried = 0;
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    std::wstring w;
    UINT code_page = GetConsoleOutputCP();
    for (size_t at = 0; at < bytes.size();) {
        int len = utf8_sequence(p + at, bytes.size() - at);
        if (len == 0) {
            console_carried = bytes.size() - at;
            std::memcpy(console_carry, p + at, console_carried);
            break;
        }
        if (len <= 0)
            len = 1;
        wchar_t unit[2];
        int got = len == 1 && p[at] >= 0x80 ? MultiByteToWideChar(code_page, 0, bytes.data() + at, 1, unit, 2)
                                            : MultiByteToWideChar(CP_UTF8, 0, bytes.data() + at, len, unit, 2);
        w.append(unit, got > 0 ? static_cast<size_t>(got) : 0u);
        at += static_cast<size_t>(len);
    }
    for (size_t at = 0; at < w.size() && console_failure[0] == 0;) {
        DWORD done = 0;
        if (!WriteConsoleW(console_out, w.data() + at, static_cast<DWORD>(w.size() - at), &done, nullptr) ||
            done == 0) {
            note_console_failure();
            return;
        }
        at += done;
    }
}

static void console_write_all(const char* p, DWORD n)
{
    if (n > 0 && console_failure[0] == 0)
        console_last_byte = static_cast<unsigned char>(p[n - 1]);
    if (console_is_window) {
        console_write_wide(p, n);
        return;
    }
    while (n > 0 && console_failure[0] == 0) {
        DWORD done = 0;
        if (!WriteFile(console_out, p, n, &done, nullptr) || done == 0) {
            note_console_failure();
            return;
        }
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
    DWORD mode = 0;
    console_is_window = GetConsoleMode(out, &mode) != 0;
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

void console_write_now(const char* text)
{
    // As console_end_line: after a message being printed on the main thread.
    _lock_file(stdout);
    console_drain();
    if (console_pipe != INVALID_HANDLE_VALUE)
        console_write_all(text, static_cast<DWORD>(std::strlen(text)));
    _unlock_file(stdout);
}

const char* console_write_failure()
{
    return console_failure[0] != 0 ? console_failure : nullptr;
}

void console_error(const char* text)
{
    // The runtime would hand the UTF-8 bytes to a console, which reads them
    // in its code page: a reason in the user's language (the system's words
    // are localised) would come out garbled.
    HANDLE h = GetStdHandle(STD_ERROR_HANDLE);
    DWORD mode = 0;
    if (!GetConsoleMode(h, &mode)) {
        std::fputs(text, stderr);
        std::fflush(stderr);
        return;
    }
    std::wstring w = wide_of(text);
    DWORD done = 0;
    for (size_t at = 0; at < w.size(); at += done)
        if (!WriteConsoleW(h, w.data() + at, static_cast<DWORD>(w.size() - at), &done, nullptr) || done == 0)
            return;
}

void console_keep_window()
{
    // A console shared with a shell lists the shell's process too.
    DWORD processes[2] = {};
    DWORD mode = 0;
    HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
    if (GetConsoleProcessList(processes, 2) != 1 || !GetConsoleMode(in, &mode))
        return;
    console_write_now("Press Enter to close");
    wchar_t c = 0;
    DWORD n = 0;
    while (ReadConsoleW(in, &c, 1, &n, nullptr) && n == 1 && c != L'\r' && c != L'\n') {
    }
}

// ---- Console input

// Set by the console's event thread at Ctrl-C, Ctrl-Break and the console's close.
static HANDLE interrupt_seen = nullptr;

static std::string input_line;  // what standard input gave and the program has not taken yet
static size_t input_taken;
static bool input_ended;

// A piece of a line typed at the console, in UTF-8. False at the end of
// input: Ctrl-Z at the start of a line, as the runtime reads a console.
static bool read_console_line(HANDLE h)
{
    wchar_t text[1024];
    DWORD n = 0;
    if (!ReadConsoleW(h, text, sizeof text / sizeof text[0], &n, nullptr) || n == 0) {
        // Since Windows 8 Ctrl-C makes the read return empty before the
        // event's thread has run: that thread is given the time to tell.
        if (interrupt_seen && WaitForSingleObject(interrupt_seen, 2000) == WAIT_OBJECT_0)
            Sleep(INFINITE);  // the event's thread ends the process
        return false;
    }
    std::wstring w(text, n);
    size_t end_mark = w.find(L'\x1a');
    if (end_mark != std::wstring::npos) {
        input_ended = true;
        w.resize(end_mark);
    }
    // A line ends in CR LF at the console; the program reads LF alone.
    for (size_t at = w.find(L"\r\n"); at != std::wstring::npos; at = w.find(L"\r\n", at))
        w.erase(at, 1);
    input_line = utf8_of(w.data(), static_cast<int>(w.size()));
    return !input_line.empty() || !input_ended;
}

// A line of redirected input (at most 4096 bytes and what completes its last
// character), in UTF-8. False at the end of input.
static bool read_redirected_line()
{
    std::string line;
    int c = 0;
    while (line.size() < 4096 && (c = std::getc(stdin)) != EOF) {
        line += static_cast<char>(c);
        if (c == '\n')
            break;
    }
    while (c != EOF && c != '\n' && (c = std::getc(stdin)) != EOF) {
        if ((c & 0xC0) != 0x80) {
            std::ungetc(c, stdin);
            break;
        }
        line += static_cast<char>(c);
    }
    if (line.empty())
        return false;
    if (is_utf8(line)) {
        input_line = line;
        return true;
    }
    int n = MultiByteToWideChar(CP_ACP, 0, line.data(), static_cast<int>(line.size()), nullptr, 0);
    std::wstring w(n > 0 ? static_cast<size_t>(n) : 0u, L'\0');
    if (n > 0)
        MultiByteToWideChar(CP_ACP, 0, line.data(), static_cast<int>(line.size()), w.data(), n);
    input_line = utf8_of(w.data(), n);
    return true;
}

const char* console_end_of_input_keys()
{
    return "Ctrl-Z then Enter";
}

int console_getc(std::FILE* in)
{
    if (in != stdin)
        return std::getc(in);
    while (input_taken >= input_line.size()) {
        input_line.clear();
        input_taken = 0;
        if (input_ended)
            return EOF;
        HANDLE h = GetStdHandle(STD_INPUT_HANDLE);
        DWORD mode = 0;
        bool got = GetConsoleMode(h, &mode) ? read_console_line(h) : read_redirected_line();
        if (!got) {
            input_ended = true;
            return EOF;
        }
    }
    return static_cast<unsigned char>(input_line[input_taken++]);
}

void console_ungetc(int c, std::FILE* in)
{
    if (in != stdin)
        std::ungetc(c, in);
    else if (c != EOF && input_taken > 0)
        --input_taken;
}

// ---- Files

// The UTF-16 name the file calls take for `path`: as given while its full
// path fits the system's old limit of MAX_PATH characters (the system then
// reads it as it always has: NUL, CON and nul.txt as it takes them). A
// longer one, which would fail (the temporary file's name, a few characters
// longer than the user's, first of all), is made a full path with the
// prefix that lifts the limit to 32767 characters: "\\?\C:\..." or
// "\\?\UNC\server\share\...". The prefix turns off the system's own
// reading of the name, which the full path has had already ("." and ".."
// resolved, "/" made "\"). A device path or a prefixed one ("\\.\",
// "\\?\") is taken as given. `always_full`: the full path also when it fits.
static std::wstring file_name_of(const char* path, bool always_full = false)
{
    std::wstring name = wide_of(path);
    if (name.rfind(L"\\\\.\\", 0) == 0 || name.rfind(L"\\\\?\\", 0) == 0)
        return name;
    DWORD n = GetFullPathNameW(name.c_str(), 0, nullptr, nullptr);
    if (n == 0 || (n <= MAX_PATH && !always_full))  // n counts the terminating NUL
        return name;
    std::wstring full(n, L'\0');
    n = GetFullPathNameW(name.c_str(), n, full.data(), nullptr);
    if (n == 0 || n >= full.size())
        return name;
    full.resize(n);
    if (n < MAX_PATH)
        return full;
    if (full.rfind(L"\\\\", 0) == 0)
        return L"\\\\?\\UNC\\" + full.substr(2);
    return L"\\\\?\\" + full;
}

// A pipe's open takes one of its server's instances, so the open that told
// what the name is becomes the one written to: kept here for the calls on
// the same name that follow (its kind, whether it is a link or a standard
// stream, its open), closed by a call on any other.
static HANDLE probed_pipe = INVALID_HANDLE_VALUE;
static std::string probed_pipe_path;

static void drop_probed_pipe()
{
    if (probed_pipe != INVALID_HANDLE_VALUE)
        CloseHandle(probed_pipe);
    probed_pipe = INVALID_HANDLE_VALUE;
}

static bool is_probed_pipe(const char* path)
{
    if (probed_pipe != INVALID_HANDLE_VALUE && probed_pipe_path == path)
        return true;
    drop_probed_pipe();
    return false;
}

// Opens an existing name for writing, as a probe of what it is; a pipe's
// handle is kept as probed_pipe. INVALID_HANDLE_VALUE on failure.
static HANDLE probe_for_writing(const char* path, const std::wstring& name)
{
    HANDLE h = CreateFileW(name.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h != INVALID_HANDLE_VALUE && GetFileType(h) == FILE_TYPE_PIPE) {
        probed_pipe = h;
        probed_pipe_path = path;
    }
    return h;
}

// The kind by the file's attributes, for a name that cannot be opened for
// writing (read-only, in use, a directory). Keeps the open's error otherwise.
static bool kind_by_attributes(const std::wstring& path, DWORD open_error, file_kind* kind)
{
    DWORD a = GetFileAttributesW(path.c_str());
    if (a == INVALID_FILE_ATTRIBUTES) {
        DWORD e = GetLastError();
        if (e != ERROR_FILE_NOT_FOUND && e != ERROR_PATH_NOT_FOUND) {
            SetLastError(open_error);
            return false;
        }
        *kind = file_absent;
        return true;
    }
    *kind = (a & FILE_ATTRIBUTE_DIRECTORY) ? file_directory : (a & FILE_ATTRIBUTE_DEVICE) ? file_special : file_regular;
    return true;
}

std::string file_identity(const char* path)
{
    // A device or pipe name (\\.\pipe\NAME, \\.\COM3) is no file to
    // keep, and an open would take a pipe's one instance from its writer.
    if ((path[0] == '\\' || path[0] == '/') && (path[1] == '\\' || path[1] == '/') && path[2] == '.' &&
        (path[3] == '\\' || path[3] == '/'))
        return "";
    // Opened for no access at all: a file another program holds is still told.
    HANDLE h = CreateFileW(wide_of(path).c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return "";
    BY_HANDLE_FILE_INFORMATION info{};
    bool known = GetFileType(h) == FILE_TYPE_DISK && GetFileInformationByHandle(h, &info);
    CloseHandle(h);
    if (!known)
        return "";
    char id[64];
    std::snprintf(id, sizeof id, "%lx:%lx:%lx", static_cast<unsigned long>(info.dwVolumeSerialNumber),
                  static_cast<unsigned long>(info.nFileIndexHigh), static_cast<unsigned long>(info.nFileIndexLow));
    return id;
}

// What a symbolic link or a mount point (junction) leads to, read from its
// reparse data (the link itself opened, not followed); *relative when it is
// to be read from the link's folder. Empty for any other name.
static std::wstring link_target(const std::wstring& link, bool* relative)
{
    HANDLE h = CreateFileW(link.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return L"";
    // The reparse data's own layout (ntifs.h): the tag, the data's length,
    // then four USHORTs that place the substitute and the printed name in
    // the path buffer; a symbolic link has a ULONG of flags before it.
    std::vector<unsigned char> data(16 * 1024);  // MAXIMUM_REPARSE_DATA_BUFFER_SIZE
    DWORD got = 0;
    bool read = DeviceIoControl(h, FSCTL_GET_REPARSE_POINT, nullptr, 0, data.data(), static_cast<DWORD>(data.size()),
                                &got, nullptr) != 0;
    CloseHandle(h);
    ULONG tag = 0;
    if (!read || got < 16)
        return L"";
    std::memcpy(&tag, data.data(), sizeof tag);
    size_t buffer = tag == IO_REPARSE_TAG_SYMLINK ? 20 : tag == IO_REPARSE_TAG_MOUNT_POINT ? 16 : 0;
    if (buffer == 0 || got < buffer)
        return L"";
    USHORT place[4];  // substitute offset and length, printed offset and length, in bytes
    std::memcpy(place, data.data() + 8, sizeof place);
    ULONG flags = 0;
    if (tag == IO_REPARSE_TAG_SYMLINK)
        std::memcpy(&flags, data.data() + 16, sizeof flags);
    *relative = (flags & 1) != 0;  // SYMLINK_FLAG_RELATIVE
    // The printed name is the path as the user reads it; the substitute
    // one, in the system's own namespace, when there is none.
    bool printed = place[3] > 0;
    size_t at = buffer + (printed ? place[2] : place[0]), length = printed ? place[3] : place[1];
    if (at + length > got)
        return L"";
    std::wstring target(length / sizeof(wchar_t), L'\0');
    std::memcpy(target.data(), data.data() + at, target.size() * sizeof(wchar_t));
    if (target.rfind(L"\\??\\", 0) == 0)
        target = L"\\\\?\\" + target.substr(4);
    return target;
}

bool file_link_target_creatable(const char* path, std::string* why)
{
    // Along the chain, as the system follows it, to the last name.
    std::wstring p = file_name_of(path);
    bool followed = false;
    for (int hops = 0; hops < 63 && file_is_link(utf8_of(p.data(), static_cast<int>(p.size())).c_str()); ++hops) {
        bool relative = false;
        std::wstring target = link_target(p, &relative);
        if (target.empty())
            return true;  // the create tells why
        size_t slash = p.find_last_of(L"\\/");
        p = relative && slash != std::wstring::npos ? p.substr(0, slash + 1) + target : target;
        followed = true;
    }
    if (!followed)
        return true;
    size_t slash = p.find_last_of(L"\\/");
    if (slash == std::wstring::npos)
        return true;
    DWORD a = GetFileAttributesW(p.substr(0, slash + 1).c_str());
    if (a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY))
        return true;
    if (a != INVALID_FILE_ATTRIBUTES)
        SetLastError(ERROR_PATH_NOT_FOUND);  // a file where the folder should be
    *why =
        std::string(last_system_error()) + " (the link leads to " + utf8_of(p.data(), static_cast<int>(p.size())) + ")";
    return false;
}

bool file_kind_of(const char* path, file_kind* kind)
{
    // Decided by what the name opens, not by its spelling: NUL, CON, COM1 and
    // \\.\pipe\NAME are devices wherever they are named, and no list of
    // names follows what each version of the system takes as one.
    if (is_probed_pipe(path)) {
        *kind = file_special;
        return true;
    }
    std::wstring name = file_name_of(path);
    HANDLE h = probe_for_writing(path, name);
    if (h == INVALID_HANDLE_VALUE) {
        DWORD e = GetLastError();
        if (e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND) {
            *kind = file_absent;
            return true;
        }
        if (e == ERROR_PIPE_BUSY) {
            *kind = file_special;
            return true;
        }
        return kind_by_attributes(name, e, kind);
    }
    *kind = GetFileType(h) == FILE_TYPE_DISK ? file_regular : file_special;
    if (h != probed_pipe)
        CloseHandle(h);
    return true;
}

bool file_is_link(const char* path)
{
    if (is_probed_pipe(path))
        return false;
    // A symbolic link or a mount point (a junction): a rename would replace
    // the link itself. Other reparse points are the files themselves (the
    // placeholders of a synced folder such as Documents or the Desktop, a
    // deduplicated file): told apart by the reparse tag, which FindFirstFileW
    // reports without opening the file (an open could fetch a placeholder's
    // content first).
    WIN32_FIND_DATAW found{};
    HANDLE h = FindFirstFileExW(file_name_of(path).c_str(), FindExInfoBasic, &found, FindExSearchNameMatch, nullptr, 0);
    if (h == INVALID_HANDLE_VALUE)
        return false;
    FindClose(h);
    return (found.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) &&
           (found.dwReserved0 == IO_REPARSE_TAG_SYMLINK || found.dwReserved0 == IO_REPARSE_TAG_MOUNT_POINT);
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
    if (is_probed_pipe(path))
        return 0;
    // The probe for writing first, so that a pipe's instance is kept; a name
    // that cannot be written (a directory, a read-only file) is opened for
    // its identity alone.
    std::wstring name = file_name_of(path);
    HANDLE named = probe_for_writing(path, name);
    if (named == probed_pipe)
        return 0;
    if (named == INVALID_HANDLE_VALUE)
        named = CreateFileW(name.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                            OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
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
    drop_probed_pipe();
    // Shared for deletion only: an interrupt on the console's thread can then
    // remove the file while it is still open here.
    HANDLE h = CreateFileW(file_name_of(path).c_str(), GENERIC_WRITE, FILE_SHARE_DELETE, nullptr, CREATE_NEW,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    DWORD e = GetLastError();
    *taken = h == INVALID_HANDLE_VALUE && (e == ERROR_FILE_EXISTS || e == ERROR_ALREADY_EXISTS);
    return h == INVALID_HANDLE_VALUE ? nullptr : stream_of(h);
}

std::FILE* file_open_existing(const char* path, bool, bool* no_reader)
{
    // No FIFOs: a named pipe's server is there or the open fails.
    *no_reader = false;
    if (is_probed_pipe(path)) {
        HANDLE h = probed_pipe;
        probed_pipe = INVALID_HANDLE_VALUE;
        return stream_of(h);
    }
    // Shared for deletion too: the handle is kept while the file is replaced
    // (the replacement removes the old file), and must not refuse it.
    HANDLE h =
        CreateFileW(file_name_of(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    return h == INVALID_HANDLE_VALUE ? nullptr : stream_of(h);
}

std::FILE* file_open_or_create(const char* path)
{
    drop_probed_pipe();
    HANDLE h = CreateFileW(file_name_of(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    return h == INVALID_HANDLE_VALUE ? nullptr : stream_of(h);
}

std::FILE* file_open_read(const char* path)
{
    return _wfopen(file_name_of(path).c_str(), L"rb");
}

static HANDLE handle_of(std::FILE* f)
{
    return reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(f)));
}

// The owners of two open files are the same. By advapi32's GetSecurityInfo,
// loaded when first asked for: an import would add a DLL to the program's.
static bool same_owner(HANDLE a, HANDLE b)
{
    using get_security_info = decltype(&GetSecurityInfo);
    using equal_sid = decltype(&EqualSid);
    static HMODULE advapi = LoadLibraryW(L"advapi32.dll");
    // Through a function type of no arguments, as GetProcAddress returns, so
    // that the compiler takes the cast.
    auto get = reinterpret_cast<get_security_info>(
        reinterpret_cast<void (*)()>(advapi ? GetProcAddress(advapi, "GetSecurityInfo") : nullptr));
    auto equal = reinterpret_cast<equal_sid>(
        reinterpret_cast<void (*)()>(advapi ? GetProcAddress(advapi, "EqualSid") : nullptr));
    if (!get || !equal)
        return false;
    PSID owners[2] = {};
    PSECURITY_DESCRIPTOR held[2] = {};
    HANDLE files[2] = {a, b};
    bool same = true;
    for (int i = 0; i < 2; ++i)
        same = get(files[i], SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owners[i], nullptr, nullptr, nullptr,
                   &held[i]) == ERROR_SUCCESS &&
               same;
    same = same && owners[0] && owners[1] && equal(owners[0], owners[1]);
    for (auto* d : held)
        LocalFree(d);
    return same;
}

bool file_take_place_of(std::FILE* temp, std::FILE* target)
{
    // The replacement (file_replace) keeps the old file's access list,
    // alternate streams, creation time and attributes; what it cannot keep is
    // the owner (the new file is the user's) and a second link. A file that
    // has either is written in place. The attributes the user sets (hidden,
    // system, archive, not indexed) and the creation time are given to the
    // new file as well, so that they hold whichever way it takes the old
    // one's place.
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(handle_of(target), &info) || info.nNumberOfLinks != 1 ||
        !same_owner(handle_of(temp), handle_of(target)))
        return false;
    FILE_BASIC_INFO basic{};  // a time of 0 is left as it is
    basic.CreationTime.LowPart = info.ftCreationTime.dwLowDateTime;
    basic.CreationTime.HighPart = static_cast<LONG>(info.ftCreationTime.dwHighDateTime);
    basic.FileAttributes = info.dwFileAttributes & (FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM |
                                                    FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED);
    return SetFileInformationByHandle(handle_of(temp), FileBasicInfo, &basic, sizeof basic) != 0;
}

// Writes doc[from, to) at its own offset. A write that takes less than it
// was given, without an error of its own, fails as a full disk, its cause.
static bool write_at(HANDLE h, const std::string& doc, size_t from, size_t to)
{
    LARGE_INTEGER at{};
    at.QuadPart = static_cast<LONGLONG>(from);
    if (!SetFilePointerEx(h, at, nullptr, FILE_BEGIN))
        return false;
    while (from < to) {
        DWORD part = static_cast<DWORD>(std::min<size_t>(to - from, 1u << 20)), done = 0;
        if (!WriteFile(h, doc.data() + from, part, &done, nullptr))
            return false;
        if (done < part) {
            SetLastError(ERROR_DISK_FULL);
            return false;
        }
        from += done;
    }
    return true;
}

bool file_write_over(std::FILE* f, const std::string& doc)
{
    HANDLE h = handle_of(f);
    LARGE_INTEGER size{}, length{};
    length.QuadPart = static_cast<LONGLONG>(doc.size());
    if (std::fflush(f) != 0 || !GetFileSizeEx(h, &size))
        return false;
    // A file removed since it was opened (its handle shares deletion) would
    // take the document and vanish with it.
    FILE_STANDARD_INFO standard{};
    if (GetFileInformationByHandleEx(h, FileStandardInfo, &standard, sizeof standard) && standard.DeletePending) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return false;
    }
    // Room first, and for real: what goes past the old end is written before
    // a byte of the old content changes. A longer length alone (SetEndOfFile)
    // reserves nothing where the file system leaves a hole, as SMB shares and
    // wine's view of a Linux file system do. A failure there cuts the file
    // back to its old length.
    size_t old_end = size.QuadPart < length.QuadPart ? static_cast<size_t>(size.QuadPart) : doc.size();
    if (!write_at(h, doc, old_end, doc.size())) {
        DWORD e = GetLastError();
        if (SetFilePointerEx(h, size, nullptr, FILE_BEGIN))
            SetEndOfFile(h);
        SetLastError(e);
        return false;
    }
    return write_at(h, doc, 0, old_end) && SetFilePointerEx(h, length, nullptr, FILE_BEGIN) && SetEndOfFile(h) &&
           FlushFileBuffers(h);
}

bool file_sync(std::FILE* f)
{
    if (std::fflush(f) != 0 || std::ferror(f))
        return false;
    return FlushFileBuffers(handle_of(f)) || GetFileType(handle_of(f)) != FILE_TYPE_DISK;
}

std::string name_as_written(const std::string& name)
{
    size_t end = name.find_last_not_of(". ");
    return end == std::string::npos ? name : name.substr(0, end + 1);
}

void file_remove(const char* path)
{
    DeleteFileW(file_name_of(path).c_str());
}

// How long a refused replacement is tried again: a program that holds the
// file for a moment (an indexer, a virus scan) lets it go within that time.
constexpr int replace_tries = 10;
constexpr DWORD replace_retry_ms = 100;

// Moves `source` onto `target`, replacing what is there, tried again as
// long as a refused replacement is.
static bool move_onto(const std::wstring& source, const std::wstring& target)
{
    for (int attempt = 1;; ++attempt) {
        if (MoveFileExW(source.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
            return true;
        DWORD e = GetLastError();
        if (!(e == ERROR_SHARING_VIOLATION || e == ERROR_ACCESS_DENIED || e == ERROR_LOCK_VIOLATION) ||
            attempt >= replace_tries) {
            SetLastError(e);
            return false;
        }
        Sleep(replace_retry_ms);
    }
}

bool file_replace(const char* from, const char* to, replaced_file* old)
{
    *old = old_file_untouched;
    // Full paths, with backslashes between the names: wine's ReplaceFileW
    // finds the folder for a temporary name of its own by the last one.
    std::wstring source = file_name_of(from, true), target = file_name_of(to, true);
    for (int attempt = 1;; ++attempt) {
        // An existing file is replaced by ReplaceFileW, which keeps its
        // access list, alternate streams, creation time and attributes, where
        // a rename would leave the new file's. A new name is renamed to.
        if (GetFileAttributesW(target.c_str()) == INVALID_FILE_ATTRIBUTES && GetLastError() == ERROR_FILE_NOT_FOUND) {
            if (MoveFileExW(source.c_str(), target.c_str(), 0))
                return true;
            if (GetLastError() == ERROR_ALREADY_EXISTS && attempt < replace_tries)
                continue;  // made meanwhile: replaced next time
            return false;
        }
        // Asked first whether the file can be removed (as ReplaceFileW opens
        // it: for deletion, everything shared): wine's ReplaceFileW leaves a
        // temporary file of its own behind at each refusal.
        HANDLE probe = CreateFileW(target.c_str(), DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                   nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (probe != INVALID_HANDLE_VALUE)
            CloseHandle(probe);
        if (probe != INVALID_HANDLE_VALUE && ReplaceFileW(target.c_str(), source.c_str(), nullptr, 0, nullptr, nullptr))
            return true;
        DWORD e = GetLastError();
        // Half done (no backup name is given). 1176: the old file is gone and
        // the new one kept its own name. 1177: the new one kept its own name,
        // and the old one was left under another. Either way the new file is
        // moved onto the name: a write in place would go to a file that is
        // gone, or that no name the user knows leads to.
        if (e == ERROR_UNABLE_TO_MOVE_REPLACEMENT || e == ERROR_UNABLE_TO_MOVE_REPLACEMENT_2) {
            *old = e == ERROR_UNABLE_TO_MOVE_REPLACEMENT ? old_file_removed : old_file_renamed;
            return move_onto(source, target);
        }
        // Any handle another program holds on the file without sharing its
        // deletion refuses the replacement.
        bool held = e == ERROR_SHARING_VIOLATION || e == ERROR_ACCESS_DENIED || e == ERROR_LOCK_VIOLATION ||
                    e == ERROR_UNABLE_TO_REMOVE_REPLACED || e == ERROR_USER_MAPPED_FILE;
        if (!held || attempt >= replace_tries) {
            SetLastError(e);
            return false;
        }
        Sleep(replace_retry_ms);
    }
}

std::string name_as_written(const char* name)
{
    // As the system reads a name without the prefix: its full path drops the
    // trailing dots and spaces of the last part ("." and ".." are no such
    // part). A prefixed or device name is taken as given.
    std::wstring given = wide_of(name);
    if (given.rfind(L"\\\\?\\", 0) == 0 || given.rfind(L"\\\\.\\", 0) == 0)
        return name;
    size_t start = given.find_last_of(L"\\/:");
    std::wstring last = start == std::wstring::npos ? given : given.substr(start + 1);
    if (last.empty() || last == L"." || last == L".." || (last.back() != L'.' && last.back() != L' '))
        return name;
    DWORD n = GetFullPathNameW(given.c_str(), 0, nullptr, nullptr);
    std::wstring full(n, L'\0');
    if (n == 0 || (n = GetFullPathNameW(given.c_str(), n, full.data(), nullptr)) == 0 || n >= full.size())
        return name;
    full.resize(n);
    std::wstring kept = full.substr(full.find_last_of(L"\\") + 1);
    if (kept == last || kept.empty() || last.compare(0, kept.size(), kept) != 0)
        return name;
    std::string text = name;
    return text.substr(0, text.size() - (last.size() - kept.size()));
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
static volatile LONG interrupt_taken;
static volatile LONG interrupt_begun;  // set just before interrupt_seen

static BOOL WINAPI on_console_event(DWORD event)
{
    switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT: break;
    default: return FALSE;
    }
    // Each event comes on a thread of its own: a second one (another Ctrl-C,
    // the console's close) waits for the first to end the process.
    if (InterlockedExchange(&interrupt_taken, 1) != 0)
        Sleep(INFINITE);
    // From here on the main thread says nothing more and touches no port:
    // its console input and every port call stop at this event, and so does
    // the wait it may be in. The port's close cancels a read it waits in, so
    // that the cleanup never waits for the unit.
    InterlockedExchange(&interrupt_begun, 1);
    SetEvent(interrupt_seen);
    interrupt_cleanup();
    // At once: the main thread stands still. With a positive status, which a
    // batch file's `if errorlevel 1` takes for a failure (the system's own
    // STATUS_CONTROL_C_EXIT, 0xC000013A, is negative to cmd).
    TerminateProcess(GetCurrentProcess(), interrupted_status);
    return TRUE;
}

bool interrupt_in_progress()
{
    return interrupt_begun != 0;
}

void* interrupt_event()
{
    return interrupt_seen;
}

void catch_interrupts(void (*cleanup)())
{
    interrupt_cleanup = cleanup;
    interrupt_seen = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    // A program started with `start /b`, or by a launcher in a new process
    // group, inherits Ctrl-C as ignored; the notices say that Ctrl-C stops.
    SetConsoleCtrlHandler(nullptr, FALSE);
    SetConsoleCtrlHandler(on_console_event, TRUE);
}

// The runtime's own parse of the wide command line (msvcrt; SHELL32's
// CommandLineToArgvW would add a DLL to the program's imports).
struct wide_startup_info {
    int new_mode;
};
extern "C" int __wgetmainargs(int* argc, wchar_t*** argv, wchar_t*** env, int expand_wildcards,
                              wide_startup_info* info);

void program_arguments(int* argc, char*** argv)
{
    // The narrow arguments are in the ANSI code page, which cannot hold
    // every name: taken again from the wide command line, in UTF-8.
    static std::vector<std::string> texts;
    static std::vector<char*> pointers;
    int n = 0;
    wchar_t** wide_argv = nullptr;
    wchar_t** wide_env = nullptr;
    wide_startup_info info{0};
    __wgetmainargs(&n, &wide_argv, &wide_env, 0, &info);
    if (!wide_argv || n != *argc)
        return;
    texts.clear();
    for (int i = 0; i < n; ++i)
        texts.push_back(utf8_of(wide_argv[i], static_cast<int>(std::wcslen(wide_argv[i]))));
    pointers.clear();
    for (auto& t : texts)
        pointers.push_back(t.data());
    pointers.push_back(nullptr);
    *argv = pointers.data();
}

const char* last_system_error()
{
    static char text[900];
    DWORD code = GetLastError();
    wchar_t words[300];
    DWORD n = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0, words,
                             sizeof words / sizeof words[0], nullptr);
    while (n > 0 && (words[n - 1] == L'\r' || words[n - 1] == L'\n' || words[n - 1] == L' '))
        --n;
    std::string s = utf8_of(words, static_cast<int>(n));
    if (s.empty())
        std::snprintf(text, sizeof text, "system error %lu", static_cast<unsigned long>(code));
    else
        std::snprintf(text, sizeof text, "%s", s.c_str());
    return text;
}
