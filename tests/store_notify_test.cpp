// Change events of the typed store, delays and the arming switch.
#include <chrono>
#include <string>
#include <vector>

#include "support/harness.h"

// Checks which calls on the typed store reach the change callback, what the callback receives, and
// how the delay functions and the arming switch behave. Tests attach an EventLog, or a small
// callback of their own, make calls, and then compare the collected events as a whole, so both
// order and number matter. An event holds scope, container, key and a kind: 1 for a set, 2 for a
// removal. Delays are written as integers to the LOCAL container delayContainer, so the tests
// reach them through the generic calls as well.
class Notify : public StoreTest {};

namespace {
// Seconds that `n` stores of host keys (texts on the host's stack) take,
// each with its event.
double seconds_of_sets(int n) {
    // A steady clock never runs backwards, so a change of the system time cannot distort the
    // measured span.
    auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < n; ++i) {
        char key[16];
        // The key cycles through k0 to k99, so 5000 stores create at most 100 keys and a second
        // run overwrites them instead of growing the store.
        snprintf(key, sizeof key, "k%d", i % 100);
        EXPECT_EQ(kelv_set_i64(0, "c", key, i), 0);
    }
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}
}  // namespace

TEST_F(Notify, OneEventPerChangeInOrder) {
    EventLog log;
    log.attach();
    ASSERT_EQ(kelv_set_str(0, nullptr, "a", "x"), 0);
    ASSERT_EQ(kelv_set_str(0, nullptr, "a", "x"), 0);  // an equal value still notifies
    ASSERT_EQ(kelv_set_i64(1, "c", "n", 1), 0);
    ASSERT_EQ(kelv_set_f64(1, "c", "f", 0.5), 0);
    // Key n already holds an integer; replacing it with a bool gives one event of kind 1, not a
    // removal followed by a set.
    ASSERT_EQ(kelv_set_bool(1, "c", "n", 1), 0);  // a type change is a set
    ASSERT_EQ(kelv_delay_set("movie", -5), 0);
    ASSERT_EQ(kelv_remove(1, "c", "f"), 0);
    // Reads, enumeration and configuration send nothing.
    int64_t v;
    // The results are ignored here because only the absence of events counts; one stray event
    // would break the comparison below.
    kelv_get_i64(1, "c", "n", &v);
    kelv_key_at(1, "c", 0);
    kelv_container_count(0);
    kelv_arm_destructive(1);
    kelv_arm_destructive(0);
    kelv_uuid_use_counter(0);
    // Registering the same callback and log again keeps the seven events gathered so far and adds
    // none.
    kelv_set_change_cb(&EventLog::cb, &log);
    EXPECT_EQ(log.events, (std::vector<Event>{
                              {0, "settings", "a", 1},
                              {0, "settings", "a", 1},
                              {1, "c", "n", 1},
                              {1, "c", "f", 1},
                              {1, "c", "n", 1},
                              {0, "delayContainer", "movie", 1},
                              {1, "c", "f", 2},
                          }));
}

TEST_F(Notify, ReplacingOrRemovingTheCallback) {
    EventLog first, second;
    first.attach();
    ASSERT_EQ(kelv_set_i64(0, "c", "a", 1), 0);
    second.attach();
    ASSERT_EQ(kelv_set_i64(0, "c", "b", 1), 0);
    // A null callback detaches whatever user pointer comes with it: here it names first although
    // second is the attached log.
    EXPECT_EQ(kelv_set_change_cb(nullptr, &first), 0);
    ASSERT_EQ(kelv_set_i64(0, "c", "c", 1), 0);
    ASSERT_EQ(kelv_remove(0, "c", "c"), 0);
    EXPECT_EQ(first.events, (std::vector<Event>{{0, "c", "a", 1}}));
    EXPECT_EQ(second.events, (std::vector<Event>{{0, "c", "b", 1}}));
    EXPECT_EQ(kelv_key_count(0, "c"), 2) << "without a callback everything works the same";
}

