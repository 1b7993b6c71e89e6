#!/usr/bin/env bash
# Drives the built kelv as a user would, each case in a fresh temporary store
# directory: every command, a lock held by another process, a blob corrupted
# on disk, and a kill in the middle of a save.
source "$(dirname "$0")/lib.sh" "$1"

section "help and usage"
new_store help
ok --help
overview=$out
for cmd in get set rm ls "bookmark add point" "bookmark add ab" "bookmark ls" "bookmark label" \
    "bookmark rm" "playlist new" "playlist add" "playlist assign" "playlist unassign" \
    "playlist ls" "playlist rm" "playlist token" "fav add" "fav ls" "fav resolve" "fav rm" \
    "prop set" "prop get" "prop rm" "prop key" dump stats check "schema load" "schema ls" \
    "setting get" "setting set" "migrate plan" "migrate apply" reset recover; do
    [[ "$overview" == *"kelv $cmd"* ]] || fail "--help does not list '$cmd'"
    # shellcheck disable=SC2086
    prints_part "usage: kelv [--dir DIR] [--json] $cmd" $cmd --help
done
prints_part "kelv bookmark add point" help bookmark
prints "kelv $("$KELV" --version | cut -d' ' -f2)" --version
refused 2 "ERR_USAGE" ""
run
[ "$rc" = 2 ] || fail "kelv with no command exits $rc, wanted 2"
refused 2 "kelv: ERR_USAGE: no command 'frobnicate'" frobnicate
run bookmark  # the group's commands on stdout, the complaint on stderr
expect 2 "needs one of the commands above"
refused 2 "usage: kelv get" get
refused 2 "'get' has no option --pretty" get --pretty k
refused 2 "option --scope needs a value" get k --scope
refused 2 "--scope must be local or roaming" get --scope 2 k
[ ! -e "$dir" ] || fail "help and usage errors created the store directory"

section "values"
new_store values
ok set theme dark
ok set --type i64 volume -12
ok set --type f64 --container audio gain 0.1
ok set --type bool --scope roaming shuffle true
prints "dark" get theme
prints "-12" get volume
prints "0.1" get --container audio gain
prints "true" get --scope roaming shuffle
prints '{"scope":"local","container":"settings","key":"volume","type":"i64","value":-12}' \
    --json get volume
prints "$(printf 'local\tsettings\t2 keys\nlocal\taudio\t1 key\nroaming\tsettings\t1 key')" ls
run --json ls --scope local
[ "$out" = '{"local":[{"container":"settings","keys":2},{"container":"audio","keys":1}]}' ] \
    || fail "ls --json printed $out"
prints "$(printf 'theme\tstr\tdark\nvolume\ti64\t-12')" ls settings
ok set theme light
prints "light" get theme
refused 1 "kelv: ERR_NO_SUCH_KEY: no key 'nope'" get nope
refused 1 "kelv: ERR_NO_SUCH_CONTAINER: no container 'nope'" get --container nope k
refused 2 "value must be a decimal number for --type f64" set --type f64 x nan
refused 2 "must be a decimal 64-bit integer" set --type i64 x 12abc
refused 2 "must be true or false" set --type bool x maybe
refused 2 "--type must be str, i64, f64 or bool" set --type int x 1
ok rm volume
refused 1 "ERR_NO_SUCH_KEY" get volume
refused 1 "ERR_NO_SUCH_KEY" rm volume
[ "$(mode_of "$dir")" = 700 ] || fail "store directory mode $(mode_of "$dir")"
for f in "$(blob_of local)" "$(blob_of roaming)" "$(blob_of local backup)" "$dir/kelv.lock" \
    "$dir/kelv.current"; do
    [ "$(mode_of "$f")" = 600 ] || fail "$f mode $(mode_of "$f")"
