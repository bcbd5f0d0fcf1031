/*
 * Puts one graph on the page: its caption, the picture served by graphimage.cgi and the arrows
 * that move its window. history_graph_block takes its switches from the page parameters and from
 * history_kinds, which check_history_page must have filled earlier in the same request. The
 * picture is built by history_graph_image, which first asks the session for a zoom store, because
 * the store's number becomes part of the address composed by history_graph_url. A failed
 * registration costs only the zooming.
 */
#include <memory>
#include <string>
#include <vector>

#include "cgi/comquery.h"
#include "cgi/nodeclass/hierarchy.h"
#include "cgi/period_text.h"
#include "cgi/runtime.h"
#include "cgi/status/history.h"
#include "cgi/style.h"
#include "cgi/widgets/images.h"
#include "cgi/widgets/links.h"
#include "cgi/widgets/text.h"
#include "common/errors.h"
#include "common/form_text.h"
#include "common/time_text.h"
#include "common/time_zone.h"
#include "tql/value_codec.h"

namespace cgi::status {

namespace {

constexpr int32_t kRegisterVariableStore = 5;
constexpr uint32_t kTimeType = 5;
constexpr uint32_t kUnsignedType = 2;
constexpr int32_t kStoreSeconds = 300;
constexpr int kZoomedGraphs = 8;
constexpr uint32_t kCheckTypeCode = 0x10012;
constexpr int32_t kNoSpan = 6;
// Cell alignment codes (centred both ways, centred, left) and the centring
// of an align widget.
constexpr int32_t kCentredBoth = 1 | (1 << 2);
constexpr int32_t kCentred = 1;
constexpr int32_t kLeft = 2;
constexpr int32_t kAlignCentre = 2;

// A store holds the page's own scratch data of its session, no database
// data: the picture of a plain page view may register one without a form
// token.
class StoreCall : public tqlquery::Call {
  public:
    using Call::Call;
    void checkSend() const override {}
    bool isWrite() const override { return false; }
};

// "%i" of the low 32 bits, as the graph program reads its numbers.
std::string number(int64_t value) { return std::to_string(static_cast<int32_t>(value)); }

// The zoom stores this request has registered: a page of many graphs zooms
// its first ones, so that one view costs the session a bounded share of its
// stores (the server lets go of a session's older stores for new ones).
int& storesRegistered() {
    static int count = 0;
    // The counter is a static and outlives the request, so the hook sets it back to 0. The
    // initialiser of this second static runs once, which keeps the hook from being registered
    // again on every call. Without the reset, later requests of the same process would find the
    // eight places used up.
    static const bool registered = [] {
        registerResetHook([] { count = 0; });
        return true;
    }();
    (void)registered;
    return count;
}

// A store for the zoom script, -1 when none can be had: the graph is drawn
// without zooming rather than the page refused.
int64_t registerStore() {
    if (storesRegistered() >= kZoomedGraphs) return -1;
    // Counted before the call is sent, so a refused registration uses up a place as well and one
    // request makes at most eight of these calls.
    ++storesRegistered();
    tqlquery::PropertyList arguments(1);
    tql::encode(arguments[0], "expires", kTimeType, static_cast<int64_t>(kStoreSeconds));
    // The smart pointer releases the call on every way out below, the early returns with -1
    // included.
    const std::unique_ptr<StoreCall, RequestReleaser> call(
        new StoreCall(kRegisterVariableStore, std::move(arguments), {}));
    comquery::Session& session = *requestSession();
    session.send(*call);
    if (session.await(*call) != 0) return -1;
    const auto found = call->resultProperties().find("variableStoreNumber");
    if (found == call->resultProperties().end()) return -1;
    uint32_t store = 0;
    tql::decode(found->second, kUnsignedType, store);
    return store;
}

std::string spanName(int32_t periodType) { return period2str(periodType); }

content* arrow(const pagepath& page, int64_t start, int64_t end, int32_t periodType, int64_t step,
               bool back) {
    pagepath target = page;
    // The zoomed window belongs to the view being left. If it stayed in the address, a custom page
    // would take it in place of the moved start and end.
    target.removeParameter("zend").removeParameter("zstart");
    const int64_t move = back ? -step : step;
    target.setParameter("endtime", std::to_string(end + move));
    // A named period needs only its end, since the page works out the start from the period. A
    // custom window must move at both ends: 3600 to 10800 with a step of 3600 goes back to 0 to
    // 7200.
    if (periodType == kNoSpan) target.setParameter("starttime", std::to_string(start + move));
    const char* label = back ? "Back in time" : "Forward in time";
    auto* link = new MouseOverLink(target, back ? &images::leftArrowW : &images::rightArrowW, label);
    return new ToolTip(link, "Move " + duration2words(step) + (back ? " back" : " forward"));
}

}  // namespace

HistoryKinds& history_kinds() {
    // One instance serves the whole process. check_history_page clears it before filling it, so
    // read it only after that page has looked up its object.
    static HistoryKinds kinds;
    return kinds;
}

std::string history_graph_url(const std::string& objectId, const std::set<std::string>& checks,
                              int32_t graphSize, int64_t start, int64_t end,
                              const GraphFlags& flags, int64_t store) {
    std::string url = "graphimage.cgi?";
    if (!objectId.empty()) {
        url += "check=" + objectId;
    } else {
        url += "checks=" + join_escaped_list(std::vector<std::string>(checks.begin(), checks.end()), ' ');
    }
    // The window is sent as its length and its end, the start is not sent: 3600 to 10800 becomes
    // span=7200 and endtime=10800.
    url += "&span=" + number(end - start);
    url += "&endtime=" + number(end);
    url += image_link_parameters(false);
    if (flags.forecast) url += "&sfc=yes";
    if (flags.minMax) url += "&show_minmax=yes";
    if (flags.noResponse) url += "&show_pktloss=yes";
    if (flags.autoScale) url += "&autoscale=yes";
    if (flags.tableStyle) url += "&tablestyle=yes";
    url += "&gs=" + number(graphSize);
    if (store >= 0) url += "&store=" + number(store);
    // Ticks and top details are on by default, so their parameters are negative and appear only
    // when the flag is off. The flags above work the other way round.
    if (!flags.xTicks) url += "&noxticks=yes";
    if (!flags.yTicks) url += "&noyticks=yes";
    if (!flags.topDetails) url += "&notopdetails=yes";
    const int32_t zone = displayZone().offset();
    if (zone != TimeZone::OWN_ZONE) url += "&tz=" + number(zone);
    return url;
}

GenericImage* history_graph_image(const std::string& objectId, const std::set<std::string>& checks,
                                  int32_t graphSize, int64_t start, int64_t end,
                                  const GraphFlags& flags, bool useStore) {
    const int64_t store = useStore ? registerStore() : -1;
    auto* picture =
        new GenericImage(history_graph_url(objectId, checks, graphSize, start, end, flags, store),
                         "Graph");
    // The script is attached only when the address carries a store; a picture without one has
    // nothing for it to fetch.
    if (store >= 0) picture->setOnLoad("javascript:fetchZoomInfo(this)");
    return picture;
}

void history_graph_block(tabular& table, const tqlquery::Object* shown,
                         const tqlquery::Object* node, const std::set<std::string>& checks,
                         const pagepath& page, int64_t start, int64_t end, int32_t periodType,
                         int64_t step, int32_t& windowSize, bool forecast, bool first) {
    const HistoryKinds& kinds = history_kinds();
    const TimeZone& zone = displayZone();
    const bool pda = style().pda();
    // The caller sums the height of its new window here. An ordinary check adds 60 and then 150
    // per graph, so a page that starts at 80 with one graph arrives at 290.
    windowSize += 60;
    table.newLine();

    std::string title, subtitle;
    if (first) {
        // A node is known only for an object opened through "check". An object opened through
        // "domexp" has just its tree label loaded, and a free list of checks has no object at all,
        // hence the three titles.
        if (node != nullptr && shown != nullptr) {
            title = shown->get_text("longLabel");
            subtitle = " on " + node->get_text("longLabel");
        } else if (shown != nullptr) {
            title = shown->get_text("treeLabel") + " status";
            subtitle = " ";
        } else {
            title = "Quick MultiCheck";
            subtitle = " ";
        }
    }
    const std::string from = date2str(start, 0, zone);
    const std::string to = date2str(end, 0, zone);
    // Period type 6 marks a custom window, which has no name to put in brackets after the range.
    const bool spanned = periodType != kNoSpan;
    if (!pda) {
        if (first) {
            const std::string heading =
                std::string("History ") + (forecast ? "and forecast " : "") + "of " + title + subtitle;
            table.add(new align(new textfield(heading, 0), kAlignCentre));
            table.newLine();
            table.add(new nbsp);
            table.newLine();
        }
        auto* range = new joined();
        range->add(new textfield(from + " to " + to + (spanned ? " (" + spanName(periodType) + "):" : ""), 0));
        if (spanned) range->add(new LineBreak);
        table.add(new align(range, kAlignCentre));
    } else {
        auto* box = new tabular(false, "");
        box->setSpacing(0, 0);
        if (first) {
            box->add(new textfield(title, 0));
            box->newLine();
            box->add(new textfield(subtitle, 0));
            box->newLine();
            box->add(new textfield(" from " + from + " to ", 0));
            box->newLine();
            auto* last = new joined();
            last->add(new textfield(to + (spanned ? " (" + spanName(periodType) + "):" : ""), 0));
            if (spanned) last->add(new LineBreak);
            box->add(last);
        } else {
            box->add(new textfield(from + " to " + to, 0));
            if (spanned) {
                box->newLine();
                box->add((new joined())
                             ->add(new textfield("(" + spanName(periodType) + "):", 0))
                             ->add(new LineBreak));
            }
        }
        table.add(new align(box, kAlignCentre));
    }

    if (kinds.uptime) {
        windowSize += 300;
    } else {
        // Stays -1 for a list of checks and for objects without a check type, which then get the
        // larger height of 150.
        int64_t checkType = -1;
        if (shown != nullptr && shown->has("checkType") && !shown->is_null("checkType")) {
            checkType = shown->get_enum("checkType", kCheckTypeCode);
        }
        windowSize += (checkType == 3 || checkType == 6 || checkType == 9 || checkType == 15) ? 60 : 150;
    }
    table.newLine();

    GraphFlags flags;
    flags.forecast = forecast;
    flags.minMax = page.getParameter("show_minmax") == "yes";
    flags.noResponse = page.getParameter("show_pktloss") == "yes";
    flags.autoScale = page.getParameter("autoscale") == "yes";
    // Both options may be "yes" at once, as the page fills them from the user's preferences
    // whatever the object is. Each therefore counts only for its own kind, so that an ordinary
    // graph does not turn into a table.
    flags.tableStyle = (page.getParameter("tableuptime") == "yes" && kinds.uptime) ||
                       (page.getParameter("tableenum") == "yes" && kinds.namedStates);
    // With an object its id alone goes into the address, for a MultiCheck too; the set of checks
    // is used only when the id is empty.
    GenericImage* picture = history_graph_image(shown ? shown->id() : "", checks, pda ? 0 : 1, start,
                                                end, flags, true);
    // Cells are filled from left to right, so the order back arrow, picture, forward arrow is also
    // the layout. The handheld style gets the picture alone.
    if (!pda) table.add(arrow(page, start, end, periodType, step, true), kCentredBoth);
    table.add(picture, pda ? kLeft : kCentred);
    if (!pda) table.add(arrow(page, start, end, periodType, step, false), kCentredBoth);
}

}  // namespace cgi::status
