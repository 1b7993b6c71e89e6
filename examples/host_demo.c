/* A small host: stores, reads, enumerates and removes values in both scopes,
 * printing every change event the store sends. */
#include <inttypes.h>
#include <stdio.h>

#include "kelv.h"

/* Any kind besides set and remove is printed as "reset". */
static const char *kind_name(int32_t kind) {
    switch (kind) {
    case KELV_CHANGE_SET: return "set";
    case KELV_CHANGE_REMOVE: return "remove";
    default: return "reset";
    }
}

/* user is the address of main's counter, as given to kelv_set_change_cb. A NULL container or key
   is replaced by "(none)", because printf has no defined result for a NULL %s. */
static void on_change(void *user, int32_t scope, const char *container, const char *key,
                      int32_t kind) {
    int *events = (int *)user;
    ++*events;
    printf("  event: %-6s scope=%s container=%s key=%s\n", kind_name(kind),
           scope == KELV_SCOPE_LOCAL ? "local" : "roaming", container ? container : "(none)",
           key ? key : "(none)");
}

/* Returns 1 on failure and 0 otherwise, so that calls can be chained with || and the first failure
   skips the rest. Positive codes count as success. */
static int check(int32_t rc, const char *what) {
    if (rc < 0) {
        fprintf(stderr, "%s failed: %s: %s\n", what, kelv_error_name(rc), kelv_last_error());
        return 1;
    }
    return 0;
}

int main(void) {
    int events = 0;
    printf("item store %s\n", kelv_version());
    /* The callback gets the address of events, a local of main that lives until after
       kelv_shutdown. */
    kelv_set_change_cb(on_change, &events);

    printf("storing values:\n");
    if (check(kelv_set_str(KELV_SCOPE_LOCAL, NULL, "theme", "dark"), "set theme") ||
        check(kelv_set_i64(KELV_SCOPE_LOCAL, "playback", "volume", 70), "set volume") ||
        check(kelv_set_f64(KELV_SCOPE_ROAMING, "playback", "speed", 1.25), "set speed") ||
        check(kelv_set_bool(KELV_SCOPE_ROAMING, NULL, "shuffle", 1), "set shuffle"))
        return 1;

    printf("reading values:\n");
    const char *theme = NULL;
    int64_t volume = 0;
    double speed = 0;
    int32_t shuffle = 0;
    if (check(kelv_get_str(KELV_SCOPE_LOCAL, NULL, "theme", &theme), "get theme"))
        return 1;
    /* theme points to text the demo does not own or free; it is printed before the next library
       call. */
    printf("  local settings/theme = %s\n", theme);
    if (check(kelv_get_i64(KELV_SCOPE_LOCAL, "playback", "volume", &volume), "get volume") ||
        check(kelv_get_f64(KELV_SCOPE_ROAMING, "playback", "speed", &speed), "get speed") ||
        check(kelv_get_bool(KELV_SCOPE_ROAMING, NULL, "shuffle", &shuffle), "get shuffle"))
        return 1;
    printf("  local playback/volume = %" PRId64 "\n", volume);
    printf("  roaming playback/speed = %g\n", speed);
    printf("  roaming settings/shuffle = %s\n", shuffle ? "true" : "false");

    printf("enumerating:\n");
    for (int32_t scope = 0; scope <= 1; ++scope) {
        int32_t n = kelv_container_count(scope);
        for (int32_t i = 0; i < n; ++i) {
            char container[256];
            /* The name is copied, cut at 255 characters, so the key calls below work on the demo's
               own text rather than on a pointer the library returned. */
            snprintf(container, sizeof container, "%s", kelv_container_at(scope, i));
            int32_t keys = kelv_key_count(scope, container);
            for (int32_t k = 0; k < keys; ++k)
                printf("  %s/%s/%s\n", scope ? "roaming" : "local", container,
                       kelv_key_at(scope, container, k));
        }
    }

    printf("removing values:\n");
    if (check(kelv_remove(KELV_SCOPE_LOCAL, "playback", "volume"), "remove volume") ||
        check(kelv_remove(KELV_SCOPE_ROAMING, NULL, "shuffle"), "remove shuffle"))
        return 1;
    /* Not passed through check, because a failure is what this read is meant to show: the key was
       just removed, and the demo goes on. */
    int32_t rc = kelv_get_i64(KELV_SCOPE_LOCAL, "playback", "volume", &volume);
    printf("  reading the removed volume: %s (%s)\n", kelv_error_name(rc), kelv_last_error());

    /* Read before kelv_shutdown, so the totals describe the store as the two removals left it. */
    printf("done: %d change events, %d containers left in local, %d in roaming\n", events,
           kelv_container_count(KELV_SCOPE_LOCAL), kelv_container_count(KELV_SCOPE_ROAMING));
    kelv_shutdown();
    return 0;
}
