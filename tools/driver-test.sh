#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-or-later
# The program on the real Linux serial drivers: boots a small Linux guest with
# QEMU (Debian's kernel, a busybox initramfs made here) and runs a statically
# linked torvanel inside it against marlisk-sim on this machine, over an
# emulated 16550A (the guest's ttyS1, the kernel's 8250 driver) and QEMU's
# emulated FTDI adapter (ttyUSB0, ftdi_sio). Each scenario is a boot of its own;
# the guest's ttyS0 carries its console, where the scenario reports lines
# beginning "@@ ". At the end a table of the paced figures.
#
# Usage: tools/driver-test.sh [BUILD_DIR]   (default build: its marlisk-sim and
#        torvanel serve the unit and the reference runs)
#        tools/driver-test.sh --why-not     prints why this machine cannot run
#                                           it, nothing when it can
# DRIVER_SCENARIOS="update@ttyS1 ..." runs only those scenarios.
set -euo pipefail
cd "$(dirname "$0")/.."

why_not() {
    if [ "$(uname -m)" != x86_64 ]; then
        echo "the guest is an x86-64 Debian kernel and this machine is $(uname -m)"
    elif ! command -v apt-get >/dev/null; then
        echo "no apt-get here to install QEMU and Debian's kernel"
    elif [ "$(id -u)" -ne 0 ] && ! sudo -n true 2>/dev/null; then
        echo "installing QEMU and Debian's kernel needs root or sudo without a password"
    fi
}
if [ "${1:-}" = --why-not ]; then
    why_not
    exit 0
fi
reason=$(why_not)
[ -z "$reason" ] || { echo "driver test: $reason"; exit 1; }

tools/deps.sh qemu-system-x86 busybox-static kmod cpio python3 g++ cmake make
build=$(cd "${1:-build}" 2>/dev/null && pwd) || { echo "driver test: no build folder ${1:-build}"; exit 1; }
cmake --build "$build" -j4 --target torvanel marlisk-sim >/dev/null
sim_bin=$build/marlisk-sim
host_torvanel=$build/torvanel

limit=480  # seconds for the whole run, from its start: installs, builds and boots included
work=$(mktemp -d)
pids=()
stop_all() {
    local p
    for p in "${pids[@]}"; do
        kill "$p" 2>/dev/null || true
        wait "$p" 2>/dev/null || true
    done
    pids=()
}
trap 'stop_all; rm -rf "$work"' EXIT
trap 'exit 130' INT TERM

# ---- The guest ----

# Debian's kernel is unpacked here, not installed: the machine's own boot
# entries stay as they are.
kpkg() { apt-cache depends linux-image-amd64 2>/dev/null | awk '$1 == "Depends:" && $2 ~ /^linux-image-/ { print $2; exit }'; }
pkg=$(kpkg)
[ -n "$pkg" ] || { apt-get update -qq >/dev/null 2>&1 || true; pkg=$(kpkg); }
[ -n "$pkg" ] || { echo "driver test: apt knows no linux-image-amd64"; exit 1; }
kver=${pkg#linux-image-}
kroot=$work/kernel
mkdir -p "$kroot"
(cd "$work" && apt-get download -qq "$pkg" >/dev/null 2>&1) ||
    { apt-get update -qq >/dev/null 2>&1 || true; (cd "$work" && apt-get download -qq "$pkg" >/dev/null); }
dpkg-deb -x "$work/${pkg}"_*.deb "$kroot"
depmod -b "$kroot" "$kver"
kernel=$kroot/boot/vmlinuz-$kver
[ -r "$kernel" ] || { echo "driver test: no readable $kernel in $pkg"; exit 1; }

cmake -S . -B "$work/static" -DCMAKE_BUILD_TYPE=Release -DTORVANEL_TESTS=OFF -DTORVANEL_WERROR=ON \
    -DCMAKE_EXE_LINKER_FLAGS=-static >/dev/null
# The linker warns that getgrgid needs glibc's shared libraries at run time:
# without them the guest finds no group names, which its scenarios never print.
cmake --build "$work/static" -j4 --target torvanel >"$work/static.log" 2>&1 ||
    { cat "$work/static.log"; exit 1; }
g++ -std=c++20 -O2 -Wall -Wextra -Wshadow -Werror -static -o "$work/driver_guest_helper" tools/driver_guest_helper.cpp

initfs=$work/initfs
mkdir -p "$initfs"/{bin,dev,proc,sys,run,modules}
cp /bin/busybox "$initfs/bin/busybox"
cp "$work/static/torvanel" "$initfs/torvanel"
cp "$work/driver_guest_helper" "$initfs/bin/"
cp examples/sample.hex "$initfs/sample.hex"
python3 -c "import sys; sys.path.insert(0, 'bench'); from common import full_image; full_image(sys.argv[1])" \
    "$initfs/full.hex"
# The USB modules and everything they depend on, in the order they load.
modprobe -d "$kroot" -S "$kver" --show-depends -a ftdi_sio xhci_pci | awk '$1 == "insmod" && !seen[$2]++ { print $2 }' |
    while read -r ko; do
        name=$(basename "$ko")
        case $ko in
        *.xz) xz -dc "$ko" >"$initfs/modules/${name%.xz}"; name=${name%.xz} ;;
        *.zst) zstd -qdc "$ko" >"$initfs/modules/${name%.zst}"; name=${name%.zst} ;;
        *) cp "$ko" "$initfs/modules/" ;;
        esac
        echo "$name" >>"$initfs/modules/order"
    done
