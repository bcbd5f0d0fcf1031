/*
 * Turns the stored settings of one check or one node into labelled rows and subfolders of a report
 * section. The two entry points for checks and nodes go through the settings in a fixed sequence,
 * and most values come from properties already fetched with the object. Alert groups, log check
 * rules, node classes and scheduled downtime are looked up separately over the same database link.
 * An alert group may refer on to the node or the domain, so it is resolved step by step and the
 * steps taken are shown in front of the group's name. Missing or null settings mostly leave out
 * their row or folder, while a few get a fixed text such as "none" or "never checkin".
 */
#include "server/report/configuration_summary.h"

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/class_names.h"
#include "common/errors.h"
#include "common/logging.h"
#include "common/property.h"
#include "common/time_zone.h"
#include "server/report/result_writers.h"
#include "server/report/scheduled_downtime.h"
#include "tql/subscriber.h"

namespace reporter {

namespace {

constexpr int32_t kDebug = 0x1000;

constexpr uint32_t kIdProperty = 0;
constexpr uint32_t kName = 51;
constexpr uint32_t kLongLabel = 54;
constexpr uint32_t kCheckinFrequency = 200;
constexpr uint32_t kAlertGroup = 203;
constexpr uint32_t kCheckinScore = 207;
constexpr uint32_t kMissedCheckinScore = 208;
constexpr uint32_t kWarn = 209;
constexpr uint32_t kWarnCeiling = 210;
constexpr uint32_t kAlert = 211;
constexpr uint32_t kAlertCeiling = 212;
constexpr uint32_t kNodeClasses = 227;
constexpr uint32_t kPeriod = 307;
constexpr uint32_t kPlotMin = 326;
constexpr uint32_t kPlotMax = 327;
constexpr uint32_t kForecastEnabled = 400;
constexpr uint32_t kWarnOnForecast = 401;
constexpr uint32_t kForecastAlertTime = 402;
constexpr uint32_t kForecastAlertEstError = 403;
constexpr uint32_t kFrequency = 501;
constexpr uint32_t kAlertStrategy = 503;
constexpr uint32_t kGoodScore = 504;
constexpr uint32_t kWarnScore = 505;
constexpr uint32_t kAlertScore = 506;
constexpr uint32_t kWarnIfAbove = 510;
constexpr uint32_t kAlertIfAbove = 511;
constexpr uint32_t kInfoUrl = 512;
constexpr uint32_t kWarnIfBelow = 515;
constexpr uint32_t kAlertIfBelow = 516;
constexpr uint32_t kAgentId = 520;
constexpr uint32_t kComment = 524;
constexpr uint32_t kAcknowledgeAlerts = 536;
constexpr uint32_t kSeparatorRegex = 539;
constexpr uint32_t kSeparatorInclusion = 540;
constexpr uint32_t kAutomaticDowntime = 544;
constexpr uint32_t kAutomaticResetScores = 545;
constexpr uint32_t kSilenceWarn = 546;
constexpr uint32_t kSilenceAlert = 547;
constexpr uint32_t kRolling = 651;
constexpr uint32_t kAlertOneShot = 652;
constexpr uint32_t kMembers = 1300;
constexpr uint32_t kDestination = 1201;
constexpr uint32_t kText = 1700;
constexpr uint32_t kLabel = 2100;
constexpr uint32_t kOrder = 2200;
// First of 32 consecutive ids: slot i has its action at 2700 + i and its label at 2800 + i, so
// slot 5 uses 2705 and 2805.
constexpr uint32_t kStateAction0 = 2700;
constexpr uint32_t kStateLabel0 = 2800;
constexpr uint32_t kLogCheckRegex = 3101;
constexpr uint32_t kLogCheckStatus = 3102;
constexpr uint32_t kLogCheckLogDecision = 3103;
constexpr uint32_t kCheckPassword = 535;

// These two ids are not looked up as groups when a check has them as its alert group. They
// redirect: this one to the group of the check's node, the next one to the group of the enclosing
// domains.
const tql::id_t kAsNode{0, 2};
const tql::id_t kAsDomain{0, 3};

using Node = std::unique_ptr<tql::select_node_t>;
using Result = std::unique_ptr<tql::select_result_t>;

Node plain(uint32_t classId, int32_t flags) { return tql::select_node_t::create(classId, flags); }

// Matches one object by adding an equality condition on its id property to the class pattern. At
// the end of a chain it narrows the select to the path that leads to that object.
Node withId(uint32_t classId, const tql::id_t& id, int32_t flags) {
    tql::object_ref_t ref;
    ref.id = id;
    return tql::select_node_t::createWithWhere(
        classId, {tql::condition_t{tql::property_object_t::create(kIdProperty, ref), tql::REL_EQ}},
        flags);
}

// A chain of single-child patterns, outermost first.
Node chain(std::vector<Node> nodes) {
    // Builds from the innermost pattern outwards, because addNext takes ownership of a finished
    // child. For three patterns, i runs over 1 and 0: the third goes under the second, then the
    // second under the first. The list must not be empty, since back() is called without a check;
    // a single pattern is returned as it is.
    Node inner = std::move(nodes.back());
    for (std::size_t i = nodes.size() - 1; i-- > 0;) {
        nodes[i]->addNext(std::move(inner));
        inner = std::move(nodes[i]);
    }
    return inner;
}

// A property that was not fetched and one stored as null count the same here. The type is not
// looked at, so a present property can still give nothing from number() or string().
bool present(const tql::select_result_t& o, uint32_t property) {
    const tql::property_t* p = o.findProperty(property);
    return p != nullptr && !p->is_null;
}

// The value of an unsigned, integer or enumerated property.
std::optional<int64_t> number(const tql::select_result_t& o, uint32_t property) {
    // Folds three property types into one signed 64-bit value, so callers can compare against
    // plain constants. Absent, null and other types all give an empty optional, which compares
    // unequal to any number; tests such as `== 1` therefore need no separate check.
    const tql::property_t* p = o.findProperty(property);
    if (p == nullptr || p->is_null) return std::nullopt;
    switch (p->type()) {
        case tql::property_uint_t::code_:
            return static_cast<const tql::property_uint_t*>(p)->value;
        case tql::property_int_t::code_:
            return static_cast<const tql::property_int_t*>(p)->value;
        case tql::property_enum_t::code_:
            return static_cast<const tql::property_enum_t*>(p)->value;
        default:
            return std::nullopt;
    }
}

std::optional<tql::id_t> reference(const tql::select_result_t& o, uint32_t property) {
    const tql::property_t* p = o.findProperty(property);
    if (p == nullptr || p->is_null || p->type() != tql::property_object_t::code_)
        return std::nullopt;
    const tql::id_t& id = static_cast<const tql::property_object_t*>(p)->value.id;
    // An empty id is treated like a missing reference, so callers never start a lookup from it.
    if (id.empty()) return std::nullopt;
    return id;
}

std::optional<std::string> string(const tql::select_result_t& o, uint32_t property) {
    const tql::property_t* p = o.findProperty(property);
    if (p == nullptr || p->is_null || p->type() != tql::property_string_t::code_)
        return std::nullopt;
    return static_cast<const tql::property_string_t*>(p)->value;
}

// Writes into one folder of the section.
class Table {
  public:
    // Keeps a reference to the link, not a copy, so the link must outlive the Table and the
    // subfolder Tables made from it.
    Table(tqlutil::dbms_link& link, tql::id_t folder) : link_(link), folder_(std::move(folder)) {}

