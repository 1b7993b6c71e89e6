// kelv.hpp as a host built without exceptions uses it: C++17 with
// -fno-exceptions. A save and load through a wrapped Backend with a change
// subscription instantiates the templates such a host would.
#include <cstdio>
#include <map>

#include "kelv.hpp"

namespace {

class MapBackend : public kelv::Backend {
  public:
    kelv::Result<std::optional<std::string>> load(kelv::Scope scope) override {
        auto it = blobs_.find(scope);
        if (it == blobs_.end()) return std::optional<std::string>{};
        return std::optional<std::string>{it->second};
    }
    kelv::Status save(kelv::Scope scope, std::string_view blob) override {
        blobs_[scope] = std::string(blob);
        return {};
    }

  private:
    std::map<kelv::Scope, std::string> blobs_;
};

int fail(const char *what) {
    std::fprintf(stderr, "wrapper without exceptions: %s\n", what);
    return 1;
}

}  // namespace

int main() {
    MapBackend backend;
    kelv::BackendBinding binding(backend);
    int events = 0;
    {
        kelv::ChangeSubscription sub([&](const kelv::Change &) { ++events; });
        if (!kelv::set(kelv::Scope::Roaming, "player", "volume", kelv::Value(int64_t{7})))
            return fail("set");
    }
    if (events != 1) return fail("change event");
    if (!kelv::save()) return fail("save");
    kelv_shutdown();
    kelv::BackendBinding again(backend);
    if (!kelv::load()) return fail("load");
    if (kelv::get_i64(kelv::Scope::Roaming, "player", "volume").value_or(0) != 7)
        return fail("value after load");
    kelv::Result<std::string> missing = kelv::get_str(kelv::Scope::Local, "player", "none");
    if (missing || missing.error().code() != KELV_ERR_NO_SUCH_CONTAINER) return fail("error code");
    return 0;
}
