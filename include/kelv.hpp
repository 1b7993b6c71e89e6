/*
 * kelv.hpp - a header-only C++17 wrapper of kelv.h for C++ hosts.
 *
 * Texts the library returns are copied into std::string at once, so they do
 * not depend on the library's shared returned-text slot. Failures come back
 * as kelv::Error (code, name, message) inside kelv::Result<T>; nothing here
 * throws (it builds with -fno-exceptions). The change callback is a
 * std::function held by an RAII subscription, and a storage backend is a
 * class with virtual load/save installed by an RAII binding.
 *
 * The library's rules hold unchanged: calls are serialised by the host, the
 * store is read-only inside callbacks, and everything is process-global.
 */
#ifndef KELV_HPP
#define KELV_HPP

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "kelv.h"

namespace kelv {

enum class Scope : int32_t { Local = KELV_SCOPE_LOCAL, Roaming = KELV_SCOPE_ROAMING };

inline int32_t to_c(Scope s) { return static_cast<int32_t>(s); }

// A failure: the library's code, its name ("ERR_NO_SUCH_KEY", ...) and the
// message of kelv_last_error() at the time of the failure.
class Error {
  public:
    Error() = default;
    Error(int32_t code, std::string message) : code_(code), message_(std::move(message)) {}
    // The failure the library just reported with `code`.
    static Error last(int32_t code) { return Error(code, kelv_last_error()); }

    int32_t code() const { return code_; }
    std::string name() const { return kelv_error_name(code_); }
    const std::string &message() const { return message_; }

  private:
    int32_t code_ = KELV_OK;
    std::string message_;
};

// A value or an Error. value() must only be called when ok().
template <typename T>
class Result {
  public:
    Result(T value) : value_(std::move(value)) {}
    Result(Error error) : error_(std::move(error)) {}

    bool ok() const { return value_.has_value(); }
    explicit operator bool() const { return ok(); }
    const T &value() const & { return checked(), *value_; }
    T &value() & { return checked(), *value_; }
    T &&value() && { return checked(), std::move(*value_); }
    T value_or(T fallback) const { return ok() ? *value_ : std::move(fallback); }
    const Error &error() const { return error_; }

  private:
    void checked() const {
        if (!value_) std::abort();  // value() of a failed result is a host bug
    }
    std::optional<T> value_;
    Error error_;
};

// Success or an Error.
template <>
class Result<void> {
  public:
    Result() = default;
    Result(Error error) : error_(std::move(error)) {}
    bool ok() const { return error_.code() == KELV_OK; }
    explicit operator bool() const { return ok(); }
    const Error &error() const { return error_; }

