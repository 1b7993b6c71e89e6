# The libabigail options shared by the baseline writer and the check: only
# the types of the public header count, and nothing that depends on where or
# how the library was built (paths, source locations, DT_NEEDED).
KELV_ABIDW_OPTS=(--drop-private-types --no-show-locs --no-corpus-path --no-comp-dir-path
                 --no-elf-needed --type-id-style hash)
KELV_ABIDIFF_OPTS=(--drop-private-types --no-show-locs --no-corpus-path)
