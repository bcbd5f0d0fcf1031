#include "client/custom_checks.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "client/agent_log.h"
#include "client/commands.h"
#include "client/definition_file.h"
#include "client/utilities.h"
#include "common/errors.h"
#include "platform/spawn.h"

namespace agent {

namespace {

constexpr int32_t kDefaultTimeout = 10;
constexpr std::size_t kOutputBuffer = 256;
constexpr std::size_t kPatternErrorLimit = 80;
// How long a killed child is given to be reaped before it is left to the
// orphan list.
constexpr int kReapAfterKillMs = 5000;

constexpr const char* kRealPattern =
    "^Result:[[:space:]]*([[:digit:]]+(\\.[[:digit:]]*))[[:space:]]*$";
constexpr const char* kIntegerPattern = "^Result:[[:space:]]*([[:digit:]]+)[[:space:]]*$";

bool is_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

custom_check_list& definitions() {
    static custom_check_list list;
    return list;
}

error_text apply_key(custom_check& check, std::string_view key, std::string_view value) {
    const std::string text(value);
    if (key == "execfile" || key == "command") {
        if (text.empty()) return "Command expected";
        check.command = text;
    } else if (key == "timeout") {
        if (text.empty()) return "Timeout expected";
        const int timeout = std::atoi(text.c_str());
        // A negative time-out would make every run time out at once.
        if (timeout < 0) return "Timeout expected";
        check.timeout = timeout;
    } else if (key == "no_value_exitcode") {
        if (text.empty()) return "Expected integer";
        check.no_value_exitcode = std::atoi(text.c_str());
    } else if (key == "no_value_if_no_match") {
        if (text.empty()) return "Expected integer";
        check.no_value_if_no_match = true;
    } else if (key == "type") {
        static constexpr std::pair<const char*, custom_type> kTypes[] = {
            {"boolean", custom_type::boolean},     {"integer", custom_type::integer},
            {"real", custom_type::real},           {"diff_integer", custom_type::diff_integer},
            {"diff_real", custom_type::diff_real},
        };
        bool known = false;
        for (const auto& [name, type] : kTypes) {
            if (text == name) {
                check.type = type;
                known = true;
            }
        }
        if (!known) return "One of boolean, integer, real, diff_integer and diff_real expected";
    } else if (key == "unit") {
        if (text.empty()) return "Unit expected";
        check.unit = text;
    } else if (key == "result_pattern") {
        if (text.empty()) return "Pattern expected";
        auto pattern = std::make_unique<custom_pattern>();
        if (error_text e = pattern->compile(text)) return e;
        check.pattern = std::move(pattern);
    }
    return std::nullopt;
}

error_text complete(custom_check& check) {
    if (check.timeout == 0) check.timeout = kDefaultTimeout;
    if (check.type != custom_type::boolean && !check.pattern) {
        auto pattern = std::make_unique<custom_pattern>();
        const bool real = check.type == custom_type::real || check.type == custom_type::diff_real;
        if (error_text e = pattern->compile(real ? kRealPattern : kIntegerPattern)) return e;
        check.pattern = std::move(pattern);
    }
    if (!check.command) return "No executeable is given for check";
    return std::nullopt;
}

custom_check* find_definition(const std::string& name) {
    for (const std::unique_ptr<custom_check>& check : definitions()) {
        if (check->name == name) return check.get();
    }
    return nullptr;
}

// What one execution has read so far.
struct execution {
    custom_check& check;
    char buffer[kOutputBuffer + 1] = {};
    std::size_t fill = 0;
    bool found = false;
    uint64_t integer = 0;
    double real = 0;
};

// One line of output, without its line end.
error_text process_line(execution& run, const std::string& line) {
    const char* name = run.check.name.c_str();
    if (!run.check.pattern || run.found) {
        if (!line.empty()) log(0, "%s : %s", name, line.c_str());
        return std::nullopt;
    }
    regmatch_t match[2];
    const int rc = ::regexec(run.check.pattern->get(), line.c_str(), 2, match, 0);
    if (rc == REG_NOMATCH) {
        log(0, "%s : %s", name, line.c_str());
        return std::nullopt;
    }
    if (rc != 0) {
        log(3, "kv_regexec returned error %d", rc);
        if (!line.empty()) log(0, "%s!: %s", name, line.c_str());
        return std::nullopt;
    }
    log(0, "%s*: %s", name, line.c_str());
    std::string value;
    if (match[1].rm_so >= 0)
        value = line.substr(static_cast<std::size_t>(match[1].rm_so),
                            static_cast<std::size_t>(match[1].rm_eo - match[1].rm_so));
    std::size_t start = 0;
    while (start < value.size() && is_space(value[start])) ++start;
    value.erase(0, start);
    if (!value.empty() && value[0] == '-')
        return format_message("%s: Error parsing result \"%s\": Negative numbers are not supported",
                              name, value.c_str());
    run.found = true;
    switch (run.check.type) {
        case custom_type::boolean:
            log(2, "CUSTOM_Boolean encountered in process_output");
            run.integer = parse_uint64(value);
            break;
        case custom_type::integer:
        case custom_type::diff_integer:
            run.integer = parse_uint64(value);
            break;
        case custom_type::real:
        case custom_type::diff_real:
            run.real = std::strtod(value.c_str(), nullptr);
            break;
    }
    return std::nullopt;
}

// Every complete line of the buffer; a full buffer without a line end is
// taken as one line and dropped.
error_text process_output(execution& run) {
    for (;;) {
        char* end = static_cast<char*>(std::memchr(run.buffer, '\n', run.fill));
        if (end == nullptr) break;
        std::size_t length = static_cast<std::size_t>(end - run.buffer);
        const std::size_t consumed = length + 1;
        while (length > 0 && run.buffer[length - 1] == '\r') --length;
        const std::string line(run.buffer, length);
        std::memmove(run.buffer, run.buffer + consumed, run.fill - consumed);
        run.fill -= consumed;
        run.buffer[run.fill] = '\0';
        if (error_text e = process_line(run, line)) return e;
    }
    if (run.fill == kOutputBuffer) {
        log(0, "%s : %s", run.check.name.c_str(), std::string(run.buffer, run.fill).c_str());
        run.fill = 0;
        run.buffer[0] = '\0';
    }
    return std::nullopt;
}

using steady = std::chrono::steady_clock;

int64_t remaining_ms(steady::time_point deadline) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(deadline - steady::now()).count();
}

// Waits up to ms for the descriptor to become readable: 1, 0 at the end of
// the time, -1 (errno set) for a failed wait.
int wait_readable(int fd, int64_t ms) {
    const steady::time_point deadline = steady::now() + std::chrono::milliseconds(ms);
    for (;;) {
        struct pollfd p = {fd, POLLIN, 0};
        const int64_t left = std::clamp<int64_t>(remaining_ms(deadline), 0, INT32_MAX);
        const int n = ::poll(&p, 1, static_cast<int>(left));
        if (n > 0 || (n < 0 && errno != EINTR)) return n;
        if (n == 0 && remaining_ms(deadline) <= 0) return 0;
    }
}

// Ends the child and everything in its group, and reaps it when it goes in
// time; otherwise the orphan list reaps it later.
void terminate(platform::ChildProcess& child) {
    if (child.reaped()) return;
    if (int e = child.killGroup()) log(3, "Cannot end custom check process: %s", system_message(e));
    if (wait_readable(child.pidfd(), kReapAfterKillMs) == 1) {
        int code;
        child.exitCode(code);
    }
}

// Runs the program and reads its output; the exit code, or the error.
error_text run_program(execution& run, int& exit_code) {
    custom_check& check = run.check;
    const std::string& command = *check.command;
    command_start start(command);
    if (!start.ready()) return "Error creating pipes";
    int child_end = -1;
    int output = -1;
    if (platform::makeChildPipe(false, child_end, output) != 0) return "Error creating pipes";
    start.request.stdoutFd = child_end;
    start.request.stderrFd = child_end;
    platform::ChildProcess child;
    const int e = start_command(start, child);
    platform::closeDescriptor(child_end);
    struct output_closer {
        int fd;
        ~output_closer() { platform::closeDescriptor(fd); }
    } closer{output};
    if (e != 0)
        return format_message("Failed executing '%s': %s", command.c_str(), system_message(e));

    const int64_t timeout_ms = static_cast<int64_t>(check.timeout) * 1000;
    const steady::time_point deadline = steady::now() + std::chrono::milliseconds(timeout_ms);
    int reads = 0;
    bool timed_out = false;
    for (;;) {
        const int64_t left = remaining_ms(deadline);
        if (left < 0) {
            log(-1, "Timeout without sleep");
            timed_out = true;
            break;
        }
        log(-1, "Sleeping for %lld milliseconds", static_cast<long long>(left));
        const int ready = wait_readable(output, left);
        log(-1, "Finished sleeping: %d", ready);
        if (ready == 0) {
            timed_out = true;
            break;
        }
        if (ready < 0) {
            const int wait_error = errno;
            terminate(child);
            return format_message("Waiting for output failed: %s", system_message(wait_error));
        }
        const ssize_t n = ::read(output, run.buffer + run.fill, kOutputBuffer - run.fill);
        const int read_error = n < 0 ? errno : 0;
        if (n < 0 && (read_error == EAGAIN || read_error == EINTR)) continue;
        log(-1, "Data on pipe: status=%d, %d bytes, err=%d", n >= 0 ? 1 : 0,
            static_cast<int>(n < 0 ? 0 : n), read_error);
        if (n == 0) break;  // every writer has closed the pipe
        if (n < 0) {
            log(3, "ReadFile[%d] returned error %d", reads, read_error);
            break;
        }
        run.fill += static_cast<std::size_t>(n);
        run.buffer[run.fill] = '\0';
        if (error_text processed = process_output(run)) {
            terminate(child);
            return processed;
        }
        ++reads;
    }
    if (timed_out) {
        log(-1, "Sleep timed out");
        terminate(child);
        return format_message("Timeout (%d s)", check.timeout);
    }
    if (run.fill > 0) {
        run.buffer[run.fill++] = '\n';
        run.buffer[run.fill] = '\0';
        if (error_text processed = process_output(run)) {
            terminate(child);
            return processed;
        }
    }

    const int ended = wait_readable(child.pidfd(), timeout_ms);
    if (ended == 0) {
        terminate(child);
        return format_message("Timeout (%d s)", check.timeout);
    }
    if (ended < 0) {
        const int wait_error = errno;
        terminate(child);
        return format_message("Waiting for termination failed: %s", system_message(wait_error));
    }
    if (child.exitCode(exit_code) != 0 || exit_code == platform::kStillActive) {
        terminate(child);
        return format_message("Custom check %s: Abnormal termination", check.name.c_str());
    }
    log(0, "Exit code: %i", exit_code);
    return std::nullopt;
}

check_outcome form_result(execution& run, int exit_code, resnode& result) {
    custom_check& check = run.check;
    if (check.no_value_exitcode != 0 && check.no_value_exitcode == exit_code)
        return check_outcome::no_result();
    if (check.type == custom_type::boolean) {
        result.value = exit_code == 0 ? 1 : 0;
        result.comment = exit_code == 0 ? "Success" : "Failed";
        return check_outcome::done();
    }
    if (exit_code != 0)
        return check_outcome::failed(format_message("Failed with exit code %d", exit_code));
    if (!run.found) {
        if (check.no_value_if_no_match) return check_outcome::no_result();
        return check_outcome::failed("Custom check returned no value");
    }
    const int64_t now = result.time;
    switch (check.type) {
        case custom_type::integer:
            if (run.integer >= (uint64_t{1} << 31))
                return check_outcome::failed(
                    "Number too large to fit in an integer check result. Use type=real instead.");
            result.value = static_cast<int32_t>(run.integer);
            return check_outcome::done();
        case custom_type::real:
            result.real_value = run.real;
            return check_outcome::done();
        case custom_type::diff_integer:
        case custom_type::diff_real: {
            const bool integer = check.type == custom_type::diff_integer;
            if (check.previous_time == 0) {
                check.previous_time = now;
                check.previous_integer = run.integer;
                check.previous_real = run.real;
                result.real_value = -1.0;
                return check_outcome::failed("Value available after one more reading");
            }
            const double seconds = static_cast<double>(now - check.previous_time);
            if (integer) {
                uint64_t difference = run.integer - check.previous_integer;
                const uint64_t upper = difference >> 32;
                if (upper == 0xFFFFFFFEu || upper == 0xFFFFFFFFu) {
                    log(-1, "Counter is 32-bit wrapping");
                    difference &= 0xFFFFFFFFu;
                }
                result.real_value = static_cast<double>(difference) / seconds;
            } else {
                result.real_value = (run.real - check.previous_real) / seconds;
            }
            check.previous_time = now;
            check.previous_integer = run.integer;
            check.previous_real = run.real;
            return check_outcome::done();
        }
        case custom_type::boolean:
            break;
    }
    return check_outcome::failed("Uninitialized custom check type");
}

}  // namespace

