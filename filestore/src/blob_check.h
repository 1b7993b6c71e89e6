// Whether a blob file holds a blob the library loads as a whole.
#pragma once

#include <cstdint>
#include <string>

#include "io.h"
#include "record.h"

namespace kelvfs {

// "" when the bytes are what the record says was written, or failing that
// strict JSON with the blob header of the scope; else why not.
std::string blob_problem(int32_t scope, const BlobRef &ref, const std::string &bytes);

// A named blob file read and checked.
struct CheckedBlob {
    ReadOutcome read;     // kFile when it could be read
    std::string problem;  // "" when it passes (with read.found == kFile)
    std::string bytes;
    bool passes() const { return read.found == Found::kFile && problem.empty(); }
};
CheckedBlob check_blob(int dirfd, int32_t scope, const BlobRef &ref);

}  // namespace kelvfs
