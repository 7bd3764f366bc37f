// SPDX-License-Identifier: GPL-2.0-or-later
// marlisk-sim: serves a simulated unit on a new pseudo-terminal until SIGINT,
// SIGTERM or --run-ms; SIGUSR1 applies power. Prints "port PATH", then its
// process number and the command that powers the unit on.
#include "marlisk_sim.h"

#include <csignal>
#include <cstdio>
#include <string>
#include <unistd.h>

// At file scope because a signal handler receives nothing but the signal number: on_stop and
// on_power reach the same unit that main configures, opens and serves.
static sim_unit unit;

// Replaces the default action of SIGINT and SIGTERM, which would end the process before main could
// write the memory dumps and the frame log.
static void on_stop(int)
{
    sim_stop(unit);
}

// A turn of the serve loop clears a pending power request and acts on it only while the unit is
// off, so a request made to a running unit does not restart it.
static void on_power(int)
{
    sim_power_on(unit);
}

// Goes to stdout for help and to stderr after a parse error. An option named here also needs its
// entry in long_options and its branch in sim_parse_options. The latency example at 9600 baud: a
// byte takes about 1.04 ms, so with 16 ms the 16th byte comes 15.6 ms after the first and still
// joins the lump, while the 17th, at 16.7 ms, misses it.
static const char usage[] =
    "usage: marlisk-sim [options]\n"
    "  --version N --model N        firmware version and hardware model (105, 9)\n"
    "  --version-reply TEXT         V answered with this line instead\n"
    "  --model-reply TEXT           M answered with this line instead\n"
    "  --power-on-ms MS             apply power MS after start (else SIGUSR1)\n"
    "  --power-on-first-byte        apply power at the first byte received\n"
    "  --started                    on from the start, GPS answering, quiet but for --chatter-ms\n"
    "  --gps-delay-ms MS            power-on to first NMEA sentence (500)\n"
    "  --not-ok N                   answer the first N status queries NO FIX\n"
    "  --chatter-ms MS              a position sentence every MS ms, on after every query\n"
    "  --mem-trailer HEX4[,HEX4]    the two bytes after J's eight (4b0a: K LF); with a\n"
    "                               second pair the unit alternates, reply after reply\n"
    "  --write-reply HEX4[,HEX4]    the two bytes that answer I (4b0a), the same way\n"
    "  --text-trailer HEX4[,HEX4]   the two bytes after T's forty (0a0d: LF CR), the same way\n"
    "  --gps PROFILE                a receiver's output, never ending, from the GPS delay on:\n"
    "                               cycle (1 Hz GGA GSA 3xGSV RMC VTG), 5hz (GGA RMC),\n"
    "                               10hz (RMC), nonstop, 0.5hz (GGA GSA RMC), lengths\n"
    "                               (11 to 200 bytes), binary (packets with $ inside)\n"
    "  --wrong-check N              every Nth sentence of --gps with a wrong check\n"
    "  --no-checksums               every sentence relayed without its *hh\n"
    "  --stray N                    after every Nth item relayed, a stray byte (20, 00, FF,\n"
    "                               CR LF in turn) before the next item or reply\n"
    "  --describe-gps               print the share of the line --gps takes at --baud and\n"
    "                               its mean item in bytes, and exit\n"
    "  --describe-periods N         ... over its first N periods (as a run that long meets them)\n"
    "  --flash-hex FILE             program memory from FILE (else all FF)\n"
    "  --i2c FILE                   I2C memory from FILE (else a built-in flight)\n"
    "  --dump-flash FILE --dump-eeprom FILE --dump-i2c FILE   memories on exit\n"
    "  --frame-log FILE             every frame received, one a line, on exit\n"
    "  --baud RATE                  pace every byte to 8N1 wire time, passed on one at a\n"
    "                               time (a 16550 at receive trigger 1)\n"
    "  --page-write-ms MS           flash write time of a page\n"
    "  --adapter-latency-ms MS      hold bytes to the host as a USB adapter's latency\n"
    "                               timer does: MS from the first held byte, or 62 bytes\n"
    "                               (with --baud 9600: 1 passes bytes on one at a time,\n"
    "                               each 1 ms late; 16 in lumps of up to 16)\n"
    "  --nak KIND:N                 answer the Nth frame of KIND (B W X R) with EK\n"
    "  --delay KIND:MS              answer the first frame of KIND (any frame byte) MS late\n"
    "  --corrupt PAGE:INDEX         flip that byte on read-back of the page\n"
    "  --corrupt-i2c ADDR           that I2C address reads back with bit 7 flipped\n"
    "  --corrupt-check PAGE         the page's replies carry a check byte one above the sum\n"
    "  --hangup-after N             hang up at the Nth frame\n"
    "  --noise N                    N noise bytes before '!'\n"
    "  --reply-inside KIND:N        the Nth reply to KIND (0: every one) inside a sentence\n"
    "  --reply-run-on KIND:N        that reply run on into a sentence's tail\n"
    "  --reply-lookalike KIND:N:S   that reply replaced by as many bytes of a sentence's\n"
    "                               start (S $) or a binary packet's (S b5)\n"
    "  --reply-after-stray KIND[:N] a stray byte (the next of --stray's) before that reply\n"
    "  --reply-after-broken-start KIND[:N]\n"
    "                               $GP, a sentence broken off, before that reply\n"
    "  --run-ms MS                  stop after MS\n"
    "Each option with a value also takes the form OPTION=VALUE (--baud=9600).\n";

