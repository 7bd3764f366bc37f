// Win32 backend of the serial link: the kernel's file and communications
// functions on a port opened synchronously with share mode 0.
#include "serial/platform.h"

#include <windows.h>

#include <fcntl.h>
#include <io.h>

#include <cstdio>
#include <cstring>

// Carries the serial link over blocking Win32 calls, hiding HANDLE and DCB behind port_handle and
// line_settings. A caller opens a path, reads the settings, changes what it needs and writes them
// back, then exchanges bytes and closes. The caller keeps the handle; the last open's error code
// stays here for the messages that follow a failure.
const port_handle port_invalid_handle = reinterpret_cast<port_handle>(INVALID_HANDLE_VALUE);

// Both settings functions copy sizeof(DCB) bytes to or from native; a smaller array would be
// overrun.
static_assert(sizeof(DCB) <= sizeof(line_settings::native), "DCB must fit the settings record");

// Changes only when an open fails, so after a success it still holds the earlier code.
static int last_open_error = 0;

static HANDLE as_handle(port_handle h)
{
    return reinterpret_cast<HANDLE>(h);
}

void port_device_path(const char* name, char* path, int size)
{
    // The prefix reaches every port, COM10 and above included.
    std::snprintf(path, static_cast<size_t>(size), "\\\\.\\%s", name);
}

port_handle port_open(const char* path)
{
    // Share mode 0 makes a second open fail while this handle lives, so a reopen has to close
    // first.
    HANDLE h = CreateFileA(path, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        switch (GetLastError()) {
        case ERROR_FILE_NOT_FOUND: last_open_error = port_error_file_not_found; break;
        case ERROR_TOO_MANY_OPEN_FILES: last_open_error = port_error_too_many_open_files; break;
        case ERROR_ACCESS_DENIED: last_open_error = port_error_access_denied; break;
        case ERROR_SHARING_VIOLATION: last_open_error = port_error_sharing_violation; break;
        default: last_open_error = port_error_other; break;
        }
    }
    return reinterpret_cast<port_handle>(h);
}

int port_last_open_error()
{
    return last_open_error;
}

bool port_get_settings(port_handle h, line_settings* s)
{
    DCB dcb;
    std::memset(&dcb, 0, sizeof dcb);
    dcb.DCBlength = sizeof dcb;
    bool ok = GetCommState(as_handle(h), &dcb) != 0;
    std::memcpy(s->native, &dcb, sizeof dcb);
    s->baud_rate = dcb.BaudRate;
    s->data_bits = dcb.ByteSize;
    s->parity = dcb.Parity != NOPARITY;
    s->stop_bits = dcb.StopBits == TWOSTOPBITS ? 2 : 1;
    s->xon_xoff_output = dcb.fOutX != 0;
    s->xon_xoff_input = dcb.fInX != 0;
    return ok;
}

bool port_set_settings(port_handle h, const line_settings* s)
{
    DCB dcb;
    // Needs a record filled by port_get_settings: the DCB fields not set below go back to the
    // driver as they were read.
    std::memcpy(&dcb, s->native, sizeof dcb);
    dcb.DCBlength = sizeof dcb;
    dcb.BaudRate = s->baud_rate;
    dcb.ByteSize = static_cast<BYTE>(s->data_bits);
    dcb.Parity = s->parity ? EVENPARITY : NOPARITY;
    dcb.StopBits = s->stop_bits == 2 ? TWOSTOPBITS : ONESTOPBIT;
    dcb.fOutX = s->xon_xoff_output ? TRUE : FALSE;
    dcb.fInX = s->xon_xoff_input ? TRUE : FALSE;
    return SetCommState(as_handle(h), &dcb) != 0;
}

void port_raise_dtr(port_handle h)
{
    EscapeCommFunction(as_handle(h), SETDTR);
}

int port_read(port_handle h, void* buf, int n)
{
    if (h == port_invalid_handle)
        return 0;
    // No time-outs are set, so one ReadFile returns when all n bytes have come.
    DWORD got = 0;
    if (!ReadFile(as_handle(h), buf, static_cast<DWORD>(n), &got, nullptr))
        return 0;
    return static_cast<int>(got);
}

int port_read_some(port_handle h, void* buf, int n, int ms)
{
    if (h == port_invalid_handle)
        return -1;
    // Return as soon as a byte has come, or after ms with none.
    COMMTIMEOUTS t{};
    t.ReadIntervalTimeout = MAXDWORD;
    // With ms 50, the two MAXDWORD values make ReadFile return at once with what is queued, or
    // wait up to 50 ms for a first byte. With ms -1 all three fields end up zero, which means no
    // time-out.
    t.ReadTotalTimeoutMultiplier = ms < 0 ? 0 : MAXDWORD;
    t.ReadTotalTimeoutConstant = ms < 0 ? 0 : static_cast<DWORD>(ms);
    if (ms < 0)
        t.ReadIntervalTimeout = 0;
    SetCommTimeouts(as_handle(h), &t);
    DWORD got = 0;
    // Without a time-out ReadFile waits for the full count, so one byte is asked for; asking for n
    // would hold back bytes already received.
    if (!ReadFile(as_handle(h), buf, static_cast<DWORD>(ms < 0 ? 1 : n), &got, nullptr))
        return -1;
    return static_cast<int>(got);
}

void port_discard_input(port_handle h)
{
    PurgeComm(as_handle(h), PURGE_RXCLEAR);
}

const char* port_last_open_reason()
{
    return "";
}

bool port_write(port_handle h, const void* buf, int n)
{
    if (h == port_invalid_handle)
        return false;
    DWORD done = 0;
    // WriteFile can succeed with fewer bytes when a write time-out expires, so the count is
    // checked too.
    return WriteFile(as_handle(h), buf, static_cast<DWORD>(n), &done, nullptr) != 0 &&
           done == static_cast<DWORD>(n);
}

void port_close(port_handle h)
{
    if (h != port_invalid_handle)
        CloseHandle(as_handle(h));
}

void port_sleep_ms(int ms)
{
    Sleep(static_cast<DWORD>(ms));
}

bool file_replace(const char* from, const char* to)
{
    // Without the flag the move fails when the target already exists.
    return MoveFileExA(from, to, MOVEFILE_REPLACE_EXISTING) != 0;
}

void console_raw_output()
{
    // In text mode the C runtime would write each line feed as carriage return and line feed.
    _setmode(_fileno(stdout), _O_BINARY);
    std::setvbuf(stdout, nullptr, _IONBF, 0);
}

// Advice after a failed open.

std::vector<std::string> port_list_serial_ports(const char*)
{
    std::vector<std::string> ports;
    static char names[65536];
    DWORD len = QueryDosDeviceA(nullptr, names, sizeof names);
    // The names lie end to end, each closed by a NUL, with an empty one last: from COM3 the step
    // is 5 bytes. A failed query returns length 0 and gives an empty list.
    for (const char* n = names; len > 0 && *n; n += std::strlen(n) + 1)
        if (std::strncmp(n, "COM", 3) == 0)
            ports.push_back(n);
    return ports;
}

std::string port_open_advice(const char* path, int code)
{
    switch (code) {
    case port_error_access_denied:
    case port_error_sharing_violation:
        return std::string("Another program may hold ") + path +
               " (a terminal, another flasher); close it and try again.";
    default:
        return "";
    }
}
