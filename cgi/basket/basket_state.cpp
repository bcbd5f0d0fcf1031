#include "cgi/basket/basket_state.h"

#include <list>
#include <memory>
#include <vector>

#include "cgi/basket/basket_tree.h"
#include "cgi/comquery.h"
#include "cgi/nodeclass/hierarchy.h"
#include "cgi/query_parser.h"
#include "cgi/query_requests.h"
#include "cgi/request.h"
#include "cgi/runtime.h"
#include "cgi/widgets/dialog.h"
#include "cgi/widgets/form.h"
#include "cgi/widgets/page.h"
#include "cgi/widgets/text.h"
#include "common/errors.h"
#include "tql/value_codec.h"

namespace {

constexpr int32_t kCancelButton = 5;
constexpr uint32_t kObjectSetType = 8;

std::set<std::string> propertySet(const tqlquery::Object& object, const std::string& property) {
    // An object of another kind than the basket edits is one the link may
    // not name: the not-found page, as for an object the login cannot see.
    if (!object.has(property)) {
        throw errors::resultnotfound("Basket object " + object.id() + " does not have property " +
                                     property);
    }
    std::set<std::string> out;
    if (object.is_null(property)) return out;
    std::list<std::string> ids;
    object.get_objectset(property, ids);
    out.insert(ids.begin(), ids.end());
    return out;
}

OwnedSelect selectProperty(const std::vector<std::string>& ids, const std::string& property) {
    OwnedSelect select = send_select(ids, ".[" + property + "]");
    const int32_t status = await_select(*select);
    if (status != 0) throw errors::tql(status, tql::errorText(status));
    return select;
}

// The first visit of a property basket: in-all what every object holds,
// in-some what only some hold; the versions read go into "gb_baskets".
std::string readBaskets(const basket_conf_t& conf, basket_state_t& state) {
    const std::vector<std::string> ids(conf.basket_objects.begin(), conf.basket_objects.end());
    OwnedSelect select = selectProperty(ids, conf.basket_property);
    std::vector<basket_entry_t> entries;
    bool first = true;
    for (const std::string& id : ids) {
        const tqlquery::Object& object = select->find_result(id);
        entries.push_back({object.id(), object.version()});
        const std::set<std::string> held = propertySet(object, conf.basket_property);
        if (first) {
            state.inAll = held;
            first = false;
            continue;
        }
        for (auto it = state.inAll.begin(); it != state.inAll.end();) {
            if (held.count(*it) == 0) {
                state.inSome.insert(*it);
                it = state.inAll.erase(it);
            } else {
                ++it;
            }
        }
        for (const std::string& held_id : held) {
            if (state.inAll.count(held_id) == 0) state.inSome.insert(held_id);
        }
    }
    return join_basket_entries(entries);
}

cgi::content* massUpdate(const basket_conf_t& conf, const std::string& baskets,
                         const basket_state_t& state, const cgi::pagepath& next,
                         const cgi::pagepath& back) {
    const std::vector<basket_entry_t> entries = split_basket_entries(baskets);
    std::vector<std::string> ids;
    for (const basket_entry_t& entry : entries) {
        // Only the objects the page offers for editing may be written.
        if (conf.basket_objects.count(entry.id) == 0) throw error::EFatal("Malformed basket");
        ids.push_back(entry.id);
    }
    OwnedSelect select = selectProperty(ids, conf.basket_property);

    comquery::Session& session = *cgi::requestSession();
    std::vector<std::unique_ptr<tqlquery::Update, RequestReleaser>> updates;
    for (const basket_entry_t& entry : entries) {
        std::set<std::string> held =
            propertySet(select->find_result(entry.id), conf.basket_property);
        for (auto it = held.begin(); it != held.end();) {
            if (state.inAll.count(*it) == 0 && state.inSome.count(*it) == 0) {
                it = held.erase(it);
            } else {
                ++it;
            }
        }
        held.insert(state.inAll.begin(), state.inAll.end());
        tqlquery::PropertyList properties(1);
        tql::encode(properties.front(), conf.basket_property, kObjectSetType,
                    std::list<std::string>(held.begin(), held.end()));
        updates.emplace_back(new tqlquery::Update(entry.id, entry.version, std::move(properties)));
        session.send(*updates.back());
    }
    std::size_t unexpected = 0;
    std::size_t conflicts = 0;
    for (auto& update : updates) {
        const int32_t status = session.await(*update);
        if (status == 3) {
            ++conflicts;
        } else if (status != 0) {
            ++unexpected;
        }
        update.reset();
    }
    if (unexpected == 0 && conflicts == 0) throw cgi::NewPage(next);

    auto* reasons = new cgi::ulist;
    if (unexpected != 0) {
        reasons->add(new cgi::textfield("Updating of " + std::to_string(unexpected) +
                                            " object(s) failed with unexpected errors.",
                                        0));
    }
    if (conflicts != 0) {
        reasons->add(new cgi::textfield(
            "Updating of " + std::to_string(conflicts) +
                " object(s) failed because the object(s) was modified by another user.",
            0));
    }
    auto* box = new cgi::messagebox("Update failed!", cgi::messagebox::error);
    box->add((new cgi::joined)
                 ->add(new cgi::textfield("The operation failed with the following error:", 0))
                 ->add(reasons));
    box->setSecondaryButton(back, kCancelButton);
    cgi::thePage.setRefresh(-1, "");
    return box;
}

// The selected node of the containment tree: the root (empty) or an
// object id.
void checkTreeNode(const std::string& id) {
    if (id.empty()) return;
    try {
        (void)tqlquery::idLiteral(id);
    } catch (const error::Exception&) {
        throw error::EFatal("Malformed basket");
    }
}

// "gb_sel": a tree node, or the expanded ids of an inheritance tree.
void checkSelection(const basket_conf_t& conf, const std::string& value) {
    if (conf.alternative_parent_property.empty()) {
        checkTreeNode(value);
    } else {
        (void)expanded_inheritance_ids(value);
    }
}

}  // namespace

