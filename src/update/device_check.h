// SPDX-License-Identifier: GPL-2.0-or-later
// The device check before an update: B reads the unit's version and model and
// compares them with the file's; C brings the unit straight into its loader.
#pragma once

/// Sends the status query until a reply line begins with "OK". Returns false,
/// after a message, when a read fails (the port is then closed).
bool wait_for_status();

/// The B command. Ends the program with status 1 when the models differ, the
/// firmware is incompatible or the unit's model reply holds no model.
void check_device();

/// The C command.
void enter_loader();
