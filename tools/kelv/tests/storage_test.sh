#!/usr/bin/env bash
# kelv and the files of its store: nothing a user stored is lost on a full
# disk or a kill, only kelv's own files are touched, symbolic links and
# other file kinds are refused without hanging, reads work without write
# access, and owners are kept. Each case works in a fresh store directory.
# Cases that need another user run it through setpriv when kelv runs as
# root, and use chmod otherwise.
source "$(dirname "$0")/lib.sh" "$1"
chmod 755 "$work"  # another user's kelv must reach its stores

# as_other ARGS: kelv on the current store as another user (nobody) when root.
as_other() { capture "${other[@]}" "$other_kelv" --dir "$dir" "$@"; }
# A store with a = 1 in its backup and a = 2 (padded to PAD bytes) current.
two_states() {
    filler "${1:-10}" >"$work/pad"
    ok set pad --file "$work/pad"
    ok set a 1
    ok set a 2
}

other_kelv=$KELV
if [ "$(id -u)" = 0 ]; then
    other=(setpriv --reuid=65534 --regid=65534 --clear-groups)
    other_user=nobody
    # A build below a directory closed to others (mktemp -d makes one) is out
    # of nobody's reach: it runs a copy of kelv and our libraries instead.
    if ! "${other[@]}" "$KELV" --version >/dev/null 2>&1; then
        mkdir -p "$work/bin"
        cp "$KELV" "$work/bin/"
        ldd "$KELV" | awk '/quintrel/ { print $3 }' | xargs -r cp -L -t "$work/bin/"
        chmod -R a+rX "$work/bin"
        other+=(env "LD_LIBRARY_PATH=$work/bin")
        other_kelv=$work/bin/kelv
    fi
else
    other=()
    other_user=
fi

section "a store of an earlier kelv is read and taken over"
new_store earlier
mkdir -p "$dir"
printf '%s' '{"format":"quintrel-item-store","version":1,"scope":"local","containers":{"settings":{"a":{"t":"str","v":"old"}}}}' >"$dir/local.json"
printf '%s' '{"format":"quintrel-item-store","version":1,"scope":"roaming","containers":{"settings":{"r":{"t":"i64","v":7}}}}' >"$dir/roaming.json"
cp "$dir/local.json" "$dir/local.json.bak"
prints "old" get a
prints "7" get --scope roaming r
[ ! -e "$dir/kelv.current" ] || fail "a read took the store over"
ok set a new
prints "new" get a
prints "7" get --scope roaming r
[ -e "$dir/kelv.current" ] || fail "the first write did not take the store over"
[ "$(blob_of local backup)" = "$dir/local.json" ] || fail "the earlier local.json is not the backup"
[ -e "$dir/local.json.bak" ] || fail "the earlier backup was removed"
run check
expect 0 "check: ok"

section "recover on a full disk or killed changes nothing it cannot finish (fault 1)"
new_store recover-full
two_states 4000
ok set a 3  # the backup holds a = 2 with the padding, larger than 2 KiB
bad=$(blob_of local)
replace_file "$bad" 'garbage{'
run_limited 2 recover
expect 5 "ERR_IO"
[ -z "$out" ] || fail "a failed recover printed [$out]"
run get a
expect 4 "ERR_SERIALIZE"  # still unreadable, not an empty scope
run check
expect 4 "FAILED TO LOAD"
[[ "$out" == *"backup $(blob_of local backup): ok"* ]] || fail "the backup was harmed: $out"
run set b 1
expect 4 "ERR_SERIALIZE"  # writes stay refused and cannot replace the backup
run set b 2
expect 4 "ERR_SERIALIZE"
ok recover
prints "2" get a
# Killed at any moment of recover: still unreadable with its backup, or recovered.
new_store recover-kill
two_states 200000
ok set a 3
for i in $(seq 1 12); do
    replace_file "$(blob_of local)" 'garbage{'
    "$KELV" --dir "$dir" recover >/dev/null 2>&1 &
    pid=$!
    sleep "0.00$((RANDOM % 8))"
    kill -9 "$pid" 2>/dev/null
    wait "$pid" 2>/dev/null
    run get a
    if [ "$rc" = 4 ]; then
        [[ "$("$KELV" --dir "$dir" check)" == *"backup "*": ok"* ]] || fail "kill $i: the backup was harmed"
        ok recover
    fi
    prints "2" get a
    ok set a 3