cgi::content* basket_restore(const cgi::pagepath& current, const basket_conf_t& conf,
                             const cgi::pagepath& next, const cgi::pagepath& back,
                             basket_state_t& state) {
    const BasketKind kind = basket_kind(conf);
    state.page = current;
    state.page.removeParameter("autoexpand");
    state.autoexpand = current.hasParameter("autoexpand");
    state.hidden = new cgi::joined;
    state.inAll.clear();
    state.inSome.clear();

    std::string baskets;
    const bool firstVisit = !cgi::hasFormValue("gb") && !state.page.hasParameter("gb_sel");
    if (firstVisit) {
        if (kind == BasketKind::property) {
            baskets = readBaskets(conf, state);
        } else {
            state.inAll = conf.initial_contents;
        }
        state.page.setParameter("gb_sel", conf.initial_selection);
    } else {
        checkSelection(conf, state.page.getParameter("gb_sel"));
        state.inAll = posted_basket_ids("gb_in_all");
        state.inSome = posted_basket_ids("gb_in_some");
        for (const std::string& id : state.inAll) state.inSome.erase(id);
        if (kind == BasketKind::property) baskets = cgi::getFormValue("gb_baskets");

        std::set<std::string> toAdd;
        std::set<std::string> toRemove;
        bool nextRequested = false;
        if (cgi::buttonPressed("gb_add")) {
            toAdd = posted_basket_ids("gb_add_ids");
        } else if (cgi::buttonPressed("gb_remove")) {
            toRemove = posted_basket_ids("gb_remove_ids");
        } else if (cgi::buttonPressed("gb_next")) {
            toAdd = posted_basket_ids("gb_add_ids");
            nextRequested = true;
        } else if (cgi::buttonPressed("gb_back")) {
            throw cgi::NewPage(back);
        } else if (cgi::hasFormValue("gb_formlink")) {
            std::string value = cgi::getFormValue("gb_formlink");
            const std::size_t at = value.find(":autoexpand");
            if (at != std::string::npos) {
                value.erase(at);
                state.autoexpand = true;
            }
            checkSelection(conf, value);
            state.page.setParameter("gb_sel", value);
        }
        for (const std::string& id : toAdd) {
            state.inAll.insert(id);
            state.inSome.erase(id);
        }
        for (const std::string& id : toRemove) {
            state.inAll.erase(id);
            state.inSome.erase(id);
        }
        if (nextRequested) {
            if (kind == BasketKind::property) {
                if (cgi::content* box = massUpdate(conf, baskets, state, next, back)) return box;
            } else {
                std::string joined;
                for (const std::string& id : state.inAll) {
                    if (!joined.empty()) joined += ",";
                    joined += id;
                }
                cgi::pagepath target = next;
                target.setParameter(conf.result_parameter, joined);
                throw cgi::NewPage(target);
            }
        }
    }
    add_basket_hidden_fields(*state.hidden, kind == BasketKind::property ? &baskets : nullptr,
                             state.inAll, state.inSome);
    return nullptr;
}

cgi::content* generic_basket_entry(const cgi::pagepath& current, basket_conf_t& conf,
                                   const cgi::pagepath& next, const cgi::pagepath& back,
                                   cgi::GenericButton* nextButton) {
    basket_state_t state;
    if (cgi::content* box = basket_restore(current, conf, next, back, state)) return box;
    return generic_basket(state.page, conf, next, nextButton, back, state.hidden, state.inAll,
                          state.inSome, state.autoexpand);
}
