// Records: bookmarks, playlists, favourites and item properties.
#include "commands.h"
#include "failure.h"

namespace kelvcli {

namespace {

// Command handlers for stored records, plus the table rows that publish them under names such as
// "bookmark ls". A handler takes the Session and the positional words, calls the kelv library,
// checks the answer with lib_text or lib_check, and prints through the Session. The ls handlers
// fill a JsonDoc while they go and emit it once at the end when s.json() is set. Handlers index w
// without testing its size beyond the optional words, so they rely on the word counts in their
// table row. An option that was not given reaches the library as null through opt_cstr, whose
// pointer lives only as long as the optional it came from.
const char *opt_cstr(const std::optional<std::string> &v) { return v ? v->c_str() : nullptr; }

// ---- bookmarks ----

std::string member_text(yyjson_val *obj, const char *name) {
    // yyjson answers null for a missing member, for one that is not a string and for a null obj. A
    // std::string must not be built from null, so all these cases become "".
    const char *text = yyjson_get_str(yyjson_obj_get(obj, name));
    return text ? text : "";
}

// The key option is held in a local because opt_cstr returns a pointer into it, which has to stay
// valid until the library call returns. Without --key the library gets null and makes a key
// itself; either way the key that comes back is what gets printed.
void cmd_bookmark_add_point(Session &s, const std::vector<std::string> &w) {
    auto key = s.args.value("key");
    s.result("key", lib_text(kelv_bookmark_add_point(w[0].c_str(), parse_i64(w[1], "START_MS"),
                                                     opt_cstr(key))));
}

// Differs from the point form only in the second time. Both numbers are parsed before the library
// is called, and their order is left for the library to judge. Leaving out --key again means a
// null key.
void cmd_bookmark_add_ab(Session &s, const std::vector<std::string> &w) {
    auto key = s.args.value("key");
    s.result("key", lib_text(kelv_bookmark_add_ab(w[0].c_str(), parse_i64(w[1], "START_MS"),
                                                  parse_i64(w[2], "END_MS"), opt_cstr(key))));
}

// Turns --type into the number the library filters by: "point" gives 1, "ab" gives 0, and no
// option gives -1 for no filter. The first two are the same numbers that appear as "type" in the
// JSON listing, so they have to stay in step with it. Any other word is a usage error instead of
// an empty listing.
int32_t type_filter(const Session &s) {
    auto t = s.args.value("type");
    if (!t) return -1;
    if (*t == "point") return 1;
    if (*t == "ab") return 0;
    throw usage_error("--type must be point or ab, not '" + escaped(*t) + "'");
}

// Gets the whole listing from the library as JSON text, parses it, and asks the library for the
// label of each entry by its key, because the label depends on --format and is not read from the
// listing. Without FILE the library gets null and lists the bookmarks of all files.
void cmd_bookmark_ls(Session &s, const std::vector<std::string> &w) {
    auto fmt = s.args.value("format");
    std::string listing =
        lib_text(kelv_bookmarks_json(w.empty() ? nullptr : w[0].c_str(), type_filter(s)));
    // The parsed document is a plain C handle with no destructor, so from here on each way out of
    // the function has to free it.
    yyjson_doc *in = yyjson_read(listing.data(), listing.size(), 0);
    if (!in) throw Failure("ERR_SERIALIZE", "bookmark listing is not JSON");
    JsonDoc doc;
    auto *arr = doc.array();
    yyjson_val *item;
    // If the root is not an array, the iterator is empty and the loop below does not run, which
    // gives an empty listing.
    yyjson_arr_iter it = yyjson_arr_iter_with(yyjson_doc_get_root(in));
    try {
        while ((item = yyjson_arr_iter_next(&it))) {
            std::string key = member_text(item, "key");
            std::string file = member_text(item, "file");
            std::string label = lib_text(kelv_bookmark_label(key.c_str(), opt_cstr(fmt)));
            // In text mode rows go out one by one while the loop runs; in JSON mode nothing is
            // printed until the array is complete.
            if (!s.json()) s.row({key, file, label});
            auto *copy = doc.object();
            doc.put(copy, "key", doc.str(key));
            doc.put(copy, "file", doc.str(file));
            // yyjson_get_sint gives 0 for a missing or non-integer member, so such a type or time
            // shows up as 0 and does not stop the listing.
            doc.put(copy, "type", doc.i64(yyjson_get_sint(yyjson_obj_get(item, "type"))));
            doc.put(copy, "start_ms", doc.i64(yyjson_get_sint(yyjson_obj_get(item, "start_ms"))));
            doc.put(copy, "end_ms", doc.i64(yyjson_get_sint(yyjson_obj_get(item, "end_ms"))));
            doc.put(copy, "label", doc.str(label));
            doc.push(arr, copy);
        }
    } catch (...) {
        // Reached when a label lookup or anything else in the loop throws. The document is freed
        // and the same exception goes on to the caller unchanged.
        yyjson_doc_free(in);
        throw;
    }
    yyjson_doc_free(in);
    if (s.json()) s.emit(doc, arr);
}

// FMT is a positional word here, where "bookmark ls" takes it as --format. If it is left out, null
// asks the library for its default time format.
void cmd_bookmark_label(Session &s, const std::vector<std::string> &w) {
    s.result("label",
             lib_text(kelv_bookmark_label(w[0].c_str(), w.size() > 1 ? w[1].c_str() : nullptr)));
}

void cmd_bookmark_rm(Session &, const std::vector<std::string> &w) {
    lib_check(kelv_bookmark_remove(w[0].c_str()));
}

// ---- playlists ----

void cmd_playlist_new(Session &s, const std::vector<std::string> &w) {
    s.result("id", lib_text(kelv_playlist_new(w[0].c_str())));
}

void cmd_playlist_add(Session &, const std::vector<std::string> &w) {
    lib_check(kelv_playlist_add(w[0].c_str(), w[1].c_str()));
}

void cmd_playlist_assign(Session &, const std::vector<std::string> &w) {
    lib_check(kelv_playlist_assign(w[0].c_str(), w[1].c_str()));
}

void cmd_playlist_unassign(Session &, const std::vector<std::string> &w) {
    lib_check(kelv_playlist_unassign(w[0].c_str()));
}

void cmd_playlist_rm(Session &, const std::vector<std::string> &w) {
    lib_check(kelv_playlist_remove(w[0].c_str()));
}

void cmd_playlist_token(Session &s, const std::vector<std::string> &w) {
    s.result("token", lib_text(kelv_playlist_token(w[0].c_str(), w[1].c_str())));
}

// Reads the member files of one playlist by index, in the order the library keeps them. An empty
// playlist gives an empty vector.
std::vector<std::string> members_of(const std::string &id) {
    std::vector<std::string> members;
    int32_t n = kelv_playlist_member_count(id.c_str());
    // The return value is both a count and a status, so it is checked before it is used as the
    // loop bound. Without the check a negative status would simply skip the loop and look like a
    // playlist with no members.
    lib_check(n);
    for (int32_t i = 0; i < n; ++i)
        members.push_back(copy_text(kelv_playlist_member(id.c_str(), i)));
    return members;
}

// Collects the ids first, either the one given or all of them, and then treats both cases in one
// loop. The JSON form is an array in both cases and carries the member files for each playlist;
// the text form lists the files only when an ID was given.
void cmd_playlist_ls(Session &s, const std::vector<std::string> &w) {
    std::vector<std::string> ids;
    if (!w.empty()) {
        lib_text(kelv_playlist_name(w[0].c_str()));  // refuses an unknown id
        ids.push_back(w[0]);
    } else {
        int32_t n = kelv_playlist_count();
        for (int32_t i = 0; i < n; ++i) ids.push_back(copy_text(kelv_playlist_id(i)));
    }
    JsonDoc doc;
    auto *arr = doc.array();
    for (const auto &id : ids) {
        std::string name = lib_text(kelv_playlist_name(id.c_str()));
        auto members = members_of(id);
        // o is the playlist and m its member array. m is filled before it is put into o, and o
        // goes into the outer array last.
        auto *o = doc.object(), *m = doc.array();
        doc.put(o, "id", doc.str(id));
        doc.put(o, "name", doc.str(name));
        for (const auto &file : members) doc.push(m, doc.str(file));
        doc.put(o, "members", m);
        doc.push(arr, o);
        // The JSON object is complete at this point, so the rest of the loop body is text output
        // only.
        if (s.json()) continue;
        // The noun follows the count: 1 prints "1 member", while 0 and 2 print "0 members" and "2
        // members".
        s.row({id, name,
               std::to_string(members.size()) + (members.size() == 1 ? " member" : " members")});
        if (!w.empty())
            for (const auto &file : members) s.line("  " + escaped(file));
    }
    if (s.json()) s.emit(doc, arr);
}

// ---- favourites ----

void cmd_fav_add(Session &, const std::vector<std::string> &w) {
    // Words left out become "" and not null, so a favourite stored with TOKEN alone has empty
    // metadata and an empty display name. As this call also replaces, giving only TOKEN for an
    // existing favourite clears both texts.
    lib_check(kelv_fav_add(w[0].c_str(), w.size() > 1 ? w[1].c_str() : "",
                           w.size() > 2 ? w[2].c_str() : ""));
}

void cmd_fav_rm(Session &, const std::vector<std::string> &w) {
    lib_check(kelv_fav_remove(w[0].c_str()));
}

// A null result has two meanings here, which is why this handler does not go straight through
// lib_text: the call itself may have failed, or no favourite may match the token.
void cmd_fav_resolve(Session &s, const std::vector<std::string> &w) {
    const char *token = kelv_fav_resolve(w[0].c_str());
    if (!token) {
        // A non-empty error text marks a real failure, so null is handed to lib_text to report it
        // the usual way. With an empty text the token is just unknown, and the failure below
        // carries its own exit code for that.
        if (*kelv_last_error()) lib_text(nullptr);
        throw Failure("ERR_NO_SUCH_KEY", "no favourite '" + escaped(w[0]) + "'", kExitNotFound);
    }
    s.result("token", token);
}

// Walks all favourites and filters them here by exact comparison, so --metadata ab does not match
// "abc". An empty filter text would select the favourites whose metadata is empty.
void cmd_fav_ls(Session &s, const std::vector<std::string> &) {
    auto filter = s.args.value("metadata");
    JsonDoc doc;
    auto *arr = doc.array();
    // The loop needs the count of all favourites, since i indexes the unfiltered list. A count
    // narrowed to the metadata would end the walk before later matches were reached.
    int32_t n = kelv_fav_count(nullptr);
    lib_check(n);
    for (int32_t i = 0; i < n; ++i) {
        std::string token = copy_text(kelv_fav_token(i));
        std::string metadata = copy_text(kelv_fav_metadata(i));
        std::string name = copy_text(kelv_fav_display_name(i));
        if (filter && metadata != *filter) continue;
        if (!s.json()) s.row({token, metadata, name});
        auto *o = doc.object();
        doc.put(o, "token", doc.str(token));
        doc.put(o, "metadata", doc.str(metadata));
        doc.put(o, "name", doc.str(name));
        doc.push(arr, o);
    }
    if (s.json()) s.emit(doc, arr);
}

// ---- item properties ----

void cmd_prop_set(Session &s, const std::vector<std::string> &w) {
    // value_input may take the value from word 2, --value or --file, which is why the table row
    // allows two or three words. The temporary string it returns lives until the end of this
    // statement, so the c_str() pointer holds for the whole call.
    lib_check(kelv_item_prop_set(w[0].c_str(), w[1].c_str(), value_input(s, w, 2).c_str()));
}

void cmd_prop_get(Session &s, const std::vector<std::string> &w) {
    s.result("value", lib_text(kelv_item_prop_get(w[0].c_str(), w[1].c_str())));
}

// Removal goes through the same library call as setting, with null as the value. An empty string
// is a different request, so the null must not be replaced by "".
void cmd_prop_rm(Session &, const std::vector<std::string> &w) {
    lib_check(kelv_item_prop_set(w[0].c_str(), w[1].c_str(), nullptr));
}

void cmd_prop_key(Session &s, const std::vector<std::string> &w) {
    s.result("item",
             lib_text(kelv_item_hash_key(w[0].c_str(), w[1].c_str(), parse_i64(w[2], "NUMBER"))));
}

}  // namespace

// Appends one row per command: name, argument usage, one-line summary, long help, access, needs,
// accepted options, least and greatest number of words, handler. The word limits have to cover
// what the handler reads: "bookmark add ab" uses w[0] to w[2], so both limits are 3.
void add_record_commands(std::vector<Command> &t) {
    // R marks the commands that work on the roaming scope, which are the bookmarks and playlists;
    // L marks favourites and item properties, which are in the local scope.
    const Needs R = Needs::kRoaming, L = Needs::kLocal;
    // bookmarks
    t.push_back({"bookmark add point",
                 "FILE START_MS [--key KEY]",
                 "add a point bookmark",
                 "Adds a bookmark at START_MS milliseconds into FILE (a file hash) and prints "
                 "its key. With --key the bookmark is stored (or replaced) under KEY; otherwise "
                 "a new key is made.",
                 Access::kWrite,
                 R,
                 {"key"},
                 2,
                 2,
                 cmd_bookmark_add_point});
    t.push_back({"bookmark add ab",
                 "FILE START_MS END_MS [--key KEY]",
                 "add an A-B range bookmark",
                 "Adds a bookmark for the range START_MS..END_MS (END_MS must not be below "
                 "START_MS) and prints its key.",
                 Access::kWrite,
                 R,
                 {"key"},
                 3,
                 3,
                 cmd_bookmark_add_ab});
    // The numbers in this help text repeat what type_filter returns, so a change to one has to be
    // made in the other as well.
    t.push_back({"bookmark ls",
                 "[FILE] [--type point|ab] [--format FMT]",
                 "list bookmarks with their labels",
                 "Lists the bookmarks of FILE (or of all files): key, file and label. FMT is the "
                 "label's time format (tokens HH hh mm ss fff d; default hh:mm:ss). With --json: "
                 "an array of {\"key\",\"file\",\"type\",\"start_ms\",\"end_ms\",\"label\"} "
                 "(type 1 point, 0 A-B).",
                 Access::kRead,
                 R,
                 {"type", "format"},
                 0,
                 1,
                 cmd_bookmark_ls});
    t.push_back({"bookmark label",
                 "KEY [FMT]",
                 "print a bookmark's label",
                 "Prints \"[start]\" or \"[start - end]\" with the time format FMT (tokens HH hh "
                 "mm ss fff d; default hh:mm:ss).",
                 Access::kRead,
                 R,
                 {},
                 1,
                 2,
                 cmd_bookmark_label});
    t.push_back({"bookmark rm",
                 "KEY",
                 "remove a bookmark",
                 "Removes the bookmark KEY.",
                 Access::kWrite,
                 R,
                 {},
                 1,
                 1,
                 cmd_bookmark_rm});
    // playlists
    t.push_back({"playlist new",
                 "NAME",
                 "make a playlist",
                 "Makes a playlist named NAME under a new id and prints the id.",
                 Access::kWrite,
                 R,
                 {},
                 1,
                 1,
                 cmd_playlist_new});
    t.push_back({"playlist add",
                 "ID NAME",
                 "add or rename a playlist under a given id",
                 "Adds the playlist ID named NAME, or renames it when it exists.",
                 Access::kWrite,
                 R,
                 {},
                 2,
                 2,
                 cmd_playlist_add});
    t.push_back({"playlist assign",
                 "FILE ID",
                 "put a file into a playlist",
                 "Puts FILE (a file hash) at the end of playlist ID, taking it out of any other "
                 "playlist (a file is in at most one).",
                 Access::kWrite,
                 R,
                 {},
                 2,
                 2,
                 cmd_playlist_assign});
    t.push_back({"playlist unassign",
                 "FILE",
                 "take a file out of its playlist",
                 "Takes FILE out of the playlist that holds it.",
                 Access::kWrite,
                 R,
                 {},
                 1,
                 1,
                 cmd_playlist_unassign});
    t.push_back({"playlist ls",
                 "[ID]",
                 "list playlists, or the members of one",
                 "Without ID: every playlist with its name and member count. With ID: that "
                 "playlist and its member files in order. With --json: an array of "
                 "{\"id\",\"name\",\"members\"}.",
                 Access::kRead,
                 R,
                 {},
                 0,
                 1,
                 cmd_playlist_ls});
    t.push_back({"playlist rm",
                 "ID",
                 "remove a playlist",
                 "Removes playlist ID and the memberships of its files.",
                 Access::kWrite,
                 R,
                 {},
                 1,
                 1,
                 cmd_playlist_rm});
    t.push_back({"playlist token",
                 "FILE ID",
                 "print a playlist token",
                 "Prints the token \"<stable hash of FILE>_<ID>\".",
                 Access::kRead,
                 R,
                 {},
                 2,
                 2,
                 cmd_playlist_token});
    // favourites
    t.push_back({"fav add",
                 "TOKEN [METADATA [NAME]]",
                 "store a favourite",
                 "Stores (or replaces) the favourite TOKEN with METADATA and display NAME "
                 "(both default to \"\").",
                 Access::kWrite,
                 L,
                 {},
                 1,
                 3,
                 cmd_fav_add});
    t.push_back({"fav ls",
                 "[--metadata M]",
                 "list favourites",
                 "Lists token, metadata and display name of every favourite (or of those whose "
                 "metadata is exactly M).",
                 Access::kRead,
                 L,
                 {"metadata"},
                 0,
                 0,
                 cmd_fav_ls});
    t.push_back({"fav resolve",
                 "TOKEN",
                 "print the stored token a token resolves to",
                 "Prints the stored token that TOKEN names: TOKEN itself, or the stored token "
                 "equal to TOKEN's stable hash. Fails with ERR_NO_SUCH_KEY when there is none.",
                 Access::kRead,
                 L,
                 {},
                 1,
                 1,
                 cmd_fav_resolve});
    t.push_back({"fav rm",
                 "TOKEN",
                 "remove a favourite",
                 "Removes the favourite that TOKEN resolves to.",
                 Access::kWrite,
                 L,
                 {},
                 1,
                 1,
                 cmd_fav_rm});
    // item properties
    t.push_back({"prop set",
                 "ITEM PROP (VALUE | --value TEXT | --file PATH)",
                 "set a property of an item",
                 "Sets property PROP of item key ITEM to VALUE (- reads standard input), to "
                 "TEXT as it is, or to the bytes of the file PATH (- for standard input).",
                 Access::kWrite,
                 L,
                 {"value", "file"},
                 2,
                 3,
                 cmd_prop_set});
    t.push_back({"prop get",
                 "ITEM PROP",
                 "print a property of an item",
                 "Prints property PROP of item key ITEM.",
                 Access::kRead,
                 L,
                 {},
                 2,
                 2,
                 cmd_prop_get});
    t.push_back({"prop rm",
                 "ITEM PROP",
                 "remove a property of an item",
                 "Removes property PROP of item key ITEM.",
                 Access::kWrite,
                 L,
                 {},
                 2,
                 2,
                 cmd_prop_rm});
    // Access::kNone, because the key is computed from the three words alone and no stored data is
    // read. The lengths in front of NAME and URI keep a "|" or ":" inside them from being mistaken
    // for a separator.
    t.push_back({"prop key",
                 "NAME URI NUMBER",
                 "print the item key of a media item",
                 "Prints the item key \"v1:<len>:<NAME>|<len>:<URI>|<NUMBER>\" under which an "
                 "item's properties are kept.",
                 Access::kNone,
                 L,
                 {},
                 3,
                 3,
                 cmd_prop_key});
}

}  // namespace kelvcli