// Exit status: 0 after a full run, help or a description; 1 when the unit cannot be opened or a
// report cannot be written; 2 for bad options.
int main(int argc, char** argv)
{
    std::string error;
    // Tested ahead of the parser, whose table has no help entry. It must be the sole argument:
    // next to other options, --help is reported as unknown and the status is 2.
    if (argc == 2 && (std::string(argv[1]) == "--help" || std::string(argv[1]) == "-h")) {
        std::fputs(usage, stdout);
        return 0;
    }
    if (!sim_parse_options(argc, argv, unit.opt, error)) {
        std::fprintf(stderr, "marlisk-sim: %s\n%s", error.c_str(), usage);
        return 2;
    }
    // Answered before sim_open, so no memory file is read and no pseudo-terminal is made.
    if (unit.opt.describe_gps) {
        double share = 0, mean_item = 0;
        // For 10hz at 9600 baud each RMC item is 70 bytes, so two periods carry 1400 bits, 0.1458
        // s of line time in 0.2 s: share 0.7292, mean item 70.0, period 100.
        sim_gps_load(unit.opt.gps, unit.opt.baud, &share, &mean_item, unit.opt.describe_periods);
        std::printf("share %.4f mean-item %.1f period-ms %d\n", share, mean_item, sim_gps_period_ms(unit.opt.gps));
        return 0;
    }
    // Loads the memories from the parsed options first, then opens the terminal, so an unreadable
    // HEX or I2C file ends the run before a port is announced.
    if (!sim_open(unit, error)) {
        std::fprintf(stderr, "marlisk-sim: %s\n", error.c_str());
        return 1;
    }
    // The handlers go in before the process number is printed: whoever reads it may send SIGUSR1
    // at once, and the default action of that signal ends the process.
    std::signal(SIGINT, on_stop);
    std::signal(SIGTERM, on_stop);
    std::signal(SIGUSR1, on_power);
    std::printf("port %s\n", unit.slave_path.c_str());
    // The unit starts switched off unless an option powers it.
    std::printf("pid %d (power on: kill -USR1 %d)\n", static_cast<int>(getpid()), static_cast<int>(getpid()));
    // Into a pipe stdout is fully buffered, and a program waiting for the port line would not see
    // it while sim_serve runs.
    std::fflush(stdout);
    sim_serve(unit);
    // Written after serving, so the dumps include what the host wrote. The first file that fails
    // stops the rest, in the order flash, EEPROM, I2C, frame log.
    bool ok = sim_write_reports(unit, error);
    if (!ok)
        std::fprintf(stderr, "marlisk-sim: %s\n", error.c_str());
    // The result is kept in ok so that the unit is closed after a failed report too.
    sim_close(unit);
    return ok ? 0 : 1;
}