done
# A read changes no file; a command that changes nothing writes nothing.
before=$(ls -l --time-style=full-iso "$dir")
ok get theme
ok ls
ok set theme light
[ "$(ls -l --time-style=full-iso "$dir")" = "$before" ] || fail "an unchanged store was rewritten"

section "bookmarks"
new_store bookmarks
key=$("$KELV" --dir "$dir" bookmark add point file-1 90500)
[ -n "$key" ] || fail "bookmark add point printed no key"
prints "ab-1" bookmark add ab file-1 1500 3723456 --key ab-1
prints "[00:01:30]" bookmark label "$key"
prints "[00:00:01.500 - 01:02:03.456]" bookmark label ab-1 "HH:mm:ss.fff"
prints "$(printf '%s\tfile-1\t[00:01:30]\nab-1\tfile-1\t[00:00:01 - 01:02:03]' "$key")" bookmark ls
prints "$(printf 'ab-1\tfile-1\t[00:00:01.500 - 01:02:03.456]')" \
    bookmark ls file-1 --type ab --format "HH:mm:ss.fff"
prints '[{"key":"ab-1","file":"file-1","type":0,"start_ms":1500,"end_ms":3723456,"label":"[00:00:01 - 01:02:03]"}]' \
    --json bookmark ls --type ab
refused 2 "ERR_INVALID_ARG: AB bookmark with end < start" bookmark add ab file-1 5 4
refused 2 "negative time" bookmark add point file-1 -1
ok bookmark rm ab-1
refused 1 "kelv: ERR_NO_SUCH_KEY: no bookmark 'ab-1'" bookmark rm ab-1
prints "$(printf '%s\tfile-1\t[00:01:30]' "$key")" bookmark ls

section "playlists"
new_store playlists
id=$("$KELV" --dir "$dir" playlist new "Road trip")
ok playlist add pl-2 "Quiet"
ok playlist assign song-a "$id"
ok playlist assign song-b "$id"
ok playlist assign song-c pl-2
prints "$(printf '%s\tRoad trip\t2 members\n  song-a\n  song-b' "$id")" playlist ls "$id"
prints "$(printf '%s\tRoad trip\t2 members\npl-2\tQuiet\t1 member' "$id")" playlist ls
ok playlist assign song-a pl-2  # moves it
run --json playlist ls pl-2
[ "$out" = '[{"id":"pl-2","name":"Quiet","members":["song-c","song-a"]}]' ] \
    || fail "playlist ls --json printed $out"
prints_part "_pl-2" playlist token song-c pl-2
ok playlist unassign song-c
refused 1 "file 'song-c' is in no playlist" playlist unassign song-c
ok playlist rm pl-2
refused 1 "no playlist 'pl-2'" playlist ls pl-2
prints "$(printf '%s\tRoad trip\t1 member' "$id")" playlist ls

section "favourites and item properties"
new_store records
ok fav add tok-1 "music" "My music"
ok fav add tok-2 "video" "Films"
prints "$(printf 'tok-1\tmusic\tMy music\ntok-2\tvideo\tFilms')" fav ls
prints "$(printf 'tok-2\tvideo\tFilms')" fav ls --metadata video
prints "tok-1" fav resolve tok-1
refused 1 "ERR_NO_SUCH_KEY" fav resolve tok-9
ok fav rm tok-1
prints '[{"token":"tok-2","metadata":"video","name":"Films"}]' --json fav ls
item=$("$KELV" --dir "$dir" prop key "Song" "file:///m/song.mp3" 7)
[ "$item" = "v1:4:Song|18:file:///m/song.mp3|7" ] || fail "prop key printed $item"
ok prop set "$item" rating 5
prints "5" prop get "$item" rating
ok prop rm "$item" rating
refused 1 "ERR_NO_SUCH_KEY" prop get "$item" rating

