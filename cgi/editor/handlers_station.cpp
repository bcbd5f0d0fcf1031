#include "cgi/editor/handlers_station.h"

#include <deque>
#include <set>

#include "cgi/editor/requests.h"
#include "cgi/query_parser.h"
#include "cgi/request.h"
#include "cgi/tagged_objects.h"
#include "cgi/view_lookups.h"
#include "cgi/widgets/form.h"
#include "cgi/widgets/text.h"
#include "common/hex_parse.h"
#include "common/identifiers.h"
#include "tql/value_codec.h"

namespace {

using units::Unit;

bool inheritedNull(const protocol::Property* p) { return p == nullptr || tql::holdsNull(*p); }

void addHidden(FieldRows& hiddenRows, const std::string& name, const std::string& value,
               const std::string& id = "") {
    hiddenRows.emplace_back(nullptr, new cgi::GenericHidden(name, value, id), nullptr);
}

class Query {
  public:
    Query(const std::string& root, const std::string& text)
        : select_(new tqlquery::Select(root, text, 0)) {
        executeRequest(*select_);
    }
    ~Query() { select_->release(); }
    Query(const Query&) = delete;
    Query& operator=(const Query&) = delete;
    tqlquery::Select* operator->() const { return select_; }

  private:
    tqlquery::Select* select_;
};

uint32_t gidOf(const tqlquery::Object& o) {
    if (!o.has("gid")) throw errors::objecterror("Property \"gid\" not found in " + o.id());
    uint32_t gid = 0;
    tql::decode(o.property("gid"), 13, gid);
    return gid;
}

void nullSwitch(FieldRows& rows, const FieldContext& field, bool currentNull, bool inhNull,
                bool fromPost) {
    const bool on = fromPost ? cgi::getFormValue(field.name + "on") == "on" : !currentNull;
    addNullSwitch(rows, field, on, !inhNull, !on, inhNull);
}

std::string stationHint(const FieldContext& field) {
    return field.nullText + (field.nullText.empty() ? "" : ".") +
           " Configure stations in System Setup to add options.";
}

int32_t parseIntText(const std::string& text) {
    std::size_t at = (!text.empty() && (text[0] == '-' || text[0] == '+')) ? 1 : 0;
    if (at == text.size() || text.size() > 11 ||
        text.find_first_not_of("0123456789", at) != std::string::npos ||
        std::stoll(text) < INT32_MIN || std::stoll(text) > INT32_MAX) {
        throw error::EParseError("Error parsing: \"" + text + "\"");
    }
    return static_cast<int32_t>(std::stoll(text));
}

}  // namespace

// ---- stations ----

void NumericGIDHandler::createValueFields(FieldRows& rows, FieldRows& hiddenRows,
                                          const tqlquery::Object&,
                                          const protocol::Property& property,
                                          const uint32_t& value, const tqlquery::Object*,
                                          const protocol::Property* inheritProperty,
                                          const uint32_t& inheritValue, const FieldContext& field,
                                          const metainfo::PropertyLayout&, bool fromPost) {
    const bool currentNull = tql::holdsNull(property);
    const bool inhNull = inheritedNull(inheritProperty);
    const std::string currentText = currentNull ? "" : tql::gidToString(value);
    const std::string inhText = inhNull ? "" : tql::gidToString(inheritValue);
    if (readOnlyKind(property.type)) {
        if (currentNull) {
            rows.emplace_back(field.labelWidget, new cgi::textfield(field.nullText), nullptr);
        } else {
            addHidden(hiddenRows, field.name, currentText);
            rows.emplace_back(field.labelWidget, new cgi::textfield(currentText), nullptr);
        }
        return;
    }
    auto* edit = new cgi::GenericEdit(field.name, fromPost ? cgi::getFormValue(field.name) : currentText);
    edit->setNcValue(inhText);
    rows.emplace_back(field.labelWidget, edit, nullptr);
    if (allowsNull(property.type) && !field.nullText.empty()) {
        nullSwitch(rows, field, currentNull, inhNull, fromPost);
    }
}

