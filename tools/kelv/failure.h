// How kelv reports a failure: the error name and message go to stderr as
// "kelv: NAME: message", followed by hint lines, and decide the exit code.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace kelvcli {

enum ExitCode { kExitOk = 0, kExitFailure = 1, kExitUsage = 2 };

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

inline Failure io_error(const std::string &message) { return Failure("ERR_IO", message); }

// Throws the library's failure (its error name and last message) unless rc is 0.
void lib_check(int32_t rc);
// A failure made of the library's error name for rc and its last message.
Failure lib_failure(int32_t rc);

}  // namespace kelvcli
