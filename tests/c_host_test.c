/* A host written in C99: includes the public header and links the release
 * library, so the header stays C-clean and the ABI is reachable from C. */
#include <stdio.h>
#include <string.h>

#include "kelv.h"

/* A failed CHECK adds one here and the run goes on, so a single run reports each broken check, and
   main turns the total into exit code 1. */
static int failures = 0;
#define CHECK(cond)                                                 \
    do {                                                            \
        if (!(cond)) {                                              \
            fprintf(stderr, "%s:%d: %s\n", __FILE__, __LINE__, #cond); \
            ++failures;                                             \
        }                                                           \
    } while (0)

static int events = 0;
static void on_change(void *user, int32_t scope, const char *c, const char *k, int32_t kind) {
    (void)user; (void)scope; (void)c; (void)k; (void)kind;
    ++events;
}

int main(void) {
    const char *out = NULL;
    int64_t n = 0;
    CHECK(strcmp(kelv_version(), "1.1.0") == 0);
    /* The struct's size as a C compiler lays it out; a changed field in the header can show up
       here. */
    CHECK(sizeof(kelv_backend) == 40);
    CHECK(kelv_set_change_cb(on_change, NULL) == KELV_OK);
    CHECK(kelv_set_str(KELV_SCOPE_LOCAL, NULL, "greeting", "hello") == KELV_OK);
    /* The write above passed NULL as its container, so finding the text under "settings" proves
       that name is the default. */
    CHECK(kelv_get_str(KELV_SCOPE_LOCAL, "settings", "greeting", &out) == KELV_OK);
    CHECK(out && strcmp(out, "hello") == 0);
    CHECK(kelv_set_i64(KELV_SCOPE_ROAMING, "c", "n", -42) == KELV_OK);
    CHECK(kelv_get_i64(KELV_SCOPE_ROAMING, "c", "n", &n) == KELV_OK && n == -42);
    CHECK(kelv_get_i64(2, "c", "n", &n) == KELV_ERR_INVALID_ARG);
    CHECK(strcmp(kelv_error_name(KELV_ERR_INVALID_ARG), "ERR_INVALID_ARG") == 0);
    /* One event for each of the two successful writes; the reads and the call refused for scope 2
       add none. */
    CHECK(events == 2);
    kelv_shutdown();
    if (failures == 0) printf("c host: all checks passed\n");
    return failures ? 1 : 0;
}