grep -q '^ftdi_sio.ko$' "$initfs/modules/order" || { echo "driver test: ftdi_sio not found for $kver"; exit 1; }

cat >"$initfs/init" <<'EOF'
#!/bin/busybox sh
# One scenario, named on the kernel's command line (dt.scenario, dt.port,
# dt.trigger, dt.user), then power off. Lines for the host begin "@@ ".
/bin/busybox --install -s /bin
export PATH=/bin
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t devtmpfs devtmpfs /dev
scenario="" port="" trigger="" user=""
for kv in $(cat /proc/cmdline); do
    case $kv in
    dt.scenario=*) scenario=${kv#*=} ;;
    dt.port=*) port=${kv#*=} ;;
    dt.trigger=*) trigger=${kv#*=} ;;
    dt.user=*) user=${kv#*=} ;;
    esac
done
PORT=/dev/$port
say() { echo "@@ $*"; }
timer=/sys/bus/usb-serial/devices/ttyUSB0/latency_timer

if [ "$port" = ttyUSB0 ]; then
    for m in $(cat /modules/order); do insmod /modules/$m || say "insmod $m failed"; done
    driver_guest_helper wait /dev/ttyUSB0 30000 || say "no ttyUSB0"
    # The emulated adapter starts at 0 ms; a real one holds 16.
    echo 16 >$timer
fi
rx_trigger=/sys/class/tty/$port/rx_trig_bytes
[ -z "$trigger" ] || echo "$trigger" >$rx_trigger
# As an ordinary user, who may use the port and not write the trigger.
as_user=""
if [ -n "$user" ]; then
    chmod 666 $PORT
    as_user="driver_guest_helper as 1000 1000"
fi

# The UART's receive trigger.
trigger_state() { if [ -e $rx_trigger ]; then say "rx-trigger $1 $(cat $rx_trigger)"; fi; }
# The driver's low-latency flag, on the adapter its latency timer, and the trigger.
state() {
    say "low-latency $1 $(driver_guest_helper low-latency $PORT)"
    if [ "$port" = ttyUSB0 ]; then say "latency-timer $1 $(cat $timer)"; fi
    trigger_state "$1"
}

# run TYPED ARG...: torvanel on PORT with TYPED as its input. Its output is
# shown line by line and sent whole, in base64, at the end; while it waits for
# power the state is read and the host asked to power the unit. In the
# interrupt scenario the first GPS sentence shown gets the state read and a
# Ctrl-C; in the paced ones the first prompt gets the trigger read, and
# nothing more, to leave the timed run alone.
run() {
    typed=$1
    shift
    {
        printf "$typed" | driver_guest_helper time /run/elapsed $as_user /torvanel $PORT "$@" 2>&1
        echo $? >/run/status
    } | tee /run/out | while IFS= read -r line; do
        echo "| $line"
        case $line in
        *"apply power"*) state during; say power ;;
        *'$GP'*) if [ "$scenario" = interrupt ]; then state during; kill -INT $(pidof torvanel); fi ;;
        *"Torvanel> "*)
            case $scenario in paced-*) [ -n "$read_during" ] || trigger_state during; read_during=1 ;; esac
            ;;
        esac
    done
    say "status $(cat /run/status)"
    say "elapsed $(cat /run/elapsed)"
    say out-begin
    base64 /run/out
    say out-end
}

