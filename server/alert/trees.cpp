/*
 * Builds the select patterns that fetch the data for an alert, and reads the trees that come back.
 * A pattern is a tree of owned nodes: children are completed first and then moved into their
 * parent. The path functions expect a result with a single line of domains from the root down and
 * fail an assertion where it branches. The small property readers at the end differ in how they
 * treat missing values. Mail code sees just the properties listed in these patterns, so a new one
 * has to be added here before it can be read there.
 */
#include "server/alert/trees.h"

#include "common/class_names.h"
#include "common/time_zone.h"
#include "tql/property_helpers.h"

namespace alert {

namespace {

using Node = tql::select_node_t;
using NodePtr = std::unique_ptr<Node>;

// Set on domains and check groups, the classes that can contain objects of their own class.
constexpr int32_t kNested = 1;
// Used by summaryOnly in place of a property list.
constexpr int32_t kAllProperties = 2;
// The id of an object is compared like any other property, under this number.
constexpr uint32_t kIdProperty = 0;

NodePtr pattern(uint32_t class_id, std::set<uint32_t> wanted, int32_t flags = 0) {
    return Node::createWithProperties(class_id, wanted, flags);
}

// Compares through an object reference in which just the id is filled in.
tql::condition_t idIs(const tql::id_t& id) {
    tql::object_ref_t ref;
    ref.id = id;
    return tql::condition_t{tql::property_object_t::create(kIdProperty, ref), tql::REL_EQ};
}

// Being a set, the ids need no check for duplicates before they are turned into references.
tql::condition_t idIn(const std::set<tql::id_t>& ids) {
    tql::object_set_t set;
    for (const tql::id_t& id : ids) {
        tql::object_ref_t ref;
        ref.id = id;
        set.insert(ref);
    }
    return tql::condition_t{tql::property_object_set_t::create(kIdProperty, std::move(set)),
                            tql::REL_IN};
}

tql::condition_t isTrue(uint32_t property) {
    return tql::condition_t{tql::property_boolean_t::create(property, true), tql::REL_EQ};
}

tql::condition_t textIs(uint32_t property, const std::string& text) {
    return tql::condition_t{tql::property_string_t::create(property, text), tql::REL_EQ};
}

// The check properties of the target tree, with or without the state
// colours and the acknowledgement switch.
std::set<uint32_t> checkList(bool accumulation) {
    std::set<uint32_t> c;
    // Covers 32 consecutive property ids, stateLabel0 to stateLabel0 + 31 inclusive, and so
    // depends on the labels being numbered without gaps.
    for (uint32_t p = cprop::stateLabel0; p <= cprop::stateLabel0 + 31; ++p) c.insert(p);
    c.insert({cprop::longLabel,       cprop::siblingName,     cprop::unit,
              cprop::preferredUnit,   cprop::preferredBinary, cprop::warnIfBelow,
              cprop::warnIfAbove,     cprop::alertIfBelow,    cprop::alertIfAbove,
              cprop::warnIfBelowPct,  cprop::warnIfAbovePct,  cprop::alertIfBelowPct,
              cprop::alertIfAbovePct, cprop::plotMin,         cprop::plotMax,
              cprop::rangeMin,        cprop::rangeMax,        cprop::infoUrl,
              cprop::checkType,       cprop::frequency,       cprop::comment});
    // An accumulation can be the target here and needs the acknowledgement switch. A plain check
    // gets the state colours, and select_target adds the switch where the check itself is the
    // target.
    if (accumulation)
        c.insert(cprop::acknowledgeAlerts);
    else
        c.insert(cprop::stateColors);
    return c;
}

std::set<uint32_t> nodeList() {
    return {cprop::longLabel, cprop::label,   cprop::checkinFrequency,
            cprop::infoUrl,   cprop::comment, cprop::name};
}

// Inactive connections are filtered out here, so directChildOfClass on a check finds a connection
// only if it is active.
NodePtr actionConnections() {
    NodePtr a = pattern(classid::ActionConnection, {cprop::actionId, cprop::comment, cprop::order});
    a->where.push_back(isTrue(cprop::active));
    return a;
}

// Takes no list, so explanation, result, status and checkin times can be read without naming them
// here.
NodePtr summaryOnly(uint32_t class_id) { return Node::create(class_id, kAllProperties); }

// The alert path is restricted to the given id, so the user's other paths do not come back and the
// first AlertPath found is the right one. Switches missing from this list would look unset to
// booleanOr and silently fall back.
NodePtr userPattern(const tql::id_t& path) {
    NodePtr user = pattern(classid::User, {cprop::name});
    NodePtr p = pattern(
        classid::AlertPath,
        {cprop::longLabel, cprop::includeGraphs, cprop::graphInterval1, cprop::graphInterval2,
         cprop::graphInterval3, cprop::graphNo, cprop::includeActions, cprop::includeSummary,
         cprop::includeSummarySms, cprop::smsSubject, cprop::graphShowMinMax,
         cprop::graphShowNoResponse, cprop::graphAutoScale, cprop::graphTabularUptime,
         cprop::graphTabularEnum, cprop::uptimeGraphInterval, cprop::logCheckLines});
    p->where.push_back(idIs(path));
    user->addNext(std::move(p));
    // The profile goes into cond_next while the path goes into next; user_timezone has a fallback
    // for a user without a profile.
    user->cond_next.emplace_back(
        pattern(classid::UserProfile,
                {cprop::graphShowMinMax, cprop::graphShowNoResponse, cprop::graphAutoScale,
                 cprop::graphTabularUptime, cprop::graphTabularEnum, cprop::timeZone}));
    return user;
}

// The three children of a check in the summary select.
void addSummaryChildren(tql::select_node_list& list) {
    list.emplace_back(pattern(classid::ScoreInfo, {cprop::status}));
    list.emplace_back(pattern(classid::CheckSummary, {cprop::explanation, cprop::result}));
    // Selected without properties: its presence is all it can tell.
    NodePtr a = Node::create(classid::ActionConnection, 0);
    a->where.push_back(isTrue(cprop::active));
    list.emplace_back(std::move(a));
}

bool isDomain(const tree_t& n) { return n.class_ == classid::Domain; }

// Fails for no child, for several, and for a null one. It relies on assertFail not returning,
// since front() on an empty list is undefined.
const tree_t& onlyChild(const tree_t& n, const char* text) {
    if (n.children.size() != 1 || !n.children.front()) error::assertFail(text);
    return *n.children.front();
}

}  // namespace

// The caller need not know the class of the target: the same id condition sits in one branch each
// for nodes, exports, checks and accumulations, and the branch of the matching class delivers the
// object with its location above it.
std::unique_ptr<tql::select_node_t> select_target(const tql::id_t& target) {
    NodePtr domain =
        pattern(classid::Domain, {cprop::name, cprop::infoUrl, cprop::comment}, kNested);

    // The switch is added for a node that is itself the target; nodes that merely lead to a check
    // are selected without it.
    std::set<uint32_t> nodeWithAck = nodeList();
    nodeWithAck.insert(cprop::acknowledgeAlerts);
    NodePtr node = pattern(classid::Node, nodeWithAck);
    node->where.push_back(idIs(target));
    node->addNext(summaryOnly(classid::ScoreInfo));
    node->addNext(summaryOnly(classid::NodeSummary));
    domain->addNext(std::move(node));

    std::set<uint32_t> exportList;
    for (uint32_t p = cprop::stateLabel0; p <= cprop::stateLabel0 + 31; ++p) exportList.insert(p);
    exportList.insert(
        {cprop::longLabel, cprop::gid, cprop::infoUrl, cprop::comment, cprop::stateColors});
    NodePtr exp = pattern(classid::DomainExport, exportList);
    exp->where.push_back(idIs(target));
    exp->addNext(summaryOnly(classid::ScoreInfo));
    domain->addNext(std::move(exp));

    {
        NodePtr n = pattern(classid::Node, nodeList());
        NodePtr group = pattern(classid::CheckGroup, {cprop::siblingName}, kNested);
        std::set<uint32_t> c = checkList(false);
        // checkBody reads this switch to decide on the acknowledgement link, and checkList(false)
        // leaves it out.
        c.insert(cprop::acknowledgeAlerts);
        NodePtr check = pattern(classid::Check, c);
        check->where.push_back(idIs(target));
        check->addNext(summaryOnly(classid::ScoreInfo));
        check->addNext(summaryOnly(classid::CheckSummary));
        check->addNext(actionConnections());
        group->addNext(std::move(check));
        n->addNext(std::move(group));
        domain->addNext(std::move(n));
    }
    {
        NodePtr n = pattern(classid::Node, nodeList());
        NodePtr group = pattern(classid::CheckGroup, {cprop::siblingName}, kNested);
        // Here the check is just the parent of the accumulation, so it has no id condition,
        // summaries or actions of its own.
        NodePtr check = pattern(classid::Check, checkList(false));
        NodePtr acc = pattern(classid::CheckAccumulation, checkList(true));
        acc->where.push_back(idIs(target));
        acc->addNext(summaryOnly(classid::ScoreInfo));
        acc->addNext(summaryOnly(classid::CheckSummary));
        acc->addNext(actionConnections());
        check->addNext(std::move(acc));
        group->addNext(std::move(check));
        n->addNext(std::move(group));
        domain->addNext(std::move(n));
    }
    return domain;
}

// The user may sit directly in the domains or in domains below a mount point. Both branches need a
// user pattern of their own, because a pattern node has a single owner.
std::unique_ptr<tql::select_node_t> select_recipient(const tql::id_t& path) {
    NodePtr domain = pattern(classid::Domain, {cprop::name}, kNested);
    domain->addNext(userPattern(path));
    NodePtr mount = pattern(classid::MountPoint, {cprop::name});
    NodePtr inner = pattern(classid::Domain, {cprop::name}, kNested);
    inner->addNext(userPattern(path));
    mount->addNext(std::move(inner));
    domain->addNext(std::move(mount));
    return domain;
}

// Names its few properties, unlike the node summary in select_target, which is fetched whole.
std::unique_ptr<tql::select_node_t> select_node_summary() {
    NodePtr node = pattern(classid::Node, {cprop::infoUrl, cprop::comment});
    node->addNext(pattern(classid::ScoreInfo, {cprop::status}));
    node->addNext(pattern(classid::NodeSummary,
                          {cprop::unknownChecks, cprop::badChecks, cprop::lastCheckin}));
    return node;
}

// Looks for the checks of the group with agent id "action" directly below "agentchecks"; the
// groups themselves are selected without properties.
std::unique_ptr<tql::select_node_t> select_node_actions() {
    NodePtr node = Node::create(classid::Node, 0);
    NodePtr agent = Node::create(classid::CheckGroup, 0);
    agent->where.push_back(textIs(cprop::siblingName, "agentchecks"));
    NodePtr action = Node::create(classid::CheckGroup, 0);
    action->where.push_back(textIs(cprop::agentId, "action"));
    action->addNext(pattern(classid::Check, {cprop::treeLabel}));
    agent->addNext(std::move(action));
    node->addNext(std::move(agent));
    return node;
}

std::unique_ptr<tql::select_node_t> select_summary_checks(const std::set<tql::id_t>& unknown,
                                                          const std::set<tql::id_t>& bad) {
    // Both sets are merged, so a check listed in both is asked for once.
    std::set<tql::id_t> all = unknown;
    all.insert(bad.begin(), bad.end());
    NodePtr node = pattern(classid::Node, {cprop::treeLabel});
    NodePtr group = Node::create(classid::CheckGroup, kNested);

    NodePtr check = pattern(classid::Check, {cprop::longLabel, cprop::infoUrl, cprop::comment});
    check->where.push_back(isTrue(cprop::active));
    check->where.push_back(idIn(all));
    addSummaryChildren(check->next);
    group->addNext(std::move(check));

    // Second branch, for accumulations in the set. Their parent check is not tested against the
    // ids, so it can come back without being unknown or bad itself. The active condition is placed
    // on the parent, and its summary children go into cond_next rather than next.
    NodePtr parent = pattern(classid::Check, {cprop::longLabel, cprop::infoUrl, cprop::comment});
    parent->where.push_back(isTrue(cprop::active));
    addSummaryChildren(parent->cond_next);
    NodePtr acc = pattern(classid::CheckAccumulation,
                          {cprop::treeLabel, cprop::longLabel, cprop::infoUrl, cprop::comment});
    acc->where.push_back(idIn(all));
    addSummaryChildren(acc->next);
    parent->addNext(std::move(acc));
    group->addNext(std::move(parent));

    node->addNext(std::move(group));
    return node;
}

// Follows the chain of single children and then searches the children of the node where it stops.
// Stopping at the user matters when the alert path is its one child: the walk would otherwise step
// into the path and search below it.
const tree_t* findChildOfClass(const tree_t& tree, uint32_t class_id) {
    const tree_t* n = &tree;
    while (n->children.size() == 1 && n->children.front() && n->class_ != classid::User)
        n = n->children.front().get();
    return directChildOfClass(*n, class_id);
}

const tree_t* directChildOfClass(const tree_t& node, uint32_t class_id) {
    for (const auto& c : node.children)
        if (c && c->class_ == class_id) return c.get();
    return nullptr;
}

// The root adds no name. A root above "a" above "b" collects ".a.b" and returns "a.b"; a root with
// no domain below it gives ".".
std::string domainPathTo(const tree_t& domain, const tree_t& root) {
    static constexpr const char* kText = "root->children.size() == 1";
    std::string path;
    const tree_t* n = &onlyChild(root, kText);
    while (isDomain(*n)) {
        path += "." + requiredString(*n, cprop::name);
        // Leaves before asking for the next child, so the domain looked for may itself have any
        // number of children.
        if (n->id == domain.id) break;
        n = &onlyChild(*n, kText);
    }
    return path.empty() ? "." : path.substr(1);
}

// The node is used for the class check alone; the answer is the last domain on the single line
// down from root. The walk starts at root itself, so an object directly below it gets root, and
// the result is null if root is not a domain.
const tree_t* findInnerDomain(const tree_t& node, const tree_t& root) {
    if (node.class_ != classid::Node && node.class_ != classid::DomainExport)
        error::assertFail("findInnerDomain called with non-Node");
    const tree_t* inner = nullptr;
    const tree_t* n = &root;
    while (isDomain(*n)) {
        inner = n;
        n = &onlyChild(*n, "root->children.size() == 1");
    }
    return inner;
}

CheckPlace findDomainAndNodeAndOuterGroup(const tree_t& check, const tree_t& root) {
    static constexpr const char* kText = "root->children.size() == 1";
    if (check.class_ != classid::Check && check.class_ != classid::CheckAccumulation)
        error::assertFail("findDomainAndNodeAndOuterGroup called with non-Check");
    CheckPlace place;
    // Preset for a node directly below the root, where the loop does not run and the path becomes
    // ".".
    place.domain = &root;
    const tree_t* n = &onlyChild(root, kText);
    while (isDomain(*n)) {
        place.domainPath += "." + requiredString(*n, cprop::name);
        place.domain = n;
        n = &onlyChild(*n, kText);
    }
    place.domainPath = place.domainPath.empty() ? "." : place.domainPath.substr(1);
    if (n->class_ != classid::Node) error::assertFail(kText);
    place.node = n;
    // This is the outermost group, whose name selects the problem description in the text mail.
    // Groups nested below it are not looked at.
    const tree_t& group = onlyChild(*n, kText);
    if (group.class_ != classid::CheckGroup) error::assertFail(kText);
    place.outerGroup = &group;
    return place;
}

// Searches depth first, including the starting node, and returns the first match or null. The
// pointer leads into the given tree.
const tree_t* findById(const tql::id_t& id, const tree_t& tree) {
    if (tree.id == id) return &tree;
    for (const auto& c : tree.children)
        if (c)
            if (const tree_t* found = findById(id, *c)) return found;
    return nullptr;
}

std::pair<std::string, const tree_t*> find_domain_and_username(const tree_t& root) {
    static constexpr const char* kText = "root->children.size() != 1";
    std::string path;
    const tree_t* n = &onlyChild(root, kText);
    // A user of a mounted domain sits below the mount point: the walk goes
    // on through it into the mounted domains.
    while (isDomain(*n) || n->class_ == classid::MountPoint) {
        // Mount points are passed through without adding their name: domain "a", a mount point,
        // domain "b" and then the user give "a.b".
        if (isDomain(*n)) path += "." + requiredString(*n, cprop::name);
        n = &onlyChild(*n, kText);
    }
    if (n->class_ != classid::User)
        error::assertFail("User not located in find_domain_and_username");
    return {path.empty() ? "." : path.substr(1), n};
}

// Falls back to TimeZone::OWN_ZONE when the profile is missing or its zone is missing or null.
int32_t user_timezone(const tree_t& root) {
    const tree_t* profile = findChildOfClass(root, classid::UserProfile);
    if (profile != nullptr) {
        const tql::property_t* p = profile->findProperty(cprop::timeZone);
        if (p != nullptr && !p->is_null) return tql::getInt(*p);
    }
    return TimeZone::OWN_ZONE;
}

// The fallback covers missing and null values; an empty stored text is returned as it is.
std::string stringOr(const tree_t& node, uint32_t property, const std::string& fallback) {
    const tql::property_t* p = node.findProperty(property);
    if (p == nullptr || p->is_null) return fallback;
    std::string out;
    p->getString(out);
    return out;
}

// A stored false wins over a fallback of true, since the fallback is for missing and null values.
bool booleanOr(const tree_t& node, uint32_t property, bool fallback) {
    const tql::property_t* p = node.findProperty(property);
    if (p == nullptr || p->is_null) return fallback;
    bool out = false;
    p->getBoolean(out);
    return out;
}

// Also tests the type, which stringOr does not, so it suits as a guard before requiredString.
bool hasString(const tree_t& node, uint32_t property) {
    const tql::property_t* p = node.findProperty(property);
    return p != nullptr && !p->is_null && p->type() == tql::property_string_t::code_;
}

// Has no fallback: for a property that may be absent, ask hasString first, as comment_block does.
std::string requiredString(const tree_t& node, uint32_t property) {
    std::string out;
    node.getProperty(property).getString(out);
    return out;
}

}  // namespace alert
