#include "cgi/nodeconfig/node_copy.h"

#include <map>
#include <memory>

#include "cgi/comquery.h"
#include "cgi/editor/requests.h"
#include "cgi/index/road.h"
#include "cgi/nodeclass/hierarchy.h"
#include "cgi/nodeconfig/page_support.h"
#include "cgi/query_parser.h"
#include "cgi/request.h"
#include "cgi/style.h"
#include "cgi/widgets/dialog.h"
#include "cgi/widgets/form.h"
#include "cgi/widgets/images.h"
#include "cgi/widgets/links.h"
#include "cgi/widgets/option_tree.h"
#include "cgi/widgets/page.h"
#include "cgi/widgets/table.h"
#include "cgi/widgets/text.h"
#include "common/numbers.h"
#include "common/text_parse.h"
#include "tql/value_codec.h"

namespace nodeconfig {

namespace {

using Held = std::unique_ptr<comquery::Request, RequestReleaser>;

constexpr uint32_t kTypeMask = 0x1FFFF;
constexpr uint32_t kActionType = 9;
constexpr uint32_t kComputedBit = 0x80000;
constexpr uint32_t kStringType = 6;
constexpr int32_t kStale = 3;
constexpr int32_t kDuplicate = 4;

// Computed values and actions are the server's; everything else, flags
// and all, travels as the source has it.
bool copyable(const protocol::Property& property) {
    return (property.type & kComputedBit) == 0 && (property.type & kTypeMask) != kActionType;
}

// What belongs to the node alone and not to a copy of it.
bool node_only(const std::string& name) {
    return name == "parentId" || name == "label" || name == "keyGenerator" || name == "keyPrime" ||
           name == "keySecret" || name == "keySession";
}

std::string joined(const MessageList& lines, const char* separator) {
    std::string out;
    bool first = true;
    for (const std::string& line : lines) {
        if (!first) out += separator;
        out += line;
        first = false;
    }
    return out;
}

// The server's lines when it gave a usable first one, else the fallback.
std::string refusal_text(const MessageList& lines, const std::string& fallback) {
    if (!lines.empty() && !lines.front().empty()) return joined(lines, ", ");
    return fallback;
}

cgi::content* text(const std::string& value) { return new cgi::textfield(value, 0); }

// "Root domain" when the walk named no domain, else the names it met.
std::string domain_text(const std::string& names) {
    return names.empty() ? std::string("Root domain") : names.substr(1);
}

cgi::content* copy_form(const cgi::pagepath& page, const std::string& node,
                        const std::string& domain) {
    comquery::Session& s = session();
    OwnedSelect sourceSelect = send_select(
        s.domainId(), "Domain*[name] > Node[longLabel]{id = " + tqlquery::idLiteral(node) + "}");
    OwnedSelect destinationSelect = send_select(
        s.domainId(), "Domain*[name] > Domain$[name]{id = " + tqlquery::idLiteral(domain) +
                          "} > Node[name, longLabel]{id <> " + tqlquery::idLiteral(node) + "}");
    tqlquery::Select& source = answered(std::move(sourceSelect));

    std::string names;
    const tqlquery::Object* object = source.find_result_opt(s.domainId());
    while (object != nullptr && object->className() == "Domain") {
        if (object->id() != s.rootId()) names += "." + object->get_text("name");
        if (object->children().size() != 1) throw error::EFatal("Wrong number of children");
        object = object->children().front().get();
    }
    // The node is not below this login's domain: the link names no node it
    // may copy.
    if (object == nullptr) cgi::not_found_error();
    const tqlquery::Object& sourceNode = *object;
    const std::string fromText = domain_text(names);

    tqlquery::Select& destination = answered(std::move(destinationSelect));
    names.clear();
    const tqlquery::Object* target = destination.find_result_opt(s.domainId());
    while (target != nullptr) {
        if (target->id() != s.rootId()) names += "." + target->get_text("name");
        if (target->id() == domain) break;
        if (target->children().size() != 1) throw error::EFatal("Wrong number of children");
        target = target->children().front().get();
    }
    // The link's domain is none of this login's (another object's id, or
    // one gone): it names no destination.
    if (target == nullptr) cgi::not_found_error();
    const std::string toText = domain_text(names);

    std::map<std::string, std::string> nodes;
    for (const auto& child : target->children()) {
        nodes.emplace(child->get_text("name"), child->get_text("longLabel"));
    }

    auto* dialog = new cgi::dialog("Copy node: " + sourceNode.get_text("longLabel"), "");
    auto* table = new cgi::tabular(false, "");
    table->newLine();
    table->add(text("From domain"));
    table->add(text(fromText));
    table->add(new cgi::nbsp);
    table->newLine();
    table->add(text("To domain"));
    table->add(text(toText));
    table->add(new cgi::link(page.child(2), text("[Browse]")));
    if (!nodes.empty()) {
        auto* mode = new cgi::GenericComboBox("mode");
        mode->addOption("Copy to new nodes only", "copy");
        mode->addOption("Conservative merge", "cons");
        mode->addOption("Destructive merge", "dest");
        mode->setSelected("copy");
        table->newLine();
        table->add(text("Copy mode"));
        table->add(mode);
        table->add(new cgi::nbsp);
    }
    table->newLine();
    table->add(text("Destinations, one name per line"));
    table->add(new cgi::GenericTextArea("new_dests", "", 10, 15));
    table->add(new cgi::nbsp);
    if (!nodes.empty()) {
        auto* list = new cgi::GenericListBox("ex_dests");
        for (const auto& [name, label] : nodes) list->addOption(label, name, false);
        table->newLine();
        table->add(text("Additional destinations for merge"));
        table->add(list);
        table->add(new cgi::nbsp);
    }
    dialog->add(table);
    if (nodes.empty()) dialog->add(new cgi::GenericHidden("mode", "copy"));
    dialog->setTarget(cgi::pagepath("1.2.2.5.1", page));
    dialog->setCancelTarget(cgi::pagepath("1.2", page));
    return dialog;
}

cgi::content* confirmation(const cgi::pagepath& page, const tqlquery::Object& source,
                           const std::vector<std::string>& destinations) {
    auto* box = new cgi::messagebox("Warning", cgi::messagebox::warning);
    auto* hidden = new cgi::joined;
    for (const std::string& name : destinations)
        hidden->add(new cgi::GenericHidden("ex_dests", name));
    hidden->add(new cgi::GenericHidden("mode", "dest"));
    box->add(hidden);
    box->add(text("Do you want to copy all the checks of " + source.get_text("longLabel") +
                  " into " + std::to_string(destinations.size()) + " other nodes?"));
    box->add(
        text("This will overwrite the configuration of checks already on the destination "
             "nodes. The data history is not overwritten, though."));
    cgi::pagepath confirmed = page;
    confirmed.setParameter("confirm", "ok");
    box->setPrimaryButton(confirmed, 1);
    box->setSecondaryButton(cgi::pagepath("1.2.2.5", page), 5);
    return box;
}

cgi::content* copy_action(const cgi::pagepath& page, const std::string& node,
                          const std::string& domain) {
    try {
        std::vector<std::string> destinations = split_destinations(cgi::getFormValue("new_dests"));
        for (const std::string& name : cgi::getFormValues("ex_dests")) destinations.push_back(name);
        const int mode = copy_mode_of(cgi::getFormValue("mode"));
        const tqlquery::Object& source =
            select_now(node,
                       "Node$! > (CheckGroup!* > Check!${active = true} > (LogCheckRule! | "
                       "LogCheckRuleComment!    | CheckAccumulation! | Plan$! > .*!) | Plan$! > "
                       ".*!)")
                .find_result(node);
        if (mode == kCopyDestructive && page.getParameter("confirm") != "ok") {
            return confirmation(page, source, destinations);
        }

        int successes = 0;
        int failures = 0;
        std::map<std::string, std::string> failed;
        for (std::string name : destinations) {
            if (name.empty()) continue;
            if (name.back() == '\r') name.pop_back();
            try {
                copy_node_to(source, domain, mode, name);
                ++successes;
            } catch (const error::Exception& e) {
                ++failures;
                failed.emplace(name, e.text());
            }
        }

        auto* box = failures != 0 ? new cgi::messagebox("Copy failed", cgi::messagebox::error)
                                  : new cgi::messagebox("Copy successful", cgi::messagebox::info);
        box->add(text("Created " + std::to_string(successes) +
                      (successes == 1 ? " copy" : " copies") + " of " +
                      source.get_string_opt("longLabel", "the node")));
        for (const auto& [name, message] : failed) {
            box->add(text("Could not create: " + name + ": " + message));
        }
        box->setPrimaryButton(cgi::pagepath("1.2", page), 1);
        cgi::thePage.setRefresh(-1, "");
        return box;
    } catch (const error::Exception& e) {
        auto* box = new cgi::messagebox("Copy failed!", cgi::messagebox::error);
        box->add(text("An error occured during copying: \"" + e.text() +
                      "\", the operation may have  partially succeeded."));
        box->setPrimaryButton(cgi::pagepath("1.2.2.5", page), 6);
        cgi::thePage.setRefresh(-1, "");
        return box;
    }
}

// The first entry of the domain selector's tree: its label (fitted in the
// handheld style), the link that moves the selector there and "[Select]".
struct SelectorEntry {
    cgi::optiontree& tree;
    const cgi::pagepath& navigation;
    const cgi::pagepath& choice;

