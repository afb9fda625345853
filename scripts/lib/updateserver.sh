# Starting and stopping the reference update server (updateserver/serve.py) from a shell
# script. Source this file, then:
#
#   updateserver_start DATA WORK    serves the data folder DATA, with its state, ready file and
#                                   log in WORK; returns once it is ready (20 s at most) and sets
#                                   UPDATESERVER_HTTPS (its HTTPS URL) and UPDATESERVER_CA (the
#                                   CA file to trust through UPDATER_CA_FILE)
#   updateserver_stop               SIGTERM, and waits for it to end; nothing when none runs
#
# When the server exits or does not come up in time, updateserver_start says so with its log,
# stops it and returns 1.

updateserver_start() {
    local data=$1 work=$2 i
    python3 updateserver/serve.py --data "$data" --state "$work/server" --ready "$work/ready" \
        >/dev/null 2>"$work/server.log" &
    UPDATESERVER_PID=$!
    for ((i = 0; i < 1000; i++)); do
        if [ -e "$work/ready" ]; then
            UPDATESERVER_HTTPS=$(sed -n 's/^https_url=//p' "$work/ready")
            UPDATESERVER_CA=$(sed -n 's/^ca_file=//p' "$work/ready")
            return 0
        fi
        kill -0 "$UPDATESERVER_PID" 2>/dev/null || break
        sleep 0.02
    done
    echo "the reference update server did not start: $(cat "$work/server.log" 2>/dev/null)" >&2
    updateserver_stop
    return 1
}

updateserver_stop() {
    if [ -n "${UPDATESERVER_PID-}" ]; then
        kill -TERM "$UPDATESERVER_PID" 2>/dev/null || true
        wait "$UPDATESERVER_PID" 2>/dev/null || true
        UPDATESERVER_PID=
    fi
}