void NumericGIDHandler::getPostedValue(uint32_t& value, bool& isNull, MessageList& errors,
                                       const FieldContext& field, uint32_t t) {
    const std::string text = cgi::getFormValue(field.name);
    const bool switched = cgi::hasFormValue(field.name + "on");
    if (allowsNull(t)) {
        if (switched && cgi::getFormValue(field.name + "on") != "on") return;
        if (text.empty()) return;
    }
    try {
        value = parse_gid(text);
        isNull = false;
    } catch (const error::EParseError&) {
        errors.push_back("Error parsing GID: " + text);
    }
}

void GIDHandler::createValueFields(FieldRows& rows, FieldRows& hiddenRows,
                                   const tqlquery::Object& object,
                                   const protocol::Property& property, const uint32_t& value,
                                   const tqlquery::Object*, const protocol::Property* inheritProperty,
                                   const uint32_t& inheritValue, const FieldContext& field,
                                   const metainfo::PropertyLayout&, bool fromPost) {
    const std::string& n = field.name;
    const bool currentNull = tql::holdsNull(property);
    const bool inhNull = inheritedNull(inheritProperty);
    const std::string currentText = tql::gidToString(value);
    const std::string inhText = tql::gidToString(inheritValue);
    auto* list = new cgi::GenericComboBox(n);
    bool hasOptions = false;
    const bool exclude = name == "excludeselfGID";
    comquery::Session& session = editorSession();
    Query stations(session.rootId(), ". > GridConfig$[name,gid] > GridStationConfig[longLabel,active,gid]");
    tqlquery::Object* root = stations->find_result_opt(session.rootId());
    if (root == nullptr) {
        if (!currentNull) addHidden(hiddenRows, n, currentText);
        addHidden(hiddenRows, n + "on", currentNull ? "" : "on", n + "_on");
        addHidden(hiddenRows, n + "off", "");
        rows.emplace_back(field.labelWidget, new cgi::textfield(stationHint(field)), nullptr);
        return;
    }
    if (root->children().size() != 1) {
        // The server's data breaks the one-grid rule: a failure of this
        // request, not of the process.
        throw error::EParseError(" Domain had " + std::to_string(root->children().size()) +
                                 " GridConfig children instead of 1");
    }
    tqlquery::Object& grid = *root->children().front();
    grid.sort_children({"longLabel", true});
    std::set<uint32_t> allowed;
    if (!exclude) {
        const uint32_t own = gidOf(grid);
        allowed.insert(own);
        list->addOption(grid.get_text("name") + " (this station)", tql::gidToString(own));
        hasOptions = true;
        if (const std::string id = object.id(); !id.empty()) {
            (void)tqlquery::idLiteral(id);
            Query exports(session.rootId(), ".* > (.$ { id = " + tqlquery::idLiteral(id) +
                                                " } > DomainExport[gid] : DomainExport[gid])");
            std::deque<const tqlquery::Object*> queue{exports->find_result_opt(session.rootId())};
            while (!queue.empty()) {
                const tqlquery::Object* next = queue.front();
                queue.pop_front();
                if (next == nullptr) continue;
                if (next->className() == "DomainExport") {
                    if (!next->has("gid")) throw error::EParseError("No gid property in DomainExport");
                    allowed.insert(gidOf(*next));
                } else if (next->className() == "Domain") {
                    for (const auto& child : next->children()) queue.push_back(child.get());
                }
            }
        }
    }
    for (const auto& station : grid.children()) {
        const uint32_t g = gidOf(*station);
        if (!exclude && allowed.count(g) == 0) continue;
        list->addOption(station->get_text("longLabel"), tql::gidToString(g));
        hasOptions = true;
    }
    list->setSelected(fromPost ? cgi::getFormValue(n) : currentText)->setNcValue(inhText);
    if (readOnlyKind(property.type)) {
        if (currentNull) {
            rows.emplace_back(field.labelWidget, new cgi::textfield(field.nullText), nullptr);
        } else {
            addHidden(hiddenRows, n, currentText);
            rows.emplace_back(field.labelWidget, new cgi::textfield(currentText), nullptr);
        }
    } else if (hasOptions) {
        rows.emplace_back(field.labelWidget, list, nullptr);
        if (allowsNull(property.type) && !field.nullText.empty()) {
            nullSwitch(rows, field, currentNull, inhNull, fromPost);
        }
    } else {
        if (!currentNull) addHidden(hiddenRows, n, currentText);
        addHidden(hiddenRows, n + "on", currentNull ? "" : "on", n + "_on");
        rows.emplace_back(field.labelWidget, new cgi::textfield(stationHint(field)), nullptr);
    }
}

