#!/usr/bin/env bash
# kelv as a script uses it: exit codes that tell failures apart, --json for
# every command and every error, values from standard input or a file,
# batches, escaped text, output that reaches its reader or fails, reads of
# one scope while the other is broken, and check reporting every problem.
# Each case works in a fresh store directory.
source "$(dirname "$0")/lib.sh" "$1"

# Replaces the current blob of a scope by bytes that do not load.
break_blob() {
    local file
    file=$(blob_of "$1")
    rm -f "$file"
    printf 'garbage{' >"$file"
}

section "exit codes tell failures apart; a writer waits for the lock (fault 12)"
new_store codes
ok set a 1
refused 1 "ERR_NO_SUCH_KEY" get nope
refused 1 "ERR_NO_SUCH_CONTAINER" ls nosuchcontainer
refused 1 "ERR_NO_SUCH_CONTAINER" get --container nope a
refused 2 "ERR_USAGE" get
refused 2 "ERR_USAGE" frobnicate
exec {lockfd}>>"$dir/kelv.lock"
flock -x "$lockfd"
refused 3 "ERR_BUSY" --wait 0 set a 2
start=$(date +%s%N)
refused 3 "(waited " --wait 0.3 set a 2
waited=$((($(date +%s%N) - start) / 1000000))
[ "$waited" -ge 300 ] || fail "--wait 0.3 gave up after $waited ms"
prints "1" get a  # a reader needs no lock
# A writer that waits gets the lock once the holder lets go.
(sleep 0.5; flock -u "$lockfd") &
"$KELV" --dir "$dir" --wait 10 set a 3 || fail "a waiting writer failed"
exec {lockfd}>&-
prints "3" get a
refused 2 "--wait takes seconds" --wait soon set a 4
break_blob local
refused 4 "ERR_SERIALIZE" get a
ok --scope roaming ls

section "numbers are parsed strictly (fault 17)"
new_store numbers
for bad in " 42" "+42" "42 " "0x10" "" "9223372036854775808" "1.0" "1e3"; do
    refused 2 "must be a decimal 64-bit integer" set --type i64 n "$bad"
done
for bad in "1e-400" "1e400" "-1e999"; do
    refused 2 "is out of the range of a double" set --type f64 f "$bad"
done
for bad in "nan" "inf" " 1" "+1" "0x1p3" "1." "."; do
    refused 2 "must be a decimal number" set --type f64 f "$bad"
done
refused 2 "must be a decimal 64-bit integer" bookmark add point file-1 " 5"
refused 1 "ERR_NO_SUCH_CONTAINER" get n  # nothing was stored
ok set --type i64 n -9223372036854775808
prints "-9223372036854775808" get n
ok set --type f64 f 4.9e-324
prints "5e-324" get f

section "values from standard input or a file (fault 14)"
new_store input
filler 200000 >"$work/big"
ok set --file "$work/big" big
run --json get big
[ "${#out}" -gt 200000 ] || fail "the 200 kB value did not come back"
cmp -s <("$KELV" --dir "$dir" get big) <(cat "$work/big"; echo) || fail "get big differs"
printf 'line 1\nline 2\n' | "$KELV" --dir "$dir" set multi - || fail "set - failed"
prints 'line 1\nline 2\n' get multi
printf 'from stdin' | "$KELV" --dir "$dir" set --file - viafile || fail "set --file - failed"
prints "from stdin" get viafile
ok set --value - dash
prints "-" get dash
printf '7' | "$KELV" --dir "$dir" set --type i64 seven - || fail "set --type i64 - failed"
prints "7" get seven
printf 'v' | "$KELV" --dir "$dir" prop set item p - || fail "prop set - failed"
prints "v" prop get item p
refused 2 "give the value once" set k v --value w
refused 2 "give the value once" set k
refused 5 "ERR_IO" set --file "$work/missing" k
refused 1 "ERR_NO_SUCH_KEY" get k

section "batch: one transaction (fault 14)"
new_store batch
ok set keep 1
printf 'set a 1\nset --type i64 n 2\n# a comment\n\nbookmark add point f 1500 --key bm\nget a\n' \
    >"$work/batch.txt"
run batch --file "$work/batch.txt"
[ "$rc" = 0 ] || fail "batch: exit $rc: $err"
[ "$out" = "$(printf 'bm\n1')" ] || fail "batch printed [$out]"
prints "2" get n
prints "[00:00:01]" bookmark label bm
run --json batch <"$work/batch.txt"
[ "$out" = "$(printf '{"ok":true}\n{"ok":true}\n{"key":"bm"}\n{"scope":"local","container":"settings","key":"a","type":"str","value":"1"}')" ] \
    || fail "batch --json printed [$out]"
