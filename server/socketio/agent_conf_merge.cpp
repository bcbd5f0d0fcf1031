/*
 * Turns an agent's reported checks and the stored ones into two trees keyed alike, merges them
 * into a third whose records carry an operation, and builds the database requests for those
 * operations. findCreateDelete moves the records of both trees into the merged one; two walks then
 * hand out one pending operation per call. The walks share the caller's stack and the visited
 * flags. The group walk has to finish first, since it sets the flags the check walk follows and
 * its created groups supply the parent ids. Sending a request and storing a new group's id are the
 * caller's part.
 */
#include "server/socketio/agent_conf_merge.h"

#include <cmath>

#include "common/class_names.h"
#include "common/line_gate.h"
#include "common/logging.h"
#include "common/text.h"
#include "server/socketio/agent_requests.h"
#include "server/socketio/old_agents.h"

namespace socketio {

namespace {

namespace prop {
// The same numbers serve the select, the reading of its results and the create and update
// requests, so a changed number has to fit all three.
constexpr uint32_t name = 51;
constexpr uint32_t siblingName = 52;
constexpr uint32_t isArray = 56;
constexpr uint32_t active = 502;
constexpr uint32_t checkType = 513;
constexpr uint32_t agentId = 520;
constexpr uint32_t descriptionGood = 521;
constexpr uint32_t descriptionWarn = 522;
constexpr uint32_t descriptionAlert = 523;
constexpr uint32_t rangeMin = 548;
constexpr uint32_t rangeMax = 549;
constexpr uint32_t checkNameFormat = 602;
constexpr uint32_t unit = 2300;
}  // namespace prop

// Gives one answer for a missing property and a null one, so the readers below return their
// default for both. That lets a value written as null compare equal to one the agent never
// reported.
const tql::property_t* present(const tql::select_result_t& object, uint32_t property) {
    const tql::property_t* p = object.findProperty(property);
    return p == nullptr || p->is_null ? nullptr : p;
}

std::string textOf(const tql::select_result_t& object, uint32_t property) {
    std::string text;
    if (const tql::property_t* p = present(object, property)) p->getString(text);
    return text;
}

bool booleanOf(const tql::select_result_t& object, uint32_t property) {
    bool value = false;
    if (const tql::property_t* p = present(object, property)) p->getBoolean(value);
    return value;
}

// An absent type reads as 0, integerContinuous, which is also what convertGroups falls back to for
// a bad one. An enum property gives its value directly; any other kind is read as a number and
// truncated.
int32_t typeOf(const tql::select_result_t& object) {
    const tql::property_t* p = present(object, prop::checkType);
    if (p == nullptr) return 0;
    if (const auto* e = dynamic_cast<const tql::property_enum_t*>(p))
        return static_cast<int32_t>(e->value);
    double value = 0;
    p->getScalar(value);
    return static_cast<int32_t>(value);
}

// +infinity stands for an end that is not set. checkOperationRequest writes a non-finite end as
// null, and the null comes back here as +infinity, equal to an end the agent leaves out.
double rangeOf(const tql::select_result_t& object, uint32_t property) {
    double value = std::numeric_limits<double>::infinity();
    if (const tql::property_t* p = present(object, property)) p->getScalar(value);
    return value;
}

// A stored unit: the blob, or the text an older database kept.
units::Unit storedUnit(const tql::property_t& p) {
    // One unreadable unit must not stop the extraction of the whole tree, so a failed parse yields
    // the default unit. If the agent reports a different one, the check compares unequal and the
    // merge marks it for an update.
    try {
        if (const auto* blob = dynamic_cast<const tql::property_blob_t*>(&p))
            return units::Unit::fromBlob(std::string(blob->value.begin(), blob->value.end()));
        std::string text;
        p.getString(text);
        return units::Unit(text);
    } catch (const error::Exception&) {
        return units::Unit();
    }
}

// A reported range end: a REAL, else none (+infinity).
double reportedRange(const protocol::BerValue* value) {
    // dynamic_cast of a null pointer gives null, so an end the agent left out and a value that is
    // not a BerReal both fall through to +infinity.
    if (const auto* real = dynamic_cast<const protocol::BerReal*>(value)) return real->value();
    return std::numeric_limits<double>::infinity();
}

// Fills parent depth first. path holds the reported ids from the top down to the current group and
// is one vector shared by all levels, so the push at the start of a round is matched by the pop at
// its end. Without the pop, the next sibling's path would still contain this group's id and its
// legacy key would be built from the wrong ids.
void convertGroups(ConfGroup& parent, const decltype(protocol::ConfigureReq::groups)& groups,
                   const DescriptionMap& descriptions, bool legacy, uint32_t packageId,
                   KeyPath& path, const logging::LineSource& source) {
    const auto fault = [&source](const std::string& line) {
        if (reportedCheckLines().pass(source)) log_message(line);
    };
    for (const auto& reported : groups) {
        path.push_back(reported->id);
        const std::string key = legacy ? serverGroupName(path, packageId) : reported->id;
        // Two reported groups can come out under one key, through a repeated id or through the
        // legacy names. They are folded into one: the first sets name, template and array flag,
        // later ones add only their checks and subgroups. try_emplace leaves a null pointer under
        // a new key, which is why the group is allocated right after it.
        auto [it, inserted] = parent.subgroups.try_emplace(key);
        if (inserted) {
            it->second = std::make_unique<ConfGroup>();
            ConfGroup& group = *it->second;
            group.key = key;
            group.name =
                legacy ? serverGroupLabel(reported->name, path, packageId) : reported->name;
            group.nameTemplate = reported->nameFormat;
            group.isArray = reported->discovered;
        }
        ConfGroup& group = *it->second;
        for (const auto& check : reported->checks) {
            auto record = std::make_unique<ConfCheck>();
            if (legacy) {
                // For a legacy peer convertOldAgentCheck fills the record, key included; the type,
                // unit and description handling of the other branch does not run.
                convertOldAgentCheck(*record, *check, path, source);
            } else {
                record->key = check->id;
                record->name = check->name.empty() ? check->id : check->name;
                record->checkType = check->type;
                record->rangeMin = reportedRange(check->min.get());
                record->rangeMax = reportedRange(check->max.get());
                // Types 0 to 15 are accepted. For type 16 the line shows 16, the record gets 0 and
                // the check is kept. The repair comes before the unit and description steps, so
                // these already see 0.
                if (check->type < 0 || check->type > agentcheck::highest) {
                    fault("Agent sent bad agent check type: type=" + std::to_string(check->type) +
                          " agent id=" + record->key);
                    record->checkType = 0;
                }
                // Without the catch, one unit that does not parse would end the conversion of the
                // whole request; with it, the check only loses its unit.
                try {
                    record->unit = units::Unit(check->unit);
                } catch (const error::Exception&) {
                    fault("Agent sent unknown unit " + quoteEscaped(check->unit) +
                          "for check type: type=" + std::to_string(record->checkType) +
                          " agent id=" + record->key);
                    record->unit = units::Unit();
                }
                // Checks refer to their texts by number. An unknown number leaves the three texts
                // empty. For an action check this is not worth a line, because its texts are
                // neither written to the database nor read back.
                auto found = descriptions.find(check->description);
                if (found != descriptions.end()) {
                    record->descriptionGood = found->second.good;
                    record->descriptionWarn = found->second.warn;
                    record->descriptionAlert = found->second.alert;
                } else if (record->checkType != agentcheck::action) {
                    fault("Unknown description (" + std::to_string(check->description) +
                          ") in checkin from agent");
                }
            }
            // The first check of a key counts.
            group.checks.try_emplace(record->key, std::move(record));
        }
        convertGroups(group, reported->groups, descriptions, legacy, packageId, path, source);
        path.pop_back();
    }
}

// Used for a branch with no counterpart on the other side, where nothing has to be compared. Each
// level needs the mark, because both walks go by the operation of the single record and not by
// that of its parent.
void markSubtree(ConfGroup& group, ConfOperation operation) {
    group.operation = operation;
    for (auto& [key, check] : group.checks) check->operation = operation;
    for (auto& [key, sub] : group.subgroups) markSubtree(*sub, operation);
}

// True when the group is deleted: nothing below it is active.
bool markVanishedSubtree(ConfGroup& group) {
    // Neither loop stops early, since each subgroup has to be marked even after one is known to
    // stay. If A holds B with an active check and C with none, B and A come out Unchanged and C
    // Delete. An inactive check beside the active one in B is still marked Delete and goes in the
    // check phase.
    bool keep = false;
    for (auto& [key, sub] : group.subgroups)
        if (!markVanishedSubtree(*sub)) keep = true;
    for (auto& [key, check] : group.checks) {
        check->operation = check->active ? ConfOperation::Unchanged : ConfOperation::Delete;
        if (check->active) keep = true;
    }
    group.operation = keep ? ConfOperation::Unchanged : ConfOperation::Delete;
    return !keep;
}

// Walks both maps in step, which works because both are sorted by key in the same way. Reported
// {a, c} against stored {b, c}: a is created, b is deleted or, if active, kept, and c is compared.
// Records are moved out and leave null pointers in the source maps, so the sources must not be
// read as trees afterwards.
void mergeChecks(ConfGroup& reported, ConfGroup& stored, ConfGroup& out) {
    auto r = reported.checks.begin();
    auto s = stored.checks.begin();
    while (r != reported.checks.end() || s != stored.checks.end()) {
        const bool onlyReported =
            s == stored.checks.end() || (r != reported.checks.end() && r->first < s->first);
        // When onlyReported is false, s cannot be at its end, so its key may be read here; r is
        // tested before its key is used. With both flags false the two keys are equal.
        const bool onlyStored =
            !onlyReported && (r == reported.checks.end() || s->first < r->first);
        std::unique_ptr<ConfCheck> check;
        if (onlyReported) {
            check = std::move(r->second);
            check->operation = ConfOperation::Create;
            ++r;
        } else if (onlyStored) {
            check = std::move(s->second);
            check->operation = check->active ? ConfOperation::Unchanged : ConfOperation::Delete;
            ++s;
        } else {
            // The reported record is kept and takes over the stored id and version, because an
            // update request is addressed by them. The stored active flag is not carried over;
            // checkOperationRequest looks at it only for a Delete.
            check = std::move(r->second);
            const ConfCheck& old = *s->second;
            check->id = old.id;
            check->version = old.version;
            check->operation =
                checksEqual(*check, old) ? ConfOperation::Unchanged : ConfOperation::Update;
            ++r;
            ++s;
        }
        const std::string key = check->key;
        out.checks.emplace(key, std::move(check));
    }
}

// The merge meets each key once, so a refused insert means that the walk itself is broken and not
// that the input is bad. The key is copied first because the same call moves the group away.
void insertGroup(ConfGroup& out, std::unique_ptr<ConfGroup> group) {
    const std::string key = group->key;
    if (!out.subgroups.emplace(key, std::move(group)).second)
        error::assertFail("Insert failed in findCreateDelete()");
}

}  // namespace

// Decides between Unchanged and Update for a check present on both sides. convertGroups does not
// take `active` from the agent, so comparing it would make an activated check look changed at each
// configuration.
bool checksEqual(const ConfCheck& a, const ConfCheck& b) {
    return a.key == b.key && a.name == b.name && a.checkType == b.checkType &&
           a.unit.sameAs(b.unit) && a.rangeMax == b.rangeMax && a.rangeMin == b.rangeMin &&
           a.descriptionGood == b.descriptionGood && a.descriptionWarn == b.descriptionWarn &&
           a.descriptionAlert == b.descriptionAlert;
}

DescriptionMap collectDescriptions(const protocol::ConfigureReq& request,
                                   const logging::LineSource& source) {
    DescriptionMap map;
    for (const auto& d : request.descriptions) {
        // try_emplace keeps the first entry: if number 3 comes twice, checks that refer to 3 get
        // the texts of the first. The gate is asked only when there is a duplicate to report.
        const bool added =
            map.try_emplace(d->id, CheckDescriptionTexts{d->descriptionGood, d->descriptionWarn,
                                                         d->descriptionAlert})
                .second;
        if (!added && reportedCheckLines().pass(source))
            log_message("Duplicate description_id (" + std::to_string(d->id) +
                        ") in input from agent");
    }
    return map;
}

void convertReportedGroups(ConfGroup& root, const decltype(protocol::ConfigureReq::groups)& groups,
                           const DescriptionMap& descriptions, bool legacy, uint32_t packageId,
                           const logging::LineSource& source) {
    // Starts empty, so the root adds nothing to the legacy names. It ends with this call, so an
    // exception out of the middle of the recursion leaves no stale path behind.
    KeyPath path;
    convertGroups(root, groups, descriptions, legacy, packageId, path, source);
}

// Recurses through the groups and gives up at the first object that is neither a group nor a
// check. The false passes up through each level; the tree is then only partly filled and must not
// be merged.
bool extractChecks(ConfGroup& group, const tql::select_result_list& results,
                   const logging::LineSource& source) {
    // The stored tree is read at each configuration of the agent's, which
    // it asks for as often as its check-ins let it: a fault of the tree is
    // met as often, one line a group or check.
    static logging::LineGate faults(
        "Faults in the stored checks of agents not logged one by one since the last such line");
    const auto fault = [&source](const std::string& line) {
        if (faults.pass(source)) log_message(line);
    };
    for (const auto& object : results) {
        if (object->class_ == classid::CheckGroup) {
            auto sub = std::make_unique<ConfGroup>();
            sub->key = textOf(*object, prop::agentId);
            sub->name = textOf(*object, prop::name);
            sub->nameTemplate = textOf(*object, prop::checkNameFormat);
            sub->isArray = booleanOf(*object, prop::isArray);
            sub->id = object->id;
            sub->version = object->version;
            if (!extractChecks(*sub, object->children, source)) return false;
            // A copy is needed because a refused emplace may already have destroyed the record
            // whose key the line below prints. The first group of a key stays, a later one is
            // dropped with its whole subtree, and reading goes on.
            const std::string key = sub->key;
            if (!group.subgroups.emplace(key, std::move(sub)).second)
                fault("Duplicate group \"" + key + "\"");
        } else if (object->class_ == classid::Check) {
            auto check = std::make_unique<ConfCheck>();
            check->id = object->id;
            check->version = object->version;
            check->key = textOf(*object, prop::agentId);
            check->name = textOf(*object, prop::name);
            check->checkType = typeOf(*object);
            // For an action check only key, name and type are read. Its active flag therefore
            // stays false, and the merge marks it Delete as soon as the agent no longer reports
            // it.
            if (check->checkType != agentcheck::action) {
                check->rangeMin = rangeOf(*object, prop::rangeMin);
                check->rangeMax = rangeOf(*object, prop::rangeMax);
                check->active = booleanOf(*object, prop::active);
                if (const tql::property_t* u = present(*object, prop::unit))
                    check->unit = storedUnit(*u);
                check->descriptionGood = textOf(*object, prop::descriptionGood);
                check->descriptionWarn = textOf(*object, prop::descriptionWarn);
                check->descriptionAlert = textOf(*object, prop::descriptionAlert);
            }
            const std::string key = check->key;
            if (!group.checks.emplace(key, std::move(check)).second)
                fault("Duplicate check \"" + key + "\"");
        } else {
            fault("Got unknown class in extractChecks()");
            return false;
        }
    }
    return true;
}

// Merges subgroups in step by key, as mergeChecks does for checks. The checks of a matched pair
// are merged by the level that found the pair, so this call adds none to out itself. The id and
// operation of out are left as the caller set them.
void findCreateDelete(ConfGroup& reported, ConfGroup& stored, ConfGroup& out) {
    if (!out.subgroups.empty() || !out.checks.empty())
        error::assertFail("Output parameter not empty at entry");
    auto r = reported.subgroups.begin();
    auto s = stored.subgroups.begin();
    while (r != reported.subgroups.end() || s != stored.subgroups.end()) {
        const bool onlyReported =
            s == stored.subgroups.end() || (r != reported.subgroups.end() && r->first < s->first);
        const bool onlyStored =
            !onlyReported && (r == reported.subgroups.end() || s->first < r->first);
        if (onlyReported) {
            markSubtree(*r->second, ConfOperation::Create);
            insertGroup(out, std::move(r->second));
            ++r;
        } else if (onlyStored) {
            // The result is not needed, as the group enters the merged tree either way: a kept one
            // may hold checks to delete, and a deleted one must be found by the group walk.
            markVanishedSubtree(*s->second);
            insertGroup(out, std::move(s->second));
            ++s;
        } else {
            ConfGroup& a = *r->second;
            ConfGroup& b = *s->second;
            auto merged = std::make_unique<ConfGroup>();
            merged->key = a.key;
            merged->name = a.name;
            merged->nameTemplate = a.nameTemplate;
            merged->isArray = a.isArray;
            merged->id = b.id;
            merged->version = b.version;
            // Covers the group's own properties only. An Unchanged group can still hold subgroups
            // and checks with work to do, so both walks go into it.
            merged->operation = a.key == b.key && a.name == b.name &&
                                        a.nameTemplate == b.nameTemplate && a.isArray == b.isArray
                                    ? ConfOperation::Unchanged
                                    : ConfOperation::Update;
            findCreateDelete(a, b, *merged);
            mergeChecks(a, b, *merged);
            insertGroup(out, std::move(merged));
            ++r;
            ++s;
        }
    }
}

// A walk that can be resumed: the caller passes the root first, then the group it was last given,
// with the same stack. For root > A > B, both to be created, the first call returns A with the
// root's id. The second, from A, returns B with A's id, which the caller must have filled in by
// then. The third climbs back up, finds the stack empty and reports the end.
std::optional<std::pair<ConfGroup*, tql::id_t>> nextGroupOperation(ConfGroup* start,
                                                                   std::vector<ConfGroup*>& stack) {
    ConfGroup* current = start;
    for (;;) {
        bool descended = false;
        // A deleted group is not pushed, so its subgroups get no requests of their own and the
        // walk goes on from its parent, which is on top of the stack.
        if (current->operation != ConfOperation::Delete) {
            stack.push_back(current);
            for (auto& [key, sub] : current->subgroups) {
                if (sub->visited) continue;
                // Set before the operation is looked at, so a group is handed out or entered once.
                // After a return from below, the scan starts again at the first subgroup and skips
                // those done.
                sub->visited = true;
                if (sub->operation != ConfOperation::Unchanged)
                    return std::make_pair(sub.get(), current->id);
                current = sub.get();
                descended = true;
                break;
            }
            if (descended) continue;
            stack.pop_back();
        }
        if (stack.empty()) return std::nullopt;
        // The parent is taken off because the next round pushes it again before looking for its
        // remaining subgroups.
        current = stack.back();
        stack.pop_back();
    }
}

// Needs the root alone on the stack and the flags left by a complete group walk, where visited now
// means still to be entered. It goes down as far as it can before it hands out checks. The caller
// owns the returned check and has to keep the stack unchanged until the next call.
std::pair<std::unique_ptr<ConfCheck>, tql::id_t> nextCheckOperation(
    std::vector<ConfGroup*>& stack) {
    while (!stack.empty()) {
        ConfGroup* top = stack.back();
        ConfGroup* deeper = nullptr;
        for (auto& [key, sub] : top->subgroups)
            if (sub->visited && sub->operation != ConfOperation::Delete) {
                deeper = sub.get();
                break;
            }
        if (deeper != nullptr) {
            deeper->visited = false;
            stack.push_back(deeper);
            continue;
        }
        // A check leaves the map before its operation is examined, so the next call continues
        // behind it. Unchanged ones are dropped here without a request.
        while (!top->checks.empty()) {
            auto first = top->checks.begin();
            std::unique_ptr<ConfCheck> check = std::move(first->second);
            top->checks.erase(first);
            if (check->operation != ConfOperation::Unchanged) return {std::move(check), top->id};
        }
        stack.pop_back();
        if (stack.empty()) break;
        ConfGroup* parent = stack.back();
        // The key finds the entry and the pointer comparison proves that it is this very group.
        // The erase below destroys the group, so top must not be used after it.
        auto it = parent->subgroups.find(top->key);
        if (it == parent->subgroups.end() || it->second.get() != top)
            error::assertFail("Group on stack which didn't exist in the parent group");
        parent->subgroups.erase(it);
    }
    throw no_more_checks();
}

OperationRequest groupOperationRequest(const ConfGroup& group, const tql::id_t& parent) {
    tql::property_vector properties;
    if (group.operation == ConfOperation::Create || group.operation == ConfOperation::Update) {
        properties.emplace_back(tql::property_string_t::create(prop::name, group.name));
        properties.emplace_back(tql::property_string_t::create(prop::agentId, group.key));
        // An empty template is sent as a null property instead of being left out, so that an
        // update clears an old value. Read back, the null gives an empty text again and the group
        // compares as unchanged.
        auto format = tql::property_string_t::create(prop::checkNameFormat, group.nameTemplate);
        format->is_null = group.nameTemplate.empty();
        properties.emplace_back(std::move(format));
        properties.emplace_back(tql::property_boolean_t::create(prop::isArray, group.isArray));
    }
    switch (group.operation) {
        case ConfOperation::Create: {
            dbms::Tql_Create_Data create;
            create.parent_id = parent;
            create.class_ = classid::CheckGroup;
            create.properties = std::move(properties);
            return create;
        }
        case ConfOperation::Update: {
            dbms::Tql_Update_Data update;
            update.id = group.id;
            update.version = group.version;
            update.properties = std::move(properties);
            return update;
        }
        case ConfOperation::Delete: {
            dbms::Tql_Delete_Data remove;
            remove.id = group.id;
            remove.version = group.version;
            return remove;
        }
        default:
            error::assertFail("Unexpected operation in processAgentCheckGroup");
    }
}

OperationRequest checkOperationRequest(const ConfCheck& check, const tql::id_t& parent) {
    if (check.operation == ConfOperation::Delete) {
        // The merge marks a stored check Delete only if it is inactive. This guards that rule at
        // the last point before the request is built.
        if (check.active) error::assertFail("Attempt to delete an active agent check");
        dbms::Tql_Delete_Data remove;
        remove.id = check.id;
        remove.version = check.version;
        return remove;
    }
    tql::property_vector properties;
    properties.emplace_back(tql::property_string_t::create(prop::name, check.name));
    properties.emplace_back(tql::property_string_t::create(prop::agentId, check.key));
    if (check.checkType != agentcheck::action) {
        properties.emplace_back(
            tql::property_string_t::create(prop::descriptionGood, check.descriptionGood));
        properties.emplace_back(
            tql::property_string_t::create(prop::descriptionWarn, check.descriptionWarn));
        properties.emplace_back(
            tql::property_string_t::create(prop::descriptionAlert, check.descriptionAlert));
    }
    const bool continuous = check.checkType == agentcheck::integerContinuous ||
                            check.checkType == agentcheck::realContinuous;
    // The unit goes with the two continuous types and uptime, the range ends with the continuous
    // types alone.
    if (continuous || check.checkType == agentcheck::uptime) {
        const std::string blob = check.unit.toBlob();
        properties.emplace_back(
            tql::property_blob_t::create(prop::unit, tql::blob_t(blob.begin(), blob.end())));
    }
    if (continuous) {
        for (const auto& [property, value] : {std::pair{prop::rangeMin, check.rangeMin},
                                              std::pair{prop::rangeMax, check.rangeMax}}) {
            // A range from 0 to +infinity is sent as minimum 0 and maximum null; the 0 put in for
            // the maximum is only filler under the null flag.
            auto range = tql::property_real_t::create(property, std::isfinite(value) ? value : 0);
            range->is_null = !std::isfinite(value);
            properties.emplace_back(std::move(range));
        }
    }
    properties.emplace_back(std::make_unique<tql::property_enum_t>(
        prop::checkType, static_cast<uint32_t>(check.checkType), agentcheck::typeEnumeration));
    if (check.operation == ConfOperation::Create) {
        dbms::Tql_Create_Data create;
        create.parent_id = parent;
        create.class_ = classid::Check;
        create.properties = std::move(properties);
        return create;
    }
    if (check.operation != ConfOperation::Update)
        error::assertFail("Unexpected operation in processAgentChecks");
    dbms::Tql_Update_Data update;
    update.id = check.id;
    update.version = check.version;
    update.properties = std::move(properties);
    return update;
}

// The pattern runs from the node to its "agentchecks" group, the groups below it and their checks,
// and agentConfigure2 unpacks the result in that shape. A property that extractChecks reads has to
// be listed here too, or it would read as missing and the merge would work with its default.
dbms::Tql_Select_Data storedChecksSelect(const tql::id_t& node) {
    auto check = tql::select_node_t::createWithProperties(
        classid::Check,
        {prop::agentId, prop::active, prop::name, prop::unit, prop::checkType, prop::rangeMin,
         prop::rangeMax, prop::descriptionGood, prop::descriptionWarn, prop::descriptionAlert},
        0);
    auto groups = tql::select_node_t::createWithProperties(
        classid::CheckGroup, {prop::agentId, prop::name, prop::checkNameFormat, prop::isArray}, 5);
    groups->addNext(std::move(check));
    tql::condition_list where;
    where.push_back(tql::condition_t{
        tql::property_string_t::create(prop::siblingName, "agentchecks"), tql::REL_EQ});
    auto agentChecks = tql::select_node_t::createWithWhere(classid::CheckGroup, where, 4);
    agentChecks->addNext(std::move(groups));
    auto root = tql::select_node_t::create(classid::Node, 0);
    root->addNext(std::move(agentChecks));
    return oneOffSelect(node, std::move(root));
}

}  // namespace socketio
