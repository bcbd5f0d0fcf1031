/*
 * Turns the objects a report holds directly in its "contains" property into a ReportSelection
 * created under that report. The ids are first taken off the report, then looked up below the
 * session's domain and split into plain contents and checks. The contents go into the new
 * selection, and each check becomes a ReportCheckSelection under it, which is why the selection
 * has to be created first. Success leaves by throwing NewPage for the next wizard page; a create
 * that reports an error returns an error box instead.
 */
#include <list>
#include <memory>
#include <set>
#include <vector>

#include "cgi/comquery.h"
#include "cgi/editor/requests.h"
#include "cgi/nodeclass/hierarchy.h"
#include "cgi/reports/selected_objects.h"
#include "cgi/reports/wizard_pages.h"
#include "cgi/reports/wizard_support.h"
#include "cgi/runtime.h"
#include "cgi/widgets/dialog.h"
#include "cgi/widgets/page.h"
#include "cgi/widgets/text.h"
#include "common/errors.h"
#include "tql/value_codec.h"

namespace cgi {

namespace {

constexpr uint32_t kObjectSet = 8;
constexpr uint32_t kStringList = 11;
constexpr uint32_t kText = 6;
constexpr int32_t kCancelButton = 5;

using OwnedCreate = std::unique_ptr<CgiCreate, RequestReleaser>;

content* createFailed(const pagepath& path, const std::vector<std::string>& texts) {
    auto* list = new ulist();
    for (const std::string& text : texts) list->add(new textfield(text, 0));
    auto* box = new messagebox("Create failed!", messagebox::error);
    box->add(new joined({new textfield("The operation failed with the following error:", 0), list}));
    box->setSecondaryButton(path.prefix(2), kCancelButton);
    thePage.setRefresh(-1, "");
    return box;
}

std::vector<std::string> nonEmpty(const MessageList& texts) {
    std::vector<std::string> out;
    for (const std::string& text : texts)
        if (!text.empty()) out.push_back(text);
    return out;
}

// Takes the template's own contents off it, read anew while someone else
// changes it in between.
std::list<std::string> takeOverOldIds(const std::string& reportId) {
    for (;;) {
        OwnedSelect select = send_select(reportId, ".[contains]");
        await_select(*select);
        const tqlquery::Object& report = select->find_result(reportId);
        std::list<std::string> old;
        if (!report.has("contains") || report.is_null("contains")) return old;
        report.get_objectset("contains", old);
        // Nothing to take off: the report is not written at all.
        if (old.empty()) return old;

        tqlquery::PropertyList properties(1);
        tql::encode(properties.front(), "contains", kObjectSet);
        // The update carries the version just read. If another writer got in between, the server
        // answers ERR_CONCURRENT_UPDATE and the loop reads again, so the ids returned are exactly
        // those this update removed.
        const std::unique_ptr<tqlquery::Update, RequestReleaser> update(
            new tqlquery::Update(report.id(), report.version(), properties));
        const int32_t status = executeRequest(*update);
        if (status == 0) return old;
        if (status != tql::ERR_CONCURRENT_UPDATE) throw error::EFatal("Unexpected error from server");
    }
}

}  // namespace

content* report_add_selection(const pagepath& path) {
    const std::string reportId = reports::idParameter(path, "report");
    const std::list<std::string> old = takeOverOldIds(reportId);

    // The old ids come from the server; they enter the text escaped.
    const std::string ids = tqlSetLiteral(old, false);
    const std::string domainId = requestSession()->domainId();
    tqlquery::Select& select = keep_for_page(send_select(
        domainId, "Domain* > (Domain{id in " + ids + "} | Node{id in " + ids +
                      "} | Node > CheckGroup[siblingName] > Check[siblingName, longLabel, "
                      "checkType, remoteType, snmpType]{id in " +
                      ids + "})"));
    await_select(select);
    std::vector<std::string> contents;
    SelectedCheckMap checks;
    if (const tqlquery::Object* root = select.find_result_opt(domainId)) {
        const std::set<std::string> chosen(old.begin(), old.end());
        // Within this block path is the list handed to the walk and hides the page path of the
        // parameter.
        std::list<std::string> path;
        collect_selected_objects(*root, chosen, contents, checks, path);
    }

    PostedProperties properties(2);
    tql::encode(properties.front(), "contains", kObjectSet,
                std::list<std::string>(contents.begin(), contents.end()));
    // The new selection starts with no node classes chosen.
    tql::encode(properties.back(), "nodeClasses", kObjectSet, std::list<std::string>{});
    MessageList selectionErrors;
    const OwnedCreate selection(
        new CgiCreate(reportId, "ReportSelection", properties, &selectionErrors));
    // Waited for on its own, because newId() serves as the parent of every check create below.
    const int32_t status = executeRequest(*selection);
    if (status != 0) {
        // The messages collected by the create come first; the text of the status code stands in
        // when there are none, so the box always has a line to show.
        std::vector<std::string> texts = nonEmpty(selectionErrors);
        if (texts.empty()) texts.push_back(tql::errorString(status));
        return createFailed(path, texts);
    }

    comquery::Session& session = *requestSession();
    // Declared before the creates, which are given its address, so that it outlives them.
    MessageList checkErrors;
    std::vector<OwnedCreate> creates;
    for (const auto& [key, record] : checks) {
        PostedProperties check(2);
        // Here "contains" is a string list, the key of the check, whereas on the ReportSelection
        // above it is a set of object ids. Both fixed properties are filled before the loop
        // appends, since back() means the second one only until then.
        tql::encode(check.front(), "contains", kStringList, key);
        tql::encode(check.back(), "longLabel", kText, record.label);
        for (const char* name : {"checkType", "remoteType", "snmpType"}) {
            // Copied over as the server encoded it; a kind the check lacks is left out.
            if (record.object->has(name)) check.push_back(record.object->property(name));
        }
        creates.emplace_back(
            new CgiCreate(selection->newId(), "ReportCheckSelection", check, &checkErrors));
        session.send(*creates.back());
    }
    // All creates are sent before the first is awaited, so the checks do not cost one round trip
    // each.
    for (const OwnedCreate& create : creates) (void)session.await(*create);

    const std::vector<std::string> texts = nonEmpty(checkErrors);
    if (!texts.empty()) return createFailed(path, texts);
    pagepath next = path.prefix(2).child(2);
    next.setParameter("selection", selection->newId());
    throw NewPage(next);
}

}  // namespace cgi