# A failing line: nothing saved, nothing printed, the line's exit code.
run batch < <(printf 'set b 1\nget b\nrm nope\nset c 1\n')
[ "$rc" = 1 ] || fail "batch with a failing line exits $rc"
[[ "$err" == *"line 3: "*"ERR_NO_SUCH_KEY"* || "$err" == *"ERR_NO_SUCH_KEY"*"line 3: "* ]] \
    || fail "batch does not name the line: $err"
[ -z "$out" ] || fail "a failed batch printed [$out]"
refused 1 "ERR_NO_SUCH_KEY" get b
run batch < <(printf 'set b 1\nset --type i64 x 1.5\n')
[ "$rc" = 2 ] || fail "batch with a bad number exits $rc"
refused 1 "ERR_NO_SUCH_KEY" get b
run batch < <(printf 'set b 1\nfrobnicate\n')
[ "$rc" = 2 ] && [[ "$err" == *"line 2: no command 'frobnicate'"* ]] || fail "batch usage: $rc $err"
run batch < <(printf 'set b -\n')
[ "$rc" = 2 ] && [[ "$err" == *"use --file PATH"* ]] || fail "batch with a value on stdin: $rc $err"
run batch < <(printf 'check\n')
[ "$rc" = 2 ] && [[ "$err" == *"cannot run in a batch"* ]] || fail "check in a batch: $rc $err"
# Quoting and escapes as kelv prints them.
run batch < <(printf '%s\n' "set 'tab key' \"a\\tb\"" "set nl x\\ny")
[ "$rc" = 0 ] || fail "batch with quotes: $rc $err"
prints 'a\tb' get "tab key"
prints 'x\ny' get nl
# One commit for the whole batch; none for a failed one.
generation() { "$KELV" --dir "$dir" --json check | grep -o '"generation":[0-9]*' | cut -d: -f2; }
g0=$(generation)
ok batch < <(printf 'set g 1\nset --scope roaming g 1\nfav add t\nplaylist add p P\n')
[ "$(generation)" = $((g0 + 1)) ] || fail "a batch made $(($(generation) - g0)) commits"
ok batch --file "$work/batch.txt"  # changes nothing: no commit
run batch < <(printf 'set h 1\nrm nope\n')
[ "$(generation)" = $((g0 + 1)) ] || fail "a batch that changed nothing or failed committed"
# Many writers in one batch are much cheaper than one process each.
for i in $(seq 1 300); do echo "set --container many k$i $i"; done >"$work/many"
ok batch --file "$work/many"
prints "300" get --container many k300
run ls
[[ "$out" == *"many"$'\t'"300 keys"* ]] || fail "batch of 300: $out"

section "text output is escaped (fault 15)"
new_store escape
ok set "$(printf 'k\tey')" "$(printf 'a\nb\\c\001')"
prints "$(printf 'k\\tey\tstr\ta\\nb\\\\c\\x01')" ls settings
prints 'a\nb\\c\x01' get "$(printf 'k\tey')"
run --json get "$(printf 'k\tey')"
[[ "$out" == *'"value":"a\nb\\c\u0001"'* ]] || fail "--json get does not give the exact text: $out"
ok bookmark add point "$(printf 'f\nx')" 0 --key "$(printf 'b\tk')"
prints "$(printf 'b\\tk\tf\\nx\t[00:00:00]')" bookmark ls

section "standard output that cannot be written fails (fault 5)"
new_store full
ok set a 1
ok fav add tok m n
ok bookmark add point f 0
for cmd in "dump" "get a" "ls" "ls settings" "--json check" "check" "fav ls" "stats" \
    "--help" "--version" "bookmark ls"; do
    # shellcheck disable=SC2086
    "$KELV" --dir "$dir" $cmd >/dev/full 2>"$work/err"
    code=$?
    [ "$code" = 5 ] || fail "kelv $cmd >/dev/full: exit $code"
    grep -q "cannot write standard output: No space left on device" "$work/err" ||
        fail "kelv $cmd >/dev/full: $(cat "$work/err")"
    [ "$(grep -c ERR_IO "$work/err")" = 1 ] || fail "kelv $cmd >/dev/full: $(cat "$work/err")"
done
"$KELV" --dir "$dir" --json get a >/dev/full 2>"$work/err"
[[ "$(cat "$work/err")" == '{"error":{"name":"ERR_IO"'* ]] || fail "--json write error: $(cat "$work/err")"