case $scenario in
update) state before; run 'B\nF\n' /sample.hex; state after ;;
update-ee) run 'F\n' /sample.hex -ee ;;
service) run 'I 10 5A\nJ 10\n+\n1\n' /sample.hex ;;
crtscts)
    stty -F $PORT crtscts
    run 'J 10\n' /sample.hex
    say stty-begin
    stty -a -F $PORT 2>/dev/null  # busybox puts an error of its own among the lines
    say stty-end
    ;;
interrupt) state before; say power; run 'M\n' /sample.hex; state after ;;
no-uart) say "type $(cat /sys/class/tty/$port/type)"; run '' /sample.hex ;;
paced-F) trigger_state before; run 'F\n' /full.hex -ee; trigger_state after ;;
paced-plus) trigger_state before; run '+\n' /sample.hex; trigger_state after ;;
*) say "no scenario $scenario" ;;
esac
say end
poweroff -f
EOF
chmod +x "$initfs/init"
(cd "$initfs" && find . | cpio -o -H newc --quiet | gzip -1 >"$work/initrd.gz")

accel=tcg
# A /dev/kvm without kvm_intel or kvm_amd can be a software hypervisor on
# which a stock kernel never finishes booting.
if grep -qsE '^(kvm_intel|kvm_amd) ' /proc/modules && [ -w /dev/kvm ]; then accel=kvm; fi

# ---- One boot ----

fail() {
    local dir=$1
    shift
    echo "FAIL $(basename "$dir"): $*"
    echo "   the guest console's last lines:"
    awk '/^@@ out-begin/ { skip = 1 } !skip { print "   " $0 } /^@@ out-end/ { skip = 0 }' "$dir/console.log" |
        tail -n 25
}

