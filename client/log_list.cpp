/*
 * Reads the list of log patterns and walks the file system with them, building the devnode groups
 * that offer log files and event logs. log_scan is the entry: it reads the configured file into
 * the pattern list kept for the process, replaces that list only when the reading succeeded, then
 * scans. A line is a chain of path components; log_fs_scan descends one directory level per call,
 * carrying the rests of the chains still to match there, so lines that share a directory share its
 * group. Those rests point into the pattern list, which must therefore stay unchanged until the
 * scan has returned.
 */
#include "client/log_list.h"

#include <dirent.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <deque>
#include <memory>

#include "client/agent_log.h"
#include "client/event_log.h"
#include "client/shared_file.h"

namespace agent {

namespace {

constexpr std::size_t kLineSize = 1024;
constexpr std::size_t kChainTextLimit = 2048;

bool has_wildcard(const std::string& text) { return text.find_first_of("*?") != std::string::npos; }

bool is_blank(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

// What is left of a chain to match: its nodes from one on.
struct chain_rest {
    // Borrowed from the pattern list; only the position advances as the scan descends.
    const pattern_chain* chain;
    std::size_t from;
    const pattern_node& first() const { return (*chain)[from]; }
    bool last() const { return from + 1 >= chain->size(); }
};

// One name found at the current level. A directory carries the chains to go on with inside it;
// strict asks for a lookup that the file exists and is regular before it is offered.
struct match_node {
    enum kind_t { directory = 1, file = 2, eventlog = 3 };
    kind_t kind = file;
    bool strict = false;
    std::string name;
    std::vector<chain_rest> chains;
};

using match_list = std::deque<match_node>;

std::string chain_text(const chain_rest& c) {
    std::string text;
    for (std::size_t i = c.from; i < c.chain->size(); ++i) {
        if (!text.empty()) text += " -> ";
        text += (*c.chain)[i].text;
    }
    if (text.size() > kChainTextLimit) text.resize(kChainTextLimit);
    return text;
}

// Keeps one match per name, compared without case; a second hit only adds its chains, while kind,
// strictness and spelling stay those of the first. Chains arrive with the last line of the list
// file first, and push_front turns them round: for lines a then b, b is added, then a in front of
// it.
void add_match(match_list& list, match_node node) {
    for (match_node& m : list) {
        if (::strcasecmp(m.name.c_str(), node.name.c_str()) == 0) {
            m.chains.insert(m.chains.end(), node.chains.begin(), node.chains.end());
            return;
        }
    }
    list.push_front(std::move(node));
}

std::vector<chain_rest> after(const chain_rest& c) {
    if (c.last()) return {};
    return {chain_rest{c.chain, c.from + 1}};
}

const char* next_text(const chain_rest& c) {
    return c.last() ? "(null)" : (*c.chain)[c.from + 1].text.c_str();
}

// One directory entry against one chain.
void consider(match_list& list, const std::string& name, bool is_directory, const chain_rest& c) {
    const pattern_node& p = c.first();
    const bool recursive = p.kind == pattern_node::recursive;
    if (recursive && is_directory) {
        log(-1, "Inserting empty match for \"%s\"", name.c_str());
        add_match(list, {match_node::directory, true, name, {c}});
    }
    if (!wildcard_match(name, p.text)) return;
    log(-1, "Entry \"%s\" matched \"%s\"", name.c_str(), p.text.c_str());
    if (!recursive) {
        // A file only ends a chain: a file that matches a directory's
        // component is no log of that line.
        if (!is_directory && !c.last()) return;
        log(-1, "Inserting part \"%s\"(\"%s\")->\"%s\" as wildcard match", p.text.c_str(),
            name.c_str(), next_text(c));
        // A directory that matches the last component goes in with no chain left; its scan finds
        // nothing and log_fs_scan removes the empty group again.
        add_match(list,
                  {is_directory ? match_node::directory : match_node::file, true, name, after(c)});
        return;
    }
    if (is_directory) {
        add_match(list, {match_node::directory, true, name, after(c)});
        return;
    }
    // "**" for no level at all: the file must match what follows it, and
    // that must end the chain.
    const chain_rest rest{c.chain, c.from + 1};
    if (c.last() || !rest.last() || !wildcard_match(name, rest.first().text)) return;
    log(-1, "Inserting part \"%s\"(\"%s\")->\"%s\" as recdir file match", p.text.c_str(),
        name.c_str(), next_text(c));
    add_match(list, {match_node::file, true, name, {}});
}

// The kind of an entry as lstat tells it: 1 directory, 2 file or other,
// 0 for what is not followed (a link to a directory) or cannot be examined.
int entry_kind(const std::string& path) {
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) return 0;
    if (S_ISDIR(st.st_mode)) return 1;
    if (S_ISLNK(st.st_mode)) {
        // Following a link to a directory could lead "**" back to a level above and round again. A
        // dangling link makes stat fail and counts as 2, to be sorted out by the strict check.
        if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return 0;
    }
    return 2;
}

// Needs cwd to end in "/", as names are appended directly. A directory that cannot be opened costs
// only its own matches; the scan goes on.
void list_directory(match_list& list, const std::string& cwd, const chain_rest& c) {
    log(-1, "Will scan \"%s\" for part \"%s\"", cwd.c_str(), c.first().text.c_str());
    DIR* dir = ::opendir(cwd.c_str());
    if (dir == nullptr) {
        log(2, "Error scanning \"%s\": %d", cwd.c_str(), errno);
        return;
    }
    while (const dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        if (name == "." || name == "..") continue;
        const int kind = entry_kind(cwd + name);
        if (kind == 0) continue;
        consider(list, name, kind == 1, c);
    }
    ::closedir(dir);
}

std::unique_ptr<devnode> log_devnode(const std::string& name) {
    auto node = alloc_devnode();
    node->id = name;
    node->name = name;
    node->comment = name;
    node->type = kAdvancedLog;
    node->description = 20;
    return node;
}

// Gives the spelling of kEventLogs, so "system" in the list file becomes "System".
const char* known_eventlog(const std::string& name) {
    for (const char* known : kEventLogs)
        if (::strcasecmp(known, name.c_str()) == 0) return known;
    return nullptr;
}

// Works in two steps: it first collects the matches of all chains for this level in results,
// merged by name, and then handles them by kind, directories before event logs before files. The
// parameter m is the match that led to cwd; at the top cwd is empty and m holds the whole chains.
void log_fs_scan(const std::string& cwd, devtree& group, const match_node& m) {
    log(-1, "Entering recursive fs scan with cwd \"%s\"", cwd.c_str());
    match_list results;
    for (const chain_rest& c : m.chains) {
        const pattern_node& p = c.first();
        log(-1, "In cwd \"%s\" will consider part \"%s\"", cwd.c_str(), p.text.c_str());
        log(-1, "%s", chain_text(c).c_str());
        if (p.kind == pattern_node::eventlog) {
            if (has_wildcard(p.text)) {
                for (const char* name : kEventLogs)
                    add_match(results, {match_node::eventlog, false, name, after(c)});
            } else if (const char* name = known_eventlog(p.text)) {
                add_match(results, {match_node::eventlog, false, name, after(c)});
            } else {
                log(1, "No event log \"%s\" on this system - skipping", p.text.c_str());
            }
            continue;
        }
        if (p.kind != pattern_node::recursive && !has_wildcard(p.text)) {
            log(-1, "Inserting part as non-wildcard match:");
            add_match(results, {c.last() ? match_node::file : match_node::directory, m.strict,
                                p.text, after(c)});
            continue;
        }
        if (p.kind == pattern_node::recursive)
            log(-1, "\"%s\" is a recdir wildcard", p.text.c_str());
        else
            log(-1, "\"%s\" contains wildcard", p.text.c_str());
        list_directory(results, cwd, c);
    }
    log(-1, "In cwd \"%s\" - finished actual scan.", cwd.c_str());

    for (const match_node& match : results) {
        if (match.kind != match_node::directory) continue;
        log(-1, "Adding path part \"%s\"", match.name.c_str());
        log(-1, "Matching line list ---------------");
        for (const chain_rest& c : match.chains) log(-1, "%s", chain_text(c).c_str());
        log(-1, "End of matching line list --------");
        devtree* sub = find_or_create_child(group, match.name, match.name);
        if (sub == nullptr) {
            log(3, "Couldn't allocate devtree_child mem");
            continue;
        }
        // The root gives "" + "/" and needs no second slash; "/" + "var" becomes "/var/".
        std::string next = cwd + match.name;
        if (next.empty() || next.back() != '/') next += '/';
        log_fs_scan(next, *sub, match);
        // Done after the recursion, so that a branch without logs vanishes from the bottom up. The
        // erase destroys sub and invalidates the iterator, hence the break.
        if (sub->devnodes.empty() && sub->children.empty()) {
            auto& children = group.children;
            for (auto it = children.begin(); it != children.end(); ++it) {
                if (it->get() == sub) {
                    children.erase(it);
                    break;
                }
            }
        }
    }
    devtree* eventlogs = nullptr;
    for (const match_node& match : results) {
        if (match.kind != match_node::eventlog) continue;
        // Created with the first match, so that no empty group appears and the readability check
        // runs once per call.
        if (eventlogs == nullptr) {
            eventlogs = find_or_create_child(group, "eventlog", "eventlog");
            if (eventlogs == nullptr) break;
            eventlogs->name_template = "Eventlog %0r";
            if (error_text e = event_logs_unreadable())
                log(1, "The event logs offered cannot be read: %s", e->c_str());
        }
        log(-1, "Adding eventlog part \"%s\"", match.name.c_str());
        auto node = log_devnode(match.name);
        node->group = eventlogs;
        eventlogs->devnodes.push_back(std::move(node));
    }
    std::vector<std::unique_ptr<devnode>> files;
    for (const match_node& match : results) {
        if (match.kind != match_node::file) continue;
        const std::string path = cwd + match.name;
        if (m.strict || match.strict) {
            struct stat st;
            // stat follows links, so a link to a regular file passes, while a dangling link, a
            // FIFO or a device is dropped.
            if (::stat(path.c_str(), &st) != 0) {
                log(-1, "Unable to open file part \"%s\" (%d) -> ignoring", path.c_str(), errno);
                continue;
            }
            if (!S_ISREG(st.st_mode)) {
                log(-1, "Ignoring non-file part \"%s\"", path.c_str());
                continue;
            }
            log(-1, "Accepted file part \"%s\" because it exists", path.c_str());
        } else {
            log(-1, "No strict file match enforcement on \"%s\"", path.c_str());
        }
        log(-1, "Adding file part \"%s\"", path.c_str());
        files.push_back(log_devnode(match.name));
    }
    for (auto& node : files) {
        node->group = &group;
        group.devnodes.push_back(std::move(node));
    }
    log(-1, "Leaving recursive fs scan from cwd \"%s\"", cwd.c_str());
}

}  // namespace

std::optional<pattern_chain> parse_log_check_line(const std::string& line) {
    pattern_chain chain;
    if (line.rfind("eventlog:", 0) == 0) {
        std::size_t at = 9;
        while (at < line.size() && is_blank(line[at])) ++at;
        if (at >= line.size()) {
            log(1, "Event-log entry did not detail which parts to include");
            return std::nullopt;
        }
        chain.push_back({pattern_node::eventlog, line.substr(at)});
        return chain;
    }
    if (line.empty() || line[0] != '/') {
        log(1, "log check configuration line did not start with a drive letter: \"%s\"",
            line.c_str());
        return std::nullopt;
    }
    chain.push_back({pattern_node::root, "/"});
    std::size_t at = 0;
    while (at < line.size()) {
        while (at < line.size() && line[at] == '/') ++at;
        if (at >= line.size()) break;
        const std::size_t end = line.find('/', at);
        const std::string part = line.substr(at, end == std::string::npos ? end : end - at);
        if (part == "**") {
            chain.push_back({pattern_node::recursive, part});
        } else if (part.find("**") != std::string::npos) {
            log(1, "Found misplaced '**' in log check configuration: \"%s\"",
                line.substr(at).c_str());
            log(1, "Unable to parse components of log check configuration line: \"%s\"",
                line.c_str());
            return std::nullopt;
        } else {
            chain.push_back({pattern_node::component, part});
        }
        at = end == std::string::npos ? line.size() : end;
    }
    if (chain.back().kind == pattern_node::recursive) {
        log(1, "No line must end with '**' - skipping line");
        return std::nullopt;
    }
    return chain;
}

std::optional<pattern_list> read_log_check_config(const std::string& path) {
    // The list names files the agent reads, often as root: like the
    // definition files, only one that nobody else may write is taken.
    const shared_file opened = open_shared_file(path, file_owner_rule::trusted);
    // fdopen takes the descriptor over, so fclose ends both; only when it fails is the descriptor
    // still to be closed here.
    std::FILE* file = opened ? ::fdopen(opened.fd, "r") : nullptr;
    if (file == nullptr) {
        if (opened) ::close(opened.fd);
        log(1, "Unable to open log configuration \"%s\"", path.c_str());
        if (opened.refused != shared_file::refusal::none &&
            opened.refused != shared_file::refusal::system)
            log(2, "Log configuration \"%s\" refused: %s", path.c_str(), opened.reason().c_str());
        return std::nullopt;
    }
    pattern_list list;
    bool bad = false;
    char buffer[kLineSize];
    while (!bad && std::fgets(buffer, sizeof buffer, file) != nullptr) {
        std::string line = buffer;
        std::size_t start = 0;
        while (start < line.size() && is_blank(line[start])) ++start;
        line.erase(0, start);
        while (!line.empty() && is_blank(line.back())) line.pop_back();
        if (line.empty() || line[0] == '#') continue;
        std::optional<pattern_chain> chain = parse_log_check_line(line);
        if (!chain) {
            bad = true;
            break;
        }
        list.insert(list.begin(), std::move(*chain));
    }
    std::fclose(file);
    // A file with nothing but comments counts as unreadable too, so that log_scan keeps the former
    // list.
    if (bad || list.empty()) return std::nullopt;
    return list;
}

bool wildcard_match(const std::string& name, const std::string& pattern) {
    struct matcher {
        const std::string& pattern;
        // Walks both strings in step and recurses only at a star.
        bool at(const char* n, const char* p) const {
            for (;;) {
                if (*p == 0) return *n == 0;
                if (*n == 0) return false;
                if (*p == '?') {
                    ++n;
                    ++p;
                    continue;
                }
                if (*p == '*') {
                    // Two stars take the whole rest of a name, and only at the end of the pattern;
                    // this is how the text of a recursive node matches in consider().
                    if (p[1] == '*') {
                        if (p[2] == 0) return true;
                        log(3, "Bad pattern found: \"%s\"", pattern.c_str());
                        return false;
                    }
                    // At least one character, then this star again or the rest.
                    ++n;
                    // For "a.log" against "*.log" the star takes the a, and the second call
                    // matches the rest. ".log" fails: the star must take the dot, and "log" has
                    // none left.
                    return at(n, p) || at(n, p + 1);
                }
                // tolower is undefined for negative values other than EOF, which a plain char can
                // hold.
                if (std::tolower(static_cast<unsigned char>(*n)) !=
                    std::tolower(static_cast<unsigned char>(*p)))
                    return false;
                ++n;
                ++p;
            }
        }
    };
    return matcher{pattern}.at(name.c_str(), pattern.c_str());
}

void scan_log_checks(devtree& root, const pattern_list& patterns) {
    devtree* group = find_or_create_child(root, "log", "Log checks");
    if (group == nullptr) return;
    group->name_template = "Log check %c,1l,\\,0r,";
    match_node top;
    for (const pattern_chain& chain : patterns)
        if (!chain.empty()) top.chains.push_back({&chain, 0});
    log_fs_scan("", *group, top);
    if (devtree* forward = find_or_create_child(*group, "/forward", "Forward LogChecks"))
        forward->name_template = "Forward LogCheck %0r";
}

pattern_list& log_check_patterns() {
    // Lives for the whole process, which lets a later scan fall back on it.
    static pattern_list patterns;
    return patterns;
}

error_text log_scan(devtree& root, check_context& context) {
    const agent_conf* conf = context.conf;
    if (conf != nullptr && conf->log_chk_conf) {
        if (std::optional<pattern_list> list = read_log_check_config(*conf->log_chk_conf)) {
            log_check_patterns() = std::move(*list);
            log(1, "Read new log check configuration");
        } else {
            log(3, "Unable to read new log check configuration! Keeping old configuration");
        }
    } else {
        log(1, "No log check configuration");
    }
    // Runs in all cases: with no setting or a failed reading the list in use, perhaps empty, is
    // scanned again.
    scan_log_checks(root, log_check_patterns());
    return std::nullopt;
}

}  // namespace agent
