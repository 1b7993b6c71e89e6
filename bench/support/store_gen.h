// Deterministic stores for the benchmarks: the typed-values store and the
// large store (records of a well-used media library), plus their blobs.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

namespace bench {

// Scale 1 is the realistic size; every count is multiplied by the scale.
struct LargeShape {
    int64_t containers = 200, keys_per_container = 10;
    int64_t favourites = 20000, items = 50000, props_per_item = 3;
    int64_t playlists = 2000, members = 100000, bookmarks = 100000, bookmark_files = 20000;
    explicit LargeShape(int64_t scale);
};

struct Blobs {
    std::string local, roaming;
    size_t bytes() const { return local.size() + roaming.size(); }
};

// Typed values: n keys spread over 100 containers; even containers are in
// LOCAL, odd ones in ROAMING. `access` is a fixed pseudo-random order of the
// positions 0..n-1, so lookups do not walk memory in insertion order.
struct TypedKeys {
    std::vector<std::string> containers;  // 100 names
    std::vector<std::string> keys;        // n names
    std::vector<int32_t> container_of;    // key position -> container position
    std::vector<int32_t> access;
    int32_t scope_of(int64_t pos) const { return container_of[pos] & 1; }
    const char *container(int64_t pos) const { return containers[container_of[pos]].c_str(); }
};
const TypedKeys &typed_keys(int64_t n);
// 32 bytes of text for the value of a key.
const std::string &value32(int64_t pos);

enum class Fill { None, I64, Str };
// Leaves the library holding exactly the typed store of n keys filled with
// values of that kind (rebuilt only when a different store is in place).
void use_typed_store(int64_t n, Fill fill);
// Forget which store is in place (after a benchmark changed the library).
void forget_store();

// The large store at a scale, generated through the exported API once and
// saved through the memory backend; the blobs are cached per scale.
const Blobs &large_blobs(int64_t scale);
// Leaves the library holding the large store, loaded from its blobs through
// the memory backend.
void use_large_store(int64_t scale);

// Aborts the benchmark run with the last error when rc is a failure.
void check(int32_t rc, const char *what);
const char *check_text(const char *text, const char *what);

}  // namespace bench
