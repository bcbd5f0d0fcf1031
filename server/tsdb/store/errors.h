// The exceptions of the time-series store. Every failure of the store is one
// of these; the tree lets a caller catch a whole group (all I/O failures, all
// damage of the file) or one case. The full text of each is its message.
#pragma once

#include <string>

#include "common/errors.h"

namespace tsdb {

struct error_generic : error::MessageException {
    explicit error_generic(std::string message) : error::MessageException(std::move(message)) {}
};

#define KELVUN_TSDB_ERROR(Name, Base)                                    \
    struct Name : Base {                                                 \
        explicit Name(std::string message) : Base(std::move(message)) {} \
    }

// A state the store's own code should never reach.
KELVUN_TSDB_ERROR(error_internal, error_generic);
KELVUN_TSDB_ERROR(error_range, error_internal);
KELVUN_TSDB_ERROR(error_dbtype, error_internal);
KELVUN_TSDB_ERROR(error_dcalloc, error_internal);
KELVUN_TSDB_ERROR(error_unref_used, error_internal);
// The file's structure.
KELVUN_TSDB_ERROR(error_consistency, error_generic);
KELVUN_TSDB_ERROR(error_fubar, error_consistency);
KELVUN_TSDB_ERROR(error_need_repair, error_consistency);
KELVUN_TSDB_ERROR(error_red_pointer, error_need_repair);
KELVUN_TSDB_ERROR(error_red_magic, error_need_repair);
// No room, even after growth.
KELVUN_TSDB_ERROR(error_dbnospace, error_generic);
// The file and its volume.
KELVUN_TSDB_ERROR(error_io, error_generic);
KELVUN_TSDB_ERROR(error_read, error_io);
KELVUN_TSDB_ERROR(error_open, error_io);
KELVUN_TSDB_ERROR(error_toobig, error_io);
KELVUN_TSDB_ERROR(error_seek, error_io);
// Growth past 32-bit block numbers.
KELVUN_TSDB_ERROR(error_dbspacewrap, error_generic);
// A series without records where one was asked for.
KELVUN_TSDB_ERROR(error_empty, error_generic);

#undef KELVUN_TSDB_ERROR

}  // namespace tsdb