# boot DIR NAME PORT SECONDS [dt.trigger=N] -- SIM_OPTION...: one scenario.
# For ttyS2 (no UART behind it) no unit is served. Leaves in DIR console.log,
# out (torvanel's output), frames.log, flash.bin, eeprom.bin.
boot() {
    local dir=$1 name=$2 port=$3 seconds=$4
    shift 4
    local extra=""
    while [ "$1" != -- ]; do
        extra="$extra $1"
        shift
    done
    shift
    mkdir -p "$dir"
    local devices=() spid="" pty=""
    if [ "$port" = ttyS2 ]; then
        devices=(-chardev "null,id=unit" -device "isa-serial,chardev=unit")
    else
        mkfifo "$dir/sim.fifo"
        "$sim_bin" --baud 9600 --frame-log "$dir/frames.log" --dump-flash "$dir/flash.bin" \
            --dump-eeprom "$dir/eeprom.bin" "$@" >"$dir/sim.fifo" &
        spid=$!
        pids+=("$spid")
        exec {sim_out}<"$dir/sim.fifo"
        read -r -t 10 -u "$sim_out" _ pty || true
        [ -n "$pty" ] || { fail "$dir" "marlisk-sim gave no port"; stop_all; return 1; }
        if [ "$port" = ttyS1 ]; then
            devices=(-chardev "serial,id=unit,path=$pty" -device "isa-serial,chardev=unit")
        else
            devices=(-device qemu-xhci -chardev "serial,id=unit,path=$pty" -device "usb-serial,chardev=unit")
        fi
    fi
    mkfifo "$dir/console.fifo"
    qemu-system-x86_64 -M pc -accel "$accel" -m 256 -nodefaults -no-user-config -display none -no-reboot \
        -kernel "$kernel" -initrd "$work/initrd.gz" \
        -append "console=ttyS0 quiet loglevel=1 panic=-1 dt.scenario=$name dt.port=$port$extra" \
        -chardev stdio,id=console,signal=off -serial chardev:console "${devices[@]}" \
        </dev/null >"$dir/console.fifo" 2>&1 &
    local qpid=$!
    pids+=("$qpid")
    exec {con}<"$dir/console.fifo"
    local line end=$((SECONDS + seconds)) hung=""
    [ "$end" -le "$limit" ] || end=$limit
    : >"$dir/console.log"
    while :; do
        local left=$((end - SECONDS))
        if [ "$left" -le 0 ]; then
            hung=1
            break
        fi
        if IFS= read -r -t "$left" -u "$con" line; then
            line=${line%$'\r'}
            printf '%s\n' "$line" >>"$dir/console.log"
            # The guest's modem lines do not reach the pty: the unit is powered by signal.
            if [ "$line" = "@@ power" ] && [ -n "$spid" ]; then kill -USR1 "$spid"; fi
        else
            [ $? -le 128 ] || hung=1
            [ -z "$line" ] || printf '%s\n' "${line%$'\r'}" >>"$dir/console.log"
            break
        fi
    done
    exec {con}<&-
    [ -z "$hung" ] || kill "$qpid" 2>/dev/null || true
    wait "$qpid" || true
    if [ -n "$spid" ]; then
        kill -TERM "$spid" 2>/dev/null || true
        wait "$spid" || true
        exec {sim_out}<&-
    fi
    pids=()
    awk '/^@@ out-end/ { on = 0 } on { print } /^@@ out-begin/ { on = 1 }' "$dir/console.log" | base64 -d >"$dir/out" ||
        true
    if [ -n "$hung" ]; then
        fail "$dir" "the guest did not end within $seconds s"
        return 1
    fi
    grep -qx '@@ end' "$dir/console.log" || { fail "$dir" "the guest stopped before its scenario's end"; return 1; }
}

# A value the guest reported: "@@ KEY VALUE".
reported() { sed -n "s/^@@ $2 //p" "$1/console.log" | tail -n 1; }

# expect DIR KEY VALUE: the guest reported KEY as VALUE.
expect() {
    local got
    got=$(reported "$1" "$2")
    [ "$got" = "$3" ] || { fail "$1" "$2 is '$got', expected '$3'"; return 1; }
}

