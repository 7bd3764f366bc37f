// SPDX-License-Identifier: GPL-2.0-or-later
#include "e2e.h"

#include "console/command_table.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <grp.h>
#include <map>
#include <poll.h>
#include <pwd.h>
#include <sstream>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <termios.h>
#include <unistd.h>

// Runs the program under test as a child process and collects what it prints, while a simulated
// unit answers from a thread of the test. A test starts a sim_thread and passes its port() to the
// program among the arguments; run_torvanel then forks, feeds the input and reads the output until
// it ends, a stop text shows or the time runs out. TORVANEL_COM_LINK in the environment turns the
// helpers to a Windows build, which changes the port's name, Enter, Ctrl-C and the end of input.
// The other helpers make files, Intel HEX text and bare pseudo-terminals, and run checks without
// root's rights.
void sim_thread::start(const sim_options& opt)
{
    unit.opt = opt;
    std::string error;
    // A failed assertion returns from start() alone: no thread is started, and the calling test
    // goes on.
    ASSERT_TRUE(sim_open(unit, error)) << error;
    server = std::thread([this] { sim_serve(unit); });
}

void sim_thread::stop()
{
    // False before start() and after an earlier stop(), so a test may call stop() itself and leave
    // the second call to the destructor.
    if (server.joinable()) {
        sim_stop(unit);
        server.join();
    }
}

sim_thread::~sim_thread()
{
    // The serving thread uses the unit, so it must end before the unit is closed.
    stop();
    sim_close(unit);
}

std::string sim_thread::port() const
{
    const char* link = std::getenv("TORVANEL_COM_LINK");
    if (link && *link) {
        // A Windows build under wine reaches the pty through a COM port link.
        std::string target = unit.slave_path;
        std::string dir = link;
        // Without a slash find_last_of gives npos, and npos + 1 wraps to 0: the whole text is the
        // name. "/x/com5" gives "com5", returned as "COM5".
        std::string name = dir.substr(dir.find_last_of('/') + 1);
        ::unlink(dir.c_str());
        // symlink() replaces no existing name, hence the unlink before it. The process has one
        // such link, so each call turns it to this unit.
        if (::symlink(target.c_str(), dir.c_str()) != 0)
            ADD_FAILURE() << "cannot link " << dir;
        for (auto& c : name)
            c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        return name;
    }
    return unit.slave_path;
}

std::vector<std::string> sim_thread::frames() const
{
    std::vector<std::string> out;
    for (const auto& f : unit.frames)
        if (f.rfind("# ", 0) != 0)
            out.push_back(f);
    return out;
}

bool windows_build()
{
    const char* link = std::getenv("TORVANEL_COM_LINK");
    return link && *link;
}

std::string console_end_of_input()
{
    return windows_build() ? "\x1a\n" : "\x04";
}

bool ended_by_ctrl_c(const run_result& r)
{
    return windows_build() ? r.status == 130 : r.signal == SIGINT;
}

// What a terminal shows of a console's output: wine's console moves the
// cursor over blanks (ESC [ n C) and redraws; a terminal adds CR to LF.
static std::string shown_text(const std::string& raw)
{
    std::string out;
    for (size_t at = 0; at < raw.size(); ++at) {
        if (raw[at] == '\r')
            continue;
        if (raw[at] != '\x1b') {
            out += raw[at];
            continue;
        }
        // Every branch below leaves `at` on the last byte of the sequence, and the loop's own step
        // goes past it.
        size_t end = at + 1;
        if (end < raw.size() && raw[end] == ']') {  // a window title, up to BEL
            end = raw.find('\a', end);
            at = end == std::string::npos ? raw.size() : end;
            continue;
        }
        if (end < raw.size() && raw[end] == '[')
            ++end;
        // The parameters run up to the first letter, which ends the sequence: in ESC [ 12 C they
        // are "12".
        size_t params = end;
        while (end < raw.size() && !std::isalpha(static_cast<unsigned char>(raw[end])))
            ++end;
        if (end < raw.size() && raw[end] == 'C')
            out.append(static_cast<size_t>(std::max(1, std::atoi(raw.substr(params, end - params).c_str()))), ' ');
        at = end;
    }
    return out;
}

// The command is split at white space and knows no quotes: "wine /x/t.exe" gives two words, and a
// path with a blank in it would be cut.
static std::vector<std::string> program_command(bool console)
{
    std::vector<std::string> cmd;
    // For a console run TORVANEL_CONSOLE_PROGRAM wins whenever it is set. Set but empty, it leads
    // to TORVANEL_BINARY, not to TORVANEL_PROGRAM.
    const char* p = console && std::getenv("TORVANEL_CONSOLE_PROGRAM") ? std::getenv("TORVANEL_CONSOLE_PROGRAM")
                                                                       : std::getenv("TORVANEL_PROGRAM");
    std::istringstream words(p && *p ? p : TORVANEL_BINARY);
    std::string w;
    while (words >> w)
        cmd.push_back(w);
    return cmd;
}

