// SPDX-License-Identifier: GPL-2.0-or-later
#include "protocol/exchanges.h"

#include <cstdio>

// clang-format off
const exchange exchanges[] = {
    // loader_request
    {frame_loader_request, 1, reply_form::ack, false, "loader request B", "the loader's acknowledgement", nullptr,
     nullptr},
    // loader_entry
    {frame_loader_request, 1, reply_form::ack_reply, false, "loader request B", "the loader's acknowledgement",
     nullptr, "the loader's acknowledgement"},
    // status_query
    {frame_status_query, 1, reply_form::line, false, "status query ?", "the unit's status reply", "status reply",
     "the unit's status reply"},
    // version_query
    {frame_version_query, 1, reply_form::line, true, "version query V", "the unit's version reply", "version reply",
     "the unit's version reply"},
    // model_query
    {frame_model_query, 1, reply_form::line, true, "model query M", "the unit's model reply", "model reply",
     "the unit's model reply"},
    // text_query
    {frame_text_query, 1, reply_form::text, false, "text query T", "the unit's text reply", "text reply",
     "the unit's text reply"},
    // restart
    {frame_restart, 1, reply_form::none, false, "restart command 0", nullptr, nullptr, nullptr},
    // code_page
    {frame_code_page, page_frame_length, reply_form::ack, false, "W frame of code page %02X",
     "the acknowledgement of code page %02X", nullptr, nullptr},
    // eeprom_page
    {frame_eeprom_page, page_frame_length, reply_form::ack, false, "X frame of eeprom page %02X",
     "the acknowledgement of eeprom page %02X", nullptr, nullptr},
    // page_read
    {frame_page_read, 4, reply_form::page, false, "R frame of page %02X", "the read-back of code page %02X", nullptr,
     nullptr},
    // first_page_write
    {frame_code_page, page_frame_length, reply_form::ack_reply, false, "W frame of the first flash page",
     "the acknowledgement of the first flash page", nullptr, "the acknowledgement of the first flash page"},
    // mem_write
    {frame_mem_write, 4, reply_form::mem_write, false, "I frame for I2C memory at %x", "the unit's I2C memory reply",
     "reply for I2C memory at %x", "the reply for I2C memory at %x"},
    // mem_read
    {frame_mem_read, 3, reply_form::mem_read, false, "J frame for I2C memory at %x", "the unit's I2C memory reply",
     "reply for I2C memory at %x", "the reply for I2C memory at %x"},
};
// clang-format on

static_assert(sizeof exchanges / sizeof exchanges[0] == static_cast<int>(exchange_kind::mem_read) + 1,
              "one row for each exchange_kind, in its order");

const exchange* byte_exchange(char frame_byte)
{
    for (const exchange& e : exchanges)
        if (e.frame_length == 1 && e.frame_byte == frame_byte)
            return &e;
    return nullptr;
}

exchange_text exchange_named(const char* format, int number)
{
    exchange_text t;
    std::snprintf(t.text, sizeof t.text, format, number);
    return t;
}
