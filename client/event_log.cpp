/*
 * Turns the entries an event log gained since the last run into text lines and hands them to the
 * devnode's log rules. A run takes a reader from the factory, or the journal when none is set,
 * opens it for the log, asks for its bounds, settles a start position between them, seeks there
 * and reads until the reader has no more. Both readers assign entries to logs by the same facility
 * sets, so they can be exchanged. The libsystemd functions and the factory are process-wide state;
 * a reader holds only its own handle or entries, and each run makes a new one.
 */
#include "client/event_log.h"

#include <dlfcn.h>
#include <pwd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <vector>

#include "client/agent_log.h"
#include "client/log_checks.h"
#include "client/variables.h"

namespace agent {

namespace {

// Longest line, in bytes, given to the log rules; the end of a longer one is cut off.
constexpr std::size_t kLineLimit = 65535;

// The static is built on the first call, so setting it does not depend on the order in which files
// are initialised. An empty function means the journal.
std::function<std::unique_ptr<event_reader>()>& factory() {
    static std::function<std::unique_ptr<event_reader>()> f;
    return f;
}

bool in(int value, std::initializer_list<int> set) {
    for (int v : set)
        if (v == value) return true;
    return false;
}

// The journal's functions, looked up in libsystemd when first needed, so
// that the agent runs (without event logs) where the library is missing.
struct journal_api {
    void* library = nullptr;
    int (*open)(void**, int) = nullptr;
    void (*close)(void*) = nullptr;
    int (*add_match)(void*, const void*, size_t) = nullptr;
    int (*seek_head)(void*) = nullptr;
    int (*seek_tail)(void*) = nullptr;
    int (*next)(void*) = nullptr;
    int (*previous)(void*) = nullptr;
    int (*seek_realtime)(void*, uint64_t) = nullptr;
    int (*get_realtime)(void*, uint64_t*) = nullptr;
    int (*get_data)(void*, const char*, const void**, size_t*) = nullptr;
    std::string error;

    // F is deduced from the member that receives the address, so that member's declared signature
    // must match the library's function; dlsym checks only the name.
    template <typename F>
    bool find(F& function, const char* name) {
        function = reinterpret_cast<F>(::dlsym(library, name));
        return function != nullptr;
    }
    // Succeeds at once when the library is already held. It counts as loaded only if every
    // function was found, so the other code can call the pointers without testing each one.
    bool load() {
        if (library != nullptr) return true;
        library = ::dlopen("libsystemd.so.0", RTLD_NOW | RTLD_LOCAL);
        if (library == nullptr) {
            const char* e = ::dlerror();
            error = e != nullptr ? e : "libsystemd.so.0 not found";
            return false;
        }
        if (find(open, "sd_journal_open") && find(close, "sd_journal_close") &&
            find(add_match, "sd_journal_add_match") && find(seek_head, "sd_journal_seek_head") &&
            find(seek_tail, "sd_journal_seek_tail") && find(next, "sd_journal_next") &&
            find(previous, "sd_journal_previous") &&
            find(seek_realtime, "sd_journal_seek_realtime_usec") &&
            find(get_realtime, "sd_journal_get_realtime_usec") &&
            find(get_data, "sd_journal_get_data"))
            return true;
        error = "libsystemd.so.0 lacks the journal functions";
        ::dlclose(library);
        // Null again, so that the next call tries the load afresh instead of taking the early
        // success return.
        library = nullptr;
        return false;
    }
};

// One instance serves all readers: the library is looked up once and stays loaded after a success.
journal_api& api() {
    static journal_api a;
    return a;
}

// The journal reader. It owns its handle; libsystemd selects the entries for System and Security,
// while next() picks out those of Application itself.
class journal final : public event_reader {
  public:
    ~journal() override {
        if (j_ != nullptr) api().close(j_);
    }
    error_text open(const std::string& log) override {
        journal_api& a = api();
        if (!a.load()) return a.error;
        // Local entries of the system and of every user.
        const int code = a.open(&j_, 1);
        // The library returns a negative errno value. The handle goes back to null so that the
        // destructor closes only one that was really opened.
        if (code < 0) {
            j_ = nullptr;
            return std::string(std::strerror(-code));
        }
        log_ = log;
        std::vector<int> facilities;
        // Matches on the same field are alternatives, so System accepts facility 0, 3, 5 or 9.
        // These sets must stay in step with event_log_of(). Application gets no match, because
        // entries without a facility belong to it too and a match cannot ask for a missing field.
        if (log == "System") facilities = {0, 3, 5, 9};
        if (log == "Security") facilities = {4, 10};
        for (int f : facilities) {
            const std::string match = "SYSLOG_FACILITY=" + std::to_string(f);
            a.add_match(j_, match.data(), match.size());
        }
        return std::nullopt;
    }
    // Seeking only places the cursor beside an entry; next() or previous() must step onto one
    // before its time can be read. For Application the bounds span the entries of all logs, since
    // no match narrows them.
    bool bounds(uint64_t& oldest, uint64_t& end) override {
        journal_api& a = api();
        oldest = end = 0;
        if (a.seek_head(j_) < 0) return false;
        if (a.next(j_) <= 0) return true;
        a.get_realtime(j_, &oldest);
        if (a.seek_tail(j_) < 0 || a.previous(j_) <= 0) return false;
        uint64_t last = 0;
        a.get_realtime(j_, &last);
        // One past the last entry, so that a position equal to end means nothing is left: a last
        // entry at 5000 gives 5001.
        end = last + 1;
        return true;
    }
    void seek(uint64_t realtime) override { api().seek_realtime(j_, realtime); }
    bool next(journal_entry& entry) override {
        journal_api& a = api();
        // Loops only for Application, passing over entries that event_log_of() puts in another
        // log.
        for (;;) {
            if (a.next(j_) <= 0) return false;
            // The caller passes the same object again and again; the reset keeps a missing field
            // from showing the previous entry's value. Missing numbers keep their defaults, such
            // as priority 6 and no facility.
            entry = journal_entry{};
            a.get_realtime(j_, &entry.realtime);
            entry.identifier = field("SYSLOG_IDENTIFIER");
            entry.hostname = field("_HOSTNAME");
            entry.message = field("MESSAGE");
            const std::string priority = field("PRIORITY");
            if (!priority.empty()) entry.priority = std::atoi(priority.c_str());
            const std::string facility = field("SYSLOG_FACILITY");
            if (!facility.empty()) entry.facility = std::atoi(facility.c_str());
            const std::string uid = field("_UID");
            if (!uid.empty())
                entry.uid = static_cast<uint32_t>(std::strtoul(uid.c_str(), nullptr, 10));
            if (log_ != "Application" ||
                std::strcmp(event_log_of(entry.facility), "Application") == 0)
                return true;
        }
    }