  private:
    Error error_;
};

using Status = Result<void>;

namespace detail {

inline Status status(int32_t rc) { return rc < 0 ? Status(Error::last(rc)) : Status(); }

inline Result<int32_t> count(int32_t n) {
    if (n < 0) return Error::last(n);
    return n;
}

// Functions that return a text report a failure as NULL plus a message, with
// no code. The code is recovered from the message's wording, which is fixed
// for each failure: lookups of absent things say "no ..." (or "file '...' is
// in no playlist"), type conflicts start with "stored '" or "setting '...'
// is ...; value has the wrong JSON type", lack of memory "out of memory",
// a failed identifier source "uuid callback failed", "OS random source
// failed" or "new identifier '...' already names a ...".
inline int32_t code_of_text_failure(std::string_view msg) {
    auto starts = [&](std::string_view p) { return msg.substr(0, p.size()) == p; };
    auto has = [&](std::string_view p) { return msg.find(p) != std::string_view::npos; };
    if (starts("out of memory")) return KELV_ERR_OOM;
    if (starts("uuid callback failed") || starts("OS random source failed") ||
        starts("new identifier '"))
        return KELV_ERR_BACKEND;
    if (starts("no schema")) return KELV_ERR_NO_SCHEMA;
    if (starts("no container '")) return KELV_ERR_NO_SUCH_CONTAINER;
    if (starts("no ") || has("' is in no playlist")) return KELV_ERR_NO_SUCH_KEY;
    if (starts("stored '") || has("; value has the wrong JSON type")) return KELV_ERR_TYPE_MISMATCH;
    return KELV_ERR_INVALID_ARG;
}

inline Result<std::string> text(const char *p) {
    if (p) return std::string(p);
    return Error(code_of_text_failure(kelv_last_error()), kelv_last_error());
}

// A text that may be absent without a failure (NULL and no message).
inline Result<std::optional<std::string>> maybe_text(const char *p) {
    if (p) return std::optional<std::string>(p);
    if (*kelv_last_error())
        return Error(code_of_text_failure(kelv_last_error()), kelv_last_error());
    return std::optional<std::string>();
}

inline const char *c_or_null(const std::optional<std::string> &s) {
    return s ? s->c_str() : nullptr;
}

template <typename Fn>
std::vector<std::string> collect(int32_t n, Fn at) {
    std::vector<std::string> out;
    for (int32_t i = 0; i < n; ++i) {
        const char *t = at(i);
        out.emplace_back(t ? t : "");
    }
    return out;
}

}  // namespace detail

// ---- Version and warnings ----

inline std::string version() { return kelv_version(); }
inline std::vector<std::string> warnings() {
    return detail::collect(kelv_warning_count(), [](int32_t i) { return kelv_warning(i); });
}

// ---- Typed values ----

using Value = std::variant<std::string, int64_t, double, bool>;

inline Status set(Scope s, const std::string &container, const std::string &key, const Value &v) {
    const char *c = container.c_str(), *k = key.c_str();
    switch (v.index()) {
        case 0:
            return detail::status(kelv_set_str(to_c(s), c, k, std::get<0>(v).c_str()));
        case 1:
            return detail::status(kelv_set_i64(to_c(s), c, k, std::get<1>(v)));
        case 2:
            return detail::status(kelv_set_f64(to_c(s), c, k, std::get<2>(v)));
        default:
            return detail::status(kelv_set_bool(to_c(s), c, k, std::get<3>(v) ? 1 : 0));
    }
}

inline Result<std::string> get_str(Scope s, const std::string &container, const std::string &key) {
    const char *out = nullptr;
    int32_t rc = kelv_get_str(to_c(s), container.c_str(), key.c_str(), &out);
    if (rc < 0) return Error::last(rc);
    return std::string(out);
}

inline Result<int64_t> get_i64(Scope s, const std::string &container, const std::string &key) {
    int64_t out = 0;
    int32_t rc = kelv_get_i64(to_c(s), container.c_str(), key.c_str(), &out);
    if (rc < 0) return Error::last(rc);
    return out;
}

inline Result<double> get_f64(Scope s, const std::string &container, const std::string &key) {
    double out = 0;
    int32_t rc = kelv_get_f64(to_c(s), container.c_str(), key.c_str(), &out);
    if (rc < 0) return Error::last(rc);
    return out;
}

inline Result<bool> get_bool(Scope s, const std::string &container, const std::string &key) {
    int32_t out = 0;
    int32_t rc = kelv_get_bool(to_c(s), container.c_str(), key.c_str(), &out);
    if (rc < 0) return Error::last(rc);
    return out != 0;
}

// The value under the key, whatever its type.
inline Result<Value> get(Scope s, const std::string &container, const std::string &key) {
    int32_t type = kelv_type_of(to_c(s), container.c_str(), key.c_str());
    auto wrap = [](auto r) -> Result<Value> {
        if (!r.ok()) return r.error();
        return Value(std::move(r).value());
    };
    switch (type) {
        case KELV_TYPE_STR:
            return wrap(get_str(s, container, key));
        case KELV_TYPE_I64:
            return wrap(get_i64(s, container, key));
        case KELV_TYPE_F64:
            return wrap(get_f64(s, container, key));
        case KELV_TYPE_BOOL:
            return wrap(get_bool(s, container, key));
        default:
            return Error::last(type);
    }
}

inline bool has(Scope s, const std::string &container, const std::string &key) {
    return kelv_has(to_c(s), container.c_str(), key.c_str()) == 1;
}

inline Status remove(Scope s, const std::string &container, const std::string &key) {
    return detail::status(kelv_remove(to_c(s), container.c_str(), key.c_str()));
}

inline std::vector<std::string> containers(Scope s) {
    return detail::collect(kelv_container_count(to_c(s)),
                           [s](int32_t i) { return kelv_container_at(to_c(s), i); });
}

inline std::vector<std::string> keys(Scope s, const std::string &container) {
    int32_t n = kelv_key_count(to_c(s), container.c_str());
    return detail::collect(n < 0 ? 0 : n,
                           [&](int32_t i) { return kelv_key_at(to_c(s), container.c_str(), i); });
}

// ---- Change callback ----

struct Change {
    Scope scope;
    std::optional<std::string> container;  // the container or record family
    std::optional<std::string> key;        // absent for KELV_CHANGE_RESET
    int32_t kind;                          // KELV_CHANGE_SET, _REMOVE or _RESET
};

// Routes the library's change events to a std::function while it lives; its
// destruction switches notification off. There is one change callback per
// process, so the newest subscription is the one that receives events.
class ChangeSubscription {
  public:
    explicit ChangeSubscription(std::function<void(const Change &)> fn)
        : fn_(std::make_unique<std::function<void(const Change &)>>(std::move(fn))) {
        kelv_set_change_cb(&ChangeSubscription::trampoline, fn_.get());
    }
    ~ChangeSubscription() {
        if (fn_) kelv_set_change_cb(nullptr, nullptr);
    }
    ChangeSubscription(ChangeSubscription &&) = default;
    ChangeSubscription &operator=(ChangeSubscription &&) = delete;
    ChangeSubscription(const ChangeSubscription &) = delete;
    ChangeSubscription &operator=(const ChangeSubscription &) = delete;

