// SPDX-License-Identifier: GPL-2.0-or-later
// The file + writes its document to, as the user names it: the routes to it,
// hostile names, devices, pipes and signals, through the real binary.
#include "support/service_fixture.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// A file's mode, owner, group, links and access list as folder_state tells them.
std::string metadata_of(const std::string& state)
{
    size_t at = state.find(", mode");
    return at == std::string::npos ? state : state.substr(at);
}

// Whatever the user names, + writes that and nothing else, and keeps what the
// user had: a new file appears whole or not at all; an existing one keeps its
// mode, owner, group, access list and other links, holds the document and
// nothing of its longer old content, and stays as it was when a reply is lost
// or the disk is full; a file the user may not write, and a link another user
// planted in a shared folder, stay untouched; a link is followed by the system
// alone, also the user's own in a shared folder; the program's own output or
// error named as a file is written as the stream it is; a device or FIFO is
// written directly (a FIFO without reader is said); a directory is refused.
TEST_F(service_fixture, TrackExportHostileNames)
{
    if (windows_build())
        GTEST_SKIP() << "POSIX links, modes, owners, FIFOs, devices, file systems and standard streams";
    start();
    std::string doc = run("+");
    doc = doc.substr(0, doc.find(prompt));
    ASSERT_NE(doc.find("</kml>"), std::string::npos);
    const std::string d = dir.path + "/";
    // Longer than the document: a file written over keeps none of it.
    const std::string old = "old " + std::string(2 * doc.size(), 'o') + "\n";
    const std::string long_folder = std::string(150, 'd');
    const std::string long_name = long_folder + "/" + std::string(140, 'n') + " of a long flight.kml";
    const std::string entry250 = std::string(246, 'e') + ".kml";
    bool as_root = geteuid() == 0;
    unsigned uid = 0, gid = 0;
    bool have_user = ordinary_user(&uid, &gid);
    // The ordinary user's way to its folders and to the firmware file.
    ASSERT_EQ(chmod(dir.path.c_str(), 0755), 0);
    auto give = [&](const std::string& path, mode_t mode) {
        ASSERT_EQ(lchown(path.c_str(), uid, gid), 0) << path;
        ASSERT_EQ(chmod(path.c_str(), mode), 0) << path;
    };
    auto shared_folder = [&] {
        std::filesystem::create_directory(d + "shared");
        ASSERT_EQ(chmod((d + "shared").c_str(), 01777), 0);
    };
    bool have_full = as_root && mknod((d + "full").c_str(), S_IFCHR | 0666, makedev(1, 7)) == 0;
    if (have_full) {
        // A node the device rules refuse to open is no device to write to.
        int fd = open((d + "full").c_str(), O_WRONLY);
        have_full = fd >= 0;
        if (fd >= 0)
            close(fd);
    }
    // An entry for a user the file has no other way to name: no mode bit carries it.
    write_text_file(d + "acl.kml", old);
    bool have_acl = std::system(("setfacl -m u:4242:rw '" + d + "acl.kml' 2>/dev/null").c_str()) == 0;
    std::filesystem::create_directory(d + "small");
    bool have_small = as_root && mount("tmpfs", (d + "small").c_str(), "tmpfs", 0, "size=4k") == 0;
    std::string fifo, fifo_got;
    std::thread fifo_reader;
    auto read_fifo = [&](const std::string& path) {
        fifo = path;
        fifo_reader = std::thread([&] {
            int r = open(fifo.c_str(), O_RDONLY);
            char buf[4096];
            ssize_t n;
            while (r >= 0 && (n = read(r, buf, sizeof buf)) > 0)
                fifo_got.append(buf, static_cast<size_t>(n));
            if (r >= 0)
                close(r);
        });
    };
    const std::string lost = "(lost)";  // the message of a lost reply, made below with the port's name
    struct row {
        const char* what;
        std::function<void()> setup;
        std::string typed;                 // after the '+'
        std::vector<std::string> holding;  // end as files holding the document, mode, owner and links as before
        std::string first = "";            // what comes before the closing line
        std::string message = "";          // the closing line; "": the document was written
        bool reads_log = true;             // the log is read from the unit
        bool as_user = false;              // run as the ordinary user
        bool possible = true;
        int hangup_after = -1;       // the unit hangs up after this many frames
        std::string stdout_to = "";  // a file standard output goes to
        std::function<void(const std::string&)> watch = nullptr;
        std::string on_stderr = "";  // with stdout_to: all that standard error shows
    } rows[] = {
        {"spaces in the name", nullptr, d + "my Flight.kml", {d + "my Flight.kml"}},
        {"blanks after the name are dropped", nullptr, d + "trail.kml \t ", {d + "trail.kml"}},
        {"a CR LF line end is no part of the name", nullptr, d + "crlf.kml\r", {d + "crlf.kml"}},
        {"blanks before the name are dropped", nullptr, "   " + d + "lead.kml", {d + "lead.kml"}},
        {"300 characters", [&] { std::filesystem::create_directory(d + long_folder); }, d + long_name, {d + long_name}},
        {"a folder entry of 250 characters", nullptr, d + entry250, {d + entry250}},
        {"a regular file is replaced whole",
         [&] { write_text_file(d + "old.kml", old); },
         d + "old.kml",
         {d + "old.kml"}},
        {"mode 0600 is kept",
         [&] {
             write_text_file(d + "private.kml", old);
             ASSERT_EQ(chmod((d + "private.kml").c_str(), 0600), 0);
         },
         d + "private.kml",
         {d + "private.kml"}},
        {"another user's file keeps its owner, group and mode 0640",
         [&] {
             write_text_file(d + "theirs.kml", old);
             give(d + "theirs.kml", 0640);
         },
         d + "theirs.kml",
         {d + "theirs.kml"},
         "",
         "",
         true,
         false,
         as_root && have_user},
        {"a second link stays one: both names hold the document",
         [&] {
             write_text_file(d + "one.kml", old);
             ASSERT_EQ(link((d + "one.kml").c_str(), (d + "two.kml").c_str()), 0);
         },
         d + "one.kml",
         {d + "one.kml", d + "two.kml"}},
        {"a read-only file is refused, even in the user's own folder",
         [&] {
             std::filesystem::create_directory(d + "mine");
             give(d + "mine", 0755);
             write_text_file(d + "mine/ro.kml", "old");
             give(d + "mine/ro.kml", 0444);
         },
         d + "mine/ro.kml",
         {},
         "",
         "+: cannot write " + d + "mine/ro.kml: Permission denied\n",
         false,
         true,
         have_user},
        {"a writable file in a folder the user cannot write is written in place",
         [&] {
             std::filesystem::create_directory(d + "locked");
             write_text_file(d + "locked/open.kml", old);
             give(d + "locked/open.kml", 0644);
             give(d + "locked", 0555);
         },
         d + "locked/open.kml",
         {d + "locked/open.kml"},
         "",
         "",
         true,
         true,
         have_user},
        {"a symbolic link: the system follows it, the link stays",
         [&] {
             write_text_file(d + "real.kml", old);
             ASSERT_EQ(symlink("real.kml", (d + "link.kml").c_str()), 0);
         },
         d + "link.kml",
         {d + "real.kml"}},
        {"a file with an access list keeps it: written in place",
         nullptr,
         d + "acl.kml",
         {d + "acl.kml"},
         "",
         "",
         true,
         false,
         have_acl},
        {"a link to nothing: the system creates its target",
         [&] { ASSERT_EQ(symlink("made.kml", (d + "ahead.kml").c_str()), 0); },
         d + "ahead.kml",
         {d + "made.kml"}},
        {"a link another user planted in a shared sticky folder is not followed",
         [&] {
             shared_folder();
             write_text_file(d + "victim.kml", "precious");
             ASSERT_EQ(symlink((d + "victim.kml").c_str(), (d + "shared/trap.kml").c_str()), 0);
             give(d + "shared/trap.kml", 0777);
         },
         d + "shared/trap.kml",
         {},
         "",
         "+: cannot write " + d + "shared/trap.kml: a symbolic link that another user made in the shared folder " + d +
             "shared; not followed\n",
         false,
         false,
         as_root && have_user},
        {"a link of the user's own that leads through a planted link is not followed",
         [&] {
             shared_folder();
             write_text_file(d + "victim2.kml", "precious");
             ASSERT_EQ(symlink((d + "victim2.kml").c_str(), (d + "shared/trap2.kml").c_str()), 0);
             give(d + "shared/trap2.kml", 0777);
             ASSERT_EQ(symlink((d + "shared/trap2.kml").c_str(), (d + "mylink.kml").c_str()), 0);
         },
         d + "mylink.kml",
         {},
         "",
         "+: cannot write " + d + "mylink.kml: a symbolic link that another user made in the shared folder " + d +
             "shared; not followed\n",
         false,
         false,
         as_root && have_user},
        {"the unit's own port is no file to write",
         nullptr,
         sim.port(),
         {},
         "",
         "+: cannot write " + sim.port() + ": it is the unit's serial port\n",
         false},
        // A tab-completed "+fw." names it; by whatever name or hard link.
        {"the firmware file the program was started with is no file to write",
         nullptr,
         fw,
         {},
         "",
         "+: cannot write " + fw + ": it is the firmware file this program was started with\n",
         false},
        {"nor is a hard link of it",
         [&] { ASSERT_EQ(::link(fw.c_str(), (d + "fw-too.hex").c_str()), 0); },
         d + "fw-too.hex",
         {},
         "",
         "+: cannot write " + d + "fw-too.hex: it is the firmware file this program was started with\n",
         false},
        {"a link to a missing folder is refused before the log is read",
         [&] { ASSERT_EQ(symlink((d + "gone/x.kml").c_str(), (d + "dang.kml").c_str()), 0); },
         d + "dang.kml",
         {},
         "",
         "+: cannot write " + d + "dang.kml: No such file or directory (the link leads to " + d + "gone/x.kml)\n",
         false},
        // Run as root, the folder's owner would make the link trusted.
        {"the user's own link in a shared folder is followed",
         [&] {
             shared_folder();
             write_text_file(d + "theirs2.kml", old);
             give(d + "theirs2.kml", 0644);
             ASSERT_EQ(symlink((d + "theirs2.kml").c_str(), (d + "shared/mine.kml").c_str()), 0);
             ASSERT_EQ(lchown((d + "shared/mine.kml").c_str(), uid, gid), 0);
         },
         d + "shared/mine.kml",
         {d + "theirs2.kml"},
         "",
         "",
         true,
         true,
         have_user},
        {"a link planted where the temporary file would be",
         [&] {
             write_text_file(d + "victim", "precious");
             ASSERT_EQ(symlink("victim", (d + "out.kml.part").c_str()), 0);
         },
         d + "out.kml",
         {d + "out.kml"}},
        {"/dev/stdout with standard output on a log file: the log is kept",
         nullptr,
         "/dev/stdout",
         {},
         doc,
         "",
         true,
         false,
         true,
         -1,
         d + "session.log"},
        {"/dev/stderr with standard output on a log file: the document goes to standard error",
         nullptr,
         "/dev/stderr",
         {},
         "",
         "",
         true,
         false,
         true,
         -1,
         d + "session3.log",
         nullptr,
         doc},
        {"the very log file standard output goes to",
         nullptr,
         d + "session2.log",
         {},
         doc,
         "",
         true,
         false,
         true,
         -1,
         d + "session2.log"},
        {"/proc/self/fd/1 with standard output on a pipe", nullptr, "/proc/self/fd/1", {}, doc},
        {"a FIFO is written directly",
         [&] {
             ASSERT_EQ(mkfifo((d + "pipe.kml").c_str(), 0600), 0);
             read_fifo(d + "pipe.kml");
         },
         d + "pipe.kml",
         {}},
        {"a FIFO with no reader says so, then its reader gets the whole document",
         [&] { ASSERT_EQ(mkfifo((d + "later.kml").c_str(), 0600), 0); },
         d + "later.kml",
         {},
         "+: nothing reads " + d + "later.kml yet; waiting for a reader (Ctrl-C stops)\n",
         "",
         true,
         false,
         true,
         -1,
         "",
         [&](const std::string& out) {
             if (!fifo_reader.joinable() && out.find("nothing reads") != std::string::npos)
                 read_fifo(d + "later.kml");
         }},
        {"a directory is refused",
         [&] { std::filesystem::create_directory(d + "dir.kml"); },
         d + "dir.kml",
         {},
         "",
         "+: cannot write " + d + "dir.kml: Is a directory\n",
         false},
        {"a folder that does not exist",
         nullptr,
         d + "no/such.kml",
         {},
         "",
         "+: cannot write " + d + "no/such.kml: No such file or directory\n",
         false},
        {"a name of 5000 characters",
         nullptr,
         d + std::string(5000, 'x'),
         {},
         "",
         "+: the file name is longer than 4095 characters; nothing written\n",
         false},
        {"a lost reply leaves a file that would be renamed over as it was",
         [&] { write_text_file(d + "kept.kml", old); },
         d + "kept.kml",
         {},
         "",
         lost,
         true,
         false,
         true,
         40},
        {"a lost reply leaves a file written in place as it was",
         [&] {
             write_text_file(d + "kept2.kml", old);
             ASSERT_EQ(link((d + "kept2.kml").c_str(), (d + "kept2b.kml").c_str()), 0);
         },
         d + "kept2.kml",
         {},
         "",
         lost,
         true,
         false,
         true,
         40},
        {"a full device is written directly and stays a device",
         nullptr,
         d + "full",
         {},
         "",
         "+: cannot write " + d + "full: No space left on device\n",
         true,
         false,
         have_full},
        {"a full file system: the old file stays whole",
         [&] { write_text_file(d + "small/t.kml", "old"); },
         d + "small/t.kml",
         {},
         "",
         "+: cannot write " + d +
             "small/t.kml: No space left on device\n+: nothing was kept; the unit still holds the log\n",
         true,
         false,
         have_small},
        {"a full file system: a file written in place stays as it was",
         [&] {
             std::filesystem::remove(d + "small/t.kml");
             write_text_file(d + "small/full.kml", "old");
             ASSERT_EQ(link((d + "small/full.kml").c_str(), (d + "small/full2.kml").c_str()), 0);
         },
         d + "small/full.kml",
         {},
         "",
         "+: cannot write " + d +
             "small/full.kml: No space left on device\n+: nothing was kept; the unit still holds the log\n",
         true,
         false,
         have_small},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        if (!r.possible) {
            std::printf("(skipped: %s: needs root, an ordinary user and a system that allows it)\n", r.what);
            continue;
        }
        if (r.setup)
            r.setup();
        auto before = folder_state(dir.path);
        size_t sent_before = sim.unit.frames.size();
        sim_thread failing;
        if (r.hangup_after >= 0) {
            sim_options o;
            o.started = true;
            o.hangup_after = r.hangup_after;
            failing.start(o);
        }
        std::string port = r.hangup_after >= 0 ? failing.port() : sim.port();
        run_request req{.args = {port, fw}, .input = "+" + r.typed + "\n", .timeout_s = 120, .stdout_to = r.stdout_to};
        std::string message = r.message;
        // The 40th frame, after the status query: the third read of record 12, at 13 x 12 + 12.
        if (message == lost)
            message =
                "\nError: reading the unit's reply for I2C memory at a8 from " + port + " failed; the port is closed\n";
        std::string name = r.typed.substr(r.typed.find_first_not_of(' '));
        name = name.substr(0, name.find_last_not_of(" \t\r") + 1);
        // All that follows the first prompt.
        // A document that went to standard output has no summary after it.
        std::string written = "KML document written to " + name + "\n" + (r.first == doc ? "" : builtin_flight_summary);
        std::string expected = r.first + (message.empty() ? written : message) + prompt + "\n";
        if (r.as_user) {
            EXPECT_EQ(run_as_ordinary_user({port}, req, prompt + expected, message.empty() ? 0 : 1), 0)
                << "as an ordinary user; see the lines above";
        } else {
            run_result res = run_torvanel(req, r.watch);
            if (fifo_reader.joinable()) {
                // Lets a reader still waiting for a writer go, should the program never open it.
                int w = open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
                if (w >= 0)
                    close(w);
                fifo_reader.join();
                EXPECT_EQ(fifo_got, doc) << "the reader got the whole document";
                fifo_got.clear();
            }
            EXPECT_FALSE(res.timed_out);
            EXPECT_EQ(res.status, message.empty() ? 0 : 1) << res.out;
            std::string out = r.stdout_to.empty() ? res.out : read_text_file(r.stdout_to);
            EXPECT_EQ(out.substr(out.find(prompt) + prompt.size()), expected);
            if (!r.stdout_to.empty()) {
                EXPECT_EQ(res.out, r.on_stderr) << "on standard error";
            }
        }
        if (r.hangup_after < 0) {
            EXPECT_EQ(memory_reads(sim.unit.frames, sent_before), r.reads_log ? 3u * 630 : 0u);
        }
        auto after = folder_state(dir.path);
        for (const auto& held : r.holding) {
            EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(held))) << held;
            EXPECT_TRUE(read_text_file(held) == doc) << held << " holds the document";
            if (before.count(held)) {
                EXPECT_EQ(metadata_of(after[held]), metadata_of(before[held])) << held;
            }
            after.erase(held);
            before.erase(held);
        }
        if (!r.stdout_to.empty()) {
            after.erase(r.stdout_to);
            before.erase(r.stdout_to);
        }
        EXPECT_EQ(after, before) << "only the named file changed";
    }
    if (have_small)
        umount(dir.file("small").c_str());
}

