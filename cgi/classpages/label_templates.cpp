#include "cgi/classpages/label_templates.h"

#include <cctype>
#include <map>

#include "common/errors.h"
#include "common/time_text.h"
#include "tql/value_codec.h"

namespace {

constexpr uint32_t kPeriodType = 0x10019;
constexpr uint32_t kStringType = 6;

std::map<std::string, std::string> valueTable(const PostedProperties& properties) {
    std::map<std::string, std::string> table;
    for (const protocol::Property& p : properties) {
        if (tql::holdsNull(p) || table.count(p.name) != 0) continue;
        const uint32_t code = tql::typeCode(p.type);
        if (code == 6) {
            std::string value;
            tql::decode(p, code, value);
            table.emplace(p.name, value);
        } else if (code == 2) {
            uint32_t value = 0;
            tql::decode(p, code, value);
            table.emplace(p.name, std::to_string(value));
        } else if (code == 3) {
            int32_t value = 0;
            tql::decode(p, code, value);
            table.emplace(p.name, std::to_string(value));
        } else if (code == 1) {
            bool value = false;
            tql::decode(p, code, value);
            table.emplace(p.name, value ? "true" : "false");
        } else if (code == kPeriodType) {
            uint32_t value = 0;
            tql::decode(p, code, value);
            const std::optional<std::string> name = period2str_adj(static_cast<int32_t>(value));
            if (!name) {
                throw error::EFatal("Unknown value (" + std::to_string(value) +
                                    ") in period2str_adj");
            }
            table.emplace(p.name, *name);
        }
    }
    return table;
}

bool letter(char c) { return std::isalpha(static_cast<unsigned char>(c)) != 0; }

}  // namespace

std::string expand_label_template(const std::string& text, const PostedProperties& properties) {
    const std::map<std::string, std::string> table = valueTable(properties);
    std::string out;
    std::size_t i = 0;
    while (i < text.size()) {
        if (text[i] != '$') {
            out += text[i++];
            continue;
        }
        ++i;
        std::string op;
        while (i < text.size() && !letter(text[i])) op += text[i++];
        std::string name;
        while (i < text.size() && letter(text[i])) name += text[i++];
        const auto found = table.find(name);
        if (op != "{") {
            if (found != table.end()) out += op + found->second;
            continue;
        }
        if (i >= text.size()) throw error::EParseError(std::string("Unknown operator ") + '\0');
        if (text[i] != '?') throw error::EParseError(std::string("Unknown operator ") + text[i]);
        ++i;
        const std::size_t colon = text.find(':', i);
        const std::string yes =
            text.substr(i, colon == std::string::npos ? std::string::npos : colon - i);
        std::string no;
        if (colon == std::string::npos) {
            i = text.size();
        } else {
            const std::size_t close = text.find('}', colon + 1);
            no = text.substr(colon + 1,
                             close == std::string::npos ? std::string::npos : close - colon - 1);
            i = close == std::string::npos ? text.size() : close + 1;
        }
        out += found != table.end() && found->second == "true" ? yes : no;
    }
    std::size_t first = 0;
    while (first < out.size() && std::isspace(static_cast<unsigned char>(out[first]))) ++first;
    std::size_t last = out.size();
    while (last > first && std::isspace(static_cast<unsigned char>(out[last - 1]))) --last;
    return out.substr(first, last - first);
}

void TemplateInstantiator::apply(PostedProperties& properties, MessageList&, MessageList&) {
    const std::string tag = expand_label_template(siblingNamePattern_, properties);
    const std::string label = expand_label_template(treeLabelPattern_, properties);
    properties.remove_if([](const protocol::Property& p) {
        return p.name == "treeLabel" || p.name == "longLabel" || p.name == "checkName";
    });
    for (const auto& [name, value] : {std::pair<const char*, const std::string&>{"tag", tag},
                                      {"treeLabel", label},
                                      {"longLabel", label}}) {
        properties.emplace_back();
        tql::encode(properties.back(), name, kStringType, value);
    }
}