  private:
    static void trampoline(void *user, int32_t scope, const char *container, const char *key,
                           int32_t kind) {
        Change c{static_cast<Scope>(scope),
                 container ? std::optional<std::string>(container) : std::nullopt,
                 key ? std::optional<std::string>(key) : std::nullopt, kind};
#if defined(__cpp_exceptions)
        try {
            (*static_cast<std::function<void(const Change &)> *>(user))(c);
        } catch (...) {
            // An exception must not unwind through the library; the event is dropped.
        }
#else
        (*static_cast<std::function<void(const Change &)> *>(user))(c);
#endif
    }
    std::unique_ptr<std::function<void(const Change &)>> fn_;
};

// ---- Arming and resets ----

inline void arm_destructive(bool on) { kelv_arm_destructive(on ? 1 : 0); }
inline bool is_armed() { return kelv_is_armed() == 1; }
inline Status reset_scope(Scope s) { return detail::status(kelv_reset_scope(to_c(s))); }
inline Status reset_container(Scope s, const std::string &container) {
    return detail::status(kelv_reset_container(to_c(s), container.c_str()));
}
inline Result<int32_t> clear_where(Scope s, const std::string &container,
                                   const std::string &prefix) {
    return detail::count(kelv_clear_where(to_c(s), container.c_str(), prefix.c_str()));
}

// ---- Playlists ----

inline Status playlist_add(const std::string &id, const std::string &name) {
    return detail::status(kelv_playlist_add(id.c_str(), name.c_str()));
}
inline Result<std::string> playlist_new(const std::string &name) {
    return detail::text(kelv_playlist_new(name.c_str()));
}
inline Status playlist_remove(const std::string &id) {
    return detail::status(kelv_playlist_remove(id.c_str()));
}
inline std::vector<std::string> playlists() {
    return detail::collect(kelv_playlist_count(), [](int32_t i) { return kelv_playlist_id(i); });
}
inline Result<std::string> playlist_name(const std::string &id) {
    return detail::text(kelv_playlist_name(id.c_str()));
}
inline Status playlist_assign(const std::string &file_hash, const std::string &id) {
    return detail::status(kelv_playlist_assign(file_hash.c_str(), id.c_str()));
}
inline Status playlist_unassign(const std::string &file_hash) {
    return detail::status(kelv_playlist_unassign(file_hash.c_str()));
}
// The playlist holding the file; an empty optional when it is in none.
inline Result<std::optional<std::string>> playlist_of(const std::string &file_hash) {
    return detail::maybe_text(kelv_playlist_of(file_hash.c_str()));
}
inline std::vector<std::string> playlist_members(const std::string &id) {
    int32_t n = kelv_playlist_member_count(id.c_str());
    return detail::collect(n < 0 ? 0 : n,
                           [&](int32_t i) { return kelv_playlist_member(id.c_str(), i); });
}
inline Result<std::string> playlist_token(const std::string &file_hash, const std::string &id) {
    return detail::text(kelv_playlist_token(file_hash.c_str(), id.c_str()));
}

// ---- Bookmarks ----

inline Result<std::string> bookmark_add_point(const std::string &file_hash, int64_t start_ms,
                                              const std::optional<std::string> &key = {}) {
    return detail::text(
        kelv_bookmark_add_point(file_hash.c_str(), start_ms, detail::c_or_null(key)));
}
inline Result<std::string> bookmark_add_ab(const std::string &file_hash, int64_t start_ms,
                                           int64_t end_ms,
                                           const std::optional<std::string> &key = {}) {
    return detail::text(
        kelv_bookmark_add_ab(file_hash.c_str(), start_ms, end_ms, detail::c_or_null(key)));
}
inline Status bookmark_remove(const std::string &key) {
    return detail::status(kelv_bookmark_remove(key.c_str()));
}
// Keys of the file's bookmarks, or of all bookmarks.
inline std::vector<std::string> bookmark_keys(const std::optional<std::string> &file_hash = {}) {
    const char *f = detail::c_or_null(file_hash);
    int32_t n = kelv_bookmark_count(f);
    return detail::collect(n < 0 ? 0 : n, [f](int32_t i) { return kelv_bookmark_key(f, i); });
}
inline Result<std::string> bookmark_label(const std::string &key,
                                          const std::optional<std::string> &fmt = {}) {
    return detail::text(kelv_bookmark_label(key.c_str(), detail::c_or_null(fmt)));
}
inline Result<std::string> bookmarks_json(const std::optional<std::string> &file_hash = {},
                                          int32_t type_filter = -1) {
    return detail::text(kelv_bookmarks_json(detail::c_or_null(file_hash), type_filter));
}

// ---- Favourites ----

struct Favourite {
    std::string token, metadata, display_name;
};

inline Status fav_add(const std::string &token, const std::string &metadata,
                      const std::string &display_name) {
    return detail::status(kelv_fav_add(token.c_str(), metadata.c_str(), display_name.c_str()));
}
inline Status fav_remove(const std::string &token) {
    return detail::status(kelv_fav_remove(token.c_str()));
}
// The stored token the argument resolves to; an empty optional when none.
inline Result<std::optional<std::string>> fav_resolve(const std::string &token) {
    return detail::maybe_text(kelv_fav_resolve(token.c_str()));
}
inline std::vector<Favourite> favourites() {
    std::vector<Favourite> out;
    for (int32_t i = 0, n = kelv_fav_count(nullptr); i < n; ++i) {
        Favourite f;
        if (const char *t = kelv_fav_token(i)) f.token = t;
        if (const char *m = kelv_fav_metadata(i)) f.metadata = m;
        if (const char *d = kelv_fav_display_name(i)) f.display_name = d;
        out.push_back(std::move(f));
    }
    return out;
}

// ---- Item properties ----

inline Result<std::string> item_hash_key(const std::string &name, const std::string &uri,
                                         int64_t number) {
    return detail::text(kelv_item_hash_key(name.c_str(), uri.c_str(), number));
}
inline Status item_prop_set(const std::string &item_key, const std::string &prop,
                            const std::string &value) {
    return detail::status(kelv_item_prop_set(item_key.c_str(), prop.c_str(), value.c_str()));
}
inline Status item_prop_remove(const std::string &item_key, const std::string &prop) {
    return detail::status(kelv_item_prop_set(item_key.c_str(), prop.c_str(), nullptr));
}
inline Result<std::string> item_prop_get(const std::string &item_key, const std::string &prop) {
    return detail::text(kelv_item_prop_get(item_key.c_str(), prop.c_str()));
}

// ---- Storage ----

// A host's storage. load gives the stored blob, an empty optional when
// nothing is stored, or an Error; save stores a blob. Both run inside
// kelv_load / kelv_save, where the store is read-only.
class Backend {
  public:
    virtual ~Backend() = default;
    virtual Result<std::optional<std::string>> load(Scope scope) = 0;
    virtual Status save(Scope scope, std::string_view blob) = 0;
};

// Installs a Backend as the library's active backend for its lifetime; its
// destruction removes it (kelv_set_backend(NULL)). Not copyable or movable:
// the library refers to the record inside it.
class BackendBinding {
  public:
    explicit BackendBinding(Backend &backend) : backend_(backend) {
        record_.struct_size = sizeof(kelv_backend);
        record_.user = this;
        record_.load = &BackendBinding::load_cb;
        record_.release = &BackendBinding::release_cb;
        record_.save = &BackendBinding::save_cb;
        kelv_set_backend(&record_);
    }
    ~BackendBinding() { kelv_set_backend(nullptr); }
    BackendBinding(const BackendBinding &) = delete;
    BackendBinding &operator=(const BackendBinding &) = delete;

