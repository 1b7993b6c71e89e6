// Drives a record family's per-name lists (a file's bookmarks, a playlist's
// members) at random against a model: items removed from every position,
// put again into their own list (to its end) or into the other one, and new
// items, each list read back by position after every step, and once more
// after a save and a load through the memory backend, which build the lists
// afresh from the records' own order.
#pragma once

#include <gtest/gtest.h>
#include <stdint.h>

#include <algorithm>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "kelv.h"
#include "support/numbered.h"

struct ListFamily {
    std::function<void(const char *list, const std::string &item)> put;  // to the list's end
    std::function<void(const std::string &item)> remove;
    std::function<std::vector<std::string>(const char *list)> items;  // read by position
};

// Two lists, "A" (most steps) and "B", filled with `start` items, then
// `steps` edits.
inline void edit_lists_at_random(const ListFamily &f, int start, int steps) {
    std::map<std::string, std::vector<std::string>> model;
    const char *lists[] = {"A", "B"};
    int fresh = 0;
    auto put = [&](const char *list, const std::string &item) {
        f.put(list, item);
        for (auto &entry : model) {
            std::vector<std::string> &items = entry.second;
            items.erase(std::remove(items.begin(), items.end(), item), items.end());
        }
        model[list].push_back(item);
    };
    for (; fresh < start; ++fresh) put(fresh % 5 ? "A" : "B", numbered("i", fresh));
    uint64_t rng = 0x9e3779b97f4a7c15ull;
    auto next = [&rng](uint64_t n) {
        rng = rng * 6364136223846793005ull + 1442695040888963407ull;
        return (rng >> 33) % n;
    };
    for (int step = 0; step < steps && !testing::Test::HasFatalFailure(); ++step) {
        const char *list = lists[next(4) == 0];
        std::vector<std::string> &items = model[list];
        if (items.empty()) {
            put(list, numbered("i", fresh++));
            continue;
        }
        const size_t pos = next(items.size());
        const std::string item = items[pos];
        switch (next(6)) {
            case 0:
                put(list, item);
                break;
            case 1:
                put(lists[list[0] == 'A'], item);
                break;
            case 2:
                put(list, numbered("i", fresh++));
                break;
            default:
                f.remove(item);
                items.erase(items.begin() + (long)pos);
        }
        for (const char *l : lists) {
            EXPECT_EQ(f.items(l), model[l]) << "step " << step;
            if (testing::Test::HasFailure()) return;
        }
    }
    ASSERT_EQ(kelv_use_memory_backend(), 0);
    ASSERT_EQ(kelv_save(), 0);
    ASSERT_EQ(kelv_load(), 0);
    for (const auto &entry : model) EXPECT_EQ(f.items(entry.first.c_str()), entry.second);
}
