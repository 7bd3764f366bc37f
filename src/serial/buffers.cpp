// SPDX-License-Identifier: GPL-2.0-or-later
#include "serial/buffers.h"

// Storage for the shared frame, reply and text buffers, zeroed at start.
char cmdstr[80];
char respstr[100];
char retstr[100];
