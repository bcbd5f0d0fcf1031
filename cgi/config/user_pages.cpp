// The user frame and the pages that add, edit and delete a user, with the
// validator that looks for the same user name in the outer domains.
#include "cgi/config/user_pages.h"

#include <cstdint>
#include <string>
#include <vector>

#include "cgi/comquery.h"
#include "cgi/config/object_ids.h"
#include "cgi/config/selection_actions.h"
#include "cgi/editor/delete_page.h"
#include "cgi/editor/edit_page.h"
#include "cgi/index/main_view.h"
#include "cgi/index/road.h"
#include "cgi/logtable/log_table.h"
#include "cgi/nodeclass/hierarchy.h"
#include "cgi/query_parser.h"
#include "cgi/query_requests.h"
#include "cgi/runtime.h"
#include "cgi/widgets/dialog.h"
#include "cgi/widgets/images.h"
#include "cgi/widgets/links.h"
#include "cgi/widgets/table.h"
#include "cgi/widgets/text.h"
#include "common/errors.h"
#include "tql/value_codec.h"

namespace config {

namespace {

// Takes over the select, waits until it is answered and hands it to keep_for_page. The returned
// reference and the objects found in it therefore stay usable after this function ends, which the
// pages below rely on when they pass such objects on to the editor.
tqlquery::Select& answered(OwnedSelect select) {
    await_select(*select);
    return keep_for_page(std::move(select));
}

// The lambda captures its own copy of the validator, domain id included, so it may be called after
// this function and the caller's string are gone.
Validator userValidator(const std::string& domainId) {
    const UserValidator validator(domainId);
    return [validator](PostedProperties& properties, MessageList& errors, MessageList& warnings) {
        validator.validate(properties, errors, warnings);
    };
}

}  // namespace

// Works in two queries: the first finds the chain of domains from the session's root down to
// domainId_, the second looks for the posted name in the domains above it. Findings go to warnings
// alone, and the posted properties are left unchanged.
void UserValidator::validate(PostedProperties& properties, MessageList& errors,
                             MessageList& warnings) const {
    (void)errors;
    std::string name;
    for (const protocol::Property& property : properties) {
        if (property.name != "name") continue;
        // The first property called "name" decides, whatever follows it. A null value is not
        // decoded, so name stays empty and the check ends below as if no name had been posted.
        if (!tql::holdsNull(property)) tql::decode(property, tql::typeCode(property.type), name);
        break;
    }
    if (name.empty()) return;

    comquery::Session& session = *cgi::requestSession();
    std::vector<std::string> outer;
    {
        // The answer is a tree that starts at the root and leads to the one domain with this id.
        // The id is quoted as a literal because it becomes part of the query text.
        OwnedSelect path = send_select(session.rootId(),
                                       "Domain* > Domain{id=" + tql_quote_literal(domainId_) + "}");
        await_select(*path);
        const tqlquery::Object* at = path->find_result_opt(session.rootId());
        // Follows the first child at each level and stops before the domain itself, so a user's
        // own domain never counts as outer. For root > A > B with domainId_ B, outer becomes root,
        // A. If domainId_ is the root, or the root is not in the answer, outer stays empty.
        while (at != nullptr && at->id() != domainId_) {
            outer.push_back(at->id());
            at = at->children().empty() ? nullptr : at->children().front().get();
        }
    }
    // Without an outer domain there is nothing to start the second query from, so it is not sent.
    if (outer.empty()) return;
    // One request covers the whole chain, as it starts from all the collected ids at once. The
    // label is asked for along with the users because the warning names the domain.
    OwnedSelect users =
        send_select(outer, "Domain[longLabel] > User{name=" + tql_quote_literal(name) + "}");
    await_select(*users);
    // The loop runs over the domains in the answer and not over the users below them, which gives
    // one warning per domain.
    for (const auto& [id, domain] : users->results()) {
        (void)id;
        warnings.push_back("A user named \"" + name +
                           "\" does already exist in the outer domain \"" +
                           domain->get_text("longLabel") +
                           "\".  Users in outer domains will automatically be able to access "
                           "information from this sub-domain.  Thus you do not need to create "
                           "this user, unless this is really a different person, or you want to "
                           "give the user additional capabilities in this sub-domain.");
    }
}

// Elements are counted from 0, so element(4) is the fifth. The path 1.2.3.2.3 has 3 there and
// selects tab 2, "Preferences"; a path of four elements selects tab 0, "Paths".
cgi::TabbedBar* user_tab_bar(const cgi::pagepath& path) {
    int32_t selected = 0;
    if (path.depth() > 4) {
        const uint32_t fifth = path.element(4);
        // The range check must come before the subtraction: fifth is unsigned, and only 1 to 4
        // give an index from 0 to 3 that the bar has a tab for.
        if (fifth < 1 || fifth > 4) cgi::interface_error();
        selected = static_cast<int32_t>(fifth) - 1;
    }
    auto* bar = new cgi::TabbedBar(1);
    const struct {
        const cgi::ImageDescriptor& image;
        const char* title;
        const char* target;
    } tabs[] = {
        {cgi::images::alertPathsTab, "Paths", "1.2.3.2.1"},
        {cgi::images::securityTab, "Security Settings", "1.2.3.2.2"},
        {cgi::images::preferencesTab, "Preferences", "1.2.3.2.3"},
        {cgi::images::userLogTab, "Log", "1.2.3.2.4"},
    };
    // Tabs are numbered in array order, and that number has to be the last element of the target
    // less one. Moving or inserting a tab means changing the targets, the range check above and
    // the switch in user_page together.
    int32_t number = 0;
    for (const auto& tab : tabs) {
        const cgi::pagepath target(tab.target, path);
        bar->addTab(tab.image, tab.title, target, number++, target);
    }
    bar->setSelected(selected);
    return bar;
}

// Builds the frame shared by the four tabs: a title line with the user's label, then the tab bar
// around the content that the fifth path element chooses.
cgi::content* user_page(const cgi::pagepath& path) {
    // The bar refuses a fifth element it has no tab for, before anything
    // is asked.
    cgi::TabbedBar* bar = user_tab_bar(path);
    const std::string user = page_id(path, "user");
    const std::string title =
        "User: " +
        answered(send_select(user, ".[longLabel]")).find_result(user).get_text("longLabel");
    auto* table = new cgi::tabular(false, "");
    table->addLine(new cgi::fullline(new cgi::align(new cgi::textfield(title), 2), true));
    table->newLine();
    cgi::content* content = nullptr;
    // A path without a fifth element counts as 1, in step with the tab that user_tab_bar selects.
    // The default branch stands for 4, since the bar has refused other values before.
    switch (path.depth() > 4 ? path.element(4) : 1) {
        case 1:
            content = user_path_list(path);
            break;
        case 2:
            content = user_edit(path, false);
            break;
        case 3:
            content = user_preference_edit(path);
            break;
        default:
            content = user_log(path);
            break;
    }
    table->add(new cgi::TabbedView(bar, content, ""), 0, "", "");
    return table;
}

// Asks for the domain together with its User template and opens the editor on that template. The
// validator gets the same domain, so the name is looked up in the domains above the one that will
// hold the user.
cgi::content* user_create(const cgi::pagepath& path) {
    const std::string domain = domain_or_session(path, "domain");
    const tqlquery::Object& holder =
        answered(send_select(domain, ". > User#![password]")).find_result(domain);
    // The server hands out a template only where the session may make the
    // object: none is the page of a domain this login may not change.
    if (holder.children().empty()) cgi::not_found_error();
    // The form edits exactly one template; with several there would be no rule for choosing among
    // them.
    if (holder.children().size() != 1) {
        cgi::consistency_error("Wrong number of children to domain object in user_create.");
    }
    EditTarget target(cgi::pagepath("1.2", path));
    target.setDomainArg("domain");
    return generic_object_edit_single(*holder.children().front(), path, target,
                                      userValidator(domain), {}, "");
}

// Serves both the "Security Settings" tab and the delete page, with remove choosing between them.
// The domain is needed only for the validator of the edit form.
cgi::content* user_edit(const cgi::pagepath& path, bool remove) {
    const std::string domain = domain_or_session(path, "domain");
    const std::string user = page_id(path, "user");
    // The password is a secret the server sends only when it is named; the
    // front end sends it without its value, so that the form offers a field
    // for a new one.
    const tqlquery::Object& object = answered(send_select(user, ".![password]")).find_result(user);
    if (remove) {
        // Once the user is deleted its own page has nothing to show, so the target is page 1.2.
        // The label is read from the object now and travels there as the parameter "user_name".
        cgi::pagepath after("1.2", path);
        after.setParameter("user_name", object.get_text("treeLabel"));
        return generic_object_delete_single(object, path, EditTarget(after), {}, false);
    }
    return generic_object_edit_single(object, path, EditTarget(cgi::pagepath("1.2.3.2", path)),
                                      userValidator(domain), {}, "");
}

// Edits the user's stored profile if there is one, and otherwise the template for a new one. The
// second query is sent only in the latter case.
cgi::content* user_preference_edit(const cgi::pagepath& path) {
    const std::string user = page_id(path, "user");
    const tqlquery::Object* edited = nullptr;
    const tqlquery::Object& holder =
        answered(send_select(user, ".$ > UserProfile!")).find_result(user);
    if (!holder.children().empty()) {
        edited = holder.children().front().get();
    } else {
        const tqlquery::Object& templates =
            answered(send_select(user, ". > UserProfile#!")).find_result(user);
        // Here no template at all is an inconsistency too, unlike in user_create, where an empty
        // answer leads to the not-found page.
        if (templates.children().size() != 1) {
            cgi::consistency_error("Wrong number of children to user in user_preference_edit");
        }
        edited = templates.children().front().get();
    }
    return generic_object_edit_single(*edited, path, EditTarget(cgi::pagepath("1.2.3.2.1", path)),
                                      defaultValidator(), {}, "");
}

// Shows the user's "tsdbIncident" series as a table with its navigation below. Both calls work
// with the same start and stop variables, so the table and its navigation belong to one span.
cgi::content* user_log(const cgi::pagepath& path) {
    int32_t start = 0;
    int32_t stop = 0;
    int32_t offset = 0;
    int32_t count = 0;
    cgi::tabular* log =
        log_table(path, start, stop, offset, count, page_id(path, "user"), "tsdbIncident", true);
    cgi::tabular* navigation = log_navigation(path, start, stop, false);
    return new cgi::joined({log, navigation, nullptr});
}

// The lambdas bring the handlers to the one-argument form of a page entry. This is also where
// user_edit gets remove set to true; the tab in user_page passes false.
void install_user_and_selection_pages() {
    cgi::setPageEntry("1.2.3.1", [](const cgi::pagepath& p) { return user_create(p); });
    cgi::setPageEntry("1.2.3.2", [](const cgi::pagepath& p) { return user_page(p); });
    cgi::setPageEntry("1.2.3.3", [](const cgi::pagepath& p) { return user_edit(p, true); });
    cgi::setPageEntry("1.2.8", [](const cgi::pagepath& p) { return selection_actions(p); });
}

}  // namespace config