done

section "a lost or damaged kelv.current is refused, and recover rebuilds it"
new_store record-lost
ok set a 1
ok set a 2
rm "$dir/kelv.current"
run get a
expect 4 "ERR_NO_RECORD"  # never an empty store
[[ "$err" == *"'kelv recover' rebuilds kelv.current"* ]] || fail "no way out given: $err"
run set b 1
expect 4 "ERR_NO_RECORD"
[ ! -e "$dir/kelv.current" ] || fail "a write started a new store beside the old files"
run check
expect 4 "check: FAILED"
[[ "$out" == *"fix: 'kelv recover' rebuilds kelv.current"* ]] || fail "check gives no way out: $out"
ok recover
[[ "$out" == *"rebuilt kelv.current: local $dir/local.2.json, roaming $dir/roaming.2.json; backup local $dir/local.1.json, roaming $dir/roaming.1.json"* ]] || fail "recover said [$out]"
prints "2" get a
run check
expect 0 "check: ok"
# A damaged record: reset cannot repair it, recover rebuilds it and keeps
# the damaged one aside; a newest pair that does not load is passed over.
printf 'not a record' >"$dir/kelv.current"
replace_file "$dir/roaming.2.json" 'garbage{'
run reset --yes
expect 4 "ERR_DAMAGED"
[[ "$err" == *"'kelv recover' rebuilds kelv.current"* ]] || fail "reset gives no way out: $err"
run check
expect 4 "fix: 'kelv recover' rebuilds kelv.current"
run --json recover
expect 0 '"damaged_record_kept_as":"'"$dir"'/kelv.current.damaged"'
[ "$(cat "$dir/kelv.current.damaged")" = "not a record" ] || fail "the damaged record was not kept"
prints "1" get a
run check
expect 0 "kept: $dir/kelv.current.damaged"
[[ "$out" == *"kept: $dir/roaming.2.json"* ]] || fail "the passed-over pair is not kept: $out"
ok set a 5
prints "5" get a
[ -e "$dir/roaming.2.json" ] && [ -e "$dir/kelv.current.damaged" ] || fail "a kept file was removed"

# A record that is not a regular file, or cannot be read, is no damaged
# one: recover names the refusal or the I/O error, with its own status.
new_store record-refused
ok set a 1
mv "$dir/kelv.current" "$work/record-aside"
mkdir "$dir/kelv.current"
refused 4 "ERR_REFUSED: kelv.current: is a directory, not a regular file" recover
[ -d "$dir/kelv.current" ] || fail "recover replaced a record that is a directory"
rmdir "$dir/kelv.current"
mv "$work/record-aside" "$dir/kelv.current"
prints "1" get a
if [ -n "$other_user" ]; then
    chown -R "$other_user" "$dir"
    chown root "$dir/kelv.current"
    chmod 600 "$dir/kelv.current"
    as_other recover
    expect 5 "ERR_IO: open kelv.current: Permission denied"
    [ -z "$out" ] || fail "a failed recover printed [$out]"
fi

section "only kelv's own files are touched (fault 2)"
new_store own-files
mkdir -p "$dir"
for f in .something.tmp-edit .local.json.tmp-edit .notes.tmp-1 .kelv.current.tmp-mine notes.txt; do
    echo "mine" >"$dir/$f"
