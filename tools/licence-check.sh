#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-or-later
# Checks that every source file in git (C++, Python, shell, CMake) names its
# licence in one of its first two lines, in its language's comment form:
#   // SPDX-License-Identifier: GPL-2.0-or-later     (C++)
#   # SPDX-License-Identifier: GPL-2.0-or-later      (Python, shell, CMake)
# A shell or Python file is one named *.sh or *.py, or an executable one that
# starts with a #! line for either.
set -euo pipefail
cd "$(dirname "$0")/.."
spdx="SPDX-License-Identifier: GPL-2.0-or-later"
failed=0
count=0

while read -r mode path; do
    case $path in
    *.cpp | *.h) comment="//" ;;
    *.py | *.sh | *.cmake | CMakeLists.txt | */CMakeLists.txt) comment="#" ;;
    *)
        if [ "$mode" != 100755 ] || ! head -n 1 "$path" | grep -qE '^#!.*(sh|bash|python3?)( |$)'; then
            continue
        fi
        comment="#"
        ;;
    esac
    count=$((count + 1))
    if ! head -n 2 "$path" | grep -qxF "$comment $spdx"; then
        echo "$path: no '$comment $spdx' in its first two lines"
        failed=1
    fi
done < <(git ls-files -s | awk '{ print $1, $4 }')

[ $failed -eq 0 ] || exit 1
echo "licences: all $count source files carry $spdx"
