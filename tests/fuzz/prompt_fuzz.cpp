// Any bytes as what the user types, with the unit simulated. Left to the
// end-to-end tests are the words that wait for the unit's power-on or its
// loader (B, C, R, Z), end the program (F), never return (M), restart the unit
// (0: until its GPS answers again, + would rightly wait), and the slow ones
// (T, +: thousands of frames); I, J, 1 and every other word run here.
#include "console/command_loop.h"
#include "serial/buffers.h"
#include "serial/com_port.h"

#include "marlisk_sim.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

static sim_unit unit;

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    std::freopen("/dev/null", "w", stdout);
    unit.opt.started = true;
    std::string error;
    if (!sim_open(unit, error))
        __builtin_trap();
    std::thread([] { sim_serve(unit); }).detach();
    if (!open_com_port(unit.slave_path.c_str()))
        __builtin_trap();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size)
{
    // Operands for an I or J at the very end, so that no read meets the end
    // of input, which would end the program.
    std::string input(reinterpret_cast<const char*>(data), size);
    input += " 0 0";
    std::FILE* in = fmemopen(input.data(), input.size(), "r");
    std::FILE* saved = stdin;
    stdin = in;
    while (std::ftell(in) < static_cast<long>(size) && std::fscanf(in, "%79s", cmdstr) == 1) {
        if (std::strchr("BCFMRZT0+", cmdstr[0]) || cmdstr[0] == 0)
            continue;
        dispatch_command();
    }
    stdin = saved;
    std::fclose(in);
    return 0;
}
