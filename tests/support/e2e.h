// SPDX-License-Identifier: GPL-2.0-or-later
// Runs the real torvanel binary against a simulated unit served from a thread
// of the test, through a real pseudo-terminal.
#pragma once

#include "marlisk_sim.h"

#include <functional>
#include <map>
#include <string>
#include <termios.h>
#include <thread>
#include <vector>

/// The prompt the program prints before each command.
inline const std::string prompt = "Torvanel> ";

/// The line that tells a word whose first character names no command, the
/// word `shown` as the program quotes it; the letters are the command table's.
std::string no_command_line(const std::string& shown);

/// How many times `what` occurs in `s`, overlapping ones too.
size_t count_of(const std::string& s, const std::string& what);

/// A simulated unit served on its own thread for the length of a test.
struct sim_thread {
    sim_unit unit;
    std::thread server;

    /// Opens the unit with `opt` and starts serving; fails the test on error.
    void start(const sim_options& opt);
    /// Stops serving and waits for it: the unit's state is then final.
    void stop();
    ~sim_thread();
    /// The port name to give the program for this unit.
    std::string port() const;
    /// The frame log lines, without the ones that start no frame.
    std::vector<std::string> frames() const;
};

struct run_result {
    std::string out;  // standard output and standard error
    int status = -1;  // exit status; -1 when killed
    bool timed_out = false;
    double cpu_seconds = 0;  // user and system time the program used
    int signal = 0;          // the signal that ended the program; 0 when it exited
};

struct run_request {
    std::vector<std::string> args{};      // after the program name
    std::string input{};                  // standard input; then end of input
    sim_unit* power_on_prompt = nullptr;  // powered on each time the program asks for power
    std::string stop_at{};                // kill the program once its output holds this
    int timeout_s = 60;
    bool close_stdin = false;    // start the program with descriptor 0 closed
    std::string stdout_to = "";  // "": the output pipe; "-": closed; "|": a pipe nobody reads; else this file
    /// Standard input, output and error a pseudo-terminal, the program's
    /// controlling terminal: under wine a console, through
    /// TORVANEL_CONSOLE_PROGRAM. `input` is typed on it (a line feed as Enter)
    /// at the first prompt, and no end of input follows; `out` is what the
    /// terminal shows, without CRs and the console's cursor moves.
    bool console = false;
    /// Typed at the console, each second part once the output holds the first.
    std::vector<std::pair<std::string, std::string>> keys{};
    /// With `console`: standard input is a pipe instead, holding `input` and
    /// open until the program ends; output and Ctrl-C go by the terminal.
    /// (Wine's console takes each line typed at it some 10 s late.)
    bool piped_input = false;
    std::string cwd{};  // the program's working directory; "": the test's own
    /// Runs on a thread of its own while the program runs, with its process
    /// id: the test's own part, which may signal the program.
    std::function<void(int pid)> script = nullptr;
    /// When set, standard input stays open after `input` until the output
    /// holds `then_at`; then `then` runs (a step of the test's own, such as
    /// the unit hanging up while the program waits at its prompt), and
    /// `then_input` follows before the end of input.
    std::string then_at{};
    std::function<void()> then = nullptr;
    std::string then_input{};
};

/// Runs the program (TORVANEL_PROGRAM in the environment names another
/// command, such as a Windows build under wine).
run_result run_torvanel(const run_request& req);

/// The same, calling `on_output` with all output so far each time it grows,
/// so that a test can act at a point of the run (send bytes as the unit).
run_result run_torvanel(const run_request& req, const std::function<void(const std::string&)>& on_output);

/// What ends the input typed at a console: Ctrl-D, or Ctrl-Z and Enter on Windows.
std::string console_end_of_input();

/// True when the program ended as Ctrl-C ends it: by SIGINT, or under wine
/// with status 130, the positive status that a batch file can test.
bool ended_by_ctrl_c(const run_result& r);

/// True when the program under test is the Windows build under wine, which
/// reaches the unit through a COM port link: what wine cannot show is skipped.
bool windows_build();

/// A temporary directory removed at the end of the test.
struct temp_dir {
    std::string path;
    temp_dir();
    ~temp_dir();
    std::string file(const std::string& name) const { return path + "/" + name; }
};

/// The user and group an ordinary user's test runs as: "nobody" when the
/// tests run as root, else the test's own. False when root has no such user.
bool ordinary_user(unsigned* uid, unsigned* gid);

/// Runs `checks` in a child process as an ordinary user ("nobody" when this
/// test runs as root), to whom the `handed_over` paths are given first: root
/// passes over the exclusive flag and reads every file. The child's exit
/// status; -1 when no ordinary user can be had.
int as_ordinary_user(const std::vector<std::string>& handed_over, const std::function<int()>& checks);

/// Runs the program so, as an ordinary user: 0 when it ended with `status`
/// and its output holds `expected`; else 1, with the output on standard
/// error; -1 when no ordinary user can be had.
int run_as_ordinary_user(const std::vector<std::string>& handed_over, const run_request& req,
                         const std::string& expected, int status);

/// The null device under a node of the test's own in `dir`: the program locks
/// the device it opens, and any process on the machine may hold a lock on
/// /dev/null at that moment. Only root makes device nodes; others get
/// /dev/null itself.
std::string private_null_device(const temp_dir& dir);

/// What a folder holds, below it: each entry's name, kind and bytes (by their
/// hash) or a link's target, and a file's mode, owner, group, number of links
/// and access list; to see that no file but the named one changed.
std::map<std::string, std::string> folder_state(const std::string& path);

std::string read_text_file(const std::string& path);
void write_text_file(const std::string& path, const std::string& text);

/// The bytes in lower-case hex, two digits each, as the frame log writes them.
std::string hex_of(const std::vector<unsigned char>& bytes);

/// Intel HEX text of the given bytes at `address`, in records of `per_record`.
std::string hex_records(unsigned address, const std::vector<unsigned char>& bytes, int per_record = 16);

/// A pseudo-terminal whose other end the test holds, as the simulated unit
/// does: a scripted peer. The slave stays open, so a close by the program is
/// never the last.
struct pty_peer {
    int master = -1;
    int slave = -1;
    std::string path;
    pty_peer();
    ~pty_peer();
    /// The slave's line settings.
    struct termios settings() const;
    /// Sends bytes as the unit would.
    void send(const std::string& bytes) const;
    /// Ends the line: the master closes, as a unit pulled off the cable.
    void hang_up();
};
