// Loading both scopes from the backend and saving them to it.
#include "base/alloc.h"
#include "base/api.h"
#include "base/error.h"
#include "core/guard.h"
#include "core/returned.h"
#include "core/state.h"
#include "serial/serial.h"

namespace kelv {
namespace {
// Reads one scope's stored blob into `staging`; the scope's result.
int32_t read_stored(const kelv_backend &b, int32_t scope, scope_rec *staging) {
    const char *name = scope_name(scope);
    const char *text = nullptr;
    size_t len = 0;
    int32_t got;
    {
        HostCallScope host;
        got = b.load(b.user, scope, &text, &len);
    }
    // A result of 1 leaves staging empty and still counts as success, so load_scope replaces the
    // live scope with an empty one.
    if (got == 1) return OK;
    if (got != 0) return set_error(ERR_BACKEND, "%s: backend load failed (%d)", name, got);
    if (!text) return set_error(ERR_BACKEND, "%s: backend returned NULL data", name);
    // The text belongs to the backend, so it is parsed before release is called, and release runs
    // whether or not the parse succeeded.
    int32_t rc = scope_from_json(staging, scope, text, len);
    if (b.release) {
        HostCallScope host;
        b.release(b.user, scope, text);
    }
    return rc;
}

// Reads into a staging record, so the live scope changes only when the whole blob was accepted. A
// refused blob sets load_failed, which blocks kelv_save; a backend error or lack of memory leaves
// that flag as it was.
int32_t load_scope(const kelv_backend &b, int32_t scope) {
    scope_rec staging;
    scope_init(&staging);
    int32_t rc = read_stored(b, scope, &staging);
    scope_rec *live = &G.scopes[scope];
    if (rc == OK) {
        scope_swap(live, &staging);
        live->load_failed = 0;
    } else if (rc == ERR_SERIALIZE) {
        live->load_failed = 1;
    }
    // After a swap this frees the scope's former contents, otherwise whatever part of the blob was
    // read.
    scope_free(&staging);
    return rc;
}

// Texts handed to save, freed when the save is over.
struct Blob {
    char *text = nullptr;
    size_t len = 0;
    ~Blob() { mem_free(text); }
};

int32_t save_scope(const kelv_backend &b, int32_t scope, const Blob &blob) {
    int32_t got;
    {
        HostCallScope host;
        got = b.save(b.user, scope, blob.text, blob.len);
    }
    return got == 0 ? OK : set_error(ERR_BACKEND, "%s: backend save failed", scope_name(scope));
}
}  // namespace
}  // namespace kelv

using namespace kelv;

KELV_EXPORT int32_t kelv_load(void) {
    int32_t rc = enter_change();
    if (rc != OK) return rc;
    if (!G.backend)
        return set_error(ERR_NO_BACKEND,
                         "no backend: call kelv_set_backend or kelv_use_memory_backend");
    // A copy, so that a callback that changes the backend selection cannot
    // make the library call through a record that is gone.
    const kelv_backend b = *G.backend;
    // ROAMING is loaded even when LOCAL failed. If LOCAL is refused and ROAMING is fine, ROAMING
    // is replaced and LOCAL's error is returned.
    int32_t local = load_scope(b, KELV_SCOPE_LOCAL);
    int32_t roaming = load_scope(b, KELV_SCOPE_ROAMING);
    return local != OK ? local : roaming;
}

// Gives 1 or 0 for a valid scope. The flag is cleared by a later successful load or by
// kelv_reset_scope.
KELV_EXPORT int32_t kelv_scope_load_failed(int32_t scope) {
    init_once();
    if (!valid_scope(scope)) return set_error(ERR_INVALID_ARG, "bad scope");
    return G.scopes[scope].load_failed ? 1 : 0;
}

KELV_EXPORT int32_t kelv_save(void) {
    int32_t rc = enter_change();
    if (rc != OK) return rc;
    if (!G.backend) return set_error(ERR_NO_BACKEND, "no backend");
    // Both flags are checked before anything is written, so a refused ROAMING blob also keeps
    // LOCAL from being saved.
    for (int32_t scope = KELV_SCOPE_LOCAL; scope <= KELV_SCOPE_ROAMING; ++scope)
        if (G.scopes[scope].load_failed)
            return set_error(ERR_SERIALIZE,
                             "%s store failed to load; refusing to overwrite it (D22). Fix it or "
                             "reset the scope (armed).",
                             scope_name(scope));
    // Both texts exist before the first save call, so running out of memory leaves the backend
    // untouched. The Blob destructors free them on each return below.
    Blob local, roaming;
    local.text = scope_to_json(&G.scopes[KELV_SCOPE_LOCAL], KELV_SCOPE_LOCAL, &local.len);
    if (local.text)
        roaming.text =
            scope_to_json(&G.scopes[KELV_SCOPE_ROAMING], KELV_SCOPE_ROAMING, &roaming.len);
    if (!local.text || !roaming.text) return err_oom();
    const kelv_backend b = *G.backend;
    // LOCAL goes first and its failure stops the save. When ROAMING fails, LOCAL has already been
    // handed over and is not rolled back.
    if ((rc = save_scope(b, KELV_SCOPE_LOCAL, local)) != OK) return rc;
    return save_scope(b, KELV_SCOPE_ROAMING, roaming);
}

KELV_EXPORT const char *kelv_dump_json(int32_t scope) {
    enter_read();
    if (!valid_scope(scope)) {
        set_error(ERR_INVALID_ARG, "bad scope");
        return nullptr;
    }
    char *text = scope_to_json(&G.scopes[scope], scope, nullptr);
    if (!text) {
        err_oom();
        return nullptr;
    }
    return ret_adopt(text);
}
