#include "server/netscan/nodeclass_guess.h"

#include <regex.h>

#include <functional>

#include "common/logging.h"
#include "common/port_number.h"
#include "common/text.h"
#include "common/text_parse.h"
#include "server/netscan/scan_log.h"

namespace netscan {

namespace {

constexpr uint32_t kClassDomain = 3;
constexpr uint32_t kClassNode = 4;
constexpr uint32_t kClassNodeInfoGroup = 0;
constexpr uint32_t kClassNodeInfoLine = 21;
constexpr uint32_t kClassRule = 46;
constexpr uint32_t kClassNodeClass = 49;
constexpr uint32_t kClassMountPoint = 74;

constexpr uint32_t kPropId = 0;
constexpr uint32_t kPropName = 51;
constexpr uint32_t kPropInheritsFrom = 57;
constexpr uint32_t kPropLongLabel = 54;
constexpr uint32_t kPropRuleType = 3500;
constexpr uint32_t kPropRegex = 3501;
constexpr uint32_t kPropTag = 1600;
constexpr uint32_t kPropText = 1700;
constexpr uint32_t kPropSnmpVersion = 226;
constexpr uint32_t kPropNodeClasses = 227;

constexpr uint32_t kEnumRuleType = 0x1001A;
constexpr uint32_t kEnumSnmpVersion = 0x10014;

std::string ruleString(const tql::select_result_t& object, uint32_t id) {
    const tql::property_t* p = object.findProperty(id);
    if (p == nullptr) throw errors::matcherror("Got NodeClassRegexRule without prop");
    if (p->is_null || p->type() != tql::property_string_t::code_) {
        throw errors::matcherror("Got NodeClassRegexRule with invalid prop");
    }
    std::string out;
    p->getString(out);
    return out;
}

// The domains from the root down to the scan's domain with their classes
// and the classes' rules.
std::unique_ptr<tql::select_node_t> domainPattern(const tql::id_t& domain) {
    auto rules = [] { return tql::select_node_t::create(kClassRule, 2); };
    auto top = tql::select_node_t::create(kClassDomain, 1);
    tql::condition_list where;
    where.push_back(tql::condition_t{
        tql::property_object_t::create(kPropId, tql::object_ref_t{domain, {}}), tql::REL_EQ});
    auto target = tql::select_node_t::createWithWhere(kClassDomain, where, 4);
    auto classes = tql::select_node_t::create(kClassNodeClass, 6);
    classes->addNext(rules());
    target->addNext(std::move(classes));
    top->addNext(std::move(target));
    auto others = tql::select_node_t::create(kClassNodeClass, 6);
    others->addNext(rules());
    top->cond_next.emplace_back(std::move(others));
    return top;
}

}  // namespace

bool regexMatches(const std::string& pattern, const std::string& text) {
    if (pattern.empty()) return true;
    regex_t re;
    int rc = regcomp(&re, pattern.c_str(), REG_EXTENDED);
    if (rc != 0) {
        char message[200];
        regerror(rc, &re, message, sizeof message);
        regfree(&re);
        throw errors::matcherror(std::string("Error compiling regex: ") + message);
    }
    regmatch_t match[1];
    rc = regexec(&re, text.c_str(), 1, match, 0);
    regfree(&re);
    if (rc == 0) return true;
    if (rc != REG_NOMATCH && logEnabled(kScanDebug)) {
        log_message("Unexpected return value by regex: " + std::to_string(rc), kScanDebug);
    }
    return false;
}

NodeClassGuesser::NodeClassGuesser(const ScanEvidence& evidence, tqlutil::dbms_link& link)
    : evidence_(evidence), link_(link) {
    const tql::id_t& domain = evidence.targetDomain();
    direct_ = tqlutil::selectOne(tql::id_t{0, 1}, domainPattern(domain), 0, link);
    auto mounted = tql::select_node_t::create(kClassDomain, 1);
    auto mountPoint = tql::select_node_t::create(kClassMountPoint, 0);
    mountPoint->addNext(domainPattern(domain));
    mounted->addNext(std::move(mountPoint));
    mounted_ = tqlutil::selectOne(tql::id_t{0, 1}, std::move(mounted), 0, link);
    if (direct_ == nullptr && mounted_ == nullptr) {
        log_message("Couldn't lookup domains from root to domain " + tql::id_t::toString(domain));
        return;
    }
    if (direct_ != nullptr) collect(*direct_);
    if (mounted_ != nullptr) collect(*mounted_);
}

void NodeClassGuesser::collect(const tql::select_result_t& result) {
    if (result.class_ == kClassNodeClass) {
        classes_.emplace(result.id, &result);
        return;
    }
    for (const auto& child : result.children) collect(*child);
}

bool NodeClassGuesser::ruleMatches(const tql::select_result_t& rule, const tql::id_t& node,
                                   const tql::select_result_t& nodeResult) const {
    const tql::property_t* typeProp = rule.findProperty(kPropRuleType);
    if (typeProp == nullptr) throw errors::matcherror("Got NodeClassRegexRule without type");
    if (typeProp->is_null || typeProp->type() != tql::property_enum_t::code_ ||
        (static_cast<const tql::property_enum_t&>(*typeProp).enum_type & tql::ENUM_TYPE_MASK) !=
            kEnumRuleType) {
        throw errors::matcherror("Got NodeClassRegexRule with invalid type");
    }
    const uint32_t type = static_cast<const tql::property_enum_t&>(*typeProp).value;
    const TargetRecord* record = evidence_.nodeRecord(node);
    auto answered = [&](uint16_t port) {
        return record != nullptr && record->services.count(port) != 0;
    };
    auto stringsMatch = [&](const std::string& regex, uint16_t port) {
        if (record == nullptr) return false;
        auto it = record->services.find(port);
        if (it == record->services.end()) return false;
        for (const std::string& s : it->second) {
            if (regexMatches(regex, s)) {
                if (logEnabled(kScanDebug)) {
                    log_message("Got match of regex " + quoteEscaped(regex) + " in check " +
                                    tql::id_t::toString(node) + ":" + std::to_string(port),
                                kScanDebug);
                }
                return true;
            }
        }
        return false;
    };
    switch (type) {
        case 0:
            return stringsMatch(ruleString(rule, kPropRegex), 21);
        case 1:
            return stringsMatch(ruleString(rule, kPropRegex), 25);
        case 2:
            return stringsMatch(ruleString(rule, kPropRegex), 110);
        case 3:
            return stringsMatch(ruleString(rule, kPropRegex), 80);
        case 10:
            return stringsMatch(ruleString(rule, kPropRegex), 443);
        case 11:
            return stringsMatch(ruleString(rule, kPropRegex), 995);
        case 12:
            return stringsMatch(ruleString(rule, kPropRegex), 993);
        case 7: {
            std::string regex = ruleString(rule, kPropRegex);
            return stringsMatch(regex, 220) || stringsMatch(regex, 143);
        }
        case 5:
            return answered(0);
        case 6:
            return answered(53);
        case 8: {
            std::string regex = ruleString(rule, kPropRegex);
            uint32_t port = 0;
            try {
                port = parseUnsigned(regex);
            } catch (const error::EParseError& e) {
                // A port rule that is no number is a bad rule like any other,
                // not the end of the scan.
                throw errors::matcherror(e.message());
            }
            // A rule's port past 16 bits would match the port its low 16
            // bits name: it is a bad rule.
            const std::optional<uint16_t> rulePort = ports::portOf(port);
            if (!rulePort) throw errors::matcherror(ports::notAPortText(port));
            return answered(*rulePort);
        }
        case 4: {
            std::string regex = ruleString(rule, kPropRegex);
            std::vector<uint32_t> prefix;
            try {
                for (const std::string& part : splitToList(regex, '.', false)) {
                    prefix.push_back(static_cast<uint32_t>(parseInt(part)));
                }
            } catch (const error::EParseError&) {
                const tql::property_t* label = rule.findProperty(kPropLongLabel);
                std::string text = label != nullptr ? label->toString() : "(null)";
                log_message("Malformed oid prefix " + quoteEscaped(regex) + " in NodeClass " +
                            text);
                return false;
            }
            snmp_agent_t agent = evidence_.snmpAgentOf(node);
            if (agent.oid.size() < prefix.size()) return false;
            for (std::size_t i = 0; i < prefix.size(); ++i) {
                if (agent.oid[i] != prefix[i]) return false;
            }
            return true;
        }
        case 9: {
            std::string regex = ruleString(rule, kPropRegex);
            std::function<bool(const tql::select_result_t&)> walk =
                [&](const tql::select_result_t& group) {
                    for (const auto& child : group.children) {
                        if (child->class_ == kClassNodeInfoGroup) {
                            if (walk(*child)) return true;
                        } else if (child->class_ == kClassNodeInfoLine) {
                            std::string text =
                                ruleString(*child, kPropTag) + " " + ruleString(*child, kPropText);
                            if (logEnabled(kScanDebug)) {
                                log_message("Checking " + regex + " against " + text, kScanDebug);
                            }
                            if (regexMatches(regex, text)) {
                                if (logEnabled(kScanDebug)) {
                                    log_message("Got match of nodeinfo regex " +
                                                    quoteEscaped(regex) + " in node ",
                                                kScanDebug);
                                }
                                return true;
                            }
                        }
                    }
                    return false;
                };
            for (const auto& child : nodeResult.children) {
                if (child->class_ == kClassNodeInfoGroup && walk(*child)) return true;
            }
            return false;
        }
        default:
            if (logEnabled(kScanDebug)) {
                log_message("Got unknown ruletype: " + std::to_string(type), kScanDebug);
            }
            return false;
    }
}

void NodeClassGuesser::collectAncestors(const tql::select_result_t& nodeClass,
                                        std::set<tql::id_t>& into) const {
    const tql::property_t* inherits = nodeClass.findProperty(kPropInheritsFrom);
    if (inherits == nullptr || inherits->is_null ||
        inherits->type() != tql::property_object_set_t::code_) {
        log_message("Couldn't get ancestors of a nodeclass!");
        return;
    }
    tql::object_set_t set;
    inherits->getObjectSet(set);
    for (const tql::object_ref_t& ref : set) {
        if (!into.insert(ref.id).second) continue;
        auto it = classes_.find(ref.id);
        if (it == classes_.end()) {
            log_message("Could no find NodeClass " + tql::id_t::toString(ref.id));
            continue;
        }
        collectAncestors(*it->second, into);
    }
}

std::set<tql::id_t> NodeClassGuesser::match(const tql::select_result_t& node) const {
    std::set<tql::id_t> matched;
    for (const auto& [id, nodeClass] : classes_) {
        const tql::property_t* name = nodeClass->findProperty(kPropName);
        if (name == nullptr || name->is_null || name->type() != tql::property_string_t::code_) {
            // A class without a name is skipped like a bad rule: the other
            // classes are still guessed.
            log_message("Error in match_nodeclasses(): Got NodeClassRegexRule without prop");
            continue;
        }
        for (const auto& rule : nodeClass->children) {
            if (rule->class_ != kClassRule) continue;
            try {
                if (ruleMatches(*rule, node.id, node)) {
                    matched.insert(id);
                    break;
                }
            } catch (const errors::matcherror& e) {
                log_message("Error in match_nodeclasses(): " + e.message());
            }
        }
    }
    if (logEnabled(kScanDebug)) {
        log_message("NodeId : " + tql::id_t::toString(node.id), kScanDebug);
        log_message("Total NodeClasses " + std::to_string(matched.size()), kScanDebug);
    }
    std::set<tql::id_t> ancestors;
    for (const tql::id_t& id : matched) {
        auto it = classes_.find(id);
        if (it != classes_.end()) collectAncestors(*it->second, ancestors);
    }
    for (const tql::id_t& id : ancestors) matched.erase(id);
    if (logEnabled(kScanDebug)) {
        log_message("Num NodeClasses after ancestor filtering " + std::to_string(matched.size()),
                    kScanDebug);
    }
    return matched;
}

void NodeClassGuesser::guess(const tql::id_t& node) {
    auto pattern = tql::select_node_t::create(kClassNode, 4);
    auto groups = tql::select_node_t::create(kClassNodeInfoGroup, 3);
    groups->addNext(tql::select_node_t::create(kClassNodeInfoLine, 2));
    pattern->addNext(std::move(groups));
    std::unique_ptr<tql::select_result_t> found =
        tqlutil::selectOne(node, std::move(pattern), 0, link_);
    if (found == nullptr) {
        log_message("Couldn't lookup node for guessing nodeclass: " + tql::id_t::toString(node));
        return;
    }
    std::set<tql::id_t> matched = match(*found);
    tql::object_set_t set;
    for (const tql::id_t& id : matched) set.insert(tql::object_ref_t{id, {}});
    tql::property_vector properties;
    properties.emplace_back(tql::property_object_set_t::create(kPropNodeClasses, std::move(set)));
    uint32_t version = evidence_.snmpAgentOf(node).version;
    if (version != 0) tql::addEnumProperty(properties, kPropSnmpVersion, version, kEnumSnmpVersion);
    try {
        tqlutil::update(found->id, found->version, properties, 0, link_);
    } catch (const errors::tql& e) {
        log_message("Couldn't update node with new nodeclasses: " + e.text());
    }
}

}  // namespace netscan