// A name with letters beyond ASCII reaches the disk and the message as typed:
// at a console (under wine one whose code page, 850, is not the ANSI one),
// also in letters that neither code page has, and in redirected input as
// UTF-8 or, where it is none, in the ANSI code page.
TEST_F(service_fixture, NamesInAnyLanguageAsTyped)
{
    start();
    const std::string german = "M\xc3\xa4rz.kml";                                // UTF-8
    const std::string russian = "\xd0\x9a\xd0\xb0\xd1\x80\xd1\x82\xd0\xb0.kml";  // UTF-8
    struct row {
        const char* what;
        bool console;
        std::string typed;
        std::string name;
        bool windows_only;
    } rows[] = {
        {"typed at the console", true, german, german, false},
        {"typed at the console, in letters of no code page of its", true, russian, russian, false},
        {"redirected, in UTF-8", false, german, german, false},
        {"redirected, in the ANSI code page", false, "M\xe4rz.kml", german, true},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        if (r.windows_only && !windows_build())
            continue;
        temp_dir out_dir;
        const std::string name = out_dir.file(r.typed);
        std::string input = "+" + name + "\n";
        run_result got = run_torvanel({.args = {sim.port(), fw},
                                       .input = r.console ? input + console_end_of_input() : input,
                                       .timeout_s = 120,
                                       .console = r.console});
        EXPECT_EQ(got.status, 0) << got.out;
        EXPECT_NE(got.out.find("KML document written to " + out_dir.file(r.name) + "\n"), std::string::npos) << got.out;
        EXPECT_TRUE(std::filesystem::is_regular_file(out_dir.file(r.name))) << "the file has the name as typed";
        EXPECT_EQ(std::distance(std::filesystem::directory_iterator(out_dir.path), {}), 1) << "and no other";
    }
}

