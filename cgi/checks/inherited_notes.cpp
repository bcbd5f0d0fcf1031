/*
 * Explains, above the form of a single check, which node class the check comes from and what that
 * means for editing it. inherited_check_notes sends three queries on the request's session, reads
 * them into a map, a hierarchy and a set, and then turns the findings into a table with one note
 * per line. The class configuration decides the outcome: without it the reader gets two notes
 * about an unknown class, with it the link to the class, any conflict or override, and a closing
 * note on overriding.
 */
#include "cgi/checks/inherited_notes.h"

#include "cgi/checks/check_list.h"
#include "cgi/comquery.h"
#include "cgi/nodeclass/class_checks.h"
#include "cgi/nodeclass/class_tree.h"
#include "cgi/nodeclass/hierarchy.h"
#include "cgi/runtime.h"
#include "cgi/widgets/image.h"
#include "cgi/widgets/images.h"
#include "cgi/widgets/links.h"
#include "cgi/widgets/table.h"
#include "cgi/widgets/text.h"
#include "common/errors.h"

namespace {

// Left in the low two bits and top shifted up by two: 2 | 8 = 10.
constexpr int32_t kLeftTop = 2 | (2 << 2);

// Joins the parts in the given order into one line across the table, so text and icon links can be
// mixed within a note.
void addNote(cgi::tabular& table, std::initializer_list<cgi::content*> parts) {
    auto* joined = new cgi::joined;
    for (cgi::content* part : parts) joined->add(part);
    table.addLine((new cgi::fullline(joined, false))->setAlignment(kLeftTop));
}

cgi::content* text(const std::string& value) { return new cgi::textfield(value, 0); }

}  // namespace

cgi::content* inherited_check_notes(const cgi::pagepath& page, const std::string& domainId,
                                    const tqlquery::Object& node, const tqlquery::Object& edited) {
    // A check that no node class made has no notes. The caller gets a null pointer, not an empty
    // table, and has to allow for it.
    if (!edited.has("inherits") || edited.is_null("inherits")) return nullptr;
    const std::string inherited = edited.get_object("inherits");
    comquery::Session* session = cgi::requestSession();
    // Tested after the early return, so a session is required only when there is something to look
    // up.
    if (session == nullptr) error::assertFail("inherited_check_notes needs the request's session");

    // All three travel before the first answer is awaited.
    OwnedSelect configs = select_class_check_configs(session->rootId(), {inherited});
    OwnedSelect classes = select_nodeclass_hierarchy(domainId);
    OwnedSelect conflicts = select_nodeclass_conflicts(domainId, node.id(), edited.id());
    ClassCheckMap classChecks;
    read_class_check_configs(*configs, classChecks);
    NodeClassHierarchy hierarchy;
    read_nodeclass_hierarchy(*classes, hierarchy);
    std::set<std::string> conflicting;
    // All three answers are read before any note is written, even though the unknown-class case
    // below uses only the first.
    read_nodeclass_conflicts(*conflicts, domainId, conflicting);

    auto* table = new cgi::tabular(false, "");
    table->setSpacing(0, 0);
    const auto entry = classChecks.find(inherited);
    // Without the configuration there is no class to link to, so the table ends after these two
    // notes and says nothing about conflicts or overrides.
    if (entry == classChecks.end()) {
        addNote(*table,
                {text("This check is a member of a unknown NodeClass with id " + inherited)});
        addNote(
            *table,
            {text("This NodeClass doesn't seem to exist anymore. It has probably been deleted.")});
        return table;
    }
    const class_check_info_t& info = entry->second;
    const bool multi = edited.className() == "MultiCheck";
    const std::string classId = info.nodeClass != nullptr ? info.nodeClass->id() : "";
    // A class of another domain than the one consulted is named by its id,
    // with the built-in class icon.
    const auto known = hierarchy.classes.find(classId);
    const std::string classLabel =
        known != hierarchy.classes.end() ? known->second->get_text("longLabel") : classId;
    // Multi-checks and checks are configured on different pages; the path and tag from the
    // configuration entry select the object there.
    cgi::pagepath configuration(multi ? "1.2.6.9.5" : "1.2.6.9.2", page);
    configuration.setParameter("nodeclass", classId)
        .setParameter("ssel", info.path)
        .setParameter("csib", info.tag);
    addNote(*table, {new cgi::link(configuration, nodeclass_icon(classId, hierarchy)),
                     text(std::string(multi ? " This MultiCheck is defined in the NodeClass "
                                            : " This check is defined in the NodeClass ") +
                          classLabel)});
    // The set is tested for the edited object's own id, so a conflict on another check does not
    // show here.
    if (conflicting.count(edited.id()) != 0) {
        addNote(*table, {text("This node has several NodeClasses assigned that configures this "
                              "check. Click sign for more info : "),
                         new cgi::link(cgi::pagepath("1.2.2.9", page),
                                       new cgi::image(cgi::images::configWarning, "Conflict"))});
    }
    if (check_overridden(edited)) {
        addNote(*table, {text("This node has some of its properties overridden.")});
    }
    // Closes the notes whenever the class configuration was found. For a multi-check it says that
    // nothing can be overridden, for a check how to do it.
    addNote(*table,
            {text(multi ? "You cannot override any settings on this particular Node."
                        : "You can override some of the properties of this check from the "
                          "settings applied by the NodeClass. This is done by checking the "
                          "checkbox to the right of the property that you want to override and "
                          "then change the property.")});
    return table;
}
