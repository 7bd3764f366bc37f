#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-or-later
# Checks the manual pages: both render without a single groff warning, and each
# documents, as an entry of its own, every command of the prompt and every
# switch or option its program accepts. The commands and options are taken
# from the programs' own --help, so a new one without a page entry fails here;
# the synopsis of torvanel's help, page and README agree.
# Usage: tools/man-check.sh [BUILD_DIR]   (default build)
set -euo pipefail
set -f # a command letter such as ? or * is no file name pattern
cd "$(dirname "$0")/.."
tools/deps.sh groff-base
build=${1:-build}
export LC_ALL=C
failed=0

for page in man/torvanel.1 man/marlisk-sim.1; do
    warnings=$(groff -man -ww -z "$page" 2>&1)
    if [ -n "$warnings" ]; then
        echo "$page: groff warns:"
        echo "$warnings"
        failed=1
    fi
    if command -v mandoc >/dev/null && ! mandoc -T lint -W warning "$page"; then
        failed=1
    fi
done

# The words of the entry tags (.TP) of one section of a rendered page. A tag
# is indented by seven columns; its body follows at column 15, on the tag's own
# line when the tag is short, else on the next line. Running text of the
# section, also indented by seven, is neither.
tags() {
    groff -man -Tascii -P-cbou "$1" 2>/dev/null | awk -v s="$2" '
        /^[^ ]/ { on = ($0 == s) }
        on { line[++n] = $0 }
        END {
            for (i = 1; i <= n; i++) {
                if (line[i] !~ /^       [^ ]/)
                    continue
                if (substr(line[i], 8, 7) ~ /^[^ ].* $/ && substr(line[i], 15, 1) != " ")
                    tag = substr(line[i], 8, 7)
                else if (line[i + 1] ~ /^              [^ ]/)
                    tag = substr(line[i], 8)
                else
                    continue
                gsub(/,/, " ", tag)
                print tag
            }
        }' | tr -s ' ' '\n'
}

# check PAGE SECTION ITEM...: each ITEM is the first word of a tag of SECTION.
check() {
    local page=$1 section=$2 have
    shift 2
    have=$(tags "$page" "$section")
    for item in $(printf '%s\n' "$@" | sort -u); do
        if ! grep -qxF -- "$item" <<<"$have"; then
            echo "$page: $section has no entry for $item"
            failed=1
        fi
    done
}

help=$("$build/torvanel" --help)
# The help's own lines: "  -v ...", "  -h, --help ...".
help_switches=$(grep -E '^  -' <<<"$help" | grep -oE -- '(^  |, )--?[a-z][a-z-]*' | sed 's/^[ ,]*//')
# The commands as the command table gives them to the help: the letter that
# begins each entry under "Commands at the prompt", "  I addr val  write ...".
table_commands=$(awk '/^Commands at the prompt/ { on = 1; next }
    on && /^$/ { exit }
    on && /^  [^ ]/ { print substr($0, 3, 1) }' <<<"$help")
[ -n "$table_commands" ] || { echo "torvanel --help lists no command"; failed=1; }
# shellcheck disable=SC2086 # one word each
check man/torvanel.1 OPTIONS -v -ee --help -h --version $help_switches
# shellcheck disable=SC2086
check man/torvanel.1 COMMANDS $table_commands

# The synopsis, line for line: the help's first lines up to a blank one
# ("Usage: " taken off), the page's SYNOPSIS (its placeholders in lower case)
# and the code block under the README's "## Usage".
synopsis() { sed -E 's/^ +//; s/ +/ /g'; }
help_synopsis=$(awk 'NR == 1 { sub(/^Usage: /, "") } /^$/ { exit } { print }' <<<"$help" | synopsis)
page_synopsis=$(groff -man -Tascii -P-cbou man/torvanel.1 2>/dev/null | awk '
    /^[^ ]/ { on = ($0 == "SYNOPSIS"); next }
    on && /^$/ { exit }
    on { print }' | synopsis)
readme_synopsis=$(awk '/^## Usage$/ { on = 1; next }
    on && /^```$/ { if (inside) exit; inside = 1; next }
    inside { print }' README.md | synopsis)
if [ -z "$help_synopsis" ] || [ "${page_synopsis,,}" != "${help_synopsis,,}" ]; then
    printf 'man/torvanel.1: SYNOPSIS is
%s
where torvanel --help begins with
%s
' "$page_synopsis" "$help_synopsis"
    failed=1
fi
if [ "$readme_synopsis" != "$help_synopsis" ]; then
    printf 'README.md: Usage is
%s
where torvanel --help begins with
%s
' "$readme_synopsis" "$help_synopsis"
    failed=1
fi
check man/torvanel.1 ENVIRONMENT TORVANEL_STALL_SECONDS

sim_options=$("$build/marlisk-sim" --help | grep -oE -- '--[a-z0-9][a-z0-9-]*' | sort -u)
[ -n "$sim_options" ] || { echo "marlisk-sim --help lists no option"; failed=1; }
# shellcheck disable=SC2086
check man/marlisk-sim.1 OPTIONS --help -h $sim_options

[ $failed -eq 0 ] || exit 1
echo "manual pages: rendered without warnings, every command and option documented, one synopsis"
