// Bookmark labels (a small time-format language) and the JSON listing.
#include <stdio.h>
#include <string.h>

#include "base/api.h"
#include "base/error.h"
#include "base/json.h"
#include "base/text.h"
#include "core/guard.h"
#include "core/returned.h"
#include "core/state.h"
#include "model/keyed_lists.h"
#include "model/records.h"

namespace kelv {
namespace {
// Turns a bookmark into a bracketed time label, and lists bookmarks as a JSON array, both from the
// ROAMING scope's maps. For a label, split breaks each time into numbers and fmt_time walks the
// format, writing tokens and plain bytes into stack buffers; the finished text is then allocated
// and handed to ret_adopt. The listing walks either the whole bookmark map or the keys filed under
// one file, and a failure kept in rc turns the remaining visits into no-ops.
constexpr size_t kMaxFormat = 64;
constexpr size_t kExpansion = 256;  // bytes per expansion, terminator included
// Two expansions of at most 255 bytes, the brackets, the " - " and the terminator need 516 bytes,
// so a label is never cut short.
constexpr size_t kLabel = 600;

struct TimeParts {
    long long total_hours, hours, minutes, seconds, millis, days;
};

// Total hours run on past a day while hours wrap at 24: t = 93784005 gives total_hours 26, hours
// 2, minutes 3, seconds 4, millis 5 and days 1.
TimeParts split(int64_t t) {
    return TimeParts{t / 3600000,     (t / 3600000) % 24, (t / 60000) % 60,
                     (t / 1000) % 60, t % 1000,           t / 86400000};
}

struct Token {
    const char *text;
    const char *form;
    long long TimeParts::*part;
};

// Tried in this order at every position; the first match wins.
constexpr Token kTokens[] = {
    {"HH", "%02lld", &TimeParts::total_hours}, {"hh", "%02lld", &TimeParts::hours},
    {"mm", "%02lld", &TimeParts::minutes},     {"ss", "%02lld", &TimeParts::seconds},
    {"fff", "%03lld", &TimeParts::millis},     {"d", "%lld", &TimeParts::days},
};

// Expands `fmt` for time t into out[256]: OK, or ERR_INVALID_ARG when it
// would not fit. No message.
int32_t fmt_time(char (&out)[kExpansion], const char *fmt, int64_t t) {
    TimeParts parts = split(t);
    size_t len = 0;
    for (const char *p = fmt; *p;) {
        char piece[32];
        // A byte that starts no token is copied as it stands, so multi-byte UTF-8 characters pass
        // through whole. There is no escape: a "d" anywhere in the format becomes the day count.
        size_t advance = 1;
        piece[0] = *p;
        piece[1] = '\0';
        for (const Token &tok : kTokens) {
            size_t tlen = strlen(tok.text);
            if (strncmp(p, tok.text, tlen) == 0) {
                snprintf(piece, sizeof piece, tok.form, parts.*tok.part);
                advance = tlen;
                break;
            }
        }
        size_t plen = strlen(piece);
        // The extra byte keeps room for the terminator. A format within kMaxFormat can still fail
        // here: 64 letters "d" at day 12345 would need 320 bytes. On failure `out` is left
        // unterminated.
        if (len + plen + 1 > kExpansion) return ERR_INVALID_ARG;
        memcpy(out + len, piece, plen);
        len += plen;
        p += advance;
    }
    out[len] = '\0';
    return OK;
}

bool type_passes(int32_t filter, const bm_rec *rec) { return filter == -1 || rec->type == filter; }

// Appends the bookmark's listing object: OK, or ERR_OOM (no message).
int32_t add_listing_entry(yyjson_mut_doc *doc, yyjson_mut_val *arr, const char *key,
                          const bm_rec *rec) {
    // yyjson keeps pointers to these strings instead of copying them, so the key and the record
    // must stay in place until the document is written. The object joins the array only once all
    // its members are in.
    yyjson_mut_val *obj = yyjson_mut_obj(doc);
    bool added = obj && yyjson_mut_obj_add_str(doc, obj, "key", key) &&
                 yyjson_mut_obj_add_str(doc, obj, "file", rec->file) &&
                 yyjson_mut_obj_add_int(doc, obj, "type", rec->type) &&
                 yyjson_mut_obj_add_int(doc, obj, "start_ms", rec->start_ms) &&
                 yyjson_mut_obj_add_int(doc, obj, "end_ms", rec->end_ms) &&
                 yyjson_mut_arr_append(arr, obj);
    return added ? OK : ERR_OOM;
}
}  // namespace
}  // namespace kelv

