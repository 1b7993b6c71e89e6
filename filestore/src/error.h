// The last error of this thread and how failures are worded.
#pragma once

#include <cstdint>
#include <string>

namespace kelvfs {

void clear_error();
// Sets the message (bounded, from a constant format) and returns code.
int32_t fail(int32_t code, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
// "<op> <path>: <strerror(err)>" as KELVFS_ERR_IO.
int32_t sys_fail(const char *op, const std::string &path, int err);
const char *last_error();

}  // namespace kelvfs
