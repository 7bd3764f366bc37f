// SPDX-License-Identifier: GPL-2.0-or-later
// The program's shared buffers.
#pragma once

/// Every frame sent to the unit, built from its first byte; the I2C memory
/// replies are read into it too. The word typed at the prompt is kept apart.
extern char cmdstr[80];
/// Reply lines, acknowledgement replies and page replies.
extern char respstr[100];
/// The 40-character text of the text query; all zeros at start.
extern char retstr[100];