size_t count_of(const std::string& s, const std::string& what)
{
    size_t n = 0;
    // Going on one character after each find, not a whole `what`, counts the overlaps: "aa" occurs
    // twice in "aaa".
    for (size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + 1))
        ++n;
    return n;
}

run_result run_torvanel(const run_request& req)
{
    return run_torvanel(req, nullptr);
}

// One loop reads the output and drives whatever depends on it. Its reactions search all the output
// so far, not the last piece read, so a text split between two reads is still found.
run_result run_torvanel(const run_request& req, const std::function<void(const std::string&)>& on_output)
{
    std::vector<std::string> cmd = program_command(req.console);
    cmd.insert(cmd.end(), req.args.begin(), req.args.end());
    // These pointers lead into the strings of cmd, which must therefore be complete by now and
    // stay unchanged until the exec.
    std::vector<char*> argv;
    for (auto& a : cmd)
        argv.push_back(a.data());
    argv.push_back(nullptr);

    int in_pipe[2], out_pipe[2];
    if (pipe(in_pipe) != 0 || pipe(out_pipe) != 0)
        return {};
    int terminal = -1;
    std::string terminal_path;
    if (req.console) {
        // The master stands for both pipes' ends held by the test.
        terminal = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (terminal < 0 || grantpt(terminal) != 0 || unlockpt(terminal) != 0)
            return {};
        terminal_path = ptsname(terminal);
    }
    pid_t pid = fork();
    if (pid == 0) {
        if (req.console) {
            // Only the leader of a session without a terminal can take one by TIOCSCTTY. The
            // child's group is then in the foreground, so a Ctrl-C typed at the master reaches it
            // as SIGINT.
            setsid();
            int t = open(terminal_path.c_str(), O_RDWR);
            ioctl(t, TIOCSCTTY, 0);
            if (windows_build()) {
                // Wine's console reads the terminal raw, and sets it so only
                // once it first reads: keys typed before would be cooked.
                termios raw_mode{};
                tcgetattr(t, &raw_mode);
                cfmakeraw(&raw_mode);
                tcsetattr(t, TCSANOW, &raw_mode);
            }
            // Wide enough that the console breaks no line of the program's.
            winsize size{};
            size.ws_row = 50;
            size.ws_col = 400;
            ioctl(t, TIOCSWINSZ, &size);
            // The terminal takes over the pipe ends' numbers, so the dup2 calls below serve both
            // kinds of run.
            if (!req.piped_input)
                dup2(t, in_pipe[0]);
            dup2(t, out_pipe[1]);
            close(t);
        }
        // _exit, because the child is a copy of the test process and must not run its exit
        // handlers or flush its buffers. 126 tells a folder that could not be entered, 127 below a
        // program that could not be started.
        if (!req.cwd.empty() && chdir(req.cwd.c_str()) != 0)
            _exit(126);
        dup2(in_pipe[0], 0);
        dup2(out_pipe[1], 1);
        // Both streams share one descriptor, so `out` keeps them in the order written. Standard
        // error stays here when stdout_to sends descriptor 1 elsewhere.
        dup2(out_pipe[1], 2);
        close(in_pipe[0]);
        // A program that kept the write end of its own input pipe would never see the end of
        // input.
        close(in_pipe[1]);
        close(out_pipe[0]);
        close(out_pipe[1]);
        // As a user's shell starts it, whatever this test process ignores.
        signal(SIGPIPE, SIG_DFL);
        // A program ended by SIGQUIT leaves no core file behind.
        rlimit no_core{0, 0};
        setrlimit(RLIMIT_CORE, &no_core);
        if (req.close_stdin)
            close(0);
        if (req.stdout_to == "-") {
            close(1);
        } else if (req.stdout_to == "|") {
            int p[2];
            if (pipe(p) == 0) {
                // With no reader left, a write raises SIGPIPE, whose default action was restored
                // above.
                close(p[0]);
                dup2(p[1], 1);
                close(p[1]);
            }
        } else if (!req.stdout_to.empty()) {
            int fd = open(req.stdout_to.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
            dup2(fd, 1);
            close(fd);
        }
        execvp(argv[0], argv.data());
        _exit(127);
    }
    close(in_pipe[0]);
    // While the parent held this write end, reading the output pipe would never come to an end.
    close(out_pipe[1]);
    // The program may end before it has read its input; the write must then fail, not end the test
    // process. The setting stays for the rest of that process.
    signal(SIGPIPE, SIG_IGN);
    auto type = [&](std::string keys) {
        for (auto& c : keys)
            c = c == '\n' && windows_build() ? '\r' : c;  // Enter
        ssize_t w = write(terminal, keys.data(), keys.size());
        (void)w;
        // Ctrl-C at a Windows console ends a read in progress and raises the
        // console's event, on a thread of its own, in every program of the
        // console. Wine's console does the first alone; the console helper,
        // on SIGINT, raises the event for the program's process group.
        if (windows_build() && keys.find('\x03') != std::string::npos)
            kill(pid, SIGINT);
    };
    // The input is small; the pipe holds it all, and its end is the end of input.
    auto give_input = [&](const std::string& text) {
        if (!text.empty()) {
            ssize_t w = write(in_pipe[1], text.data(), text.size());
            (void)w;
        }
    };
    // The input stays open while a pipe run waits for then_at, and with piped_input. Otherwise it
    // closes once the input is written, and that is the program's end of input.
    bool input_open = (!req.then_at.empty() && !req.console) || req.piped_input;
    if (req.console) {
        close(out_pipe[0]);
        // The master takes the place of the pipe's read end, so the loop and the close after it
        // need no case for a console.
        out_pipe[0] = terminal;
    }
    if (!req.console || req.piped_input)
        give_input(req.input);
    if (!input_open)
        close(in_pipe[1]);
    size_t keys_typed = 0;
    bool input_typed = false;

    std::thread script;
    if (req.script)
        script = std::thread(req.script, static_cast<int>(pid));
    run_result r;
    std::string raw;  // what the console's output was before shown_text
    size_t power_prompts = 0;
    // A fixed point in time, not a limit for each read: a program that keeps printing cannot put
    // it off.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(req.timeout_s);
    bool killed = false;
    for (;;) {
        auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        if (left <= 0) {
            r.timed_out = true;
            kill(pid, SIGKILL);
            killed = true;
            break;
        }
        pollfd pf{out_pipe[0], POLLIN, 0};
        int pr = poll(&pf, 1, static_cast<int>(left));
        if (pr < 0 && errno == EINTR)
            continue;
        // A poll that ran out of time goes back to the top, where the deadline is handled in one
        // place.
        if (pr <= 0)
            continue;
        char buf[4096];
        ssize_t n = read(out_pipe[0], buf, sizeof buf);
        // A pipe reports its end as 0. A pseudo-terminal's master gives an error once the last
        // slave is closed, so that is an ordinary end too.
        if (n <= 0)
            break;
        r.out.append(buf, static_cast<size_t>(n));
        if (req.console) {
            raw.append(buf, static_cast<size_t>(n));
            // Translated afresh from the first byte, since a read may end in the middle of an
            // escape sequence.
            r.out = shown_text(raw);
            // Typed once the program reads: wine sets the terminal up for its console first.
            if (!input_typed && !req.piped_input && r.out.find(prompt) != std::string::npos) {
                input_typed = true;
                type(req.input);
            }
            // The keys go in order, and one piece of output may release several. A text that was
            // already shown earlier releases its keys at once.
            for (; keys_typed < req.keys.size() && r.out.find(req.keys[keys_typed].first) != std::string::npos;
                 ++keys_typed)
                type(req.keys[keys_typed].second);
        }
        if (req.power_on_prompt) {
            size_t asks = count_of(r.out, "now apply power to the Marlisk");
            // Catches up with the count: with one request served and three in the output, the unit
            // is powered on twice.
            for (; power_prompts < asks; ++power_prompts)
                sim_power_on(*req.power_on_prompt);
        }
        if (input_open && !req.then_at.empty() && r.out.find(req.then_at) != std::string::npos) {
            // Runs before then_input is written, so the program finds the step done when it reads
            // on. Clearing input_open below keeps it to one time.
            if (req.then)
                req.then();
            give_input(req.then_input);
            close(in_pipe[1]);
            input_open = false;
        }
        if (on_output)
            on_output(r.out);
        if (!req.stop_at.empty() && r.out.find(req.stop_at) != std::string::npos) {
            kill(pid, SIGTERM);
            // A run ended from here keeps status -1 and signal 0, even if the program catches
            // SIGTERM and exits by itself.
            killed = true;
            break;
        }
    }
    // Closed before the wait: a program that has closed its output but still reads would otherwise
    // keep wait4 from returning.
    if (input_open)
        close(in_pipe[1]);
    close(out_pipe[0]);
    int ws = 0;
    rusage use{};
    // wait4 gives the use of this one child, where getrusage would add up all children waited for
    // so far.
    wait4(pid, &ws, 0, &use);
    r.cpu_seconds = static_cast<double>(use.ru_utime.tv_sec + use.ru_stime.tv_sec) +
                    static_cast<double>(use.ru_utime.tv_usec + use.ru_stime.tv_usec) / 1e6;
    // The run does not return before the script does, and timeout_s sets no limit to it.
    if (script.joinable())
        script.join();
    if (!killed && WIFEXITED(ws))
        r.status = WEXITSTATUS(ws);
    if (!killed && WIFSIGNALED(ws))
        r.signal = WTERMSIG(ws);
    return r;
}

temp_dir::temp_dir()
{
    // mkdtemp writes the final name over the X's, so it needs a string of its own to change.
    std::string tmpl = (std::filesystem::temp_directory_path() / "torvanel-test-XXXXXX").string();
    path = mkdtemp(tmpl.data());
}

temp_dir::~temp_dir()
{
    // With an error code, a failed removal throws no exception, which in a destructor would end
    // the test process.
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
}

std::string read_text_file(const std::string& path)
{
    // Binary, so that line ends arrive unchanged. A file that cannot be opened reads as empty
    // text.
    std::ifstream in(path, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void write_text_file(const std::string& path, const std::string& text)
{
    std::ofstream out(path, std::ios::binary);
    out << text;
}

std::string no_command_line(const std::string& shown)
{
    std::string letters;
    for (std::size_t i = 0; i < command_count; ++i)
        letters += std::string(" ") + command_table[i].letter;
    return shown + ": names no command; the first character of a command is one of" + letters +
           " (torvanel --help tells what each does)\n";
}

std::string hex_of(const std::vector<unsigned char>& bytes)
{
    std::string s;
    char b[4];
    for (unsigned char c : bytes) {
        std::snprintf(b, sizeof b, "%02x", c);
        s += b;
    }
    return s;
}

std::string hex_records(unsigned address, const std::vector<unsigned char>& bytes, int per_record)
{
    std::string out;
    char buf[16];
    // per_record must be above 0, or the loop would not advance, and at most 255 to fit the
    // two-digit count. Only data records are written; a caller that needs an end record adds it.
    for (size_t at = 0; at < bytes.size(); at += static_cast<size_t>(per_record)) {
        size_t n = std::min(bytes.size() - at, static_cast<size_t>(per_record));
        unsigned a = address + static_cast<unsigned>(at);
        unsigned sum = static_cast<unsigned>(n) + (a >> 8 & 0xFF) + (a & 0xFF);
        // The address field has 16 bits and wraps: 0x20 bytes past 0xFFF0 it reads 0010.
        std::snprintf(buf, sizeof buf, ":%02X%04X00", static_cast<unsigned>(n), a & 0xFFFF);
        out += buf;
        for (size_t i = 0; i < n; ++i) {
            std::snprintf(buf, sizeof buf, "%02X", bytes[at + i]);
            out += buf;
            sum += bytes[at + i];
        }
        // The checksum brings the sum of the record's bytes to 0 modulo 256. Bytes 01 02 at 0x0100
        // sum to 2 + 1 + 0 + 1 + 2 = 6 and give FA. The outer mask turns 0x100 into 00 when the
        // sum is already 0.
        std::snprintf(buf, sizeof buf, "%02X\n", (0x100 - (sum & 0xFF)) & 0xFF);
        out += buf;
    }
    return out;
}

pty_peer::pty_peer()
{
    // Close-on-exec: a program under test that inherited the master would never see its hang-up.
    master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    grantpt(master);
    unlockpt(master);
    path = ptsname(master);
    slave = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    termios t{};
    tcgetattr(slave, &t);
    // Raw from the start: until then the terminal would echo what the peer sends back to it and
    // alter line ends.
    cfmakeraw(&t);
    tcsetattr(slave, TCSANOW, &t);
}

pty_peer::~pty_peer()
{
    hang_up();
}

termios pty_peer::settings() const
{
    termios t{};
    // The settings belong to the terminal, not to a descriptor, so this one shows what the program
    // set through its own.
    tcgetattr(slave, &t);
    return t;
}

void pty_peer::send(const std::string& bytes) const
{
    ssize_t w = ::write(master, bytes.data(), bytes.size());
    EXPECT_EQ(w, static_cast<ssize_t>(bytes.size()));
}

void pty_peer::hang_up()
{
    if (slave >= 0)
        ::close(slave);
    if (master >= 0)
        ::close(master);
    // Makes a second call, such as the destructor's, do nothing instead of closing numbers that
    // may be in use again.
    slave = master = -1;
}

std::string private_null_device(const temp_dir& dir)
{
    std::string node = dir.file("null");
    struct stat null_stat {};
    // The node gets the device number of /dev/null, so it acts the same but is a file of its own
    // to lock.
    if (geteuid() != 0 || ::stat("/dev/null", &null_stat) != 0 ||
        ::mknod(node.c_str(), S_IFCHR | 0666, null_stat.st_rdev) != 0)
        return "/dev/null";
    int fd = ::open(node.c_str(), O_RDWR);  // a file system mounted nodev refuses it
    if (fd < 0)
        return "/dev/null";
    ::close(fd);
    return node;
}

std::map<std::string, std::string> folder_state(const std::string& path)
{
    std::map<std::string, std::string> out;
    for (const auto& e : std::filesystem::recursive_directory_iterator(path)) {
        const std::string p = e.path().string();
        // Asked first, because the other questions follow a link and would describe its target.
        if (e.is_symlink())
            out[p] = "link to " + std::filesystem::read_symlink(e.path()).string();
        else if (e.is_regular_file()) {
            std::string bytes = read_text_file(p);
            struct stat st {};
            ::stat(p.c_str(), &st);
            char meta[96];
            std::snprintf(meta, sizeof meta, ", mode %o, owner %u:%u, %u link(s)", st.st_mode & 07777,
                          static_cast<unsigned>(st.st_uid), static_cast<unsigned>(st.st_gid),
                          static_cast<unsigned>(st.st_nlink));
            // An access list as its bytes: an entry lost or changed shows.
            std::string acl(256, '\0');
            ssize_t n = ::getxattr(p.c_str(), "system.posix_acl_access", acl.data(), acl.size());
            // A negative result, as for a file without an access list, adds nothing to the text.
            acl.resize(n > 0 ? static_cast<size_t>(n) : 0);
            // std::hash need only agree within one run of a program, so compare only states taken
            // by the same process.
            out[p] = "file of " + std::to_string(bytes.size()) + " bytes, hash " +
                     std::to_string(std::hash<std::string>{}(bytes)) + meta +
                     (acl.empty() ? "" : ", access list " + hex_of({acl.begin(), acl.end()}));
        } else
            out[p] = e.is_directory() ? "folder" : e.is_fifo() ? "fifo" : "device";
    }
    return out;
}

bool ordinary_user(unsigned* uid, unsigned* gid)
{
    *uid = geteuid();
    *gid = getegid();
    if (*uid != 0)
        return true;
    const passwd* pw = getpwnam("nobody");
    // A "nobody" with user id 0 would still be root, so it counts as no such user.
    if (!pw || pw->pw_uid == 0)
        return false;
    *uid = pw->pw_uid;
    *gid = pw->pw_gid;
    return true;
}

int as_ordinary_user(const std::vector<std::string>& handed_over, const std::function<int()>& checks)
{
    unsigned uid = 0, gid = 0;
    if (!ordinary_user(&uid, &gid))
        return -1;
    if (geteuid() == 0)
        for (const auto& path : handed_over)
            if (::chown(path.c_str(), uid, gid) != 0)
                return -1;
    // Text still buffered would be copied into the child, where a flush could print it a second
    // time.
    std::fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        // The user id goes last: once it is given up, the process may no longer change its groups.
        if (geteuid() == 0 && (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(uid) != 0))
            _exit(77);  // no way to give up root here
        // Only the exit status comes back: a gtest failure noted in the child is unknown to the
        // parent, so `checks` must tell it by its result, from 0 to 255 and not 77.
        _exit(checks());
    }
    int ws = 0;
    waitpid(pid, &ws, 0);
    if (WIFEXITED(ws) && WEXITSTATUS(ws) == 77)
        return -1;
    // An end by a signal reads as in a shell: SIGABRT, 6, gives 134.
    return WIFEXITED(ws) ? WEXITSTATUS(ws) : 128 + WTERMSIG(ws);
}

int run_as_ordinary_user(const std::vector<std::string>& handed_over, const run_request& req,
                         const std::string& expected, int status)
{
    return as_ordinary_user(handed_over, [&] {
        run_result got = run_torvanel(req);
        if (got.status == status && got.out.find(expected) != std::string::npos)
            return 0;
        std::fprintf(stderr, "status %d, output:\n%s\n", got.status, got.out.c_str());
        return 1;
    });
}