// NUL and CON are devices on Windows wherever they are named: the document
// is written to them directly and no file is made.
TEST_F(service_fixture, WindowsDevicesAreWrittenDirectly)
{
    if (!windows_build())
        GTEST_SKIP() << "Windows device names";
    start();
    for (const std::string device : {"NUL", "CON"}) {
        SCOPED_TRACE(device);
        temp_dir cwd;
        run_result got = run_torvanel({.args = {sim.port(), fw},
                                       .input = "+" + device + "\n" + console_end_of_input(),
                                       .timeout_s = 120,
                                       .console = true,
                                       .cwd = cwd.path});
        EXPECT_EQ(got.status, 0) << got.out;
        EXPECT_NE(got.out.find("KML document written to " + device + "\n"), std::string::npos) << got.out;
        EXPECT_EQ(got.out.find("cannot write"), std::string::npos) << got.out;
        if (device == "CON") {
            EXPECT_NE(got.out.find("</kml>"), std::string::npos) << "the document is shown\n" << got.out;
        }
        EXPECT_TRUE(std::filesystem::is_empty(cwd.path)) << "no file is made";
    }
}

// The Windows system drops the trailing dots and spaces of a name: the
// closing line names the file as written, and says so.
TEST_F(service_fixture, WindowsNamesAsTheSystemWritesThem)
{
    if (!windows_build())
        GTEST_SKIP() << "Windows names";
    start();
    const std::string dropped = " (the system dropped the trailing dot or space of the name)";
    struct row {
        const char* what;
        std::string typed;  // in the folder
        std::string made;   // the one file in the folder at the end
        std::string note;   // after the name in the closing line
    } rows[] = {
        {"a trailing dot", "dot.kml.", "dot.kml", dropped},
        {"a dot and a space", "spaced.kml .", "spaced.kml", dropped},
        {"a name the system keeps", "plain.kml", "plain.kml", ""},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        temp_dir out_dir;
        std::string d = out_dir.path + "/";
        run_result got = run_torvanel({.args = {sim.port(), fw}, .input = "+" + d + r.typed + "\n", .timeout_s = 120});
        EXPECT_NE(got.out.find(prompt + "KML document written to " + d + r.made + r.note + "\n"), std::string::npos)
            << got.out;
        std::vector<std::string> names;
        for (const auto& e : std::filesystem::directory_iterator(out_dir.path))
            names.push_back(e.path().filename().string());
        EXPECT_EQ(names, std::vector<std::string>{r.made});
    }
}

