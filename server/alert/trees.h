// The two object trees every alert message is written from: the target
// tree (the object a notification is about, inside its domains, node and
// check groups, with its status and summaries) and the recipient tree (the
// user with the alert path in use and the user's profile), the smaller
// selects of the summary and action sections, and the walks that find
// things in a fetched tree. The composition reads the trees only through
// these shapes.
#pragma once

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <utility>

#include "common/errors.h"
#include "common/identifiers.h"
#include "common/select_tree.h"

namespace errors {

// An object that a composition step needs does not exist; the message
// generator drops the notification for it.
KELVUN_MESSAGE_EXCEPTION(object_not_found, error::MessageException);

}  // namespace errors

namespace alert {

// The properties the composition reads.
namespace cprop {
inline constexpr uint32_t name = 51;
inline constexpr uint32_t siblingName = 52;
inline constexpr uint32_t treeLabel = 53;
inline constexpr uint32_t longLabel = 54;
inline constexpr uint32_t checkinFrequency = 200;
inline constexpr uint32_t plotMin = 326;
inline constexpr uint32_t plotMax = 327;
inline constexpr uint32_t frequency = 501;
inline constexpr uint32_t active = 502;
inline constexpr uint32_t warnIfAbove = 510;
inline constexpr uint32_t alertIfAbove = 511;
inline constexpr uint32_t infoUrl = 512;
inline constexpr uint32_t checkType = 513;
inline constexpr uint32_t warnIfBelow = 515;
inline constexpr uint32_t alertIfBelow = 516;
inline constexpr uint32_t agentId = 520;
inline constexpr uint32_t comment = 524;
inline constexpr uint32_t acknowledgeAlerts = 536;
inline constexpr uint32_t rangeMin = 548;
inline constexpr uint32_t rangeMax = 549;
inline constexpr uint32_t warnIfAbovePct = 550;
inline constexpr uint32_t alertIfAbovePct = 551;
inline constexpr uint32_t warnIfBelowPct = 552;
inline constexpr uint32_t alertIfBelowPct = 553;
inline constexpr uint32_t stateColors = 554;
inline constexpr uint32_t result = 702;
inline constexpr uint32_t explanation = 703;
inline constexpr uint32_t status = 800;
inline constexpr uint32_t destination = 1201;
inline constexpr uint32_t includeGraphs = 1209;
inline constexpr uint32_t graphInterval1 = 1210;
inline constexpr uint32_t graphInterval2 = 1211;
inline constexpr uint32_t graphInterval3 = 1212;
inline constexpr uint32_t graphNo = 1213;
inline constexpr uint32_t includeActions = 1214;
inline constexpr uint32_t includeSummary = 1215;
inline constexpr uint32_t includeSummarySms = 1216;
inline constexpr uint32_t uptimeGraphInterval = 1217;
inline constexpr uint32_t logCheckLines = 1218;
inline constexpr uint32_t smsSubject = 1221;
inline constexpr uint32_t showDomainPath = 1226;
inline constexpr uint32_t lastCheckin = 1500;
inline constexpr uint32_t badChecks = 1510;
inline constexpr uint32_t unknownChecks = 1511;
inline constexpr uint32_t label = 2100;
inline constexpr uint32_t order = 2200;
inline constexpr uint32_t unit = 2300;
inline constexpr uint32_t tsdbIndex = 2600;
inline constexpr uint32_t stateLabel0 = 2800;  // to stateLabel31 at 2831
inline constexpr uint32_t graphShowMinMax = 3002;
inline constexpr uint32_t graphShowNoResponse = 3003;
inline constexpr uint32_t graphAutoScale = 3004;
inline constexpr uint32_t graphTabularUptime = 3006;
inline constexpr uint32_t graphTabularEnum = 3007;
inline constexpr uint32_t timeZone = 3009;
inline constexpr uint32_t preferredUnit = 3010;
inline constexpr uint32_t preferredBinary = 3011;
inline constexpr uint32_t gid = 3400;
inline constexpr uint32_t actionId = 4200;
}  // namespace cprop

using tree_t = tql::select_result_t;

// The select templates. The target tree is run from the root 0.1 for the
// job's target T, the recipient tree for its alert path P; the three
// smaller ones for a node's identifier.
std::unique_ptr<tql::select_node_t> select_target(const tql::id_t& target);
std::unique_ptr<tql::select_node_t> select_recipient(const tql::id_t& path);
std::unique_ptr<tql::select_node_t> select_node_summary();
std::unique_ptr<tql::select_node_t> select_node_actions();
std::unique_ptr<tql::select_node_t> select_summary_checks(const std::set<tql::id_t>& unknown,
                                                          const std::set<tql::id_t>& bad);

// From the node down through single children (never past a User), the
// first child of the node reached with that class; null when none.
const tree_t* findChildOfClass(const tree_t& tree, uint32_t class_id);
// The first direct child of that class; null when none.
const tree_t* directChildOfClass(const tree_t& node, uint32_t class_id);

// The names of the domains from below the root down to the given domain
// (or down to the first object that is no domain) joined by "."; "." for
// none.
std::string domainPathTo(const tree_t& domain, const tree_t& root);
// The innermost domain above a node or domain export; null when the root
// is no domain.
const tree_t* findInnerDomain(const tree_t& node, const tree_t& root);

struct CheckPlace {
    std::string domainPath;
    const tree_t* domain = nullptr;  // innermost; the root when none below
    const tree_t* node = nullptr;
    const tree_t* outerGroup = nullptr;
};
// The domain path, innermost domain, node and outermost check group of a
// check or check accumulation.
CheckPlace findDomainAndNodeAndOuterGroup(const tree_t& check, const tree_t& root);

// Depth first, the first node with that identifier; null when none.
const tree_t* findById(const tql::id_t& id, const tree_t& tree);

// The recipient's domain path and User.
std::pair<std::string, const tree_t*> find_domain_and_username(const tree_t& root);

// The recipient's time zone for time texts: the profile's timeZone, or
// TimeZone::OWN_ZONE without one.
int32_t user_timezone(const tree_t& root);

// Typed reads of a fetched object's property that is absent or null: the
// fallback. Present values of another kind are errors::tql from the getter.
std::string stringOr(const tree_t& node, uint32_t property, const std::string& fallback = {});
bool booleanOr(const tree_t& node, uint32_t property, bool fallback);
// A present, non-null string value.
bool hasString(const tree_t& node, uint32_t property);
// The required string property: errors::tql when absent or of another kind.
std::string requiredString(const tree_t& node, uint32_t property);

}  // namespace alert