  private:
    // A missing field gives an empty string, which next() reads as "keep the default".
    std::string field(const char* name) {
        const void* data = nullptr;
        size_t length = 0;
        if (api().get_data(j_, name, &data, &length) < 0) return std::string();
        // The library returns the whole "NAME=value" without a terminating null, so the value is
        // cut out by length: "PRIORITY=4" has 10 bytes, the prefix takes 9, and "4" remains. It is
        // copied because the library's buffer is valid only until a later call on the handle.
        const std::size_t prefix = std::strlen(name) + 1;
        if (length < prefix) return std::string();
        return std::string(static_cast<const char*>(data) + prefix, length - prefix);
    }

    // Null until open() succeeds.
    void* j_ = nullptr;
    std::string log_;
};

// The string (or number) values of one JSON object.
std::vector<std::pair<std::string, std::string>> json_fields(const std::string& line) {
    std::vector<std::pair<std::string, std::string>> fields;
    std::size_t at = 0;
    const auto skip = [&] {
        while (at < line.size() && std::isspace(static_cast<unsigned char>(line[at]))) ++at;
    };
    // Returns false without moving when no quote stands here, which lets the caller try the value
    // as a bare number.
    const auto text = [&](std::string& out) {
        if (at >= line.size() || line[at] != '"') return false;
        ++at;
        while (at < line.size() && line[at] != '"') {
            char c = line[at++];
            if (c == '\\' && at < line.size()) {
                c = line[at++];
                switch (c) {
                    case 'n':
                        c = '\n';
                        break;
                    case 't':
                        c = '\t';
                        break;
                    case 'r':
                        c = '\r';
                        break;
                    case 'u':
                        c = static_cast<char>(std::strtol(line.substr(at, 4).c_str(), nullptr, 16));
                        at += 4;
                        break;
                    // An escaped quote, backslash or slash stands for itself.
                    default:
                        break;
                }
            }
            out += c;
        }
        // Steps over the closing quote. With an unterminated string this goes past the end of the
        // line, which the size tests that follow allow for.
        ++at;
        return true;
    };
    skip();
    if (at >= line.size() || line[at] != '{') return fields;
    ++at;
    for (;;) {
        skip();
        std::string key, value;
        if (!text(key)) break;
        skip();
        if (at >= line.size() || line[at] != ':') break;
        ++at;
        skip();
        // A value without quotes is taken raw up to the next comma or brace, so 1234 gives the
        // text "1234".
        if (!text(value)) {
            while (at < line.size() && line[at] != ',' && line[at] != '}') value += line[at++];
        }
        fields.emplace_back(std::move(key), std::move(value));
        skip();
        if (at >= line.size() || line[at] != ',') break;
        ++at;
    }
    return fields;
}

// The file reader. open() loads the wanted log's entries into memory and the other methods work on
// that list, so the file is not read again. The file must be ordered oldest first, because
// bounds() takes the first and last entries and seek() stops at the first one late enough.
class json_lines final : public event_reader {
  public:
    explicit json_lines(std::string path) : path_(std::move(path)) {}
    error_text open(const std::string& log) override {
        std::ifstream in(path_);
        if (!in) return std::string(std::strerror(errno ? errno : ENOENT));
        std::string line;
        while (std::getline(in, line)) {
            journal_entry e;
            for (const auto& [key, value] : json_fields(line)) {
                if (key == "__REALTIME_TIMESTAMP")
                    e.realtime = std::strtoull(value.c_str(), nullptr, 10);
                if (key == "SYSLOG_IDENTIFIER") e.identifier = value;
                if (key == "PRIORITY") e.priority = std::atoi(value.c_str());
                if (key == "SYSLOG_FACILITY") e.facility = std::atoi(value.c_str());
                if (key == "_UID")
                    e.uid = static_cast<uint32_t>(std::strtoul(value.c_str(), nullptr, 10));
                if (key == "_HOSTNAME") e.hostname = value;
                if (key == "MESSAGE") e.message = value;
            }
            // An entry without a facility goes to Application, one with facility 10 to Security.
            if (log == event_log_of(e.facility)) entries_.push_back(std::move(e));
        }
        return std::nullopt;
    }
    bool bounds(uint64_t& oldest, uint64_t& end) override {
        oldest = entries_.empty() ? 0 : entries_.front().realtime;
        end = entries_.empty() ? 0 : entries_.back().realtime + 1;
        return true;
    }
    void seek(uint64_t realtime) override {
        next_ = 0;
        while (next_ < entries_.size() && entries_[next_].realtime < realtime) ++next_;
    }
    bool next(journal_entry& entry) override {
        if (next_ >= entries_.size()) return false;
        entry = entries_[next_++];
        return true;
    }

