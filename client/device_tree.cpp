/*
 * Keeps the device tree: groups own their child groups and devnodes, which point back up with
 * plain pointers. A scan fills a temporary root through offer_devnodes, and take_top_groups then
 * detaches the root's children as the finished tree. Paths, depths and chains come from walking
 * those upward pointers, so they have to be right before such a function is called. When a new
 * tree replaces an old one, carry_state_over moves queued results and check state across, matching
 * groups by name and devnodes by id.
 */
#include "client/device_tree.h"

#include <cstdio>
#include <new>
#include <utility>

#include "client/fatal_error.h"

namespace agent {

evaluation evaluation_of(int32_t type) {
    switch (type) {
        case kProcessPresence:
        case kRaid:
        case kBoolean:
        case kSmartStatus:
        case kSafteSlot:
        case kSafteFan:
        case kSaftePowerSupply:
        case 13:
            return evaluation::bitmap;
        case kRealContinuous:
            return evaluation::real;
        case kAgentAction:
            return evaluation::none;
        // Types not listed above are compared as integers, so a new type that needs another
        // comparison has to be added here.
        default:
            return evaluation::integer;
    }
}

check_state::~check_state() {
    if (release != nullptr)
        release(*this);
    else
        free_no_state(*this);
}

// Takes the place of a release function where none is set. It frees nothing, so a state that has a
// kind but no release function is fatal rather than leaked.
void free_no_state(check_state& state) {
    if (state.kind != kNoStateKind) fatal_error("free_no_state(): Assertion failed");
}

void release_state(check_state& state) {
    if (state.release != nullptr)
        state.release(state);
    else
        free_no_state(state);
    // A release function may clear data alone, as fake_free_state does. A kind left behind would
    // make state_of_kind return the null data as an existing state.
    state.data = nullptr;
    state.release = nullptr;
    state.kind = kNoStateKind;
}

void move_state(check_state& from, check_state& to) {
    // Without this test, moving a state onto itself would release what it is meant to keep.
    if (&from == &to) return;
    release_state(to);
    // Emptying the source leaves one owner, so the destructor of from does not release the same
    // data again.
    to.data = std::exchange(from.data, nullptr);
    to.release = std::exchange(from.release, nullptr);
    to.kind = std::exchange(from.kind, kNoStateKind);
}

void* state_of_kind(devnode& node, uint32_t kind) {
    if (node.state.kind == kNoStateKind) return nullptr;
    if (node.state.kind != kind) fatal_error("Check state corrupt");
    return node.state.data;
}

std::unique_ptr<devnode> alloc_devnode() {
    try {
        return std::make_unique<devnode>();
    } catch (const std::bad_alloc&) {
        // No return follows the handler, so fatal_error must not come back.
        fatal_error("alloc_devnode() ran out of memory!");
    }
}

resnode alloc_resnode() {
    // A plain record: only its texts could need memory, and they start empty.
    return resnode{};
}

std::unique_ptr<clinfo> alloc_clinfo() {
    try {
        return std::make_unique<clinfo>();
    } catch (const std::bad_alloc&) {
        fatal_error("alloc_clinfo() ran out of memory!");
    }
}

namespace {

devtree* find_in(std::vector<std::unique_ptr<devtree>>& list, const std::string& name) {
    for (const std::unique_ptr<devtree>& group : list) {
        if (group->name == name) return group.get();
    }
    return nullptr;
}

devtree* append_new(std::vector<std::unique_ptr<devtree>>& list, devtree* parent,
                    const std::string& name, const std::string& label) {
    // Running out of memory gives null here instead of ending the agent; offer_devnodes turns that
    // into an error text.
    try {
        auto group = std::make_unique<devtree>();
        group->name = name;
        group->label = label;
        group->parent = parent;
        list.push_back(std::move(group));
        return list.back().get();
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

void escape_into(std::string& out, const std::string& text) {
    for (char c : text) {
        // Escaping the backslash as well as the dot keeps a dot inside a name distinct from the
        // separator.
        if (c == '.' || c == '\\') out.push_back('\\');
        out.push_back(c);
    }
}

std::string path_of(const devnode& node, bool escape_id) {
    std::vector<const devtree*> groups;
    // Collected from the devnode upwards and written in reverse. Group "fs" with id "sda.1" gives
    // "fs.sda\.1", or "fs.sda.1" when the id is left raw; group names are escaped either way.
    for (const devtree* g = node.group; g != nullptr; g = g->parent) groups.push_back(g);
    std::string path;
    for (auto it = groups.rbegin(); it != groups.rend(); ++it) {
        escape_into(path, (*it)->name);
        path.push_back('.');
    }
    if (escape_id)
        escape_into(path, node.id);
    else
        path += node.id;
    return path;
}

std::size_t count_in(const std::vector<std::unique_ptr<devtree>>& list) {
    std::size_t n = 0;
    for (const std::unique_ptr<devtree>& group : list)
        n += group->devnodes.size() + count_in(group->children);
    return n;
}

void find_next(const std::vector<std::unique_ptr<devtree>>& list, void (*adjust)(devnode&),
               devnode*& best) {
    for (const std::unique_ptr<devtree>& group : list) {
        for (const std::unique_ptr<devnode>& node : group->devnodes) {
            // adjust runs before the comparison because it may change next_run. The comparison is
            // strict, so on a tie the devnode met first wins, and a group's own devnodes are met
            // before those of its children.
            if (adjust != nullptr && node->type == kAdvancedLog && node->next_run != 0)
                adjust(*node);
            if (best == nullptr || node->next_run < best->next_run) best = node.get();
        }
        find_next(group->children, adjust, best);
    }
}

void carry_list(std::vector<std::unique_ptr<devtree>>& old_list,
                std::vector<std::unique_ptr<devtree>>& new_list) {
    for (const std::unique_ptr<devtree>& fresh : new_list) {
        devtree* old = find_in(old_list, fresh->name);
        // A group without an old partner of the same name is skipped with its whole subtree, so a
        // devnode that moved to another group starts afresh.
        if (old == nullptr) continue;
        for (const std::unique_ptr<devnode>& node : fresh->devnodes) {
            for (const std::unique_ptr<devnode>& previous : old->devnodes) {
                if (previous->id != node->id) continue;
                node->results = std::move(previous->results);
                // A moved-from container is valid but its content is unspecified; clearing it
                // makes sure that no result exists twice.
                previous->results.clear();
                node->newest_sent = previous->newest_sent;
                move_state(previous->state, node->state);
                break;
            }
        }
        carry_list(old->children, fresh->children);
    }
}

}  // namespace

// The label counts only when the group is created; an existing group keeps the one it has.
devtree* find_or_create_child(devtree& parent, const std::string& name, const std::string& label) {
    if (devtree* found = find_in(parent.children, name)) return found;
    return append_new(parent.children, &parent, name, label);
}

devtree* find_or_create_top(devtree_list& list, const std::string& name, const std::string& label) {
    if (devtree* found = find_in(list, name)) return found;
    return append_new(list, nullptr, name, label);
}

devtree* find_top(const devtree_list& list, const std::string& name) {
    for (const std::unique_ptr<devtree>& group : list) {
        if (group->name == name) return group.get();
    }
    return nullptr;
}

devtree_list take_top_groups(devtree& root) {
    devtree_list tree = std::move(root.children);
    root.children.clear();
    // The root may be a local variable of the caller, as in hardware_scan. Leaving parent set
    // would let later walks follow a dangling pointer.
    for (const std::unique_ptr<devtree>& group : tree) group->parent = nullptr;
    return tree;
}

// The list goes in front of the devnodes already there and keeps its own order. Each devnode
// stores the group's address, so the group must not move afterwards.
void attach_devnodes(devtree& group, std::vector<std::unique_ptr<devnode>> list) {
    for (const std::unique_ptr<devnode>& node : list) node->group = &group;
    group.devnodes.insert(group.devnodes.begin(), std::make_move_iterator(list.begin()),
                          std::make_move_iterator(list.end()));
}

error_text offer_devnodes(devtree& root, const std::string& name, const std::string& label,
                          const std::string& name_template,
                          std::vector<std::unique_ptr<devnode>> list) {
    devtree* group = find_or_create_child(root, name, label);
    if (group == nullptr) return "Couldn't allocate devtree_child mem";
    // Replaced on every call, so the last offer for a group decides its template.
    group->name_template = name_template;
    attach_devnodes(*group, std::move(list));
    return std::nullopt;
}

devtree* ancestor_at_depth(const devnode& node, int n) {
    int depth = 0;
    for (const devtree* g = node.group; g != nullptr; g = g->parent) ++depth;
    if (n < 1 || n > depth) return nullptr;
    devtree* g = node.group;
    // In a chain of depth 3, asking for level 1 takes two steps up and level 3 none. A devnode
    // without a group has depth 0 and was already answered with null.
    for (int level = depth; level > n; --level) g = g->parent;
    return g;
}

// Fills out from the top-level group down to the group itself. With depth 3 and capacity 2 the two
// uppermost groups are stored and 3 is returned, so a caller has to limit its loop to the
// capacity.
int group_chain(const devtree& group, const devtree** out, int capacity) {
    int depth = 0;
    for (const devtree* g = &group; g != nullptr; g = g->parent) ++depth;
    int level = depth;
    for (const devtree* g = &group; g != nullptr; g = g->parent) {
        --level;
        if (level < capacity) out[level] = g;
    }
    return depth;
}

std::string device_path(const devnode& node) { return path_of(node, true); }

std::string device_path_raw_id(const devnode& node) { return path_of(node, false); }

// The unit is chosen before rounding: 1536 gives "1.50k", but 1048575 is still below the next unit
// and prints as "1024.00k". The number is padded to six characters.
std::string format_size(const char* prefix, uint64_t value, const char* suffix) {
    const double v = static_cast<double>(value);
    double scaled = v;
    const char* letter = "";
    if (value >= 1073741824ULL) {
        scaled = v / 1073741824.0;
        letter = "G";
    } else if (value >= 1048576ULL) {
        scaled = v / 1048576.0;
        letter = "M";
    } else if (value >= 1024ULL) {
        scaled = v / 1024.0;
        letter = "k";
    }
    char number[64];
    std::snprintf(number, sizeof number, "%6.2f", scaled);
    return std::string(prefix) + " " + number + letter + suffix;
}

std::size_t count_devnodes(const devtree_list& tree) { return count_in(tree); }

// Returns null for a tree without devnodes.
devnode* next_device(const devtree_list& tree, void (*adjust)(devnode&)) {
    devnode* best = nullptr;
    find_next(tree, adjust, best);
    return best;
}

void carry_state_over(devtree_list& old_tree, devtree_list& new_tree) {
    carry_list(old_tree, new_tree);
}

}  // namespace agent
