// The exceptions of the storage engine. Every failure of the engine is one
// of these; callers that look a key up take error_nomatch to mean "absent".
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/errors.h"

namespace mdb {

class error_generic : public error::MessageException {
  public:
    explicit error_generic(std::string message) : error::MessageException(std::move(message)) {}
};

#define KELVUN_MDB_ERROR(Name, Base)                                     \
    class Name : public Base {                                           \
      public:                                                            \
        explicit Name(std::string message) : Base(std::move(message)) {} \
    }

KELVUN_MDB_ERROR(error_consistency, error_generic);
KELVUN_MDB_ERROR(error_need_repair, error_consistency);
KELVUN_MDB_ERROR(error_fubar, error_consistency);
KELVUN_MDB_ERROR(error_unsupported, error_consistency);
KELVUN_MDB_ERROR(error_internal, error_generic);
KELVUN_MDB_ERROR(error_range, error_internal);
KELVUN_MDB_ERROR(error_io, error_generic);
KELVUN_MDB_ERROR(error_open, error_io);
KELVUN_MDB_ERROR(error_seek, error_io);
KELVUN_MDB_ERROR(error_nullprop, error_generic);
KELVUN_MDB_ERROR(error_implicit_nullprop, error_nullprop);
KELVUN_MDB_ERROR(error_explicit_nullprop, error_nullprop);
KELVUN_MDB_ERROR(error_wrongtype, error_generic);
KELVUN_MDB_ERROR(error_nullobj, error_generic);
KELVUN_MDB_ERROR(error_transact, error_generic);
KELVUN_MDB_ERROR(error_bigobj, error_generic);
KELVUN_MDB_ERROR(error_dbnospace, error_generic);
KELVUN_MDB_ERROR(error_nomatch, error_generic);
KELVUN_MDB_ERROR(error_index_conflict, error_generic);
KELVUN_MDB_ERROR(error_index_noentry, error_generic);

#undef KELVUN_MDB_ERROR

// A failed flush of a database file. Linux drops the dirty pages after such
// an error, so a retry would "succeed" over lost data: the text and the
// system's text go to standard error and the process ends with status 1.
[[noreturn]] void fatalSyncError(std::string_view text, int code);

// The text in quotation marks, as the engine's messages name paths and
// system texts.
std::string quoted(std::string_view text);

// 1048576 as 1,048,576: sizes and places in a file of this order are read
// at a glance so.
std::string grouped(uint64_t n);

// The refusals of a store's file at its open, each one line that names the
// file, what is wrong with it and what to do. The stores share them, so
// that an operator reads one wording whichever file it is.
// The path names no regular file (type: S_IFMT bits); store: "the object
// database" ...
std::string notRegularText(const std::string& path, unsigned type, std::string_view store);
// The file holds size bytes where `needs` (its header says, its pointer
// chains need ...) takes need.
// `orElse` names another cause the shortfall can have.
std::string cutShortText(const std::string& path, uint64_t size, uint64_t need,
                         std::string_view needs, std::string_view orElse = {});

}  // namespace mdb
