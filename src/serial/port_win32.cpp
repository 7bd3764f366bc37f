// SPDX-License-Identifier: GPL-2.0-or-later
// Win32 backend of the port: the kernel's file and communications functions
// on a port opened for overlapped I/O with share mode 0.
//
// Ctrl-C is handled on the console's own thread (base/platform_win32.cpp),
// which closes the port while the main thread goes on. So every call here
// passes a gate: once the interrupt's event is set, the main thread stops
// for good at its next call, or in the wait it is in (each read and write
// waits on its own completion and on that event together). It then says
// nothing of a port the cleanup closed, reopens nothing and raises no DTR;
// the cleanup ends the process. The gate's lock is held only around calls
// that return at once, never in a wait, so the cleanup's close never waits
// for the unit.
#include "serial/port.h"
#include "serial/port_diagnostics.h"

#include "base/process.h"

#include <windows.h>

#include <cstdio>
#include <cstring>
#include <cwchar>
#include <string>

const port_handle port_invalid_handle = reinterpret_cast<port_handle>(INVALID_HANDLE_VALUE);

static_assert(sizeof(DCB) <= sizeof(line_settings::native), "DCB must fit the settings record");

static int last_open_error = 0;
static char last_open_reason[1000];

static HANDLE as_handle(port_handle h)
{
    return reinterpret_cast<HANDLE>(h);
}

// ---- The gate

static SRWLOCK port_lock = SRWLOCK_INIT;
// The one handle this backend holds open; INVALID_HANDLE_VALUE while none.
// Under port_lock.
static HANDLE open_port = INVALID_HANDLE_VALUE;
// The completion events of the main thread's reads and writes (manual reset).
static HANDLE read_done, write_done;

static HANDLE interrupt()
{
    return static_cast<HANDLE>(interrupt_event());
}

// The main thread's end once an interrupt is being handled: the cleanup on
// the console's thread ends the process.
[[noreturn]] static void stand_still()
{
    for (;;)
        Sleep(INFINITE);
}

// Enters a call on the port, or stops for good when an interrupt is being
// handled. Every call of the main thread's on the port begins here.
static void enter()
{
    AcquireSRWLockExclusive(&port_lock);
    if (interrupt_in_progress()) {
        ReleaseSRWLockExclusive(&port_lock);
        stand_still();
    }
}

static void leave()
{
    ReleaseSRWLockExclusive(&port_lock);
}

// Waits, outside the gate, for the read or write `ov` started on `h` (when
// `started` is false it failed at once, unless it is pending), then enters
// again: an interrupt that came meanwhile stops the thread there, whether
// the I/O ended or not (the cleanup's close cancels it). True with the count
// of bytes done; false with GetLastError telling why.
static bool complete_io(HANDLE h, OVERLAPPED* ov, BOOL started, DWORD* done)
{
    *done = 0;
    if (!started && GetLastError() != ERROR_IO_PENDING)
        return false;
    if (!started) {  // pending; one done at once is taken without a wait
        leave();
        HANDLE waits[2] = {ov->hEvent, interrupt()};
        WaitForMultipleObjects(waits[1] ? 2 : 1, waits, FALSE, INFINITE);
        enter();
    }
    if (GetOverlappedResult(h, ov, done, FALSE))
        return true;
    // A read that its time-out ends completes with STATUS_TIMEOUT, a status
    // of success, with the bytes that came: wine reports it as a failure
    // (ERROR_TIMEOUT), the count set all the same.
    return GetLastError() == ERROR_TIMEOUT;
}