done
echo "leftover" >"$dir/.local.json.tmp-12345"  # what a killed earlier kelv left
ok set a 1
ok set a 2
ok reset --yes
for f in .something.tmp-edit .local.json.tmp-edit .notes.tmp-1 .kelv.current.tmp-mine notes.txt; do
    [ "$(cat "$dir/$f" 2>/dev/null)" = mine ] || fail "a write removed or changed the user's $f"
done
[ ! -e "$dir/.local.json.tmp-12345" ] || fail "the earlier kelv's leftover survived a write"

section "the backup is an independent file (fault 3)"
new_store no-links
two_states
for i in $(seq 1 10); do
    "$KELV" --dir "$dir" set "k$i" "$(filler 100000)" 2>/dev/null &
    pid=$!
    sleep "0.00$((RANDOM % 6))"
    kill -9 "$pid" 2>/dev/null
    wait "$pid" 2>/dev/null
done
ok set a 2
ok set a 3
linked=$(find "$dir" -type f -links +1)
[ -z "$linked" ] || fail "files with more than one link: $linked"
cur=$(blob_of local)
bak=$(blob_of local backup)
[ "$(stat -c %i "$cur")" != "$(stat -c %i "$bak")" ] || fail "current and backup are one inode"
replace_file "$cur" 'garbage{'
run check
expect 4 "backup $bak: ok"
ok recover
prints "2" get a

section "a command that changes both scopes is all or nothing (fault 4)"
new_store migrate-full
ok bookmark add point legacy-1 1000 --key bm-legacy
ok --scope roaming set pad "$(filler 4000)"  # ROAMING's save fails past 2 KiB, LOCAL's does not
echo '{"items":[{"name":"Song","id":"new-1","legacy_id":"legacy-1","delay_v2":"d-1"}]}' \
    >"$work/listing.json"
"$KELV" --dir "$dir" --json migrate plan "$work/listing.json" >"$work/plan.json" || fail "migrate plan"
generation=$("$KELV" --dir "$dir" --json check | grep -o '"generation":[0-9]*')
run_limited 2 migrate apply "$work/plan.json"
expect 5 "ERR_IO"
[ -z "$out" ] || fail "a failed migrate apply printed [$out]"
run get --container kelv_migration legacy-v2
expect 1 "ERR_NO_SUCH_CONTAINER"  # the marker was not saved without the copies
prints "" bookmark ls new-1
[ "$("$KELV" --dir "$dir" --json check | grep -o '"generation":[0-9]*')" = "$generation" ] ||
    fail "a failed commit changed the store's generation"
prints "copied 1 value" migrate apply "$work/plan.json"
prints "1" get --container kelv_migration legacy-v2
# Killed at any moment of a reset of both scopes: both old or both new.
new_store reset-kill
filler 300000 >"$work/big"
for i in $(seq 1 12); do
    ok set a 1
    ok --scope roaming set big --file "$work/big"
    "$KELV" --dir "$dir" reset --yes >/dev/null 2>&1 &
    pid=$!
    sleep "0.00$((RANDOM % 8))"
    kill -9 "$pid" 2>/dev/null
    wait "$pid" 2>/dev/null
    run get a
    local_rc=$rc
    run get --scope roaming big
    [ "$local_rc" = "$rc" ] || fail "kill $i of reset: local exits $local_rc, roaming $rc"
    run check
    expect 0 "check: ok"
done