// A named pipe is written directly, by the one open that connects to its
// reader: an open that only asked what the name is would take the reader's
// one instance.
TEST_F(service_fixture, WindowsPipeIsWrittenThroughOneOpen)
{
    const char* server = std::getenv("TORVANEL_PIPE_SERVER");
    if (!windows_build() || !server || !*server)
        GTEST_SKIP() << "Windows named pipes (TORVANEL_PIPE_SERVER names the reader)";
    start();
    temp_dir out_dir;
    std::string copy = out_dir.file("copy.kml");
    // Bounded: a reader no client reaches would wait for one for ever.
    std::string command = "timeout 120 " + std::string(server) + " torvanel-test Z:" + copy;
    std::FILE* reader = ::popen(command.c_str(), "r");
    ASSERT_NE(reader, nullptr);
    char line[64] = {};
    ASSERT_NE(std::fgets(line, sizeof line, reader), nullptr);
    ASSERT_EQ(std::string(line).rfind("listening", 0), 0u) << line;
    std::string pipe = "\\\\.\\pipe\\torvanel-test";
    run_result got = run_torvanel({.args = {sim.port(), fw}, .input = "+" + pipe + "\n", .timeout_s = 120});
    EXPECT_EQ(::pclose(reader), 0);
    EXPECT_EQ(got.status, 0) << got.out;
    EXPECT_NE(got.out.find("KML document written to " + pipe + "\n"), std::string::npos) << got.out;
    std::string doc = read_text_file(copy);
    EXPECT_NE(doc.find("</kml>"), std::string::npos) << "the reader has the whole document:\n" << doc;
}

