// The agent's device tree: everything it monitors is a devnode (one check)
// in a tree of groups. The hardware scan builds such a tree from what the
// scanners find on the host; the server answers with the configured tree,
// whose devnodes carry thresholds, frequencies and the server's identifiers;
// each devnode queues its results until a check-in delivers them. The
// top-level group of a devnode names the scanner that measures it.
//
// Groups own their devnodes and their child groups; a devnode owns its
// queued results, its log configuration and its run-time check state. Back
// links (a group's parent, a devnode's group) only borrow. Lists keep their
// order: the tree order is a group's own devnodes, then its children (depth
// first), then its next sibling.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agentwire/error_text.h"

namespace agent {

struct devnode;
struct devtree;
struct lognode;

// The check types. The server knows 0 to 12 by name ("Integer Continuous
// Check" ...); 13 to 15 have no server name.
enum check_type : int32_t {
    kIntegerContinuous = 0,
    kProcessPresence = 1,
    kRaid = 2,
    kBoolean = 3,
    kUptime = 4,
    kSmartStatus = 5,
    kLog = 6,
    kRealContinuous = 7,
    kAgentAction = 8,
    kAdvancedLog = 9,
    kSafteSlot = 10,
    kSafteFan = 11,
    kSaftePowerSupply = 12,
};

// How a type is evaluated: against a warning and an alert bit set, against
// four integer thresholds, against four real thresholds, or not at all.
enum class evaluation { bitmap, integer, real, none };
evaluation evaluation_of(int32_t type);

// Result statuses.
enum result_status : int32_t { kGood = 0, kWarning = 1, kAlert = 2, kError = 3 };

// One queued result.
struct resnode {
    std::optional<std::string> comment;  // comment or error text
    int64_t time = 0;                    // seconds since 1970
    int32_t value = 0;
    std::optional<std::string> log_text;
    double real_value = 0;
    int32_t status = kGood;
    // The server's time the result goes out with, fixed when it is first
    // sent: a check-in that failed, or whose answer was lost, sends it again
    // with the same time, whatever offset the clocks have by then.
    std::optional<int32_t> server_time;
};

// State kinds. Every user of a devnode's state checks the kind; the scanners
// add kinds of their own.
constexpr uint32_t kNoStateKind = 23;
constexpr uint32_t kLogFileStateKind = 0x414C4F47;
constexpr uint32_t kSimulatedStateKind = 0x46414B45;
constexpr uint32_t kFakeResultStateKind = 64110;

// A devnode's run-time state: a record of the check's own, the function that
// releases it, and the kind tag that tells what the record is. The release
// function checks the kind too and ends the agent on a mismatch.
struct check_state {
    void* data = nullptr;
    void (*release)(check_state& state) = nullptr;
    uint32_t kind = kNoStateKind;

