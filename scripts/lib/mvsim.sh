# Starting and stopping the virtual module from a shell script. Source this file, then:
#
#   mvsim_start CONFIG READY LOG    starts mvsim in the background with the configuration
#                                   CONFIG, its traffic log in LOG, and returns once its ready
#                                   announcement is in the file READY (20 s at most)
#   mvsim_stop                      SIGTERM, and waits for it to end; nothing when none runs
#
# The program is $MVSIM (default build/sim/mvsim, relative to the current directory).
# MVSIM_PID holds its process id while it runs. When mvsim exits or does not come up in time,
# mvsim_start says so with what mvsim wrote on standard error, stops it and returns 1.

mvsim_start() {
    local config=$1 ready=$2 log=$3 i
    rm -f "$ready"
    "${MVSIM:-build/sim/mvsim}" -c "$config" -r "$ready" -l "$log" >/dev/null 2>"$ready.err" &
    MVSIM_PID=$!
    for ((i = 0; i < 1000; i++)); do
        [ -e "$ready" ] && return 0
        kill -0 "$MVSIM_PID" 2>/dev/null || break
        sleep 0.02
    done
    echo "mvsim did not come up: $(cat "$ready.err" 2>/dev/null)" >&2
    mvsim_stop
    return 1
}

mvsim_stop() {
    if [ -n "${MVSIM_PID-}" ]; then
        kill -TERM "$MVSIM_PID" 2>/dev/null || true
        wait "$MVSIM_PID" 2>/dev/null || true
        MVSIM_PID=
    fi
}
