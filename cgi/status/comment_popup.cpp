#include <string>

#include "cgi/comquery.h"
#include "cgi/index/road.h"
#include "cgi/nodeclass/hierarchy.h"
#include "cgi/query_parser.h"
#include "cgi/runtime.h"
#include "cgi/status/action_pages.h"
#include "cgi/widgets/lazy.h"
#include "cgi/widgets/page.h"
#include "cgi/widgets/text.h"
#include "common/time_text.h"

namespace cgi::status {

void comment_popup(const pagepath& current) {
    const std::string objectId = current.getParameter("obj");
    comquery::Session& session = *requestSession();
    tqlquery::Select& select = keep_for_page(send_select(
        session.domainId(),
        "Domain*[name,longLabel] > Node*[longLabel] > CheckGroup* > Check*[longLabel] > "
        "CheckAccumulation*[longLabel] > Plan* > WeekPlanner* > .[longLabel, comment, user, "
        "endTime]{id = " +
            tqlquery::idLiteral(objectId) + "}"));
    await_select(select);

    // The reply is one chain from the session's domain down to the object.
    const tqlquery::Object* target = &select.find_result(session.domainId());
    const tqlquery::Object* domain = nullptr;
    const tqlquery::Object* node = nullptr;
    const tqlquery::Object* check = nullptr;
    for (;;) {
        const std::string& kind = target->className();
        if (kind == "Domain") domain = target;
        if (kind == "Node") node = target;
        if (kind == "Check" || kind == "CheckAccumulation") check = target;
        if (target->children().empty()) break;
        target = target->children().front().get();
    }

    // A downtime shows who set it and until when; any other object has its
    // comment or nothing this popup could show.
    const bool downtime =
        target->className() == "ExpectedEvent" || target->className() == "UnexpectedEvent";
    const bool commented = target->has("comment") && !target->is_null("comment");
    if (!downtime && !commented) not_found_error();

    auto* popup = new joined();
    std::string heading;
    if (check != nullptr && node != nullptr) {
        heading = check->get_text("longLabel") + " on " + node->get_text("longLabel");
    } else if (node != nullptr) {
        heading = node->get_text("longLabel");
    } else if (domain != nullptr) {
        heading = domain->get_text("longLabel");
    }
    popup->add(new headerfield(heading, 2));

    if (downtime) {
        const std::string prefix =
            "Down until " +
            future_time2str(target->get_time("endTime"), requestTime(), displayZone()) + " by ";
        if (target->is_null("user")) {
            popup->add(new Paragraph(prefix + "Unknown"));
        } else {
            popup->add(new Paragraph(new lazy::TextField(target->get_object("user"), "longLabel",
                                                         prefix, "", prefix + "Unknown/deleted user")));
        }
    }
    if (commented) popup->add(new KVMLText(target->get_text("comment")));

    thePage.setRefresh(-1, "");
    throw ReplaceContent(popup, "", "comment");
}

}  // namespace cgi::status