# The unit's memories against the image, byte for byte: the code pages the
# image uses hold its bytes (0 where a used page has no data), with -ee its
# EEPROM pages too; everything else is erased (FF).
memory_matches() {
    python3 - "$@" <<'EOF'
import sys
hex_path, flash_path, eeprom_path, with_ee = sys.argv[1:5]
image, used, base = bytearray(65536), set(), 0
for line in open(hex_path):
    rec = bytes.fromhex(line.strip()[1:])
    count, addr, kind = rec[0], rec[1] << 8 | rec[2], rec[3]
    if kind == 0:
        for i in range(count):
            image[base + addr + i] = rec[4 + i]
            used.add((base + addr + i) // 64)
    elif kind == 1:
        break
    elif kind in (2, 4):
        base = (rec[4] << 8 | rec[5]) << (4 if kind == 2 else 16)
flash, eeprom = open(flash_path, "rb").read(), open(eeprom_path, "rb").read()
want_flash = bytearray(b"\xff" * len(flash))
for p in range(3, 112):
    if p in used:
        want_flash[p * 64:p * 64 + 64] = image[p * 64:p * 64 + 64]
want_eeprom = bytearray(b"\xff" * len(eeprom))
for p in range(264, 268):
    if p in used and with_ee == "1":
        want_eeprom[(p - 264) * 64:(p - 263) * 64] = image[p * 64:p * 64 + 64]
for what, got, want in (("flash", flash, want_flash), ("EEPROM", eeprom, want_eeprom)):
    bad = [i for i in range(len(want)) if got[i] != want[i]]
    if bad:
        sys.exit(f"{what} differs from the image at {len(bad)} bytes, first at {bad[0]:#x}: "
                 f"{got[bad[0]]:02x}, expected {want[bad[0]]:02x}")
EOF
}

# torvanel's output for TYPED and ARGS on a pseudo-terminal of this machine:
# the same run's output through a real driver must be the same bytes.
reference() {
    local typed=$1 out=$2
    shift 2
    local ref_dir pty="" spid
    ref_dir=$(mktemp -d "$work/ref.XXXX")
    mkfifo "$ref_dir/sim.fifo"
    "$sim_bin" --started >"$ref_dir/sim.fifo" &
    spid=$!
    pids+=("$spid")
    exec {sim_out}<"$ref_dir/sim.fifo"
    read -r -t 10 -u "$sim_out" _ pty || true
    printf "%b" "$typed" | timeout 60 "$host_torvanel" "$pty" "$@" >"$out" 2>&1 || true
    kill -TERM "$spid"
    wait "$spid" || true
    exec {sim_out}<&-
    pids=()
}

# ---- The scenarios ----

update() {  # B, then F: the unit equal to the image; the low-latency flag during the run only
    local port=$1 dir=$work/update@$1
    boot "$dir" update "$port" 90 -- --gps-delay-ms 200 || return 0
    expect "$dir" status 0 || return 0
    grep -q "Update complete" "$dir/out" || { fail "$dir" "no \"Update complete\""; return 0; }
    local why
    why=$(memory_matches examples/sample.hex "$dir/flash.bin" "$dir/eeprom.bin" 0 2>&1) ||
        { fail "$dir" "$why"; return 0; }
    expect "$dir" "low-latency before" 0 && expect "$dir" "low-latency during" 1 &&
        expect "$dir" "low-latency after" 0 || return 0
    if [ "$port" = ttyUSB0 ]; then
        expect "$dir" "latency-timer before" 16 && expect "$dir" "latency-timer during" 1 &&
            expect "$dir" "latency-timer after" 16 || return 0
    fi
    echo "ok   update@$port: B, F; memory equal to the image; low-latency 0, 1 while running, 0 after$(
        [ "$port" != ttyUSB0 ] || echo "; latency timer 16, 1, 16")"
}

update_ee() {  # F with -ee: code and EEPROM pages equal to the image
    local port=$1 dir=$work/update-ee@$1
    boot "$dir" update-ee "$port" 90 -- --started || return 0
    expect "$dir" status 0 || return 0
    local why
    why=$(memory_matches examples/sample.hex "$dir/flash.bin" "$dir/eeprom.bin" 1 2>&1) ||
        { fail "$dir" "$why"; return 0; }
    echo "ok   update-ee@$port: F -ee; flash and EEPROM equal to the image"
}

# the output through the driver equals the reference's, port name aside
same_output() {
    local dir=$1 port=$2 ref=$3
    sed "s|/dev/$port|PORT|g" "$dir/out" >"$dir/out.cmp"
    if ! cmp -s "$dir/out.cmp" "$ref"; then
        fail "$dir" "output differs from the run on a pseudo-terminal: $(diff "$ref" "$dir/out.cmp" | head -n 6 | tr '\n' '|')"
        return 1
    fi
}

service() {  # I, J, +, 1: the same bytes as on a pseudo-terminal
    local port=$1 dir=$work/service@$1
    boot "$dir" service "$port" 90 -- --started || return 0
    expect "$dir" status 0 && same_output "$dir" "$port" "$work/service.ref" || return 0
    echo "ok   service@$port: I, J, +, 1 print what they print on a pseudo-terminal"
}

crtscts() {  # hardware flow control left on: cleared, and J answers
    local port=$1 dir=$work/crtscts@$1
    boot "$dir" crtscts "$port" 40 -- --started || return 0
    expect "$dir" status 0 && same_output "$dir" "$port" "$work/crtscts.ref" || return 0
    local stty
    stty=$(sed -n '/^@@ stty-begin/,/^@@ stty-end/p' "$dir/console.log")
    grep -qw -- -crtscts <<<"$stty" || { fail "$dir" "stty -a after the run does not show -crtscts"; return 0; }
    echo "ok   crtscts@$port: stty crtscts before; J answers; stty -a after: -crtscts"
}

