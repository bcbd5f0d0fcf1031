# The CPU sets of the whole-server benchmark, shared by both sides' ramps so
# that both servers get the same CPUs and the load the others. Sourced.
#
# KELVUN_BENCH_SERVER_CPUS: the server's set (default 0), "all" for an
# unpinned server (the full-machine ramp). KELVUN_BENCH_LOAD_CPUS: the load's
# set, by default the machine's CPUs outside the server's (all of them, and
# unpinned, when the server is).

bench_server_cpus() { echo "${KELVUN_BENCH_SERVER_CPUS:-0}"; }

# Every online CPU not in the server's set, as a taskset list.
bench_load_cpus() {
    if [ -n "${KELVUN_BENCH_LOAD_CPUS:-}" ]; then
        echo "$KELVUN_BENCH_LOAD_CPUS"
        return
    fi
    local server
    server=$(bench_server_cpus)
    if [ "$server" = all ]; then
        echo all
        return
    fi
    python3 - "$server" "$(nproc --all)" <<'PY'
import sys
def expand(text):
    cpus = set()
    for part in text.split(","):
        if "-" in part:
            a, b = part.split("-")
            cpus.update(range(int(a), int(b) + 1))
        elif part:
            cpus.add(int(part))
    return cpus
server = expand(sys.argv[1])
rest = [c for c in range(int(sys.argv[2])) if c not in server]
if not rest:
    sys.exit("no CPU is left for the load outside " + sys.argv[1])
print(",".join(str(c) for c in rest))
PY
}

# Sets the array named first to the words that pin a command to the CPU set
# given second (none for "all"): "${pin[@]}" command ... then runs it as the
# command's own process, so that $! of a command started in the background
# is the command's pid.
bench_pin() {
    local -n bench_pin_to=$1
    if [ "$2" = all ]; then bench_pin_to=(); else bench_pin_to=(taskset -c "$2"); fi
}
