// SPDX-License-Identifier: GPL-2.0-or-later
#include "protocol/queries.h"

#include "protocol/frames.h"
#include "protocol/port_wait.h"
#include "protocol/receive.h"

#include <cstdio>
#include <cstring>

outcome query_line(unit_link& link, exchange_kind kind, const char** text)
{
    const exchange& e = exchange_of(kind);
    taken_reply reply;
    outcome o = ask_byte_command(link, kind, &reply);
    if (o == outcome::reply_lost)
        return report_lost_reply(link, e.lost_name);
    if (o == outcome::doubtful)
        return report_talking_line(link, e.hidden_name);
    if (o != outcome::done)
        return o;
    // The text before the line end; a line that reached the limit of 65
    // bytes without its end keeps its first 63, and holds no reply.
    int n = reply.length;
    bool ended = n >= 2 && reply.bytes[n - 2] == '\n' && reply.bytes[n - 1] == '\r';
    int kept = n - 2;
    std::memcpy(link.respstr, reply.bytes, static_cast<size_t>(kept));
    link.respstr[kept] = 0;
    *text = ended ? link.respstr : nullptr;
    return outcome::done;
}

outcome wait_for_status(unit_link& link)
{
    name_query_wait(link, exchange_of(exchange_kind::status_query).awaited, no_answer_advice,
                    "status replies that do not say OK",
                    "the unit does not answer, or its GPS is not ready yet: wait, or switch the unit off and on "
                    "again. Ctrl-C stops.");
    const char* text = nullptr;
    for (;;) {
        if (outcome o = query_line(link, exchange_kind::status_query, &text); o != outcome::done)
            return o;
        if (text && text[0] == 'O' && text[1] == 'K')
            return outcome::done;
        note_other_reply(link);
    }
}
