/* An outside program built against an installed item store. */
#include <stdio.h>
#include <string.h>

#include <kelv.h>

int main(void) {
    const char *v = NULL;
    if (kelv_set_str(KELV_SCOPE_LOCAL, NULL, "k", "installed") != KELV_OK) return 1;
    if (kelv_get_str(KELV_SCOPE_LOCAL, NULL, "k", &v) != KELV_OK || strcmp(v, "installed") != 0)
        return 1;
    printf("consumer: item store %s works (%s)\n", kelv_version(), v);
    kelv_shutdown();
    return 0;
}
