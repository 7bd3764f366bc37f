// SPDX-License-Identifier: GPL-2.0-or-later
// The program's command line, as its usage texts show it.
#pragma once

/// The command line of a run, as the usage line after a usage text and the
/// first line of the help give it; the manual page's synopsis and the
/// README's usage begin with it (tools/man-check.sh).
constexpr char usage_synopsis[] = "torvanel PORT FILE.hex [-v | -ee]";