void GIDHandler::getPostedValue(uint32_t& value, bool& isNull, MessageList& errors,
                                const FieldContext& field, uint32_t t) {
    const std::string text = cgi::getFormValue(field.name);
    const std::string on = cgi::getFormValue(field.name + "on");
    if (allowsNull(t) ? (on != "on" || text.empty()) : text.empty()) return;
    try {
        value = parse_gid(text);
        isNull = false;
    } catch (const error::EParseError&) {
        errors.push_back("Error parsing GID: " + text);
    }
}

// ---- display units ----

const std::vector<Unit>& unitTable() {
    static const std::vector<Unit> table = [] {
        std::vector<Unit> out;
        for (uint8_t type = 1; type <= 18; ++type) out.emplace_back(type);
        out.emplace_back(uint8_t{20});
        out.emplace_back(uint8_t{21});
        for (int numerator : {8, 9, 0}) {
            for (uint8_t divisor : {1, 3, 4, 5, 6, 7}) {
                Unit quotient = numerator == 0 ? Unit() : Unit(static_cast<uint8_t>(numerator));
                quotient.divideBy(Unit(divisor));
                out.push_back(quotient);
            }
        }
        return out;
    }();
    return table;
}

namespace {

std::string unitIndex(const std::vector<uint8_t>& blob) {
    const std::string bytes(blob.begin(), blob.end());
    const std::vector<Unit>& table = unitTable();
    for (std::size_t i = 0; i < table.size(); ++i) {
        if (table[i].toBlob() == bytes) return std::to_string(i);
    }
    return "";
}

}  // namespace

void UnitHandler::createValueFields(FieldRows& rows, FieldRows& hiddenRows,
                                    const tqlquery::Object& object,
                                    const protocol::Property& property,
                                    const std::vector<uint8_t>& value, const tqlquery::Object*,
                                    const protocol::Property* inheritProperty,
                                    const std::vector<uint8_t>& inheritValue,
                                    const FieldContext& field, const metainfo::PropertyLayout&,
                                    bool fromPost) {
    const std::vector<Unit>& table = unitTable();
    const bool currentNull = tql::holdsNull(property);
    if (readOnlyKind(property.type)) {
        std::string text;
        if (currentNull) {
            text = field.nullText;
            addHidden(hiddenRows, field.name, "");
        } else if (const std::string i = unitIndex(value); !i.empty()) {
            text = table[std::stoul(i)].label(true);
            addHidden(hiddenRows, field.name, i);
        } else {
            text = "Unknown unit";
            addHidden(hiddenRows, field.name, "");
        }
        rows.emplace_back(field.labelWidget, new cgi::textfield(text), nullptr);
        return;
    }
    auto* list = new cgi::GenericComboBox(field.name);
    if (allowsNull(property.type)) list->addOption(field.nullText, "");
    std::vector<uint8_t> baseBlob;
    object.get_blob_opt(baseBlob, "unit", {});
    const Unit base = Unit::fromBlob(std::string(baseBlob.begin(), baseBlob.end()));
    for (std::size_t i = 0; i < table.size(); ++i) {
        if (Unit::compatible(table[i], base)) list->addOption(table[i].label(true), std::to_string(i));
    }
    list->setSelected(fromPost ? cgi::getFormValue(field.name) : (currentNull ? "" : unitIndex(value)));
    list->setNcValue(inheritedNull(inheritProperty) ? "" : unitIndex(inheritValue));
    rows.emplace_back(field.labelWidget, list, nullptr);
}

