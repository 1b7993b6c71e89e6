/*
 * Reads a named blob file and decides whether its content is acceptable, giving the reason as
 * text. A matching size and hash settle it without parsing; otherwise the bytes must parse as JSON
 * and pass the header test. Check and recover both go through here.
 */
#include "blob_check.h"

#include <yyjson.h>

#include <cstring>
#include <new>

#include "error.h"

namespace kelvfs {

namespace {

constexpr const char *kBlobFormat = "quintrel-item-store";

struct Doc {
    yyjson_doc *doc;
    ~Doc() { yyjson_doc_free(doc); }
};

std::string header_problem(int32_t scope, yyjson_val *root) {
    if (!yyjson_is_obj(root) || !yyjson_equals_str(yyjson_obj_get(root, "format"), kBlobFormat))
        return std::string("not a ") + kBlobFormat + " blob";
    yyjson_val *version = yyjson_obj_get(root, "version");
    // The number must be a JSON integer, so 1.0 or "1" is refused too.
    if (!yyjson_is_int(version) || yyjson_get_sint(version) != 1) return "bad version";
    yyjson_val *stored = yyjson_obj_get(root, "scope");
    if (!yyjson_equals_str(stored, scope_name(scope))) {
        const char *said = yyjson_is_str(stored) ? yyjson_get_str(stored) : "?";
        // The cut at 200 bytes keeps a damaged file from flooding the message.
        return std::string("blob says scope '") + std::string(said).substr(0, 200) + "'";
    }
    return "";
}

}  // namespace

std::string blob_problem(int32_t scope, const BlobRef &ref, const std::string &bytes) {
    if (ref.verified && ref.size == bytes.size() &&
        ref.hash == blob_hash(bytes.data(), bytes.size()))
        return "";
    yyjson_read_err err{};
    // Without the in-situ flag yyjson leaves its input unmodified, which makes the const_cast
    // sound.
    Doc doc{yyjson_read_opts(const_cast<char *>(bytes.data()), bytes.size(), YYJSON_READ_NOFLAG,
                             nullptr, &err)};
    if (!doc.doc) {
        // Lack of memory says nothing about the blob, so it must not be reported as damage.
        if (err.code == YYJSON_READ_ERROR_MEMORY_ALLOCATION) throw std::bad_alloc();
        return std::string("not JSON (") + err.msg + " at byte " + std::to_string(err.pos) + ")";
    }
    return header_problem(scope, yyjson_doc_get_root(doc.doc));
}

CheckedBlob check_blob(int dirfd, int32_t scope, const BlobRef &ref) {
    CheckedBlob out;
    out.read = read_named_file(dirfd, ref.name, &out.bytes);
    // For other outcomes problem stays empty, so callers must test read.found as well.
    if (out.read.found == Found::kFile) out.problem = blob_problem(scope, ref, out.bytes);
    return out;
}

}  // namespace kelvfs
