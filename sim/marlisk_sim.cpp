// SPDX-License-Identifier: GPL-2.0-or-later
#include "marlisk_sim.h"

#include "sim_pty.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <getopt.h>
#include <sstream>

using sim_clock = std::chrono::steady_clock;

namespace {

constexpr std::uint8_t ack = 'K';
constexpr char refusal[] = "EK";  // a frame the unit will not take: E, then ready again
constexpr std::uint8_t power_on_signal = '!';
constexpr size_t adapter_packet = 62;  // data bytes in one USB packet of an adapter
// The stray bytes of --stray and --reply-after-stray, in turn: a receiver's
// space before a sentence, framing errors read as 0x00 and 0xFF, an empty line.
const std::string strays[] = {" ", std::string(1, '\0'), "\xFF", "\r\n"};

enum class mode { off, running, loader };

}  // namespace

// Everything the serve loop keeps between bytes.
struct sim_run_state {
    mode m = mode::off;
    bool gps_started = false;
    bool chatter = false;  // NMEA once a second until the first query
    sim_clock::time_point gps_start_at{};
    sim_clock::time_point next_nmea_at{};
    sim_clock::time_point tx_clock{};
    sim_clock::time_point rx_clock{};
    std::vector<std::uint8_t> frame;      // the frame being received
    sim_clock::time_point frame_began{};  // when its first byte came
    int queries = 0;
    int frames_seen = 0;
    int kind_count[256] = {};
    bool delayed[256] = {};
    int nmea_second = 0;
    std::uint32_t noise_seed = 12345;
    // The receiver's output (--gps): the items of its period still to go out.
    std::deque<std::string> gps_items;
    long gps_period = 0;  // the next period's number
    long gps_sentences = 0;
    sim_clock::time_point next_burst_at{};
    int replies_of[256] = {};    // replies given, by frame kind, for --reply-*
    long items_relayed = 0;      // of the receiver or the chatter, for --stray
    bool stray_due = false;      // sent before the unit's next item or reply
    int next_stray = 0;          // in strays
    int trailers_given[3] = {};  // J, I, T: which of an alternating pair is next
    // Bytes from the host read while the unit was sending, with when they
    // came: they are taken after the item, as the unit takes them, but
    // timed from when they came.
    std::deque<std::pair<std::uint8_t, sim_clock::time_point>> received;
    // Bytes to the host that the adapter holds, and when the first came.
    std::vector<std::uint8_t> held;
    bool held_may_drop = true;
    sim_clock::time_point held_since{};
    // When the unit powers on by itself and when it stops serving.
    sim_clock::time_point power_at = sim_clock::time_point::max();
    sim_clock::time_point end_at = sim_clock::time_point::max();
    // In process: when the last turn found the unit has something to do next.
    sim_clock::time_point next_at{};
    bool ended = false;
};

