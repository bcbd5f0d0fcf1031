#include "client/log_checks.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <vector>

#include "client/agent_log.h"
#include "agentwire/ber_codec.h"
#include "client/event_log.h"
#include "client/fatal_error.h"
#include "client/log_conditions.h"
#include "client/log_config.h"
#include "client/shared_file.h"
#include "client/utilities.h"
#include "client/wait_sets.h"

namespace agent {

namespace {

constexpr std::size_t kLogTextLimit = 65536;
constexpr int64_t kLargestRereadFile = 33554431;

struct log_file_state {
    int64_t offset = 0;
    int64_t size = -1;
    std::string first;
    std::string last;
};

void free_log_file_state(check_state& state) {
    if (state.kind != kLogFileStateKind) fatal_error("Check state corrupt");
    delete static_cast<log_file_state*>(state.data);
    state.data = nullptr;
}

variable_store& store_of(const check_context& context) {
    return context.vars != nullptr ? *context.vars : variables();
}

int64_t now_of(const check_context& context) {
    return context.clock ? context.clock() : static_cast<int64_t>(std::time(nullptr));
}

std::optional<int64_t> number_variable(variable_store& vars, const std::string& name) {
    const std::optional<std::string> text = vars.get(name);
    if (!text) return std::nullopt;
    return static_cast<int64_t>(std::strtoll(text->c_str(), nullptr, 10));
}

void set_variable(variable_store& vars, const std::string& name, const std::string& value,
                  const char* fatal) {
    if (vars.set(name, value)) fatal_error("%s", fatal);
}

// "/" and the groups below it, then the id, joined by "/".
std::string file_path(const devnode& node) {
    const devtree* chain[kMaxNesting + 2];
    const int depth = node.group != nullptr ? group_chain(*node.group, chain, kMaxNesting + 2) : 0;
    std::string path;
    for (int i = 1; i < depth && i < kMaxNesting + 2; ++i) {
        path += chain[i]->name;
        if (path.empty() || path.back() != '/') path += '/';
    }
    return path + node.id;
}

void queue_result(devnode& node, int64_t now, int32_t status,
                  std::optional<std::string> text = std::nullopt) {
    resnode r = alloc_resnode();
    r.time = now;
    r.status = status;
    r.log_text = std::move(text);
    node.results.push_back(std::move(r));
}

// Reads up to count bytes at offset; the bytes read.
std::string read_at(int fd, int64_t offset, std::size_t count) {
    std::string bytes(count, '\0');
    std::size_t got = 0;
    while (got < count) {
        const ssize_t n =
            ::pread(fd, bytes.data() + got, count - got, offset + static_cast<int64_t>(got));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    bytes.resize(got);
    return bytes;
}

const char* severity_text(uint32_t s) {
    switch (s) {
        case 0:
            return "ok";
        case 1:
            return "warn";
        case 2:
            return "alert";
        default:
            return "<>";
    }
}

const char* decision_text(uint32_t d) {
    switch (d) {
        case 0:
            return "log";
        case 1:
            return "quiet";
        default:
            return "<>";
    }
}

// The rules of the devnode on one entry; whether a rule stopped the walk.
bool deliver(devnode& node, std::string_view entry, std::vector<const devnode*>& chain, int64_t now,
             variable_store& vars) {
    if (node.forwarding) {
        std::string text;
        for (const devnode* passed : chain) {
            text += passed->id;
            text += " -> ";
        }
        text += node.id;
        text += ": ";
        text += entry;
        log(2, "Log forwarding cycle detected: %s", text.c_str());
        queue_result(node, now, kAlert, "Cycle detected: " + text);
        return true;
    }
    if (!node.log_config) {
        log(-1, "  matched nothing in \"%s\"", node.id.c_str());
        return false;
    }
    node.forwarding = true;
    chain.push_back(&node);
    bool stopped = false;
    const std::vector<logrule>& rules = node.log_config->rules;
    for (std::size_t i = 0; i < rules.size() && !stopped; ++i) {
        const logrule& rule = rules[i];
        if (!evaluate_condition(entry, rule.tree.get())) continue;
        const int number = static_cast<int>(i);
        switch (rule.decision) {
            case 3:
                log(-1, "  matched copyto rule %d in \"%s\"", number, node.id.c_str());
                if (rule.target == nullptr)
                    log(2, "Missing log forward destination");
                else
                    deliver(*rule.target, entry, chain, now, vars);
                break;
            case 2:
                log(-1, "  matched moveto rule %d in \"%s\"", number, node.id.c_str());
                if (rule.target == nullptr)
                    log(2, "Missing log forward destination");
                else
                    deliver(*rule.target, entry, chain, now, vars);
                stopped = true;
                break;
            case 4:
                log(-1, "  matched call rule %d in \"%s\"", number, node.id.c_str());
                if (rule.target == nullptr)
                    log(2, "Missing log forward destination");
                else
                    stopped = deliver(*rule.target, entry, chain, now, vars);
                break;
            default: {
                log(-1, "  matched rule %d in \"%s\": %s %s", number, node.id.c_str(),
                    severity_text(rule.status), decision_text(rule.decision));
                if (rule.decision == 0) {
                    std::string text(entry);
                    if (text.size() > kLogTextLimit) {
                        log(2, "Truncated long log result");
                        text.resize(kLogTextLimit);
                    }
                    queue_result(node, now, static_cast<int32_t>(rule.status), std::move(text));
                    const std::string path = device_path(node);
                    set_variable(vars, "timestamp:" + path, std::to_string(now),
                                 "Out of memory during alloc of silence var timestamp");
                    set_variable(vars, "status_sent:" + path, "0",
                                 "Out of memory during alloc of silence var status_send");
                } else if (rule.status != 0) {
                    queue_result(node, now, static_cast<int32_t>(rule.status));
                }
                stopped = true;
                break;
            }
        }
    }
    chain.pop_back();
    node.forwarding = false;
    if (!stopped) log(-1, "  matched nothing in \"%s\"", node.id.c_str());
    return stopped;
}

}  // namespace

bool deliver_log_entry(devnode& node, std::string_view entry, int64_t now, variable_store& vars) {
    log(-1, "Got entry: %.*s", static_cast<int>(entry.size()), entry.data());
    std::vector<const devnode*> chain;
    return deliver(node, entry, chain, now, vars);
}

namespace {

// The records of the file from its current position. processed becomes the
// file offset up to which the text was used; false on a read error.
bool read_records(devnode& node, int fd, int64_t start, bool growing, check_context& context,
                  int64_t now, int64_t& processed, int64_t& end) {
    variable_store& vars = store_of(context);
    const lognode* conf = node.log_config.get();
    const uint32_t inclusion = conf != nullptr ? conf->separator_inclusion : 0;
    // One byte more for a terminator after the data: regexec (and the
    // sanitizer's view of it) may look for the end of the text.
    std::vector<char> buffer(kLogBufferSize + 1);
    const std::size_t capacity = kLogBufferSize;
    std::size_t length = 0, p = 0, q = 0;
    int64_t base = start;  // the file offset of the buffer's start
    const auto record_start = [&] { return inclusion == 1 ? q : p; };
    bool stopped = false;
    std::size_t read_total = 0;
    for (;;) {
        const ssize_t n = ::read(fd, buffer.data() + length, capacity - length);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        length += static_cast<std::size_t>(n);
        read_total += static_cast<std::size_t>(n);
        buffer[length] = 0;
        for (;;) {
            if (p >= length) break;
            if (conf == nullptr || !conf->has_separator) {
                log(2, "Error finding log separator: %s", "No separator");
                break;
            }
            regmatch_t m{0, static_cast<regoff_t>(length - p)};
            const int code = ::regexec(&conf->separator, buffer.data() + p, 1, &m, REG_STARTEND);
            if (code == REG_NOMATCH) break;
            if (code != 0) {
                char message[128];
                ::regerror(code, &conf->separator, message, sizeof message);
                log(2, "Error finding log separator: %s", message);
                break;
            }
            const std::size_t s = static_cast<std::size_t>(m.rm_so);
            const std::size_t e = static_cast<std::size_t>(m.rm_eo);
            // A separator of no length makes no progress: no match.
            if (e == s) break;
            if (s > 0) {
                const std::size_t from = record_start();
                const std::size_t to = inclusion == 0 ? p + e : p + s;
                deliver_log_entry(node, std::string_view(buffer.data() + from, to - from), now,
                                  vars);
            }
            q = p + s;
            p = p + e;
        }
        if (read_total >= kLogReadLimit || (context.checkin_due && context.checkin_due())) {
            stopped = true;
            break;
        }
        if (length == capacity) {
            if (q != 0) {
                std::memmove(buffer.data(), buffer.data() + q, length - q);
                length -= q;
                p -= q;
                base += static_cast<int64_t>(q);
                q = 0;
                buffer[length] = 0;
            } else {
                const std::size_t from = record_start();
                const std::string_view whole(buffer.data() + from, length - from);
                log(-1, "Buffer overflow: %.*s", static_cast<int>(whole.size()), whole.data());
                deliver_log_entry(node, whole, now, vars);
                base += static_cast<int64_t>(length);
                length = p = q = 0;
            }
            continue;
        }
        if (n == 0) break;
    }
    end = base + static_cast<int64_t>(length);
    const std::size_t from = record_start();
    if (stopped || growing) {
        processed = base + static_cast<int64_t>(from);
        return true;
    }
    const std::string_view rest(buffer.data() + from, length - from);
    log(-1, "End of file: %.*s", static_cast<int>(rest.size()), rest.data());
    if (!rest.empty()) deliver_log_entry(node, rest, now, vars);
    processed = end;
    return true;
}

error_text log_file_check(devnode& node, log_file_state& st, bool first_run, check_context& context,
                          int64_t now) {
    variable_store& vars = store_of(context);
    const std::string path = file_path(node);
    shared_file file = open_shared_file(path);
    // Only the system's refusals may pass; a planted link or device stays.
    if (file.refused == shared_file::refusal::system) {
        wait_seconds(1);
        file = open_shared_file(path);
    }
    if (!file) {
        char text[1200];
        std::snprintf(text, sizeof text, "Could not open log file \"%s\": %s", path.c_str(),
                      file.reason().c_str());
        return std::string(text);
    }
    const int fd = file.fd;
    struct stat info;
    const int64_t length = ::fstat(fd, &info) == 0 ? static_cast<int64_t>(info.st_size) : -1;
    if (first_run) {
        const std::string key = device_path(node);
        std::optional<int64_t> offset = number_variable(vars, key);
        if (!offset) offset = number_variable(vars, device_path_raw_id(node));
        if (offset) {
            st.offset = *offset;
            st.size = number_variable(vars, "size:" + key).value_or(-1);
            st.first = decode_fingerprint(vars.get("first_bin:" + key).value_or(""));
            st.last = decode_fingerprint(vars.get("last_bin:" + key).value_or(""));
        } else {
            if (length < 0) {
                const int code = errno;
                ::close(fd);
                return "Error seeking end of logfile: " + std::string(std::strerror(code));
            }
            st.offset = st.size = length;
        }
        log(-1, "first_data_len is %d, and last_data_len is %d", static_cast<int>(st.first.size()),
            static_cast<int>(st.last.size()));
    }
    if (st.offset < 0) {
        if (length < 1 || length > kLargestRereadFile) {
            ::close(fd);
            return std::nullopt;
        }
        st.offset = 0;
        queue_result(node, now, kGood, "Log file truncated, once again checking entries.");
        log(3, "File '%s' truncated, once again checking entries.", path.c_str());
    }

    const char* reason = nullptr;
    if (!st.first.empty()) {
        if (read_at(fd, 0, st.first.size()) != st.first &&
            length >= static_cast<int64_t>(st.first.size())) {
            reason = "content changes at beginning";
            log(-1,
                "Logfile must have been rotated because of changes at the beginning of the file");
        }
    } else {
        log(-1, "No first data stored for this file");
    }
    if (length < st.offset) {
        reason = "smaller than before";
        log(-1, "Logfile is smaller than last time. Must be rotated");
    } else if (reason == nullptr && st.offset >= static_cast<int64_t>(kFingerprintSize) &&
               !st.last.empty()) {
        const std::string before = read_at(fd, st.offset - kFingerprintSize, kFingerprintSize);
        if (before.size() == kFingerprintSize && before.compare(0, st.last.size(), st.last) != 0) {
            reason = "content changes at end";
            log(-1, "Logfile have changed in the last read data. Must be rotated");
        }
    }
    bool growing;
    if (reason != nullptr) {
        st.offset = 0;
        st.size = -1;
        st.first.clear();
        st.last.clear();
        growing = true;
        log(1, "Rotation of log file '%s' detected (%s)", path.c_str(), reason);
    } else {
        log(-1, "Log is not rotated");
        growing = length != st.size;
    }

    const int64_t start = st.offset;
    if (::lseek(fd, start, SEEK_SET) < 0) {
        const int code = errno;
        ::close(fd);
        return "Error during read of log file: " + std::string(std::strerror(code));
    }
    int64_t processed = start, end = start;
    if (!read_records(node, fd, start, growing, context, now, processed, end)) {
        const int code = errno;
        ::close(fd);
        return "Error during read of log file: " + std::string(std::strerror(code));
    }
    if (end >= start) {
        st.size = end;
        st.offset = processed;
        st.first = read_at(fd, 0, kFingerprintSize);
        st.last = st.offset >= static_cast<int64_t>(kFingerprintSize)
                      ? read_at(fd, st.offset - kFingerprintSize, kFingerprintSize)
                      : std::string();
    } else {
        st.offset = st.size = -1;
        queue_result(node, now, kAlert, "Log file is too large, not checking further entries.");
        log(3, "File '%s' too large, not checking further entries.", path.c_str());
    }
    ::close(fd);
    return std::nullopt;
}

void store_state(const devnode& node, const log_file_state& st, variable_store& vars) {
    const std::string key = device_path(node);
    const char* fatal = "Out of memory during alloc of offset_var";
    set_variable(vars, key, std::to_string(st.offset), fatal);
    if (st.size < 0)
        vars.remove("size:" + key);
    else
        set_variable(vars, "size:" + key, std::to_string(st.size), fatal);
    set_variable(vars, "first_bin:" + key, encode_fingerprint(st.first), fatal);
    set_variable(vars, "last_bin:" + key, encode_fingerprint(st.last), fatal);
}

bool is_forward_group(const devtree& group) {
    return ::strcasecmp(group.name.c_str(), "/forward") == 0;
}

void resolve_group(devtree& group, const devtree* forward) {
    for (auto& node : group.devnodes) {
        if (!node->log_config) continue;
        for (logrule& rule : node->log_config->rules) {
            rule.target = nullptr;
            if (rule.decision < 2 || rule.decision > 4) continue;
            if (forward != nullptr) {
                for (const auto& candidate : forward->devnodes) {
                    if (candidate->server_id && *candidate->server_id == rule.destination) {
                        rule.target = candidate.get();
                        break;
                    }
                }
            }
            if (rule.target == nullptr) log(3, "Could not resolve %s", rule.destination.c_str());
        }
    }
    for (auto& child : group.children) resolve_group(*child, forward);
}

}  // namespace

std::string encode_fingerprint(std::string_view bytes) {
    static const char digits[] = "0123456789ABCDEF";
    std::string text;
    for (unsigned char c : bytes) {
        text += digits[c >> 4];
        text += digits[c & 15];
    }
    return text;
}

std::string decode_fingerprint(const std::string& text) {
    std::string bytes;
    if (text.size() % 2 != 0) {
        log(3, "Odd number of characters in hex string \"%s\"", text.c_str());
        return bytes;
    }
    const auto value = [](char c) {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    for (std::size_t i = 0; i + 1 < text.size() && bytes.size() < kFingerprintSize; i += 2) {
        const int high = value(text[i]), low = value(text[i + 1]);
        if (high < 0 || low < 0) {
            log(3, "Encountered wrong character in hex string '%c'",
                high < 0 ? text[i] : text[i + 1]);
            return std::string();
        }
        bytes += static_cast<char>(high * 16 + low);
    }
    return bytes;
}

check_outcome log_check(devnode& node, resnode*, check_context& context) {
    const int64_t now = now_of(context);
    bool first_run = false;
    auto* st = static_cast<log_file_state*>(state_of_kind(node, kLogFileStateKind));
    if (st == nullptr) {
        release_state(node.state);
        st = new log_file_state;
        node.state.data = st;
        node.state.kind = kLogFileStateKind;
        node.state.release = free_log_file_state;
        first_run = true;
    }
    error_text e;
    const devtree* second = ancestor_at_depth(node, 2);
    if (second != nullptr && is_forward_group(*second)) {
        // A forward destination only receives entries.
    } else if (second != nullptr && ::strcasecmp(second->name.c_str(), "eventlog") == 0) {
        e = event_log_check(node, st->offset, first_run, context, now);
    } else {
        e = log_file_check(node, *st, first_run, context, now);
    }
    store_state(node, *st, store_of(context));
    if (node.results.empty()) queue_result(node, now, kGood);
    if (e) return check_outcome::failed(*e);
    return check_outcome::done();
}

void log_silence_check(devnode& node, int64_t now, variable_store& vars) {
    if (!node.log_config) return;
    const std::string key = device_path(node);
    const int64_t base = number_variable(vars, "timestamp:" + key).value_or(now);
    const int64_t sent = number_variable(vars, "status_sent:" + key).value_or(0);
    const int64_t elapsed = now - base;
    const lognode& conf = *node.log_config;
    const bool alert = conf.silence_alert != -1 && conf.silence_alert <= elapsed;
    int64_t status = sent;
    if (sent == 0)
        status = alert ? 2 : (conf.silence_warn != -1 && conf.silence_warn <= elapsed) ? 1 : 0;
    else if (sent == 1)
        status = alert ? 2 : 1;
    set_variable(vars, "timestamp:" + key, std::to_string(base),
                 "Out of memory during alloc of silence var timestamp");
    set_variable(vars, "status_sent:" + key, std::to_string(status),
                 "Out of memory during alloc of silence var status_send");
    if (status == sent) return;
    char text[128];
    std::snprintf(text, sizeof text, "Log silent for %i hours and %i minutes",
                  static_cast<int>(elapsed / 3600), static_cast<int>((elapsed % 3600) / 60));
    queue_result(node, now, static_cast<int32_t>(status), std::string(text));
}

void log_silence_adjust(devnode& node) {
    if (!node.log_config || node.next_run == 0) return;
    variable_store& vars = variables();
    const std::string key = device_path(node);
    const std::optional<int64_t> base = number_variable(vars, "timestamp:" + key);
    if (!base) return;
    const int64_t sent = number_variable(vars, "status_sent:" + key).value_or(0);
    const lognode& conf = *node.log_config;
    if (conf.silence_warn != -1 && sent == 0)
        node.next_run = std::min(node.next_run, *base + conf.silence_warn);
    if (conf.silence_alert != -1 && (sent == 0 || sent == 1))
        node.next_run = std::min(node.next_run, *base + conf.silence_alert);
}

void resolve_log_forwards(devtree_list& tree) {
    bool after = false;
    for (auto& group : tree) {
        if (group->name == "log") after = true;
        if (!after) continue;
        const devtree* forward = nullptr;
        if (group->name == "log")
            for (const auto& child : group->children)
                if (is_forward_group(*child)) forward = child.get();
        if (forward == nullptr)
            if (const devtree* log_group = find_top(tree, "log"))
                for (const auto& child : log_group->children)
                    if (is_forward_group(*child)) forward = child.get();
        resolve_group(*group, forward);
    }
}

}  // namespace agent
