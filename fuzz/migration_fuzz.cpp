// Migration: a store built from the tail of the input, a listings document
// (the head of the input, up to a NUL byte) through kelv_migration_plan,
// then kelv_migration_apply (armed) of that plan and of a fuzzed plan (the
// text after the NUL byte). An input of odd length also gives every map the
// copies read 20 keys more, enough for an index, and its plan is applied a
// second way, one entry at a time, to the same end.
#include <fuzzer/FuzzedDataProvider.h>

#include <set>

#include "fuzz_common.h"

namespace {
const char *const kKeys[] = {"L1", "L2", "N1", "N2", "a", "B", "\xc3\xa9", "x"};
const char *const kIdContainers[] = {"LASTPLAYBACKFILEPOSITION", "LASTPLAYBACKFILENAME",
                                     "LASTPLAYBACKPLAYLISTFILENAME"};

int events = 0;
void count_event(void *, int32_t, const char *, const char *, int32_t) { ++events; }

const char *key(FuzzedDataProvider &in) { return kKeys[in.ConsumeIntegralInRange<int>(0, 7)]; }

// Keys that make each map the copies read large enough to have an index, and
// a planner's plan large enough for the apply to pass keys by their bits,
// where a plan of one entry is not.
constexpr int kPadKeys = 20;

void pad_store() {
    for (int i = 0; i < kPadKeys; ++i) {
        const std::string k = "pad-" + std::to_string(i);
        kelv_bookmark_add_point(k.c_str(), i, nullptr);
        for (const char *c : kIdContainers) kelv_set_i64(1, c, k.c_str(), i);
        kelv_item_prop_set(k.c_str(), "p", "v");
        kelv_delay_set(k.c_str(), i);
    }
}

void build_store(FuzzedDataProvider &in, bool padded) {
    if (padded) pad_store();
    int n = in.ConsumeIntegralInRange<int>(0, 12);
    for (int i = 0; i < n; ++i) {
        switch (in.ConsumeIntegralInRange<int>(0, 4)) {
            case 0:
                kelv_bookmark_add_point(key(in), in.ConsumeIntegralInRange<int64_t>(0, 9), nullptr);
                break;
            case 1: {
                int64_t a = in.ConsumeIntegralInRange<int64_t>(0, 9);
                kelv_bookmark_add_ab(key(in), a, a + in.ConsumeIntegralInRange<int64_t>(0, 9),
                                     nullptr);
                break;
            }
            case 2:
                kelv_set_i64(1, kIdContainers[in.ConsumeIntegralInRange<int>(0, 2)], key(in), i);
                break;
            case 3:
                kelv_item_prop_set(key(in), in.ConsumeBool() ? "p" : "q", "v");
                break;
            default:
                kelv_delay_set(key(in), i);
                break;
        }
    }
}

std::string str_of(yyjson_val *v) { return std::string(yyjson_get_str(v), yyjson_get_len(v)); }

// Plan shape: members in order, counters that add up, entries sorted by
// legacy key, candidates sorted, statuses that fit the candidate counts.
// Collects the legacy keys and candidates of both sides.
void check_plan(const char *plan, std::set<std::string> &legacy, std::set<std::string> &v2) {
    yyjson_doc *doc = yyjson_read(plan, strlen(plan), 0);
    FZ_CHECK(doc, "plan is not JSON");
    yyjson_val *root = yyjson_doc_get_root(doc);
    FZ_CHECK(yyjson_obj_size(root) == 4, "plan root members");
    FZ_CHECK(yyjson_get_sint(yyjson_obj_get(root, "version")) == 1, "plan version");
    yyjson_val *counters = yyjson_obj_get(root, "counters");
    const char *sides[] = {"items", "delay"};
    const char *prefix[] = {"id", "delay"};
    for (int side = 0; side < 2; ++side) {
        yyjson_val *arr = yyjson_obj_get(root, sides[side]);
        FZ_CHECK(yyjson_is_arr(arr), "plan side %s", sides[side]);
        std::string prev;
        long count[4] = {0, 0, 0, 0};
        const char *statuses[] = {"unique", "ambiguous", "orphan", "skipped"};
        size_t i, n;
        yyjson_val *e;
        yyjson_arr_foreach(arr, i, n, e) {
            std::string l = str_of(yyjson_obj_get(e, "legacy"));
            FZ_CHECK(i == 0 || strcmp(prev.c_str(), l.c_str()) < 0, "entries out of order");
            prev = l;
            legacy.insert(l);
            yyjson_val *cands = yyjson_obj_get(e, "v2");
            std::string prev_c;
            size_t j, m;
            yyjson_val *c;
            yyjson_arr_foreach(cands, j, m, c) {
                FZ_CHECK(j == 0 || strcmp(prev_c.c_str(), yyjson_get_str(c)) <= 0,
                         "v2 out of order");
                prev_c = str_of(c);
                v2.insert(prev_c);
            }
            std::string st = str_of(yyjson_obj_get(e, "status"));
            size_t k = yyjson_arr_size(cands);
            if (st == "unique") FZ_CHECK(k == 1, "unique with %zu candidates", k);
            if (st == "ambiguous") FZ_CHECK(k >= 2, "ambiguous with %zu candidates", k);
            if (st == "orphan") FZ_CHECK(k == 0, "orphan with candidates");
            for (int s = 0; s < 4; ++s) count[s] += st == statuses[s];
            FZ_CHECK(count[0] + count[1] + count[2] + count[3] == (long)i + 1, "status %s",
                     st.c_str());
        }
        std::string total = std::string(prefix[side]) + "_total";
        FZ_CHECK(yyjson_get_sint(yyjson_obj_get(counters, total.c_str())) ==
                     (int64_t)yyjson_arr_size(arr),
                 "%s", total.c_str());
        for (int s = 0; s < 4; ++s) {
            std::string name = std::string(prefix[side]) + "_" + statuses[s];
            FZ_CHECK(yyjson_get_sint(yyjson_obj_get(counters, name.c_str())) == count[s], "%s",
                     name.c_str());
        }
    }
    yyjson_doc_free(doc);
}

// Applies each entry of the plan as a plan of its own, in order, items then
// delay, and finally an empty plan (which records the marker as the whole
// plan does): the copies they report in all.
int32_t apply_one_by_one(const std::string &plan) {
    yyjson_doc *doc = yyjson_read(plan.c_str(), plan.size(), 0);
    FZ_CHECK(doc, "plan is not JSON");
    int64_t copied = 0;
    for (const char *side : {"items", "delay"}) {
        size_t i, n;
        yyjson_val *e;
        yyjson_arr_foreach(yyjson_obj_get(yyjson_doc_get_root(doc), side), i, n, e) {
            char *entry = yyjson_val_write(e, 0, nullptr);
            FZ_CHECK(entry, "entry not written");
            std::string one = std::string(R"({"version":1,")") + side + "\":[" + entry + "]}";
            free(entry);
            int32_t rc = kelv_migration_apply(one.c_str());
            FZ_CHECK(rc >= 0, "entry %zu of %s: %d %s", i, side, rc, kelv_last_error());
            copied += rc;
        }
    }
    yyjson_doc_free(doc);
    FZ_CHECK(kelv_migration_apply(R"({"version":1})") == 0, "empty plan");
    return (int32_t)copied;
}

bool disjoint(const std::set<std::string> &a, const std::set<std::string> &b) {
    for (const std::string &s : a)
        if (b.count(s)) return false;
    return true;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    FuzzedDataProvider in(data, size);
    const bool padded = size % 2 == 1;
    fz::fresh_library();
    kelv_uuid_use_counter(0);
    build_store(in, padded);
    std::string text = in.ConsumeRemainingBytesAsString();
    std::string listings = text.c_str();
    std::string fuzzed_plan = text.size() > listings.size() ? text.substr(listings.size() + 1) : "";
    kelv_set_change_cb(count_event, nullptr);
    std::string before[2] = {fz::dump(0), fz::dump(1)};

    events = 0;
    const char *p = kelv_migration_plan(listings.c_str());
    std::string plan_error = kelv_last_error();
    std::optional<std::string> planned = fz::opt(p);
    FZ_CHECK(events == 0 && fz::dump(0) == before[0] && fz::dump(1) == before[1],
             "planning changed the store");
    if (!planned) {
        FZ_CHECK(plan_error.compare(0, 13, "listings_json") == 0, "planning failed: %s",
                 plan_error.c_str());
    } else {
        std::string plan = *planned;
        FZ_CHECK(fz::opt(kelv_migration_plan(listings.c_str())) == plan, "planning twice differs");
        std::set<std::string> legacy, v2;
        check_plan(plan.c_str(), legacy, v2);
        FZ_CHECK(kelv_migration_apply(plan.c_str()) == KELV_ERR_NOT_ARMED, "applied unarmed");
        kelv_arm_destructive(1);
        int32_t copied = kelv_migration_apply(plan.c_str());
        std::string apply_error = kelv_last_error();
        FZ_CHECK(copied >= 0, "applying the planner's own plan failed: %s", apply_error.c_str());
        FZ_CHECK(kelv_migration_version() == 1, "marker after apply");
        FZ_CHECK(events >= copied, "%d copies but %d events", copied, events);
        if (padded) {
            // The same store again, its entries applied one plan each.
            std::string whole[2] = {fz::dump(0), fz::dump(1)};
            int whole_events = events;
            fz::fresh_library();
            kelv_uuid_use_counter(0);
            FuzzedDataProvider again(data, size);
            build_store(again, padded);
            kelv_set_change_cb(count_event, nullptr);
            kelv_arm_destructive(1);
            events = 0;
            FZ_CHECK(apply_one_by_one(plan) == copied, "one entry at a time copied otherwise");
            FZ_CHECK(events == whole_events, "%d events one entry at a time, %d at once", events,
                     whole_events);
            FZ_CHECK(fz::dump(0) == whole[0] && fz::dump(1) == whole[1],
                     "one entry at a time left another store");
        }
        if (disjoint(legacy, v2)) {
            std::string after[2] = {fz::dump(0), fz::dump(1)};
            events = 0;
            FZ_CHECK(kelv_migration_apply(plan.c_str()) == 0, "second apply copied again");
            FZ_CHECK(events == 0 && fz::dump(0) == after[0] && fz::dump(1) == after[1],
                     "second apply changed the store");
        }
    }
    kelv_arm_destructive(1);
    int32_t rc = kelv_migration_apply(fuzzed_plan.c_str());
    FZ_CHECK(rc >= 0 || rc == KELV_ERR_INVALID_ARG, "fuzzed plan: %d %s", rc, kelv_last_error());
    fz::roundtrip([] {
        kelv_arm_destructive(1);
        kelv_uuid_use_counter(1000);
    });
    // The round trip carried the store over; the migration still works on it.
    kelv_migration_resolve_on_open("L1", "N1");
    fz::fresh_library();
    return 0;
}
