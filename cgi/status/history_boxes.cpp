/*
 * Builds the option boxes shown beside the graphs. Each switch is a link back to the same page
 * with one parameter flipped, so the choices live in the address and nothing is stored here.
 * history_left_boxes queries the object named in the page and picks a box by its state labels,
 * check type and SNMP type. The other builders only lay out tables through optionsTable and can be
 * called with any page.
 */
#include <string>

#include "cgi/nodeclass/hierarchy.h"
#include "cgi/query_parser.h"
#include "cgi/status/history.h"
#include "cgi/style.h"
#include "cgi/web_constants.h"
#include "cgi/widgets/image.h"
#include "cgi/widgets/images.h"
#include "cgi/widgets/links.h"
#include "cgi/widgets/table.h"
#include "cgi/widgets/text.h"

namespace cgi::status {

namespace {

constexpr int32_t kSmallText = 9;
constexpr int32_t kLeftCell = 2;
constexpr uint32_t kCheckTypeCode = 0x10012;
constexpr uint32_t kSnmpTypeCode = 0x10008;

struct Switch {
    const char* label;
    const char* parameter;
};

// The box's table: with a header its title row and one row per switch,
// without one every switch and label side by side.
tabular* optionsTable(const pagepath& page, const std::string& title, const Switch* switches,
                      std::size_t count, bool header) {
    auto* table = new tabular(false, "100%");
    table->setSpacing(0, 2);
    if (header) {
        table->cssClass = "leftboxes";
        table->addLine((new fullline(new textfield(title, 0), false))->setClass("leftboxheader"));
    }
    for (std::size_t i = 0; i < count; ++i) {
        if (header) table->newLine();
        table->add(option_toggle(page, switches[i].parameter), kLeftCell);
        table->add(new textfield(switches[i].label, kSmallText), kLeftCell);
    }
    return table;
}

// A missing or null property gives -1, a value that none of the type tests in history_left_boxes
// matches; the range test on the SNMP type starts at 0 to keep it out.
int64_t enumOr(const tqlquery::Object& object, const std::string& name, uint32_t type) {
    if (!object.has(name) || object.is_null(name)) return -1;
    return object.get_enum(name, type);
}

}  // namespace

// Everything but "yes" counts as off, an absent parameter too. Switching off writes "no" instead
// of removing the parameter, because check_history_page fills an empty option from the user's
// preference and would turn it on again.
content* option_toggle(const pagepath& page, const std::string& parameter) {
    const bool on = page.getParameter(parameter) == "yes";
    pagepath flipped = page;
    flipped.setParameter(parameter, on ? "no" : "yes");
    return new link(flipped, new image(on ? images::checkboxChecked : images::checkboxUnchecked,
                                       on ? "Yes" : "No"));
}

content* graph_options_box(const pagepath& page, bool noResponse, bool header) {
    static constexpr Switch kWith[] = {
        {"Min/max", "show_minmax"}, {"No response %", "show_pktloss"}, {"Auto scale", "autoscale"}};
    static constexpr Switch kWithout[] = {{"Min/max", "show_minmax"}, {"Auto scale", "autoscale"}};
    return noResponse ? optionsTable(page, "Show", kWith, 3, header)
                      : optionsTable(page, "Show", kWithout, 2, header);
}

content* table_options_box(const pagepath& page, bool uptime) {
    static constexpr Switch kUptime[] = {{"Tabular uptime", "tableuptime"}};
    static constexpr Switch kStates[] = {{"Tabular states", "tableenum"}};
    return optionsTable(page, "Show", uptime ? kUptime : kStates, 1, true);
}

content* uptime_legend_box(const pagepath& page, bool legend) {
    auto* parts = new joined();
    if (legend) {
        auto* table = new tabular(false, "100%");
        table->setSpacing(0, 2);
        table->cssClass = "leftboxes";
        table->addLine((new fullline(new textfield("Legend", 0), false))->setClass("leftboxheader"));
        const std::pair<const char*, const char*> rows[] = {{kLegendUp, "Up"}, {kLegendDown, "Down"}};
        for (const auto& [colour, label] : rows) {
            table->newLine();
            table->add(new ColorBox(colour), kLeftCell);
            table->add(new ConfinedText(label, 20, false, kSmallText), kLeftCell);
        }
        parts->add(table);
    }
    parts->add(table_options_box(page, true));
    return parts;
}

content* history_left_boxes(const pagepath& page, bool tabular) {
    if (style().pda()) return nullptr;
    // "domexp" is read only when "check" is absent altogether; a "check" that is present but empty
    // ends in null on the next line.
    std::string id = page.hasParameter("check") ? page.getParameter("check") : page.getParameter("domexp");
    if (id.empty()) return nullptr;
    (void)tqlquery::idLiteral(id);
    OwnedSelect select = send_select(id, ".!");
    await_select(*select);
    const tqlquery::Object* object = select->find_result_opt(id);
    if (object == nullptr) return nullptr;

    // State labels take precedence: they rule out the three groups below, and the box for tabular
    // states is returned whatever the check type is. Without labels, checkType 7 gets the graph
    // options, while checkType 4 or snmpType 14 gets the uptime box.
    const bool named = has_state_labels(*object);
    const int64_t checkType = enumOr(*object, "checkType", kCheckTypeCode);
    const int64_t snmpType = enumOr(*object, "snmpType", kSnmpTypeCode);
    const bool remote = !named && object->has("remoteType");
    const bool continuous = !named && (remote || checkType == 0 || checkType == 7 ||
                                       (snmpType >= 0 && snmpType <= 3) || snmpType == 11);
    const bool snmpUptime = !named && (snmpType == 14 || snmpType == 15);
    const bool agentUptime = checkType == 4;
    if (named) return table_options_box(page, false);
    if (continuous) return graph_options_box(page, remote, true);
    // The legend explains the colours of the tabular picture, so it is added only when the caller
    // reports tabular display.
    if (agentUptime || snmpUptime) return uptime_legend_box(page, tabular);
    return nullptr;
}

}  // namespace cgi::status
