/*
 * Builds the blocks of a node's status that say when its agent, net and SNMP checks last ran and
 * run next, and whether a downtime is in effect. The three update rows share one course: words()
 * picks the prefixes for the layout, and a lambda run by guarded() fills a block from the summary
 * object. The downtime row instead combines the given plans into one interval and reports through
 * its reference parameter whether that interval is in effect. The style, the display zone and the
 * request's time and session come from the runtime, so these must be set up before a row is built.
 */
#include <ctime>
#include <functional>
#include <memory>
#include <string>

#include "cgi/comquery.h"
#include "cgi/nodeclass/hierarchy.h"
#include "cgi/plan_intervals.h"
#include "cgi/query_requests.h"
#include "cgi/runtime.h"
#include "cgi/status/node_pages.h"
#include "cgi/style.h"
#include "cgi/widgets/lazy.h"
#include "cgi/widgets/text.h"
#include "common/errors.h"
#include "common/time_text.h"
#include "common/time_zone.h"

namespace cgi::status {

namespace {

struct Words {
    std::string last;
    std::string next;
};

Words words() {
    return style().pda() ? Words{"Last", "Next"} : Words{"Last update", "Next update"};
}

// The C library's fixed form, in the user's zone.
std::string when(int64_t t) {
    // The format ends with a newline, and callers append the text as it is, so the time has to
    // stay the last part of a line.
    std::tm broken{};
    localtime_tz(displayZone(), broken, t);
    char text[64];
    std::strftime(text, sizeof text, "%a %b %e %H:%M:%S %Y\n", &broken);
    return text;
}

// True only for a property that is present and null. For an absent one it gives false, so the
// caller goes on to the getter, and a tql or objecterror thrown there becomes the error row of
// guarded().
bool isNull(const tqlquery::Object& object, const char* name) {
    return object.has(name) && object.is_null(name);
}

// Runs the block's body; a query-language or missing-property error turns
// the whole block into one row naming it.
tablinebase* guarded(const std::string& title,
                     const std::function<void(headerline&)>& fill) {
    auto* block = new headerline(title);
    try {
        // If the body throws halfway, the lines it had already added are not shown, because the
        // error row is returned in place of the block.
        fill(*block);
        return block;
    } catch (const errors::tql& e) {
        auto* row = new tabline();
        row->add(new textfield("TQL exception: " + e.message(), 0), 1, 0, 0, "", "");
        return row;
    } catch (const errors::objecterror& e) {
        auto* row = new tabline();
        row->add(new textfield("TQL exception: " + e.message(), 0), 1, 0, 0, "", "");
        return row;
    }
}

content* line(const std::string& text) { return new textfield(text, 0); }

}  // namespace

tablinebase* agent_update_row(const tqlquery::Object& summary) {
    const Words w = words();
    return guarded(style().pda() ? "Agent" : "AgentChecks", [&](headerline& block) {
        const bool noLast = isNull(summary, "lastCheckin");
        block.addItem(line(noLast ? w.last + ": No checkin occured"
                                  : w.last + ": " + when(summary.get_time("lastCheckin"))));
        // Two reasons for a missing next time are told apart: a node that has never checked in
        // repeats "No checkin occured", while one that has checked in before gets "No checkin
        // expected".
        if (isNull(summary, "nextCheckin")) {
            block.addItem(line(w.next + (noLast ? ": No checkin occured" : ": No checkin expected")));
        } else {
            block.addItem(line(w.next + ": " + when(summary.get_time("nextCheckin"))));
        }
    });
}

tablinebase* net_update_row(const tqlquery::Object& summary) {
    const Words w = words();
    return guarded(style().pda() ? "Net" : "NetChecks", [&](headerline& block) {
        if (isNull(summary, "lastService") || isNull(summary, "lastServiceRef")) {
            block.addItem(line(w.last + ": No NetCheck performed"));
        } else {
            // The field gets the referenced object's id and the property name longLabel, not the
            // label's text; the prefix and the time are fixed here already.
            block.addItem(new lazy::TextField(summary.get_object("lastServiceRef"), "longLabel",
                                              w.last + ": ",
                                              " at " + when(summary.get_time("lastService")), ""));
        }
        // A summary without these properties gets no "next" line at all. The test must precede the
        // null checks, which are meant for properties that are present.
        if (!summary.has("nextService") || !summary.has("nextServiceRef")) return;
        if (summary.is_null("nextService") || summary.is_null("nextServiceRef")) {
            block.addItem(line(w.next + ": No NetCheck configured"));
        } else {
            block.addItem(new lazy::TextField(summary.get_object("nextServiceRef"), "longLabel",
                                              w.next + ": ",
                                              " at " + when(summary.get_time("nextService")), ""));
        }
    });
}

tablinebase* snmp_update_row(const tqlquery::Object& summary) {
    const Words w = words();
    return guarded(style().pda() ? "Snmp" : "SnmpChecks", [&](headerline& block) {
        if (isNull(summary, "lastSnmp") || isNull(summary, "lastSnmpRef")) {
            block.addItem(line(w.last + ": No checks configured"));
            return;
        }
        const std::string id = summary.get_object("lastSnmpRef");
        comquery::Session* session = requestSession();
        if (session == nullptr) error::assertFail("the SNMP block needs the request's session");
        // This block needs the label's text at once, so it sends its own select and waits for it;
        // building the row therefore blocks on a query. The select must be sent before it is
        // awaited, and its result is looked up by the same id.
        OwnedSelect label(new tqlquery::Select(id, ".[longLabel]", 0u));
        session->send(*label);
        session->await(*label);
        block.addItem(line(w.last + ": " + label->find_result(id).get_text("longLabel") + " at " +
                           when(summary.get_time("lastSnmp"))));
    });
}

// Null, with down set to false, when no downtime is in effect. Not run under guarded(), so an
// exception from reading the plans reaches the caller.
headerline* downtime_row(bool& down, const std::vector<const tqlquery::Object*>& plans) {
    const bool pda = style().pda();
    plan_interval_t interval;
    const int64_t now = requestTime();
    get_combined_plan_interval(interval, plans, now, displayZone());
    down = interval.in_effect;
    if (!down) return nullptr;
    auto* block = new headerline(pda ? "Down" : "Downtime");
    block->addItem(line((pda ? "Until " : "Down until ") +
                        future_time2str(interval.time, now, displayZone())));
    // The reason line depends on what the entry holds: user and comment give "name: comment", a
    // user alone "name: No comment", a comment alone just its text, and neither gives no line.
    if (const tqlquery::Object* cause = interval.entry) {
        auto* why = new joined();
        if (cause->has("user") && !cause->is_null("user")) {
            why->add(new lazy::TextField(cause->get_object("user"), "name", "", ": ", ""));
        }
        if (cause->has("comment") && !cause->is_null("comment") &&
            !cause->get_text("comment").empty()) {
            why->add(new KVMLText(cause->get_text("comment")));
        } else if (!why->children().empty()) {
            why->add(line("No comment"));
        }
        if (!why->children().empty()) block->addItem(why);
    }
    return block;
}

}  // namespace cgi::status
