// How kelv reports a failure: the error name and message go to stderr as
// "kelv: NAME: message", followed by hint lines (or as one JSON object with
// --json), and decide the exit code.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace kelvcli {

// Scripts branch on these, so each kind of failure keeps its own number.
// 1 for "not found" follows git config.
enum ExitCode {
    kExitOk = 0,
    kExitNotFound = 1,    // no such key, container, record or setting
    kExitUsage = 2,       // the command line, or a value on it, is refused
    kExitBusy = 3,        // another kelv held the lock until the wait ran out
    kExitUnreadable = 4,  // a blob does not load (or check found a problem)
    kExitIo = 5,          // a file or standard output could not be read or written
    kExitFailure = 6,     // anything else (wrong type, not confirmed, out of memory)
};

struct Failure : std::runtime_error {
    std::string name;
    std::vector<std::string> hints;
    int exit_code;
    Failure(std::string error_name, const std::string &message, int code = kExitFailure,
            std::vector<std::string> hint_lines = {})
        : std::runtime_error(message),
          name(std::move(error_name)),
          hints(std::move(hint_lines)),
          exit_code(code) {}
};

inline Failure usage_error(const std::string &message) {
    return Failure("ERR_USAGE", message, kExitUsage, {"see 'kelv --help'"});
}

inline Failure io_error(const std::string &message) { return Failure("ERR_IO", message, kExitIo); }

// Throws the library's failure (its error name and last message) unless rc is 0.
void lib_check(int32_t rc);
// A failure made of the library's error name for rc and its last message,
// reworded for the user, with the exit code of its kind.
Failure lib_failure(int32_t rc);

}  // namespace kelvcli
