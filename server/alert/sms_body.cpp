/*
 * Composes the text of an SMS from trees the caller has already selected, plus a few lookups
 * through the composer. generate_sms_body checks the trees, builds the domain prefix and picks
 * checkBody, nodeBody or exportBody by the class of the target. For checks and nodes the detail
 * lines are built and cut first, and the names are then fitted into the room that remains, so the
 * order of those steps matters. For kind 2 the text of downtime_text takes the place of results
 * and check-in state. Nothing is kept between calls.
 */
#include "server/alert/sms_body.h"

#include <algorithm>
#include <array>
#include <bit>

#include "common/class_names.h"
#include "common/utf8.h"
#include "server/alert/check_values.h"
#include "server/alert/composer.h"
#include "server/alert/status_text.h"
#include "server/alert/subjects.h"
#include "server/alert/trees.h"
#include "tql/property_helpers.h"

namespace alert {

namespace {

constexpr int32_t kDowntimeKind = 2;

using tree_t = tql::select_result_t;

// Counts code points, not bytes, to match the budget: "é" in UTF-8 is two bytes but counts as one.
int len(const std::string& s) { return static_cast<int>(utf8::length(s)); }

// A long subject or ending can leave a budget below zero; the texts are
// then cut to nothing rather than the process ending.
void cutAtEnd(std::string& text, int max_len) { trim(text, 2, std::max(max_len, 0)); }
void cut(std::string& text, int mode, int max_len) { trim(text, mode, std::max(max_len, 0)); }

std::size_t countOf(const tree_t& node, uint32_t property) {
    tql::object_set_t set;
    node.getProperty(property).getObjectSet(set);
    return set.size();
}

// The tree of a check does not hand checkBody the summary of its node, so this selects it with a
// query of its own. nodeBody already has that summary and calls countOf directly. If the node is
// gone, object_not_found leaves generate_sms_body uncaught.
std::size_t failedChecks(const tree_t& node, Composer& composer) {
    auto pattern = tql::select_node_t::create(classid::Node, 0);
    pattern->addNext(
        tql::select_node_t::createWithProperties(classid::NodeSummary, {cprop::badChecks}, 0));
    auto result = tqlutil::selectOne(node.id, std::move(pattern), 0, composer.link);
    if (!result) throw errors::object_not_found("Could not select summary for node.");
    if (result->children.size() != 1 || !result->children.front())
        error::assertFail("Wrong number of children to node when generating summary for SMS.");
    return countOf(*result->children.front(), cprop::badChecks);
}

struct Threshold {
    uint32_t absolute, percentage;
    bool above;
    const char* word;
};
// The order here is the order of the lines in the message. Each crossed limit gets its own line: a
// value of 95 with limits above 80 and 90 prints both the warn and the alert line.
constexpr std::array<Threshold, 4> kThresholds = {{
    {cprop::warnIfAbove, cprop::warnIfAbovePct, true, "Warn at: "},
    {cprop::alertIfAbove, cprop::alertIfAbovePct, true, "Alert at: "},
    {cprop::warnIfBelow, cprop::warnIfBelowPct, false, "Warn at: "},
    {cprop::alertIfBelow, cprop::alertIfBelowPct, false, "Alert at: "},
}};

// Gives "<check> on <node>" followed by the detail lines. A log check or a check without a unit
// has no result line, and the detail may then be just the line break.
std::string checkBody(int32_t kind, const tree_t& target, const tree_t& targetRoot,
                      const tree_t& recipientRoot, const tree_t& path, int32_t budget,
                      const std::string& prefix, Composer& composer) {
    const tree_t* summary = directChildOfClass(target, classid::CheckSummary);
    if (summary == nullptr) error::assertFail("No check summary children in generate_sms_body");
    const tree_t& node = *findDomainAndNodeAndOuterGroup(target, targetRoot).node;

    std::string info = "\n";
    if (kind == kDowntimeKind) {
        info += downtime_text(target.id, recipientRoot, composer);
    } else {
        if (!isLogCheck(target)) {
            if (std::optional<units::Unit> unit = checkUnit(target)) {
                const units::Unit display = displayUnit(*unit, target);
                const LatestValue v = latest_value(target, composer);
                if (v.found) {
                    info += "Result: " + units::Unit::format(*unit, v.value, display) + "\n";
                    const double low = rangeOf(target, cprop::rangeMin);
                    const double high = rangeOf(target, cprop::rangeMax);
                    for (const Threshold& t : kThresholds) {
                        const double limit =
                            threshold_value(target, t.absolute, t.percentage, low, high);
                        // The comparison is strict, so a value equal to its limit is not listed.
                        if (t.above ? v.value > limit : v.value < limit)
                            info += t.word + units::Unit::format(*unit, limit, display) + "\n";
                    }
                } else {
                    // Without a latest value the result text stored in the summary is used, and no
                    // limits are compared.
                    info += "Result: " + requiredString(*summary, cprop::result) + "\n";
                }
            }
        }
        if (booleanOr(path, cprop::includeSummarySms, false))
            info += std::to_string(failedChecks(node, composer)) + " failed checks in all\n";
    }
    // Keeps 30 characters back for the first line. With a budget of 160 the details get at most
    // 130.
    cutAtEnd(info, budget - 30);

    // The 4 is the length of " on ". With a budget of 160 and 130 characters of details, 26 remain
    // for the two names together.
    const int room = budget - 4 - len(info);
    std::string name = requiredString(target, cprop::longLabel);
    std::string where = prefix + requiredString(node, cprop::longLabel);
    // The node's long label gives way first: label is tried, then name, before anything is cut.
    // The check's label has no such substitute.
    if (len(name) + len(where) > room) {
        where = stringOr(node, cprop::label);
        if (where.empty()) where = requiredString(node, cprop::name);
        where = prefix + where;
    }
    if (len(name) + len(where) > room) {
        // Cuts both names only if the shorter one exceeds half the room; otherwise the shorter
        // stays whole and the longer takes the rest. With room 26, lengths 40 and 10 become 16 and
        // 10, while 40 and 20 become 13 and 13. An odd room gives the extra character to the node.
        const int s = std::min(len(name), len(where));
        if (2 * s > room) {
            cut(name, 1, room / 2);
            cut(where, 2, room - room / 2);
        } else if (len(name) > len(where)) {
            cut(name, 1, room - len(where));
        } else {
            // Reached only when where is the longer one: equal lengths that do not fit always
            // satisfy the first test.
            cut(where, 2, room - len(name));
        }
    }
    return name + " on " + where + info;
}

std::string nodeBody(int32_t kind, const tree_t& target, const tree_t& recipientRoot,
                     const tree_t& path, int32_t budget, const std::string& prefix,
                     Composer& composer) {
    const tree_t* summary = directChildOfClass(target, classid::NodeSummary);
    if (summary == nullptr) error::assertFail("No node summary children in generate_sms_body");
    // state stays empty for the downtime warning, so that text starts with the node's name.
    std::string state, info;
    if (kind == kDowntimeKind) {
        info = "\n" + downtime_text(target.id, recipientRoot, composer);
    } else {
        const tql::property_t* last = summary->findProperty(cprop::lastCheckin);
        if (last == nullptr || last->is_null) {
            state = "Never checked in\n";
        } else {
            int64_t t = 0;
            last->getDate(t);
            state = "Checkin late by " + duration_since(t, true, composer.now()) + "\n";
        }
        // The message has either the count of failed checks or the check-in interval, never both.
        if (booleanOr(path, cprop::includeSummarySms, false))
            info = "\n" + std::to_string(countOf(*summary, cprop::badChecks)) +
                   " failed checks in all\n";
        else
            info = "\nInterval: " +
                   std::to_string(tql::numberOf(target.getProperty(cprop::checkinFrequency))) +
                   "s\n";
    }
    cutAtEnd(info, budget - 30);
    // state is not shortened, so its length comes off the room for the name. With a budget of 160,
    // "Never checked in" and its line break take 17 and an interval of 300s takes 16, which leaves
    // 127.
    const int room = budget - len(state) - len(info);
    std::string where = requiredString(target, cprop::longLabel);
    if (len(where) > room) {
        where = stringOr(target, cprop::label);
        if (where.empty()) where = requiredString(target, cprop::name);
    }
    where = prefix + where;
    // The prefix was added after the choice of label, so this cut is what makes prefix and name
    // fit together.
    cutAtEnd(where, room);
    return state + where + info;
}

std::string exportBody(int32_t kind, const tree_t& target, const tree_t& targetRoot,
                       const tree_t& recipientRoot, int32_t budget, Composer& composer) {
    std::string text = "Domain: " + domainPathTo(target, targetRoot) + "\n";
    if (kind == kDowntimeKind) {
        text += "Export name: " + requiredString(target, cprop::longLabel) + "\n" +
                downtime_text(target.id, recipientRoot, composer);
        cutAtEnd(text, budget);
        return text;
    }
    // The state line is optional: it is left out if no latest function is set, the reply has a
    // nonzero status, or the data is of another type.
    if (composer.latest) {
        dbms::TSDB_Get_Latest_Data_Record_Data request;
        request.id = target.id;
        request.index_property = cprop::tsdbIndex;
        const auto reply = composer.latest(request);
        if (reply.status == 0)
            if (const auto* e = dynamic_cast<const tsdb::data_interval_enum_t*>(reply.data.get()))
                text += syncStateText(e->mask) + "\n";
    }
    return text + "Export name: " + requiredString(target, cprop::longLabel);
}

}  // namespace

std::string syncStateText(uint32_t mask) {
    static const std::array<const char*, 6> kStates = {
        "Master not synchronizing", "Satellite not synchronizing", "Satellite beginning sync",
        "Full sync started",        "Full sync in stage 2",        "In Sync"};
    // Takes the number of the highest set bit, so 0x26 gives 5, "In Sync", and 0x40 gives "Unknown
    // (6)". A mask of 0 needs its own case because countl_zero returns 32 for it, which would make
    // the index -1.
    const int index = mask == 0 ? 0 : 31 - std::countl_zero(mask);
    if (index < static_cast<int>(kStates.size())) return kStates[static_cast<std::size_t>(index)];
    return "Unknown (" + std::to_string(index) + ")";
}

void generate_sms_body(std::string& text, int32_t kind, const tree_t& target,
                       const tree_t& targetRoot, const tree_t& recipientRoot, int32_t budget,
                       bool showDomainPath, Composer& composer) {
    // The path is required for every class of target, though only checkBody and nodeBody read its
    // includeSummarySms setting.
    const tree_t* path = findChildOfClass(recipientRoot, classid::AlertPath);
    if (path == nullptr)
        error::assertFail("No path object found as a child to user in generate_sms_body");
    if (directChildOfClass(target, classid::ScoreInfo) == nullptr)
        error::assertFail("No score info children in generate_sms_body");
    std::string prefix =
        showDomainPath ? relative_domain_path(target, targetRoot, recipientRoot) : std::string();
    // The space separates the prefix from the node name; an empty prefix must not leave a leading
    // blank. exportBody takes no prefix, as it prints the domain path itself.
    if (!prefix.empty()) prefix += " ";

    if (target.class_ == classid::Check || target.class_ == classid::CheckAccumulation)
        text = checkBody(kind, target, targetRoot, recipientRoot, *path, budget, prefix, composer);
    else if (target.class_ == classid::Node)
        text = nodeBody(kind, target, recipientRoot, *path, budget, prefix, composer);
    else if (target.class_ == classid::DomainExport)
        text = exportBody(kind, target, targetRoot, recipientRoot, budget, composer);
    else
        error::assertFail("Attempt to generate alert for neither Node nor Check");
}

}  // namespace alert
