/*
 * Carries out the operations linked from a report page, each returning the widget tree of the next
 * page, except the order, which leaves by throwing NewPage. Deleting and ordering load their
 * object with a select first, while mailing works from the id alone. Mailing runs in two steps on
 * the same page number: the form posts emailaddrs, and report_page picks the sending step once
 * that field is present. Every object id read here passes through idParameter before a request is
 * built from it.
 */
#include "cgi/reports/report_actions.h"

#include <memory>

#include "cgi/editor/delete_page.h"
#include "cgi/editor/edit_target.h"
#include "cgi/editor/requests.h"
#include "cgi/logtable/log_table.h"
#include "cgi/nodeclass/hierarchy.h"
#include "cgi/query_parser.h"
#include "cgi/request.h"
#include "cgi/runtime.h"
#include "cgi/widgets/dialog.h"
#include "cgi/widgets/form.h"
#include "cgi/widgets/images.h"
#include "cgi/widgets/links.h"
#include "cgi/widgets/page.h"
#include "cgi/widgets/table.h"
#include "cgi/widgets/text.h"
#include "common/text_parse.h"
#include "tql/value_codec.h"

namespace cgi {

namespace {

constexpr uint32_t kSignedTime = 5;
constexpr uint32_t kStringList = 11;
constexpr int32_t kOkButton = 1;

// idLiteral is called for its check alone: its result is dropped and the id is returned as it
// came.
std::string idParameter(const pagepath& path, const std::string& name) {
    const std::string id = path.getParameter(name);
    (void)tqlquery::idLiteral(id);
    return id;
}

// Serves both failures of report_email_send, an address that plain_email_address refuses and a
// create that leaves messages, without telling them apart.
messagebox* sendingFailed(const pagepath& path) {
    auto* box = new messagebox("Report sending was unsuccessful", messagebox::error);
    box->add(new textfield(
        "Something went wrong during request of sending the report as email. Please make sure "
        "that the email addresses are valid and try again.",
        0));
    box->setPrimaryButton(pagepath("1.1.8", path), kOkButton);
    return box;
}

}  // namespace

content* report_result_delete(const pagepath& path) {
    const std::string resultId = idParameter(path, "reportresult");
    tqlquery::Select& select = keep_for_page(send_select(resultId, ".!"));
    await_select(select);
    const tqlquery::Object& result = select.find_result(resultId);
    return generic_object_delete_single(result, path, EditTarget(pagepath("1.1.8", path)),
                                        PostedProperties{}, false);
}

void report_order(const pagepath& path) {
    const std::string reportId = idParameter(path, "report");
    tqlquery::Select& select = keep_for_page(send_select(reportId, ".!"));
    await_select(select);
    const tqlquery::Object& report = select.find_result(reportId);

    tqlquery::PropertyList properties(1);
    tql::encode(properties.front(), "orderTime", kSignedTime, static_cast<int32_t>(requestTime()));
    // The deleter releases the request even though this function ends by throwing.
    const std::unique_ptr<tqlquery::Create, RequestReleaser> order(
        new tqlquery::Create(report.id(), "ReportOrder", properties));
    // The report page shows what became of the order; a refused one reads
    // there as no generation at all.
    (void)executeRequest(*order);

    pagepath next("1.1.8", path);
    next.setParameter("report", reportId);
    // The page turns this 1 into 2 through next_report_refresh, so the first reload comes after 2
    // seconds and the next after 4.
    next.setParameter("refresh", "1");
    throw NewPage(next);
}

// The field name emailaddrs has to agree with report_page, which recognises the sending step by
// it, and with report_email_send, which reads it.
content* report_email_form(const pagepath& path) {
    auto* fields = new tabular(false, "");
    fields->addText("Email addresses");
    fields->add(new GenericEdit("emailaddrs", ""));
    pagepath target("1.1.8.5", path);
    target.setParameter("sendemail", "true");
    auto* form = new dialog("Send report as email", "");
    form->add(fields);
    form->setTarget(target);
    form->setCancelTarget(pagepath("1.1.8", path));
    return form;
}

// "x, y;z" is cut at the comma, the blank and the semicolon; the empty piece between comma and
// blank is dropped, leaving x, y and z.
std::vector<std::string> split_email_addresses(const std::string& text) {
    std::vector<std::string> pieces;
    splitToVectorBySet(pieces, text, ",; ", false);
    return pieces;
}

bool plain_email_address(const std::string& address) {
    for (const char c : address) {
        // Where char is signed, bytes from 0x80 up would be negative and fail the test below; the
        // cast lets them pass.
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7f || c == '<' || c == '>') return false;
    }
    return true;
}

content* report_email_send(const pagepath& path) {
    const std::string resultId = idParameter(path, "reportresult");
    const std::vector<std::string> addresses = split_email_addresses(getFormValue("emailaddrs"));
    // All addresses are checked before the create, so a single bad one stops the sending to all of
    // them.
    for (const std::string& address : addresses) {
        if (!plain_email_address(address)) return sendingFailed(path);
    }

    PostedProperties properties(1);
    tql::encode(properties.front(), "destination", kStringList,
                std::list<std::string>(addresses.begin(), addresses.end()));
    MessageList errors;
    const std::unique_ptr<CgiCreate, RequestReleaser> create(
        new CgiCreate(resultId, "ReportSendTo", properties, &errors));
    (void)executeRequest(*create);
    // Success is judged by the collected messages, not by what executeRequest returns.
    if (!errors.empty()) return sendingFailed(path);

    auto* box = new messagebox("Report sending successful", messagebox::info);
    box->add(new textfield("The report is now being send to the following email addresses:", 0));
    auto* list = new tabular(false, "");
    list->newLine();
    for (const std::string& address : addresses) list->addText(address);
    box->add(list);
    box->add(new textfield("You can see the sending progress in the Changelog for the report", 0));
    box->setPrimaryButton(pagepath("1.1.8", path), kOkButton);
    return box;
}

content* report_change_log(const pagepath& path) {
    const std::string reportId = idParameter(path, "report");
    int32_t first = 0;
    int32_t last = 0;
    int32_t offset = 0;
    int32_t count = 0;
    // Must run before log_navigation, which is built from first and last as this call leaves them.
    tabular* log = log_table(path, first, last, offset, count, reportId, "tsdbIncident", true);

    tabular* navigation = log_navigation(path, first, last, false);
    return (new joined())->add(log)->add(navigation);
}

}  // namespace cgi
