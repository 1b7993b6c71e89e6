// A host backend that misbehaves at one call after another: load fails,
// returns NULL, returns a length shorter than its text, an empty text, the
// other scope's blob, or frees its text on release; save fails. Whatever it
// does: no crash, no read past the length given or after release, the
// in-memory store intact where the load did not succeed, and no stored blob
// overwritten once a blob was refused.
#include <cstring>
#include <map>

#include "support/harness.h"

namespace {
enum class Fault {
    None,
    LoadFails,
    LoadNull,
    LoadShort,
    LoadEmpty,
    LoadOtherScope,
    FreeOnRelease,
    SaveFails
};

const char *fault_name(Fault f) {
    switch (f) {
        case Fault::None:
            return "none";
        case Fault::LoadFails:
            return "load fails";
        case Fault::LoadNull:
            return "load returns NULL";
        case Fault::LoadShort:
            return "load returns a short length";
        case Fault::LoadEmpty:
            return "load returns length 0";
        case Fault::LoadOtherScope:
            return "load returns the other scope's blob";
        case Fault::FreeOnRelease:
            return "release frees the text";
        case Fault::SaveFails:
            return "save fails";
    }
    return "?";
}

struct FaultyBackend {
    std::string stored[2];
    Fault fault = Fault::None;
    int fault_at = 0;  // the backend call (counting from 1) that misbehaves
    int calls = 0;
    int saves = 0;
    bool bad_blob_out = false;               // a short, empty or foreign blob was handed out
    std::map<const char *, int> handed_out;  // loaded texts not yet released
    std::vector<std::string> problems;
    kelv_backend rec{sizeof(kelv_backend), this, load, release, save};

    static FaultyBackend &of(void *u) { return *static_cast<FaultyBackend *>(u); }
    bool now(Fault f) { return fault == f && calls == fault_at; }

    // Every text goes out in a heap block of exactly its length, so ASan
    // sees any read past the length or after release.
    const char *hand_out(const std::string &text, size_t *len) {
        char *block = static_cast<char *>(malloc(text.size() ? text.size() : 1));
        memcpy(block, text.data(), text.size());
        *len = text.size();
        handed_out[block] = 1;
        return block;
    }

    static int32_t load(void *u, int32_t scope, const char **text, size_t *len) {
        FaultyBackend &b = of(u);
        ++b.calls;
        if (*text != nullptr || *len != 0) b.problems.push_back("load outputs not reset");
        if (b.now(Fault::LoadFails)) return 7;
        if (b.now(Fault::LoadNull)) return 0;
        if (b.stored[scope].empty()) return 1;
        std::string blob = b.now(Fault::LoadOtherScope) ? b.stored[1 - scope] : b.stored[scope];
        *text = b.hand_out(blob, len);
        if (b.now(Fault::LoadShort)) *len = blob.size() / 2;
        if (b.now(Fault::LoadEmpty)) *len = 0;
        b.bad_blob_out |=
            b.now(Fault::LoadShort) || b.now(Fault::LoadEmpty) || b.now(Fault::LoadOtherScope);
        return 0;
    }
    static void release(void *u, int32_t, const char *text) {
        FaultyBackend &b = of(u);
        ++b.calls;
        auto it = b.handed_out.find(text);
        if (it == b.handed_out.end()) {
            b.problems.push_back("release of a text never handed out (or twice)");
            return;
        }
        b.handed_out.erase(it);
        if (b.now(Fault::FreeOnRelease)) memset(const_cast<char *>(text), 'X', 1);
        free(const_cast<char *>(text));
    }
    static int32_t save(void *u, int32_t scope, const char *text, size_t len) {
        FaultyBackend &b = of(u);
        ++b.calls;
        if (b.now(Fault::SaveFails)) return 3;
        if (strlen(text) != len) b.problems.push_back("save length differs from the text");
        b.stored[scope] = std::string(text, len);
        ++b.saves;
        return 0;
    }
};

void populate() {
    ASSERT_EQ(kelv_set_str(0, nullptr, "theme", "dark"), KELV_OK);
    ASSERT_EQ(kelv_fav_add("tok", "m", "n"), KELV_OK);
    ASSERT_EQ(kelv_playlist_add("p1", "Road"), KELV_OK);
    ASSERT_EQ(kelv_playlist_assign("f1", "p1"), KELV_OK);
    ASSERT_STREQ(kelv_bookmark_add_ab("f1", 10, 20, "b1"), "b1");
    ASSERT_EQ(kelv_set_i64(1, "c", "k", 5), KELV_OK);
}
}  // namespace

class BackendFaults : public StoreTest {};

