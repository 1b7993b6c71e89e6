// kelv --help and the help of each command.
#include <map>
#include <sstream>

#include "runner.h"

#include "commands.h"

namespace kelvcli {

namespace {

// Help is gathered here and written by write_stdout, so that a failed write
// is reported like any other output.
std::ostringstream out;

// Ends each of the print functions below. The buffer is emptied before the write, so text whose
// write throws is not printed again by a later call, and the next help text starts from nothing.
void flush_help() {
    std::string text = out.str();
    out.str("");
    write_stdout(text);
}

// Pairs the first word of a command's path with a section title, in the order the overview prints
// them. An empty title continues the section above, so rm and ls appear under "Values". A command
// whose first word is missing here is left out of the overview, though its own help still works.
const std::vector<std::pair<std::string_view, std::string_view>> kGroups = {
    {"get", "Values"},
    {"set", ""},
    {"rm", ""},
    {"ls", ""},
    {"bookmark", "Bookmarks (roaming)"},
    {"playlist", "Playlists (roaming)"},
    {"fav", "Favourites (local)"},
    {"prop", "Item properties (local)"},
    {"dump", "The whole store"},
    {"stats", ""},
    {"check", ""},
    {"reset", ""},
    {"recover", ""},
    {"schema", "Schema and settings by name"},
    {"setting", ""},
    {"migrate", "Legacy migration"},
    {"batch", "Several commands as one transaction"},
};

// Keyed by option name without the dashes. print_command_help looks names up with at(), which
// throws for an unknown one, so an option added to a command needs a line here too.
const std::map<std::string_view, std::string_view> kOptionHelp = {
    {"scope", "--scope S       local (0, the default) or roaming (1)"},
    {"container", "--container C   the container (default \"settings\")"},
    {"type", "--type T        see above"},
    {"key", "--key KEY       store the bookmark under KEY instead of a new key"},
    {"format", "--format FMT    label time format (tokens HH hh mm ss fff d)"},
    {"metadata", "--metadata M    only favourites whose metadata is M"},
    {"pretty", "--pretty        indent the JSON"},
    {"yes", "--yes           really do it"},
    {"favourites", "--favourites    also drop every favourite"},
    {"value", "--value TEXT    the value as it is (\"-\" too)"},
    {"file", "--file PATH     the bytes of the file PATH (- for standard input)"},
};

// "bookmark ls" gives "bookmark". Without a space find returns npos and substr takes the whole
// path, so "get" gives "get".
std::string first_word(std::string_view path) {
    return std::string(path.substr(0, path.find(' ')));
}

// Only adds to the buffer; the caller has to flush it. The usage is checked for being empty so
// that no trailing space is left after the path.
void print_line(const Command &cmd) {
    std::string head = "  kelv " + std::string(cmd.path);
    if (!cmd.usage.empty()) head += " " + std::string(cmd.usage);
    out << head << "\n      " << cmd.summary << "\n";
}

// Wraps a paragraph at 78 columns with the given indent.
void print_wrapped(std::string_view text, const std::string &indent) {
    // Holds the words gathered for the current output line, without the indent.
    std::string line;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find(' ', pos);
        if (end == std::string_view::npos) end = text.size();
        // Two spaces in a row give an empty word here, which keeps the extra space inside a line.
        std::string_view word = text.substr(pos, end - pos);
        // The 1 is the space before the word. With no indent and 70 characters gathered, a word of
        // 7 makes 78 and still fits, while one of 8 starts a new line. A word too long for any
        // line is not split: it gets a line of its own, because an empty line is never written out
        // first.
        if (!line.empty() && indent.size() + line.size() + 1 + word.size() > 78) {
            out << indent << line << "\n";
            line.clear();
        }
        line += (line.empty() ? "" : " ") + std::string(word);
        // After the last word this is one past the text's size, which ends the loop.
        pos = end + 1;
    }
    // The loop writes a line only when the next word overflows it, so the last one is still
    // pending here.
    if (!line.empty()) out << indent << line << "\n";
}

}  // namespace

