// SPDX-License-Identifier: GPL-2.0-or-later
// Win32 backend of the port: the kernel's file and communications functions
// on a port opened synchronously with share mode 0.
#include "serial/port.h"
#include "serial/port_diagnostics.h"

#include "base/process.h"

#include <windows.h>

#include <cstdio>
#include <cstring>
#include <string>

const port_handle port_invalid_handle = reinterpret_cast<port_handle>(INVALID_HANDLE_VALUE);

static_assert(sizeof(DCB) <= sizeof(line_settings::native), "DCB must fit the settings record");

static int last_open_error = 0;
static char last_open_reason[1000];

static HANDLE as_handle(port_handle h)
{
    return reinterpret_cast<HANDLE>(h);
}

// The system's own words for error `e`, with its number, into `out`.
static void describe_error(DWORD e, char* out, size_t size)
{
    // The system's words in UTF-8, as every text in the program.
    SetLastError(e);
    std::snprintf(out, size, "%s (error %lu)", last_system_error(), static_cast<unsigned long>(e));
}

// The read time-outs the open port holds, so that a read sets them only when
// they must change: waits_for_all (all zero, as set at every open), or the
// bounded wait of port_read_some in milliseconds.
constexpr int waits_for_all = -1;
static HANDLE timeouts_port = INVALID_HANDLE_VALUE;
static int timeouts_wait = waits_for_all;

// The handle being closed, perhaps from another thread: no read starts on it.
static HANDLE volatile closing_port = INVALID_HANDLE_VALUE;

static bool use_timeouts(HANDLE h, int wait)
{
    if (h == timeouts_port && wait == timeouts_wait)
        return true;
    // All zero: a read returns when all its bytes have come, a write when all
    // its bytes are handed over. A bounded wait is a total time-out alone, and
    // its reads ask for one byte: such a read returns at the first byte or
    // after `wait` ms with none. (The documented "return at the first byte"
    // form, with both other fields at MAXDWORD, waits out the whole time
    // under wine.)
    COMMTIMEOUTS t{};
    if (wait != waits_for_all)
        t.ReadTotalTimeoutConstant = static_cast<DWORD>(wait);
    if (!SetCommTimeouts(h, &t)) {
        timeouts_port = INVALID_HANDLE_VALUE;
        return false;
    }
    timeouts_port = h;
    timeouts_wait = wait;
    return true;
}

// A line error (overrun, framing) is held by the driver until it is read out;
// on a port that aborts on errors every later read and write fails until then.
static void clear_line_error(HANDLE h)
{
    DWORD errors = 0;
    COMSTAT st;
    ClearCommError(h, &errors, &st);
}

void port_device_path(const char* name, char* path, int size)
{
    // A name that is a device path already ("\\.\COM12") is taken as given.
    // Any other gets the prefix, which reaches every port, COM10 and above
    // included, and loses the colon of the old spelling "COM12:". Letter case
    // is kept: the system ignores it.
    if (std::strncmp(name, "\\\\", 2) == 0) {
        std::snprintf(path, static_cast<size_t>(size), "%s", name);
        return;
    }
    int len = static_cast<int>(std::strlen(name));
    if (len > 0 && name[len - 1] == ':')
        --len;
    std::snprintf(path, static_cast<size_t>(size), "\\\\.\\%.*s", len, name);
}

port_handle port_open(const char* path)
{
    // The name is UTF-8, as every name in the program.
    int n = MultiByteToWideChar(CP_UTF8, 0, path, -1, nullptr, 0);
    std::wstring name(n > 0 ? static_cast<size_t>(n) : 1u, L'\0');
    if (n > 0)
        MultiByteToWideChar(CP_UTF8, 0, path, -1, name.data(), n);
    HANDLE h = CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                           nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        DWORD e = GetLastError();
        switch (e) {
        case ERROR_FILE_NOT_FOUND: last_open_error = port_error_file_not_found; break;
        case ERROR_TOO_MANY_OPEN_FILES: last_open_error = port_error_too_many_open_files; break;
        case ERROR_ACCESS_DENIED: last_open_error = port_error_access_denied; break;
        case ERROR_SHARING_VIOLATION: last_open_error = port_error_sharing_violation; break;
        default: last_open_error = port_error_other; break;
        }
        describe_error(e, last_open_reason, sizeof last_open_reason);
        return port_invalid_handle;
    }
    // The time-outs stay on the port from one program to the next: a terminal
    // program's "return at once" would cut every read short here. All zero, a
    // read waits until all its bytes have come.
    timeouts_port = INVALID_HANDLE_VALUE;
    closing_port = INVALID_HANDLE_VALUE;  // the value of a handle closed before may come again
    use_timeouts(h, waits_for_all);
    return reinterpret_cast<port_handle>(h);
}