# M, ended by Ctrl-C: the flag, and on the UART its receive trigger at the
# driver's default, put back all the same.
interrupt() {
    local port=$1 dir=$work/interrupt@$1
    boot "$dir" interrupt "$port" 40 -- --gps-delay-ms 200 || return 0
    expect "$dir" status 130 || return 0
    expect "$dir" "low-latency during" 1 && expect "$dir" "low-latency after" 0 || return 0
    if [ "$port" = ttyUSB0 ]; then
        expect "$dir" "latency-timer during" 1 && expect "$dir" "latency-timer after" 16 || return 0
    else
        expect "$dir" "rx-trigger before" 8 && expect "$dir" "rx-trigger during" 1 &&
            expect "$dir" "rx-trigger after" 8 || return 0
    fi
    echo "ok   interrupt@$port: M ended by Ctrl-C; low-latency 1 while running, 0 after$(
        [ "$port" = ttyUSB0 ] && echo "; latency timer 1, then 16" || echo "; receive trigger 8, 1, 8")"
}

# A serial node with no UART behind it opens, and applying the settings fails:
# the program ends with status 1, "Error setting comm state", a line end and a
# line that says no UART answers there.
no_uart() {
    local dir=$work/no-uart@ttyS2
    boot "$dir" no-uart ttyS2 40 -- || return 0
    expect "$dir" type 0 || return 0
    local status
    status=$(reported "$dir" status)
    if [ "$status" != 1 ] || ! grep -a -A1 'Error setting comm state$' "$dir/out" | sed -n 2p | grep -qi uart; then
        fail "$dir" "status $status; expected the port refused: status 1, \"Error setting comm state\", a line" \
            "end and a line that says no UART answers there"
        return 0
    fi
    echo "ok   no-uart@ttyS2: status 1, \"Error setting comm state\" and the reason"
}

# paced F or +, against the wire's lower bound computed from the unit's frames.
# TRIGGER: the UART's receive trigger before the run, which torvanel lowers to
# 1 while it runs; with ":user" after it, torvanel runs as an ordinary user,
# who may not lower it and is told so in one line.
paced() {
    local what=$1 port=$2 trigger=${3:-} user=""
    case $trigger in *:user) user=1 trigger=${trigger%:user} ;; esac
    local dir=$work/paced-$what@$port${trigger:+:$trigger}${user:+:user} label="$port" extra=() during=1 told=0
    if [ -n "$trigger" ]; then
        label="$port, receive FIFO trigger $trigger"
        extra=(dt.trigger="$trigger")
        if [ -n "$user" ]; then
            label="$label, an ordinary user's run"
            extra+=(dt.user=1)
            during=$trigger told=1
        elif [ "$trigger" != 1 ]; then
            label="$label, lowered by torvanel"
        fi
    fi
    boot "$dir" "paced-$what" "$port" 120 "${extra[@]}" -- --started || return 0
    expect "$dir" status 0 || return 0
    if [ -n "$trigger" ]; then
        expect "$dir" "rx-trigger before" "$trigger" && expect "$dir" "rx-trigger during" "$during" &&
            expect "$dir" "rx-trigger after" "$trigger" || return 0
        local lines
        lines=$(grep -ac "receive trigger is $trigger bytes and this user may not lower it" "$dir/out" || true)
        [ "$lines" = "$told" ] ||
            { fail "$dir" "the line on the receive trigger came $lines times, expected $told"; return 0; }
    fi
    local figure
    figure=$(python3 - "$dir/frames.log" "$(reported "$dir" elapsed)" <<'EOF'
import sys
sys.path.insert(0, "bench")
from common import wire_bytes
frames = [l.rstrip("\n") for l in open(sys.argv[1]) if not l.startswith("# ")]
wall, wire = int(sys.argv[2]) / 1000, wire_bytes(frames) * 10 / 9600
print(f"{wall:.1f} s | {wire:.1f} s | {wall / wire:.2f}")
EOF
    )
    local name="\`F\` (-ee, full image)"
    [ "$what" = F ] || name="\`+\`"
    echo "| $name | $label | $figure |" >"$work/figure.$(basename "$dir")"
    echo "ok   paced-$what@$label: $figure"
}

