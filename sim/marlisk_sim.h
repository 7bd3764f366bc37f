// SPDX-License-Identifier: GPL-2.0-or-later
// marlisk-sim: a simulated Marlisk GPS behind a pseudo-terminal. It speaks the
// unit's wire format (its running firmware and its loader) and keeps the
// unit's memories, so that a program driving the port sees a small device.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

/// The output of a real GPS receiver, relayed by the running unit whenever
/// it is not answering (sim_gps_burst).
enum class gps_profile {
    none,     // the unit's own: --chatter-ms, or a sentence a second until the first query
    cycle,    // 1 Hz: GGA, GSA, three GSV, RMC, VTG, about half the line at 9600 baud
    fast,     // 5 Hz: GGA and RMC, about 75 % of the line
    rapid,    // 10 Hz: RMC alone, about 73 % of the line
    nonstop,  // GGA and RMC back to back: the line never pauses
    slow,     // 0.5 Hz: GGA, GSA and RMC every 2 s
    lengths,  // every 250 ms a sentence, each length from 11 bytes to sim_sentence_limit once a round
    binary,   // 1 Hz: GGA, a binary packet with $ bytes inside, RMC, a packet holding NMEA text
};

/// The longest sentence the simulated receivers send, its $ to its LF.
constexpr int sim_sentence_limit = 200;

/// A reply the unit gives the way it must not (--reply-inside, --reply-run-on,
/// --reply-lookalike, --reply-after-stray, --reply-after-broken-start).
enum class misreply { inside, run_on, lookalike_sentence, lookalike_packet, after_stray, after_broken_start };

/// Which frames draw it: the Nth of its kind (its first byte), or every one (N 0).
struct misreply_rule {
    misreply how;
    char kind;
    int nth;
};

/// The two bytes that end a reply; with a second pair the unit alternates
/// between the two, reply after reply, as a unit whose trailers vary.
struct reply_trailer {
    std::string first, second;  // second empty: first every time
};

struct sim_options {
    int version = 105;                    // firmware version, answered to V
    int model = 9;                        // hardware model, one hex digit at index 5 of the M reply
    int power_on_ms = -1;                 // power on this long after start; -1: not by time
    bool power_on_first_byte = false;     // power on at the first byte received (the byte is lost)
    bool started = false;                 // on from the start, GPS answering, no '!'; chatter only by chatter_ms
    int gps_delay_ms = 500;               // power-on to the first NMEA sentence
    int not_ok_queries = 0;               // the first N status queries are answered "NO FIX"
    int chatter_ms = 0;                   // a sentence every N ms, never ending; 0: one a second until the first query
    gps_profile gps = gps_profile::none;  // a receiver's output from the GPS's start on, never ending
    int wrong_check_every = 0;            // every Nth sentence of the receiver with its check wrong; 0: none
    bool no_checksums = false;            // every sentence relayed without its *hh
    int stray_every = 0;                  // a stray byte after every Nth item relayed; 0: none
    std::vector<misreply_rule> misreplies;
    bool describe_gps = false;  // print the receiver's share of the line and mean item, and exit
    int describe_periods = 0;   // ... over its first N periods; 0: over whole rounds
    int run_ms = -1;            // stop after this long; -1: until stopped
    std::string flash_hex;      // program memory from this HEX file, else all 0xFF
    std::string i2c_file;       // I2C memory from this file, else the built-in flight
    std::string dump_flash, dump_eeprom, dump_i2c, frame_log;  // reports written on exit
    unsigned baud = 0;           // pace every byte to 8N1 wire time; 0: as fast as possible
    int page_write_ms = 0;       // flash write time of each W and X page
    int adapter_latency_ms = 0;  // a USB adapter's latency timer on the bytes to the host; 0: none
    // Faults.
    std::vector<std::pair<char, int>> naks;     // (frame kind, n): the nth such frame is answered "EK"
    int corrupt_page = -1, corrupt_index = -1;  // flip that byte on every read-back of the page
    int corrupt_i2c = -1;                       // this I2C memory address reads back with bit 7 flipped
    int corrupt_check = -1;                     // every page reply of this page carries a wrong check byte
    int hangup_after = -1;                      // after this many frames close the master, unanswered
    std::vector<std::pair<char, int>> delays;   // (frame kind, ms): the first such frame is answered that late
    int noise = 0;                              // bytes of noise sent before '!'
    bool has_version_reply = false, has_model_reply = false;
    std::string version_reply, model_reply;  // reply texts in place of the real ones
    reply_trailer mem_trailer{"K\n", ""};    // after J's 8 memory bytes
    reply_trailer write_reply{"K\n", ""};    // the whole answer to I
    reply_trailer text_trailer{"\n\r", ""};  // after T's 40 bytes
};

