// Running commands on the store: one command per invocation, or a batch of
// them as one transaction (one lock, one load, one save).
#pragma once

#include <string>
#include <vector>

#include "args.h"
#include "commands.h"

namespace kelvcli {

// The command whose path the words start with (the longest such path).
const Command *find_command(const std::vector<std::string> &words);
// Runs the command that args names; returns the exit code.
int run_command(const Command &cmd, const Args &args);
// Writes text to standard output; a failed write is an I/O failure.
void write_stdout(std::string_view text);
// Flushes and closes standard output; "" when everything written got out,
// else why not.
std::string close_stdout();

}  // namespace kelvcli