TEST_F(Notify, EventTextsAreReadableAndTheChangeIsComplete) {
    // The callback sees the store as it is after the change.
    struct Seen {
        std::vector<std::string> notes;
        // Calls back into the store while the change is being reported, so the store must accept
        // reads at that moment. The texts are copied into the note, which therefore does not
        // depend on the pointers later.
        static void cb(void *user, int32_t scope, const char *c, const char *k, int32_t kind) {
            auto *self = static_cast<Seen *>(user);
            int32_t has = kelv_has(scope, c, k);
            self->notes.push_back(std::string(c) + "/" + k + ":" + std::to_string(kind) +
                                  " has=" + std::to_string(has) +
                                  " containers=" + std::to_string(kelv_container_count(scope)));
        }
    } seen;
    kelv_set_change_cb(&Seen::cb, &seen);
    ASSERT_EQ(kelv_set_i64(0, "c", "k", 1), 0);
    ASSERT_EQ(kelv_remove(0, "c", "k"), 0);
    // Removing k empties c, and the container is already gone when the removal is reported, hence
    // containers=0 in the second note.
    EXPECT_EQ(seen.notes,
              (std::vector<std::string>{"c/k:1 has=1 containers=1", "c/k:2 has=0 containers=0"}));
}

TEST_F(Notify, DelaysRoundTripAsLocalIntegers) {
    EventLog log;
    log.attach();
    ASSERT_EQ(kelv_delay_set("movie", -5), 0);
    int32_t d = 0;
    ASSERT_EQ(kelv_delay_get("movie", &d), 0);
    EXPECT_EQ(d, -5);
    // Reads the same entry through the generic getter, which shows that a delay is a plain 64-bit
    // integer and keeps its sign.
    int64_t wide = 0;
    ASSERT_EQ(kelv_get_i64(0, "delayContainer", "movie", &wide), 0);
    EXPECT_EQ(wide, -5);
    EXPECT_EQ(log.events, (std::vector<Event>{{0, "delayContainer", "movie", 1}}));

    struct Case {
        int64_t stored;
        int32_t code;
        int32_t read;
    };
    // The first two values are the ends of the 32-bit range; the next two lie one step outside it
    // and must be refused, not truncated.
    const std::vector<Case> cases = {
        {2147483647, 0, 2147483647},
        {-2147483648LL, 0, INT32_MIN},
        {2147483648LL, KELV_ERR_TYPE_MISMATCH, 0},
        {-2147483649LL, KELV_ERR_TYPE_MISMATCH, 0},
        {INT64_MAX, KELV_ERR_TYPE_MISMATCH, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.stored);
        ASSERT_EQ(kelv_set_i64(0, "delayContainer", "k", c.stored), 0);
        // The value 99 marks an untouched output: a refused read must leave it there.
        int32_t out = 99;
        EXPECT_EQ(kelv_delay_get("k", &out), c.code);
        EXPECT_EQ(out, c.code ? 99 : c.read);
        EXPECT_EQ(last_error(), c.code ? "stored delay does not fit int" : "");
    }
}

