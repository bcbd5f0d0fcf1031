// The labels of agent checks and their groups are built from the names of
// the nested agent check groups above them. A group's name list runs from
// the outermost group down to the group itself; a format text, the group's
// own `checkNameFormat` or one inherited from the groups above, says how a
// list becomes one label:
//
//   any byte but %     itself
//   %Nl / %Nr          the name at index N from the left / from the right
//                      (0 is the first / the last)
//   %cDLDSDRD          the names from index L to index R inclusive joined
//                      by S; D is any one delimiter byte, L and R are index
//                      texts (N then l or r), S may be empty
//   % and another X    the % is dropped; reading goes on at X
//
// With the default format and the names a, b, c the label is "a - b for c".
#pragma once

#include <string>
#include <vector>

#include "common/errors.h"
#include "server/database/tqlengine/object_handler.h"

namespace errors {

// A format text the formatter cannot apply to a name list.
class format : public error::MessageException {
  public:
    explicit format(std::string message) : MessageException(std::move(message)) {}
};

}  // namespace errors

namespace dbcache {

inline constexpr const char* kDefaultNameFormat = "%c,0l, - ,1r, for %0r";

// The label of names under format; errors::format with the texts "Format
// ends with %", "Format ends with %c" (alone or followed by the delimiter),
// "Expected " and the delimiter, "Left > right", "Format ends with number",
// "Expected either l or r", "Extra input after l or r" and "Index out of
// bounds". out is cleared first.
void formatNameList(std::string& out, const std::string& format,
                    const std::vector<std::string>& names);

// The names of the groups from the node down to handler and the format that
// applies there. A node gives no names and the default format; a stored
// check group its parent's list with its own name behind it, and its own
// format when that is set and not empty; a group template the empty list and
// the default. Any other class is error::EFatal "get_name_list_and_format
// encountered <class name>".
void get_name_list_and_format(std::vector<std::string>& names, std::string& format,
                              tqlengine::TqlObjectHandler& handler);

// The line logged when a label cannot be formatted: "AgentCheck format
// "<format>" with arguments "<name>", ...: <error>", each name quoted with C
// escapes.
std::string nameFormatFailure(const std::string& format, const std::vector<std::string>& names,
                              const std::string& error);

}  // namespace dbcache
