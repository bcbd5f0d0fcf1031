/*
 * Builds the plain-text mail body for a check, a check accumulation, a node or a domain export.
 * generate_text_mail finds the target's summary and score children, writes the lines that say
 * where the object lives, and then hands over to one body function by the target's class, or to
 * the downtime list for entries of kind 2. All of them append to one string, so the order of calls
 * is the layout of the mail. The recipient tree supplies the time zone and the alert path, whose
 * switches turn optional blocks on. The composer supplies the clock, the latest values and the
 * downtimes.
 */
#include "server/alert/text_mail.h"

#include <array>
#include <limits>

#include "common/class_names.h"
#include "common/time_text.h"
#include "common/utf8.h"
#include "render/kvml/kvml.h"
#include "server/alert/actions.h"
#include "server/alert/check_values.h"
#include "server/alert/composer.h"
#include "server/alert/links.h"
#include "server/alert/log_tables.h"
#include "server/alert/sms_body.h"
#include "server/alert/status_text.h"
#include "server/alert/summary.h"
#include "server/alert/trees.h"
#include "tql/property_helpers.h"

namespace alert {

namespace {

// Index under which exportBody asks for the log table of a domain export; the state lines in the
// same function use cprop::tsdbIndex.
constexpr uint32_t kTsdbIncident = 2601;
// Read from the check summary; checkBody tests that it holds a date before using it.
constexpr uint32_t kLastCheck = 700;

// checkBody picks one of the first three texts by the name of the outermost check group; nodeBody
// appends the last one.
const char* const kAgentChecks =
    "An AgentCheck performed on this node has violated its configured threshold. This may "
    "indicate a resource utilization problem on the node in question. Resource utilization "
    "problems can be temporary or permanent in nature - use the historic data in the Kelvun Web "
    "Interface to investigate the utilization of the given resource.";
const char* const kSnmpChecks =
    "A SnmpCheck performed on this node has violated its configured threshold. This may indicate "
    "a resource utilization problem on the node in question. Resource utilization problems can "
    "be temporary or permanent in nature - use the historic data in theKelvun Web Interface to "
    "investigate the utilization of the given resource.";
const char* const kNetChecks =
    "A NetCheck performed on this node has violated its configured threshold. This may indicate "
    "a resource utilization problem on the node in question, or it may be caused by congested or "
    "lost network connection to the node. Resource utilization problems can be temporary or "
    "permanent in nature - use the historic data in the Kelvun Web Interface to investigate the "
    "utilization of the given resource.";
const char* const kNodeProblem =
    "An agent configured in Kelvun did not report back to the server in a timely manner. This "
    "may indicate a connection problem between the agent host and the Kelvun Server, or it may "
    "indicate that the agent host is down. Use the links above to examine the status of the host "
    "in question, directly via the Kelvun Web Interface";

// The label brings its own padding and colon, so a new label has to be padded to the same width
// for the values to line up.
std::string line(const char* label, const std::string& value) { return label + value + "\n"; }

// The last child of the class.
const tree_t* lastChildOfClass(const tree_t& node, uint32_t class_id) {
    // There is no early exit: a later child of the class replaces an earlier one, whereas
    // directChildOfClass returns the first. Null children are skipped, and the result is null
    // without a match.
    const tree_t* found = nullptr;
    for (const auto& c : node.children)
        if (c && c->class_ == class_id) found = c.get();
    return found;
}

// Removes spaces at both ends but no tabs or line breaks: "  a b " has its first other character
// at 2 and its last at 4, so three characters, "a b", remain.
std::string strip(std::string text) {
    const auto first = text.find_first_not_of(' ');
    // Text made up of spaces ends here, because substr would throw with npos as its start.
    if (first == std::string::npos) return {};
    return text.substr(first, text.find_last_not_of(' ') - first + 1);
}

// Appends one space before measuring, so a text that is already too long still stays apart from
// the next column. "now" with width 24 becomes "now " and then gets 20 more spaces.
std::string padTo(std::string text, std::size_t width) {
    text += " ";
    // Measured with utf8::length, since size() would count a multi-byte character more than once
    // and make the padding too short.
    const std::size_t n = utf8::length(text);
    if (n < width) text.append(width - n, ' ');
    return text;
}

// A lookup that fails with errors::tql gives an empty text, so a downtime row is still written,
// just without its user.
std::string userField(const tql::id_t& user, uint32_t property, Composer& composer) {
    try {
        auto p = tqlutil::getProperty(user, classid::User, property, composer.link);
        std::string out;
        p->getString(out);
        return out;
    } catch (const errors::tql&) {
        return {};
    }
}

// Nothing is appended until the user's label has been read, so a failed lookup leaves out
// unchanged and drops the comment line as well.
void acknowledgement(std::string& out, const NotificationEntry& entry, Composer& composer) {
    try {
        auto p = tqlutil::getProperty(entry.user, classid::User, cprop::longLabel, composer.link);
        std::string who;
        p->getString(who);
        out += line("Acknowledged by      : ", who);
        if (!entry.comment.empty()) out += line("Comment              : ", entry.comment);
    } catch (const errors::tql&) {
    }
}

// Adds no line when the property is missing, null, not a string, or empty.
void infoUrl(std::string& out, const tree_t& object) {
    if (!hasString(object, cprop::infoUrl)) return;
    const std::string url = requiredString(object, cprop::infoUrl);
    if (!url.empty()) out += line("Info URL             : ", url);
}

void downtimeSchedule(std::string& out, const tree_t& target, const tree_t& recipientRoot,
                      Composer& composer) {
    // Times are shown in the recipient's zone. The clock is read once, so the lookup and all rows
    // work from the same moment.
    const TimeZone zone(user_timezone(recipientRoot));
    const int64_t now = composer.now();
    out += "\nDowntime schedule:\n" + std::string(70, '=') + "\n" +
           "From                    Till                    By user\n" + std::string(70, '=') +
           "\n";
    // The table heading is already written here, so a composer without this callback yields an
    // empty table.
    if (!composer.downtimes) return;
    for (const DowntimeEntry& d : composer.downtimes(target.id, now)) {
        // A start of 0 prints as "now". The second call pads the whole row to 48 rather than the
        // end time alone, which puts the user under the "By user" heading even when the start time
        // overran its 24 columns, as long as both fit in 48.
        std::string row = padTo(d.start == 0 ? "now" : future_time2str(d.start, now, zone), 24);
        row = padTo(row + future_time2str(d.end, now, zone), 48);
        row += userField(d.user, cprop::name, composer) + "\n";
        if (!d.comment.empty()) row += d.comment + "\n";
        out += row + std::string(70, '-') + "\n";
    }
}

// One kind of limit. It may be held as an absolute value or as a percentage, so both property ids
// go to threshold_text together; above tells it the direction of the limit.
struct Threshold {
    const char* name;
    uint32_t absolute, percentage;
    bool above;
};
// The order here is the order of the lines in the mail, from the upper alert limit down to the
// lower one.
constexpr std::array<Threshold, 4> kThresholds = {{
    {"Alert when above ", cprop::alertIfAbove, cprop::alertIfAbovePct, true},
    {"Warn when above ", cprop::warnIfAbove, cprop::warnIfAbovePct, true},
    {"Warn when below ", cprop::warnIfBelow, cprop::warnIfBelowPct, false},
    {"Alert when below ", cprop::alertIfBelow, cprop::alertIfBelowPct, false},
}};

// Returns NaN for a missing or null bound, which keeps "no bound" apart from a real bound of 0.
double rangeOrNaN(const tree_t& check, uint32_t property) {
    const tql::property_t* p = check.findProperty(property);
    if (p == nullptr || p->is_null) return std::numeric_limits<double>::quiet_NaN();
    double d = 0;
    p->getScalar(d);
    return d;
}

void thresholds(std::string& out, const tree_t& check, Composer& composer) {
    // A check for which checkUnit finds no unit gets no threshold lines at all.
    std::optional<units::Unit> unit = checkUnit(check);
    if (!unit) return;
    const units::Unit display = displayUnit(*unit, check);
    const double low = rangeOrNaN(check, cprop::rangeMin);
    const double high = rangeOrNaN(check, cprop::rangeMax);
    // Fetched once, so the four limits are compared with the same value.
    const LatestValue v = latest_value(check, composer);
    const char* prefix = "Thresholds           : ";
    for (const Threshold& t : kThresholds) {
        const ThresholdText text = threshold_text(check, t.absolute, t.percentage, low, high, *unit,
                                                  display, t.above, v.value);
        if (text.text.empty()) continue;
        out +=
            std::string(prefix) + t.name + text.text + (text.crossed ? " <- violated" : "") + "\n";
        // Changed only after a line has been written, so the label goes to the first limit that is
        // set. With just the two lower limits set, "Warn when below" carries "Thresholds" and
        // "Alert when below" gets the blank prefix.
        prefix = "                     : ";
    }
}

// Needs a place filled by findDomainAndNodeAndOuterGroup, because its node, domain and outer group
// are dereferenced without a test. The blocks between the facts and the problem description depend
// on the switches of the alert path, which count as off when missing.
void checkBody(std::string& out, const NotificationEntry& entry, const tree_t& check,
               const CheckPlace& place, const tree_t& score, const tree_t& summary,
               const tree_t& path, const tree_t& recipientRoot, Composer& composer) {
    const TimeZone zone(user_timezone(recipientRoot));
    const auto status = static_cast<int32_t>(tql::numberOf(score.getProperty(cprop::status)));
    out += line("Status               : ", status_text(status));
    out += line("Explanation          : ", requiredString(summary, cprop::explanation));
    out += line("Last result          : ", strip(requiredString(summary, cprop::result)));
    const bool logCheck = isLogCheck(check);
    // Log checks skip the limits; their lines can follow further down as a log table.
    if (!logCheck) thresholds(out, check, composer);
    const std::string& base = composer.webinterfaceUrl;
    if (!base.empty()) {
        out += "Web interface link:\n  " +
               link_check(base, check, *place.node, *place.domain, recipientRoot) + "\n\n";
        // An alert that already has a user names that person instead of offering the
        // acknowledgement link. The link in turn needs the check's own switch, which counts as off
        // when missing.
        if (!entry.user.empty()) {
            acknowledgement(out, entry, composer);
        } else if (booleanOr(check, cprop::acknowledgeAlerts, false)) {
            out += "Acknowledgement link   :\n  " +
                   link_acknowledge(base, check, *place.node, *place.domain, recipientRoot) +
                   "\n\n";
        }
        // The link stands in for the action list: it is written when the check has an action
        // connection of its own and the path does not ask for the actions in the mail itself.
        if (directChildOfClass(check, classid::ActionConnection) != nullptr &&
            !booleanOr(path, cprop::includeActions, false))
            out += "Check Actions link     :\n  " +
                   link_check_actions(base, *place.domain, *place.node, check, nullptr,
                                      recipientRoot) +
                   "\n\n";
    }
    infoUrl(out, check);
    // The type is tested as well as null before getDate is called; a value of another type drops
    // the line.
    if (const tql::property_t* last = summary.findProperty(kLastCheck);
        last != nullptr && !last->is_null && last->type() == tql::property_date_t::code_) {
        int64_t t = 0;
        last->getDate(t);
        out += line("Last check at        : ", time2str(t, zone));
    }
    if (const tql::property_t* f = check.findProperty(cprop::frequency);
        f != nullptr && !f->is_null && f->type() == tql::property_uint_t::code_) {
        uint32_t n = 0;
        f->getUint(n);
        out += "Check interval       : " + std::to_string(n) + " seconds\n";
    }
    out += "\n";
    comment_block(out, check);
    // The generators below are shared with the HTML mail and take an image map. This one is local
    // and discarded on return.
    ImageMap none;
    // A check with its own action connections lists those; otherwise the actions of the node are
    // listed.
    if (booleanOr(path, cprop::includeActions, false)) {
        if (directChildOfClass(check, classid::ActionConnection) != nullptr)
            generate_action_conns(out, none, *place.domain, *place.node, check, recipientRoot,
                                  false, composer);
        else
            generate_actions(out, none, *place.node, *place.domain, recipientRoot, false, composer);
    }
    // The graph switch has an effect on log checks alone here: they get a table of lines, and
    // other checks get nothing in its place.
    if (booleanOr(path, cprop::includeGraphs, false) && logCheck) {
        const tql::property_t* lines = path.findProperty(cprop::logCheckLines);
        // A missing or null line count is passed on as 0.
        const auto count =
            lines == nullptr || lines->is_null ? 0u : static_cast<uint32_t>(tql::numberOf(*lines));
        generate_log_table(out, none, check, count, false, cprop::tsdbIndex, recipientRoot,
                           composer);
    }
    // The group directly below the node decides the text, however deeply the check is nested in
    // further groups. The names must match exactly; any other name is printed after the error
    // text.
    const std::string group = stringOr(*place.outerGroup, cprop::siblingName);
    out += "Problem description: ";
    if (group == "agentchecks")
        out += kAgentChecks;
    else if (group == "snmpchecks")
        out += kSnmpChecks;
    else if (group == "netchecks")
        out += kNetChecks;
    else
        out += "Error generating problem description: " + group;
    out += "\n";
    if (booleanOr(path, cprop::includeSummary, false))
        generate_summary(out, none, check, *place.node, *place.domain, recipientRoot, false,
                         composer);
}

// Unlike checkBody, this writes the comment after the actions. The node is its own location, so it
// is passed both as target and as node to the acknowledgement link and the summary.
void nodeBody(std::string& out, const NotificationEntry& entry, const tree_t& node,
              const tree_t& domain, const tree_t& score, const tree_t& summary, const tree_t& path,
              const tree_t& recipientRoot, Composer& composer) {
    const int64_t now = composer.now();
    const tql::property_t* last = summary.findProperty(cprop::lastCheckin);
    // Tested before lastCheckin is used: its initial 0 would otherwise be reported as a real
    // checkin a very long time ago.
    const bool never = last == nullptr || last->is_null;
    int64_t lastCheckin = 0;
    if (!never) last->getDate(lastCheckin);
    if (never)
        out += "The host has never checked in.\n";
    else
        out += "The host is late for checkin by " + duration_since(lastCheckin, false, now) + ".\n";
    const auto status = static_cast<int32_t>(tql::numberOf(score.getProperty(cprop::status)));
    out += line("Status               : ", status_text(status));
    out += line("Last checkin         : ", never ? "Never checked in" : timeAgo(now - lastCheckin));
    // A missing or null interval means that the agent is not expected to check in, so a sentence
    // replaces the number.
    const tql::property_t* f = node.findProperty(cprop::checkinFrequency);
    if (f == nullptr || f->is_null)
        out += "Checkin interval     : This agent should not check in\n";
    else
        out += "Checkin interval     : " + std::to_string(tql::numberOf(*f)) + "s\n";
    const std::string& base = composer.webinterfaceUrl;
    if (!base.empty()) {
        out += "Web interface link   :\n  " + link_node(base, node, domain, recipientRoot) + "\n\n";
        if (!entry.user.empty())
            acknowledgement(out, entry, composer);
        else if (booleanOr(node, cprop::acknowledgeAlerts, false))
            out += "Acknowledgement link :\n  " +
                   link_acknowledge(base, node, node, domain, recipientRoot) + "\n\n";
    }
    infoUrl(out, node);
    ImageMap none;
    if (booleanOr(path, cprop::includeActions, false))
        generate_actions(out, none, node, domain, recipientRoot, false, composer);
    comment_block(out, node);
    out += std::string("\nProblem description: ") + kNodeProblem;
    if (booleanOr(path, cprop::includeSummary, false))
        generate_summary(out, none, node, node, domain, recipientRoot, false, composer);
}

// The state lines depend on a successful query for the latest record; the rest of the body is
// written without them if it fails.
void exportBody(std::string& out, const tree_t& exp, const tree_t& domain, const tree_t& score,
                const tree_t& path, const tree_t& recipientRoot, Composer& composer) {
    const auto status = static_cast<int32_t>(tql::numberOf(score.getProperty(cprop::status)));
    out += line("Status               : ", status_text(status));
    if (composer.latest) {
        dbms::TSDB_Get_Latest_Data_Record_Data request;
        request.id = exp.id;
        request.index_property = cprop::tsdbIndex;
        const auto reply = composer.latest(request);
        // The cast gives null both for an empty reply and for data of another kind, so the test
        // below covers both. The pointer refers to data held by reply and is valid as long as
        // reply is.
        const auto* e = dynamic_cast<const tsdb::data_interval_enum_t*>(reply.data.get());
        if (reply.status == 0 && reply.data_type == 3 && e != nullptr) {
            out += line("State                : ", syncStateText(e->mask));
            out += line("Last updated         : ", timeAgo(composer.now() - e->start));
        }
    }
    if (!composer.webinterfaceUrl.empty())
        out += "Web interface link   :\n " +
               link_domain_export(composer.webinterfaceUrl, exp, domain, recipientRoot) + "\n\n";
    out += "\n";
    // The log table of an export is written whatever the graph switch says; the path influences
    // just the count.
    const tql::property_t* lines = path.findProperty(cprop::logCheckLines);
    const auto count =
        lines == nullptr || lines->is_null ? 0u : static_cast<uint32_t>(tql::numberOf(*lines));
    ImageMap none;
    generate_log_table(out, none, exp, count, false, kTsdbIncident, recipientRoot, composer);
    comment_block(out, exp);
}

}  // namespace

void comment_block(std::string& out, const tree_t& object) {
    if (!hasString(object, cprop::comment)) return;
    const std::string comment = requiredString(object, cprop::comment);
    if (comment.empty()) return;
    // Converted into a separate string, so a parse error halfway leaves no partial text in out.
    // The raw comment is quoted in the error line instead.
    std::string text;
    try {
        kvml::toText(text, comment);
        out += "Comment: " + text;
    } catch (const error::EParseError& e) {
        out += "Parse error: " + e.text() + " in \"" + comment + "\"";
    }
    // Ends the block with exactly one line break of its own if the comment did not bring one, and
    // then adds a blank line. "abc" becomes "Comment: abc" followed by two line breaks.
    if (out.empty() || out.back() != '\n') out += "\n";
    out += "\n";
}

// Relies on assertFail not returning, because the pointers tested with it are dereferenced
// afterwards. The target must be part of targetRoot, since its location is read from that tree.
void generate_text_mail(const NotificationEntry& entry, std::string& text, const tree_t& target,
                        const tree_t& targetRoot, const tree_t& recipientRoot, Composer& composer) {
    const tree_t* path = findChildOfClass(recipientRoot, classid::AlertPath);
    if (path == nullptr)
        error::assertFail("No path object found as a child to user in generate_text_mail");
    const tree_t* nodeSummary = lastChildOfClass(target, classid::NodeSummary);
    const tree_t* checkSummary = lastChildOfClass(target, classid::CheckSummary);
    const tree_t* score = lastChildOfClass(target, classid::ScoreInfo);
    // Required for downtime warnings too, although they do not print a status.
    if (score == nullptr) error::assertFail("No score info children in generate_text_mail");
    // Earlier contents survive a missing path or score, but not the failures further down.
    text.clear();

    const bool isCheck =
        target.class_ == classid::Check || target.class_ == classid::CheckAccumulation;
    // Stays empty for other classes. Its pointers lead into targetRoot, so they are valid as long
    // as that tree is.
    CheckPlace place;
    const tree_t* domain = nullptr;
    if (isCheck) {
        if (checkSummary == nullptr)
            error::assertFail("No check summary children in generate_text_mail");
        place = findDomainAndNodeAndOuterGroup(target, targetRoot);
        domain = place.domain;
    } else if (target.class_ == classid::Node) {
        if (nodeSummary == nullptr)
            error::assertFail("No node summary children in generate_text_mail");
        domain = findInnerDomain(target, targetRoot);
    } else if (target.class_ == classid::Domain) {
        domain = &target;
    } else if (target.class_ == classid::DomainExport) {
        domain = findInnerDomain(target, targetRoot);
    }
    if (domain != nullptr)
        text += line("Kelvun Domain        : ", domainPathTo(*domain, targetRoot));
    if (target.class_ == classid::DomainExport)
        text += line("Export name          : ", requiredString(target, cprop::longLabel));
    if (isCheck)
        text += line("Node                 : ", requiredString(*place.node, cprop::longLabel));
    else if (target.class_ == classid::Node)
        text += line("Node                 : ", requiredString(target, cprop::longLabel));
    if (isCheck) text += line("Check                : ", requiredString(target, cprop::longLabel));

    // A downtime warning consists of the location lines and the schedule, and ends before any
    // status is read.
    if (entry.kind == 2) {
        downtimeSchedule(text, target, recipientRoot, composer);
        return;
    }
    // A domain passes the location lines above but has no body here, so it is accepted for
    // downtime warnings and fails an assertion otherwise.
    if (isCheck)
        checkBody(text, entry, target, place, *score, *checkSummary, *path, recipientRoot,
                  composer);
    else if (target.class_ == classid::Node)
        nodeBody(text, entry, target, *domain, *score, *nodeSummary, *path, recipientRoot,
                 composer);
    else if (target.class_ == classid::DomainExport)
        exportBody(text, target, *domain, *score, *path, recipientRoot, composer);
    else
        error::assertFail("Attempt to generate alert for neither Node nor Check");
}

}  // namespace alert
