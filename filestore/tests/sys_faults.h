// Fails (or stops the process at) the Nth system call the file store makes,
// by replacing every entry of its system-call table; fails the Nth
// allocation, by replacing operator new.
#pragma once

#include <cstdint>
#include <set>
#include <string>

namespace faults {

enum class Mode {
    kErrno,       // the call fails with `err`
    kShortWrite,  // a write stores half its bytes, the next write fails ENOSPC
    kCrash        // the process _exit()s before making the call
};

struct Plan {
    long fail_at = 0;  // 1-based call number; 0: never
    Mode mode = Mode::kErrno;
    int err = 0;
    // Crash mode: before stopping, empty every file written since its last
    // fsync and undo every rename made since its directory was last
    // flushed, as a power loss may (what was not flushed is lost).
    bool drop_unsynced = false;
};

// What the last run saw.
struct Seen {
    long calls = 0;
    bool injected = false;
    std::string call;            // name of the failed call ("write", "renameat", ...)
    const void *site = nullptr;  // where in the file store it was called from
};

// Counts calls from now on, failing as planned.
void install(const Plan &plan);
// Puts the plain table back; returns what the run saw.
Seen uninstall();
// The power goes now: what the last run wrote since its last fsync is
// emptied and its renames since the directory's last flush are undone.
void lose_power();

// The words a message uses for a call ("open"/"create" for openat, ...).
std::set<std::string> words_for(const std::string &call);

constexpr int kCrashStatus = 77;

// Allocation failures: while armed, the Nth allocation (1-based) made
// through operator new throws std::bad_alloc, once; the others succeed.
void fail_allocation(long n);
// Disarms; returns how many allocations were made while armed.
long allocations_seen();

}  // namespace faults
