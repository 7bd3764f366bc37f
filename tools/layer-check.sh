#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-or-later
# Includes between the folders of src/ go only downward, with no exception:
#   console -> service, update -> protocol -> serial, image -> base
# Folders of one rank (service and update; serial and image) include none of
# each other. Prints each include that breaks the order and fails.
set -euo pipefail
cd "$(dirname "$0")/.."
rank() {
    case "$1" in
    base) echo 0 ;;
    serial | image) echo 1 ;;
    protocol) echo 2 ;;
    update | service) echo 3 ;;
    console) echo 4 ;;
    *) echo "" ;;
    esac
}
bad=0
while IFS= read -r file; do
    from=$(echo "$file" | cut -d/ -f2)
    while IFS= read -r to; do
        [ "$to" = "$from" ] && continue
        folder=${to%%/*}
        if [ -z "$(rank "$from")" ] || [ -z "$(rank "$folder")" ] || [ "$(rank "$folder")" -ge "$(rank "$from")" ]; then
            echo "$file includes $to: an include that does not go down"
            bad=1
        fi
    done < <(sed -n 's/^#include "\([a-z_]*\/[a-z_.]*\)".*/\1/p' "$file" | grep -v "^$from/" || true)
done < <(git ls-files 'src/*.cpp' 'src/*.h')
[ $bad -eq 0 ] && echo "layers: every include of src/ goes down"
exit $bad
