// SPDX-License-Identifier: GPL-2.0-or-later
#include "protocol/queries.h"

#include "protocol/frames.h"
#include "protocol/port_wait.h"
#include "protocol/receive.h"

outcome query_line(unit_link& link, char command, const char* what, const char** text)
{
    // Position sentences still in the buffer would be read as the reply and
    // push every later reply one line out of step.
    drain_stale_input(link);
    if (outcome o = send_byte_command(link, command); o != outcome::done)
        return o;
    bool ended = false;
    if (!get_line(link, link.respstr, &ended))
        return report_lost_reply(link, what);
    *text = ended ? reply_text(link.respstr) : nullptr;
    return outcome::done;
}

outcome wait_for_status(unit_link& link)
{
    name_sifting_wait(link, "the unit's status reply", no_answer_advice, "status replies that do not say OK",
                      "the unit does not answer, or its GPS is not ready yet: wait, or switch the unit off and on "
                      "again. Ctrl-C stops.");
    const char* text = nullptr;
    do {
        if (outcome o = query_line(link, frame_status_query, "status reply", &text); o != outcome::done)
            return o;
    } while (!(text && text[0] == 'O' && text[1] == 'K'));
    return outcome::done;
}