  private:
    // A failure must not read as 0 (loaded) or 1 (nothing stored).
    static int32_t failure_code(const Error &e) {
        return e.code() == 0 || e.code() == 1 ? KELV_ERR_BACKEND : e.code();
    }
    static BackendBinding *self(void *user) { return static_cast<BackendBinding *>(user); }
    static int32_t load_cb(void *user, int32_t scope, const char **text, size_t *len) {
        BackendBinding *b = self(user);
        auto r = b->guarded([&] { return b->backend_.load(static_cast<Scope>(scope)); });
        if (!r.ok()) return failure_code(r.error());
        if (!r.value()) return 1;
        b->loaded_[scope] = std::move(*r.value());
        *text = b->loaded_[scope].data();
        *len = b->loaded_[scope].size();
        return 0;
    }
    static void release_cb(void *user, int32_t scope, const char *) {
        std::string().swap(self(user)->loaded_[scope]);
    }
    static int32_t save_cb(void *user, int32_t scope, const char *text, size_t len) {
        BackendBinding *b = self(user);
        Status st = b->guarded([&] {
            return b->backend_.save(static_cast<Scope>(scope), std::string_view(text, len));
        });
        return st.ok() ? 0 : failure_code(st.error());
    }
    // Keeps a host exception from unwinding through the library.
    template <typename Fn>
    static auto guarded(Fn fn) -> decltype(fn()) {
#if defined(__cpp_exceptions)
        try {
            return fn();
        } catch (...) {
            return Error(KELV_ERR_BACKEND, "backend threw");
        }
#else
        return fn();
#endif
    }

