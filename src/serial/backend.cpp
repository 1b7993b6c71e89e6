// Choosing the storage backend, and the built-in memory backend.
#include <string.h>

#include "base/alloc.h"
#include "base/api.h"
#include "base/error.h"
#include "base/text.h"
#include "core/guard.h"
#include "core/returned.h"
#include "core/state.h"

namespace kelv {
namespace {
// Selects the backend that G.backend points to, and supplies one that keeps a text blob per scope
// in memory. mem_load and mem_save are its callbacks; kelv_memory_blob and kelv_memory_set_blob
// reach the same blobs directly. Switching backends leaves the blobs alone.
constexpr uint32_t kBackendMinSize = 40;
static_assert(sizeof(void *) != 8 || sizeof(kelv_backend) == kBackendMinSize,
              "the backend record is five fields of 8 bytes on 64-bit platforms");

int32_t mem_load(void *, int32_t scope, const char **text, size_t *len) {
    const char *blob = G.mem_blob[scope];
    // Returns 1 when the scope has no blob. Otherwise the caller gets the stored text itself,
    // which the next save or set for that scope frees.
    if (!blob) return 1;
    *text = blob;
    *len = G.mem_blob_len[scope];
    return 0;
}

int32_t mem_save(void *, int32_t scope, const char *text, size_t len) {
    // Copying first keeps the old blob if memory runs out.
    char *copy = text_copy_n(text, len);
    if (!copy) return -1;
    mem_free(G.mem_blob[scope]);
    G.mem_blob[scope] = copy;
    G.mem_blob_len[scope] = len;
    return 0;
}

void enter_config() { enter_read(); }
}  // namespace
}  // namespace kelv

using namespace kelv;

KELV_EXPORT int32_t kelv_set_backend(const kelv_backend *backend) {
    enter_config();
    // The size is tested before the callbacks are read, as a shorter record might not contain
    // them. NULL is accepted and leaves no backend selected.
    if (backend && (backend->struct_size < kBackendMinSize || !backend->load || !backend->save))
        return set_error(ERR_INVALID_ARG, "backend needs struct_size >= %u, load and save",
                         (unsigned)kBackendMinSize);
    // Only the pointer is kept, so the caller's record must outlive its use.
    G.backend = backend;
    G.mem_backend_on = 0;
    return OK;
}

KELV_EXPORT int32_t kelv_use_memory_backend(void) {
    enter_config();
    G.mem_backend = kelv_backend{kBackendMinSize, nullptr, mem_load, nullptr, mem_save};
    G.backend = &G.mem_backend;
    G.mem_backend_on = 1;
    return OK;
}

KELV_EXPORT const char *kelv_memory_blob(int32_t scope) {
    init_once();
    if (!valid_scope(scope) || !G.mem_blob[scope]) return nullptr;
    const char *copy = ret_copy(G.mem_blob[scope]);
    if (!copy) err_oom();
    return copy;
}

KELV_EXPORT int32_t kelv_memory_set_blob(int32_t scope, const char *text) {
    int32_t rc = enter_change();
    if (rc != OK) return rc;
    if (!valid_scope(scope)) return set_error(ERR_INVALID_ARG, "bad scope");
    mem_free(G.mem_blob[scope]);
    // Cleared at once so that a failed copy leaves no pointer to freed memory; a NULL text simply
    // removes the blob.
    G.mem_blob[scope] = nullptr;
    if (!text) return OK;
    size_t len = strlen(text);
    if (!(G.mem_blob[scope] = text_copy_n(text, len))) return err_oom();
    G.mem_blob_len[scope] = len;
    return OK;
}
