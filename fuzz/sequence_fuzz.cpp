// A sequence of exported calls decoded from the input: setters, removals,
// records, resets, arming, load and save, reads. After every step:
//  - a call that failed sent no change event;
//  - a read changed nothing (both dumps, statistics and memory blobs);
//  - a dump/load/dump round trip holds (the store then carries on from the
//    reloaded copy, which must be indistinguishable).
#include <fuzzer/FuzzedDataProvider.h>

#include "fuzz_common.h"

namespace {
// State the library forgets at shutdown, or that the harness must follow itself. configure() puts
// the settings back from here.
struct Host {
    std::vector<int> kinds;  // events of the current step
    // Not reset by configure(), so identifiers go on rising after a reload and do not repeat ones
    // already handed out in this run.
    int64_t next_id = 0;
    bool armed = false;
    bool uuid_fails = false;
    std::string manifest;
} host;

void on_change(void *, int32_t scope, const char *container, const char *key, int32_t kind) {
    FZ_CHECK(scope == 0 || scope == 1, "event scope %d", scope);
    FZ_CHECK(kind >= 1 && kind <= 3, "event kind %d", kind);
    FZ_CHECK((kind == KELV_CHANGE_RESET) == (key == nullptr), "reset events carry no key");
    (void)container;
    // Only the kind is kept: the container and key texts are valid only while the callback runs.
    host.kinds.push_back(kind);
}

// A non-zero return makes the call that wanted an identifier fail, and no number is used up. The
// longest result, "id-" and 19 digits, fits well within the 64-byte buffer.
int32_t make_id(void *, char *buf, size_t cap) {
    if (host.uuid_fails) return 1;
    snprintf(buf, cap, "id-%lld", (long long)host.next_id++);
    return 0;
}

// Run at the start, after a shutdown and as the round trip's callback, so it must restore
// everything a step can have configured. Selecting the memory backend leaves its blobs alone, and
// none of these calls sends an event.
void configure() {
    kelv_set_change_cb(on_change, nullptr);
    kelv_uuid_set_cb(make_id, nullptr);
    kelv_arm_destructive(host.armed);
    kelv_use_memory_backend();
    if (!host.manifest.empty()) kelv_schema_load(host.manifest.c_str());
}

// A small pool makes separate steps meet on the same records. "a", "ab" and "abc" share prefixes
// for kelv_clear_where, "settings" is also what a NULL container means, "delayContainer" is where
// delays live, and the empty name must be refused.
const char *const kNames[] = {"settings",
                              "a",
                              "ab",
                              "abc",
                              "delayContainer",
                              "LASTPLAYBACKFILENAME",
                              "p1",
                              "p2",
                              "f1",
                              "f2",
                              "k",
                              "\xc3\xa9t\xc3\xa9",
                              "x/y",
                              "",
                              "b1",
                              "tok",
                              "1099313834"};

// Turns input bytes into call arguments. Fuzzed texts live in held, so a returned pointer lasts
// until its slot is used again. Arguments of one call need different slots, as C++ may evaluate
// them in any order.
struct Decoder {
    FuzzedDataProvider &in;
    std::string held[4];
    const char *name(int slot) {
        // Picks 0 to 16 take a name from the table, 17 to 23 a fuzzed one of at most 24 bytes, and
        // 24 gives NULL.
        int pick = in.ConsumeIntegralInRange<int>(0, 24);
        if (pick < (int)(sizeof kNames / sizeof *kNames)) return kNames[pick];
        if (pick == 24) return nullptr;
        held[slot] = in.ConsumeRandomLengthString(24);
        return held[slot].c_str();
    }
    const char *text(int slot) {
        // One draw in eight gives NULL. A fuzzed text with a zero byte inside reaches the library
        // cut at that byte.
        if (in.ConsumeIntegralInRange<int>(0, 7) == 0) return nullptr;
        held[slot] = in.ConsumeRandomLengthString(40);
        return held[slot].c_str();
    }
    // -1 and 2 lie just outside the two valid scopes, so refusals are exercised too.
    int32_t scope() { return in.ConsumeIntegralInRange<int32_t>(-1, 2); }
    // Negative times must be refused. The upper end, 5000000 ms, is 1:23:20, so labels can pass
    // the hour.
    int64_t time() { return in.ConsumeIntegralInRange<int64_t>(-2, 5000000); }
};

// Runs one step. Returns whether it succeeded and whether it only read.
struct Outcome {
    // A false ok demands that no event was sent; read_only adds the comparison of the state before
    // and after.
    bool ok;
    bool read_only;
};

Outcome step(Decoder &d) {
    FuzzedDataProvider &in = d.in;
    // Success is zero or more, not just zero, because kelv_clear_where and the migration calls
    // return counts.
    auto st = [](int32_t rc) { return Outcome{rc >= 0, false}; };
    auto txt = [](const char *p) { return Outcome{p != nullptr, false}; };
    // The answer is ignored: a read that finds nothing is still a read and must leave no trace.
    auto rd = [](bool) { return Outcome{true, true}; };
    switch (in.ConsumeIntegralInRange<int>(0, 36)) {
        case 0:
            return st(kelv_set_str(d.scope(), d.name(0), d.name(1), d.text(2)));
        case 1:
            return st(kelv_set_i64(d.scope(), d.name(0), d.name(1), in.ConsumeIntegral<int64_t>()));
        case 2: {
            double v = in.ConsumeFloatingPoint<double>();
            return st(kelv_set_f64(d.scope(), d.name(0), d.name(1), v));
        }
        case 3:
            return st(
                kelv_set_bool(d.scope(), d.name(0), d.name(1), in.ConsumeIntegral<int32_t>()));
        case 4:
            return st(kelv_remove(d.scope(), d.name(0), d.name(1)));
        case 5:
            return st(kelv_delay_set(d.name(0), in.ConsumeIntegral<int32_t>()));
        case 6:
            return st(kelv_reset_scope(d.scope()));
        case 7:
            return st(kelv_reset_container(d.scope(), d.name(0)));
        case 8:
            return st(kelv_clear_where(d.scope(), d.name(0), d.name(1)));
        case 9:
            return st(kelv_playlists_reset());
        case 10:
            // Half the draws pass the right phrase, so both the accepted and the refused
            // confirmation are reached. Arming is still needed as well.
            return st(
                kelv_favourites_reset(in.ConsumeBool() ? KELV_FAVOURITES_RESET_PHRASE : d.name(0)));
        case 11:
            return st(kelv_playlist_add(d.name(0), d.text(1)));
        case 12:
            return txt(kelv_playlist_new(d.text(0)));
        case 13:
            return st(kelv_playlist_remove(d.name(0)));
        case 14:
            return st(kelv_playlist_assign(d.name(0), d.name(1)));
        case 15:
            return st(kelv_playlist_unassign(d.name(0)));
        case 16:
            // A NULL key makes the library ask make_id for one, so this call fails while
            // uuid_fails is set.
            return txt(kelv_bookmark_add_point(d.name(0), d.time(),
                                               in.ConsumeBool() ? nullptr : d.name(1)));
        case 17: {
            // The two times are drawn independently, so an end before its start comes up and must
            // be refused.
            int64_t a = d.time(), b = d.time();
            return txt(
                kelv_bookmark_add_ab(d.name(0), a, b, in.ConsumeBool() ? nullptr : d.name(1)));
        }
        case 18:
            return st(kelv_bookmark_remove(d.name(0)));
        case 19:
            return st(kelv_fav_add(d.name(0), d.text(1), d.text(2)));
        case 20:
            return st(kelv_fav_remove(d.name(0)));
        case 21:
            return st(kelv_item_prop_set(d.name(0), d.name(1), d.text(2)));
        case 22:
            // Remembered in host, because the round trip after this step would otherwise lose the
            // arming.
            host.armed = in.ConsumeBool();
            return st(kelv_arm_destructive(host.armed));
        case 23:
            return st(kelv_save());
        case 24:
            return st(kelv_load());
        case 25: {
            int32_t sc = d.scope();
            int how = in.ConsumeIntegralInRange<int>(0, 3);
            // 0 removes the blob, 1 stores the other scope's dump, 2 the scope's own dump and 3 a
            // fuzzed text. The result shows only when a later step loads.
            if (how == 0) return st(kelv_memory_set_blob(sc, nullptr));
            if (how == 1 && (sc == 0 || sc == 1)) {
                std::string other = fz::dump(1 - sc);  // a blob of the wrong scope
                return st(kelv_memory_set_blob(sc, other.c_str()));
            }
            if (how == 2 && (sc == 0 || sc == 1)) {
                std::string mine = fz::dump(sc);
                return st(kelv_memory_set_blob(sc, mine.c_str()));
            }
            // Also reached by choices 1 and 2 with a bad scope, which has no dump to take.
            return st(kelv_memory_set_blob(sc, d.text(0)));
        }
        case 26:
            return st(kelv_migration_resolve_on_open(d.name(0), d.name(1)));
        case 27:
            host.uuid_fails = in.ConsumeBool();
            return st(0);
        case 28: {
            // Settings by name through a small fixed schema.
            if (host.manifest.empty()) {
                // Set on first use and then kept, so configure() can load it again. "Flag" lives
                // under "settings" and "k", both in kNames, so the plain setters can leave a value
                // of another type under it.
                host.manifest =
                    "{\"settings\":[{\"name\":\"Theme\",\"key\":\"theme\",\"type\":\"string\","
                    "\"container\":"
                    "\"settings\",\"default\":\"light\"},{\"name\":\"Vol\",\"key\":\"vol\","
                    "\"type\":\"i64\","
                    "\"container\":\"a\",\"roaming\":true},{\"name\":\"Flag\",\"key\":\"k\","
                    "\"type\":\"bool\","
                    "\"container\":\"settings\",\"stored_as\":\"string\"}]}";
                FZ_CHECK(kelv_schema_load(host.manifest.c_str()) == 0, "schema");
            }
            const char *names[] = {"Theme", "Vol", "Flag"};
            return st(
                kelv_setting_set_json(names[in.ConsumeIntegralInRange<int>(0, 2)], d.text(0)));
        }
        // Reads: they must change nothing.
        case 29: {
            const char *out;
            int32_t sc = d.scope();
            const char *c = d.name(0), *k = d.name(1);
            // The results are ignored, since only the lack of side effects is tested. c and k stay
            // valid over all four calls because their slots are not reused.
            kelv_get_str(sc, c, k, &out);
            int64_t i;
            kelv_get_i64(sc, c, k, &i);
            kelv_type_of(sc, c, k);
            return rd(kelv_has(sc, c, k));
        }
        case 30: {
            int32_t sc = d.scope();
            const char *c = d.name(0);
            int32_t n = kelv_key_count(sc, c);
            // -1 and n are the positions just outside the range. A container that does not exist
            // gives n = 0 and still tries both; a refused one gives a code such as -7, and the
            // loop does not run.
            for (int32_t i = -1; i <= n; ++i) kelv_key_at(sc, c, i);
            for (int32_t i = -1; i <= kelv_container_count(sc); ++i) kelv_container_at(sc, i);
            return rd(true);
        }
        // k occupies slot 0 for the whole case, so the later names must use other slots.
        case 31: {
            const char *k = d.name(0);
            kelv_bookmark_label(k, d.text(1));
            kelv_bookmark_file(k);
            kelv_bookmark_type(k);
            kelv_bookmarks_json(in.ConsumeBool() ? nullptr : d.name(2),
                                in.ConsumeIntegralInRange<int>(-2, 2));
            return rd(kelv_bookmark_key(d.name(3), in.ConsumeIntegralInRange<int>(-1, 3)));
        }
        case 32: {
            const char *p = d.name(0);
            kelv_playlist_name(p);
            kelv_playlist_of(p);
            kelv_playlist_member(p, in.ConsumeIntegralInRange<int>(-1, 3));
            kelv_playlist_token(d.name(1), p);
            kelv_fav_resolve(p);
            kelv_fav_contains(p);
            kelv_fav_count(d.text(2));
            return rd(kelv_item_prop_get(p, d.name(3)));
        }
        case 33: {
            kelv_stats_json();
            // Planning counts as a read, even with a listing that is refused.
            kelv_migration_plan(d.text(0));
            kelv_setting_get_json(d.name(1));
            return rd(kelv_migration_version());
        }
        case 34: {
            // A listing and its plan, applied as the planner wrote it.
            std::string listing = "[{\"items\":[{\"name\":\"" +
                                  std::string(in.ConsumeBool() ? "f1" : "a") +
                                  "\",\"id\":\"f2\",\"legacy_id\":\"f1\",\"delay_v2\":\"k\"}]}]";
            // The ids come from kNames, so earlier steps may have left data under "f1" to be
            // copied to "f2". The name is either the legacy id itself or "a".
            const char *plan = kelv_migration_plan(listing.c_str());
            FZ_CHECK(plan, "planning a valid listing failed");
            // The plan sits in the shared returned-text slot, so it is copied out before the
            // library is called again.
            std::string copy = plan;
            return st(kelv_migration_apply(copy.c_str()));
        }
        case 35: {
            // Drops the store and the memory blobs too, so the following steps begin empty but
            // with the same callbacks, arming and schema.
            kelv_shutdown();
            configure();
            return st(0);
        }
        default: {
            int32_t v;
            // Treated as an ordinary call, not a read, so only the rule for failed calls is
            // checked. v is never used, as a failure leaves it unset.
            return st(kelv_delay_get(d.name(0), &v));
        }
    }
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    FuzzedDataProvider in(data, size);
    fz::fresh_library();
    // host outlives a run, so it is reset or one input's outcome would depend on those before it.
    // This must come before configure(), which reads it.
    host = Host{};
    configure();
    Decoder d{in, {}};
    // The cap bounds the cost, as each step dumps and reloads the store. A provider with no bytes
    // left returns the lowest value of each range, so going on would only repeat case 0.
    for (int steps = 0; steps < 64 && in.remaining_bytes() > 0; ++steps) {
        fz::Snapshot before = fz::snapshot();
        std::string stats_before = fz::opt(kelv_stats_json()).value_or("");
        // Cleared right before the step, so that events from the previous round trip are not
        // counted against this one.
        host.kinds.clear();
        Outcome o = step(d);
        if (!o.ok)
            FZ_CHECK(host.kinds.empty(), "a failed call sent %zu events (%s)", host.kinds.size(),
                     kelv_last_error());
        if (o.read_only) {
            FZ_CHECK(host.kinds.empty(), "a read sent an event");
            fz::Snapshot after = fz::snapshot();
            for (int sc = 0; sc < 2; ++sc)
                FZ_CHECK(after.dump[sc] == before.dump[sc] && after.mem[sc] == before.mem[sc] &&
                             after.load_failed[sc] == before.load_failed[sc],
                         "a read changed scope %d", sc);
            FZ_CHECK(fz::opt(kelv_stats_json()).value_or("") == stats_before,
                     "a read changed the stats");
        }
        // configure is passed along because the store's blobs carry no callbacks, arming, backend
        // choice or schema, and the next step needs them all.
        fz::roundtrip(configure);
    }
    fz::fresh_library();
    return 0;
}
