# Shared by the kelv test scripts: sourced with the kelv binary as $1. Sets
# KELV and a temporary directory $work (removed at exit, with any background
# kelv still running, listed in bg_pids), and gives each script the same
# way to run kelv and to check what it did. Every check that fails counts in
# $failures; `finish NAME` ends the script with the verdict.
set -uo pipefail
KELV=$(realpath "$1")
work=$(mktemp -d)
bg_pids=()
cleanup() {
    for pid in "${bg_pids[@]}"; do kill -9 "$pid" 2>/dev/null; done
    rm -rf "$work"
}
trap cleanup EXIT
failures=0

fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }
section() { echo "-- $*"; }
new_store() { dir=$work/$1; }

# capture CMD...: runs CMD (20 s at most); sets rc, out and err.
capture() {
    timeout 20 "$@" >"$work/out" 2>"$work/err"
    rc=$?
    out=$(cat "$work/out")
    err=$(cat "$work/err")
    [ "$rc" != 124 ] || fail "$* hung"
}
# run ARGS: kelv on the current store.
run() { capture "$KELV" --dir "$dir" "$@"; }
# run_limited KiB ARGS: the same with files limited to KiB: a write past it
# fails (EFBIG) as on a full disk, in the middle of a save.
run_limited() {
    local limit=$1; shift
    (ulimit -f "$limit"; trap '' XFSZ; exec "$KELV" --dir "$dir" "$@") >"$work/out" 2>"$work/err"
    rc=$?
    out=$(cat "$work/out")
    err=$(cat "$work/err")
}

ok() { run "$@"; [ "$rc" = 0 ] || fail "kelv $*: exit $rc: $err"; }
prints() { local want=$1; shift; ok "$@"; [ "$out" = "$want" ] || fail "kelv $*: printed [$out], wanted [$want]"; }
prints_part() { local want=$1; shift; ok "$@"; [[ "$out" == *"$want"* ]] || fail "kelv $*: output [$out] lacks [$want]"; }
# refused RC TEXT ARGS: kelv exits with RC, prints nothing on stdout, and
# stderr holds TEXT.
refused() {
    local want_rc=$1 want=$2; shift 2
    run "$@"
    [ "$rc" = "$want_rc" ] || fail "kelv $*: exit $rc, wanted $want_rc ($err)"
    [[ "$err" == *"$want"* ]] || fail "kelv $*: stderr [$err] lacks [$want]"
    [ -z "$out" ] || fail "kelv $*: printed [$out] although it failed"
}
# reports RC TEXT ARGS: kelv exits with RC and stdout holds TEXT.
reports() {
    local want_rc=$1 want=$2; shift 2
    run "$@"
    [ "$rc" = "$want_rc" ] || fail "kelv $*: exit $rc, wanted $want_rc ($err)"
    [[ "$out" == *"$want"* ]] || fail "kelv $*: output [$out] lacks [$want]"
}
# expect RC TEXT: the last run exited RC and stdout or stderr holds TEXT.
expect() {
    [ "$rc" = "$1" ] || fail "exit $rc, wanted $1 (out [$out] err [$err])"
    [[ "$out$err" == *"$2"* ]] || fail "output lacks [$2]: out [$out] err [$err]"
}

# The file of the current blob of a scope (local or roaming), or of its
# backup (with "backup"), as check reports it.
blob_of() {
    local json pattern
    json=$("$KELV" --dir "$dir" --json check 2>/dev/null)
    pattern="\"scope\":\"$1\",\"file\":\"([^\"]*)\""
    [ "${2:-}" = backup ] && pattern="\"scope\":\"$1\",[^}]*\"backup\":\{\"file\":\"([^\"]*)\""
    [[ "$json" =~ $pattern ]] || { fail "check names no $1 ${2:-} file: $json"; return; }
    echo "${BASH_REMATCH[1]}"
}
# Replaces a blob file with the given bytes (a new file: stored blobs are
# never changed in place).
replace_file() { rm -f "$1"; printf '%s' "$2" >"$1"; }
same_file() { cmp -s "$1" "$2" || fail "$1 differs from $2"; }
mode_of() { stat -c %a "$1"; }
# A value of N bytes.
filler() { head -c "$1" /dev/zero | tr '\0' 'x'; }
# wait_for FILE TEXT: waits up to 10 s until FILE contains TEXT.
wait_for() {
    for _ in $(seq 100); do grep -q "$2" "$1" 2>/dev/null && return 0; sleep 0.1; done
    fail "timed out waiting for '$2' in $1"
    return 1
}

finish() {
    if [ "$failures" -gt 0 ]; then
        echo "$1: $failures failure(s)" >&2
        exit 1
    fi
    echo "$1 passed"
}
