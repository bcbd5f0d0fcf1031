/*
 * Turns a report's stored selection into two things that work as a pair: a pattern that finds the
 * nodes, and a selector that later fetches the checks of one found node. What links them is a
 * record's position in the record list: tagNodeSelect puts it on the node patterns as their tag,
 * and TagCheckSelector uses a node's tags to index the same list. Both must therefore see the
 * records in the same order. A report without selection records takes the old style way instead,
 * where one set of ids picks domains, nodes and checks alike and no tags are read.
 */
#include "server/report/check_selection.h"

#include <deque>

#include "common/class_names.h"
#include "common/errors.h"
#include "common/logging.h"
#include "tql/subscriber.h"

namespace reporter {

namespace {

constexpr int32_t kDebug = 0x1000;

constexpr uint32_t kIdProperty = 0;
constexpr uint32_t kSiblingName = 52;
constexpr uint32_t kInheritsFrom = 57;
constexpr uint32_t kNodeClasses = 227;
constexpr uint32_t kContains = 324;
constexpr uint32_t kActive = 502;
constexpr uint32_t kAutoPromote = 3552;

using Node = std::unique_ptr<tql::select_node_t>;

Node plain(uint32_t classId, int32_t flags, int32_t tag = -1) {
    Node n = tql::select_node_t::create(classId, flags);
    n->tag = tag;
    return n;
}

Node withWhere(uint32_t classId, tql::condition_list where, int32_t flags, int32_t tag = -1) {
    Node n = tql::select_node_t::createWithWhere(classId, where, flags);
    n->tag = tag;
    return n;
}

tql::condition_t idIn(const tql::object_set_t& set) {
    return tql::condition_t{tql::property_object_set_t::create(kIdProperty, set), tql::REL_IN};
}

tql::condition_t isActive() {
    return tql::condition_t{tql::property_boolean_t::create(kActive, true), tql::REL_EQ};
}

tql::condition_t nameIs(const std::string& name) {
    return tql::condition_t{tql::property_string_t::create(kSiblingName, name), tql::REL_EQ};
}

// Check groups → checks matching `where` → their accumulations, below a
// node pattern.
Node checksBelowGroups(tql::condition_list where) {
    // `where` restricts the checks alone; their accumulations are taken without any condition of
    // their own.
    Node check = withWhere(classid::Check, std::move(where), 6, 0);
    check->addNext(plain(classid::CheckAccumulation, 2, 0));
    Node groups = plain(classid::CheckGroup, 3);
    groups->addNext(std::move(check));
    return groups;
}

// Wraps `inner` in one check group pattern per name, innermost first.
Node inGroups(Node inner, const std::vector<std::string>& path, std::size_t from) {
    // With path {"cpu", "linux", "servers"} and from 1, "linux" is wrapped around `inner` first
    // and "servers" around that, so the returned pattern starts at "servers". When `from` is not
    // below the path's length, `inner` comes back unchanged.
    for (std::size_t k = from; k < path.size(); ++k) {
        Node group = withWhere(classid::CheckGroup, {nameIs(path[k])}, 2);
        group->addNext(std::move(inner));
        inner = std::move(group);
    }
    return inner;
}

// A selection's set; absent or null selects nothing by it.
tql::object_set_t objectSet(const tql::select_result_t& object, uint32_t property) {
    tql::object_set_t set;
    const tql::property_t* p = object.findProperty(property);
    if (p != nullptr && !p->is_null) p->getObjectSet(set);
    return set;
}

// Walks the whole result tree, since classes can lie below objects of other kinds, and enters each
// class found into the table.
void collectClasses(const tql::select_result_t& r, NodeClassTable& table) {
    if (r.class_ == classid::NodeClass) {
        bool autoPromote = false;
        // The type is tested before the cast; a flag that is absent, null or of another kind
        // counts as false.
        if (const tql::property_t* p = r.findProperty(kAutoPromote);
            p != nullptr && !p->is_null && p->type() == tql::property_boolean_t::code_)
            autoPromote = static_cast<const tql::property_boolean_t*>(p)->value;
        std::vector<tql::id_t> parents;
        if (const tql::property_t* p = r.findProperty(kInheritsFrom);
            p != nullptr && !p->is_null && p->type() == tql::property_object_set_t::code_)
            for (const tql::object_ref_t& ref :
                 static_cast<const tql::property_object_set_t*>(p)->value)
                parents.push_back(ref.id);
        table.add(r.id, autoPromote, parents);
    }
    for (const auto& child : r.children) collectClasses(*child, table);
}

}  // namespace

std::unique_ptr<tql::select_result_t> OldStyleCheckSelector::selectChecks(
    const tql::select_result_t& node) {
    try {
        Node chosen = plain(classid::Node, 2);
        chosen->addNext(checksBelowGroups({idIn(contains_), isActive()}));
        auto found = tqlutil::selectOne(node.id, std::move(chosen), 0, link_);
        // A result without children counts as no check chosen here, so a node picked through its
        // domain or by its own id falls through to the second query.
        if (found && !found->children.empty()) return found;
        // No check of this node named: all its active checks.
        Node all = plain(classid::Node, 6);
        all->addNext(checksBelowGroups({isActive()}));
        return tqlutil::selectOne(node.id, std::move(all), 0, link_);
    } catch (const errors::tql& e) {
        // A failed query is logged and gives null, so callers must expect null as well as a node
        // without checks. Exceptions of other types pass through.
        log_message("Cannot select old style checks: " + e.text(), 0);
        return nullptr;
    }
}

std::unique_ptr<tql::select_result_t> TagCheckSelector::selectChecks(
    const tql::select_result_t& node) {
    try {
        // The patterns of all records that matched this node are gathered under one node pattern
        // and fetched with a single query.
        Node pattern = plain(classid::Node, 6);
        for (uint32_t tag : node.tags) {
            // Keeps the index within the list. A negative tag would become a very large unsigned
            // number here and is skipped too.
            if (tag >= records_.size()) continue;
            const SelectionRecord& record = records_[tag];
            // A record that names no checks stands for all active checks of the node.
            if (record.paths.empty()) {
                pattern->addNext(checksBelowGroups({isActive()}));
                continue;
            }
            for (const std::vector<std::string>& path : record.paths) {
                if (path.empty()) continue;
                // A path does not tell whether its first name is a check or an accumulation, so
                // both readings are added. {"cpu", "linux", "servers"} is first the check "cpu" in
                // group "linux" in group "servers", then the accumulation "cpu" of the check
                // "linux" in group "servers".
                pattern->addNext(inGroups(
                    withWhere(classid::Check, {nameIs(path[0]), isActive()}, 6, 0), path, 1));
                // The second reading needs a name for the accumulation and one for its check.
                if (path.size() < 2) continue;
                if (logEnabled(kDebug)) {
                    log_message("AccSib1 " + path[0], kDebug);
                    log_message("AccSib2 " + path[1], kDebug);
                    for (std::size_t k = 2; k < path.size(); ++k)
                        log_message("AccSibn " + path[k], kDebug);
                }
                // Here the check must be active, while the accumulation is matched by name only.
                Node check = withWhere(classid::Check, {nameIs(path[1]), isActive()}, 2);
                check->addNext(withWhere(classid::CheckAccumulation, {nameIs(path[0])}, 6, 0));
                pattern->addNext(inGroups(std::move(check), path, 2));
            }
        }
        // Reached when no tag was usable or the records held only empty paths; no query is made
        // then.
        if (pattern->next.empty()) return nullptr;
        return tqlutil::selectOne(node.id, std::move(pattern), 0, link_);
    } catch (const errors::tql& e) {
        log_message("Cannot tag select checks: " + e.text(), 0);
        return nullptr;
    }
}

NodeClassTable NodeClassTable::read(tqlutil::dbms_link& link) {
    Node root = plain(classid::Domain, 1);
    // Only these two properties are requested, and collectClasses reads no others; one that is to
    // be read there must be added here.
    root->addNext(tql::select_node_t::createWithProperties(classid::NodeClass,
                                                           {kInheritsFrom, kAutoPromote}, 0));
    NodeClassTable table;
    for (const auto& r : tqlutil::select({tql::rootDomainId()}, std::move(root), 0, link))
        collectClasses(*r, table);
    return table;
}

// Keeps the links in both directions: the entry leads to the parents, children_ from a parent
// down. A parent need not have been added yet, so classes can arrive in any order.
void NodeClassTable::add(const tql::id_t& id, bool autoPromote,
                         const std::vector<tql::id_t>& parents) {
    classes_[id] = Entry{autoPromote, parents};
    for (const tql::id_t& parent : parents) children_[parent].push_back(id);
}

// Appends to `out` one condition for each class reached that is not auto-promoted. The promoted
// set starts empty for every selected class, so one selection does not affect the next.
void NodeClassTable::expand(const tql::id_t& selected, tql::condition_list& out) const {
    std::set<tql::id_t> promoted;
    expand(selected, out, promoted);
}

void NodeClassTable::expand(const tql::id_t& selected, tql::condition_list& out,
                            std::set<tql::id_t>& promoted) const {
    auto found = classes_.find(selected);
    // This also hits a parent id of a promoted class that has no entry of its own.
    if (found == classes_.end())
        throw error::EFatal("Did not find NodeClass " + tql::id_t::toString(selected));
    // An auto-promoted class is replaced by its parents. If X is promoted and has the plain
    // parents P and Q, `out` gets one condition for P with its subclasses and one for Q with its
    // own. A promoted class without parents adds no condition.
    if (found->second.autoPromote) {
        // A cycle of auto-promoted classes is stored data; each class is
        // promoted once.
        if (!promoted.insert(selected).second) return;
        for (const tql::id_t& parent : found->second.parents) expand(parent, out, promoted);
        return;
    }
    tql::object_set_t set;
    std::deque<tql::id_t> pending{selected};
    while (!pending.empty()) {
        tql::object_ref_t ref;
        ref.id = pending.front();
        pending.pop_front();
        // Stops cycles and repeats. If P has the children A and B, and both have the child C, then
        // C is queued twice but expanded once, giving {P, A, B, C}. Auto-promotion plays no part
        // on the way down.
        if (!set.insert(ref).second) continue;
        if (auto kids = children_.find(ref.id); kids != children_.end())
            pending.insert(pending.end(), kids->second.begin(), kids->second.end());
    }
    // A node matches when at least one of its classes is in the set.
    out.push_back(tql::condition_t{tql::property_object_set_t::create(kNodeClasses, std::move(set)),
                                   tql::REL_INTERSECTS});
}

// Two branches over the same ids: nodes below a chosen domain, and nodes chosen themselves
// wherever they lie.
std::unique_ptr<tql::select_node_t> oldStyleNodeSelect(const tql::object_set_t& contains) {
    Node root = plain(classid::Domain, 6);
    Node chosenDomains = withWhere(classid::Domain, {idIn(contains)}, 2);
    Node below = plain(classid::Domain, 3);
    below->addNext(plain(classid::Node, 2));
    chosenDomains->addNext(std::move(below));
    root->addNext(std::move(chosenDomains));
    Node anywhere = plain(classid::Domain, 3);
    anywhere->addNext(withWhere(classid::Node, {idIn(contains)}, 2));
    root->addNext(std::move(anywhere));
    return root;
}

std::unique_ptr<tql::select_node_t> tagNodeSelect(const std::vector<SelectionRecord>& records,
                                                  const NodeClassTable& classes) {
    Node root = plain(classid::Domain, 3);
    for (std::size_t i = 0; i < records.size(); ++i) {
        const SelectionRecord& record = records[i];
        // The position in `records` is what TagCheckSelector later looks up, so skipping or
        // reordering records here would give nodes the wrong checks.
        const int32_t tag = static_cast<int32_t>(i);
        tql::condition_list classConditions;
        for (const tql::object_ref_t& c : record.nodeClasses) classes.expand(c.id, classConditions);

        Node domains = withWhere(classid::Domain, {idIn(record.contains)}, 2);
        Node below = plain(classid::Domain, 3);
        // The conditions are copied here because the branch for directly chosen nodes needs them
        // again.
        below->addNext(withWhere(classid::Node, classConditions, 2, tag));
        domains->addNext(std::move(below));
        root->addNext(std::move(domains));

        tql::condition_list nodeWhere{idIn(record.contains)};
        nodeWhere.insert(nodeWhere.end(), classConditions.begin(), classConditions.end());
        root->addNext(withWhere(classid::Node, std::move(nodeWhere), 6, tag));
    }
    return root;
}

CheckSelection buildCheckSelection(const tql::select_result_t& report, tqlutil::dbms_link& link) {
    std::vector<SelectionRecord> records;
    for (const auto& child : report.children) {
        if (child->class_ != classid::ReportSelection) continue;
        SelectionRecord record;
        record.contains = objectSet(*child, kContains);
        record.nodeClasses = objectSet(*child, kNodeClasses);
        for (const auto& checks : child->children) {
            if (checks->class_ != classid::ReportCheckSelection) continue;
            // Stored data: a path of another kind fails this generation,
            // not the process.
            const tql::property_t& path = checks->getProperty(kContains);
            if (path.type() != tql::property_string_list_t::code_ || path.is_null)
                throw error::EFatal("ReportCheckSelection " + tql::id_t::toString(checks->id) +
                                    " holds no name path");
            // Names stay in stored order, innermost first, as inGroups and TagCheckSelector
            // expect.
            record.paths.push_back(static_cast<const tql::property_string_list_t&>(path).value);
        }
        records.push_back(std::move(record));
    }

    CheckSelection selection;
    // The report's own set of ids is read only when it has no selection records; with even one
    // record it is ignored.
    if (records.empty()) {
        const tql::property_t* contains = report.findProperty(kContains);
        // Nothing is selected: the result has neither pattern nor selector, which the caller has
        // to check.
        if (contains == nullptr || contains->is_null) return selection;
        tql::object_set_t set;
        contains->getObjectSet(set);
        // The pattern is built before the set is moved into the selector.
        selection.nodeSelect = oldStyleNodeSelect(set);
        selection.selector = std::make_unique<OldStyleCheckSelector>(std::move(set), link);
        return selection;
    }
    bool anyClasses = false;
    for (const SelectionRecord& r : records) anyClasses = anyClasses || !r.nodeClasses.empty();
    // The class query is made only if some record names classes. Otherwise the empty table is
    // never searched, as tagNodeSelect calls expand only for named classes.
    const NodeClassTable classes = anyClasses ? NodeClassTable::read(link) : NodeClassTable{};
    // Must come before the next statement, which moves the records away.
    selection.nodeSelect = tagNodeSelect(records, classes);
    selection.selector = std::make_unique<TagCheckSelector>(std::move(records), link);
    return selection;
}

}  // namespace reporter