    cgi::content* label(const tqlquery::Object& domain, int width) const {
        const std::string label = domain.get_text("treeLabel");
        // Deep chains would fit labels to nothing: three characters stay.
        return text(cgi::style().pda() ? dot_string_width(label, std::max(width, 3)) : label);
    }
    cgi::content* linked(const tqlquery::Object& domain, int width) const {
        cgi::pagepath target = navigation;
        target.setParameter("domain", domain.id());
        return new cgi::link(target, label(domain, width));
    }
    cgi::optiontree::Options select(const tqlquery::Object& domain) const {
        cgi::pagepath target = choice;
        target.setParameter("domain", domain.id());
        return {cgi::optiontree::Option{new cgi::link(target, text("[Select]")), "", "", 0}};
    }
};

}  // namespace

int copy_mode_of(const std::string& value) {
    if (value == "cons") return kCopyConservative;
    if (value == "dest") return kCopyDestructive;
    return kCopyNew;
}

std::vector<std::string> split_destinations(const std::string& text) {
    std::vector<std::string> out;
    splitToVectorBySet(out, text, "\n ;,\r", false);
    return out;
}

CopiedObject copy_object(const std::list<protocol::Property>& properties,
                         const std::string& className, const std::string& siblingName,
                         const std::string& parentId, int mode, bool failIfExists,
                         bool parentIsNew) {
    const std::string query =
        ". > " + className + "[active]{siblingName = " + tql_quote_literal(siblingName) + "}";
    for (int attempt = 0;; ++attempt) {
        const bool mayRepeat = attempt < kCopyStepRetries;
        OwnedSelect lookup = send_select(parentId, query);
        (void)await_select(*lookup);
        const tqlquery::Object* parent = lookup->find_result_opt(parentId);
        const tqlquery::Object* counterpart = parent != nullptr && !parent->children().empty()
                                                  ? parent->children().front().get()
                                                  : nullptr;
        if (counterpart != nullptr) {
            if (failIfExists) throw errors::copyerror(siblingName + " already exists");
            if (mode == kCopyDestructive || !counterpart->get_bool_opt("active", true) ||
                parentIsNew) {
                MessageList lines;
                Held update(
                    new CgiUpdate(counterpart->id(), counterpart->version(), properties, &lines));
                const int32_t status = session().execute(*update, false);
                if (status == 0) return CopiedObject(counterpart->id(), false);
                if (status == kStale && mayRepeat) {
                    // Someone changed it since the look-up: look again.
                    failIfExists = false;
                    continue;
                }
                throw errors::copyerror(
                    refusal_text(lines, "Updating: " + tql::errorString(status)));
            }
            return CopiedObject(counterpart->id(), false);
        }
        MessageList lines;
        auto* create = new CgiCreate(parentId, className, properties, &lines);
        Held held(create);
        const int32_t status = session().execute(*create, false);
        if (status == 0) return CopiedObject(create->newId(), true);
        if (status == kDuplicate && (mode == kCopyDestructive || parentIsNew) && mayRepeat) {
            // Made meanwhile by someone else: overwrite it.
            mode = kCopyDestructive;
            parentIsNew = true;
            continue;
        }
        throw errors::copyerror(
            refusal_text(lines, "Creating " + className + ": " + tql::errorString(status)));
    }
}

void copy_child_tree(const tqlquery::Object& object, const CopiedObject& parent, int mode,
                     bool parentIsNew) {
    std::list<protocol::Property> properties;
    for (const auto& [name, property] : object.properties()) {
        (void)name;
        if (copyable(property)) properties.push_back(property);
    }
    std::string siblingName;
    const auto sibling = object.properties().find("siblingName");
    if (sibling != object.properties().end())
        tql::decode(sibling->second, kStringType, siblingName);
    const CopiedObject copied = copy_object(properties, object.className(), siblingName, parent.id,
                                            mode, false, parentIsNew);
    for (const auto& child : object.children()) {
        copy_child_tree(*child, copied, mode, copied.created || parentIsNew);
    }
}

void copy_node_to(const tqlquery::Object& node, const std::string& domain, int mode,
                  const std::string& name) {
    std::list<protocol::Property> properties;
    for (const auto& [propertyName, property] : node.properties()) {
        if (!copyable(property) || node_only(propertyName)) continue;
        if (propertyName == "name") {
            protocol::Property renamed;
            tql::encode(renamed, "name", kStringType, name);
            properties.push_back(std::move(renamed));
        } else {
            properties.push_back(property);
        }
    }
    const CopiedObject copied =
        copy_object(properties, node.className(), name, domain, mode, mode == kCopyNew, false);
    for (const auto& child : node.children()) copy_child_tree(*child, copied, mode, copied.created);
}

cgi::content* node_copy(const cgi::pagepath& page) {
    const std::string node = page_id(page, "node");
    const std::string domain = page_domain(page);
    cgi::thePage.setRefresh(-1, "");
    if (page.depth() < 5) return copy_form(page, node, domain);
    switch (page.element(4)) {
        case 1:
            return copy_action(page, node, domain);
        case 2:
            return copy_domain_selector(page);
        default:
            cgi::interface_error();
    }
}

cgi::content* domain_selector(const cgi::pagepath& navigation, const cgi::pagepath& choice) {
    const std::string current = page_domain(navigation);
    cgi::thePage.setRefresh(-1, "");
    auto* tree =
        new cgi::optiontree(text("Item"), {cgi::optiontree::Option{text("Options"), "", "", 0}});
    const SelectorEntry entry{*tree, navigation, choice};

    comquery::Session& s = session();
    const tqlquery::Select& answer =
        select_now(s.domainId(), "Domain*[treeLabel] > Domain$[treeLabel] { id = " +
                                     tqlquery::idLiteral(current) + " } > Domain[treeLabel]");
    tqlquery::Object* object = &answer.find_result(s.domainId());
    int width = 18;
    while (object->id() != current) {
        tree->add_image_node(entry.linked(*object, width), entry.select(*object),
                             cgi::images::treeFolderOpen, "Domain", "");
        if (object->children().size() != 1) {
            throw error::EFatal("Expected excatly one child-node...");
        }
        object = object->mutable_children().front().get();
        width -= 3;
    }
    tree->add_image_node(entry.label(*object, width), entry.select(*object),
                         cgi::images::treeFolderOpen, "Domain", "");
    object->sort_children({"treeLabel", true});
    for (const auto& child : object->children()) {
        if (child->className() != "Domain") continue;
        tree->add_image_child(entry.linked(*child, width), entry.select(*child),
                              cgi::images::treeFolderClosed, "Domain", "");
    }
    return tree;
}

cgi::content* copy_domain_selector(const cgi::pagepath& page) {
    if (page.depth() > 5) cgi::interface_error();
    return domain_selector(page, page.prefix(1));
}

}  // namespace nodeconfig
