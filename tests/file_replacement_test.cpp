// SPDX-License-Identifier: GPL-2.0-or-later
// +NAME over an existing file on Windows (under wine), through the real
// binary on the simulated unit: the replacement keeps what the old file had,
// and a file another program holds open is written in place, whole.
#include "support/e2e.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <poll.h>
#include <string>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// The Windows name of a file of the test's own, for the Windows helper.
std::string windows_name(const std::string& path)
{
    return "Z:" + path;
}

// Runs TORVANEL_FILE_HELPER with `arguments`; its standard output.
std::string file_helper(const std::string& arguments)
{
    std::string command = std::string(std::getenv("TORVANEL_FILE_HELPER")) + " " + arguments + " </dev/null";
    std::string out;
    if (std::FILE* p = ::popen(command.c_str(), "r")) {
        char buf[256];
        while (std::fgets(buf, sizeof buf, p))
            out += buf;
        ::pclose(p);
    }
    return out;
}

// Another program that holds a file open, as an editor or an indexer does,
// from start() until its end.
struct holder {
    pid_t pid = -1;
    int input = -1;  // its standard input: it lets go of the file when that ends
    bool start(const std::string& path)
    {
        int in[2], out[2];
        if (pipe(in) != 0 || pipe(out) != 0)
            return false;
        std::string command = std::string(std::getenv("TORVANEL_FILE_HELPER")) + " hold " + windows_name(path);
        pid = fork();
        if (pid == 0) {
            dup2(in[0], 0);
            dup2(out[1], 1);
            close(in[1]);
            close(out[0]);
            execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        close(in[0]);
        close(out[1]);
        input = in[1];
        // Its word that it holds the file; a bound, not a pause.
        std::string said;
        char c = 0;
        pollfd pf{out[0], POLLIN, 0};
        while (said.find('\n') == std::string::npos && poll(&pf, 1, 60000) == 1 && read(out[0], &c, 1) == 1)
            said += c;
        close(out[0]);
        return said == "holding\n";
    }
    ~holder()
    {
        if (input >= 0)
            close(input);
        if (pid > 0)
            waitpid(pid, nullptr, 0);
    }
};

struct replacement_fixture : testing::Test {
    temp_dir dir;
    sim_thread sim;
    std::string fw;
    void SetUp() override
    {
        if (!windows_build() || !std::getenv("TORVANEL_FILE_HELPER"))
            GTEST_SKIP() << "Windows attributes and sharing (TORVANEL_FILE_HELPER names the helper)";
        fw = dir.file("fw.hex");
        write_text_file(fw, ":00000001FF\n");
        sim_options o;
        o.started = true;
        sim.start(o);
    }
    // Exports the log to a new file first, then to `name`: the output, and
    // the document the new file holds.
    run_result export_twice(const std::string& name, std::string* document)
    {
        std::string fresh = dir.file("fresh.kml");
        run_result r =
            run_torvanel({.args = {sim.port(), fw}, .input = "+" + fresh + "\n+" + name + "\n", .timeout_s = 120});
        *document = read_text_file(fresh);
        std::filesystem::remove(fresh);
        EXPECT_NE(document->find("</kml>"), std::string::npos) << r.out;
        return r;
    }
};

// The kept handle of the old file does not refuse the replacement, and the
// new file keeps the old one's attributes (ReplaceFileW keeps them; wine's
// does not, so the program gives them to the new file itself).
TEST_F(replacement_fixture, AReplacedFileKeepsItsAttributes)
{
    std::string name = dir.file("hidden.kml");
    write_text_file(name, "old content\n");
    file_helper("hide " + windows_name(name));
    ASSERT_EQ(file_helper("attributes " + windows_name(name)), "22\n") << "hidden and archive";
    std::string document;
    run_result r = export_twice(name, &document);
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out.find("written in place"), std::string::npos) << r.out;
    EXPECT_TRUE(read_text_file(name) == document) << "the file is the document";
    EXPECT_EQ(file_helper("attributes " + windows_name(name)), "22\n") << "still hidden";
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path), {}), 2) << "fw.hex and hidden.kml alone";
}

// A file another program holds refuses its replacement until that program
// lets go: the document is written in place, cut to its length, and said.
TEST_F(replacement_fixture, AHeldFileIsWrittenInPlace)
{
    std::string name = dir.file("held.kml");
    write_text_file(name, std::string(100000, 'x'));  // longer than the document
    holder other;
    ASSERT_TRUE(other.start(name));
    std::string document;
    run_result r = export_twice(name, &document);
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("+: " + name + " could not be replaced ("), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("); written in place\nKML document written to " + name + "\n"), std::string::npos) << r.out;
    EXPECT_TRUE(read_text_file(name) == document) << "the file is the document, and only it";
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path), {}), 2) << "no temporary file is left";
}

// Held by another program on a disk with room for the temporary file alone:
// neither the replacement nor the write in place can be done, and the
// temporary file, the one whole copy of the log, stays and is named; the old
// file stays as it was.
TEST_F(replacement_fixture, AHeldFileOnAFullDiskKeepsTheLog)
{
    std::string small = dir.file("small");
    std::filesystem::create_directory(small);
    if (geteuid() != 0 || mount("tmpfs", small.c_str(), "tmpfs", 0, "size=256k") != 0)
        GTEST_SKIP() << "a small file system needs root";
    std::string name = small + "/held.kml", fresh = dir.file("fresh.kml");
    write_text_file(name, "old content\n");
    std::string document;
    run_result r;
    {
        holder other;
        ASSERT_TRUE(other.start(name));
        // Once the first export has told the document's size, the disk is
        // filled up to room for one copy of it, in whole pages.
        auto fill = [&] {
            document = read_text_file(fresh);
            struct statvfs fs {};
            ASSERT_EQ(statvfs(small.c_str(), &fs), 0);
            size_t page = fs.f_bsize, free = fs.f_bavail * fs.f_bsize;
            size_t room = (document.size() + page - 1) / page * page;
            ASSERT_GT(free, room);
            std::ofstream(small + "/filler", std::ios::binary) << std::string(free - room, 'f');
        };
        r = run_torvanel({.args = {sim.port(), fw},
                          .input = "+" + fresh + "\n",
                          .timeout_s = 120,
                          .then_at = "KML document written to " + fresh + "\n",
                          .then = fill,
                          .then_input = "+" + name + "\n"});
    }
    ASSERT_NE(document.find("</kml>"), std::string::npos) << r.out;
    EXPECT_EQ(r.status, 1) << r.out;
    const std::string kept = "); the log is kept in " + name + ".";
    size_t at = r.out.find("+: " + name + " could not be written (");
    size_t part = r.out.find(kept);
    ASSERT_NE(at, std::string::npos) << r.out;
    ASSERT_NE(part, std::string::npos) << r.out;
    std::string reason = r.out.substr(at, part - at);
    EXPECT_EQ(reason.find("haring"), std::string::npos) << "the reason is the full disk, not the holder: " << reason;
    std::string partial = r.out.substr(part + kept.size() - name.size() - 1);
    partial = partial.substr(0, partial.find('\n'));
    EXPECT_EQ(partial.size(), name.size() + 14) << partial;
    EXPECT_TRUE(read_text_file(partial) == document) << partial << " holds the document";
    EXPECT_EQ(read_text_file(name), "old content\n") << "the old file is whole";
    umount2(small.c_str(), MNT_DETACH);
}

}  // namespace
