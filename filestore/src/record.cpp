/*
 * Turns a store's state, a View, into the text of its record file and back, and tells from file
 * names which files belong to the store. read_view parses the record if there is one, refuses a
 * directory that has blob files but no record, and otherwise looks for the earlier layout's fixed
 * names. format_record and parse_record must stay in step, as must generation_file and
 * generation_of. The sweep and publish in lock.cpp delete files by what these functions answer, so
 * a name wrongly missed or matched here can cost data.
 */
#include "record.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <sstream>

#include "error.h"
#include "io.h"
#include "kelv_file_store.h"
#include "sys.h"

namespace kelvfs {

namespace {

// A record ends with kRecordEnd, so that one cut short at a line's end is
// told from one that names less. Records of the first form have no end
// line; they are read as they are until the next commit rewrites them.
constexpr const char *kRecordHeader = "kelv-store-record 2";
constexpr const char *kRecordHeaderWithoutEnd = "kelv-store-record 1";
constexpr const char *kRecordEnd = "end";
constexpr size_t kRecordMaxBytes = 1 << 20;
// Index 0 is local and 1 is roaming in these four tables, as in scope_name.
const char *const kCurrentKey[2] = {"current-local", "current-roaming"};
const char *const kBackupKey[2] = {"backup-local", "backup-roaming"};
const char *const kEarlierBlob[2] = {"local.json", "roaming.json"};
const char *const kEarlierBackup[2] = {"local.json.bak", "roaming.json.bak"};

bool all_digits(const std::string &s, size_t from, size_t to) {
    if (from >= to) return false;
    for (size_t i = from; i < to; ++i)
        if (s[i] < '0' || s[i] > '9') return false;
    return true;
}

// A name the record may hold: one plain entry of the directory.
bool plain_name(const std::string &name) {
    if (name.empty() || name == "." || name == ".." || name.size() > 255) return false;
    // Spaces and line breaks would split a record's fields. The cast keeps UTF-8 bytes, negative
    // where char is signed, from being refused along with them.
    for (char c : name)
        if (c == '/' || static_cast<unsigned char>(c) <= ' ') return false;
    return true;
}

// Writes for example "current-local local.7.json 12 00000000000000ff": the size in decimal, the
// hash as 16 hex digits. An unverified ref gets its name alone, which parse_ref accepts without
// setting verified.
void format_ref(std::ostringstream &out, const char *key, const BlobRef &ref) {
    if (!ref.present()) return;
    out << key << ' ' << ref.name;
    if (ref.verified) {
        char buf[64];
        std::snprintf(buf, sizeof buf, " %" PRIu64 " %016" PRIx64, ref.size, ref.hash);
        out << buf;
    }
    out << '\n';
}

bool parse_ref(std::istringstream &in, BlobRef *ref) {
    std::string size, hash, extra;
    if (!(in >> ref->name) || !plain_name(ref->name)) return false;
    if (!(in >> size)) return true;
    if (!(in >> hash) || (in >> extra)) return false;
    // Any number of up to 19 digits is below 2^64, so the size cannot overflow strtoull; one of 20
    // digits could.
    if (!all_digits(size, 0, size.size()) || size.size() > 19 || hash.size() != 16) return false;
    char *end = nullptr;
    ref->size = std::strtoull(size.c_str(), &end, 10);
    ref->hash = std::strtoull(hash.c_str(), &end, 16);
    // end comes from parsing the hash, and stops early at a character that is not hexadecimal.
    if (*end != '\0') return false;
    ref->verified = true;
    return true;
}

int32_t damaged(const char *why) { return fail(KELVFS_ERR_DAMAGED, "%s: %s", kRecordName, why); }

// Without a record, blob files mean a store whose record was lost: name a
// few of them, so that the user sees what is there.
int32_t refuse_lost_record(int dirfd) {
    std::vector<std::string> names;
    int32_t rc = list_dir(dirfd, &names);
    if (rc != KELVFS_OK) return rc;
    std::vector<std::string> blobs = blob_files_among(names);
    if (blobs.empty()) return KELVFS_OK;
    constexpr size_t kNamed = 4;
    std::string listed;
    for (size_t i = 0; i < blobs.size() && i < kNamed; ++i) listed += (i ? ", " : "") + blobs[i];
    if (blobs.size() > kNamed) listed += ", and " + std::to_string(blobs.size() - kNamed) + " more";
    return fail(KELVFS_ERR_NO_RECORD,
                "%s is missing but the directory holds blob files (%s): recover rebuilds it "
                "from them",
                kRecordName, listed.c_str());
}

// Checks only that the names exist, not what kind of entry they are, and sets no size or hash. The
// layout rests on the current files alone: a directory with just local.json.bak is kEmpty, though
// backup[0] is named.
int32_t earlier_view(int dirfd, View *view) {
    for (int s = 0; s < 2; ++s) {
        struct stat st {};
        if (g_sys.fstatat(dirfd, kEarlierBlob[s], &st, AT_SYMLINK_NOFOLLOW) == 0)
            view->current[s].name = kEarlierBlob[s];
        else if (errno != ENOENT)
            return sys_fail("stat", kEarlierBlob[s], errno);
        if (g_sys.fstatat(dirfd, kEarlierBackup[s], &st, AT_SYMLINK_NOFOLLOW) == 0)
            view->backup[s].name = kEarlierBackup[s];
        else if (errno != ENOENT)
            return sys_fail("stat", kEarlierBackup[s], errno);
    }
    bool any = view->current[0].present() || view->current[1].present();
    view->layout = any ? Layout::kEarlier : Layout::kEmpty;
    return KELVFS_OK;
}

}  // namespace

int32_t read_earlier_view(int dirfd, View *view) {
    *view = View{};
    return earlier_view(dirfd, view);
}

// Has to look at each place where a view can name a file: sweep and publish remove generation
// files for which this is false.
bool View::names(const std::string &file) const {
    for (int s = 0; s < 2; ++s)
        if (current[s].name == file || backup[s].name == file) return true;
    for (const auto &k : kept)
        if (k == file) return true;
    return false;
}

const char *scope_name(int32_t scope) { return scope == 0 ? "local" : "roaming"; }

uint64_t blob_hash(const char *bytes, size_t len) {
    // FNV-1a over 8-byte words, then the tail: fast enough for 100 MB blobs,
    // and only ever compared with a hash this code computed.
    uint64_t h = 0xcbf29ce484222325ull ^ len;
    size_t i = 0;
    // 20 bytes go in as two words and then four single bytes. memcpy allows any alignment; the
    // words are in the machine's byte order, so little-endian and big-endian machines get
    // different hashes.
    for (; i + 8 <= len; i += 8) {
        uint64_t w;
        std::memcpy(&w, bytes + i, 8);
        h = (h ^ w) * 0x100000001b3ull;
        h ^= h >> 29;
    }
    for (; i < len; ++i) h = (h ^ static_cast<unsigned char>(bytes[i])) * 0x100000001b3ull;
    return h ^ (h >> 32);
}

std::string generation_file(int32_t scope, int64_t generation) {
    return std::string(scope_name(scope)) + "." + std::to_string(generation) + ".json";
}

// The inverse of generation_file: "local.12.json" gives from 6, to 8 and generation 12. Other
// names give -1 and leave *scope alone; "local.json" is one of them, being too short to hold
// digits.
int64_t generation_of(const std::string &name, int32_t *scope) {
    for (int s = 0; s < 2; ++s) {
        std::string prefix = std::string(scope_name(s)) + ".";
        if (name.size() <= prefix.size() + 5 || name.compare(0, prefix.size(), prefix) != 0 ||
            name.compare(name.size() - 5, 5, ".json") != 0)
            continue;
        size_t from = prefix.size(), to = name.size() - 5;
        // Refusing a leading zero gives each number one spelling and means that 0 itself matches
        // no file. 18 digits fit in int64_t, with room for the 1 that sweep and publish add.
        if (!all_digits(name, from, to) || to - from > 18 || (name[from] == '0')) return -1;
        if (scope) *scope = s;
        return std::strtoll(name.c_str() + from, nullptr, 10);
    }
    return -1;
}

std::vector<std::string> blob_files_among(const std::vector<std::string> &names) {
    std::vector<std::string> out;
    for (const auto &name : names)
        if (generation_of(name) >= 0) out.push_back(name);
    // Directory order is arbitrary; sorting keeps the message stable. The order is by bytes, so
    // local.10.json comes before local.9.json.
    std::sort(out.begin(), out.end());
    return out;
}

// The digits must be there and run to the end of the name: ".local.json.tmp-42" matches,
// ".local.json.tmp-" and ".local.json.tmp-4a" do not, and sweep leaves those in place.
bool is_earlier_temp(const std::string &name) {
    for (const char *base : {"local.json", "roaming.json", "local.json.bak", "roaming.json.bak"}) {
        std::string prefix = std::string(".") + base + ".tmp-";
        if (name.size() > prefix.size() && name.compare(0, prefix.size(), prefix) == 0 &&
            all_digits(name, prefix.size(), name.size()))
            return true;
    }
    return false;
}

// A stream that runs out of memory only sets its badbit and goes on, which
// would write or read a record short: with badbit among its exceptions it
// throws the std::bad_alloc instead, as everything else here does.
constexpr std::ios::iostate kThrowOnLackOfMemory = std::ios::badbit;

std::string format_record(const View &view) {
    std::ostringstream out;
    out.exceptions(kThrowOnLackOfMemory);
    out << kRecordHeader << '\n' << "generation " << view.generation << '\n';
    for (int s = 0; s < 2; ++s) format_ref(out, kCurrentKey[s], view.current[s]);
    for (int s = 0; s < 2; ++s) format_ref(out, kBackupKey[s], view.backup[s]);
    for (const auto &k : view.kept) out << "kept " << k << '\n';
    out << kRecordEnd << '\n';
    return out.str();
}

// On failure *view may hold the lines read so far, so it counts only after KELVFS_OK.
int32_t parse_record(const std::string &text, View *view) {
    *view = View{};
    view->layout = Layout::kCurrent;
    std::istringstream lines(text);
    // Only badbit throws: the end of the text sets eofbit and failbit, which the code below tests
    // for in the normal way.
    lines.exceptions(kThrowOnLackOfMemory);
    std::string line;
    if (!std::getline(lines, line) || (line != kRecordHeader && line != kRecordHeaderWithoutEnd))
        return damaged("not a store record");
    bool needs_end = line == kRecordHeader, ended = false;
    bool have_generation = false;
    while (std::getline(lines, line)) {
        std::istringstream in(line);
        in.exceptions(kThrowOnLackOfMemory);
        std::string key;
        if (!(in >> key)) continue;
        bool ok = true;
        if (ended) {
            ok = false;  // nothing follows the end line
        } else if (needs_end && key == kRecordEnd) {
            std::string extra;
            ok = ended = !(in >> extra);
        } else if (key == "generation") {
            std::string n, extra;
            ok = (in >> n) && !(in >> extra) && all_digits(n, 0, n.size()) && n.size() <= 18;
            if (ok) view->generation = std::strtoll(n.c_str(), nullptr, 10);
            have_generation = ok;
        } else if (key == kCurrentKey[0] || key == kCurrentKey[1]) {
            // The comparison serves as the index: false is 0, local, and true is 1, roaming.
            ok = parse_ref(in, &view->current[key == kCurrentKey[1]]);
        } else if (key == kBackupKey[0] || key == kBackupKey[1]) {
            ok = parse_ref(in, &view->backup[key == kBackupKey[1]]);
        } else if (key == "kept") {
            std::string name, extra;
            ok = (in >> name) && !(in >> extra) && plain_name(name);
            if (ok) view->kept.push_back(name);
        } else {
            // An unknown key is an error rather than skipped: the line might name a blob file,
            // which sweep could then delete as unused.
            ok = false;
        }
        if (!ok) {
            std::string why = "unreadable line '" + line.substr(0, 80) + "'";
            return damaged(why.c_str());
        }
    }
    // A record cut off after a whole line has parsed without error up to here; the missing end
    // line is what gives it away.
    if (needs_end && !ended) return damaged("cut short (no end line)");
    if (!have_generation) return damaged("no generation");
    return KELVFS_OK;
}

int32_t read_view(int dirfd, View *view) {
    // A store's first writer publishes its record before it writes a blob
    // file, so blob files listed after the record was found missing may be
    // that writer's: when the record is there by then, read it.
    constexpr int kAttempts = 3;
    for (int attempt = 1;; ++attempt) {
        *view = View{};
        std::string text;
        ReadOutcome got = read_named_file(dirfd, kRecordName, &text);
        if (got.found == Found::kFile) {
            if (text.size() > kRecordMaxBytes) return damaged("too large");
            return parse_record(text, view);
        }
        if (got.found != Found::kMissing) return got.code;
        // A missing record is normal for a new store, so the message that read_named_file left is
        // dropped.
        clear_error();
        int32_t rc = refuse_lost_record(dirfd);
        if (rc == KELVFS_OK) return earlier_view(dirfd, view);
        // Goes round again only if the record has turned up since the first look; the third
        // attempt returns the lost-record error without another stat.
        if (rc != KELVFS_ERR_NO_RECORD || attempt == kAttempts) return rc;
        struct stat st {};
        if (g_sys.fstatat(dirfd, kRecordName, &st, AT_SYMLINK_NOFOLLOW) != 0)
            return errno == ENOENT ? rc : sys_fail("stat", kRecordName, errno);
    }
}

}  // namespace kelvfs
