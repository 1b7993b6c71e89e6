/*
 * Keeps one error message per thread and turns error codes into names for the C API. A failing
 * call words its message with fail or sys_fail and returns the code; kelvfs_last_error then reads
 * the text, on the same thread only.
 */
#include "error.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "kelv_file_store.h"

namespace kelvfs {

namespace {
thread_local char t_message[1024];
}

void clear_error() { t_message[0] = '\0'; }

// Text beyond 1023 bytes is cut off. No argument may point into t_message, since vsnprintf would
// read what it is overwriting; publish therefore copies last_error() before wrapping it in a new
// message.
int32_t fail(int32_t code, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(t_message, sizeof t_message, fmt, ap);
    va_end(ap);
    return code;
}

int32_t sys_fail(const char *op, const std::string &path, int err) {
    return fail(KELVFS_ERR_IO, "%s %s: %s", op, path.c_str(), std::strerror(err));
}

// The pointer stays the same for a thread, but its next fail or clear_error changes the text
// behind it.
const char *last_error() { return t_message; }

}  // namespace kelvfs

extern "C" {

KELVFS_API const char *kelvfs_last_error(void) { return kelvfs::last_error(); }

KELVFS_API const char *kelvfs_error_name(int32_t code) {
    switch (code) {
        case KELVFS_OK:
            return "OK";
        case KELVFS_ERR_INVALID_ARG:
            return "ERR_INVALID_ARG";
        case KELVFS_ERR_OOM:
            return "ERR_OOM";
        case KELVFS_ERR_BUSY:
            return "ERR_BUSY";
        case KELVFS_ERR_IO:
            return "ERR_IO";
        case KELVFS_ERR_REFUSED:
            return "ERR_REFUSED";
        case KELVFS_ERR_NOT_FOUND:
            return "ERR_NOT_FOUND";
        case KELVFS_ERR_READ_ONLY:
            return "ERR_READ_ONLY";
        case KELVFS_ERR_DAMAGED:
            return "ERR_DAMAGED";
        case KELVFS_ERR_NO_BACKUP:
            return "ERR_NO_BACKUP";
        case KELVFS_ERR_STATE:
            return "ERR_STATE";
        case KELVFS_ERR_NO_RECORD:
            return "ERR_NO_RECORD";
        default:
            return "ERR_UNKNOWN";
    }
}

}  // extern "C"