// One read of up to n bytes into p, under the time-outs the port holds. In the gate.
static bool read_once(HANDLE h, void* p, DWORD n, DWORD* got)
{
    OVERLAPPED ov{};
    ov.hEvent = read_done;
    return complete_io(h, &ov, ReadFile(h, p, n, nullptr, &ov), got);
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

port_handle port_open(const char* path, const char*)
{
    // The name is UTF-8, as every name in the program.
    int n = MultiByteToWideChar(CP_UTF8, 0, path, -1, nullptr, 0);
    std::wstring name(n > 0 ? static_cast<size_t>(n) : 1u, L'\0');
    if (n > 0)
        MultiByteToWideChar(CP_UTF8, 0, path, -1, name.data(), n);
    enter();
    if (!read_done)
        read_done = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (!write_done)
        write_done = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    HANDLE h = CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, FILE_FLAG_OVERLAPPED,
                           nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        leave();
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
    open_port = h;
    use_timeouts(h, waits_for_all);
    leave();
    return reinterpret_cast<port_handle>(h);
}

// The 16550's FIFO is set in the port's Advanced settings, by the user.
std::string port_receive_trigger_notice()
{
    return "";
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
    enter();
    bool ok = GetCommState(as_handle(h), &dcb) != 0;
    if (!ok)
        settings_error = GetLastError();
    leave();
    std::memcpy(s->native, &dcb, sizeof dcb);
    s->baud_rate = dcb.BaudRate;
    s->data_bits = dcb.ByteSize;
    s->parity = dcb.Parity != NOPARITY;
    s->stop_bits = dcb.StopBits == TWOSTOPBITS ? 2 : 1;
    s->xon_xoff_output = dcb.fOutX != 0;
    s->xon_xoff_input = dcb.fInX != 0;
    s->raw = dcb.fBinary && !dcb.fParity && !dcb.fNull && !dcb.fErrorChar;
    // What can hold every write back (CTS or DSR low on a three-wire cable),
    // drop what comes (DSR sensitivity) or fail every call after one line
    // error, as a refused SetCommState may have left it.
    std::string held;
    auto add = [&held](const char* what) { held += (held.empty() ? "" : ", ") + std::string(what); };
    if (dcb.fOutxCtsFlow)
        add("CTS flow control");
    if (dcb.fOutxDsrFlow)
        add("DSR flow control");
    if (dcb.fDsrSensitivity)
        add("DSR sensitivity");
    if (dcb.fRtsControl == RTS_CONTROL_HANDSHAKE)
        add("RTS handshake");
    if (dcb.fRtsControl == RTS_CONTROL_TOGGLE)
        add("RTS toggle");
    if (dcb.fDtrControl == DTR_CONTROL_HANDSHAKE)
        add("DTR handshake");
    if (dcb.fAbortOnError)
        add("abort on errors");
    std::snprintf(s->holds_back, sizeof s->holds_back, "%s", held.c_str());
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
    enter();
    bool set = SetCommState(as_handle(h), &dcb) != 0;
    if (!set)
        settings_error = GetLastError();
    leave();
    return set;
}

void port_raise_dtr(port_handle h)
{
    enter();
    EscapeCommFunction(as_handle(h), SETDTR);
    leave();
}

int port_read(port_handle h, void* buf, int n)
{
    enter();
    if (h == port_invalid_handle || as_handle(h) != open_port) {
        leave();
        return 0;
    }
    use_timeouts(as_handle(h), waits_for_all);
    // With the time-outs all zero one call brings all n bytes; the loop keeps
    // the contract on a driver that hands them over in parts all the same.
    auto* p = static_cast<unsigned char*>(buf);
    int got = 0;
    while (got < n) {
        DWORD r = 0;
        if (!read_once(as_handle(h), p + got, static_cast<DWORD>(n - got), &r)) {
            clear_line_error(as_handle(h));
            break;
        }
        if (r == 0)
            break;
        got += static_cast<int>(r);
    }
    leave();
    return got;
}

// port_read_some in the gate.
static int read_some(HANDLE port, unsigned char* p, int n, int ms)
{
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
        if (!read_once(port, p, want, &got) || got == 0) {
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
    if (!read_once(port, p, 1, &got)) {
        clear_line_error(port);
        return -1;
    }
    if (got == 0)
        return ms < 0 ? -1 : 0;
    // What has come behind it is taken as well, without a wait.
    DWORD more = 0;
    if (n > 1 && ClearCommError(port, &errors, &st) && st.cbInQue > 0) {
        DWORD want = st.cbInQue < static_cast<DWORD>(n - 1) ? st.cbInQue : static_cast<DWORD>(n - 1);
        if (!read_once(port, p + 1, want, &more))
            more = 0;
    }
    return static_cast<int>(1 + more);
}

int port_read_some(port_handle h, void* buf, int n, int ms)
{
    enter();
    int got = h == port_invalid_handle || as_handle(h) != open_port
                  ? -1
                  : read_some(as_handle(h), static_cast<unsigned char*>(buf), n, ms);
    leave();
    return got;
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
    enter();
    if (h != port_invalid_handle && as_handle(h) == open_port)
        PurgeComm(as_handle(h), PURGE_RXCLEAR);
    leave();
}

static char last_write_reason[300];

// port_write in the gate.
static bool write_all(HANDLE h, const unsigned char* p, int n)
{
    // The write time-outs are all zero from the open on: one call hands
    // everything over; the loop keeps the contract if a driver takes less.
    int done = 0;
    while (done < n) {
        DWORD w = 0;
        OVERLAPPED ov{};
        ov.hEvent = write_done;
        if (!complete_io(h, &ov, WriteFile(h, p + done, static_cast<DWORD>(n - done), nullptr, &ov), &w)) {
            describe_error(GetLastError(), last_write_reason, sizeof last_write_reason);
            clear_line_error(h);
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

bool port_write(port_handle h, const void* buf, int n)
{
    enter();
    bool written = false;
    if (h == port_invalid_handle || as_handle(h) != open_port)
        std::snprintf(last_write_reason, sizeof last_write_reason, "the port is not open");
    else
        written = write_all(as_handle(h), static_cast<const unsigned char*>(buf), n);
    leave();
    return written;
}

const char* port_last_write_reason()
{
    return last_write_reason;
}

void port_close(port_handle h)
{
    // Also the interrupt's cleanup, on the console's thread: it takes the
    // lock but never stops at the gate. Once the interrupt is being handled
    // it closes whatever port is open, since the main thread may have opened
    // one a moment ago and not yet handed it on; the main thread's next call
    // stops at the gate. A read or write the main thread waits in is
    // cancelled, and the handle, open for overlapped I/O, closes at once.
    AcquireSRWLockExclusive(&port_lock);
    HANDLE port = interrupt_in_progress() || as_handle(h) == open_port ? open_port : INVALID_HANDLE_VALUE;
    if (port != INVALID_HANDLE_VALUE) {
        CancelIoEx(port, nullptr);
        CloseHandle(port);
        open_port = INVALID_HANDLE_VALUE;
        if (port == timeouts_port)
            timeouts_port = INVALID_HANDLE_VALUE;
    }
    ReleaseSRWLockExclusive(&port_lock);
}

void port_sleep_ms(int ms)
{
    // The pause between reopens ends with an interrupt too: the thread stops.
    HANDLE e = interrupt();
    if (!e) {
        Sleep(static_cast<DWORD>(ms));
        return;
    }
    if (WaitForSingleObject(e, static_cast<DWORD>(ms)) == WAIT_OBJECT_0)
        stand_still();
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

// UTF-8 of a wide string.
static std::string utf8_of(const wchar_t* w)
{
    int n = WideCharToMultiByte(CP_UTF8, 0, w, -1, nullptr, 0, nullptr, nullptr);
    std::string text(n > 0 ? static_cast<size_t>(n) : 1, '\0');
    if (n > 0)
        WideCharToMultiByte(CP_UTF8, 0, w, -1, &text[0], n, nullptr, nullptr);
    text.resize(std::strlen(text.c_str()));
    return text;
}

std::vector<std::string> port_describe_serial_ports(const char*)
{
    std::vector<std::string> lines;
    std::vector<wchar_t> names(65536);
    DWORD len = 0;
    while ((len = QueryDosDeviceW(nullptr, names.data(), static_cast<DWORD>(names.size()))) == 0 &&
           GetLastError() == ERROR_INSUFFICIENT_BUFFER && names.size() < (16u << 20))
        names.resize(names.size() * 2);
    for (DWORD at = 0; at < len && names[at]; at += static_cast<DWORD>(wcslen(&names[at])) + 1) {
        const wchar_t* n = &names[at];
        if (wcsncmp(n, L"COM", 3) != 0 || n[3] < L'0' || n[3] > L'9')
            continue;
        wchar_t target[1024];
        std::string line = utf8_of(n) + ":";
        // The first device the name maps to.
        if (QueryDosDeviceW(n, target, sizeof target / sizeof target[0]) != 0) {
            line += ' ';
            line += utf8_of(target);
        }
        lines.push_back(line);
    }
    return lines;
}

std::string port_relative_path_note(const char*)
{
    // A port name is never taken as a path here (port_device_path).
    return "";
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

// The device the system's name of the port (COM3, from the device path
// \\.\COM3) leads to now, in the kernel's own namespace: \Device\VCP0 of
// FTDI's driver, \Device\USBSER000 of the system's own, \Device\Serial0 of
// a port on the board. By QueryDosDeviceW, which opens nothing. *named is
// false for a path that is no such name; the result is empty when the name
// leads to nothing now.
static std::string dos_device_of(const char* path, bool* named)
{
    std::string name = std::strncmp(path, "\\\\.\\", 4) == 0 ? path + 4 : path;
    *named = !name.empty() && name.find_first_of("\\/:") == std::string::npos;
    if (!*named)
        return "";
    std::wstring wide(name.begin(), name.end());  // a COM port's name is ASCII
    wchar_t target[1024];
    DWORD n = QueryDosDeviceW(wide.c_str(), target, sizeof target / sizeof target[0]);
    if (n == 0 || target[0] == L'\0')
        return "";
    int size = WideCharToMultiByte(CP_UTF8, 0, target, -1, nullptr, 0, nullptr, nullptr);
    std::string device(size > 1 ? static_cast<size_t>(size - 1) : 0, '\0');
    if (size > 1)
        WideCharToMultiByte(CP_UTF8, 0, target, -1, device.data(), size, nullptr, nullptr);
    return device;
}

std::string port_identity(const char* path, const char*)
{
    // The system gives a COM port's name to one device at a time, and the
    // same number to the same adapter (by its serial number, or without one
    // by the USB socket it is in): what the name leads to tells another
    // device that took it meanwhile. A path that is no such name is its own
    // identity.
    bool named = false;
    std::string device = dos_device_of(path, &named);
    return named ? device : path;
}

std::string port_latency_notice(const char* path, const char* name)
{
    // Only FTDI's driver offers the setting, and names its devices
    // \Device\VCPn; this program cannot set it on Windows.
    static bool told;
    bool named = false;
    if (told || dos_device_of(path, &named).rfind("\\Device\\VCP", 0) != 0)
        return "";
    told = true;
    return std::string("(") + name +
           " is an FTDI adapter: at its latency timer's default of 16 ms, T takes about 2.6 times as long as at "
           "1 ms, and F 1.2 times; set it to 1 in Device Manager: Ports (COM & LPT), the port's Properties, Port "
           "Settings, Advanced, Latency Timer)";
}

bool port_is_named_by(port_handle, const char*)
{
    return false;
}