using namespace kelv;

KELV_EXPORT const char *kelv_bookmark_label(const char *key, const char *fmt) {
    enter_read();
    if (check_name(key, "bookmark key") != OK) return nullptr;
    const bm_rec *rec =
        static_cast<const bm_rec *>(om_get(&G.scopes[KELV_SCOPE_ROAMING].bookmarks, key));
    if (!rec) {
        set_error(ERR_NO_SUCH_KEY, "no bookmark '%.200s'", key);
        return nullptr;
    }
    if (!fmt) fmt = "hh:mm:ss";
    size_t flen = strlen(fmt);
    if (flen > kMaxFormat || !is_utf8(fmt, (long)flen)) {
        set_error(ERR_INVALID_ARG, "fmt too long or invalid");
        return nullptr;
    }
    char start[kExpansion], end[kExpansion];
    // fmt_time sets no message, so the error is reported here.
    if (fmt_time(start, fmt, rec->start_ms) != OK || fmt_time(end, fmt, rec->end_ms) != OK) {
        set_error(ERR_INVALID_ARG, "fmt expands too long");
        return nullptr;
    }
    char *label = static_cast<char *>(mem_alloc(kLabel));
    if (!label) {
        err_oom();
        return nullptr;
    }
    // A point shows its start alone. With the default format, a range from 61000 to 125000 reads
    // "[00:01:01 - 00:02:05]".
    if (rec->type == BM_POINT)
        snprintf(label, kLabel, "[%s]", start);
    else
        snprintf(label, kLabel, "[%s - %s]", start, end);
    return ret_adopt(label);
}

KELV_EXPORT const char *kelv_bookmarks_json(const char *file_hash, int32_t type_filter) {
    enter_read();
    if (file_hash && check_name(file_hash, "file_hash") != OK) return nullptr;
    if (type_filter < -1 || type_filter > 1) {
        set_error(ERR_INVALID_ARG, "type must be -1, 0 or 1");
        return nullptr;
    }
    scope_rec *s = &G.scopes[KELV_SCOPE_ROAMING];
    MutDocGuard g(json_doc_new());
    yyjson_mut_val *arr = g.doc ? yyjson_mut_arr(g.doc) : nullptr;
    int32_t rc = arr ? OK : ERR_OOM;
    if (rc == OK) yyjson_mut_doc_set_root(g.doc, arr);
    if (rc == OK && !file_hash) {
        om_each(&s->bookmarks, [&](const om_entry &e) {
            const bm_rec *rec = static_cast<const bm_rec *>(e.value);
            if (rc == OK && type_passes(type_filter, rec))
                rc = add_listing_entry(g.doc, arr, e.key(), rec);
        });
    } else if (rc == OK) {
        const klist *l = static_cast<const klist *>(om_get(&s->bookmark_files, file_hash));
        klist_each(l, [&](const char *key) {
            // The file's list holds only keys, so each record is fetched from the main map, and a
            // key without a record is skipped.
            const bm_rec *rec = static_cast<const bm_rec *>(om_get(&s->bookmarks, key));
            if (rc == OK && rec && type_passes(type_filter, rec))
                rc = add_listing_entry(g.doc, arr, key, rec);
        });
    }
    // add_listing_entry fails only for lack of memory, so one error covers every way of ending
    // without a text.
    char *text = rc == OK ? json_write(g.doc) : nullptr;
    if (!text) {
        err_oom();
        return nullptr;
    }
    return ret_adopt(text);
}
