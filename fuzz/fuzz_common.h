// Oracles and host plumbing shared by the fuzz targets. Everything here plays
// the host: it drives the library through its exported functions only.
#pragma once

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <yyjson.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "kelv.h"

namespace fz {

[[noreturn]] inline void fail(const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    fprintf(stderr, "FUZZ ORACLE FAILED: ");
    vfprintf(stderr, fmt, ap);
    fprintf(stderr, "\n  last error: %s\n", kelv_last_error());
    va_end(ap);
    abort();
}

#define FZ_CHECK(cond, ...)                   \
    do {                                      \
        if (!(cond)) ::fz::fail(__VA_ARGS__); \
    } while (0)

inline std::optional<std::string> opt(const char *p) {
    if (!p) return std::nullopt;
    return std::string(p);
}

inline std::string dump(int32_t scope) {
    const char *d = kelv_dump_json(scope);
    FZ_CHECK(d, "kelv_dump_json(%d) failed", scope);
    return d;
}

// Well-formed UTF-8 (RFC 3629), written independently of the library's check.
inline bool valid_utf8(const std::string &s) {
    size_t i = 0, n = s.size();
    auto cont = [&](size_t k) { return k < n && ((unsigned char)s[k] & 0xC0) == 0x80; };
    while (i < n) {
        unsigned c = (unsigned char)s[i];
        if (c < 0x80) {
            ++i;
            continue;
        }
        int len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 0;
        if (len == 0 || c > 0xF4) return false;
        unsigned cp = c & (0x7F >> len);
        for (int k = 1; k < len; ++k) {
            if (!cont(i + k)) return false;
            cp = (cp << 6) | ((unsigned char)s[i + k] & 0x3F);
        }
        unsigned min[] = {0, 0, 0x80, 0x800, 0x10000};
        if (cp < min[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        i += len;
    }
    return true;
}

inline void fresh_library() {
    kelv_shutdown();
    kelv_warnings_clear();
}

// Structural equality of two parsed JSON values that keeps member order and
// duplicate members (yyjson_equals looks members up by name, so it cannot
// tell {"a":1,"a":2} from itself). Integers compare by value whatever their
// signedness; reals compare exactly.
inline bool same_json(yyjson_val *a, yyjson_val *b) {
    if (!a || !b) return a == b;
    yyjson_type ta = yyjson_get_type(a), tb = yyjson_get_type(b);
    if (ta != tb) return false;
    switch (ta) {
        case YYJSON_TYPE_NULL:
            return true;
        case YYJSON_TYPE_BOOL:
            return yyjson_get_bool(a) == yyjson_get_bool(b);
        case YYJSON_TYPE_NUM:
            if (yyjson_is_real(a) != yyjson_is_real(b)) return false;
            if (yyjson_is_real(a)) return yyjson_get_real(a) == yyjson_get_real(b);
            if (yyjson_is_uint(a) && yyjson_is_uint(b))
                return yyjson_get_uint(a) == yyjson_get_uint(b);
            if (yyjson_is_sint(a) && yyjson_is_sint(b))
                return yyjson_get_sint(a) == yyjson_get_sint(b);
            // One signed, one unsigned: equal only when both hold the same
            // non-negative value.
            return yyjson_get_sint(a) >= 0 && yyjson_get_sint(b) >= 0 &&
                   yyjson_get_uint(a) == yyjson_get_uint(b);
        case YYJSON_TYPE_STR:
            return yyjson_get_len(a) == yyjson_get_len(b) &&
                   memcmp(yyjson_get_str(a), yyjson_get_str(b), yyjson_get_len(a)) == 0;
        case YYJSON_TYPE_ARR: {
            if (yyjson_arr_size(a) != yyjson_arr_size(b)) return false;
            yyjson_val *x = yyjson_arr_get_first(a), *y = yyjson_arr_get_first(b);
            for (size_t i = 0; i < yyjson_arr_size(a); ++i) {
                if (!same_json(x, y)) return false;
                x = unsafe_yyjson_get_next(x);
                y = unsafe_yyjson_get_next(y);
            }
            return true;
        }
        case YYJSON_TYPE_OBJ: {
            if (yyjson_obj_size(a) != yyjson_obj_size(b)) return false;
            yyjson_obj_iter ia = yyjson_obj_iter_with(a), ib = yyjson_obj_iter_with(b);
            yyjson_val *ka, *kb;
            while ((ka = yyjson_obj_iter_next(&ia)) && (kb = yyjson_obj_iter_next(&ib))) {
                if (!same_json(ka, kb) ||
                    !same_json(yyjson_obj_iter_get_val(ka), yyjson_obj_iter_get_val(kb)))
                    return false;
            }
            return true;
        }
        default:
            return false;
    }
}

inline bool same_json_text(const std::string &a, const std::string &b) {
    yyjson_doc *da = yyjson_read(a.data(), a.size(), 0);
    yyjson_doc *db = yyjson_read(b.data(), b.size(), 0);
    bool same = da && db && same_json(yyjson_doc_get_root(da), yyjson_doc_get_root(db));
    yyjson_doc_free(da);
    yyjson_doc_free(db);
    return same;
}

// The blob without containers that hold no key. The reader keeps a
// container whose every key was quarantined (empty), the writer writes it as
// {}, and the next read does not bring an empty container back; so the
// second dump of a round trip lacks exactly these.
inline std::string drop_empty_containers(const std::string &blob) {
    yyjson_doc *doc = yyjson_read(blob.data(), blob.size(), 0);
    FZ_CHECK(doc, "dump is not JSON: %s", blob.c_str());
    yyjson_mut_doc *m = yyjson_doc_mut_copy(doc, nullptr);
    yyjson_doc_free(doc);
    yyjson_mut_val *conts = yyjson_mut_obj_get(yyjson_mut_doc_get_root(m), "containers");
    if (conts) {
        yyjson_mut_obj_iter it = yyjson_mut_obj_iter_with(conts);
        yyjson_mut_val *k;
        while ((k = yyjson_mut_obj_iter_next(&it)))
            if (yyjson_mut_obj_size(yyjson_mut_obj_iter_get_val(k)) == 0)
                yyjson_mut_obj_iter_remove(&it);
    }
    size_t len = 0;
    char *out = yyjson_mut_write(m, 0, &len);
    yyjson_mut_doc_free(m);
    std::string s(out, len);
    free(out);
    return s;
}

// A host backend that hands out exactly `len` bytes (not NUL-terminated, so
// an over-read shows up under ASan) and records what was saved.
struct ExactBackend {
    std::vector<std::optional<std::vector<char>>> blob{2};
    std::vector<std::optional<std::string>> saved{2};
    int releases = 0;
    kelv_backend rec{};

    ExactBackend() {
        rec.struct_size = sizeof(kelv_backend);
        rec.user = this;
        rec.load = [](void *u, int32_t scope, const char **text, size_t *len) -> int32_t {
            auto *b = static_cast<ExactBackend *>(u);
            if (!b->blob[scope]) return 1;
            *text = b->blob[scope]->data();
            *len = b->blob[scope]->size();
            return 0;
        };
        rec.release = [](void *u, int32_t, const char *) {
            ++static_cast<ExactBackend *>(u)->releases;
        };
        rec.save = [](void *u, int32_t scope, const char *text, size_t len) -> int32_t {
            static_cast<ExactBackend *>(u)->saved[scope] = std::string(text, len);
            return 0;
        };
    }
    void set(int32_t scope, const uint8_t *data, size_t size) {
        // A heap block of exactly `size` bytes (at least one, so the pointer
        // is never NULL); ASan catches any read past it.
        blob[scope] = std::vector<char>(data, data + size);
        if (size == 0) blob[scope]->reserve(1);
    }
};

// Snapshot of the store and the persistence state a host can see.
struct Snapshot {
    std::string dump[2];
    int load_failed[2];
    std::optional<std::string> mem[2];
};

inline Snapshot snapshot() {
    Snapshot s;
    for (int32_t sc = 0; sc < 2; ++sc) {
        s.dump[sc] = dump(sc);
        s.load_failed[sc] = kelv_scope_load_failed(sc);
        s.mem[sc] = opt(kelv_memory_blob(sc));
    }
    return s;
}

// The round trip: dump both scopes, load the dumps into a fresh store, dump
// again. The two dumps must agree (up to the empty containers that a read
// leaves behind, see drop_empty_containers), and one more round trip must be
// byte-identical. Afterwards the fresh store carries on in place of the old
// one: `configure` re-applies the host's configuration (callbacks, backend
// choice, arming, schema), and the memory blobs and load-failed flags are
// put back, so the caller can go on as if nothing happened.
inline void roundtrip(const std::function<void()> &configure) {
    Snapshot before = snapshot();
    for (int pass = 0; pass < 2; ++pass) {
        std::string d[2] = {dump(0), dump(1)};
        fresh_library();
        configure();
        kelv_use_memory_backend();
        for (int32_t sc = 0; sc < 2; ++sc)
            FZ_CHECK(kelv_memory_set_blob(sc, d[sc].c_str()) == 0, "set blob");
        int32_t rc = kelv_load();
        FZ_CHECK(rc == 0, "reloading a dump failed (%d): %s", rc, kelv_last_error());
        for (int32_t sc = 0; sc < 2; ++sc) {
            std::string again = dump(sc);
            if (pass == 0)
                FZ_CHECK(again == drop_empty_containers(d[sc]),
                         "round trip of scope %d changed the blob:\n  first:  %s\n  second: %s", sc,
                         d[sc].c_str(), again.c_str());
            else
                FZ_CHECK(again == d[sc],
                         "second round trip of scope %d changed the blob:\n  %s\n  %s", sc,
                         d[sc].c_str(), again.c_str());
        }
    }
    // Put the load-failed flags back: a refused blob marks its scope and
    // leaves the content alone; the other scope reloads its own dump.
    if (before.load_failed[0] || before.load_failed[1]) {
        for (int32_t sc = 0; sc < 2; ++sc)
            kelv_memory_set_blob(sc, before.load_failed[sc] ? "refused" : dump(sc).c_str());
        kelv_load();
        for (int32_t sc = 0; sc < 2; ++sc)
            FZ_CHECK(kelv_scope_load_failed(sc) == before.load_failed[sc], "load-failed flag");
    }
    for (int32_t sc = 0; sc < 2; ++sc)
        kelv_memory_set_blob(sc, before.mem[sc] ? before.mem[sc]->c_str() : nullptr);
    kelv_warnings_clear();
}

}  // namespace fz