section "dump and stats"
new_store dump
ok set --scope roaming greeting "héllo/\"x\""
prints '{"format":"quintrel-item-store","version":1,"scope":"roaming","containers":{"settings":{"greeting":{"t":"str","v":"héllo/\"x\""}}},"playlists":{},"playlist_members":{},"bookmarks":{}}' \
    dump --scope roaming
same_file <(printf '%s' "$out") "$(blob_of roaming)"
ok dump
[[ "$out" == '{"local":{"format":"quintrel-item-store"'*'"roaming":{"format"'* ]] || fail "dump printed $out"
ok dump --pretty
[ "$(printf '%s\n' "$out" | wc -l)" -gt 10 ] || fail "dump --pretty is not indented"
prints_part '"backend":"host"' --json stats
prints_part '"keys":1' --json stats

section "schema and settings"
new_store schema
cat >"$work/manifest.json" <<'JSON'
{"settings":[
 {"name":"Theme","key":"theme","type":"string","container":"ui","default":"light"},
 {"name":"Seek","key":"seek_ms","type":"timespan_ms","container":"player","default":5000,"roaming":true}
]}
JSON
prints_part "loaded 2 settings" schema load "$work/manifest.json"
same_file "$work/manifest.json" "$dir/schema.json"
[ "$(mode_of "$dir/schema.json")" = 600 ] || fail "schema.json mode"
prints "$(printf '"light"\t(default)')" setting get Theme
ok setting set Seek 1500
prints '{"value":1500,"source":"stored","type":"timespan_ms","scope":"roaming"}' --json setting get Seek
prints "1500" get --scope roaming --container player seek_ms
refused 6 "ERR_TYPE_MISMATCH: setting 'Seek' is timespan_ms; value has the wrong JSON type" \
    setting set Seek 1.5
refused 1 "ERR_NO_SUCH_KEY: no setting named 'Nope' in the schema" setting get Nope
prints_part "$(printf 'Theme\tstring\tlocal\tui/theme\t"light"')" schema ls
echo '{"settings":[{"name":"x"}]}' >"$work/bad-manifest.json"
refused 6 "ERR_SERIALIZE: manifest row 0 is malformed" schema load "$work/bad-manifest.json"
same_file "$work/manifest.json" "$dir/schema.json"
refused 5 "ERR_IO" schema load "$work/missing.json"
new_store noschema
refused 6 "ERR_NO_SCHEMA: no schema is loaded; load one with 'kelv schema load FILE'" setting get Theme

section "migration"
new_store migrate
ok bookmark add point legacy-1 1000 --key bm-legacy
echo '{"items":[{"name":"Song","id":"new-1","legacy_id":"legacy-1","delay_v2":"d-1"}]}' \
    >"$work/listing.json"
ok --json migrate plan "$work/listing.json"
printf '%s' "$out" >"$work/plan.json"
[[ "$out" == '{"version":1,"counters":{"id_total":1,"id_unique":1,'* ]] || fail "plan: $out"
prints "" bookmark ls new-1
prints "copied 1 value" migrate apply "$work/plan.json"
run --json bookmark ls new-1
[[ "$out" == *'"file":"new-1","type":1,"start_ms":1000'* ]] || fail "migrated bookmark: $out"
prints '{"copied":0}' --json migrate apply "$work/plan.json"
prints "1" get --container kelv_migration legacy-v2

section "reset"
new_store reset
ok set a 1
ok fav add tok "m" "n"
refused 6 "ERR_NOT_ARMED: reset empties both scopes; run it again with --yes" reset
prints "1" get a
prints "$(printf 'local: reset (favourites kept)\nroaming: reset')" reset --yes
refused 1 "ERR_NO_SUCH_CONTAINER" get a
prints "$(printf 'tok\tm\tn')" fav ls
ok reset --yes --scope local --favourites
prints "" fav ls

section "lock held by another process"
new_store lock
ok set a 1
exec {lockfd}<"$dir/kelv.lock"
flock -x "$lockfd"
refused 3 "kelv: ERR_BUSY: kelv.lock: locked by another process" --wait 0 set a 2
prints "1" get a  # a reader takes no lock
flock -u "$lockfd"
prints "1" get a
exec {lockfd}<&-