TEST_F(Notify, DelayRefusalsAreThoseOfTheSetterAndGetter) {
    int32_t d = 7;
    // The delay container does not exist until a first entry is stored, so on an empty store the
    // missing container is reported before the missing key.
    EXPECT_EQ(kelv_delay_get("k", &d), KELV_ERR_NO_SUCH_CONTAINER);
    EXPECT_EQ(last_error(), "no container 'delayContainer'");
    // Key and output are both null here; the message shows that the output pointer is checked
    // first.
    EXPECT_EQ(kelv_delay_get(nullptr, nullptr), KELV_ERR_INVALID_ARG);
    EXPECT_EQ(last_error(), "out is NULL");
    EXPECT_EQ(kelv_delay_set("", 1), KELV_ERR_INVALID_ARG);
    EXPECT_EQ(last_error(), "key is empty");
    EXPECT_EQ(kelv_delay_set(nullptr, 1), KELV_ERR_INVALID_ARG);
    EXPECT_EQ(last_error(), "key is NULL");
    ASSERT_EQ(kelv_delay_set("a", 1), 0);
    EXPECT_EQ(kelv_delay_get("b", &d), KELV_ERR_NO_SUCH_KEY);
    EXPECT_EQ(last_error(), "no key 'b'");
    // A string that looks like a number is still type 1; the delay getter asks for type 2 and does
    // not convert.
    ASSERT_EQ(kelv_set_str(0, "delayContainer", "s", "1"), 0);
    EXPECT_EQ(kelv_delay_get("s", &d), KELV_ERR_TYPE_MISMATCH);
    EXPECT_EQ(last_error(), "key 's' has type 1, asked for 2 (value kept, D6)");
    // The container exists by now, so this refusal shows that the key's encoding is checked before
    // the key is looked up.
    EXPECT_EQ(kelv_delay_get("\xED\xA0\x80", &d), KELV_ERR_INVALID_ARG);
    EXPECT_EQ(last_error(), "key is not valid UTF-8");
    // None of the failed reads above has written to d.
    EXPECT_EQ(d, 7);
}

TEST_F(Notify, ArmingIsAStandingSwitch) {
    EXPECT_EQ(kelv_is_armed(), 0);
    // Nonzero values such as 5 and -1 arm the switch, and it reads back as 1, not as the value
    // passed.
    EXPECT_EQ(kelv_arm_destructive(5), 0);
    EXPECT_EQ(kelv_is_armed(), 1);
    EXPECT_EQ(kelv_arm_destructive(-1), 0);
    EXPECT_EQ(kelv_is_armed(), 1);
    ASSERT_EQ(kelv_set_i64(0, "a", "k", 1), 0);
    ASSERT_EQ(kelv_set_i64(0, "b", "k", 1), 0);
    EXPECT_EQ(kelv_reset_container(0, "a"), 0);
    EXPECT_EQ(kelv_reset_container(0, "b"), 0) << "arming stays on";
    EXPECT_EQ(kelv_arm_destructive(0), 0);
    EXPECT_EQ(kelv_is_armed(), 0);
    EXPECT_EQ(kelv_reset_scope(0), KELV_ERR_NOT_ARMED);
    EXPECT_EQ(last_error(), "destructive export refused: call kelv_arm_destructive(1) first");
    // Armed again so that the zero after kelv_shutdown proves that the shutdown disarms.
    kelv_arm_destructive(1);
    kelv_shutdown();
    EXPECT_EQ(kelv_is_armed(), 0);
}

TEST_F(Notify, AnEventCostsTheSameWhateverTextWasReturnedLast) {
    // A dump of 16 MiB stays in the returned-text slot until the next text is
    // returned; the events sent meanwhile must not walk it.
    ASSERT_EQ(kelv_set_str(1, "big", "v", std::string(16 << 20, 'x').c_str()), 0);
    EventLog log;
    log.attach();
    // Puts a short text in the returned-text slot, so the first timing is the baseline.
    ASSERT_NE(kelv_item_hash_key("", "", 0), nullptr);
    double t_short = seconds_of_sets(5000);
    // The JSON around the 16 MiB value makes the dump longer than the value itself. The call also
    // leaves the dump in the slot for the second timing.
    ASSERT_GT(strlen(kelv_dump_json(1)), size_t(16) << 20);
    double t_dump = seconds_of_sets(5000);
    EXPECT_EQ(log.events.size(), 10000u);
    // The limit is loose to absorb noise: a baseline of 0.01 s allows 0.30 s. Walking 16 MiB for
    // each of 5000 events would mean about 78 GiB of reading.
    EXPECT_LT(t_dump, 5 * t_short + 0.25) << "dump " << t_dump << " s, short " << t_short << " s";
}