  private:
    std::string path_;
    std::vector<journal_entry> entries_;
    std::size_t next_ = 0;
};

// Priorities 0 to 3 are errors and 4 is a warning; everything else, the default 6 included, is
// information.
const char* type_name(int priority) {
    if (priority >= 0 && priority <= 3) return "Error";
    if (priority == 4) return "Warning";
    return "Information";
}

std::string user_name(const std::optional<uint32_t>& uid) {
    if (!uid) return "N/A";
    passwd entry{};
    passwd* found = nullptr;
    char buffer[1024];
    // An unknown user gives a return of 0 with found left null, hence both tests. A record too big
    // for the buffer also ends as "<unknown>".
    if (::getpwuid_r(*uid, &entry, buffer, sizeof buffer, &found) != 0 || found == nullptr)
        return "<unknown>";
    // The name lies in the local buffer; returning a std::string copies it before the buffer goes
    // away.
    return found->pw_name;
}

// None means that no such variable exists, which differs from a stored 0. Base 0 lets the text be
// decimal or, with 0x, hexadecimal.
std::optional<int64_t> position_variable(variable_store& vars, const std::string& name) {
    const std::optional<std::string> text = vars.get(name);
    if (!text) return std::nullopt;
    return static_cast<int64_t>(std::strtoll(text->c_str(), nullptr, 0));
}

}  // namespace

// Returns string literals, so the pointer stays valid. No facility, or one in neither set, means
// Application.
const char* event_log_of(std::optional<int> facility) {
    if (facility && in(*facility, {0, 3, 5, 9})) return "System";
    if (facility && in(*facility, {4, 10})) return "Security";
    return "Application";
}

std::unique_ptr<event_reader> journal_reader() { return std::make_unique<journal>(); }

std::unique_ptr<event_reader> json_lines_reader(const std::string& path) {
    return std::make_unique<json_lines>(path);
}

// Passing an empty function brings back the journal.
void set_event_reader_factory(std::function<std::unique_ptr<event_reader>()> f) {
    factory() = std::move(f);
}

error_text event_logs_unreadable() {
    // Opens a reader just to learn the error text; it is closed again on return.
    std::unique_ptr<event_reader> reader = factory() ? factory()() : journal_reader();
    return reader->open("System");
}

// With "cron, sshd", the source "crond" is skipped because it begins with "cron", but
// "sshd-session" is not, because the last entry must match in full. A trailing comma, as in
// "cron,", thus makes the only name a prefix.
bool skip_event_source(const std::string& setting, const std::string& source) {
    std::size_t at = 0;
    for (;;) {
        const std::size_t comma = setting.find(',', at);
        const std::string entry =
            setting.substr(at, comma == std::string::npos ? comma : comma - at);
        if (comma == std::string::npos) return entry == source;
        if (source.compare(0, entry.size(), entry) == 0) return true;
        // At most the length of the setting, where substr() still gives an empty string instead of
        // throwing.
        at = comma + 1;
        while (at < setting.size() && (setting[at] == ' ' || setting[at] == '\t')) ++at;
    }
}

// The caller's position changes only once the bounds are known, so a failed open or bounds leaves
// it as it was for the next run.
error_text event_log_check(devnode& node, int64_t& position, bool first_run, check_context& context,
                           int64_t now) {
    variable_store& vars = context.vars != nullptr ? *context.vars : variables();
    std::unique_ptr<event_reader> reader = factory() ? factory()() : journal_reader();
    error_text e = reader->open(node.id);
    log(-1, "OpenEventLog(NULL, \"%s\") = %s", node.id.c_str(), e ? "NULL" : "open");
    if (e) return "Could not open event log: " + *e;
    uint64_t oldest = 0, end = 0;
    if (!reader->bounds(oldest, end))
        return "Error reading event log: " + std::string(std::strerror(errno));
    log(-1, "Oldest event: %llu, end of events: %llu", static_cast<unsigned long long>(oldest),
        static_cast<unsigned long long>(end));
    if (first_run) {
        // The escaped path is tried first, then the older form with the raw id, so positions saved
        // under the old name still count. With neither, the check starts at the end and the
        // existing history is not reported.
        std::optional<int64_t> saved = position_variable(vars, device_path(node));
        if (!saved) saved = position_variable(vars, device_path_raw_id(node));
        position = saved ? *saved : static_cast<int64_t>(end);
    }
    uint64_t at = static_cast<uint64_t>(position);
    // The sign is tested before the cast value counts, as a negative position would turn into a
    // huge one. With bounds 1000 and 5001, a position of 900 or 6000 restarts at 1000, while 5001
    // stays and nothing is read. An empty log has both bounds 0, so the position becomes 0 and
    // entries that arrive later are read from the first.
    if (position < 0 || at < oldest || at > end) at = oldest;
    unsigned lines = 0;
    int matched = 0;
    // The conditional yields a temporary, which this reference keeps alive until the function
    // ends.
    const std::optional<std::string>& skip =
        context.conf != nullptr ? context.conf->skip_event_source : std::nullopt;
    if (at != end) {
        reader->seek(at);
        journal_entry entry;
        // Runs until the reader is exhausted, not up to end, so entries that arrive meanwhile may
        // be read too and at may pass end.
        while (reader->next(entry)) {
            ++lines;
            // Moved on before any other step, so an entry that is not delivered is also left
            // behind and does not come back in the next run.
            at = entry.realtime + 1;
            const std::string user = user_name(entry.uid);
            log(-1, "User is %s", user.c_str());
            log(-1, "Source is %s", entry.identifier.c_str());
            std::string message = entry.message;
            if (skip && skip_event_source(*skip, entry.identifier)) {
                // Only the message is replaced: the line still goes through the rules with its
                // source, type and user, and still counts.
                message = "<Skipping message from " + entry.identifier +
                          ", beacuse of skip_event_source setting>";
                log(-1, "Skipping message, because of skip_event_source setting");
            }
            log(-1, "* About to build log line");
            // For example "sshd:Warning:10:0:root:host1:text" for priority 4 and facility 10. A
            // missing facility is written as 1, and the event number is a fixed 0.
            std::string line = entry.identifier + ":" + type_name(entry.priority) + ":" +
                               std::to_string(entry.facility.value_or(1)) + ":0:" + user + ":" +
                               entry.hostname + ":" + message;
            if (line.size() > kLineLimit) line.resize(kLineLimit);
            // Tests the message, not the line, which contains its colons even without one. Such
            // entries count as lines but cannot match.
            if (message.empty()) {
                log(-1, "* Did not run line through checker because we could not decode it");
                continue;
            }
            log(-1, "* Run line through checker");
            if (deliver_log_entry(node, line, now, vars)) ++matched;
        }
    }
    // Stored even when nothing was read, so a position moved to the oldest entry is kept.
    position = static_cast<int64_t>(at);
    log(0, "Checked event log %s, %u lines of which %d matched", node.id.c_str(), lines, matched);
    return std::nullopt;
}

}  // namespace agent
