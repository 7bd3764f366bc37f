// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once

/// Prints the radio of a hardware model, " (2-meter amplified adf7012)\n" and
/// the like, completing the caller's line; nothing for an unknown model.
void print_model_name(int model);