section "--json for every command, errors included (fault 13)"
new_store json
ok fav add tok m n
ok bookmark add point f 0 --key bm
ok playlist add pl P
echo '{"settings":[{"name":"Theme","key":"theme","type":"string","container":"ui","default":"light"}]}' \
    >"$work/manifest.json"
# command | the start of what it prints
while IFS='|' read -r cmd want; do
    # shellcheck disable=SC2086
    run --json $cmd
    [ "$rc" = 0 ] || fail "--json $cmd: exit $rc: $err"
    [[ "$out" == "$want"* ]] || fail "--json $cmd printed [$out], wanted [$want...]"
done <<EOF
fav resolve tok|{"token":"tok"}
bookmark label bm|{"label":"[00:00:00]"}
bookmark add point f 5 --key bm2|{"key":"bm2"}
bookmark add ab f 5 9|{"key":"
playlist new X|{"id":"
playlist token f pl|{"token":"
prop key a b 1|{"item":"v1:1:a|1:b|1"}
prop set i p v|{"ok":true}
set a 1|{"ok":true}
recover|{"recovered":[]}
reset --yes --scope roaming|{"reset":[{"scope":"roaming"
schema load $work/manifest.json|{"settings":1,
setting get Theme|{"value":"light"
check|{"ok":true,
--version|{"version":"
EOF
for args in "get nope" "frobnicate" "set --type i64 n x" "--wait 0 ls nosuch"; do
    # shellcheck disable=SC2086
    run --json $args
    [[ "$err" =~ ^\{\"error\":\{\"name\":\"ERR_[A-Z_]+\",\"message\":\"[^\"]+\",\"exit\":$rc, ]] ||
        fail "--json $args: error is not one JSON object: [$err]"
    [ -z "$out" ] || fail "--json $args printed [$out]"
done

section "nothing is printed before the save that makes it true; disk full is ERR_IO (fault 17)"
new_store save-fails
ok set pad "$(filler 3000)"
ok --scope roaming set pad "$(filler 3000)"
for cmd in "bookmark add point f 1" "playlist new X" "set --scope roaming k v" "set k v"; do
    # shellcheck disable=SC2086
    run_limited 2 $cmd
    [ "$rc" = 5 ] || fail "kelv $cmd on a full disk: exit $rc ($err)"
    [[ "$err" == *"ERR_IO"* ]] || fail "kelv $cmd on a full disk: $err"
    [ -z "$out" ] || fail "kelv $cmd printed [$out] though its save failed"
done
prints "" bookmark ls
prints "" playlist ls
refused 1 "ERR_NO_SUCH_KEY" get k

section "messages in the user's words (fault 17)"
new_store words
ok set a 1
msgs=""
run setting get Theme
msgs+=$err
break_blob local
for cmd in "get a" "set a 1" "fav ls" "dump" "stats" "check"; do
    # shellcheck disable=SC2086
    run $cmd
    msgs+=$err$out
done
run_limited 1 --scope roaming set k "$(filler 2000)"
msgs+=$err
for leak in "kelv_" "backend load failed" "backend save failed" "(-1)"; do
    [[ "$msgs" == *"$leak"* ]] && fail "a message shows the library's words '$leak': $msgs"
done
[[ "$msgs" == *"'kelv schema load FILE'"* ]] || fail "no-schema message: $msgs"

section "reads of one scope while the other is broken (fault 11)"
new_store one-broken
ok --scope roaming set r 1
ok bookmark add point f 1000 --key bm
ok playlist add pl P
ok set l 1
break_blob local
prints "1" get --scope roaming r
prints "$(printf 'bm\tf\t[00:00:01]')" bookmark ls
prints "$(printf 'pl\tP\t0 members')" playlist ls
prints "$(printf 'roaming\tsettings\t1 key')" ls --scope roaming
reports 0 '"scope":"roaming"' dump --scope roaming
refused 4 "ERR_SERIALIZE" get l
refused 4 "ERR_SERIALIZE" fav ls
refused 4 "ERR_SERIALIZE" dump
refused 4 "ERR_SERIALIZE" bookmark add point f 1  # a save would need both
new_store other-broken
ok set l 1
ok --scope roaming set r 1
break_blob roaming
prints "1" get l
refused 4 "ERR_SERIALIZE" bookmark ls

section "reset of an unreadable scope says what it lost (fault 8)"
new_store reset-lost
ok fav add tok m n
ok set a 1
break_blob local
run reset --yes --scope local
[ "$rc" = 0 ] || fail "reset of an unreadable local: exit $rc: $err"
[[ "$out" == *"favourites kept"* ]] && fail "reset claims to keep favourites it never read: $out"
[[ "$out" == *"its favourites were in the unreadable blob"* ]] || fail "reset output: $out"
prints "" fav ls

section "check reports every problem (fault 16)"
new_store check-missing
reports 4 "problem: the store directory $dir does not exist" check
[ ! -e "$dir" ] || fail "check created the store directory"
new_store check-schema
ok set a 1
printf 'not json' >"$dir/schema.json"
reports 4 "schema.json does not load" check
run --json check
[[ "$out" == '{"ok":false,'* ]] || fail "check --json with a bad schema: $out"
ok get a  # a command that needs no schema still works
[[ "$err" == *"schema.json ignored"* ]] || fail "no warning about the bad schema: $err"
new_store check-quarantine
ok set a 1
file=$(blob_of local)
rm -f "$file"
printf '%s' '{"format":"quintrel-item-store","version":1,"scope":"local","containers":{"settings":{"k":{"t":"i64","v":"x"},"ok":{"t":"bool","v":true}}}}' \
    >"$file"
reports 4 "quarantined containers/settings/k: bad typed value" check
run --json check
[[ "$out" == *'"quarantine":[{"path":"containers/settings/k","why":"bad typed value"}]'* ]] ||
    fail "check --json does not list the quarantined entry: $out"
new_store check-ok
ok set a 1
reports 0 "check: ok" check
new_store check-broken
ok set a 1
break_blob local
reports 4 "FAILED TO LOAD" check
[[ "$out" == "store "*"local: "*"roaming: "* ]] || fail "check does not report per scope: $out"

section "a save that quarantines says so (fault 16)"
new_store warn
ok set a 1
file=$(blob_of local)
rm -f "$file"
printf '%s' '{"format":"quintrel-item-store","version":1,"scope":"local","containers":{"settings":{"k":{"t":"i64","v":"x"}}}}' \
    >"$file"
ok set b 2
[[ "$err" == *"kelv: warning: quarantined containers/settings/k: bad typed value"* ]] ||
    fail "a save that quarantined said nothing: [$err]"
ok set c 3  # the entry is already in the quarantine: nothing new to tell
[ -z "$err" ] || fail "a save that quarantined nothing new warned: [$err]"
reports 4 "quarantined containers/settings/k: bad typed value" check
# With --json; a playlist named "quarantine" is not taken for the section.
new_store warn-json
ok playlist add quarantine Q
ok playlist assign f quarantine
file=$(blob_of roaming)
blob=$(cat "$file")
rm -f "$file"
printf '%s' "${blob/\"bookmarks\":\{\}/\"bookmarks\":{\"b1\":{\"file\":\"f\",\"type\":7\}\}}" >"$file"
ok --json set c 3
[ "$err" = '{"warning":"quarantined bookmarks/b1: bad bookmark"}' ] ||
    fail "--json quarantine warning: [$err]"
ok --json set c 4
[ -z "$err" ] || fail "the second save warned again: [$err]"

section "reads leave no file behind (fault 16)"
new_store no-lock
refused 1 "ERR_NO_SUCH_CONTAINER" get a
[ ! -e "$dir" ] || fail "a read created the store directory"
ok set a 1
rm -f "$dir/kelv.lock"
before=$(ls -A "$dir")
for cmd in "get a" "ls" "dump" "check" "stats" "fav ls" "bookmark ls"; do
    # shellcheck disable=SC2086
    ok $cmd
done
[ "$(ls -A "$dir")" = "$before" ] || fail "reads changed the directory: $(ls -A "$dir")"

section "writers under contention wait their turn (fault 12)"
new_store contention
ok set seed 1
for w in $(seq 1 16); do
    (for i in $(seq 1 10); do
        "$KELV" --dir "$dir" --wait 60 bookmark add point "f$w" "$i" >/dev/null || echo "w$w/$i" >>"$work/lost"
    done) &
    bg_pids+=($!)
done
(for i in $(seq 1 40); do "$KELV" --dir "$dir" get seed >/dev/null || echo "r$i" >>"$work/lost-reads"; done) &
reader=$!
bg_pids+=($reader)
wait
[ ! -s "$work/lost" ] || fail "writes refused under contention: $(wc -l <"$work/lost") ($(head -3 "$work/lost"))"
[ ! -s "$work/lost-reads" ] || fail "reads refused during writes: $(wc -l <"$work/lost-reads")"
run bookmark ls
[ "$(printf '%s\n' "$out" | grep -c .)" = 160 ] || fail "160 bookmarks wanted, got $(printf '%s\n' "$out" | grep -c .)"

finish "scripting test"
