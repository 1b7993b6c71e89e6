// Keys crafted against the ordered map's index: all of them have the same low
// `bits` bits of their 32-bit FNV-1a hash, so with an index of up to 2^bits
// slots they all start probing at the same slot.
//
// FNV-1a's low k bits after a byte depend only on the low k bits before it
// (XOR and multiplication modulo 2^32 carry upwards only). So two blocks
// that lead from the same state to the same low k bits can be swapped freely
// in front of any suffix: with m such pairs chained one after another, the
// 2^m concatenations all collide. Each pair is found by brute force over
// four-character blocks (a birthday search over 2^bits values).
#pragma once

#include <stdint.h>

#include <string>
#include <unordered_map>
#include <vector>

namespace crafted {

inline uint32_t fnv1a_step(uint32_t h, const std::string &block) {
    for (unsigned char c : block) {
        h ^= c;
        h *= 16777619u;
    }
    return h;
}

inline uint32_t fnv1a(const std::string &key) {
    uint32_t h = fnv1a_step(2166136261u, key);
    return h ? h : 1u;
}

// At least `count` distinct keys (a power of two), all with the same low
// `bits` bits of their FNV-1a hash.
inline std::vector<std::string> colliding_keys(size_t count, int bits = 24) {
    static const char alnum[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    const uint32_t mask = bits >= 32 ? 0xFFFFFFFFu : ((1u << bits) - 1);
    std::vector<std::pair<std::string, std::string>> pairs;
    uint32_t state = 2166136261u;
    while ((size_t(1) << pairs.size()) < count) {
        std::unordered_map<uint32_t, std::string> seen;
        std::pair<std::string, std::string> found;
        bool done = false;
        // Four-character blocks: three are too few to collide reliably.
        for (uint32_t n = 0; n < 62u * 62 * 62 * 62 && !done; ++n) {
            std::string blk{alnum[n % 62], alnum[n / 62 % 62], alnum[n / 3844 % 62],
                            alnum[n / 238328]};
            uint32_t low = fnv1a_step(state, blk) & mask;
            auto it = seen.find(low);
            if (it == seen.end()) {
                seen.emplace(low, blk);
            } else {
                found = {it->second, blk};
                done = true;
            }
        }
        // Both blocks reach the same low bits; carry on from either state
        // (the high bits differ but no longer matter for the low ones).
        state = fnv1a_step(state, found.first);
        pairs.push_back(found);
    }
    std::vector<std::string> keys;
    keys.reserve(size_t(1) << pairs.size());
    for (size_t n = 0; n < (size_t(1) << pairs.size()); ++n) {
        std::string k;
        for (size_t i = 0; i < pairs.size(); ++i)
            k += (n >> i) & 1 ? pairs[i].second : pairs[i].first;
        keys.push_back(k);
    }
    return keys;
}

// `count` distinct keys of the same length as the crafted ones, from a
// simple deterministic generator.
inline std::vector<std::string> random_keys(size_t count, size_t len) {
    static const char alnum[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    std::vector<std::string> keys;
    uint64_t x = 0x9E3779B97F4A7C15ull;
    for (size_t n = 0; n < count; ++n) {
        std::string k = std::to_string(n) + "_";
        while (k.size() < len) {
            x ^= x << 13;
            x ^= x >> 7;
            x ^= x << 17;
            k += alnum[x % 62];
        }
        keys.push_back(k);
    }
    return keys;
}

// A LOCAL blob with one container holding every key (bool values).
inline std::string blob_with_keys(const std::vector<std::string> &keys) {
    std::string b =
        R"({"format":"quintrel-item-store","version":1,"scope":"local","containers":{"c":{)";
    for (size_t i = 0; i < keys.size(); ++i) {
        if (i) b += ',';
        b += '"' + keys[i] + R"(":{"t":"bool","v":true})";
    }
    return b + "}}}";
}

}  // namespace crafted