section "reads without write access (fault 6)"
new_store read-only
ok set a 1
ok bookmark add point f 1000 --key bm
rm -f "$dir/kelv.lock"
if [ -n "$other_user" ]; then
    chmod 755 "$dir"
    chmod 644 "$dir"/*
else
    chmod 555 "$dir"
fi
before=$(ls -A "$dir")
for cmd in "get a" "ls" "dump" "bookmark ls" "stats" "check"; do
    # shellcheck disable=SC2086
    as_other $cmd
    [ "$rc" = 0 ] || fail "kelv $cmd without write access: exit $rc: $err"
done
as_other get a
[ "$out" = 1 ] || fail "read without write access printed [$out]"
as_other set a 2
expect 5 "ERR_IO"
[ "$(ls -A "$dir")" = "$before" ] || fail "kelv created files without write access: $(ls -A "$dir")"
chmod 700 "$dir"
prints "1" get a

section "symbolic links are refused, never split (fault 7)"
new_store links
ok set a 1
ok set a 2
file=$(blob_of local)
mv "$file" "$work/elsewhere.json"
ln -s "$work/elsewhere.json" "$file"
cp "$work/elsewhere.json" "$work/elsewhere-before"
run get a
expect 4 "symbolic link"
run set a 3
expect 4 "symbolic link"
run check
expect 4 "not a regular file"
cmp -s "$work/elsewhere.json" "$work/elsewhere-before" || fail "the link's target was changed"
[ -L "$file" ] || fail "the link was replaced by a file"
ok recover  # the backup becomes current; the link is kept as it is
prints "1" get a
[ -L "$file" ] || fail "recover replaced the link"
# The store directory itself may be a link: writes go to its target.
new_store real-dir
ok set a 1
ln -s "$dir" "$work/dir-link"
"$KELV" --dir "$work/dir-link" set a 2 || fail "writing through a linked store directory"
prints "2" get a

section "FIFOs, directories and unreadable blobs are reported, never hang (fault 9)"
for kind in fifo directory; do
    new_store "kind-$kind"
    ok --scope roaming set r 1
    two_states
    file=$(blob_of local)
    rm -f "$file"
    if [ "$kind" = fifo ]; then mkfifo "$file"; else mkdir "$file"; fi
    run get a
    expect 4 "ERR_REFUSED"
    prints "1" get --scope roaming r
    run check
    expect 4 "not a regular file"
    run --json check
    [[ "$out" == *'"state":"not a regular file"'* ]] || fail "check --json of a $kind: $out"
    ok recover
    prints "1" get a
    new_store "kind-$kind-reset"
    two_states
    file=$(blob_of local)
    rm -f "$file"
    if [ "$kind" = fifo ]; then mkfifo "$file"; else mkdir "$file"; fi
    ok reset --yes --scope local
    run check
    expect 0 "check: ok"
    [ -e "$file" ] || fail "reset removed the $kind"
done
if [ -n "$other_user" ]; then
    new_store unreadable
    ok --scope roaming set r 1
    two_states
    chown -R "$other_user" "$dir"
    file=$(blob_of local)
    chown root "$file"
    chmod 600 "$file"
    as_other get a
    expect 5 "Permission denied"
    as_other get --scope roaming r
    expect 0 "1"
    as_other check
    expect 4 "unreadable"
    as_other recover
    expect 0 "restored the backup"
    as_other get a
    expect 0 "1"
    # reset as well: the unreadable file is kept, the scope starts empty
    file=$(blob_of local)
    chown root "$file"
    chmod 600 "$file"
    as_other reset --yes --scope local
    expect 0 "local: reset"
    as_other check
    expect 0 "check: ok"
else
    echo "skipped: an unreadable blob of another owner needs root to make"
fi

section "root keeps a user's store theirs (fault 10)"
if [ -n "$other_user" ]; then
    new_store owners
    mkdir "$dir"
    chown "$other_user" "$dir"
    as_other set a 1
    [ "$rc" = 0 ] || fail "$other_user's first write: $err"
    ok set a 2   # root
    ok set b 1
    ok schema load <(echo '{"settings":[]}')
    wrong=$(find "$dir" -not -user "$other_user")
    [ -z "$wrong" ] || fail "root's writes left files not owned by $other_user: $wrong"
    as_other set a 3
    [ "$rc" = 0 ] || fail "$other_user is locked out after root's write: $err"
    prints "3" get a
else
    echo "skipped: writing another user's store needs root"
fi

finish "storage test"