int port_last_open_error()
{
    return last_open_error;
}

const char* port_last_open_reason()
{
    return last_open_reason;
}

// The error code of the last failed GetCommState or SetCommState.
static DWORD settings_error = 0;

bool port_get_settings(port_handle h, line_settings* s)
{
    DCB dcb;
    std::memset(&dcb, 0, sizeof dcb);
    dcb.DCBlength = sizeof dcb;
    bool ok = GetCommState(as_handle(h), &dcb) != 0;
    if (!ok)
        settings_error = GetLastError();
    std::memcpy(s->native, &dcb, sizeof dcb);
    s->baud_rate = dcb.BaudRate;
    s->data_bits = dcb.ByteSize;
    s->parity = dcb.Parity != NOPARITY;
    s->stop_bits = dcb.StopBits == TWOSTOPBITS ? 2 : 1;
    s->xon_xoff_output = dcb.fOutX != 0;
    s->xon_xoff_input = dcb.fInX != 0;
    s->raw = dcb.fBinary && !dcb.fParity && !dcb.fNull && !dcb.fErrorChar;
    return ok;
}

bool port_set_settings(port_handle h, const line_settings* s)
{
    DCB dcb;
    std::memcpy(&dcb, s->native, sizeof dcb);
    dcb.DCBlength = sizeof dcb;
    dcb.BaudRate = s->baud_rate;
    dcb.ByteSize = static_cast<BYTE>(s->data_bits);
    dcb.Parity = s->parity ? EVENPARITY : NOPARITY;
    dcb.StopBits = s->stop_bits == 2 ? TWOSTOPBITS : ONESTOPBIT;
    dcb.fOutX = s->xon_xoff_output ? TRUE : FALSE;
    dcb.fInX = s->xon_xoff_input ? TRUE : FALSE;
    // A raw line, whatever an earlier program left on the port: every byte
    // passes as it is (no parity check, no NUL dropped, no byte replaced), no
    // handshake line can hold the output back or make the input be dropped,
    // and a line error does not stop every later read and write.
    dcb.fBinary = TRUE;
    dcb.fParity = FALSE;
    dcb.fOutxCtsFlow = FALSE;
    dcb.fOutxDsrFlow = FALSE;
    dcb.fDsrSensitivity = FALSE;
    dcb.fNull = FALSE;
    dcb.fErrorChar = FALSE;
    dcb.fAbortOnError = FALSE;
    if (dcb.fDtrControl == DTR_CONTROL_HANDSHAKE)
        dcb.fDtrControl = DTR_CONTROL_ENABLE;
    if (dcb.fRtsControl == RTS_CONTROL_HANDSHAKE || dcb.fRtsControl == RTS_CONTROL_TOGGLE)
        dcb.fRtsControl = RTS_CONTROL_ENABLE;
    if (SetCommState(as_handle(h), &dcb))
        return true;
    settings_error = GetLastError();
    return false;
}

void port_raise_dtr(port_handle h)
{
    EscapeCommFunction(as_handle(h), SETDTR);
}

int port_read(port_handle h, void* buf, int n)
{
    if (h == port_invalid_handle || as_handle(h) == closing_port)
        return 0;
    use_timeouts(as_handle(h), waits_for_all);
    // With the time-outs all zero one call brings all n bytes; the loop keeps
    // the contract on a driver that hands them over in parts all the same.
    auto* p = static_cast<unsigned char*>(buf);
    int got = 0;
    while (got < n) {
        DWORD r = 0;
        if (!ReadFile(as_handle(h), p + got, static_cast<DWORD>(n - got), &r, nullptr)) {
            clear_line_error(as_handle(h));
            break;
        }
        if (r == 0)
            break;
        got += static_cast<int>(r);
    }
    return got;
}

int port_read_some(port_handle h, void* buf, int n, int ms)
{
    if (h == port_invalid_handle || as_handle(h) == closing_port)
        return -1;
    HANDLE port = as_handle(h);
    auto* p = static_cast<unsigned char*>(buf);
    DWORD errors = 0;
    COMSTAT st{};
    DWORD got = 0;
    if (ms == 0) {
        // What has come already, under port_read's time-outs: nothing waits.
        use_timeouts(port, waits_for_all);
        if (!ClearCommError(port, &errors, &st))
            return -1;
        if (st.cbInQue == 0)
            return 0;
        DWORD want = st.cbInQue < static_cast<DWORD>(n) ? st.cbInQue : static_cast<DWORD>(n);
        if (!ReadFile(port, p, want, &got, nullptr) || got == 0) {
            clear_line_error(port);
            return -1;
        }
        return static_cast<int>(got);
    }
    // The first byte is waited for: without limit under port_read's
    // time-outs, so that a caller mixing the two sets none, or for `ms`. A
    // caller that waits in steps asks with the same `ms` each time, and the
    // time-outs are set at its first step only.
    use_timeouts(port, ms < 0 ? waits_for_all : ms);
    if (!ReadFile(port, p, 1, &got, nullptr)) {
        clear_line_error(port);
        return -1;
    }
    if (got == 0)
        return ms < 0 ? -1 : 0;
    // What has come behind it is taken as well, without a wait.
    DWORD more = 0;
    if (n > 1 && ClearCommError(port, &errors, &st) && st.cbInQue > 0) {
        DWORD want = st.cbInQue < static_cast<DWORD>(n - 1) ? st.cbInQue : static_cast<DWORD>(n - 1);
        if (!ReadFile(port, p + 1, want, &more, nullptr))
            more = 0;
    }
    return static_cast<int>(1 + more);
}