// The limits, defaults and exit statuses in this text are plain words, not taken from the code:
// the default wait of 5 seconds repeats lock_wait_ms, for one, and the two must be changed
// together.
void print_overview_help() {
    out << R"(kelv - look inside and change a Quintrel Lanternhall item store

usage: kelv [--dir DIR] [--json] COMMAND [ARGS...]
       kelv help [COMMAND...]   or   kelv COMMAND --help

The store directory (--dir DIR; default $XDG_DATA_HOME/quintrel-item-store,
or ~/.local/share/quintrel-item-store) holds:
  kelv.current        names the current pair of blob files and the backup pair
  local.N.json        the LOCAL blob written by commit number N
  roaming.N.json      the ROAMING blob written by commit number N
  kelv.lock           the writers' lock (created by the first writer)
  schema.json         the settings manifest loaded with 'kelv schema load'
  local.json, roaming.json   the files of earlier kelv versions, read as they
                      are until the first write takes them over
Files are readable by their owner only. A command that changes the store
takes the lock (waiting up to --wait), loads, runs, writes the new blob files,
flushes them and then replaces kelv.current in one step: a crash leaves both
scopes as they were or both as they became, never a mix, and the backup is
the complete state before the last change. A command that only reads takes
no lock and writes nothing. A blob that does not load is never overwritten:
kelv names it and offers 'kelv recover' (put the backup back) or 'kelv reset
--yes'; see 'kelv check'. A kelv.current that is damaged or missing beside
blob files is never taken for an empty store: every command refuses it, and
'kelv recover' writes a new one from the newest pair of blob files that loads.
Nothing else in the directory is ever written or removed, apart from kelv's
own temporary files while it writes.
)";
    // Going through the groups on the outside gives the order of kGroups; within a group the
    // commands keep the order of the command table.
    for (const auto &[word, title] : kGroups) {
        if (!title.empty()) out << "\n" << title << ":\n";
        for (const auto &cmd : command_table())
            if (first_word(cmd.path) == word) print_line(cmd);
    }
    // In a raw literal the backslashes print as typed, so \t below shows as two characters and not
    // as a tab. The line break right after the opening parenthesis gives the blank line before
    // "Options:".
    out << R"(
Options:
  --dir DIR   the store directory
  --json      machine-readable output (JSON on standard output)
  --wait SECS how long to wait for another kelv to finish with the store
              (default 5; 0 fails at once with exit status 3)
  --help, -h  help (of a command, when given with one)
  --version   print the library version
  Each command's own options are listed by 'kelv help COMMAND'.

Output: listings print one line per entry, fields separated by tabs; in
every text printed, backslash, tab, newline, carriage return and the other
control characters appear as \\, \t, \n, \r and \xHH, so a field never
spans a tab or a line. --json prints the exact texts instead. Nothing is
printed before the save that makes it true has succeeded. A value ('set',
'prop set', 'setting set') can come from standard input (VALUE -) or a file
(--file PATH), byte for byte; --value - stores a dash.

Exit status:
  0  success
  1  not found: no such key, container, record, favourite or setting
  2  usage: the command line, or a value on it, is refused
  3  busy: another kelv kept the store's lock for longer than --wait
  4  a blob does not load: unreadable, damaged, not a regular file or a
     symbolic link, or kelv.current is damaged or missing ('check': the
     store has a problem; 'recover': no backup)
  5  I/O error: a file or standard output could not be read or written
     (a full disk, no permission, a read-only file system)
  6  any other failure (wrong type, reset without --yes, out of memory, ...)
Errors go to standard error as "kelv: ERR_NAME: message" and hint lines;
with --json as one line {"error":{"name","message","exit","hints"}}. The
names are the library's (ERR_NO_SUCH_KEY, ERR_TYPE_MISMATCH, ERR_SERIALIZE,
...), the store's (ERR_BUSY, ERR_IO, ERR_REFUSED, ERR_DAMAGED,
ERR_NO_RECORD, ERR_NO_BACKUP) and kelv's own ERR_USAGE.
Warnings (a fragment quarantined by a save) go to standard error as
"kelv: warning: ...", with --json as {"warning": ...}.
)";
    flush_help();
}

void print_command_help(const Command &cmd) {
    out << "usage: kelv [--dir DIR] [--json] " << cmd.path;
    if (!cmd.usage.empty()) out << " " << cmd.usage;
    // The full stop is added here, so a summary in the command table should not end with one.
    out << "\n\n" << cmd.summary << ".\n\n";
    print_wrapped(cmd.details, "");
    if (!cmd.options.empty()) {
        out << "\nOptions:\n";
        // The shared line for "type" only says "see above", which does not suit 'set'; that
        // command gets its own line with the accepted types after the loop.
        for (auto o : cmd.options)
            if (o != "type" || cmd.path != "set") out << "  " << kOptionHelp.at(o) << "\n";
        if (cmd.path == "set") out << "  --type T        str (default), i64, f64 or bool\n";
        if (cmd.path == "bookmark ls") out << "  (--type point or ab lists only that kind)\n";
    }
    // Both kWrite and kExclusive end in the last text. A new Access value would land there too
    // unless it gets a branch of its own.
    const char *store_use = cmd.access == Access::kNone   ? "does not use the store"
                            : cmd.access == Access::kRead ? "reads the store (without a lock)"
                            : cmd.access == Access::kBatch
                                ? "takes the lock if a line changes the store"
                                : "changes the store (under the lock)";
    out << "\nThis command " << store_use << ".\n";
    flush_help();
}

// Lists the commands that share the first of the words and ignores the rest, so "playlist" with an
// unknown second word still shows the playlist commands. `words` must not be empty. False means
// that nothing matched and nothing was printed, which the caller turns into a usage error.
bool print_group_help(const std::vector<std::string> &words) {
    bool any = false;
    for (const auto &cmd : command_table()) {
        if (first_word(cmd.path) != words[0]) continue;
        // The heading waits for the first match, so an unknown word leaves the buffer empty and
        // the flush below writes nothing.
        if (!any) out << "kelv " << words[0] << " commands:\n";
        print_line(cmd);
        any = true;
    }
    flush_help();
    return any;
}

}  // namespace kelvcli