    Backend &backend_;
    kelv_backend record_{};
    std::string loaded_[2];
};

inline Status use_memory_backend() { return detail::status(kelv_use_memory_backend()); }
inline Status load() { return detail::status(kelv_load()); }
inline Status save() { return detail::status(kelv_save()); }
inline bool scope_load_failed(Scope s) { return kelv_scope_load_failed(to_c(s)) == 1; }
inline Result<std::string> dump_json(Scope s) { return detail::text(kelv_dump_json(to_c(s))); }
inline Result<std::string> stats_json() {
    const char *t = kelv_stats_json();
    if (!t) return Error(KELV_ERR_OOM, "out of memory");
    return std::string(t);
}
inline void shutdown() { kelv_shutdown(); }

// ---- Schema and settings by name ----

inline Status schema_load(const std::string &manifest_json) {
    return detail::status(kelv_schema_load(manifest_json.c_str()));
}
inline Result<std::string> setting_get_json(const std::string &name) {
    return detail::text(kelv_setting_get_json(name.c_str()));
}
inline Status setting_set_json(const std::string &name, const std::string &json_value) {
    return detail::status(kelv_setting_set_json(name.c_str(), json_value.c_str()));
}

// ---- Legacy migration ----

inline Result<std::string> migration_plan(const std::string &listings_json) {
    return detail::text(kelv_migration_plan(listings_json.c_str()));
}
inline Result<int32_t> migration_apply(const std::string &plan_json) {
    return detail::count(kelv_migration_apply(plan_json.c_str()));
}

}  // namespace kelv

#endif /* KELV_HPP */