    check_state() = default;
    check_state(const check_state&) = delete;
    check_state& operator=(const check_state&) = delete;
    // Runs the release function (free_no_state when none is set).
    ~check_state();
};

// The release of the no-state kind: checks the kind only. Any other kind
// ends the agent with "free_no_state(): Assertion failed".
void free_no_state(check_state& state);
// Releases the state and leaves it as no state.
void release_state(check_state& state);
// Moves the state (record, release function and kind) into to, after
// releasing what to held; from is left as no state.
void move_state(check_state& from, check_state& to);

// A devnode's state of the given kind: none while it has no state, the
// record when it is of that kind; another kind ends the agent with "Check
// state corrupt".
void* state_of_kind(devnode& node, uint32_t kind);

// Where a threshold sits in devnode::thresholds and real_thresholds. A
// bitmap type keeps its warning bit set first and its alert bit set second.
enum threshold_slot : std::size_t {
    kWarnBelow = 0,
    kWarnAbove = 1,
    kAlertBelow = 2,
    kAlertAbove = 3,
    kWarnBits = 0,
    kAlertBits = 1,
};

// What a devnode from the hardware scan offers at registration.
struct scan_range {
    bool has_range = false;
    double range_min = 0;
    double hint_value = 0;
    double range_max = 0;
};

// The release of a log configuration, which the log checks own.
using lognode_release = void (*)(lognode*);
using lognode_ptr = std::unique_ptr<lognode, lognode_release>;

// A device, that is one check.
struct devnode {
    std::string id;  // within its group: a drive letter, a process name ...
    std::optional<std::string> server_id;
    std::optional<std::string> name;
    std::optional<std::string> comment;
    std::optional<std::string> unit;
    int32_t type = kIntegerContinuous;
    // Integer thresholds (a negative one is off), or the two bit sets.
    std::array<int32_t, 4> thresholds{};
    // The real type's thresholds (a negative one is off).
    std::array<double, 4> real_thresholds{};
    scan_range range;
    int32_t description = 0;  // row of the check-description table, 1 to 30
    int32_t frequency = 0;    // seconds between runs; -1 for a one-shot action
    devtree* group = nullptr;
    std::deque<resnode> results;  // oldest first
    // The latest server time its results went out with. The server drops a
    // result older than its check's newest, and takes a result at a second
    // an earlier check-in brought, saying the same, for that one sent
    // again: a result first sent in a later check-in goes out after it.
    std::optional<int32_t> newest_sent;
    // The results at the head of the queue that the check-in being made
    // wrote; they leave the queue once it is acknowledged.
    std::size_t written = 0;
    int64_t next_run = 0;         // 0: never run
    bool forwarding = false;
    lognode_ptr log_config{nullptr, nullptr};
    check_state state;
};

// A group.
struct devtree {
    std::string name;  // unique among its siblings
    std::optional<std::string> label;
    std::string name_template;
    uint32_t flags = 0;  // bit 0 is sent at registration
    std::vector<std::unique_ptr<devnode>> devnodes;
    std::vector<std::unique_ptr<devtree>> children;
    devtree* parent = nullptr;  // none for a top-level group
};

// The top-level groups of a tree, in order.
using devtree_list = std::vector<std::unique_ptr<devtree>>;

// A host information line, sent at registration.
struct clinfo {
    std::string label;
    std::optional<std::string> value;
};

// The allocators: a devnode with no texts, no results, never run and no
// state; a result of all zeros; an empty host information line. Out of
// memory ends the agent ("alloc_devnode() ran out of memory!",
// "alloc_resnode() ran out of memory!", "alloc_clinfo() ran out of
// memory!").
std::unique_ptr<devnode> alloc_devnode();
resnode alloc_resnode();
std::unique_ptr<clinfo> alloc_clinfo();

// The child of parent with that name (exact comparison), or a new one with
// copies of name and label appended at the end of its children. None when
// memory runs out; callers then report "Couldn't allocate devtree_child mem".
devtree* find_or_create_child(devtree& parent, const std::string& name, const std::string& label);
// The top-level group of the list with that name, created the same way (a
// top-level group has no parent).
devtree* find_or_create_top(devtree_list& list, const std::string& name, const std::string& label);
// The top-level group of the list with that name, or none.
devtree* find_top(const devtree_list& list, const std::string& name);
// The children of a scan root as a tree of their own: they leave the root
// and become top-level groups, without a parent.
devtree_list take_top_groups(devtree& root);

// Sets the group of every devnode of the list and puts the whole list, in
// its order, in front of the group's devnodes.
void attach_devnodes(devtree& group, std::vector<std::unique_ptr<devnode>> list);
// What a scan offers: the child of the scan root with that name, taken or
// created with the label, gets the name template and the devnodes in front
// of its own. None, or "Couldn't allocate devtree_child mem".
error_text offer_devnodes(devtree& root, const std::string& name, const std::string& label,
                          const std::string& name_template,
                          std::vector<std::unique_ptr<devnode>> list);

// The group n levels below the top (1: the top-level group), or none when
// the devnode lies less deep.
devtree* ancestor_at_depth(const devnode& node, int n);
// Writes the groups from the top-level group down to group into out, as far
// as capacity allows; returns the full depth.
int group_chain(const devtree& group, const devtree** out, int capacity);

// The names of all groups of the devnode from the top, each followed by
// ".", then its id; every "." and "\" inside a name or the id is preceded by
// a "\".
std::string device_path(const devnode& node);
// The same with the id as it is (the form older variables were named by).
std::string device_path_raw_id(const devnode& node);

// prefix, the value in G, M, k or plain units (by 1073741824, 1048576,
// 1024) with two decimals in six places, the unit letter, suffix:
// "%s %6.2fG%s" and so on.
std::string format_size(const char* prefix, uint64_t value, const char* suffix);

// The number of devnodes of the tree.
std::size_t count_devnodes(const devtree_list& tree);

// The devnode with the smallest next-run time, the first in tree order on
// equal times; none for a tree without devnodes. The optional adjustment
// runs first on every advanced-log devnode that has run: the log checks
// move its next-run time earlier by its silence deadlines.
devnode* next_device(const devtree_list& tree, void (*adjust)(devnode&) = nullptr);

// For every group of the new list, the group of the old list with the same
// name; for every devnode of the new group, the first devnode of the old
// group with the same id: its queued results and its state move to the new
// devnode, which keeps everything else of its own; the old one is left with
// no results and no state. Matched groups are searched the same way, level
// by level. Next-run times are not carried.
void carry_state_over(devtree_list& old_tree, devtree_list& new_tree);

}  // namespace agent