// Interrupted during +NAME, the program leaves no file behind, releases the
// port and ends its last line, then ends as the signal ends it.
TEST_F(service_fixture, InterruptedExportLeavesNothing)
{
    if (windows_build())
        GTEST_SKIP() << "POSIX signals";
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
        SCOPED_TRACE(strsignal(sig));
        temp_dir out_dir;
        pty_peer peer;
        auto unit = [&](int pid) {
            // The status query comes once the temporary file exists; it gets
            // no reply, so the program waits for one.
            EXPECT_TRUE(read_until(peer, '?')) << "no status query";
            kill(pid, sig);
        };
        const std::string name = out_dir.file("flight.kml");
        run_request req{.args = {peer.path, fw}, .input = "+" + name + "\n", .timeout_s = 30};
        req.script = unit;
        run_result r = run_torvanel(req);
        EXPECT_EQ(r.signal, sig);
        ASSERT_GE(r.out.size(), prompt.size() + 1);
        EXPECT_EQ(r.out.substr(r.out.size() - prompt.size() - 1), prompt + "\n") << "the last line is ended";
        EXPECT_TRUE(std::filesystem::is_empty(out_dir.path)) << "no temporary file is left";
        int exclusive = 1;
        ASSERT_EQ(ioctl(peer.slave, TIOCGEXCL, &exclusive), 0);
        EXPECT_EQ(exclusive, 0) << "the port's exclusive flag is cleared";
    }
}

TEST_F(service_fixture, TrackExportToAFileThatCannotBeWritten)
{
    start();
    const std::string name = dir.file("no/such/dir.kml");
    std::string out = run("+" + name, "", 1);
    std::string reason = windows_build() ? "Path not found." : "No such file or directory";  // the system's own words
    EXPECT_EQ(out, "+: cannot write " + name + ": " + reason + "\n" + prompt + "\n");
    sim.stop();
    EXPECT_TRUE(sim.frames().empty());
}

}  // namespace
