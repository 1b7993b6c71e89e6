#!/usr/bin/env python3
"""Prints the table of ratios from one kelv_bench run (--benchmark_format=json)."""
import json
import math
import sys


skipped = {}  # runs that reported an error (a size above the bulk cap)


def load(path):
    with open(path) as f:
        data = json.load(f)
    runs = {}
    for b in data["benchmarks"]:
        if b.get("error_occurred"):
            skipped["/".join(p for p in b["name"].split("/") if ":" not in p)] = b
        if b.get("run_type", "iteration") != "iteration" or b.get("error_occurred"):
            continue
        scale = {"ns": 1, "us": 1e3, "ms": 1e6, "s": 1e9}[b.get("time_unit", "ns")]
        b["ns"] = b["real_time"] * scale
        # "BM_x/10/min_time:1.000" and "BM_x/1/iterations:1" are BM_x/10, BM_x/1.
        runs["/".join(p for p in b["name"].split("/") if ":" not in p)] = b
    return data.get("context", {}), runs


def main():
    context, runs = load(sys.argv[1] if len(sys.argv) > 1 else "bench.json")
    sizes = {"1x": ("1", "100000"), "10x": ("10", "1000000")}

    def t(name, size, which):
        arg = sizes[size][0 if which == "store" else 1]
        run = runs.get(f"{name}/{arg}")
        return run["ns"] if run else None

    def counter(name, size, key):
        run = runs.get(f"{name}/{sizes[size][0]}")
        return run.get(key) if run else None

    rows = []  # (what, target, check(value, size index), value at 1x, value at 10x)

    def upto(*limits):
        """A check that the value at each size is at most its limit."""
        return lambda v, i: v <= limits[min(i, len(limits) - 1)]

    def atleast(limit):
        return lambda v, i: v >= limit

    def ratio(what, target, ok, num, den, which="store"):
        vals = []
        for size in sizes:
            a, b = t(num, size, which), t(den, size, which)
            vals.append(a / b if a and b else None)
        rows.append((what, target, ok, *vals))

    def counters(what, target, ok, name, key):
        rows.append((what, target, ok, *[counter(name, s, key) for s in sizes]))

    ratio("kelv_load / yyjson_read", "3.0/3.5", upto(3.0, 3.5), "BM_kelv_load", "BM_yyjson_read")
    ratio("kelv_load (reload) / yyjson_read", "", None, "BM_kelv_reload", "BM_yyjson_read")
    ratio("reload / fresh kelv_load", "<= 1.1", upto(1.1), "BM_kelv_reload", "BM_kelv_load")
    ratio("kelv_dump_json / yyjson_write", "<= 1.2", upto(1.2), "BM_kelv_dump_json", "BM_yyjson_write")
    ratio("kelv_save / kelv_dump_json", "", None, "BM_kelv_save", "BM_kelv_dump_json")
    ratio("nlohmann parse / kelv_load", ">= 10", atleast(10), "BM_nlohmann_parse", "BM_kelv_load")
    ratio("nlohmann dump / kelv_save", ">= 5", atleast(5), "BM_nlohmann_dump", "BM_kelv_save")
    ratio("kelv_get_i64 / unordered_map", "<= 1.0", upto(1.0), "BM_kelv_get_i64", "BM_umap_get_i64", "keys")
    ratio("sqlite select / kelv_get_i64", ">= 10", atleast(10), "BM_sqlite_get_i64", "BM_kelv_get_i64", "keys")
    ratio("sqlite save / kelv_save", "", None, "BM_sqlite_save", "BM_kelv_save")
    counters("resident / blob bytes", "2.5/2.0", upto(2.5, 2.0), "BM_kelv_memory", "resident_per_blob_byte")
    counters("heap in use / blob bytes", "", None, "BM_kelv_memory", "heap_per_blob_byte")
    counters("resident after malloc_trim / blob", "", None, "BM_kelv_memory", "trimmed_per_blob_byte")
    counters("resident after 10^6 edits / blob", "<= 3", upto(3), "BM_kelv_edit_session", "resident_per_blob_byte")
    counters("ns per edit (10^6 edits)", "", None, "BM_kelv_edit_session", "ns_per_edit")
    ratio("host start-up / yyjson_read", "", None, "BM_kelv_startup", "BM_yyjson_read")
    # Each family's lookup beside its floors: tables holding nothing but
    # their keys and values, walked with the same keys in the same order.
    for family, what in (("bookmark", "bookmark"), ("fav", "favourite"), ("item_prop", "item property")):
        name = f"BM_kelv_{family}_lookup"
        rows.append((f"ns per {what} lookup", "", None, *[t(name, s, "store") for s in sizes]))
        rows.append((f"  its floor, ns", "", None, *[t(f"BM_floor_{family}_lookup", s, "store") for s in sizes]))
        # The same floor with an entry between slot and block (the store's
        # map before its slots held addresses), that
        # with 200 idle instructions between lookups, and the plain floor so
        # spaced: what no API call, which does at least that much around its
        # probe, can go below.
        for kind, label in (("entry_floor", "floor, entry between"), ("spaced_floor", "the same, spaced"),
                            ("spaced_lean_floor", "plain floor, spaced")):
            vals = [t(f"BM_{kind}_{family}_lookup", s, "store") for s in sizes]
            if any(v is not None for v in vals):
                rows.append((f"  {label}, ns", "", None, *vals))
    crafted, plain = runs.get("BM_LoadCollidingKeys/65536"), runs.get("BM_LoadOrdinaryKeys/65536")
    if crafted and plain:
        rows.append(("crafted / ordinary keys (65,536)", "<= 2", upto(2), crafted["ns"] / plain["ns"], None))
    apply = [runs.get(f"BM_MigrationApply/{n}") for n in (100000, 1000000)]
    if all(apply):
        rows.append(("migration apply 10^6 items, ms", "< 1000", lambda v, i: v < 1000,
                     apply[1]["ns"] / 1e6, None))
    # Growth from 10^5 to 10^6 items, beside that of the apply's floors: the
    # leanest tables doing only the copies' map work, whose growth is what
    # the memory alone adds, and the same with an entry between slot and
    # block, whose difference is what such an entry adds.
    for name, what, target, ok in (("BM_MigrationPlan", "migration plan", "< 12", lambda v, i: v < 12),
                                   ("BM_MigrationApply", "migration apply", "< 12", lambda v, i: v < 12),
                                   ("BM_MigrationFloor", "  the apply's floor", "", None),
                                   ("BM_MigrationLayoutFloor", "  with an entry between", "", None)):
        pts = [runs.get(f"{name}/{n}") for n in (100000, 1000000)]
        if all(pts):
            rows.append((f"{what}, 10^5 -> 10^6", target, ok, pts[1]["ns"] / pts[0]["ns"], None))

    def fmt(v):
        return "-" if v is None else f"{v:.2f}"

    def verdict(ok, vals):
        present = [(i, v) for i, v in enumerate(vals) if v is not None]
        if ok is None or not present:
            return ""
        return "met" if all(ok(v, i) for i, v in present) else "MISSED"

    print(f"{'ratio':34} {'target':>7} {'1x':>8} {'10x':>8}  verdict")
    for what, target, ok, a, b in rows:
        print(f"{what:34} {target:>7} {fmt(a):>8} {fmt(b):>8}  {verdict(ok, (a, b))}")

    # Growth from 1x to 10x. A whole-store operation on 10x the data may take
    # 10 * log(10n)/log(n) times as long (n log n). A call on one key of a
    # hash map should cost the same at any size; what the memory hierarchy
    # adds shows in the plain unordered_map lookup of the same keys, so a
    # per-key call may grow by that, times log(10n)/log(n), times 1.25 for
    # the noise between two runs.
    print()
    print(f"{'time 10x / 1x':34} {'bound':>7} {'growth':>8}")
    store_bound = 10 * math.log(10 * 250000) / math.log(250000)
    umap = (t("BM_umap_get_i64", "10x", "keys") or 0) / (t("BM_umap_get_i64", "1x", "keys") or 1)
    key_bound = max(umap, 1.0) * math.log(1e6) / math.log(1e5) * 1.25
    by_name = {}
    for full, run in runs.items():
        base, _, arg = full.partition("/")
        if arg.isdigit():
            by_name.setdefault(base, []).append((int(arg), run))
    # Bulk patterns run at three sizes from about 10^4 (2^14 - 1 for the ones
    # that need a nearly full index, whose steps are 8x).
    bulk = {n: pts for n, pts in by_name.items()
            if len(pts) == 3 and 10000 <= min(p[0] for p in pts) < 20000}
    for name in sorted(by_name):
        pts = sorted(by_name[name], key=lambda p: p[0])
        if len(pts) != 2 or name in ("BM_kelv_memory", "BM_kelv_edit_session") or name in bulk:
            continue
        (small, a), (big, b) = pts
        # The typed-value calls count items; the migration counts its items too
        # but is a whole-store operation.
        per_key = (a.get("items_per_second") is not None and small == 100000
                   and not name.startswith("BM_Migration")) or name.endswith("_lookup")
        bound = key_bound if per_key else store_bound
        growth = b["ns"] / a["ns"]
        flag = "" if growth <= bound else "  over"
        print(f"{name[3:]:34} {bound:7.2f} {growth:8.2f}{flag}")

    # The bulk patterns at 10^4, 10^5 and 10^6 keys: each step of r times
    # the keys (10, or 8 for 2^k - 1 keys) may cost r * log(rn)/log(n) times
    # as much (n log n).
    if bulk:
        print()
        print(f"{'bulk, growth per step of keys':34} {'bound':>7} {'step 1':>8} {'step 2':>8}"
              f" {'ms n1':>9} {'ms n2':>9} {'ms n3':>9}")
    for name in sorted(bulk):
        pts = sorted(bulk[name], key=lambda p: p[0])
        steps = [pts[i + 1][1]["ns"] / pts[i][1]["ns"] for i in range(len(pts) - 1)]
        bounds = [pts[i + 1][0] / pts[i][0] * math.log(pts[i + 1][0]) / math.log(pts[i][0])
                  for i in range(len(pts) - 1)]
        flag = "" if all(g <= b for g, b in zip(steps, bounds)) else "  over"
        cells = [fmt(steps[i]) if i < len(steps) else "-" for i in range(2)]
        ms = [fmt(pts[i][1]["ns"] / 1e6) if i < len(pts) else "-" for i in range(3)]
        print(f"{name[3:]:34} {bounds[-1]:7.2f} {cells[0]:>8} {cells[1]:>8}"
              f" {ms[0]:>9} {ms[1]:>9} {ms[2]:>9}{flag}")
    capped = sorted({full.split("/")[0][3:] for full, run in skipped.items()})
    if capped:
        print("skipped (above the cap): " + ", ".join(capped))

    print()
    for name in ("BM_kelv_load",):
        for size in sizes:
            lb, rb = counter(name, size, "local_bytes"), counter(name, size, "roaming_bytes")
            if lb:
                print(f"blob bytes {size}: local {int(lb):,}, roaming {int(rb):,}, total {int(lb + rb):,}")
    if context:
        print(f"run: {context.get('date', '')}, {context.get('num_cpus', '?')} cpus at {context.get('mhz_per_cpu', '?')} MHz")


if __name__ == "__main__":
    main()