struct sim_run_state;

constexpr int sim_flash_size = 16384;
constexpr int sim_eeprom_size = 256;
constexpr int sim_i2c_size = 32768;

struct sim_unit {
    sim_options opt;
    int master = -1;
    int own_slave = -1;  // held for the whole life, so the master never sees a hang-up
    std::string slave_path;
    int wake_pipe[2] = {-1, -1};
    std::atomic<bool> stop_requested{false};
    std::atomic<bool> power_requested{false};

    std::uint8_t flash[sim_flash_size];
    std::uint8_t eeprom[sim_eeprom_size];
    std::uint8_t i2c[sim_i2c_size];
    std::vector<std::string> frames;  // every frame received, as logged
    int restarts = 0;                 // power cycles by the restart frame
    bool hung_up = false;

    // In process (sim_begin_in_process): no pseudo-terminal and no thread.
    // The unit runs on `clock`, which its caller moves on, and what it sends
    // waits in `to_host`, each byte with the time it is on the host's side.
    bool in_process = false;
    std::chrono::steady_clock::time_point clock{};
    std::deque<std::pair<std::chrono::steady_clock::time_point, std::uint8_t>> to_host;
    sim_run_state* run = nullptr;

    sim_unit() = default;
    sim_unit(const sim_unit&) = delete;
    sim_unit& operator=(const sim_unit&) = delete;
    ~sim_unit();
};

/// Loads the given state and opens the pseudo-terminal, slave in raw mode.
/// Returns false with a message in `error`.
bool sim_open(sim_unit& u, std::string& error);

/// Serves the unit until sim_stop, the time limit, or a hang-up fault.
void sim_serve(sim_unit& u);

/// Asks sim_serve to end. Safe from a signal handler and from another thread.
void sim_stop(sim_unit& u);

/// Applies power (no effect when on). Safe from a signal handler and another thread.
void sim_power_on(sim_unit& u);

/// Starts the unit in process, at `start` on its own clock: the state is
/// loaded as sim_open loads it, and no pseudo-terminal is made. Then the
/// caller drives it: sim_take_from_host hands it frame bytes, sim_run_until
/// lets it do what is due, and `to_host` holds what it sent. False with a message.
bool sim_begin_in_process(sim_unit& u, std::chrono::steady_clock::time_point start, std::string& error);

/// Lets the unit do all that is due by `t`, its clock moved on to `t`.
void sim_run_until(sim_unit& u, std::chrono::steady_clock::time_point t);

/// When the unit next has something to do of itself, as the last
/// sim_run_until found it; max: nothing until a byte comes.
std::chrono::steady_clock::time_point sim_next_event(const sim_unit& u);

/// Bytes from the host, come at the unit's clock's time.
void sim_take_from_host(sim_unit& u, const std::uint8_t* bytes, int n);

/// Ends the in-process run.
void sim_end_in_process(sim_unit& u);

/// Writes the reports the options name. Returns false with a message.
bool sim_write_reports(const sim_unit& u, std::string& error);

/// Closes the pseudo-terminal.
void sim_close(sim_unit& u);

/// Parses the program's options into `opt`; false with a message.
bool sim_parse_options(int argc, char** argv, sim_options& opt, std::string& error);

/// The built-in position log: a short flight, then erased (0xFF) records.
void sim_builtin_flight(std::uint8_t* i2c);

/// The receiver's period in milliseconds (0: it never pauses).
int sim_gps_period_ms(gps_profile p);

/// What the receiver sends in its period number `n`, item by item, back to
/// back from the period's start. `sentences` counts the sentences sent so far
/// (every `wrong_check_every`th goes out with its check wrong) and is counted on;
/// with `no_checksums` no sentence carries its *hh.
std::vector<std::string> sim_gps_burst(gps_profile p, long n, int wrong_check_every, long* sentences,
                                       bool no_checksums = false);

/// The profile's name as --gps takes it; false when `name` is none.
bool sim_gps_profile(const std::string& name, gps_profile* p);

/// The share of a line at `baud` that the receiver's output takes, and the
/// mean length of its items in bytes, from its configured output.
/// `periods` > 0: over the first that many periods only, as a run of that
/// length meets them.
void sim_gps_load(gps_profile p, unsigned baud, double* share, double* mean_item, long periods = 0);
