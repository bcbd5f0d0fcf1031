# Shared by setup, ramp and teardown: where the peer's private pieces live and
# how to reach them. Sourced, never run.

# What setup installed survives the runs, so that teardown removes only that.
PEER_STATE_DIR=${KELVUN_BENCH_PEER_STATE_DIR:-/var/lib/kelvun-bench-peer}
PEER_STATE_FILE=$PEER_STATE_DIR/installed-packages
PEER_USER_STATE=$PEER_STATE_DIR/created-user

PEER_PG_VERSION=15
PEER_PG_BIN=/usr/lib/postgresql/$PEER_PG_VERSION/bin
# The private cluster listens on its own socket directory only (no TCP), so
# this number only names the socket file and cannot meet the system's.
PEER_PG_PORT=${KELVUN_BENCH_PEER_PG_PORT:-55432}
PEER_SCHEMA_DIR=/usr/share/zabbix-server-pgsql

peer_log() { echo "peer: $*" >&2; }

# Both sides' servers get the same CPUs.
. "$(dirname "${BASH_SOURCE[0]}")/../cpus.sh"
peer_server_cpus() { bench_server_cpus; }
peer_load_cpus() { bench_load_cpus; }


# Runs a command as the database's system user (or another) from the root
# directory: the caller's working directory (a clone under a 0700 home, say)
# may be closed to that user, and every call would complain that it cannot
# change into it. Every path given to these commands is absolute.
peer_as() {
    local user=$1
    shift
    (cd / && runuser -u "$user" -- "$@")
}
peer_die() {
    echo "peer: $*" >&2
    exit 1
}

# Holds every service start and stop back while packages come and go (their
# maintainer scripts would start or stop the system's zabbix-server and
# PostgreSQL otherwise): a policy-rc.d that refuses them, in place until
# peer_release_services, which puts back one that was there before.
PEER_POLICY=/usr/sbin/policy-rc.d
peer_policy_saved=""
peer_hold_services() {
    if [ -e "$PEER_POLICY" ]; then
        peer_policy_saved=$(mktemp "$PEER_POLICY.kelvun-saved.XXXXXX")
        cp -a "$PEER_POLICY" "$peer_policy_saved"
    fi
    printf '#!/bin/sh\nexit 101\n' >"$PEER_POLICY"
    chmod 755 "$PEER_POLICY"
}
peer_release_services() {
    if [ -n "$peer_policy_saved" ]; then
        mv -f "$peer_policy_saved" "$PEER_POLICY"
    else
        rm -f "$PEER_POLICY"
    fi
    peer_policy_saved=""
}

# The values of one request of the load, for <shape> (agent or batched),
# <checks> items a host and <values> values an item. The agent shape sends
# one host's check-in a request (checks x values), as an active agent does.
# The batched shape carries several hosts' values in each request, at every
# number of values an item: at least 10 hosts', or 1,000 values, whichever
# is more (whole hosts, so 1,000 is rounded up to them); with one host's
# values a request it would be the agent shape without its triggers and
# trends, not a batched one. KELVUN_BENCH_PEER_BATCH replaces the default
# and is rounded down to whole hosts; one below a host's check-in (agent)
# or below the batched shape's least is refused.
peer_request_values() {
    local shape=$1 checks=$2 values=$3 host least batch
    host=$((checks * values))
    case $shape in
        agent) least=$host ;;
        batched)
            least=$(((1000 + host - 1) / host * host))
            [ "$least" -ge $((10 * host)) ] || least=$((10 * host))
            ;;
        *) peer_die "KELVUN_BENCH_PEER_SHAPE is agent or batched" ;;
    esac
    batch=${KELVUN_BENCH_PEER_BATCH:-$least}
    [[ $batch =~ ^[1-9][0-9]{0,8}$ ]] ||
        peer_die "KELVUN_BENCH_PEER_BATCH is a number of values a request, not \"$batch\""
    [ "$batch" -ge "$host" ] ||
        peer_die "KELVUN_BENCH_PEER_BATCH ($batch) is below one host's $checks x $values = $host values"
    [ "$batch" -ge "$least" ] ||
        peer_die "KELVUN_BENCH_PEER_BATCH ($batch) is below the batched shape's $least values (10 hosts' of $checks x $values, or 1,000, whichever is more)"
    echo $((batch / host * host))
}