void UnitHandler::getPostedValue(std::vector<uint8_t>& value, bool& isNull, MessageList&,
                                 const FieldContext& field, uint32_t) {
    const std::string text = cgi::getFormValue(field.name);
    if (text.empty()) return;
    const int32_t i = parseIntText(text);
    if (i < 0 || i >= static_cast<int32_t>(unitTable().size())) {
        throw error::EParseError("Unit index out of range in UnitHandler");
    }
    const std::string blob = unitTable()[static_cast<std::size_t>(i)].toBlob();
    value.assign(blob.begin(), blob.end());
    isNull = false;
}

// ---- check states ----

void CheckStateHandler::createValueFields(FieldRows& rows, FieldRows& hiddenRows,
                                          const tqlquery::Object& object,
                                          const protocol::Property& property, const int32_t& value,
                                          const tqlquery::Object*, const protocol::Property*,
                                          const int32_t& inheritValue, const FieldContext& field,
                                          const metainfo::PropertyLayout&, bool) {
    comquery::Session& session = editorSession();
    const std::string id = tqlquery::idLiteral(object.id());
    Query query(session.rootId(), ".* > (Check! =0 > .{id=" + id + "} | Check! =0 {id=" + id +
                                      "} | NodeClassCheckConfig! =0 > .{id=" + id +
                                      "} | NodeClassCheckConfig! =0 {id=" + id + "})");
    std::vector<const tqlquery::Object*> tagged;
    collect_tagged_objects(tagged, query->find_only_result_opt(), 0);
    std::map<int32_t, std::string> labels;
    if (!tagged.empty()) {
        for (int32_t i = 0; i < 32; ++i) {
            const std::string text = tagged.front()->get_string_opt("stateLabel" + std::to_string(i), "");
            if (!text.empty()) labels[i] = text;
        }
    }
    if (readOnlyKind(property.type)) {
        std::string text;
        if (tql::holdsNull(property)) {
            text = field.nullText;
            addHidden(hiddenRows, field.name, "");
        } else {
            if (const auto it = labels.find(value); it != labels.end()) text = it->second;
            addHidden(hiddenRows, field.name, std::to_string(value));
        }
        rows.emplace_back(field.labelWidget, new cgi::textfield(text), nullptr);
        return;
    }
    auto* list = new cgi::GenericComboBox(field.name);
    if (allowsNull(property.type)) list->addOption(field.nullText, "");
    for (const auto& [state, text] : labels) list->addOption(text, std::to_string(state));
    list->setSelected(std::to_string(value))->setNcValue(std::to_string(inheritValue));
    rows.emplace_back(field.labelWidget, list, nullptr);
}

void CheckStateHandler::getPostedValue(int32_t& value, bool& isNull, MessageList&,
                                       const FieldContext& field, uint32_t) {
    const std::string text = cgi::getFormValue(field.name);
    if (text.empty()) return;
    value = parseIntText(text);
    isNull = false;
}

// ---- the name of a view entry ----

void ViewEntryNameHandler::createValueFields(FieldRows& rows, FieldRows&, const tqlquery::Object&,
                                             const protocol::Property&, const std::string& value,
                                             const tqlquery::Object*, const protocol::Property*,
                                             const std::string&, const FieldContext& field,
                                             const metainfo::PropertyLayout&, bool) {
    comquery::Session& session = editorSession();
    std::string text = "Deleted object";
    if (!value.empty() && value.find_first_not_of("0123456789.") == std::string::npos) {
        Query query(session.domainId(), ".*[treeLabel, longLabel] > .[treeLabel, longLabel] { id = " +
                                            tqlquery::idLiteral(value) + "}");
        text = objectLabel(value, query->find_only_result(), session.rootId());
    }
    rows.emplace_back(field.labelWidget, new cgi::textfield(text), nullptr);
}

void ViewEntryNameHandler::getPostedValue(std::string&, bool&, MessageList&, const FieldContext&,
                                          uint32_t) {
    throw ENoValue();
}
