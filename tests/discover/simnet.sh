#!/usr/bin/env bash
# Runs one command against virtual modules, inside the private namespace of scripts/netns:
#
#   scripts/netns tests/discover/simnet.sh MVSIM OUT CONFIG [HOLD...] -- COMMAND [ARGS...]
#
# CONFIG is an mvsim configuration ("-" for none: an empty network) in which @MODULE@ stands
# for the modules' address. mvsim starts, and once it has announced READY, each HOLD serial
# number gets one TCP connection that stays open (the module is in use by another client).
# COMMAND's standard output, standard error and exit status go to OUT/stdout, OUT/stderr and
# OUT/status; the traffic log to OUT/sim.log. Exit status: 0 when COMMAND ran, 70 when mvsim
# did not come up, 71 when a HOLD connection failed.
set -u
source "$(dirname "$0")/../../scripts/lib/mvsim.sh"
MVSIM=$1 out=$2 config=$3
shift 3
holds=()
while [ $# -gt 0 ] && [ "$1" != "--" ]; do holds+=("$1"); shift; done
[ $# -gt 0 ] && shift

trap mvsim_stop EXIT

# Polls a condition every 20 ms for at most 20 s.
await() {
    local i
    for ((i = 0; i < 1000; i++)); do
        "$@" && return 0
        [ -z "${MVSIM_PID-}" ] || kill -0 "$MVSIM_PID" 2>/dev/null || return 1
        sleep 0.02
    done
    return 1
}
opened() { [ "$(grep -c "^EV L[0-9]* $1 open tcp" "$out/sim.log" 2>/dev/null)" -ge 1 ]; }

if [ "$config" != "-" ]; then
    sed "s/@MODULE@/${MV_NETNS_MODULE:?not inside scripts/netns}/g" "$config" >"$out/mvsim.conf"
    mvsim_start "$out/mvsim.conf" "$out/ready" "$out/sim.log" || exit 70
fi

for serial in "${holds[@]}"; do
    read -r address port < <(awk -v s="$serial" '$1 == "TCP" && $2 == s { print $3, $4 }' "$out/ready")
    exec {fd}<>"/dev/tcp/$address/$port" || exit 71
    await opened "$serial" || exit 71
done

"$@" >"$out/stdout" 2>"$out/stderr"
echo $? >"$out/status"