TEST_F(BackendFaults, EveryFaultAtEveryCall) {
    const Fault faults[] = {Fault::LoadFails, Fault::LoadNull,       Fault::LoadShort,
                            Fault::LoadEmpty, Fault::LoadOtherScope, Fault::FreeOnRelease,
                            Fault::SaveFails};
    for (Fault fault : faults) {
        // The cycle: load, change, save, load, save. Its backend calls are
        // numbered; each run makes one of them misbehave.
        for (int at = 1; at <= 12; ++at) {
            SCOPED_TRACE(std::string(fault_name(fault)) + " at backend call " + std::to_string(at));
            kelv_shutdown();
            FaultyBackend b;
            ASSERT_EQ(kelv_set_backend(&b.rec), 0);
            ASSERT_NO_FATAL_FAILURE(populate());
            ASSERT_EQ(kelv_save(), 0);
            const std::string good[2] = {b.stored[0], b.stored[1]};
            b.calls = 0;
            b.fault = fault;
            b.fault_at = at;

            bool refused_any = false;
            for (int round = 0; round < 2; ++round) {
                std::string before[2] = {s(kelv_dump_json(0)), s(kelv_dump_json(1))};
                int32_t flags[2] = {kelv_scope_load_failed(0), kelv_scope_load_failed(1)};
                int32_t rc = kelv_load();
                EXPECT_TRUE(b.handed_out.empty()) << "a loaded text was not released";
                for (int32_t sc = 0; sc < 2; ++sc) {
                    std::string now = s(kelv_dump_json(sc));
                    if (kelv_scope_load_failed(sc) && !flags[sc]) refused_any = true;
                    // A scope either reloaded its own good blob, or stayed.
                    EXPECT_TRUE(now == before[sc] || now == good[sc])
                        << "scope " << sc << ": " << now;
                }
                if (rc != 0) {
                    EXPECT_TRUE(rc == KELV_ERR_BACKEND || rc == KELV_ERR_SERIALIZE)
                        << rc << " " << last_error();
                }
                kelv_set_i64(1, "c", "round", round);
                std::string stored_before[2] = {b.stored[0], b.stored[1]};
                int saves_before = b.saves;
                int32_t src = kelv_save();
                if (kelv_scope_load_failed(0) || kelv_scope_load_failed(1)) {
                    // A refused blob is never overwritten: nothing is saved.
                    EXPECT_EQ(src, KELV_ERR_SERIALIZE);
                    EXPECT_EQ(b.saves, saves_before);
                    EXPECT_EQ(b.stored[0], stored_before[0]);
                    EXPECT_EQ(b.stored[1], stored_before[1]);
                } else if (src != 0) {
                    EXPECT_EQ(src, KELV_ERR_BACKEND);
                }
            }
            EXPECT_TRUE(!b.bad_blob_out || refused_any) << "a bad blob went unnoticed";
            for (const std::string &p : b.problems) ADD_FAILURE() << p;
            kelv_set_backend(nullptr);
            kelv_shutdown();
        }
    }
}

TEST_F(BackendFaults, FailedLoadsKeepTheStoreAndTheFlag) {
    struct Case {
        Fault fault;
        int32_t rc;
        std::string message;
        int32_t flag;
    };
    const Case cases[] = {
        {Fault::LoadFails, KELV_ERR_BACKEND, "local: backend load failed (7)", 0},
        {Fault::LoadNull, KELV_ERR_BACKEND, "local: backend returned NULL data", 0},
        {Fault::LoadEmpty, KELV_ERR_SERIALIZE, "local: not JSON (input length is 0 at byte 0)", 1},
        {Fault::LoadOtherScope, KELV_ERR_SERIALIZE, "local: blob says scope 'roaming'", 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(fault_name(c.fault));
        kelv_shutdown();
        FaultyBackend b;
        ASSERT_EQ(kelv_set_backend(&b.rec), KELV_OK);
        ASSERT_NO_FATAL_FAILURE(populate());
        ASSERT_EQ(kelv_save(), 0);
        kelv_set_str(0, nullptr, "unsaved", "kept");
        std::string local = s(kelv_dump_json(0));
        b.fault = c.fault;
        b.fault_at = b.calls + 1;  // LOCAL's load
        EXPECT_EQ(kelv_load(), c.rc);
        EXPECT_EQ(last_error(), c.message);
        EXPECT_EQ(s(kelv_dump_json(0)), local);
        EXPECT_EQ(kelv_scope_load_failed(0), c.flag);
        EXPECT_EQ(kelv_scope_load_failed(1), 0);
        for (const std::string &p : b.problems) ADD_FAILURE() << p;
        kelv_set_backend(nullptr);
    }
}
