/*
 * Builds the HTML body of one alert or downtime mail. generate_html_mail first looks up the path,
 * summaries and score it depends on, then collects caption and value rows that suit the target's
 * class, and only then writes them as the info table. The sections below the table follow the
 * options stored on the recipient's path, while a downtime mail stops after its schedule. The same
 * html string and ImageMap are handed from helper to helper, so the order of calls is the order of
 * the sections in the mail. Values in the rows are markup already, so text is escaped before it is
 * put there.
 */
#include "server/alert/html_mail.h"

#include <algorithm>
#include <array>
#include <limits>
#include <utility>
#include <vector>

#include "common/class_names.h"
#include "common/notification_methods.h"
#include "common/periods.h"
#include "common/time_text.h"
#include "render/kvml/kvml.h"
#include "server/alert/actions.h"
#include "server/alert/check_images.h"
#include "server/alert/check_values.h"
#include "server/alert/composer.h"
#include "server/alert/links.h"
#include "server/alert/log_tables.h"
#include "server/alert/sms_body.h"
#include "server/alert/summary.h"
#include "server/alert/text_mail.h"
#include "server/alert/trees.h"
#include "tql/property_helpers.h"

namespace alert {

namespace {

using Rows = std::vector<std::pair<std::string, std::string>>;
// Passed as the index property for the log table of a domain export, where a check passes
// cprop::tsdbIndex.
constexpr uint32_t kTsdbIncident = 2601;
constexpr uint32_t kLastCheck = 700;

const char* const kStyle =
    "<style type=\"text/css\">\n<!--\n"
    "td.s { background: url('cid:fadeheader') #cccccc }\n"
    "table.b { border: 1px solid black; background: #cccccc }\n"
    "table.down { border: 1px solid black; background: #cccccc }\n"
    "table.down td { padding: 2px 14px 2px 14px }\n"
    "table.down tr.odd { background: #dddddd }\n"
    "td.lb { border-bottom: 1pt solid #dddddd }\n"
    "div.tt { display: none; position: absolute; padding: 4px; border: black solid 1px; "
    "background-color: #FFFFC0; color: #000000; text-align: left }\n"
    "span.htt:hover + div.tt { display: block }\n"
    "-->\n</style>\n";

// Takes plain text, not markup: a tag passed in would show up as text in the mail.
std::string esc(const std::string& s) { return kvml::escapeHtmlLines(s); }
// Quotes the url itself but inserts text as it stands, so that callers can pass markup; plain text
// must go through esc first.
std::string anchor(const std::string& url, const std::string& text) {
    return "<a href=" + htmlQuote(url) + ">" + text + "</a>";
}

// Runs on after a match, so the last child of the class wins: for children A1, B, A2 and class A
// it returns A2. Empty child slots are skipped. The result points into node's tree and must not
// outlive it.
const tree_t* lastChildOfClass(const tree_t& node, uint32_t class_id) {
    const tree_t* found = nullptr;
    for (const auto& c : node.children)
        if (c && c->class_ == class_id) found = c.get();
    return found;
}

int32_t statusOf(const tree_t& score) {
    return static_cast<int32_t>(tql::numberOf(score.getProperty(cprop::status)));
}

std::string statusRow(int32_t status, ImageMap& images) {
    return lamp_with_text(status, images, status_text(status), status_text(status), false);
}

// An absent or null bound becomes NaN instead of 0, because 0 is a possible bound of its own.
double rangeOrNaN(const tree_t& check, uint32_t property) {
    const tql::property_t* p = check.findProperty(property);
    if (p == nullptr || p->is_null) return std::numeric_limits<double>::quiet_NaN();
    double d = 0;
    p->getScalar(d);
    return d;
}

// found tells a failed lookup from a user whose label is empty, as both return an empty string.
// Only errors::tql is caught here; another exception ends the mail. The result is escaped already,
// so callers must not pass it through esc again.
std::string userLongLabel(const tql::id_t& user, Composer& composer, bool& found) {
    try {
        auto p = tqlutil::getProperty(user, classid::User, cprop::longLabel, composer.link);
        std::string out;
        p->getString(out);
        found = true;
        // A name users choose themselves: escaped like every other text.
        return esc(out);
    } catch (const errors::tql&) {
        found = false;
        return {};
    }
}

// A missing or empty URL gives no row. The presence test comes first because requiredString is
// meant for properties that exist.
void infoUrlRow(Rows& rows, const tree_t& object) {
    if (!hasString(object, cprop::infoUrl)) return;
    const std::string url = requiredString(object, cprop::infoUrl);
    if (!url.empty()) rows.emplace_back("Info URL", anchor(url, esc(url)));
}

// The comment is KVML source and is rendered, not escaped. If it does not parse, the mail still
// goes on and shows the error together with the escaped source.
void commentParagraph(std::string& out, const tree_t& object) {
    if (!hasString(object, cprop::comment)) return;
    const std::string comment = requiredString(object, cprop::comment);
    if (comment.empty()) return;
    std::string text;
    try {
        kvml::toHtml(text, comment, "");
    } catch (const error::EParseError& e) {
        // Assigns rather than appends, so anything toHtml wrote before it threw is dropped.
        text = "Parse error: " + esc(e.text()) + " in \"" + esc(comment) + "\"";
    }
    out += "<p><strong>Comment:</strong> " + text + "</p>\n";
}

// Compares the whole group name, case included. A null result is an expected answer: the caller
// then prints a line that names the group instead.
const char* problemText(const std::string& group) {
    if (group == "agentchecks")
        return "An AgentCheck performed on this node has violated its configured threshold. This "
               "may indicate a resource utilization problem on the node in question. Resource "
               "utilization problems can be temporary or permanent in nature - use the historic "
               "data in the Kelvun Web Interface to investigate the utilization of the given "
               "resource.";
    if (group == "snmpchecks")
        return "A SnmpCheck performed on this node has violated its configured threshold. This "
               "may indicate a resource utilization problem on the node in question. Resource "
               "utilization problems can be temporary or permanent in nature - use the historic "
               "data in theKelvun Web Interface to investigate the utilization of the given "
               "resource.";
    if (group == "netchecks")
        return "A NetCheck performed on this node has violated its configured threshold. This may "
               "indicate a resource utilization problem on the node in question, or it may be "
               "caused by congested or lost network connection to the node. Resource utilization "
               "problems can be temporary or permanent in nature - use the historic data in the "
               "Kelvun Web Interface to investigate the utilization of the given resource.";
    return nullptr;
}

const char* const kNodeProblem =
    "An agent configured in Kelvun did not report back to the server in a timely manner. This "
    "may indicate a connection problem between the agent host and the Kelvun Server, or it may "
    "indicate that the agent host is down. Use the links above to examine the status of the host "
    "in question, directly via the Kelvun Web Interface";

// A missing or null count becomes 0, which goes to generate_log_table unchanged.
uint32_t logLines(const tree_t& path) {
    const tql::property_t* p = path.findProperty(cprop::logCheckLines);
    return p == nullptr || p->is_null ? 0u : static_cast<uint32_t>(tql::numberOf(*p));
}

// One limit of a check. absolute and percentage are the two properties that can hold it, above
// gives the side on which it counts as crossed, and lamp is the status shown once it is.
struct Threshold {
    const char* name;
    uint32_t absolute, percentage;
    bool above;
    int32_t lamp;
};
// The order here is the order in the mail, from the upper alert limit down to the lower one. Each
// name ends in a space because the limit's text is appended directly.
constexpr std::array<Threshold, 4> kThresholds = {{
    {"Alert when above ", cprop::alertIfAbove, cprop::alertIfAbovePct, true, 13},
    {"Warn when above ", cprop::warnIfAbove, cprop::warnIfAbovePct, true, 12},
    {"Warn when below ", cprop::warnIfBelow, cprop::warnIfBelowPct, false, 12},
    {"Alert when below ", cprop::alertIfBelow, cprop::alertIfBelowPct, false, 13},
}};

// Returns a period code, not a length in seconds; period2time or get_next_period turns it into a
// time span.
int32_t periodOr(const tree_t& path, uint32_t property, int32_t fallback) {
    const tql::property_t* p = path.findProperty(property);
    if (p == nullptr || p->is_null) return fallback;
    return static_cast<int32_t>(tql::numberOf(*p));
}

// The graphs of each interval, one when unset: a stored number past what a
// mail carries is drawn as that many.
int32_t graphCount(const tree_t& path) {
    const tql::property_t* p = path.findProperty(cprop::graphNo);
    if (p == nullptr || p->is_null) return 1;
    const double n = tql::numberOf(*p);
    // Written as a negation so that NaN ends here too, along with zero and negative numbers, and
    // does not reach the cast below.
    if (!(n > 0)) return 0;
    // The cap is applied while the number is still a double, so a huge stored value cannot
    // overflow the cast. Fractions are cut off: 1.9 gives 1.
    return static_cast<int32_t>(std::min(n, double{kMailGraphsMost}));
}

// Stands for an interval that is not set. A stored 6 and a missing property are therefore treated
// alike.
constexpr int32_t kNoPeriod = 6;
constexpr int32_t kOneHour = 7;

// The graphs of a check: one for an uptime check; n whole calendar
// periods, the newest first, when only the first interval is set;
// otherwise one per interval set, each up to now.
void graphs(std::string& html, ImageMap& images, const tree_t& check, const tree_t& path,
            bool uptime, int64_t now, const tree_t& recipientRoot, Composer& composer) {
    // Uptime checks have an interval property of their own; the three graph intervals and the
    // graph count are not read for them.
    if (uptime) {
        const int32_t p = periodOr(path, cprop::uptimeGraphInterval, 1);
        generate_check_image(html, images, check, 1, now - period2time(p), now, p, recipientRoot,
                             composer);
        return;
    }
    int32_t i1 = periodOr(path, cprop::graphInterval1, kNoPeriod);
    // Replaces both a missing and a stored "no period", so the first interval is set from here on.
    if (i1 == kNoPeriod) i1 = kOneHour;
    const int32_t i2 = periodOr(path, cprop::graphInterval2, kNoPeriod);
    const int32_t i3 = periodOr(path, cprop::graphInterval3, kNoPeriod);
    const int32_t n = graphCount(path);
    // A count of 1 takes the rolling graph below, which ends now, instead of a calendar period. A
    // count of 0 enters this branch and draws nothing. Once a second or third interval is set, the
    // count has no effect.
    if (i2 == kNoPeriod && i3 == kNoPeriod && n != 1) {
        // Calendar periods begin and end by the recipient's clock, so the zone comes from the
        // recipient and not from the server.
        const TimeZone zone(user_timezone(recipientRoot));
        int64_t t = now;
        for (int32_t k = 0; k < n; ++k) {
            // Steps one second back so that the search starts inside the period before t. If the
            // call leaves e at 7200 and length at 3600, the graph covers 3600 to 7200, t becomes
            // 3600 and the next search starts from 3599. Without the step it would start exactly
            // on the border between two periods.
            int64_t e = t - 1;
            int64_t length = 0;
            get_next_period(i1, e, length, zone);
            generate_check_image(html, images, check, k, e - length, e, i1, recipientRoot,
                                 composer);
            t = e - length;
        }
        return;
    }
    generate_check_image(html, images, check, 1, now - period2time(i1), now, i1, recipientRoot,
                         composer);
    // Each interval keeps its own number: with the second one unset, the third is still drawn as
    // 3.
    if (i2 != kNoPeriod)
        generate_check_image(html, images, check, 2, now - period2time(i2), now, i2, recipientRoot,
                             composer);
    if (i3 != kNoPeriod)
        generate_check_image(html, images, check, 3, now - period2time(i3), now, i3, recipientRoot,
                             composer);
}

// Heading and column titles are written even when there is no period to list, so the table may
// consist of its title row alone.
void downtimeTable(std::string& out, const tree_t& target, const tree_t& recipientRoot,
                   Composer& composer) {
    const TimeZone zone(user_timezone(recipientRoot));
    const int64_t now = composer.now();
    out +=
        "<h2>Downtime schedule</h2>\n<table class='down' cellspacing='0' cellpadding='0'><tr "
        "class='odd'><th>From</th><th>Till</th><th>By user</th></tr>\n";
    bool odd = false;
    // The callback is optional and must be tested before the call.
    if (composer.downtimes) {
        for (const DowntimeEntry& d : composer.downtimes(target.id, now)) {
            // The title row has the odd class, so the first period starts without it and the
            // shades alternate from there.
            const std::string tr = std::string("<tr") + (odd ? " class='odd'" : "") + ">";
            out += tr + "<td>" + (d.start == 0 ? "now" : esc(future_time2str(d.start, now, zone))) +
                   "</td><td>" + esc(future_time2str(d.end, now, zone)) + "</td><td>";
            // The flag is not used here: a user that cannot be looked up leaves the cell empty,
            // and the period stays listed.
            bool found = false;
            out += userLongLabel(d.user, composer, found) + "</td></tr>\n";
            // The comment gets a row of its own in the same shade as its period, which is why odd
            // changes once per period and not once per row. The colspan of 3 has to match the
            // number of column titles.
            if (!d.comment.empty())
                out += tr.substr(0, tr.size() - 1) + "><td colspan=3>" + esc(d.comment) +
                       "</td></tr>\n";
            odd = !odd;
        }
    }
    out += "</table>\n";
}

}  // namespace

// Overwrites html rather than adding to it. recipientRoot needs an AlertPath child and target a
// ScoreInfo child, whatever the kind of mail; the class of the target adds further demands below.
// ending is inserted as markup, without escaping.
void generate_html_mail(const NotificationEntry& entry, std::string& html, ImageMap& images,
                        const std::string& subject, const tree_t& target, const tree_t& targetRoot,
                        const tree_t& recipientRoot, const std::string& ending,
                        Composer& composer) {
    const tree_t* path = findChildOfClass(recipientRoot, classid::AlertPath);
    if (path == nullptr)
        error::assertFail("No path object found as a child to user in generate_html_mail");
    // Either summary may be null at this point. Each is tested in the branch of the class that
    // needs it, since a node has no use for a check summary and the other way round.
    const tree_t* nodeSummary = lastChildOfClass(target, classid::NodeSummary);
    const tree_t* checkSummary = lastChildOfClass(target, classid::CheckSummary);
    const tree_t* score = lastChildOfClass(target, classid::ScoreInfo);
    if (score == nullptr) error::assertFail("No score info children in generate_html_mail");
    // The subject holds names users chose: escaped in the title.
    html = "<html>\n<head>\n" + std::string(kStyle) + "<title>" + esc(subject) +
           "</title>\n</head>\n<body>";
    // When this is empty, no link into the web interface can be built: labels appear as plain text
    // and the link rows are left out.
    const std::string& base = composer.webinterfaceUrl;
    const TimeZone zone(user_timezone(recipientRoot));
    // Read once, so that the ages and graph ends worked out in this function refer to the same
    // moment.
    const int64_t now = composer.now();

    Rows rows;
    const bool isCheck =
        target.class_ == classid::Check || target.class_ == classid::CheckAccumulation;
    CheckPlace place;
    const tree_t* node = nullptr;
    const tree_t* domain = nullptr;
    if (isCheck) {
        if (checkSummary == nullptr)
            error::assertFail("No check summary children in generate_html_mail. Check is: " +
                              tql::id_t::toString(target.id));
        // Also finds the outer group, whose name selects the problem description further down.
        place = findDomainAndNodeAndOuterGroup(target, targetRoot);
        node = place.node;
        domain = place.domain;
        const std::string label = esc(requiredString(target, cprop::longLabel));
        rows.emplace_back(
            "Check", base.empty()
                         ? label
                         : anchor(link_check(base, target, *node, *domain, recipientRoot), label));
    } else if (target.class_ == classid::Node) {
        // Tested before the split by kind, so a downtime mail for a node needs the summary as
        // well, although it does not print from it.
        if (nodeSummary == nullptr)
            error::assertFail("No node summary children in generate_html_mail");
        node = &target;
        domain = findInnerDomain(target, targetRoot);
    } else if (target.class_ == classid::DomainExport) {
        domain = findInnerDomain(target, targetRoot);
        const std::string label = esc(requiredString(target, cprop::longLabel));
        rows.emplace_back(
            "Export name",
            base.empty() ? label
                         : anchor(link_domain_export(base, target, *domain, recipientRoot), label));
    } else if (target.class_ == classid::Domain) {
        // A plain domain gets a mail only as kind 2. For other kinds the chain of classes further
        // down has no branch for it and ends in assertFail.
        domain = &target;
    }
    // Set for checks and nodes; mails about an export or a domain have no Node row.
    if (node != nullptr) {
        const std::string label = esc(requiredString(*node, cprop::longLabel));
        rows.emplace_back(
            "Node", base.empty()
                        ? label
                        : image_text_table(
                              anchor(link_node(base, *node, *domain, recipientRoot), label),
                              comment_tooltip(*node, images, recipientRoot, "", "", composer)));
    }
    if (domain != nullptr) {
        // The path is escaped before it becomes link text, because anchor would insert it
        // unchanged.
        std::string text = esc(domainPathTo(*domain, targetRoot));
        if (!base.empty()) text = anchor(link_domain(base, *domain, recipientRoot), text);
        rows.emplace_back("Kelvun Domain",
                          image_text_table(text, comment_tooltip(*domain, images, recipientRoot, "",
                                                                 "", composer)));
    }

    // Kind 2 is the downtime mail. The rows gathered so far name the object, which is all it
    // needs, so it leaves before status, results and the path's options are looked at.
    if (entry.kind == 2) {
        generate_info_table(html, rows);
        downtimeTable(html, target, recipientRoot, composer);
        html += ending + "</body></html>\n";
        return;
    }

    if (isCheck) {
        const bool logCheck = isLogCheck(target);
        const tql::property_t* type = target.findProperty(cprop::checkType);
        // Affects only the graphs: it makes graphs() use the uptime interval.
        const bool uptime = type != nullptr && !type->is_null && tql::numberOf(*type) == 4;
        rows.emplace_back("Status", statusRow(statusOf(*score), images));
        if (!logCheck)
            rows.emplace_back("Explanation",
                              esc(requiredString(*checkSummary, cprop::explanation)));
        rows.emplace_back("Last result", esc(requiredString(*checkSummary, cprop::result)));
        if (!logCheck) {
            // Without a unit the limits cannot be put into words, so the whole Thresholds row is
            // left out.
            if (std::optional<units::Unit> unit = checkUnit(target)) {
                const units::Unit display = displayUnit(*unit, target);
                const double low = rangeOrNaN(target, cprop::rangeMin);
                const double high = rangeOrNaN(target, cprop::rangeMax);
                // Fetched once before the loop, so that the four limits are judged against the
                // same value.
                const LatestValue v = latest_value(target, composer);
                std::string value;
                for (const Threshold& t : kThresholds) {
                    const ThresholdText text =
                        threshold_text(target, t.absolute, t.percentage, low, high, *unit, display,
                                       t.above, v.value);
                    // An empty text stands for a limit with nothing to show. If just "Warn when
                    // above" has a text, the row holds one lamp: 12 with "Violated" when crossed,
                    // otherwise 1 with "OK".
                    if (text.text.empty()) continue;
                    const std::string caption = t.name + esc(text.text);
                    value += text.crossed
                                 ? lamp_with_text(t.lamp, images, caption, "Violated", false)
                                 : lamp_with_text(1, images, caption, "OK", false);
                }
                rows.emplace_back("Thresholds", value);
            }
        }
        if (!base.empty()) {
            // An entry with a user counts as acknowledged, so the link to acknowledge is not
            // offered even if the user's label cannot be read. In that case the comment is left
            // out too, as it would stand there without a name.
            if (!entry.user.empty()) {
                bool found = false;
                const std::string who = userLongLabel(entry.user, composer, found);
                if (found) {
                    rows.emplace_back("Acknowledged by", who);
                    if (!entry.comment.empty()) rows.emplace_back("Comment", esc(entry.comment));
                }
            } else if (booleanOr(target, cprop::acknowledgeAlerts, false)) {
                rows.emplace_back(
                    "Acknowledgement link",
                    anchor(link_acknowledge(base, target, *node, *domain, recipientRoot),
                           "Acknowledge alert"));
            }
            // The link stands in for the actions themselves: with includeActions set they are
            // written into the mail below, and the link would be a duplicate.
            if (directChildOfClass(target, classid::ActionConnection) != nullptr &&
                !booleanOr(*path, cprop::includeActions, false))
                rows.emplace_back(
                    "Check Actions link",
                    anchor(link_check_actions(base, *domain, *node, target, nullptr, recipientRoot),
                           "Check Actions"));
        }
        infoUrlRow(rows, target);
        // The type is compared before getDate, so a value stored as another type drops the row
        // instead of being read as a date. The check interval below is guarded in the same way.
        if (const tql::property_t* last = checkSummary->findProperty(kLastCheck);
            last != nullptr && !last->is_null && last->type() == tql::property_date_t::code_) {
            int64_t t = 0;
            last->getDate(t);
            rows.emplace_back("Last check at", time2str(t, zone));
        }
        if (const tql::property_t* f = target.findProperty(cprop::frequency);
            f != nullptr && !f->is_null && f->type() == tql::property_uint_t::code_) {
            uint32_t n = 0;
            f->getUint(n);
            rows.emplace_back("Check interval", std::to_string(n) + " seconds");
        }
        // Closes the collecting of rows: one added to rows after this call would not appear in the
        // mail.
        generate_info_table(html, rows);
        if (booleanOr(*path, cprop::includeActions, false)) {
            // Connections attached directly to the check take precedence; without them the actions
            // are generated from the node and domain instead.
            if (directChildOfClass(target, classid::ActionConnection) != nullptr)
                generate_action_conns(html, images, *domain, *node, target, recipientRoot, true,
                                      composer);
            else
                generate_actions(html, images, *node, *domain, recipientRoot, true, composer);
        }
        if (booleanOr(*path, cprop::includeGraphs, false)) {
            // A log check is shown as a table of log lines and has no graphs.
            if (logCheck)
                generate_log_table(html, images, target, logLines(*path), true, cprop::tsdbIndex,
                                   recipientRoot, composer);
            else
                graphs(html, images, target, *path, uptime, now, recipientRoot, composer);
        }
        commentParagraph(html, target);
        const std::string group = stringOr(*place.outerGroup, cprop::siblingName);
        // A group without a description still gets a paragraph, which shows the group's name so
        // that the gap can be traced.
        if (const char* text = problemText(group))
            html += "<p><strong>Problem description:</strong> " + esc(text) + "</p>\n";
        else
            html += "<p>Error generating problem description: " + esc(group) + "</p>\n";
        if (booleanOr(*path, cprop::includeSummary, false))
            generate_summary(html, images, target, *node, *domain, recipientRoot, true, composer);
    } else if (target.class_ == classid::Node) {
        const tql::property_t* last = nodeSummary->findProperty(cprop::lastCheckin);
        // Decides three things below: whether the date is read, the opening sentence and the "Last
        // checkin" row. lastCheckin stays 0 for a host that never checked in, and must not be used
        // as a time then.
        const bool never = last == nullptr || last->is_null;
        int64_t lastCheckin = 0;
        if (!never) last->getDate(lastCheckin);
        // The whole sentence is put in the caption, with an empty value, so that it heads the
        // status rows. With a last check-in at 400 and now at 1000, the age shown further down
        // comes from 600 seconds.
        rows.emplace_back(never ? "The host has never checked in."
                                : "The host is late for checkin by " +
                                      duration_since(lastCheckin, false, now) + ".",
                          "");
        rows.emplace_back("Status", statusRow(statusOf(*score), images));
        rows.emplace_back("Last checkin", never ? "Never checked in" : timeAgo(now - lastCheckin));
        const tql::property_t* f = target.findProperty(cprop::checkinFrequency);
        // No frequency means that the agent is not expected to report, which is different from an
        // interval of 0.
        rows.emplace_back("Checkin interval", f == nullptr || f->is_null
                                                  ? "This agent should not check in"
                                                  : std::to_string(tql::numberOf(*f)) + " seconds");
        infoUrlRow(rows, target);
        generate_info_table(html, rows);
        if (booleanOr(*path, cprop::includeActions, false))
            generate_actions(html, images, target, *domain, recipientRoot, true, composer);
        commentParagraph(html, target);
        html += "<p><strong>Problem description:</strong> " + esc(kNodeProblem) + "</p>\n";
        if (booleanOr(*path, cprop::includeSummary, false))
            generate_summary(html, images, target, target, *domain, recipientRoot, true, composer);
    } else if (target.class_ == classid::DomainExport) {
        rows.emplace_back("Status", statusRow(statusOf(*score), images));
        // The latest record is an optional extra: without the callback, or with a reply that does
        // not fit, the two rows are missing and the mail goes on.
        if (composer.latest) {
            dbms::TSDB_Get_Latest_Data_Record_Data request;
            request.id = target.id;
            request.index_property = cprop::tsdbIndex;
            const auto reply = composer.latest(request);
            // The cast yields null both for a reply without data and for data of another type, so
            // e has to be tested along with status and data type. It points into reply and is
            // valid only inside this block.
            const auto* e = dynamic_cast<const tsdb::data_interval_enum_t*>(reply.data.get());
            if (reply.status == 0 && reply.data_type == 3 && e != nullptr) {
                rows.emplace_back("State", syncStateText(e->mask));
                rows.emplace_back("Last updated", timeAgo(now - e->start));
            }
        }
        generate_info_table(html, rows);
        // Covers the last 86400 seconds, one day. For an export the graph and the log table are
        // written without asking includeGraphs; the path only sets the number of log lines.
        generate_check_image(html, images, target, 1, now - 86400, now, 5, recipientRoot, composer);
        generate_log_table(html, images, target, logLines(*path), true, kTsdbIncident,
                           recipientRoot, composer);
        commentParagraph(html, target);
    } else {
        error::assertFail("Attempt to generate alert for neither Node nor Check");
    }
    html += ending + "</body></html>\n";
}

}  // namespace alert