namespace {

using run_state = sim_run_state;

// The unit's clock: the system's, or, in process, the one its caller moves on.
sim_clock::time_point now_of(const sim_unit& u)
{
    return u.in_process ? u.clock : sim_clock::now();
}

// Whether the host's end of the line is there to send to.
bool connected(const sim_unit& u)
{
    return u.in_process ? !u.hung_up : u.master >= 0;
}

std::chrono::nanoseconds byte_time(const sim_unit& u)
{
    if (u.opt.baud == 0)
        return std::chrono::nanoseconds(0);
    return std::chrono::nanoseconds(10'000'000'000LL / u.opt.baud);
}

// Bytes to the host at `at`: written to the master, or, in process, kept
// for the caller with that time (nothing is dropped: the caller reads all).
bool to_host(sim_unit& u, const void* p, size_t n, bool may_drop, sim_clock::time_point at)
{
    if (!u.in_process)
        return sim_pty_write(u, p, n, may_drop);
    for (size_t i = 0; i < n; ++i)
        u.to_host.emplace_back(at, static_cast<const std::uint8_t*>(p)[i]);
    return true;
}

// The unit is busy for `d` (a slow answer, a page write): the thread
// sleeps, or, in process, the clock moves on.
void busy_for(sim_unit& u, std::chrono::milliseconds d)
{
    if (u.in_process)
        u.clock += d;
    else
        sim_pty_sleep(d);
}

// Waits until t. A sleep wakes late, the more so from an idle processor, and
// that lateness would count as wire time; the last stretch is spun instead.
// In process nothing waits: the unit's clock moves on to t.
void wait_until(sim_unit& u, sim_clock::time_point t)
{
    if (u.in_process) {
        u.clock = std::max(u.clock, t);
        return;
    }
    sim_pty_wait_until(t);
}

// An adapter with a latency timer passes the bytes it received on to the
// host when the timer runs out, counted from the first byte it holds, or when
// they fill a packet. Chatter among them may be dropped only when all is.
sim_clock::time_point held_until(const sim_unit& u, const run_state& st)
{
    return st.held_since + std::chrono::milliseconds(u.opt.adapter_latency_ms);
}

void pass_held_on(sim_unit& u, run_state& st)
{
    if (connected(u) && !st.held.empty())
        to_host(u, st.held.data(), st.held.size(), st.held_may_drop, now_of(u));
    st.held.clear();
}

// Passes on what the timer has released by `t`, waiting for the moment if
// `wait` says so: in paced output the release falls between two bytes.
void release_held(sim_unit& u, run_state& st, sim_clock::time_point t, bool wait)
{
    if (st.held.empty() || held_until(u, st) > t)
        return;
    if (wait)
        wait_until(u, held_until(u, st));
    pass_held_on(u, st);
}

void hold(sim_unit& u, run_state& st, std::uint8_t c, sim_clock::time_point at, bool may_drop)
{
    if (st.held.empty()) {
        st.held_since = at;
        st.held_may_drop = true;
    }
    st.held.push_back(c);
    st.held_may_drop = st.held_may_drop && may_drop;
    if (st.held.size() >= adapter_packet)
        pass_held_on(u, st);
}

// Reads, without waiting, what the host has sent, for the unit to take once
// the item it is sending is out.
void collect_input(sim_unit& u, run_state& st)
{
    if (u.in_process || u.master < 0)
        return;  // in process the caller hands them in (sim_take_from_host)
    std::uint8_t buf[256];
    int n;
    while ((n = sim_pty_read(u, buf, sizeof buf)) > 0) {
        auto now = sim_clock::now();
        for (int i = 0; i < n; ++i)
            st.received.emplace_back(buf[i], now);
    }
}

void emit(sim_unit& u, run_state& st, const void* p, size_t n, bool may_drop = false)
{
    if (!connected(u))
        return;
    auto bt = byte_time(u);
    bool latency = u.opt.adapter_latency_ms > 0;
    if (bt.count() == 0) {
        if (!latency) {
            to_host(u, p, n, may_drop, now_of(u));
            return;
        }
        auto now = now_of(u);
        release_held(u, st, now, false);
        for (size_t i = 0; i < n; ++i)
            hold(u, st, static_cast<const std::uint8_t*>(p)[i], now, may_drop);
        return;
    }
    // The line is free from tx_clock on; the clock runs on from there, so the
    // lateness of one sleep does not add up over the bytes that follow. A reply
    // begins when the frame it answers has ended on the wire, not when this
    // thread woke up after it.
    auto now = now_of(u);
    auto start = now - st.rx_clock < bt ? st.rx_clock : now;
    if (st.tx_clock < start)
        st.tx_clock = start;
    auto* b = static_cast<const std::uint8_t*>(p);
    for (size_t i = 0; i < n; ++i) {
        st.tx_clock += bt;
        if (latency) {
            release_held(u, st, st.tx_clock, true);
            wait_until(u, st.tx_clock);
            collect_input(u, st);
            hold(u, st, b[i], st.tx_clock, may_drop);
            continue;
        }
        wait_until(u, st.tx_clock);
        collect_input(u, st);
        if (!to_host(u, b + i, 1, may_drop, st.tx_clock))
            return;
    }
}

void emit_text(sim_unit& u, run_state& st, const std::string& s)
{
    emit(u, st, s.data(), s.size());
}

// The next stray byte of the cycle; none is due after it.
void emit_stray(sim_unit& u, run_state& st)
{
    const std::string& stray = strays[st.next_stray];
    st.next_stray = (st.next_stray + 1) % static_cast<int>(std::size(strays));
    st.stray_due = false;
    emit(u, st, stray.data(), stray.size(), true);
}

// Relays an item of the receiver's output (or the chatter). After every
// --stray'th a stray byte is due: it goes out before whatever the unit sends
// next, the next item or a reply, so that it falls between items and, now and
// then, between a frame and its reply.
void relay(sim_unit& u, run_state& st, const std::string& item)
{
    if (st.stray_due)
        emit_stray(u, st);
    emit(u, st, item.data(), item.size(), true);
    if (u.opt.stray_every > 0 && ++st.items_relayed % u.opt.stray_every == 0)
        st.stray_due = true;
}

void power_on(sim_unit& u, run_state& st)
{
    st.m = mode::running;
    st.stray_due = false;
    st.gps_started = false;
    st.chatter = true;
    st.frame.clear();
    std::string noise;
    for (int i = 0; i < u.opt.noise; ++i) {
        st.noise_seed = st.noise_seed * 1103515245u + 12345u;
        auto c = static_cast<char>((st.noise_seed >> 16) & 0xFF);
        if (c == '!' || c == '$')
            c = '~';
        noise.push_back(c);
    }
    emit_text(u, st, noise);
    emit(u, st, &power_on_signal, 1);
    st.gps_start_at = now_of(u) + std::chrono::milliseconds(u.opt.gps_delay_ms);
    st.next_nmea_at = st.gps_start_at;
    st.gps_items.clear();
    st.gps_period = 0;
    st.next_burst_at = st.gps_start_at;
}

// "$" BODY "*hh" CR LF, the check right, or off by one in its last digit.
std::string with_check(const std::string& body, bool wrong)
{
    unsigned sum = 0;
    for (unsigned char c : body)
        sum ^= c;
    char tail[8];
    std::snprintf(tail, sizeof tail, "*%02X\r\n", (sum ^ (wrong ? 1u : 0u)) & 0xFF);
    return "$" + body + tail;
}

// A sentence as the unit relays it: checked, or without its *hh (--no-checksums).
std::string relayed_sentence(const sim_unit& u, const std::string& body)
{
    return u.opt.no_checksums ? "$" + body + "\r\n" : with_check(body, false);
}

// A GGA sentence short enough that its tail and a reply fit one reply line.
std::string nmea_sentence(const sim_unit& u, int second)
{
    char body[80];
    std::snprintf(body, sizeof body, "GPGGA,%02d%02d%02d,3946.57,N,10450.12,W,1,08,0.9,1610,M,,", 17,
                  (second / 60) % 60, second % 60);
    return relayed_sentence(u, body);
}

// A binary packet: sync 0xB5 0x62, class, id, little-endian length, the
// payload and its two-byte Fletcher sum over class to payload.
std::string binary_packet(int cls, int id, const std::string& payload)
{
    std::string p = {'\xB5',
                     '\x62',
                     static_cast<char>(cls),
                     static_cast<char>(id),
                     static_cast<char>(payload.size() & 0xFF),
                     static_cast<char>(payload.size() >> 8)};
    p += payload;
    unsigned char a = 0, b = 0;
    for (size_t i = 2; i < p.size(); ++i) {
        a = static_cast<unsigned char>(a + static_cast<unsigned char>(p[i]));
        b = static_cast<unsigned char>(b + a);
    }
    return p + static_cast<char>(a) + static_cast<char>(b);
}

// The receiver's clock at `tenths` of a second: hhmmss.ss.
std::string utc(long tenths)
{
    char t[16];
    long s = tenths / 10;
    std::snprintf(t, sizeof t, "%02ld%02ld%02ld.%02ld", 17 + s / 3600 % 24, s / 60 % 60, s % 60, tenths % 10 * 10);
    return t;
}

std::string gga(long tenths)
{
    return "GPGGA," + utc(tenths) + ",3946.5712,N,10450.1234,W,1,08,0.9,1610.0,M,-21.0,M,,";
}

std::string rmc(long tenths)
{
    return "GPRMC," + utc(tenths) + ",A,3946.5712,N,10450.1234,W,0.12,45.60,011226,,,A";
}

const char gsa[] = "GPGSA,A,3,04,05,09,12,24,25,29,31,,,,,1.8,0.9,1.5";
const char* const gsv[] = {
    "GPGSV,3,1,12,04,45,123,42,05,30,045,38,09,67,210,45,12,15,300,33",
    "GPGSV,3,2,12,24,55,080,44,25,20,150,35,29,40,260,40,31,10,330,30",
    "GPGSV,3,3,12,02,05,010,,14,08,100,,18,03,200,,22,02,280,",
};
const char vtg[] = "GPVTG,45.6,T,,M,0.12,N,0.22,K,A";

constexpr int shortest_sentence = 11;  // $PSIMT*hh CR LF

// A proprietary sentence of exactly `length` bytes.
std::string sentence_body_of_length(int length)
{
    if (length <= shortest_sentence)
        return "PSIMT";
    std::string body = "PSIMT,";
    for (int i = 0; static_cast<int>(body.size()) + 6 < length; ++i)
        body += static_cast<char>('A' + i % 26);
    return body;
}

// What the receiver sends, as sentence bodies (checked as they go out) and
// packets (prefixed by a 0 byte here, sent as they are).
std::vector<std::string> burst_parts(gps_profile p, long n)
{
    const std::string packet_mark(1, '\0');
    switch (p) {
    case gps_profile::none: return {};
    case gps_profile::cycle: {
        std::vector<std::string> b = {gga(n * 10), gsa};
        b.insert(b.end(), std::begin(gsv), std::end(gsv));
        b.push_back(rmc(n * 10));
        b.push_back(vtg);
        return b;
    }
    case gps_profile::fast: return {gga(n * 2), rmc(n * 2)};
    case gps_profile::rapid: return {rmc(n)};
    case gps_profile::nonstop: return {n % 2 ? rmc(n / 2 * 10) : gga(n / 2 * 10)};
    case gps_profile::slow: return {gga(n * 20), gsa, rmc(n * 20)};
    case gps_profile::lengths:
        // Each length once a round, in a scattered order: any few seconds
        // of it hold short and long ones alike.
        return {sentence_body_of_length(shortest_sentence +
                                        static_cast<int>(n * 47 % (sim_sentence_limit - shortest_sentence + 1)))};
    case gps_profile::binary: {
        // A navigation packet whose payload holds $ bytes (0x24) among its
        // numbers, and a text packet that holds a whole NMEA sentence.
        std::string nav(92, '\0');
        for (size_t i = 0; i < nav.size(); ++i)
            nav[i] = static_cast<char>(i % 7 == 3 ? 0x24 : (n * 31 + static_cast<long>(i) * 17) & 0xFF);
        return {gga(n * 10), packet_mark + binary_packet(0x01, 0x07, nav), rmc(n * 10),
                packet_mark + binary_packet(0x04, 0x02, with_check(gsa, false))};
    }
    }
    return {};
}

std::string hex_bytes(const std::vector<std::uint8_t>& f, size_t from)
{
    std::string s;
    char b[4];
    for (size_t i = from; i < f.size(); ++i) {
        std::snprintf(b, sizeof b, "%02x", f[i]);
        s += b;
    }
    return s;
}

// Length of the frame that byte c begins in mode m; 0 for no frame.
int frame_length(mode m, std::uint8_t c)
{
    if (m == mode::running) {
        switch (c) {
        case '?':
        case 'V':
        case 'M':
        case 'T':
        case '0':
        case 'B': return 1;
        case 'I': return 4;
        case 'J': return 3;
        default: return 0;
        }
    }
    switch (c) {
    case 'B':
    case '0': return 1;
    case 'W':
    case 'X': return 68;
    case 'R': return 4;
    default: return 0;
    }
}

bool refused(sim_unit& u, run_state& st, char kind)
{
    int n = ++st.kind_count[static_cast<std::uint8_t>(kind)];
    for (auto& [k, nth] : u.opt.naks)
        if (k == kind && nth == n)
            return true;
    return false;
}

std::string model_text(int model)
{
    return std::string("MODEL") + "0123456789ABCDEF"[model & 0xF];
}

// The receiver's next period: its items go out one by one from now.
void start_burst(sim_unit& u, run_state& st)
{
    auto now = now_of(u);
    for (auto& item :
         sim_gps_burst(u.opt.gps, st.gps_period, u.opt.wrong_check_every, &st.gps_sentences, u.opt.no_checksums))
        st.gps_items.push_back(std::move(item));
    ++st.gps_period;
    // Unpaced, a receiver that never pauses still takes a moment an item.
    int period = sim_gps_period_ms(u.opt.gps);
    st.next_burst_at += period > 0 || u.opt.baud > 0 ? std::chrono::milliseconds(period) : std::chrono::milliseconds(1);
    if (st.next_burst_at < now - std::chrono::seconds(1))
        st.next_burst_at = now;  // held up: no catching up in a rush
}

// The misbehaviour, if any, that the reply to this frame of `kind` is given with.
const misreply_rule* misreply_for(sim_unit& u, run_state& st, char kind)
{
    int n = ++st.replies_of[static_cast<std::uint8_t>(kind)];
    for (const auto& rule : u.opt.misreplies)
        if (rule.kind == kind && (rule.nth == 0 || rule.nth == n))
            return &rule;
    return nullptr;
}

// Sends the reply, after the item in progress (the caller's turn comes only
// between items), or the way a unit must not when told to.
void answer(sim_unit& u, run_state& st, char kind, std::string reply)
{
    // The receiver's period may have begun while the frame came in, the
    // unit sending nothing: its first item is then in progress, and the reply
    // follows it.
    if (st.m == mode::running && st.gps_started && u.opt.gps != gps_profile::none && st.gps_items.empty() &&
        st.next_burst_at > st.frame_began && now_of(u) >= st.next_burst_at) {
        start_burst(u, st);
        std::string item = std::move(st.gps_items.front());
        st.gps_items.pop_front();
        relay(u, st, item);
    }
    const misreply_rule* rule = misreply_for(u, st, kind);
    // One stray, whether --stray had one due or the rule asks for it.
    if (st.stray_due || (rule && rule->how == misreply::after_stray))
        emit_stray(u, st);
    if (!rule || rule->how == misreply::after_stray) {
        emit_text(u, st, reply);
        return;
    }
    std::string sentence = relayed_sentence(u, gga(st.nmea_second++ * 10));
    switch (rule->how) {
    case misreply::after_stray: return;  // sent above
    case misreply::after_broken_start:
        // A GGA sentence begun and broken off, then the whole reply.
        emit_text(u, st, sentence.substr(0, 3) + reply);
        return;
    case misreply::inside:
        // Within a sentence of its own output, after its first half.
        emit_text(u, st, sentence.substr(0, sentence.size() / 2) + reply + sentence.substr(sentence.size() / 2));
        return;
    case misreply::run_on:
        // Run on into a sentence's tail, whose start never came.
        emit_text(u, st, reply + sentence.substr(sentence.size() / 2));
        return;
    case misreply::lookalike_sentence:
        // In the reply's place, as many bytes of a sentence's start.
        emit_text(u, st, sentence.substr(0, std::min(reply.size(), sentence.size())));
        return;
    case misreply::lookalike_packet: {
        std::string packet = binary_packet(0x01, 0x07, std::string(92, '\x11'));
        emit_text(u, st, packet.substr(0, std::min(reply.size(), packet.size())));
        return;
    }
    }
}

// The trailer for this reply of its form; `given` counts the form's replies.
const std::string& next_trailer(const reply_trailer& t, int& given)
{
    return t.second.empty() || given++ % 2 == 0 ? t.first : t.second;
}

void handle_frame(sim_unit& u, run_state& st)
{
    const auto& f = st.frame;
    char kind = static_cast<char>(f[0]);
    u.frames.push_back(f.size() == 1 ? std::string(1, kind) : std::string(1, kind) + " " + hex_bytes(f, 1));
    ++st.frames_seen;
    if (u.opt.hangup_after >= 0 && st.frames_seen >= u.opt.hangup_after) {
        sim_pty_hang_up(u);
        return;
    }
    if (st.m == mode::running && u.opt.chatter_ms == 0)
        st.chatter = false;
    for (auto& [k, ms] : u.opt.delays)
        if (k == kind && !st.delayed[static_cast<std::uint8_t>(kind)]) {
            st.delayed[static_cast<std::uint8_t>(kind)] = true;
            busy_for(u, std::chrono::milliseconds(ms));
        }
    std::string reply;
    switch (kind) {
    case '?':
        ++st.queries;
        reply = std::string(st.gps_started && st.queries > u.opt.not_ok_queries ? "OK" : "NO FIX") + "\n\r";
        break;
    case 'V': reply = (u.opt.has_version_reply ? u.opt.version_reply : std::to_string(u.opt.version)) + "\n\r"; break;
    case 'M': reply = (u.opt.has_model_reply ? u.opt.model_reply : model_text(u.opt.model)) + "\n\r"; break;
    case 'T': {
        char text[41];
        std::snprintf(text, sizeof text, "%-40.40s", ("Marlisk GPS firmware " + std::to_string(u.opt.version)).c_str());
        reply = std::string(text, 40) + next_trailer(u.opt.text_trailer, st.trailers_given[2]);
        break;
    }
    case '0':
        ++u.restarts;
        power_on(u, st);
        return;
    case 'B':
        if (refused(u, st, 'B')) {
            reply = refusal;
            break;
        }
        st.m = mode::loader;
        reply = std::string(1, static_cast<char>(ack));
        break;
    case 'I': {
        int a = (f[1] << 8 | f[2]) & (sim_i2c_size - 1);
        u.i2c[a] = f[3];
        reply = next_trailer(u.opt.write_reply, st.trailers_given[1]);
        break;
    }
    case 'J': {
        int a = f[1] << 8 | f[2];
        for (int i = 0; i < 8; ++i) {
            int at = (a + i) & (sim_i2c_size - 1);
            reply += static_cast<char>(u.i2c[at] ^ (at == u.opt.corrupt_i2c ? 0x80 : 0));
        }
        reply += next_trailer(u.opt.mem_trailer, st.trailers_given[0]);
        break;
    }
    case 'W':
    case 'X': {
        unsigned sum = 0;
        for (int i = 1; i < 67; ++i)
            sum += f[i];
        if (refused(u, st, kind) || (sum & 0xFF) != f[67]) {
            reply = refusal;
            break;
        }
        if (kind == 'W') {
            int at = ((f[1] | (f[2] & 0x0F) << 8) * 2) % sim_flash_size;
            std::memcpy(u.flash + at, &f[3], 64);
        } else {
            std::memcpy(u.eeprom + f[1] * 2 % sim_eeprom_size, &f[3], 64);
        }
        if (u.opt.page_write_ms > 0)
            busy_for(u, std::chrono::milliseconds(u.opt.page_write_ms));
        reply = std::string(1, static_cast<char>(ack));
        break;
    }
    case 'R': {
        int word = f[1] | (f[2] & 0x0F) << 8;
        int at = (word * 2) % sim_flash_size;
        std::uint8_t page[65];
        std::memcpy(page, u.flash + at, 64);
        if (word / 32 == u.opt.corrupt_page && u.opt.corrupt_index >= 0 && u.opt.corrupt_index < 64)
            page[u.opt.corrupt_index] ^= 0xFF;
        unsigned sum = 0;
        for (int i = 0; i < 64; ++i)
            sum += page[i];
        page[64] = static_cast<std::uint8_t>(sum + (word / 32 == u.opt.corrupt_check ? 1 : 0));
        reply.assign(reinterpret_cast<const char*>(page), 65);
        reply += refused(u, st, 'R') ? std::string(refusal) : std::string(1, static_cast<char>(ack));
        break;
    }
    default: return;
    }
    answer(u, st, kind, reply);
}

// `arrived` is when the read that brought the byte returned: the bytes of one
// read follow each other on the wire from then on.
void receive_byte(sim_unit& u, run_state& st, std::uint8_t c, sim_clock::time_point arrived)
{
    auto bt = byte_time(u);
    if (bt.count() > 0) {
        if (st.rx_clock < arrived)
            st.rx_clock = arrived;
        st.rx_clock += bt;
        wait_until(u, st.rx_clock);
    }
    char logged[8];
    if (st.m == mode::off) {
        std::snprintf(logged, sizeof logged, "# %02x", c);
        u.frames.push_back(logged);
        if (u.opt.power_on_first_byte)
            power_on(u, st);
        return;
    }
    if (st.frame.empty() && frame_length(st.m, c) == 0) {
        std::snprintf(logged, sizeof logged, "# %02x", c);
        u.frames.push_back(logged);
        return;
    }
    if (st.frame.empty())
        st.frame_began = arrived;
    st.frame.push_back(c);
    if (static_cast<int>(st.frame.size()) == frame_length(st.m, st.frame[0])) {
        handle_frame(u, st);
        st.frame.clear();
    }
}

bool read_file(const std::string& path, std::string& out)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return false;
    std::ostringstream ss;
    ss << in.rdbuf();
    out = ss.str();
    return true;
}

int hexval(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

// Program memory from a HEX file, as the unit's flash would hold it after a
// programmer wrote it: byte address in the file = byte address in the flash.
bool load_flash_hex(sim_unit& u, const std::string& path, std::string& error)
{
    std::string text;
    if (!read_file(path, text)) {
        error = "cannot read " + path;
        return false;
    }
    std::istringstream lines(text);
    std::string line;
    std::uint32_t base = 0;
    while (std::getline(lines, line)) {
        while (!line.empty() && (line.back() == '\r' || line.back() == ' '))
            line.pop_back();
        if (line.empty())
            continue;
        if (line[0] != ':' || line.size() < 11 || line.size() % 2 == 0) {
            error = path + ": bad record " + line;
            return false;
        }
        std::vector<int> b;
        for (size_t i = 1; i + 1 < line.size(); i += 2) {
            int hi = hexval(line[i]), lo = hexval(line[i + 1]);
            if (hi < 0 || lo < 0) {
                error = path + ": bad record " + line;
                return false;
            }
            b.push_back(hi * 16 + lo);
        }
        int count = b[0], type = b[3];
        if (static_cast<int>(b.size()) != count + 5) {
            error = path + ": bad record " + line;
            return false;
        }
        std::uint32_t off = static_cast<std::uint32_t>(b[1] << 8 | b[2]);
        if (type == 0) {
            for (int i = 0; i < count; ++i)
                if (base + off + i < sim_flash_size)
                    u.flash[base + off + i] = static_cast<std::uint8_t>(b[4 + i]);
        } else if (type == 2 && count == 2) {
            base = static_cast<std::uint32_t>(b[4] << 8 | b[5]) << 4;
        } else if (type == 4 && count == 2) {
            base = static_cast<std::uint32_t>(b[4] << 8 | b[5]) << 16;
        }
    }
    return true;
}

bool write_file(const std::string& path, const void* p, size_t n, std::string& error)
{
    std::ofstream out(path, std::ios::binary);
    out.write(static_cast<const char*>(p), static_cast<std::streamsize>(n));
    if (!out) {
        error = "cannot write " + path;
        return false;
    }
    return true;
}

}  // namespace

int sim_gps_period_ms(gps_profile p)
{
    switch (p) {
    case gps_profile::none:
    case gps_profile::nonstop: return 0;
    case gps_profile::cycle:
    case gps_profile::binary: return 1000;
    case gps_profile::fast: return 200;
    case gps_profile::rapid: return 100;
    case gps_profile::slow: return 2000;
    case gps_profile::lengths: return 250;
    }
    return 0;
}

std::vector<std::string> sim_gps_burst(gps_profile p, long n, int wrong_check_every, long* sentences, bool no_checksums)
{
    std::vector<std::string> items;
    for (const std::string& part : burst_parts(p, n)) {
        if (!part.empty() && part[0] == '\0') {
            items.push_back(part.substr(1));
            continue;
        }
        ++*sentences;
        if (no_checksums)
            items.push_back("$" + part + "\r\n");
        else
            items.push_back(with_check(part, wrong_check_every > 0 && *sentences % wrong_check_every == 0));
    }
    return items;
}

bool sim_gps_profile(const std::string& name, gps_profile* p)
{
    static const std::pair<const char*, gps_profile> names[] = {
        {"cycle", gps_profile::cycle},     {"5hz", gps_profile::fast},   {"10hz", gps_profile::rapid},
        {"nonstop", gps_profile::nonstop}, {"0.5hz", gps_profile::slow}, {"lengths", gps_profile::lengths},
        {"binary", gps_profile::binary},
    };
    for (const auto& [n, v] : names)
        if (name == n) {
            *p = v;
            return true;
        }
    return false;
}

void sim_gps_load(gps_profile p, unsigned baud, double* share, double* mean_item, long periods)
{
    // Over whole rounds of the output: the lengths profile takes 190 periods
    // to come back to its shortest sentence.
    if (periods <= 0)
        periods = p == gps_profile::lengths ? sim_sentence_limit - 10 : 2;
    long sentences = 0;
    double bytes = 0, items = 0;
    for (long n = 0; n < periods; ++n)
        for (const std::string& item : sim_gps_burst(p, n, 0, &sentences)) {
            bytes += static_cast<double>(item.size());
            ++items;
        }
    *mean_item = items > 0 ? bytes / items : 0;
    int period = sim_gps_period_ms(p);
    if (baud == 0 || items == 0)
        *share = 0;
    else if (period == 0)
        *share = 1;
    else
        *share = bytes * 10 / baud / (periods * period / 1000.0);
}

void sim_builtin_flight(std::uint8_t* i2c)
{
    std::memset(i2c, 0xFF, sim_i2c_size);
    // A balloon flight east of the Rockies: up to 31 km and down again, drifting
    // east and a little north.
    constexpr int points = 40;
    for (int n = 0; n < points; ++n) {
        std::uint8_t* r = i2c + 13 * n;
        double lon_min = 50.1234 - n * 0.8371;  // of 104 degrees west
        double lat_min = 46.5678 + n * 0.2113;  // of 39 degrees north
        int alt = n < 30 ? 1610 + n * 1000 : 31610 - (n - 29) * 2900;
        int lon_t = static_cast<int>(lon_min * 10000 + 0.5);
        int lat_t = static_cast<int>(lat_min * 10000 + 0.5);
        r[0] = 104;
        r[1] = static_cast<std::uint8_t>(lon_t / 10000);
        r[2] = static_cast<std::uint8_t>(lon_t / 100 % 100);
        r[3] = static_cast<std::uint8_t>(lon_t % 100);
        r[4] = 39;
        r[5] = static_cast<std::uint8_t>(lat_t / 10000);
        r[6] = static_cast<std::uint8_t>(lat_t / 100 % 100);
        r[7] = static_cast<std::uint8_t>(lat_t % 100);
        r[8] = static_cast<std::uint8_t>(alt / 10000);
        r[9] = static_cast<std::uint8_t>(alt / 100 % 100);
        r[10] = static_cast<std::uint8_t>(alt % 100);
        r[11] = static_cast<std::uint8_t>(6 + n % 5);    // satellites in view
        r[12] = static_cast<std::uint8_t>(20 + n % 30);  // temperature
    }
}

// The unit's memories as the options give them.
static bool load_state(sim_unit& u, std::string& error)
{
    std::memset(u.flash, 0xFF, sizeof u.flash);
    std::memset(u.eeprom, 0xFF, sizeof u.eeprom);
    if (!u.opt.flash_hex.empty() && !load_flash_hex(u, u.opt.flash_hex, error))
        return false;
    if (u.opt.i2c_file.empty()) {
        sim_builtin_flight(u.i2c);
    } else {
        std::string data;
        if (!read_file(u.opt.i2c_file, data)) {
            error = "cannot read " + u.opt.i2c_file;
            return false;
        }
        std::memset(u.i2c, 0xFF, sizeof u.i2c);
        std::memcpy(u.i2c, data.data(), std::min(data.size(), sizeof u.i2c));
    }
    return true;
}

bool sim_open(sim_unit& u, std::string& error)
{
    return load_state(u, error) && sim_pty_open(u, error);
}

// The unit's state at the start of serving, at `start`.
static void begin_serving(sim_unit& u, run_state& st, sim_clock::time_point start)
{
    st.power_at =
        u.opt.power_on_ms >= 0 ? start + std::chrono::milliseconds(u.opt.power_on_ms) : sim_clock::time_point::max();
    st.end_at = u.opt.run_ms >= 0 ? start + std::chrono::milliseconds(u.opt.run_ms) : sim_clock::time_point::max();
    if (u.opt.started) {
        st.m = mode::running;
        st.gps_started = u.opt.gps == gps_profile::none;
        st.chatter = u.opt.chatter_ms > 0;  // a GPS that talks from the start
        st.power_at = sim_clock::time_point::max();
        // A receiver starts its output after its delay, counted from the start.
        st.gps_start_at = start + std::chrono::milliseconds(u.opt.gps_delay_ms);
        st.next_burst_at = st.gps_start_at;
    }
}

enum class turn { ended, again, wait };

// One turn of the serve loop at the unit's clock: what is due is done.
// turn::again: more is due at once; turn::wait: nothing until `*next`
// (max: until a byte comes) or a byte from the host.
static turn serve_turn(sim_unit& u, run_state& st, sim_clock::time_point* next)
{
    auto now = now_of(u);
    if (now >= st.end_at)
        return turn::ended;
    release_held(u, st, now, false);
    if (u.power_requested.exchange(false) && st.m == mode::off)
        power_on(u, st);
    if (now >= st.power_at) {
        st.power_at = sim_clock::time_point::max();
        if (st.m == mode::off)
            power_on(u, st);
    }
    if (st.m != mode::off && !st.gps_started && now >= st.gps_start_at)
        st.gps_started = true;
    // What the host sent while the unit was sending, first: its answer
    // comes before the receiver's next item.
    while (!st.received.empty() && !u.hung_up) {
        auto [c, at] = st.received.front();
        st.received.pop_front();
        receive_byte(u, st, c, at);
    }
    if (u.hung_up)
        return turn::ended;
    bool relaying = st.m == mode::running && st.gps_started;
    if (relaying && u.opt.gps == gps_profile::none && st.chatter && now >= st.next_nmea_at) {
        relay(u, st, nmea_sentence(u, st.nmea_second++));
        st.next_nmea_at = now + std::chrono::milliseconds(u.opt.chatter_ms > 0 ? u.opt.chatter_ms : 1000);
    }
    if (relaying && u.opt.gps != gps_profile::none) {
        if (st.gps_items.empty() && now >= st.next_burst_at)
            start_burst(u, st);
        // One item at a time: a frame that came meanwhile is answered
        // after it, before the next.
        if (!st.gps_items.empty()) {
            collect_input(u, st);
            if (!st.received.empty())
                return turn::again;
            std::string item = std::move(st.gps_items.front());
            st.gps_items.pop_front();
            relay(u, st, item);
            return turn::again;
        }
    }
    // What came while the unit sent is answered now, not at the next timer.
    if (!st.received.empty())
        return turn::again;
    auto at = std::min(st.power_at, st.end_at);
    if (st.m != mode::off && !st.gps_started)
        at = std::min(at, st.gps_start_at);
    if (st.m == mode::running && st.gps_started && u.opt.gps != gps_profile::none)
        at = std::min(at, st.next_burst_at);
    if (st.m == mode::running && st.chatter)
        at = std::min(at, st.next_nmea_at);
    if (!st.held.empty())
        at = std::min(at, held_until(u, st));
    *next = at;
    return turn::wait;
}

void sim_start_run(sim_unit& u, sim_clock::time_point start)
{
    delete u.run;
    u.run = new run_state;
    begin_serving(u, *u.run, start);
}

sim_turn sim_serve_turn(sim_unit& u, sim_clock::time_point* next)
{
    switch (serve_turn(u, *u.run, next)) {
    case turn::ended: return sim_turn::ended;
    case turn::again: return sim_turn::again;
    case turn::wait: break;
    }
    return sim_turn::wait;
}

void sim_receive_byte(sim_unit& u, std::uint8_t c, sim_clock::time_point arrived)
{
    receive_byte(u, *u.run, c, arrived);
}

bool sim_begin_in_process(sim_unit& u, std::chrono::steady_clock::time_point start, std::string& error)
{
    if (!load_state(u, error))
        return false;
    u.in_process = true;
    u.clock = start;
    u.to_host.clear();
    sim_start_run(u, start);
    sim_run_until(u, start);
    return true;
}

void sim_run_until(sim_unit& u, std::chrono::steady_clock::time_point t)
{
    run_state& st = *u.run;
    while (!st.ended) {
        // Busy sending until its clock: what is due comes after that.
        if (u.clock > t) {
            st.next_at = u.clock;
            break;
        }
        sim_clock::time_point next{};
        turn r = serve_turn(u, st, &next);
        if (r == turn::ended) {
            st.ended = true;
            break;
        }
        // Sending moves the unit's clock on: the item that goes out at `t`
        // goes out whole, as a unit sends it.
        if (r == turn::again)
            continue;
        st.next_at = next;
        if (next > t)
            break;
        u.clock = std::max(u.clock, next);
    }
    if (st.ended)
        st.next_at = sim_clock::time_point::max();
    u.clock = std::max(u.clock, t);
}

std::chrono::steady_clock::time_point sim_next_event(const sim_unit& u)
{
    return u.run->next_at;
}

void sim_take_from_host(sim_unit& u, const std::uint8_t* bytes, int n)
{
    if (u.run->ended || u.hung_up)
        return;
    for (int i = 0; i < n; ++i)
        u.run->received.emplace_back(bytes[i], u.clock);
    u.run->next_at = u.clock;
}

sim_unit::~sim_unit()
{
    delete run;
}

void sim_end_in_process(sim_unit& u)
{
    delete u.run;
    u.run = nullptr;
    u.in_process = false;
}

bool sim_write_reports(const sim_unit& u, std::string& error)
{
    if (!u.opt.dump_flash.empty() && !write_file(u.opt.dump_flash, u.flash, sizeof u.flash, error))
        return false;
    if (!u.opt.dump_eeprom.empty() && !write_file(u.opt.dump_eeprom, u.eeprom, sizeof u.eeprom, error))
        return false;
    if (!u.opt.dump_i2c.empty() && !write_file(u.opt.dump_i2c, u.i2c, sizeof u.i2c, error))
        return false;
    if (!u.opt.frame_log.empty()) {
        std::string text;
        for (const auto& f : u.frames)
            text += f + "\n";
        if (!write_file(u.opt.frame_log, text.data(), text.size(), error))
            return false;
    }
    return true;
}

static bool parse_int(const char* s, int& v)
{
    char* end = nullptr;
    long x = std::strtol(s, &end, 0);
    if (end == s || *end)
        return false;
    v = static_cast<int>(x);
    return true;
}

static bool parse_pair(const char* s, int& a, int& b)
{
    const char* colon = std::strchr(s, ':');
    if (!colon)
        return false;
    std::string first(s, colon);
    return parse_int(first.c_str(), a) && parse_int(colon + 1, b);
}

// Two bytes in four hex digits, or two such pairs after a comma.
static bool parse_trailer(const char* s, reply_trailer& t)
{
    auto pair = [](const char* p, std::string& out) {
        out.clear();
        for (int i = 0; i < 4; i += 2) {
            int hi = hexval(p[i]), lo = hi < 0 ? -1 : hexval(p[i + 1]);
            if (lo < 0)
                return false;
            out += static_cast<char>(hi * 16 + lo);
        }
        return true;
    };
    size_t n = std::strlen(s);
    if (n != 4 && !(n == 9 && s[4] == ','))
        return false;
    if (!pair(s, t.first))
        return false;
    if (n == 4) {
        t.second.clear();
        return true;
    }
    return pair(s + 5, t.second);
}

// Every option, as getopt_long takes it: "--name value" or "--name=value".
static const option long_options[] = {
    {"adapter-latency-ms", required_argument, nullptr, 0},
    {"baud", required_argument, nullptr, 0},
    {"chatter-ms", required_argument, nullptr, 0},
    {"corrupt", required_argument, nullptr, 0},
    {"corrupt-check", required_argument, nullptr, 0},
    {"corrupt-i2c", required_argument, nullptr, 0},
    {"delay", required_argument, nullptr, 0},
    {"describe-gps", no_argument, nullptr, 0},
    {"describe-periods", required_argument, nullptr, 0},
    {"dump-eeprom", required_argument, nullptr, 0},
    {"dump-flash", required_argument, nullptr, 0},
    {"dump-i2c", required_argument, nullptr, 0},
    {"flash-hex", required_argument, nullptr, 0},
    {"frame-log", required_argument, nullptr, 0},
    {"gps", required_argument, nullptr, 0},
    {"gps-delay-ms", required_argument, nullptr, 0},
    {"hangup-after", required_argument, nullptr, 0},
    {"i2c", required_argument, nullptr, 0},
    {"model", required_argument, nullptr, 0},
    {"mem-trailer", required_argument, nullptr, 0},
    {"model-reply", required_argument, nullptr, 0},
    {"nak", required_argument, nullptr, 0},
    {"no-checksums", no_argument, nullptr, 0},
    {"noise", required_argument, nullptr, 0},
    {"not-ok", required_argument, nullptr, 0},
    {"page-write-ms", required_argument, nullptr, 0},
    {"power-on-first-byte", no_argument, nullptr, 0},
    {"power-on-ms", required_argument, nullptr, 0},
    {"reply-after-broken-start", required_argument, nullptr, 0},
    {"reply-after-stray", required_argument, nullptr, 0},
    {"reply-inside", required_argument, nullptr, 0},
    {"reply-lookalike", required_argument, nullptr, 0},
    {"reply-run-on", required_argument, nullptr, 0},
    {"run-ms", required_argument, nullptr, 0},
    {"started", no_argument, nullptr, 0},
    {"stray", required_argument, nullptr, 0},
    {"text-trailer", required_argument, nullptr, 0},
    {"version", required_argument, nullptr, 0},
    {"version-reply", required_argument, nullptr, 0},
    {"write-reply", required_argument, nullptr, 0},
    {"wrong-check", required_argument, nullptr, 0},
    {nullptr, 0, nullptr, 0},
};

bool sim_parse_options(int argc, char** argv, sim_options& opt, std::string& error)
{
    // Reset for a second parse in one process; ':' first: a missing value is
    // told apart from an unknown option.
    optind = 0;
    opterr = 0;
    int index = -1;
    for (int c; (c = getopt_long(argc, argv, ":", long_options, &index)) != -1; index = -1) {
        if (c == ':' || c == '?') {
            std::string given = optind > 0 && optind <= argc ? argv[optind - 1] : "";
            bool flag_with_value = false;
            for (const option* l = long_options; l->name; ++l)
                flag_with_value = flag_with_value ||
                                  (l->has_arg == no_argument && given.rfind(std::string("--") + l->name + "=", 0) == 0);
            error = c == ':'          ? given + " needs a value"
                    : flag_with_value ? given.substr(0, given.find('=')) + " takes no value"
                                      : "unknown option " + given;
            return false;
        }
        std::string o = std::string("--") + long_options[index].name;
        const char* arg = optarg;
        auto value = [&]() -> const char* { return arg; };
        auto number = [&](int& v) {
            const char* s = value();
            if (!s)
                return false;
            if (!parse_int(s, v)) {
                error = o + ": not a number: " + s;
                return false;
            }
            return true;
        };
        int n = 0;
        if (o == "--version") {
            if (!number(opt.version))
                return false;
        } else if (o == "--model") {
            if (!number(opt.model))
                return false;
        } else if (o == "--power-on-ms") {
            if (!number(opt.power_on_ms))
                return false;
        } else if (o == "--power-on-first-byte")
            opt.power_on_first_byte = true;
        else if (o == "--started")
            opt.started = true;
        else if (o == "--gps-delay-ms") {
            if (!number(opt.gps_delay_ms))
                return false;
        } else if (o == "--not-ok") {
            if (!number(opt.not_ok_queries))
                return false;
        } else if (o == "--chatter-ms") {
            if (!number(opt.chatter_ms))
                return false;
        } else if (o == "--run-ms") {
            if (!number(opt.run_ms))
                return false;
        } else if (o == "--baud") {
            if (!number(n))
                return false;
            opt.baud = static_cast<unsigned>(n);
        } else if (o == "--page-write-ms") {
            if (!number(opt.page_write_ms))
                return false;
        } else if (o == "--adapter-latency-ms") {
            if (!number(opt.adapter_latency_ms))
                return false;
        } else if (o == "--noise") {
            if (!number(opt.noise))
                return false;
        } else if (o == "--corrupt-i2c") {
            if (!number(opt.corrupt_i2c))
                return false;
        } else if (o == "--corrupt-check") {
            if (!number(opt.corrupt_check))
                return false;
        } else if (o == "--hangup-after") {
            if (!number(opt.hangup_after))
                return false;
        } else if (o == "--flash-hex") {
            const char* s = value();
            if (!s)
                return false;
            opt.flash_hex = s;
        } else if (o == "--i2c") {
            const char* s = value();
            if (!s)
                return false;
            opt.i2c_file = s;
        } else if (o == "--dump-flash") {
            const char* s = value();
            if (!s)
                return false;
            opt.dump_flash = s;
        } else if (o == "--dump-eeprom") {
            const char* s = value();
            if (!s)
                return false;
            opt.dump_eeprom = s;
        } else if (o == "--dump-i2c") {
            const char* s = value();
            if (!s)
                return false;
            opt.dump_i2c = s;
        } else if (o == "--frame-log") {
            const char* s = value();
            if (!s)
                return false;
            opt.frame_log = s;
        } else if (o == "--version-reply") {
            const char* s = value();
            if (!s)
                return false;
            opt.version_reply = s;
            opt.has_version_reply = true;
        } else if (o == "--model-reply") {
            const char* s = value();
            if (!s)
                return false;
            opt.model_reply = s;
            opt.has_model_reply = true;
        } else if (o == "--nak") {
            const char* s = value();
            if (!s)
                return false;
            int nth = 0;
            if (std::strlen(s) < 3 || s[1] != ':' || !parse_int(s + 2, nth)) {
                error = "--nak takes KIND:N, such as W:3";
                return false;
            }
            opt.naks.emplace_back(s[0], nth);
        } else if (o == "--delay") {
            const char* s = value();
            if (!s)
                return false;
            int ms = 0;
            if (std::strlen(s) < 3 || s[1] != ':' || !parse_int(s + 2, ms)) {
                error = "--delay takes KIND:MS, such as J:1500";
                return false;
            }
            opt.delays.emplace_back(s[0], ms);
        } else if (o == "--gps") {
            const char* s = value();
            if (!s)
                return false;
            if (!sim_gps_profile(s, &opt.gps)) {
                error = std::string("--gps takes cycle, 5hz, 10hz, nonstop, 0.5hz, lengths or binary, not ") + s;
                return false;
            }
        } else if (o == "--wrong-check") {
            if (!number(opt.wrong_check_every))
                return false;
        } else if (o == "--no-checksums") {
            opt.no_checksums = true;
        } else if (o == "--stray") {
            if (!number(opt.stray_every))
                return false;
        } else if (o == "--mem-trailer" || o == "--write-reply" || o == "--text-trailer") {
            const char* s = value();
            if (!s)
                return false;
            reply_trailer& t = o == "--mem-trailer"   ? opt.mem_trailer
                               : o == "--write-reply" ? opt.write_reply
                                                      : opt.text_trailer;
            if (!parse_trailer(s, t)) {
                error = o + " takes HEX4 or HEX4,HEX4, such as 4b0a or 4b0a,0d0a";
                return false;
            }
        } else if (o == "--describe-gps") {
            opt.describe_gps = true;
        } else if (o == "--describe-periods") {
            if (!number(opt.describe_periods))
                return false;
        } else if (o == "--reply-after-stray" || o == "--reply-after-broken-start") {
            const char* s = value();
            if (!s)
                return false;
            misreply_rule rule{o == "--reply-after-stray" ? misreply::after_stray : misreply::after_broken_start, s[0],
                               0};
            bool ok = std::strlen(s) == 1 || (std::strlen(s) > 2 && s[1] == ':' && parse_int(s + 2, rule.nth));
            if (!ok || rule.nth < 0) {
                error = o + " takes KIND or KIND:N, such as J or J:3 (N 0: every one)";
                return false;
            }
            opt.misreplies.push_back(rule);
        } else if (o == "--reply-inside" || o == "--reply-run-on" || o == "--reply-lookalike") {
            const char* s = value();
            if (!s)
                return false;
            misreply_rule rule{o == "--reply-inside" ? misreply::inside : misreply::run_on, s[0], 0};
            std::string rest = std::strlen(s) > 2 && s[1] == ':' ? s + 2 : "";
            bool ok = !rest.empty();
            if (o == "--reply-lookalike") {
                size_t colon = rest.find(':');
                std::string start = colon == std::string::npos ? "" : rest.substr(colon + 1);
                rule.how = start == "$" ? misreply::lookalike_sentence : misreply::lookalike_packet;
                ok = ok && (start == "$" || start == "b5");
                rest = rest.substr(0, colon);
            }
            if (!ok || !parse_int(rest.c_str(), rule.nth) || rule.nth < 0) {
                error = o + (o == "--reply-lookalike" ? " takes KIND:N:$ or KIND:N:b5, such as J:3:$"
                                                      : " takes KIND:N, such as J:3 (N 0: every one)");
                return false;
            }
            opt.misreplies.push_back(rule);
        } else if (o == "--corrupt") {
            const char* s = value();
            if (!s)
                return false;
            if (!parse_pair(s, opt.corrupt_page, opt.corrupt_index)) {
                error = "--corrupt takes PAGE:INDEX, such as 3:5";
                return false;
            }
        }
    }
    if (optind < argc) {
        error = std::string("unknown option ") + argv[optind];
        return false;
    }
    return true;
}
