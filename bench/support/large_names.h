// Names of the large store's records that the generator and the probes both
// need: the item a property belongs to, the settings of the LOCAL containers.
#pragma once

#include <stdint.h>
#include <stdio.h>

#include <string>

namespace bench {

inline std::string item_name(int64_t i) {
    char buf[64];
    snprintf(buf, sizeof buf, "Track %lld.mp3", (long long)i);
    return buf;
}

inline std::string item_uri(int64_t i) {
    char buf[128];
    snprintf(buf, sizeof buf, "file:///home/user/Music/Album %lld/Track %lld.mp3",
             (long long)(i / 14), (long long)i);
    return buf;
}

inline std::string settings_container(int64_t c) {
    char buf[64];
    snprintf(buf, sizeof buf, "Settings.Section%05lld", (long long)c);
    return buf;
}

inline std::string settings_key(int64_t c, int64_t k) {
    char buf[64];
    snprintf(buf, sizeof buf, "option_%lld_%lld", (long long)c, (long long)k);
    return buf;
}

// The type a setting of the large store is stored with, as the schema names it.
inline const char *settings_type(int64_t c, int64_t k) {
    static const char *const kTypes[] = {"string", "i64", "f64", "bool"};
    return kTypes[(c + k) % 4];
}

}  // namespace bench
