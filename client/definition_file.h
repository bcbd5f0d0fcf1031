// The line discipline that the agent's definition files share (the custom
// checks of custom_chk_conf and the agent actions of actions_conf):
//
//   # a comment
//   [name]
//   key=value
//
// Lines are read in pieces of at most 1023 octets (a longer line goes on as
// the next piece); trailing carriage returns, line feeds and white space are
// removed, leading white space is kept; empty lines and lines that begin
// with "#" are skipped. The first line must open a section: it begins with
// "[" and ends with "]", and the text between is the section's name. Key
// lines follow up to the next line that begins with "[" (checked the same
// way) or the end of the file: the key is everything before the first "=",
// taken exactly (" command=x" and "command = x" name the keys " command" and
// "command "), the value everything after it with leading white space
// skipped. An empty file defines nothing.
//
// The files name programs the agent runs, so a file that others may write,
// or that belongs neither to the agent's user nor to root, is not read; nor
// is anything but a regular file, or a symbolic link that shared_file.h
// does not follow.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "agentwire/error_text.h"

namespace agent {

struct definition_reader {
    // The errors of a line where a section must begin ("%s": the line) and
    // of an empty name.
    const char* bad_header = nullptr;
    const char* empty_name = nullptr;
    // A section begins; then its key lines; then its end. An error of
    // either fails the file; the section that failed is the handler's to
    // drop, the sections it completed before stay.
    std::function<void(const std::string& name)> begin;
    std::function<error_text(std::string_view key, std::string_view value)> key;
    std::function<error_text()> end;
};

// Reads the file; none or the error text: "Cannot open file", "Unsafe owner
// or mode", the reader's header texts, "Expected equalsign" for a key line
// without "=", or the handler's error.
error_text read_definition_file(const std::string& path, const definition_reader& reader);

}  // namespace agent