custom_pattern::~custom_pattern() {
    if (compiled_) ::regfree(&regex_);
}

error_text custom_pattern::compile(const std::string& text) {
    if (compiled_) {
        ::regfree(&regex_);
        compiled_ = false;
    }
    const int rc = ::regcomp(&regex_, text.c_str(), REG_EXTENDED);
    if (rc != 0) {
        char message[kPatternErrorLimit + 1];
        ::regerror(rc, &regex_, message, sizeof message);
        return std::string(message);
    }
    compiled_ = true;
    if (regex_.re_nsub == 0) return "The result needs to be enclosed in parentheses";
    return std::nullopt;
}

error_text read_custom_checks(const std::string& path, custom_check_list& list) {
    std::unique_ptr<custom_check> pending;
    definition_reader reader;
    reader.bad_header = "Expected [checkname], got %s";
    reader.empty_name = "Check without a name found";
    reader.begin = [&](const std::string& name) {
        pending = std::make_unique<custom_check>();
        pending->name = name;
    };
    reader.key = [&](std::string_view key, std::string_view value) {
        return apply_key(*pending, key, value);
    };
    reader.end = [&]() -> error_text {
        if (error_text e = complete(*pending)) return e;
        log(0, "Custom check \"%s\" found", pending->name.c_str());
        list.insert(list.begin(), std::move(pending));
        return std::nullopt;
    };
    return read_definition_file(path, reader);
}