reference 'I 10 5A\nJ 10\n+\n1\n' "$work/service.raw" examples/sample.hex
reference 'J 10\n' "$work/crtscts.raw" examples/sample.hex
for r in service crtscts; do sed 's|/dev/pts/[0-9]*|PORT|g' "$work/$r.raw" >"$work/$r.ref"; done

# one SCENARIO: runs it, its report on standard output and a paced figure in
# the file figure.SCENARIO.
one() {
    local s=$1 name port trigger="" start=$SECONDS
    name=${s%@*} port=${s#*@}
    case $port in *:*) trigger=${port#*:} port=${port%%:*} ;; esac
    if [ "$SECONDS" -ge "$limit" ]; then
        echo "FAIL $s: not started, the run's 8 minutes are over"
        return 0
    fi
    case $name in
    update) update "$port" ;;
    update-ee) update_ee "$port" ;;
    service) service "$port" ;;
    crtscts) crtscts "$port" ;;
    interrupt) interrupt "$port" ;;
    no-uart) no_uart ;;
    paced-F) paced F "$port" "$trigger" ;;
    paced-plus) paced plus "$port" "$trigger" ;;
    *) echo "FAIL $s: no such scenario" ;;
    esac
    echo "     $s took $((SECONDS - start)) s"
}

# in_turn WIDTH SCENARIO...: at most WIDTH boots at once, each in a subshell
# that ends its own processes by their ids; the reports in the order given.
in_turn() {
    local width=$1 s p
    shift
    for s in "$@"; do
        while [ "$(jobs -rp | wc -l)" -ge "$width" ]; do wait -n || true; done
        # shellcheck disable=SC2030,SC2031 # each subshell keeps its own processes
        (
            pids=()
            trap stop_all EXIT
            trap 'exit 130' INT TERM
            one "$s"
        ) >"$work/report.$s" 2>&1 &
        # shellcheck disable=SC2031
        pids+=("$!")
    done
    for p in "${pids[@]}"; do wait "$p" || true; done
    pids=()
    for s in "$@"; do cat "$work/report.$s"; done
}

functional="update@ttyS1 update@ttyUSB0 update-ee@ttyS1 update-ee@ttyUSB0 service@ttyS1 service@ttyUSB0
crtscts@ttyS1 crtscts@ttyUSB0 interrupt@ttyS1 interrupt@ttyUSB0 no-uart@ttyS2"
# The figures are wall times: at most two of these boots at once, which gave
# the ratios of one at a time within 0.01.
timed="paced-F@ttyS1:8:user paced-F@ttyS1:8 paced-F@ttyS1:1 paced-F@ttyUSB0
paced-plus@ttyS1:8:user paced-plus@ttyS1:8 paced-plus@ttyS1:1 paced-plus@ttyUSB0"
echo "driver test: Linux $kver under QEMU ($accel)"
chosen=${DRIVER_SCENARIOS:-$functional $timed}
# shellcheck disable=SC2046,SC2086 # lists of words
in_turn 3 $(printf '%s\n' $chosen | grep -v '^paced-' || true)
# shellcheck disable=SC2046,SC2086
in_turn 2 $(printf '%s\n' $chosen | grep '^paced-' || true)
failures=$(cat "$work"/report.* 2>/dev/null | grep -c '^FAIL' || true)
if ls "$work"/figure.* >/dev/null 2>&1; then
    echo "| command | port | wall | wire's lower bound | ratio |"
    echo "|---|---|---|---|---|"
    for s in $chosen; do [ ! -f "$work/figure.$s" ] || cat "$work/figure.$s"; done
fi
if [ -n "$(jobs -p)" ]; then
    echo "FAIL: processes of this run still running: $(jobs -p | tr '\n' ' ')"
    failures=$((failures + 1))
fi
echo "driver test: $failures failed, $SECONDS s"
[ "$failures" -eq 0 ]
