// SPDX-License-Identifier: GPL-2.0-or-later
// The device check before an update: B reads the unit's version and model and
// compares them with the file's; C brings the unit straight into its loader.
#pragma once

#include "image/hex_loader.h"
#include "protocol/link.h"

/// The B command, against the version and model of `image`.
/// outcome::refused, after its message and "Exiting program" where the
/// program has always printed it, when the models differ, the firmware is
/// incompatible or the unit's replies hold no version or model: the program
/// must end, nothing more is sent. Any other failure is the exchange's own
/// (lost, write failed).
outcome check_device(unit_link& link, const firmware_image& image);

/// The C command.
outcome enter_loader(unit_link& link);