# The maximum of a ramp by the rule both sides are judged by, from lines
# "<N> <kept up: 1 or 0> <stored values/s>" of every measured step on
# standard input: prints "<N> <values/s> <highest kept-up N> <behind>",
# the first two those of the highest step at and below which every
# measured step kept up (0 0 if none), <behind> the steps behind below the
# highest kept-up step, comma-separated, or "-". A step measured twice
# holds only if both kept up.
peer_maximum() {
    sort -n -k1,1 -k2,2 | awk '
        NF < 2 { next }
        $2 == 1 { top = $1; if (!broken) { n = $1; vps = $3 } next }
        { broken = 1; behind[++b] = $1 }
        END {
            list = ""
            for (i = 1; i <= b; i++)
                if (behind[i] < top && behind[i] != behind[i - 1]) list = list (list == "" ? "" : ",") behind[i]
            printf "%d %d %d %s\n", n, vps, top, (list == "" ? "-" : list)
        }'
}

# The next step of a search that has bracketed the maximum between <best>
# hosts (kept up) and <bad> (behind): the middle, or nothing once the
# bracket is no wider than a quarter of <best>, as fine as our ramp's
# search ends, or holds no N between its ends.
peer_narrow_next() {
    local best=$1 bad=$2
    [ "$best" -gt 0 ] && [ "$bad" -gt $((best + 1)) ] || return 0
    [ $((4 * (bad - best))) -gt "$best" ] || return 0
    echo $(((best + bad) / 2))
}

# The ramp's closing line from the same lines on standard input:
#   peer_maximum_line <side> <the load, after "<N> hosts x"> <where the rows are>
# A ramp that measured no step has no maximum at all, which is not a
# maximum of 0: that is said on standard error, and the status is 1.
peer_maximum_line() {
    local side=$1 load=$2 rows=$3 steps max_n max_vps top below
    steps=$(awk 'NF >= 2')
    if [ -z "$steps" ]; then
        echo "peer: $side measured no step, so it has no maximum ($rows)" >&2
        return 1
    fi
    read -r max_n max_vps top below < <(peer_maximum <<<"$steps")
    if [ "$below" = - ]; then
        below=""
    else
        below="; behind below its highest kept-up step (N = $top): N = ${below//,/, }"
    fi
    echo "$side: sustained maximum $max_vps values/s stored with $max_n hosts x $load$below ($rows)"
}

# The layout of one work directory.
peer_paths() {
    local work=$1
    PEER_WORK=$work
    PEER_PGDATA=$work/pgdata
    PEER_PGSOCK=$work/pgsock
    PEER_ZBX_DIR=$work/zabbix
    PEER_ZBX_CONF=$work/zabbix/zabbix_server.conf
    PEER_ZBX_PORT_FILE=$work/zabbix/port
}

# psql on the private cluster: as the cluster's owner for administration, as
# the zabbix role for the server's own data (peer authentication on the
# socket checks both against the operating-system user).
peer_psql_admin() {
    peer_as postgres "$PEER_PG_BIN/psql" -X -q -v ON_ERROR_STOP=1 \
        -h "$PEER_PGSOCK" -p "$PEER_PG_PORT" "$@"
}
peer_psql() {
    peer_as zabbix "$PEER_PG_BIN/psql" -X -q -v ON_ERROR_STOP=1 \
        -h "$PEER_PGSOCK" -p "$PEER_PG_PORT" -U zabbix -d zabbix "$@"
}

peer_pg_running() {
    [ -f "$PEER_PGDATA/postmaster.pid" ] &&
        peer_as postgres "$PEER_PG_BIN/pg_ctl" -D "$PEER_PGDATA" status >/dev/null 2>&1
}

# Starts the private cluster; the server's cores are its cores too.
peer_pg_start() {
    peer_pg_running && return 0
    local pin=(taskset -c "$(bench_server_cpus)")
    [ "$(bench_server_cpus)" != all ] || pin=()
    peer_as postgres "${pin[@]}" "$PEER_PG_BIN/pg_ctl" -D "$PEER_PGDATA" -l "$PEER_PGDATA/postgres.log" -w -t 60 \
        -o "-k $PEER_PGSOCK -p $PEER_PG_PORT" start >/dev/null ||
        peer_die "the private PostgreSQL cluster did not start (see $PEER_PGDATA/postgres.log)"
}

peer_pg_stop() {
    if peer_pg_running; then
        peer_as postgres "$PEER_PG_BIN/pg_ctl" -D "$PEER_PGDATA" -m fast -w -t 60 \
            stop >/dev/null || true
    fi
}

peer_pg_postmaster_pid() {
    head -n 1 "$PEER_PGDATA/postmaster.pid"
}

peer_zabbix_pid() {
    local f=$PEER_ZBX_DIR/zabbix_server.pid
    [ -s "$f" ] && kill -0 "$(cat "$f")" 2>/dev/null && cat "$f"
}

# A loopback port nobody listens on.
peer_free_port() {
    local p
    for p in $(seq "${1:-20051}" 20999); do
        if [ -z "$(ss -Hltn "sport = :$p" 2>/dev/null)" ]; then
            echo "$p"
            return 0
        fi
    done
    peer_die "no free loopback port"
}
