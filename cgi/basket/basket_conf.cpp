#include "cgi/basket/basket_conf.h"

#include "cgi/query_parser.h"
#include "cgi/request.h"
#include "cgi/widgets/form.h"
#include "common/errors.h"
#include "common/form_text.h"

namespace {

[[noreturn]] void malformed() { throw error::EFatal("Malformed basket"); }

bool objectId(const std::string& text) {
    try {
        (void)tqlquery::idLiteral(text);
        return true;
    } catch (const error::Exception&) {
        return false;
    }
}

// Versions are dotted decimal texts ("7.1.12").
bool versionText(const std::string& text) {
    if (text.empty()) return false;
    for (char c : text) {
        if ((c < '0' || c > '9') && c != '.') return false;
    }
    return true;
}

}  // namespace

BasketKind basket_kind(const basket_conf_t& conf) {
    if (!conf.basket_property.empty()) return BasketKind::property;
    if (conf.result_parameter.empty()) throw error::EFatal("Unsupported basket type");
    return conf.single_choice ? BasketKind::single_choice : BasketKind::parameter;
}

std::string join_basket_entries(const std::vector<basket_entry_t>& entries) {
    std::vector<std::string> texts;
    texts.reserve(entries.size());
    for (const basket_entry_t& entry : entries) texts.push_back(entry.id + ":" + entry.version);
    return join_escaped_list(texts, ',');
}

std::vector<basket_entry_t> split_basket_entries(const std::string& text) {
    std::vector<std::string> texts;
    try {
        split_escaped_list(text, ',', texts);
    } catch (const error::Exception&) {
        malformed();
    }
    std::vector<basket_entry_t> entries;
    entries.reserve(texts.size());
    for (const std::string& entry : texts) {
        const std::size_t colon = entry.find(':');
        if (colon == std::string::npos || entry.find(':', colon + 1) != std::string::npos) {
            malformed();
        }
        basket_entry_t parsed{entry.substr(0, colon), entry.substr(colon + 1)};
        if (!objectId(parsed.id) || !versionText(parsed.version)) malformed();
        entries.push_back(std::move(parsed));
    }
    return entries;
}

std::set<std::string> posted_basket_ids(const std::string& field) {
    std::set<std::string> ids;
    for (const std::string& value : cgi::getFormValues(field)) {
        if (!objectId(value)) malformed();
        ids.insert(value);
    }
    return ids;
}

void add_basket_hidden_fields(cgi::joined& container, const std::string* baskets,
                              const std::set<std::string>& inAll,
                              const std::set<std::string>& inSome) {
    if (baskets != nullptr) container.add(new cgi::GenericHidden("gb_baskets", *baskets));
    for (const std::string& id : inAll) container.add(new cgi::GenericHidden("gb_in_all", id));
    for (const std::string& id : inSome) container.add(new cgi::GenericHidden("gb_in_some", id));
    container.add(new cgi::GenericHidden("gb", "gb"));
}
