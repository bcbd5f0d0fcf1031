/*
 * Turns the checks stored for a node into a ConfigureResp for its agent, through a chain of
 * dialogue steps that each send a database request and name the step that takes the reply.
 * agentConfigure6prepre asks for the parasite checks, agentConfigure6pre turns them into rules and
 * asks for the full tree, and agentConfigure6 converts that tree and sends the answer.
 * markConfigured and agentConfigure6post then write the agent's status, repeating the write when
 * its version was out of date. The parasite rules must exist before the second select, because it
 * names their hosts; they travel between the steps in an agent_config_helper_t, everything else in
 * the BerProtocolState. A step that fails reports through configurationFailed and returns ABORT.
 */
#include "server/socketio/agent_conf_answer.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "common/class_names.h"
#include "common/errors.h"
#include "common/logging.h"
#include "queues/tqlutil.h"
#include "server/socketio/agent_checkin.h"
#include "server/socketio/agent_conf_merge.h"
#include "server/socketio/agent_requests.h"
#include "server/socketio/agent_version.h"
#include "server/socketio/front_end.h"
#include "server/socketio/handlers.h"
#include "server/socketio/old_agents.h"

namespace socketio {

namespace {

namespace prop {
constexpr uint32_t siblingName = 52;
constexpr uint32_t checkinFrequency = 200;
constexpr uint32_t agentReconfig = 216;
constexpr uint32_t agentRescan = 217;
constexpr uint32_t frequency = 501;
constexpr uint32_t active = 502;
constexpr uint32_t warnIfAbove = 510;
constexpr uint32_t alertIfAbove = 511;
constexpr uint32_t checkType = 513;
constexpr uint32_t warnIfBelow = 515;
constexpr uint32_t alertIfBelow = 516;
constexpr uint32_t agentId = 520;
constexpr uint32_t noStates = 525;
constexpr uint32_t separatorRegex = 539;
constexpr uint32_t separatorInclusion = 540;
constexpr uint32_t silenceWarn = 546;
constexpr uint32_t silenceAlert = 547;
constexpr uint32_t rangeMin = 548;
constexpr uint32_t rangeMax = 549;
constexpr uint32_t warnIfAbovePct = 550;
constexpr uint32_t alertIfAbovePct = 551;
constexpr uint32_t warnIfBelowPct = 552;
constexpr uint32_t alertIfBelowPct = 553;
constexpr uint32_t parasiteOn = 556;
constexpr uint32_t parasitePattern = 558;
constexpr uint32_t destination = 1201;
constexpr uint32_t order = 2200;
// The state actions take consecutive numbers, so state i is stateAction0 + i; enumConf and
// configuredChecksSelect both count on there being no gap between 2700 and 2731.
constexpr uint32_t stateAction0 = 2700;
constexpr uint32_t stateAction31 = 2731;
constexpr uint32_t logCheckRegex = 3101;
constexpr uint32_t logCheckStatus = 3102;
constexpr uint32_t logCheckLogDecision = 3103;
}  // namespace prop

// Seconds are not converted anywhere here: this is the last fallback for a check's frequency, used
// when neither the check nor the node has one.
constexpr int32_t kDefaultFrequency = 300;
// The special-use loopback name that the list of servers leaves out.
constexpr const char* kLoopbackName = "localhost";
// The highest uint32_t, so that log rules without an order sort behind the numbered ones.
constexpr uint32_t kUnordered = 4294967295u;
// The rule decisions that hand an entry to another check (move, copy).
constexpr int32_t kMoveDecision = 2;
constexpr int32_t kCopyDecision = 3;
// Set only on the rules made from ParasiteRules in advancedLogConf, which fills in their
// destination itself.
constexpr int32_t kParasiteDecision = 4;

// Folds an absent property and a null one into nullptr, so that the readers below need a single
// test and treat both as "no value".
const tql::property_t* present(const tql::select_result_t& object, uint32_t property) {
    const tql::property_t* p = object.findProperty(property);
    return p == nullptr || p->is_null ? nullptr : p;
}

// A number of any numeric kind; none when absent or null.
std::optional<double> numberOf(const tql::select_result_t& object, uint32_t property) {
    const tql::property_t* p = present(object, property);
    if (p == nullptr) return std::nullopt;
    // Enum and index properties are read from their own value member; the remaining kinds go
    // through getScalar.
    if (const auto* e = dynamic_cast<const tql::property_enum_t*>(p)) return e->value;
    if (const auto* i = dynamic_cast<const tql::property_index_t*>(p)) return i->value;
    double value = 0;
    p->getScalar(value);
    return value;
}

// The fraction is dropped towards zero, so 2.9 gives 2 and -2.9 gives -2. The fallback applies to
// a missing or null property, not to a stored 0.
int32_t intOf(const tql::select_result_t& object, uint32_t property, int32_t otherwise) {
    const std::optional<double> value = numberOf(object, property);
    return value ? static_cast<int32_t>(*value) : otherwise;
}

// A string property gives its raw value, another kind its valueText. A stored empty string is
// still a value, so a caller's value_or does not replace it.
std::optional<std::string> textOf(const tql::select_result_t& object, uint32_t property) {
    const tql::property_t* p = present(object, property);
    if (p == nullptr) return std::nullopt;
    if (const auto* s = dynamic_cast<const tql::property_string_t*>(p)) return s->value;
    return p->valueText();
}

// Keeps just the id of the reference, which is what the rules and the answer are keyed by.
std::optional<tql::id_t> referenceOf(const tql::select_result_t& object, uint32_t property) {
    const tql::property_t* p = present(object, property);
    if (p == nullptr) return std::nullopt;
    tql::object_ref_t ref;
    p->getObject(ref);
    return ref.id;
}

// Stands for "no threshold" in the answer, which a number such as 0 could not do without being
// taken for a limit.
std::unique_ptr<protocol::BerValue> nullValue() {
    return std::make_unique<protocol::BerNull>(protocol::BE_NULL, true);
}

// An integer threshold within the range the agent reads.
std::unique_ptr<protocol::BerValue> integerValue(double value) {
    // NaN passes through std::clamp unchanged and has no defined conversion to an integer, so it
    // becomes NULL first. Other values are bounded before the cast: 3000000000 becomes 2147483647.
    if (std::isnan(value)) return nullValue();
    const double bounded = std::clamp(value, double(std::numeric_limits<int32_t>::min()),
                                      double(std::numeric_limits<int32_t>::max()));
    return std::make_unique<protocol::BerIntegerTemplate<int32_t>>(static_cast<int32_t>(bounded),
                                                                   protocol::BE_INTEGER);
}

// One limit in its two stored forms. The absolute property wins over the percentage, and above
// chooses the direction in which a computed integer limit is rounded.
struct Threshold {
    uint32_t absolute;
    uint32_t percentage;
    bool above;
};
// The order is a contract with continuousConf, which picks the results by index; moving an entry
// here would swap limits in the answer without a compile error.
constexpr Threshold kThresholds[] = {
    {prop::alertIfAbove, prop::alertIfAbovePct, true},
    {prop::alertIfBelow, prop::alertIfBelowPct, false},
    {prop::warnIfAbove, prop::warnIfAbovePct, true},
    {prop::warnIfBelow, prop::warnIfBelowPct, false},
};

// Indexes 0 to 3 are valid because thresholdValues adds one element for each entry of kThresholds,
// a NULL where there is no limit. Each release hands the value over to the conf.
template <typename Conf>
std::unique_ptr<Conf> continuousConf(const tql::select_result_t& check, bool real) {
    auto values = thresholdValues(check, real);
    auto conf = std::make_unique<Conf>();
    conf->alertIfAbove.reset(values[0].release());
    conf->alertIfBelow.reset(values[1].release());
    conf->warnIfAbove.reset(values[2].release());
    conf->warnIfBelow.reset(values[3].release());
    return conf;
}

// Builds one rule list from two sources: first the rules that feed this check's parasites, then
// the check's own LogCheckRule children by their order. The sort touches only the second group, so
// the parasite rules stay in front.
std::unique_ptr<protocol::AdvLogConf> advancedLogConf(const tql::select_result_t& check,
                                                      const ParasiteRules& rules) {
    auto conf = std::make_unique<protocol::AdvLogConf>();
    conf->recordSeparator = textOf(check, prop::separatorRegex).value_or(".");
    conf->separatorInclusion = intOf(check, prop::separatorInclusion, 0);
    // The flag tells an unset silence limit from one stored as 0; the value has a meaning only
    // together with it.
    if (const auto warn = numberOf(check, prop::silenceWarn)) {
        conf->hasSilenceWarn = true;
        conf->silenceWarn = static_cast<int32_t>(*warn);
    }
    if (const auto alert = numberOf(check, prop::silenceAlert)) {
        conf->hasSilenceAlert = true;
        conf->silenceAlert = static_cast<int32_t>(*alert);
    }
    const std::string self = tql::id_t::toString(check.id);
    // A multimap keeps equal keys in the order they were inserted, so the parasites of a host
    // appear as collectParasiteRules found them. A check that hosts none gives an empty range.
    auto [first, last] = rules.rules.equal_range(check.id);
    for (auto it = first; it != last; ++it) {
        const std::string parasite = tql::id_t::toString(it->second.parasite);
        if (debugEnabled())
            logDebug("Parasite rule from " + self + " to " + parasite + " pattern " +
                     it->second.pattern);
        auto rule = std::make_unique<protocol::Rule>();
        rule->regex = it->second.pattern;
        rule->status = 0;
        rule->decision = kParasiteDecision;
        // The destination is the parasite's object id in the same text form that buildCheckConf
        // puts in objectId, so the two can be matched.
        rule->destination = parasite;
        conf->rules.emplace_back(std::move(rule));
    }
    std::vector<std::pair<uint32_t, const tql::select_result_t*>> ordered;
    for (const auto& child : check.children)
        if (child->class_ == classid::LogCheckRule) {
            // The order is read once per rule and kept beside the object, so the comparison below
            // works on plain numbers.
            const auto order = numberOf(*child, prop::order);
            ordered.emplace_back(order ? static_cast<uint32_t>(*order) : kUnordered, child.get());
        }
    // Stable, so that rules with the same order, or with none, keep their order in the select's
    // result. Orders 2, none, 1, 2 come out as 1, 2, 2, none, with the first 2 still ahead of the
    // second.
    std::stable_sort(ordered.begin(), ordered.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    for (const auto& [order, object] : ordered) {
        auto rule = std::make_unique<protocol::Rule>();
        rule->regex = textOf(*object, prop::logCheckRegex).value_or("");
        rule->status = intOf(*object, prop::logCheckStatus, 0);
        rule->decision = intOf(*object, prop::logCheckLogDecision, 0);
        // Just these two decisions name another check. For the others a stored destination is
        // ignored, and a move or copy without a reference leaves the field as constructed.
        if (rule->decision == kMoveDecision || rule->decision == kCopyDecision)
            if (const auto to = referenceOf(*object, prop::destination))
                rule->destination = tql::id_t::toString(*to);
        conf->rules.emplace_back(std::move(rule));
    }
    return conf;
}

// The list has as many entries as noStates says, whatever is stored per state. Properties exist
// for states 0 to 31; with noStates 34, states 32 and 33 would need 2732 and 2733, which lie past
// stateAction31, and get 0. Without noStates the list is empty.
std::unique_ptr<protocol::EnumConf> enumConf(const tql::select_result_t& check) {
    auto conf = std::make_unique<protocol::EnumConf>();
    const auto count = numberOf(check, prop::noStates);
    const uint32_t states = count ? static_cast<uint32_t>(*count) : 0;
    for (uint32_t i = 0; i < states; ++i) {
        const uint32_t property = prop::stateAction0 + i;
        conf->statuses.push_back(property <= prop::stateAction31 ? intOf(check, property, 0) : 0);
    }
    return conf;
}

// Writes the property number into the value itself, which is why callers can create the value with
// 0 as its name. The list holds one condition, and parasiteChecksSelect adds a second to it.
tql::condition_list where(uint32_t property, tql::property_ptr value, int32_t op) {
    tql::condition_list list;
    value->name = property;
    list.push_back(tql::condition_t{std::move(value), op});
    return list;
}

// Both selects hang their tree under this node, so the groups that agentConfigure6 walks are the
// children of the node's first child.
std::unique_ptr<tql::select_node_t> agentCheckGroups() {
    return tql::select_node_t::createWithWhere(
        classid::CheckGroup,
        where(prop::siblingName, tql::property_string_t::create(0, "agentchecks"), tql::REL_EQ), 0);
}

// Converts a group and, by recursion, the groups in it. path holds the ids from the top group down
// to the current one, and count is shared by the whole walk.
void appendCheckConfGroup(const BerProtocolState& state, const tql::select_result_t& group,
                          ConfGroupList& list, KeyPath& path, const ParasiteRules& rules,
                          uint32_t& count, int32_t defaultFrequency) {
    const std::string agentId = textOf(group, prop::agentId).value_or("");
    // Must come before the names are made, since the legacy names are derived from the path
    // including this group. Both returns pop it again; otherwise the next sibling would be named
    // as if it lay inside this group.
    path.push_back(agentId);
    const uint32_t packageId = agentStatusNumber(state, agentprop::packageId);
    // For a legacy agent such a group is handed over whole to extractSpecialGroup, with no
    // recursion from here. count is not passed along, so its checks do not enter the logged total.
    if (state.legacyVersion && isSpecialGroupName(agentId)) {
        extractSpecialGroup(agentId, group, list, path, packageId);
        path.pop_back();
        return;
    }
    auto conf = std::make_unique<protocol::CheckConfGroup>();
    conf->id = state.legacyVersion ? oldAgentGroupName(path, packageId) : agentId;
    for (const auto& child : group.children) {
        if (child->class_ == classid::CheckGroup) {
            appendCheckConfGroup(state, *child, conf->groups, path, rules, count, defaultFrequency);
        } else if (child->class_ == classid::Check) {
            // A current agent gets the stored id as it is; a legacy agent gets a name built from
            // the id, the path and the package id.
            std::string id = textOf(*child, prop::agentId).value_or("");
            if (state.legacyVersion) id = oldAgentCheckName(id, path, packageId);
            conf->checks.emplace_back(std::make_unique<protocol::CheckConf>(
                buildCheckConf(id, *child, rules, defaultFrequency)));
            ++count;
        } else {
            error::assertFail("Unknown class type on extractChecks!");
        }
    }
    // Added after its children, so an exception from one of them leaves no half-filled group in
    // the list. A group without checks is still added.
    list.emplace_back(std::move(conf));
    path.pop_back();
}

// "Error in <state>: (<status>) <detail>", or the form without details.
void logSelectError(BerProtocolState& state, const char* step, const char* bare,
                    const dbms::Return_Tql_Select_Data& r) {
    if (!r.details.empty())
        configurationFailed(state, std::string("Error in ") + step + ": (" +
                                       std::to_string(r.status) + ") " + r.details.front().msg);
    else
        configurationFailed(
            state, std::string("Error in ") + bare + ": (" + std::to_string(r.status) + ")");
}

}  // namespace

// Walks the tree depth first and files each rule under the host, not under the parasite. If checks
// 11 and 12 both have parasiteOn 7, rules gets two entries for 7 while hosts holds 7 once, ready
// for the id set in configuredChecksSelect.
void collectParasiteRules(const tql::select_result_t& result, ParasiteRules& rules) {
    if (result.class_ == classid::Check)
        if (const auto host = referenceOf(result, prop::parasiteOn)) {
            rules.hosts.insert(*host);
            rules.rules.emplace(
                *host, ParasiteRule{result.id, textOf(result, prop::parasitePattern).value_or("")});
        }
    for (const auto& child : result.children) collectParasiteRules(*child, rules);
}

std::vector<std::unique_ptr<protocol::BerValue>> thresholdValues(const tql::select_result_t& check,
                                                                 bool real) {
    // NaN marks an end of the range that is not set, as any real number, 0 included, could be a
    // true end.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double min = numberOf(check, prop::rangeMin).value_or(nan);
    const double max = numberOf(check, prop::rangeMax).value_or(nan);
    std::vector<std::unique_ptr<protocol::BerValue>> values;
    for (const Threshold& t : kThresholds) {
        // An absolute limit is taken even if a percentage is stored too. For an integer check it
        // is rounded down in both directions, so -0.5 becomes -1.
        if (const auto absolute = numberOf(check, t.absolute)) {
            values.push_back(real
                                 ? std::make_unique<protocol::BerReal>(*absolute, protocol::BE_REAL)
                                 : integerValue(std::floor(*absolute)));
        } else if (const auto pct = numberOf(check, t.percentage);
                   pct && !std::isnan(min) && !std::isnan(max)) {
            // Without both ends of the range a percentage means nothing.
            const double value = min + (max - min) * *pct / 100;
            // With a range of 0 to 50 and 25 percent the value is 12.5: a REAL keeps it, an
            // integer "above" limit becomes 12 and a "below" limit 13.
            if (real)
                values.push_back(std::make_unique<protocol::BerReal>(value, protocol::BE_REAL));
            else
                values.push_back(integerValue(t.above ? std::floor(value) : std::ceil(value)));
        } else {
            // A place is filled even without a limit, so that the later limits keep their index.
            values.push_back(nullValue());
        }
    }
    return values;
}

// id is the name the caller has chosen, already converted for a legacy agent, while objectId
// identifies the check in the database. defaultFrequency applies when the check has no frequency
// of its own.
protocol::CheckConf buildCheckConf(const std::string& id, const tql::select_result_t& check,
                                   const ParasiteRules& rules, int32_t defaultFrequency) {
    protocol::CheckConf conf;
    conf.frequency = intOf(check, prop::frequency, defaultFrequency);
    conf.id = id;
    conf.objectId = tql::id_t::toString(check.id);
    // A check without a type counts as type 0.
    const int32_t type = intOf(check, prop::checkType, 0);
    if (type < 0 || type > agentcheck::highest)
        error::assertFail("Got unknown check type in single check extraction - object id " +
                          conf.objectId);
    switch (type) {
        case agentcheck::integerContinuous:
        case agentcheck::uptime:
            // The flag and the template argument must agree: false makes INTEGER thresholds for
            // ContinuousConf, true makes REAL ones for RealContinuousConf.
            conf.conf.reset(continuousConf<protocol::ContinuousConf>(check, false).release());
            break;
        case agentcheck::realContinuous:
            conf.conf.reset(continuousConf<protocol::RealContinuousConf>(check, true).release());
            break;
        case 6:
            // Carries nothing from the check: no separator, silence limit or rule is read for this
            // type.
            conf.conf.reset(new protocol::LogConf);
            break;
        case agentcheck::advancedLog:
            conf.conf.reset(advancedLogConf(check, rules).release());
            break;
        default:
            // Takes every type up to highest that has no case above, so a new type that is not a
            // list of states needs its own case.
            conf.conf.reset(enumConf(check).release());
            break;
    }
    return conf;
}

// Splits a comma-separated list of host or host:port. With the default port 5000,
// "a:6000,,localhost,b" gives a on 6000 and b on 5000; the empty entry and the loopback name are
// dropped. Spaces are not trimmed and stay part of the name.
decltype(protocol::ConfigureResp::servers) clusterServers(const std::string& members,
                                                          int32_t defaultPort) {
    decltype(protocol::ConfigureResp::servers) servers;
    std::size_t start = 0;
    while (start <= members.size()) {
        std::size_t end = members.find(',', start);
        if (end == std::string::npos) end = members.size();
        const std::string entry = members.substr(start, end - start);
        // Steps past the comma. After the last entry end equals the size, so start becomes size +
        // 1 and the loop stops; an empty setting makes one pass with an empty entry and gives no
        // servers.
        start = end + 1;
        if (entry.empty()) continue;
        std::string host = entry;
        int32_t port = defaultPort;
        const std::size_t colon = entry.rfind(':');
        // A port is split off only when one to five digits follow the last colon and something
        // stands before it. The limit of five keeps std::stoi from overflowing, as the highest
        // text is 99999.
        if (colon != std::string::npos && colon > 0 && colon + 1 < entry.size() &&
            entry.size() - colon - 1 <= 5 &&
            std::all_of(entry.begin() + colon + 1, entry.end(),
                        [](char c) { return c >= '0' && c <= '9'; })) {
            const int32_t given = std::stoi(entry.substr(colon + 1));
            // A number outside the port range leaves the entry whole: "a:70000" stays the name,
            // with the default port.
            if (given >= 1 && given <= 65535) {
                host = entry.substr(0, colon);
                port = given;
            }
        }
        // Tested after the port is split off, so the loopback name is left out with a port as
        // well.
        if (host == kLoopbackName) continue;
        auto server = std::make_unique<protocol::ServerNamePort>();
        server->name = host;
        server->port = port;
        servers.emplace_back(std::move(server));
    }
    return servers;
}

// Finds the active checks that have a host. The nodes are built from the innermost outwards,
// because addNext takes each one over by move and it cannot be changed through its variable
// afterwards.
dbms::Tql_Select_Data parasiteChecksSelect(const tql::id_t& node) {
    tql::condition_list conditions =
        where(prop::active, tql::property_boolean_t::create(0, true), tql::REL_EQ);
    // A null reference compared with "not equal" keeps the checks whose parasiteOn is set.
    auto noHost = tql::property_object_t::create(prop::parasiteOn, {});
    noHost->is_null = true;
    conditions.push_back(tql::condition_t{tql::property_ptr(std::move(noHost)), tql::REL_NE});
    auto check = tql::select_node_t::createWithWhere(classid::Check, conditions, 4);
    // Just what collectParasiteRules reads; the full configuration comes with the second select.
    check->wanted_properties = {prop::parasiteOn, prop::parasitePattern};
    auto groups = tql::select_node_t::create(classid::CheckGroup, 3);
    groups->addNext(std::move(check));
    auto agentChecks = agentCheckGroups();
    agentChecks->addNext(std::move(groups));
    auto root = tql::select_node_t::create(classid::Node, 0);
    root->addNext(std::move(agentChecks));
    return oneOffSelect(node, std::move(root));
}

dbms::Tql_Select_Data configuredChecksSelect(const tql::id_t& node,
                                             const std::set<tql::id_t>& hosts) {
    // Must cover each property that buildCheckConf and its helpers read from a check. One left out
    // here would look absent there and silently take its default.
    std::set<uint32_t> wanted = {
        prop::agentId,         prop::frequency,      prop::checkType,
        prop::alertIfAbove,    prop::warnIfAbove,    prop::warnIfBelow,
        prop::alertIfBelow,    prop::rangeMin,       prop::rangeMax,
        prop::alertIfAbovePct, prop::warnIfAbovePct, prop::warnIfBelowPct,
        prop::alertIfBelowPct, prop::separatorRegex, prop::separatorInclusion,
        prop::silenceWarn,     prop::silenceAlert,   prop::noStates};
    for (uint32_t p = prop::stateAction0; p <= prop::stateAction31; ++p) wanted.insert(p);
    auto active = tql::select_node_t::createWithWhere(
        classid::Check, where(prop::active, tql::property_boolean_t::create(0, true), tql::REL_EQ),
        4);
    active->wanted_properties = wanted;
    // Log rules are requested beneath the active checks only. A host that is fetched just for its
    // parasites therefore brings none of its own and is sent with the parasite rules alone.
    active->addNext(tql::select_node_t::create(classid::LogCheckRule, 2));
    tql::object_set_t set;
    for (const tql::id_t& id : hosts) set.insert(tql::object_ref_t{id, {}});
    // Selects the hosts by id with no condition on active, since a parasite needs its host's log
    // entries even when the host itself is switched off.
    auto host = tql::select_node_t::createWithWhere(
        classid::Check, where(0, tql::property_object_set_t::create(0, set), tql::REL_IN), 4);
    host->wanted_properties = wanted;
    auto groups = tql::select_node_t::create(classid::CheckGroup, 3);
    groups->addNext(std::move(active));
    groups->addNext(std::move(host));
    auto agentChecks = agentCheckGroups();
    agentChecks->addNext(std::move(groups));
    auto root =
        tql::select_node_t::createWithProperties(classid::Node, {prop::checkinFrequency}, 4);
    root->addNext(std::move(agentChecks));
    return oneOffSelect(node, std::move(root));
}

// Ends the dialogue at once when there is no status object, otherwise leaves the end to
// agentConfigure6post. That step calls it again after a version conflict, so the list of changes
// is built anew on each call.
int markConfigured(BerProtocolState& state) {
    if (state.agentStatus == nullptr) {
        // Nothing holds flags to clear.
        debugLine("Configure successful");
        state.setInput(&main_machine);
        return BerProtocolState::GO_ON;
    }
    tql::property_vector changes;
    changes.emplace_back(tql::property_boolean_t::create(prop::agentReconfig, false));
    // The rescan flag is cleared only if this dialogue has dealt with a request for it; otherwise
    // it is left as it stands in the database.
    if (state.rescanRequested)
        changes.emplace_back(tql::property_boolean_t::create(prop::agentRescan, false));
    updateAgentStatus(state, std::move(changes));
    state.setParent(&agentConfigure6post);
    return BerProtocolState::GO_ON;
}

}  // namespace socketio

using namespace socketio;

// Comes first because the hosts are known only from their parasites: a host may be inactive, and
// the second select would then miss it without its id.
int agentConfigure6prepre(BerProtocolState& state, BerProtocolState::arg_base_t*) {
    state.enterState("agentConfigure6prepre", false);
    sendRequest<queues::TQL_SELECT>(state, kDatabaseQueue, parasiteChecksSelect(state.nodeId));
    state.setParent(&agentConfigure6pre);
    return BerProtocolState::GO_ON;
}

int agentConfigure6pre(BerProtocolState& state, const queues::event& reply,
                       BerProtocolState::arg_base_t*) {
    state.enterState("agentConfigure6pre", false);
    const auto* select = replyAs<queues::RETURN_TQL_SELECT>(reply);
    // A reply of another type gives nullptr and ends the dialogue before the status is read.
    if (select == nullptr) {
        configurationFailed(state, "Did not get devchecks config in aC6p");
        return BerProtocolState::ABORT;
    }
    if (select->status != 0) {
        logSelectError(state, "agentConfigure6pre", "agetnConfigure6pre", *select);
        return BerProtocolState::ABORT;
    }
    auto helper = std::make_unique<agent_config_helper_t>();
    // An empty result is no error here: the rules stay empty and the next select asks for the
    // active checks alone. agentConfigure6, in contrast, cannot go on without the node.
    if (!select->res.empty()) collectParasiteRules(*select->res.front(), helper->rules);
    sendRequest<queues::TQL_SELECT>(state, kDatabaseQueue,
                                    configuredChecksSelect(state.nodeId, helper->rules.hosts));
    // Gives the helper away, so it has to follow the request above, which still reads the hosts
    // from it.
    state.setParentWith(&agentConfigure6, std::move(helper));
    return BerProtocolState::GO_ON;
}

int agentConfigure6(BerProtocolState& state, const queues::event& reply,
                    BerProtocolState::arg_base_t* arg) {
    state.enterState("agentConfigure6", false);
    // The cast is unchecked and relies on agentConfigure6pre having registered this step with an
    // agent_config_helper_t.
    const auto& helper = static_cast<const agent_config_helper_t&>(*arg);
    const auto* select = replyAs<queues::RETURN_TQL_SELECT>(reply);
    if (select == nullptr) {
        configurationFailed(state, "Did not get devchecks config in aC6");
        return BerProtocolState::ABORT;
    }
    if (select->status != 0) {
        logSelectError(state, "agentConfigure6", "agetnConfigure6", *select);
        return BerProtocolState::ABORT;
    }
    if (select->res.empty()) {
        configurationFailed(state, "Error in agentConfigure6: Got no Node");
        return BerProtocolState::ABORT;
    }
    const tql::select_result_t& node = *select->res.front();
    protocol::ConfigureResp response;
    response.id = tql::id_t::toString(state.nodeId);
    const auto frequency = numberOf(node, prop::checkinFrequency);
    // Without a stored interval the agent is sent -1, while the checks fall back to
    // kDefaultFrequency. With 600 stored, both the interval and the checks' default are 600.
    response.checkinFrequency = frequency ? static_cast<int32_t>(*frequency) : -1;
    response.servers =
        clusterServers(configuration().cluster_members, configuration().socketio_bind_port);
    const int32_t defaultFrequency =
        frequency ? static_cast<int32_t>(*frequency) : kDefaultFrequency;
    uint32_t count = 0;
    // A node without the agentchecks group is valid and gets an answer with no groups and a count
    // of 0.
    if (!node.children.empty()) {
        KeyPath path;
        try {
            // The top-level group "action" is left out with all that lies under it; a group of
            // that name deeper in the tree is converted like the others.
            for (const auto& group : node.children.front()->children)
                if (textOf(*group, prop::agentId).value_or("") != "action")
                    appendCheckConfGroup(state, *group, response.groups, path, helper.rules, count,
                                         defaultFrequency);
        } catch (const errors::old_agent_invariant& e) {
            // Leaves before sendMessage and markConfigured, so the agent gets no partial answer
            // and the flags stay set.
            configurationFailed(state, "Error converting checks to 2.2 format: " + e.message());
            return BerProtocolState::ABORT;
        }
    }
    const std::string domain =
        state.agentDomainPath == "." ? std::string() : state.agentDomainPath + ": ";
    log_message(domain + "Instructed " + state.agentNodeName + " to perform " +
                std::to_string(count) + " checks");
    // Sent before the flags are cleared; in the reverse order a failure in between would lose the
    // request for a new configuration.
    state.sendMessage(response, false);
    return markConfigured(state);
}

int agentConfigure6post(BerProtocolState& state, const queues::event& reply,
                        BerProtocolState::arg_base_t*) {
    state.enterState("agentConfigure6post", false);
    const auto* updated = replyAs<queues::RETURN_TQL_UPDATE>(reply);
    // A reply of another type is given the status -1, so that it is reported below like a failed
    // update.
    const int32_t status = updated == nullptr ? -1 : updated->status;
    if (status == 0) {
        // The update has moved the stored object to a new version; keeping the old number would
        // make the next update from this dialogue conflict. agentStatus is not null here, since
        // markConfigured registers this step only after testing it.
        state.agentStatus->version = updated->new_version;
        state.rescanRequested = false;
        debugLine("Configure successful");
        state.setInput(&main_machine);
        return BerProtocolState::GO_ON;
    }
    // Someone else has changed the status object since its version was read. The current version
    // is fetched and the same flags are cleared again; rescanRequested is still set at this point,
    // so the repeat includes the rescan flag when the first try did.
    if (status == tql::ERR_CONCURRENT_UPDATE) {
        std::unique_ptr<tql::select_result_t> fresh =
            tqlutil::getObject(state.agentStatus->id, classid::Dot, siblingQueue());
        if (fresh != nullptr) state.agentStatus->version = fresh->version;
        return markConfigured(state);
    }
    configurationFailed(state, "Error updating AgentStatus in database (agentConfigure6post): " +
                                   std::to_string(status));
    return BerProtocolState::ABORT;
}