section "blob corrupted on disk"
new_store corrupt
ok set a 1
ok set a 2  # the backup now holds a=1
file=$(blob_of local)
replace_file "$file" 'garbage{'
refused 4 "kelv: ERR_SERIALIZE: local: not JSON" get a
[[ "$err" == *"'kelv recover'"* && "$err" == *"'kelv reset --yes --scope local'"* ]] \
    || fail "the failure offers no way out: $err"
refused 4 "ERR_SERIALIZE" set b 1
refused 4 "ERR_SERIALIZE" --scope roaming set b 1
[ "$(cat "$file")" = 'garbage{' ] || fail "the unreadable blob was changed"
reports 4 "local: $file: FAILED TO LOAD (left as it is): local: not JSON" check
[[ "$out" == *"backup $(blob_of local backup): ok"* ]] || fail "check does not report the backup: $out"
run --json check
[[ "$out" == '{"ok":false,'*'"load_failed":true'* ]] || fail "check --json: $out"
prints_part '"load_failed":true' --json stats
prints_part "local: restored the backup $(blob_of local backup); the unreadable blob is kept as $file" recover
prints "1" get a
[ "$(cat "$file")" = 'garbage{' ] || fail "recover did not keep the unreadable blob"
reports 0 "kept: $file" check
prints_part "check: ok" check
prints "nothing to recover: both blobs pass the check" recover
# A broken backup is not restored.
replace_file "$(blob_of local)" '{"format":"quintrel-item-store","version":7,"scope":"local"}'
replace_file "$(blob_of local backup)" 'also garbage'
refused 4 "local: version 7 is newer than this engine (1)" get a
refused 4 "ERR_NO_BACKUP" recover
[[ "$(cat "$(blob_of local)")" == *'"version":7'* ]] || fail "a failed recover changed the blob"
# No backup: reset is the way out, and it keeps the unreadable blob.
new_store corrupt-nobak
ok --scope roaming set r 1
file=$(blob_of roaming)
replace_file "$file" '[]'
refused 4 "ERR_NO_BACKUP" recover
refused 4 "roaming does not load" reset --yes --scope local
prints_part "roaming: the unreadable blob is kept as $file" reset --yes
[ "$(cat "$file")" = "[]" ] || fail "the unreadable roaming blob is gone"
reports 0 "check: ok" check
# A fragment that cannot be read is quarantined, reported and kept.
new_store quarantine
mkdir -p "$dir"
printf '%s' '{"format":"quintrel-item-store","version":1,"scope":"local","containers":{"settings":{"k":{"t":"i64","v":"x"},"ok":{"t":"bool","v":true}}}}' \
    >"$dir/local.json"
reports 4 "  quarantined containers/settings/k: bad typed value" check
reports 4 "warning: quarantined containers/settings/k: bad typed value" check
ok set other 1
prints_part '"quarantine":[{"path":"containers/settings/k","why":"bad typed value","raw":{"t":"i64","v":"x"}}]' \
    dump --scope local

section "kill in the middle of a save"
new_store kill
ok set v old
# Kills at arbitrary moments of large saves: always the old or the new
# state of both scopes, and the next write succeeds.
big=$(head -c 60000 /dev/zero | tr '\0' 'x')
for i in $(seq 1 15); do
    "$KELV" --dir "$dir" set "k$i" "$big" 2>/dev/null &
    pid=$!
    sleep "0.00$((RANDOM % 10))"
    kill -9 "$pid" 2>/dev/null; wait "$pid" 2>/dev/null
    run check
    [ "$rc" = 0 ] || { fail "after kill $i: $out $err"; break; }
done
prints "old" get v
ok set v newer
prints "newer" get v

finish "cli test"