bool port_input_taken()
{
    // Share mode 0: no other program has the port open to take its input.
    return false;
}

void port_discard_input(port_handle h)
{
    // The driver's input queue only: a read in progress (there is none, with
    // one thread) would not be cut short.
    if (h != port_invalid_handle)
        PurgeComm(as_handle(h), PURGE_RXCLEAR);
}

static char last_write_reason[300];

bool port_write(port_handle h, const void* buf, int n)
{
    if (h == port_invalid_handle) {
        std::snprintf(last_write_reason, sizeof last_write_reason, "the port is not open");
        return false;
    }
    // The write time-outs are all zero from the open on: one call hands
    // everything over; the loop keeps the contract if a driver takes less.
    auto* p = static_cast<const unsigned char*>(buf);
    int done = 0;
    while (done < n) {
        DWORD w = 0;
        if (!WriteFile(as_handle(h), p + done, static_cast<DWORD>(n - done), &w, nullptr)) {
            describe_error(GetLastError(), last_write_reason, sizeof last_write_reason);
            clear_line_error(as_handle(h));
            return false;
        }
        if (w == 0) {
            std::snprintf(last_write_reason, sizeof last_write_reason, "the driver took %d of %d bytes", done, n);
            return false;
        }
        done += static_cast<int>(w);
    }
    return true;
}

const char* port_last_write_reason()
{
    return last_write_reason;
}

void port_close(port_handle h)
{
    if (h == port_invalid_handle)
        return;
    // On a handle opened without overlapped I/O a close waits until a read in
    // progress returns, and a read waiting for its first byte has no time
    // limit: the close on the console's event thread at Ctrl-C would wait for
    // the unit. So the handle's reads are cancelled first, whatever thread
    // waits in them, and no new one starts on it.
    closing_port = as_handle(h);
    CancelIoEx(as_handle(h), nullptr);
    CloseHandle(as_handle(h));
    if (as_handle(h) == timeouts_port)
        timeouts_port = INVALID_HANDLE_VALUE;
}

void port_sleep_ms(int ms)
{
    Sleep(static_cast<DWORD>(ms));
}

// ---- Advice after a failed open

std::vector<std::string> port_list_serial_ports(const char*)
{
    std::vector<std::string> ports;
    // Every device name the system knows, NUL after NUL; the list can outgrow
    // any fixed buffer.
    std::vector<char> names(65536);
    DWORD len = 0;
    while ((len = QueryDosDeviceA(nullptr, names.data(), static_cast<DWORD>(names.size()))) == 0 &&
           GetLastError() == ERROR_INSUFFICIENT_BUFFER && names.size() < (16u << 20))
        names.resize(names.size() * 2);
    for (DWORD at = 0; at < len && names[at]; at += static_cast<DWORD>(std::strlen(&names[at])) + 1) {
        const char* n = &names[at];
        if (std::strncmp(n, "COM", 3) == 0 && n[3] >= '0' && n[3] <= '9')
            ports.push_back(n);
    }
    return ports;
}

std::string port_open_advice(const char* name, const char*, int code)
{
    switch (code) {
    case port_error_access_denied:
    case port_error_sharing_violation:
        return std::string("Another program may hold ") + name +
               " (a terminal, another flasher); close that program and try again.";
    default: return "";
    }
}

// ---- The device behind the port

std::string port_settings_failure(const char* path, const char*)
{
    char words[300];
    describe_error(settings_error, words, sizeof words);
    return std::string(path) + " takes no serial settings, it is no serial port: " + words;
}

std::string port_other_holders(const char*)
{
    // Share mode 0 keeps every other program out while the port is open here.
    return "";
}

std::string port_identity(const char* path, const char*)
{
    // The system gives a COM port's name to one device at a time.
    return path;
}

bool port_is_named_by(port_handle, const char*)
{
    return false;
}
