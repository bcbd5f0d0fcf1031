/*
 * Collects the facts of one notification as name and value pairs, working from the general to the
 * specific. custom_alert_gen calls fill, which adds the path and recipient, then the kind of
 * event, and only then looks up the alerted object and branches on its class; checkVariables does
 * the work for checks. The recipient and the object each come from a query of their own, and the
 * trees they return must outlive the pointers taken into them. Values go in through add, so the
 * first writer of a name wins. Failures travel as exceptions, and one type of them becomes a false
 * result.
 */
#include "server/alert/script_environment.h"

#include <array>

#include "common/class_names.h"
#include "common/logging.h"
#include "common/numbers.h"
#include "server/alert/check_values.h"
#include "server/alert/composer.h"
#include "server/alert/links.h"
#include "server/alert/trees.h"
#include "tql/property_helpers.h"
#include "tql/subscriber.h"

namespace alert {

namespace {

using tree_t = tql::select_result_t;

std::string idText(const tql::id_t& id) { return tql::id_t::toString(id); }

void add(Environment& env, const std::string& name, const std::string& value) {
    // emplace does nothing when the key exists; operator[] with assignment would overwrite what
    // the caller had put there.
    env.emplace(name, value);
}

// A required property: absent is the getter's errors::tql; a null value or
// one of another kind leaves the variable out.
void addString(Environment& env, const std::string& name, const tree_t& node, uint32_t property) {
    const tql::property_t& p = node.getProperty(property);
    if (const auto* s = dynamic_cast<const tql::property_string_t*>(&p); s != nullptr && !p.is_null)
        add(env, name, s->value);
}

// Maps the status of a kind 0 entry to the script's word. Nothing is folded here: 10 and 11 share
// "unknown", while a status such as 5 falls through to "other".
const char* alertType(int32_t status) {
    switch (status) {
        case 1:
            return "ok";
        case 10:
        case 11:
            return "unknown";
        case 12:
            return "warn";
        case 13:
            return "alert";
        default:
            return "other";
    }
}

// Walks from the outer group down to the target and joins the siblingName of each level below the
// group with dots. The group's own name is left out, since it is reported as KV_CHECK_TYPE: for
// disk, then C, then free, the result is "C.free". If the target is the group itself the name is
// empty. A fork or a dead end before the target fails the assertion.
std::string checkName(const tree_t& group, const tree_t& target) {
    std::string name;
    const tree_t* n = &group;
    while (n->id != target.id) {
        if (n->children.size() != 1 || !n->children.front())
            error::assertFail("Not exactly one child in custom_alert_gen()");
        n = n->children.front().get();
        if (!hasString(*n, cprop::siblingName)) error::assertFail("No siblingName in check group");
        name += "." + requiredString(*n, cprop::siblingName);
    }
    // substr(1) drops the leading dot, and would throw on an empty string, hence the test.
    return name.empty() ? name : name.substr(1);
}

struct Limit {
    const char* name;
    uint32_t property;
};
// Just the absolute limits have a variable; the percentage limits that the SMS text also considers
// are not exported.
constexpr std::array<Limit, 4> kLimits = {{
    {"KV_WARN_IF_BELOW", cprop::warnIfBelow},
    {"KV_WARN_IF_ABOVE", cprop::warnIfAbove},
    {"KV_ALERT_IF_BELOW", cprop::alertIfBelow},
    {"KV_ALERT_IF_ABOVE", cprop::alertIfAbove},
}};

std::string number(double v) { return double2str(v, -1, -1); }

void checkVariables(Environment& env, const tree_t& target, const tree_t& summary,
                    const tree_t& root, const tree_t& recipientRoot, Composer& composer) {
    add(env, "KV_CHECK_ID", idText(target.id));
    // place points into root, so root has to stay alive until the last use of place below.
    const CheckPlace place = findDomainAndNodeAndOuterGroup(target, root);
    addString(env, "KV_NODE_LABEL", *place.node, cprop::longLabel);
    addString(env, "KV_NODE_DNS", *place.node, cprop::name);
    add(env, "KV_NODE_DOMAIN", place.domainPath);
    addString(env, "KV_CHECK_TYPE", *place.outerGroup, cprop::siblingName);
    add(env, "KV_CHECK_ACCUMULATION", target.class_ == classid::CheckAccumulation ? "yes" : "no");
    addString(env, "KV_CHECK_LABEL", target, cprop::longLabel);
    add(env, "KV_CHECK_NAME", checkName(*place.outerGroup, target));
    addString(env, "KV_EXPLANATION", summary, cprop::explanation);
    addString(env, "KV_RESULT_STR", summary, cprop::result);
    // Log checks get no value, unit or limit variables; their result is carried by KV_RESULT_STR
    // alone.
    if (!isLogCheck(target)) {
        const LatestValue v = latest_value(target, composer);
        // A check without a unit still gets KV_RESULT_VALUE and its limits; just these three
        // variables are missing.
        if (std::optional<units::Unit> unit = checkUnit(target)) {
            const units::Unit display = displayUnit(*unit, target);
            add(env, "KV_RESULT_UNIT", unit->label());
            add(env, "KV_RESULT_PREF_UNIT", display.label());
            add(env, "KV_RESULT_PREF_VALUE",
                number(units::Unit::convertValue(*unit, v.value, display, false).value));
        }
        add(env, "KV_RESULT_VALUE", number(v.value));
        // The limits are written unconverted, so a script should compare them with KV_RESULT_VALUE
        // and not with KV_RESULT_PREF_VALUE.
        for (const Limit& l : kLimits) {
            const tql::property_t* p = target.findProperty(l.property);
            // An unset limit leaves its variable out, which a script can tell apart from a limit
            // of 0.
            if (p == nullptr || p->is_null) continue;
            double d = 0;
            p->getScalar(d);
            add(env, l.name, number(d));
        }
    }
    if (!composer.webinterfaceUrl.empty())
        add(env, "KV_CHECK_URL",
            link_check(composer.webinterfaceUrl, target, *place.node, *place.domain,
                       recipientRoot));
    if (hasString(target, cprop::infoUrl)) {
        const std::string url = requiredString(target, cprop::infoUrl);
        if (!url.empty()) add(env, "KV_CHECK_INFO_URL", url);
    }
}

// Every normal exit returns true, including the early ones for kinds 1 and 4.
bool fill(Environment& env, const NotificationEntry& entry, Composer& composer) {
    add(env, "KV_VERSION", composer.version);
    add(env, "KV_DESTINATION", entry.destination);
    add(env, "KV_ALERTPATH_ID", idText(entry.path));

    auto recipient =
        tqlutil::selectOne(tql::rootDomainId(), select_recipient(entry.path), 0, composer.link);
    if (!recipient) throw errors::object_not_found("Could not find the user or alert path");
    // With more than one branch below the root, the owner of the path would be ambiguous.
    if (recipient->children.size() != 1)
        error::assertFail("Unexpected TQL result for path " + idText(entry.path));
    const auto [userDomain, user] = find_domain_and_username(*recipient);
    add(env, "KV_USER_ID", idText(user->id));
    if (hasString(*user, cprop::name)) add(env, "KV_USER_NAME", requiredString(*user, cprop::name));
    add(env, "KV_USER_DOMAIN", userDomain);

    // Kinds 1 and 4 return before the object is looked up, so entry.node and entry.object are not
    // read for them. A kind outside 0 to 4 gets no KV_TYPE but still goes on to the object.
    switch (entry.kind) {
        case 0:
            add(env, "KV_TYPE", alertType(entry.status));
            break;
        case 1:
            add(env, "KV_TYPE", "test");
            return true;
        case 2:
            add(env, "KV_TYPE", "unexpected_downtime");
            break;
        case 3:
            add(env, "KV_TYPE", "forecast");
            break;
        case 4:
            add(env, "KV_TYPE", "other");
            return true;
        default:
            break;
    }
    add(env, "KV_NODE_ID", idText(entry.node));

    auto root =
        tqlutil::selectOne(tql::rootDomainId(), select_target(entry.object), 0, composer.link);
    if (!root) throw errors::object_not_found("Could not find object to alert for");
    if (root->children.size() != 1)
        error::assertFail("Unexpected TQL result for check " + idText(entry.object));
    const tree_t* target = findById(entry.object, *root);
    // A target that is not in the tree and a target without a ScoreInfo child end in the same
    // assertion. The code below dereferences target, so it counts on assertFail not returning.
    const tree_t* score =
        target == nullptr ? nullptr : directChildOfClass(*target, classid::ScoreInfo);
    if (score == nullptr)
        error::assertFail("No score info children in custom_alert_gen for " + idText(entry.object));
    // May be null here: only the check branch insists on a summary.
    const tree_t* summary = directChildOfClass(*target, classid::CheckSummary);

    if (target->class_ == classid::Check || target->class_ == classid::CheckAccumulation) {
        if (summary == nullptr)
            error::assertFail("No check summary children in custom_alert_gen for " +
                              idText(entry.object));
        checkVariables(env, *target, *summary, *root, *recipient, composer);
    } else if (target->class_ == classid::Node) {
        addString(env, "KV_NODE_LABEL", *target, cprop::longLabel);
        addString(env, "KV_NODE_DNS", *target, cprop::name);
        add(env, "KV_NODE_DOMAIN", domainPathTo(*target, *root));
        add(env, "KV_CHECK_TYPE", "checkin");
    } else if (target->class_ == classid::DomainExport) {
        add(env, "KV_MOUNTER_GID", tql::gidToString(tql::asGid(target->getProperty(cprop::gid))));
        add(env, "KV_CHECK_TYPE", "export");
    } else {
        throw error::EFatal("Cannot generate Custom AlertPath environment for object of class " +
                            tql::className(target->class_));
    }
    return true;
}

}  // namespace

bool custom_alert_gen(Environment& env, const NotificationEntry& entry, Composer& composer) {
    // Other exceptions, such as the errors::tql of a required property that is absent, pass
    // through to the caller.
    try {
        return fill(env, entry, composer);
    } catch (const errors::object_not_found& e) {
        log_message("Error generating custom alert: " + e.text());
        return false;
    }
}

}  // namespace alert
