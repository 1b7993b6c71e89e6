// The floors under a lookup or an insertion by key. FloorTable is a table
// as lean as one that checks its keys can be: one slot array at most half
// full holds (hash, block offset) pairs; each block holds the record's value
// and then its key text, the blocks in insertion order as an arena lays them
// out. A lookup reads the caller's key, one slot and one block, as the
// store's map does (whose block leads on to the record). EntryFloorTable
// puts an entry between slot and block, as the store's map had before its
// slots held addresses.
#pragma once

#include <stdint.h>
#include <string.h>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace bench {

// Slots for n keys in a table at most half full, a power of two as in the
// store's index.
inline size_t half_full_slots(size_t n) {
    size_t size = 16;
    while (size < 2 * n) size *= 2;
    return size;
}

class FloorTable {
  public:
    // The keys, each with its position as its value, and slots for `room`
    // more keys: the table never grows.
    explicit FloorTable(const std::vector<std::string> &keys, size_t room = 0) {
        slots_.assign(half_full_slots(keys.size() + room), Slot{0, kEmpty});
        size_t bytes = 0;
        for (const std::string &k : keys) bytes += sizeof(int64_t) + k.size() + 1;
        blocks_.reserve(bytes + room * 32);
        for (size_t i = 0; i < keys.size(); ++i) add(keys[i], hash(keys[i]), (int64_t)i);
    }

    static uint64_t hash(std::string_view k) { return std::hash<std::string_view>()(k); }

    // A caller's key, measured and compared as a C text, as an API call does.
    // Its value, or -1 when it is absent.
    int64_t find(const char *key) const {
        uint64_t h = hash(std::string_view(key, strlen(key)));
        for (size_t s = h & mask();; s = (s + 1) & mask()) {
            const Slot &slot = slots_[s];
            if (slot.block == kEmpty) return -1;
            if (slot.hash != h) continue;
            const char *block = &blocks_[slot.block];
            if (strcmp(block + sizeof(int64_t), key) == 0) return value_at(block);
        }
    }

    // The same for a key of known length and hash.
    int64_t find(std::string_view key, uint64_t h) const {
        for (size_t s = h & mask();; s = (s + 1) & mask()) {
            const Slot &slot = slots_[s];
            if (slot.block == kEmpty) return -1;
            if (slot.hash != h) continue;
            const char *block = &blocks_[slot.block];
            // strncmp stops at the stored key's end: a shorter one is not
            // read past.
            if (strncmp(block + sizeof(int64_t), key.data(), key.size()) == 0 &&
                block[sizeof(int64_t) + key.size()] == '\0')
                return value_at(block);
        }
    }

    // Starts loading the slot a lookup of hash `h` begins at.
    void prefetch(uint64_t h) const { __builtin_prefetch(&slots_[h & mask()]); }

    // Adds a key the table does not hold, within the room it was given.
    void add(std::string_view key, uint64_t h, int64_t value) {
        size_t s = h & mask();
        while (slots_[s].block != kEmpty) s = (s + 1) & mask();
        slots_[s] = Slot{h, blocks_.size()};
        const size_t at = blocks_.size();
        blocks_.resize(at + sizeof value + key.size() + 1);
        memcpy(&blocks_[at], &value, sizeof value);
        memcpy(&blocks_[at + sizeof value], key.data(), key.size());
        blocks_[at + sizeof value + key.size()] = '\0';
    }

  private:
    struct Slot {
        uint64_t hash;
        uint64_t block;
    };
    static constexpr uint64_t kEmpty = ~0ull;
    size_t mask() const { return slots_.size() - 1; }
    static int64_t value_at(const char *block) {
        int64_t value;
        memcpy(&value, block, sizeof value);
        return value;
    }
    std::vector<Slot> slots_;
    std::vector<char> blocks_;
};

// FloorTable with an entry between slot and block: the slots hold (32-bit
// hash, position) and lead to an array of entries in insertion order, each
// entry to its block (the value, then the key). A lookup reads the caller's
// key, a slot, an entry and a block. The same interface as FloorTable.
class EntryFloorTable {
  public:
    explicit EntryFloorTable(const std::vector<std::string> &keys, size_t room = 0) {
        slots_.assign(half_full_slots(keys.size() + room), Slot{0, kEmpty});
        entries_.reserve(keys.size() + room);
        size_t bytes = 0;
        for (const std::string &k : keys) bytes += sizeof(int64_t) + k.size() + 1;
        blocks_.reserve(bytes + room * 32);
        for (size_t i = 0; i < keys.size(); ++i) add(keys[i], hash(keys[i]), (int64_t)i);
    }

    static uint64_t hash(std::string_view k) { return FloorTable::hash(k); }

    int64_t find(const char *key) const {
        size_t len = strlen(key);
        return find(std::string_view(key, len), hash(std::string_view(key, len)));
    }

    int64_t find(std::string_view key, uint64_t h) const {
        const uint32_t folded = fold(h);
        for (size_t s = folded & mask();; s = (s + 1) & mask()) {
            const Slot &slot = slots_[s];
            if (slot.pos == kEmpty) return -1;
            if (slot.hash != folded) continue;
            const Entry &e = entries_[slot.pos];
            if (e.len == key.size() && memcmp(&blocks_[e.key], key.data(), key.size()) == 0) {
                int64_t value;
                memcpy(&value, &blocks_[e.block], sizeof value);
                return value;
            }
        }
    }

    void prefetch(uint64_t h) const { __builtin_prefetch(&slots_[fold(h) & mask()]); }

    void add(std::string_view key, uint64_t h, int64_t value) {
        const uint32_t folded = fold(h);
        size_t s = folded & mask();
        while (slots_[s].pos != kEmpty) s = (s + 1) & mask();
        slots_[s] = Slot{folded, (uint32_t)entries_.size()};
        const size_t at = blocks_.size();
        blocks_.resize(at + sizeof value + key.size() + 1);
        memcpy(&blocks_[at], &value, sizeof value);
        memcpy(&blocks_[at + sizeof value], key.data(), key.size());
        blocks_[at + sizeof value + key.size()] = '\0';
        entries_.push_back(Entry{at + sizeof value, at, folded, (uint32_t)key.size()});
    }

  private:
    struct Slot {
        uint32_t hash;
        uint32_t pos;
    };
    // As large as the store's entries were: where the key and the value are,
    // the hash and the length. Offsets rather than pointers, so that the
    // blocks may move as they grow.
    struct Entry {
        uint64_t key;
        uint64_t block;
        uint32_t hash;
        uint32_t len;
    };
    static constexpr uint32_t kEmpty = ~0u;
    static uint32_t fold(uint64_t h) { return (uint32_t)(h ^ (h >> 32)); }
    size_t mask() const { return slots_.size() - 1; }
    std::vector<Slot> slots_;
    std::vector<Entry> entries_;
    std::vector<char> blocks_;
};

}  // namespace bench
