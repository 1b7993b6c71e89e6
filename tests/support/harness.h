// What every test shares: a fresh store per test, a recording change
// callback, and the allocation-failure sweep.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "kelv.h"
#include "base/kelv_testing.h"

struct Event {
    int32_t scope;
    std::string container;  // "(null)" for NULL
    std::string key;        // "(null)" for NULL
    int32_t kind;
    bool operator==(const Event &o) const {
        return scope == o.scope && container == o.container && key == o.key && kind == o.kind;
    }
};

inline std::ostream &operator<<(std::ostream &os, const Event &e) {
    return os << "{" << e.scope << ", " << e.container << ", " << e.key << ", " << e.kind << "}";
}

inline std::string str_or_null(const char *s) { return s ? std::string(s) : std::string("(null)"); }

// Records every change event into a vector.
struct EventLog {
    std::vector<Event> events;
    static void cb(void *user, int32_t scope, const char *c, const char *k, int32_t kind) {
        static_cast<EventLog *>(user)->events.push_back(
            {scope, str_or_null(c), str_or_null(k), kind});
    }
    void attach() { kelv_set_change_cb(&EventLog::cb, this); }
    void clear() { events.clear(); }
};

// Starts each test from an empty, unconfigured library.
class StoreTest : public ::testing::Test {
  protected:
    void SetUp() override {
        kelvtest_fail_alloc(0, 0);
        kelv_shutdown();
        kelv_warnings_clear();
    }
    void TearDown() override {
        kelvtest_fail_alloc(0, 0);
        kelv_shutdown();
        kelv_warnings_clear();
    }
    std::string last_error() const { return kelv_last_error(); }
};

inline std::string s(const char *p) { return str_or_null(p); }

// A snapshot of everything a host can observe about the store.
std::string observe_store();

// A text result where a table holds codes: KELV_OK for a text, kNoText
// (which is no code) for NULL.
constexpr int32_t kNoText = -1000;
inline int32_t text_result(const char *p) { return p ? KELV_OK : kNoText; }

// A table of refused calls. Each call returns its result (a text result
// through text_result) and leaves its message in the last error, sends no
// event, and leaves `snapshot()` as it was before the table ran.
struct RefusedCall {
    const char *what;
    std::function<int64_t()> call;
    int64_t result;
    std::string message;
};
void expect_refusals(const std::vector<RefusedCall> &cases,
                     const std::function<std::string()> &snapshot);

// Runs `op` with allocation 1, 2, 3, ... failing (mode 0: only that one;
// mode 1: that one and all later) until a run sees no failure. After each
// failed run `check_failed` must hold, the store snapshot must equal the one
// taken before, no event may have been sent and no block may have leaked.
// `setup` rebuilds the starting state before every run. Returns the number
// of allocations the successful run made.
struct SweepOptions {
    int mode = 0;
    // Set when a failed run may keep partial work (the test then checks it).
    bool store_may_change = false;
};
long sweep_alloc_failures(const std::function<void()> &setup, const std::function<int32_t()> &op,
                          const std::function<void(int32_t rc)> &check_failed,
                          SweepOptions opt = {});
