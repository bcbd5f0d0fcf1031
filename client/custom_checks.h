// Custom checks: an administrator's program whose exit code and output
// become a check result. The definitions come from the file named by the
// setting custom_chk_conf (the line discipline of definition_file.h):
//
//   [disk_temp]
//   command=/usr/local/bin/disk-temp --all
//   type=integer
//   timeout=5
//   result_pattern=^Temp: ([0-9]+)
//
// Keys: "execfile" or "command" (the command line), "timeout" (seconds;
// 0 means 10), "no_value_exitcode" (an exit code that means "no value this
// time"), "no_value_if_no_match" (any value: a run whose output matches
// nothing gives no result instead of an error), "type" ("boolean",
// "integer", "real", "diff_integer", "diff_real"), "unit", "result_pattern"
// (an extended POSIX expression whose first parenthesised part is the
// value). Every scan offers one devnode per definition in the group
// "custom"; running one starts the program (commands.h) in a process group
// of its own with standard output and error on one pipe, reads the output
// line by line as it comes, and ends the whole group at the time-out.
#pragma once

#include <regex.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "client/device_checks.h"
#include "agentwire/error_text.h"

namespace agent {

enum class custom_type { boolean = 0, integer = 1, real = 2, diff_integer = 3, diff_real = 4 };

// A compiled result pattern.
class custom_pattern {
  public:
    custom_pattern() = default;
    ~custom_pattern();
    custom_pattern(const custom_pattern&) = delete;
    custom_pattern& operator=(const custom_pattern&) = delete;

    // Compiles the text as an extended expression; none or the library's
    // text (at most 80 characters), or "The result needs to be enclosed in
    // parentheses" for an expression without a parenthesised part.
    error_text compile(const std::string& text);
    bool compiled() const { return compiled_; }
    const regex_t* get() const { return &regex_; }

  private:
    regex_t regex_{};
    bool compiled_ = false;
};

struct custom_check {
    std::string name;
    std::optional<std::string> command;
    custom_type type = custom_type::boolean;
    int32_t timeout = 0;            // seconds
    int32_t no_value_exitcode = 0;  // 0: none
    bool no_value_if_no_match = false;
    std::optional<std::string> unit;
    std::unique_ptr<custom_pattern> pattern;
    // The difference types' previous reading; time 0: none yet.
    int64_t previous_time = 0;
    uint64_t previous_integer = 0;
    double previous_real = 0;
};

// The definitions, in reverse file order.
using custom_check_list = std::vector<std::unique_ptr<custom_check>>;

// Parses the file and puts each complete definition in front of the list
// ("Custom check \"%s\" found", level 0). On an error the definitions of the
// sections completed before stay. Errors: those of read_definition_file with
// "Expected [checkname], got %s" and "Check without a name found"; a key
// with an empty value ("Command expected", "Timeout expected", "Expected
// integer", "Unit expected", "Pattern expected"), a negative timeout
// ("Timeout expected"), an unknown type ("One of boolean, integer, real,
// diff_integer and diff_real expected"), a pattern that does not compile,
// and "No executeable is given for check".
error_text read_custom_checks(const std::string& path, custom_check_list& list);

// The agent's definitions, rebuilt at every scan.
custom_check_list& custom_checks();

// The scan of the "custom" row: reads the file again ("Cannot read custom
// checks: %s", level 3, leaves no definitions) and offers one devnode per
// definition, in file order, in the top-level group "custom".
error_text custom_scan(devtree& root, check_context& context);

// The check of the "custom" row: runs the definition named by the
// devnode's id and forms the result at the result's time.
check_outcome custom_execute(devnode& node, resnode* result, check_context& context);

}  // namespace agent