    void row(const std::string& label, const std::string& text) {
        createResultRow(link_, folder_, label, text, tql::id_t{});
    }
    void property(const std::string& label, const tql::select_result_t& o, uint32_t id) {
        addPropertyRow(link_, folder_, label, o, id, tql::id_t{});
    }
    // The folder is created in the database at once, before it has any row. That is why callers
    // test whether there is something to show before they call this.
    Table folder(const std::string& name) {
        return Table(link_, createResultFolder(link_, folder_, NRT_Grouping, name, tql::id_t{}));
    }
    const tql::id_t& id() const { return folder_; }

  private:
    tqlutil::dbms_link& link_;
    tql::id_t folder_;
};

std::string strategyText(const tql::select_result_t& o) {
    // A missing strategy is an empty optional, equals neither 0 nor 1, and so comes out as
    // "unknown".
    const std::optional<int64_t> s = number(o, kAlertStrategy);
    if (s == 0) return "Immediate";
    if (s == 1) return "ScoreKeeper";
    return "unknown";
}

bool anyPresent(const tql::select_result_t& o, std::initializer_list<uint32_t> ids) {
    return std::any_of(ids.begin(), ids.end(), [&](uint32_t id) { return present(o, id); });
}

// The first object of class `until` on the way down the first children.
const tql::select_result_t* walkTo(const tql::select_result_t& root, uint32_t until) {
    // The root itself may be the match. Only the first child is followed at each level, which
    // suits the single-child patterns from chain(); reaching an object without children before the
    // class is found gives null.
    const tql::select_result_t* at = &root;
    while (at->class_ != until) {
        if (at->children.empty()) return nullptr;
        at = at->children.front().get();
    }
    return at;
}

void logDebug(const std::string& text) {
    if (logEnabled(kDebug)) log_message(text, kDebug);
}

// Lists the rules and rule comments of a check in their stored order, one row each. They are child
// objects and not properties, so they need a select of their own starting at the check. When it
// returns nothing, no folder is made.
void addLogCheckRules(tqlutil::dbms_link& link, Table& section, const tql::select_result_t& check) {
    Node pattern = plain(classid::Check, 0);
    pattern->addNext(plain(classid::LogCheckRule, 2));
    pattern->addNext(plain(classid::LogCheckRuleComment, 2));
    Result found = tqlutil::selectOne(check.id, std::move(pattern), 0, link);
    if (!found) return;
    Table rules = section.folder("LogCheck rules");

    std::vector<const tql::select_result_t*> children;
    for (const auto& c : found->children) children.push_back(c.get());
    // Rules and comments are sorted together, so a comment keeps its place between the rules.
    // Entries without an order number come first, and the stable sort leaves them, and entries
    // with equal numbers, in the sequence they were fetched. Orders 3, none, 1 become none, 1, 3.
    // The pointers refer into `found`, which has to stay alive until the rows are written.
    std::stable_sort(children.begin(), children.end(), [](const auto* a, const auto* b) {
        const std::optional<int64_t> x = number(*a, kOrder);
        const std::optional<int64_t> y = number(*b, kOrder);
        if (!y) return false;
        if (!x) return true;
        return *x < *y;
    });

    // Collects the destinations first so that one select fetches the agent ids for all rules,
    // instead of one select per rule. With no destinations the select is skipped and the map stays
    // empty.
    std::vector<tql::id_t> destinations;
    for (const auto* c : children)
        if (c->class_ == classid::LogCheckRule)
            if (auto d = reference(*c, kDestination)) destinations.push_back(*d);
    std::map<tql::id_t, std::string> agentIds;
    if (!destinations.empty())
        for (const auto& r : tqlutil::select(destinations, plain(classid::Dot, 2), 0, link))
            // A destination whose agentId is no string is shown as deleted:
            // the rule is still listed.
            if (auto agent = string(*r, kAgentId)) agentIds[r->id] = *agent;

    for (const auto* c : children) {
        if (c->class_ == classid::LogCheckRule) {
            const tql::property_t& regex = c->getProperty(kLogCheckRegex);
            const tql::property_t& status = c->getProperty(kLogCheckStatus);
            const tql::property_t& decision = c->getProperty(kLogCheckLogDecision);
            // A rule needs its regex, status and decision with the expected types, because the
            // casts below rely on them. If one is null or of another type the whole rule is left
            // out, and the loop goes on with the next entry.
            if (regex.is_null || regex.type() != tql::property_string_t::code_ || status.is_null ||
                status.type() != tql::property_enum_t::code_ || decision.is_null ||
                decision.type() != tql::property_enum_t::code_)
                continue;
            std::string text = static_cast<const tql::property_string_t&>(regex).value + ": ";
            // Stays in place when the rule has no destination or when the map has no agent id for
            // it. It is only shown for decisions 2 and 3.
            std::string destination = "<deleted forward LogCheck>";
            if (auto d = reference(*c, kDestination))
                if (auto a = agentIds.find(*d); a != agentIds.end())
                    destination = "'" + a->second + "'";
            const uint32_t s = static_cast<const tql::property_enum_t&>(status).value;
            switch (static_cast<const tql::property_enum_t&>(decision).value) {
                case 0:
                case 1: {
                    const char* words[] = {"ok", "warn", "alert"};
                    // The bound protects the three-word array. Regex "error" with status 2 and
                    // decision 0 gives "error: alert log;", and with decision 1 "error: alert
                    // quiet;". A status of 3 or more leaves out the word.
                    if (s < 3) text += words[s];
                    text += static_cast<const tql::property_enum_t&>(decision).value == 0
                                ? " log"
                                : " quiet";
                    break;
                }
                case 2:
                    // The status is not shown for a forwarding rule: regex "error" with a
                    // destination whose agent id is "mail" gives "error: moveto 'mail';".
                    text += "moveto " + destination;
                    break;
                case 3:
                    text += "copyto " + destination;
                    break;
                default:
                    break;
            }
            rules.row("", text + ";");
        } else if (c->class_ == classid::LogCheckRuleComment) {
            if (auto comment = string(*c, kText)) rules.row("", "# " + *comment);
        }
    }
}

// The stored value is an index into the table: 3 gives "12 hours". Callers pass -1 when the value
// is not numeric, which the range test turns into "<unknown>".
const char* forecastTimeText(int64_t v) {
    static const char* const texts[] = {"1 hour",   "2 hours",  "6 hours",
                                        "12 hours", "24 hours", "48 hours"};
    return v >= 0 && v < 6 ? texts[v] : "<unknown>";
}

const char* forecastErrorText(int64_t v) {
    static const char* const texts[] = {"5 %", "10 %", "15 %", "20 %", "25 %"};
    return v >= 0 && v < 5 ? texts[v] : "<unknown>";
}

}  // namespace

// Writes the alert group's name and then a row for each of its alert paths that can be found. The
// group is resolved in up to two steps, from check to node and from there to the domains, and
// `prefix` collects the steps. The selects for the node and the alert paths start at reportDomain,
// the one for the domains at the root. When a lookup fails the function returns early with a log
// line, and the rest of the section is still written by the caller.
void addAlertGroupRows(tqlutil::dbms_link& link, const tql::id_t& folder,
                       const tql::select_result_t& object, const tql::id_t& reportDomain) {
    Table rows(link, folder);
    logDebug("creating alertgroup " + tql::id_t::toString(object.id) + " origin " +
             tql::id_t::toString(reportDomain));
    std::optional<tql::id_t> value = reference(object, kAlertGroup);
    if (!value) {
        rows.row("Alert group", "none");
        return;
    }
    std::string prefix;
    // The redirect to the node is only followed for checks and accumulations. An accumulation lies
    // one level deeper, below its check, so its chain has one more pattern.
    if (*value == kAsNode &&
        (object.class_ == classid::Check || object.class_ == classid::CheckAccumulation)) {
        std::vector<Node> nodes;
        nodes.push_back(plain(classid::Domain, 1));
        nodes.push_back(plain(classid::Node, 2));
        nodes.push_back(plain(classid::CheckGroup, 1));
        if (object.class_ == classid::Check) {
            nodes.push_back(withId(classid::Check, object.id, 0));
        } else {
            nodes.push_back(plain(classid::Check, 0));
            nodes.push_back(withId(classid::CheckAccumulation, object.id, 0));
        }
        Result found = tqlutil::selectOne(reportDomain, chain(std::move(nodes)), 0, link);
        if (!found) {
            logDebug("Couldn't get alertgroup " + tql::id_t::toString(*value));
            return;
        }
        const tql::select_result_t* node = walkTo(*found, classid::Node);
        if (node == nullptr) {
            log_message("Error: couldn't find AlertGroup.", 0);
            return;
        }
        // The node's own setting replaces the check's. It may be a real group, nothing, or a
        // redirect to the domain, and the code below handles each of these.
        value = reference(*node, kAlertGroup);
        prefix = object.class_ == classid::Check ? "as node -> " : "as check -> ";
    }
    // Reached with no value only after the redirect, so the row reads "as node -> none" for a
    // check whose node has no group, unlike the plain "none" above.
    if (!value) {
        rows.row("Alert group", prefix + "none");
        return;
    }
    if (*value == kAsDomain) {
        // After "as node -> " the domain's step is shown too: the group of a
        // check as for its node as for its domain reads "as node -> as
        // domain -> " and the group's name.
        prefix += "as domain -> ";
        Node root = plain(classid::Dot, 1);
        root->addNext(withId(classid::Dot, object.id, 0));
        Result found = tqlutil::selectOne(tql::rootDomainId(), std::move(root), 0, link);
        if (!found) {
            logDebug("Couldn't get root for determining AlertGroup");
            return;
        }
        // Holds the group in force at the current depth of the walk from the root down to the
        // object.
        std::optional<tql::id_t> candidate;
        const tql::select_result_t* at = found.get();
        // Goes from the outermost domain inwards, so a deeper setting overrides an outer one. A
        // real group replaces the candidate, a null one clears it, and a redirect keeps what was
        // inherited. With root group A, a domain below it set to "as domain" and then the node,
        // the result is A. The walk stops at the first node, whose own setting is not read here.
        while (at->class_ != classid::Node) {
            if (const tql::property_t* p = at->findProperty(kAlertGroup)) {
                std::optional<tql::id_t> own = reference(*at, kAlertGroup);
                if (p->is_null || !own)
                    candidate.reset();
                else if (*own != kAsNode && *own != kAsDomain)
                    candidate = own;
            }
            // Ends the walk when the object itself is met before any node. This comes after its
            // setting was read, so its own group counts too.
            if (at->id == object.id) break;
            if (at->children.empty()) {
                logDebug("Couldn't find current object in chain of children");
                return;
            }
            at = at->children.front().get();
        }
        value = candidate;
        if (!value) {
            logDebug("Couldn't get alertgroup ");
            return;
        }
    }
    Result group = tqlutil::getObject(*value, classid::AlertGroup, link);
    if (!group) {
        logDebug("Couldn't get alertgroup " + tql::id_t::toString(*value));
        return;
    }
    logDebug("Got alertgroup " + tql::id_t::toString(*value));
    const std::optional<std::string> name = string(*group, kName);
    // Without a name neither the group row nor the rows of its alert paths are written.
    if (!name) return;
    rows.row("Alert group", prefix + *name);

    const tql::property_t* members = group->findProperty(kMembers);
    if (members == nullptr || members->is_null ||
        members->type() != tql::property_object_set_t::code_)
        return;
    // Each member is selected again from the report's domain down through a user to the path. A
    // member this select does not find gets no row, and the loop carries on with the next one.
    for (const tql::object_ref_t& member :
         static_cast<const tql::property_object_set_t*>(members)->value) {
        logDebug("Got path " + tql::id_t::toString(member.id));
        std::vector<Node> nodes;
        nodes.push_back(plain(classid::Domain, 0));
        nodes.push_back(plain(classid::Domain, 1));
        nodes.push_back(plain(classid::User, 0));
        nodes.push_back(withId(classid::AlertPath, member.id, 2));
        Result found = tqlutil::selectOne(reportDomain, chain(std::move(nodes)), 0, link);
        if (!found) continue;
        const tql::select_result_t* path = walkTo(*found, classid::AlertPath);
        if (path == nullptr) {
            log_message("Error: couldn't find AlertPath.", 0);
            return;
        }
        logDebug("Got okay path " + tql::id_t::toString(member.id));
        rows.property(" ", *path, kLongLabel);
    }
}

// Writes the whole configuration of a check. Rows and folders are created in the sequence of the
// calls here, so moving a call changes the sequence in which they are stored. The check must have
// been fetched with its properties, since most rows read them directly; `zone` is only handed on
// for the scheduled downtime.
void analyseConfiguration(tqlutil::dbms_link& link, const tql::id_t& section,
                          const tql::select_result_t& check, const tql::id_t& reportDomain,
                          const TimeZone& zone) {
    Table t(link, section);
    t.property("Label", check, kLabel);
    t.property("Info URL", check, kInfoUrl);
    t.property("Check interval", check, kFrequency);
    addAlertGroupRows(link, section, check, reportDomain);
    t.property("Acknowledge alerts", check, kAcknowledgeAlerts);
    t.row("Alert strategy", strategyText(check));
    // A period code without a name is stored data this process cannot
    // show; the row is left out rather than ending the process.
    if (std::optional<int64_t> period = number(check, kPeriod);
        period && *period >= 0 && *period <= 7)
        t.row("Accumulation period", period2str(static_cast<int32_t>(*period)));
    t.property("Is rolling", check, kRolling);
    t.property("Alert one shot", check, kAlertOneShot);

    const tql::property_t* forecast = check.findProperty(kForecastEnabled);
    // Forecasting counts as off when the property is missing, null or not a boolean. The section
    // then has a single "Forecast enabled" row saying "false" and no folder.
    bool forecasting = false;
    if (forecast != nullptr && !forecast->is_null &&
        forecast->type() == tql::property_boolean_t::code_)
        forecasting = static_cast<const tql::property_boolean_t*>(forecast)->value;
    if (forecasting) {
        Table f = t.folder("Forecast settings");
        f.property("Warn on forecast", check, kWarnOnForecast);
        // Presence is tested first, so an unset limit gives no row at all, whereas one that is set
        // but not numeric or out of range shows "<unknown>".
        if (present(check, kForecastAlertTime))
            f.row("Warn for how long in the future",
                  forecastTimeText(number(check, kForecastAlertTime).value_or(-1)));
        if (present(check, kForecastAlertEstError))
            f.row("Warn only when estimated error is below",
                  forecastErrorText(number(check, kForecastAlertEstError).value_or(-1)));
    } else {
        t.row("Forecast enabled", "false");
    }

    t.property("Alert when below", check, kAlertIfBelow);
    t.property("Alert when above", check, kAlertIfAbove);
    t.property("Warn when below", check, kWarnIfBelow);
    t.property("Warn when above", check, kWarnIfAbove);

    addScheduledDowntime(link, section, check.id, zone);

    // The scores are shown only for strategy 1, the one that strategyText() calls "ScoreKeeper".
    if (number(check, kAlertStrategy) == 1) {
        Table s = t.folder("ScoreKeeper parameters");
        s.property("Good score", check, kGoodScore);
        s.property("Warn score", check, kWarnScore);
        s.property("Bad score", check, kAlertScore);
    }
    // The folder is made when at least one of the limits is set, so a check without either has no
    // empty folder here.
    if (anyPresent(check, {kPlotMin, kPlotMax})) {
        Table g = t.folder("Graph plotting");
        g.property("Min value", check, kPlotMin);
        g.property("Max value", check, kPlotMax);
    }

    struct Parameter {
        const char* label;
        uint32_t property;
    };
    // Labels and property ids in the sequence they are shown. The password has a named id because
    // the loop below must recognise it; a new parameter that holds a secret needs the same special
    // handling there, or its value goes out as an ordinary property row.
    static const Parameter kParameters[] = {
        {"Port", 508},
        {"URL to check", 534},
        {"Status pattern", 542},
        {"Content pattern", 543},
        {"Host to lookup", 518},
        {"Should resolve to one of", 519},
        {"Execute VRFY command", 541},
        {"User", 517},
        {"Password", kCheckPassword},
        {"Wait for close", 533},
        {"Custom check", 532},
    };
    // The password counts here as well, so a check with nothing but a password still gets the
    // folder, with the masked row in it.
    const bool anyParameter =
        std::any_of(std::begin(kParameters), std::end(kParameters),
                    [&](const Parameter& p) { return present(check, p.property); });
    if (anyParameter) {
        Table p = t.folder("Check parameter");
        for (const Parameter& parameter : kParameters) {
            // The stored password never reaches a report.
            if (parameter.property == kCheckPassword) {
                // Shows that a password is set without showing its value. The `continue` after it
                // is essential: without it the loop would go on to the property row, which is
                // given the stored property.
                if (present(check, kCheckPassword)) p.row(parameter.label, kPasswordMask);
                continue;
            }
            p.property(parameter.label, check, parameter.property);
        }
    }

    if (anyPresent(check, {kAutomaticDowntime, kAutomaticResetScores})) {
        Table r = t.folder("On reboot");
        r.property("Automatic downtime", check, kAutomaticDowntime);
        r.property("Automatic ScoreKeeper reset", check, kAutomaticResetScores);
    }

    // All 32 slots are tried, as the used ones need not be consecutive. The folder depends on the
    // actions alone; a label without an action does not bring it about.
    bool anyAction = false;
    for (uint32_t i = 0; i < 32; ++i) anyAction = anyAction || present(check, kStateAction0 + i);
    if (anyAction) {
        Table s = t.folder("State actions");
        for (uint32_t i = 0; i < 32; ++i) {
            const std::optional<std::string> label = string(check, kStateLabel0 + i);
            // A slot gets a row only when it has both a text label and an action. Label "stopped"
            // with action 2 gives the row "stopped" with "Alert"; an action that is not numeric or
            // above 2 gives "Unknown".
            if (!label || !present(check, kStateAction0 + i)) continue;
            const std::optional<int64_t> action = number(check, kStateAction0 + i);
            s.row(*label, action == 0   ? "Ok"
                          : action == 1 ? "Warn"
                          : action == 2 ? "Alert"
                                        : "Unknown");
        }
    }

    if (anyPresent(check, {kSeparatorRegex, kSeparatorInclusion, kSilenceWarn, kSilenceAlert})) {
        Table l = t.folder("LogCheck settings");
        l.property("Log entry separator", check, kSeparatorRegex);
        l.property("Separator inclusion", check, kSeparatorInclusion);
        l.property("Warn if silent for", check, kSilenceWarn);
        l.property("Alert if silent for", check, kSilenceAlert);
    }

    addLogCheckRules(link, t, check);
    t.property("", check, kComment);
    logDebug("Done Analysing check");
}

// The counterpart for a node. It shares the alert group, strategy and downtime steps with the
// check version, and adds the checkin settings and the node classes.
void analyseNodeConfiguration(tqlutil::dbms_link& link, const tql::id_t& section,
                              const tql::select_result_t& node, const tql::id_t& reportDomain,
                              const TimeZone& zone) {
    Table t(link, section);
    // An empty label is treated like a missing one, so the row is left out in both cases.
    if (std::optional<std::string> label = string(node, kLabel); label && !label->empty())
        t.row("Label", *label);
    t.property("Info URL", node, kInfoUrl);
    // Only a non-null unsigned value counts as an interval and is written as a bare number;
    // anything else is shown as "never checkin".
    const tql::property_t* checkin = node.findProperty(kCheckinFrequency);
    if (checkin != nullptr && !checkin->is_null && checkin->type() == tql::property_uint_t::code_)
        t.row("Checkin interval",
              std::to_string(static_cast<const tql::property_uint_t*>(checkin)->value));
    else
        t.row("Checkin interval", "never checkin");
    addAlertGroupRows(link, section, node, reportDomain);
    t.property("Acknowledge alerts", node, kAcknowledgeAlerts);
    t.row("Alert strategy", strategyText(node));
    // For a node, the ScoreKeeper values go straight into the section and not into a folder of
    // their own as for a check.
    if (number(node, kAlertStrategy) == 1) {
        t.property("Checkin score", node, kCheckinScore);
        t.property("Missed checkin score", node, kMissedCheckinScore);
        t.property("Warn at", node, kWarn);
        t.property("Warn ceiling", node, kWarnCeiling);
        t.property("Alert", node, kAlert);
        t.property("Alert ceiling", node, kAlertCeiling);
    }
    addScheduledDowntime(link, section, node.id, zone);

    const tql::property_t* classes = node.findProperty(kNodeClasses);
    if (classes == nullptr || classes->is_null ||
        classes->type() != tql::property_object_set_t::code_)
        return;
    // Created when the first class is actually found. A node whose class references all fail to
    // resolve therefore gets no empty "NodeClasses" folder.
    std::optional<tql::id_t> folder;
    for (const tql::object_ref_t& ref :
         static_cast<const tql::property_object_set_t*>(classes)->value) {
        Result nodeClass = tqlutil::getObject(ref.id, classid::NodeClass, link);
        // A reference that no longer leads to a class is passed over, and the remaining classes
        // are still listed.
        if (!nodeClass) continue;
        if (!folder)
            folder = createResultFolder(link, section, NRT_Grouping, "NodeClasses", section);
        addPropertyRow(link, *folder, " ", *nodeClass, kName, section);
    }
}

}  // namespace reporter