custom_check_list& custom_checks() { return definitions(); }

error_text custom_scan(devtree& root, check_context& context) {
    log(0, "Scanning custom checks");
    custom_check_list& list = definitions();
    list.clear();
    if (context.conf != nullptr && context.conf->custom_chk_conf) {
        if (error_text e = read_custom_checks(*context.conf->custom_chk_conf, list)) {
            log(3, "Cannot read custom checks: %s", e->c_str());
            list.clear();
        }
    }
    std::vector<std::unique_ptr<devnode>> nodes;
    for (auto it = list.rbegin(); it != list.rend(); ++it) {
        const custom_check& check = **it;
        std::unique_ptr<devnode> node = alloc_devnode();
        node->id = check.name;
        node->name = check.name;
        node->comment = "";
        if (check.unit) node->unit = *check.unit == "%" ? "1%" : *check.unit;
        node->type = check.type == custom_type::boolean   ? kBoolean
                     : check.type == custom_type::integer ? kIntegerContinuous
                                                          : kRealContinuous;
        node->description = 21;
        nodes.push_back(std::move(node));
    }
    if (error_text e = offer_devnodes(root, "custom", "Custom AgentChecks", "Custom check %0r",
                                      std::move(nodes)))
        return e;
    log(0, "Scan of custom checks complete");
    return std::nullopt;
}

check_outcome custom_execute(devnode& node, resnode* result, check_context&) {
    custom_check* check = find_definition(node.id);
    if (check == nullptr)
        return check_outcome::failed(
            format_message("Cannot find custom check name \"%s\"", node.id.c_str()));
    log(0, "Executing custom check %s", check->name.c_str());
    execution run{*check};
    int exit_code = 0;
    if (error_text e = run_program(run, exit_code)) return check_outcome::failed(std::move(*e));
    resnode scratch;
    return form_result(run, exit_code, result != nullptr ? *result : scratch);
}

}  // namespace agent
