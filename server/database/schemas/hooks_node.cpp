// The special bodies of nodes: the names of their three check groups, the
// subtype a secret key gives, the release of that key, the clearing of a
// failed upgrade on the node's agent status and the incident series.
#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/class_names.h"
#include "common/errors.h"
#include "server/database/dbcache/check_states.h"
#include "server/database/dbcache/check_summaries.h"
#include "server/database/dbcache/id_resolver.h"
#include "server/database/dbcache/inheritance_chain.h"
#include "server/database/dbcache/pflag.h"
#include "server/database/dbcache/property_kinds.h"
#include "server/database/dbcache/server_kinds.h"
#include "server/database/dbcache/server_port.h"
#include "server/database/mdb/errors.h"
#include "server/database/mdb/property.h"
#include "server/database/schemas/hooks.h"
#include "server/database/tqlengine/child_class_filter.h"
#include "server/database/tqlengine/id_resolver.h"
#include "server/database/tqlengine/object_handler.h"
#include "server/database/tqlengine/property_map.h"
#include "server/database/tqlengine/update_watcher.h"

namespace schemas {

namespace {

using dbcache::pflag::computed;
using dbcache::pflag::const_;

// Derives what a node shows from its stored values, its child objects and the cached check states,
// and guards the values written to it. checkNodeRules judges the name and then calls
// releaseNodeKey, which may empty the key slot in the same ValueVector that nodeSubtypeOf reads.
// The agent status is a child object, so nodeBeforeStore and nodeUpgradeFailed both go through
// agentStatusOf to reach it. nodeChildren hands out child handlers that keep no figures of their
// own: each tqlEncode call computes them anew from the node they describe.
constexpr uint32_t kName = 51;
constexpr uint32_t kSiblingName = 52;
constexpr uint32_t kTreeLabel = 53;
constexpr uint32_t kLongLabel = 54;
constexpr uint32_t kIsArray = 56;
constexpr uint32_t kLabel = 2100;
constexpr uint32_t kReleaseKey = 201;
constexpr uint32_t kClearUpgrade = 202;
constexpr uint32_t kKeySecret = 222;
constexpr uint32_t kFailedBuildno = 258;
constexpr int32_t kKeyed = 1;

struct GroupNames {
    const char* sibling;
    const char* tree;
};
// The position in this table is the group number that encodeNodeGroup receives, so reordering the
// rows renames the groups. Group 1, for example, is "agentchecks" and "AgentChecks".
constexpr GroupNames kGroups[] = {
    {"netchecks", "NetChecks"},
    {"agentchecks", "AgentChecks"},
    {"snmpchecks", "snmpChecks"},
};

// Reads level 0 of the chain only, so no text from a further level is used. With nullIsEmpty a
// null gives an empty text; without it error_nullprop goes on to the caller, as displayText wants
// for the name but not for the label.
std::string ownText(uint32_t id, dbcache::InheritanceChain& chain, bool nullIsEmpty) {
    mdb::PropertyString value(id);
    try {
        value.load(chain.level(0));
    } catch (const mdb::error_nullprop&) {
        if (nullIsEmpty) return {};
        throw;
    }
    return value.value;
}

// The node's name, or "label (name)" when it has a label.
std::string displayText(dbcache::InheritanceChain& chain) {
    const std::string name = ownText(kName, chain, false);
    const std::string label = ownText(kLabel, chain, true);
    return label.empty() ? name : label + " (" + name + ")";
}

void addText(tql::property_map& result, uint32_t id, std::string text, uint32_t flags) {
    result[id] = tql::property_string_t::create(id, clipToProtocolText(std::move(text)), flags);
}

// The last NodeAgentStatus child of the node, in the order of its child
// index; none without one.
tqlengine::TqlObjectHandlerRef agentStatusOf(tqlengine::TqlObjectHandler& node) {
    tql::select_node_t step;
    step.class_ = classid::NodeAgentStatus;
    tqlengine::TqlObjectHandlerList children;
    node.tqlChildrenHandlres(children, step);
    tqlengine::TqlObjectHandlerRef last;
    // Each child is tested again for its class and for being a dbcache object handler. The loop
    // does not stop at a match, so with two such children the second is returned.
    for (const tqlengine::TqlObjectHandlerRef& child : children)
        if (child->classNumber() == classid::NodeAgentStatus &&
            dbcache::asObjectHandler(child.get()) != nullptr)
            last = child;
    return last;
}

// An action that findProperty rejects with errors::tql counts as not pressed. Callers can
// therefore ask about an action without first knowing whether the subtype has it.
bool pressed(dbcache::NodetypeSchema& schema, const dbcache::ValueVector& values, uint32_t id,
             int32_t subtype) {
    size_t at = 0;
    try {
        at = schema.findProperty(id, subtype);
    } catch (const errors::tql&) {
        return false;
    }
    // The value vector may be shorter than the position found, so the range is tested before the
    // slot is read.
    return at < values.size() && dbcache::PropertyActionSchema::pressed(values[at]);
}

}  // namespace

void encodeNodeGroup(dbcache::NodetypeSchema&, dbcache::ObjectHandler&, int32_t group,
                     dbcache::InheritanceChain& ownerChain, const tql::select_node_t& selection,
                     tql::property_map& result) {
    // The number indexes kGroups just below, so it must be tested first: 0 to 2 pass, while -1 or
    // 3 throws.
    if (group < 0 || group >= int32_t(std::size(kGroups)))
        throw error::EFatal("NodeSchema::encodeGroupSpecials invoked with group_id=" +
                            std::to_string(group));
    const GroupNames& names = kGroups[group];
    if (wants(selection, kIsArray))
        result[kIsArray] = tql::property_boolean_t::create(kIsArray, false, computed);
    if (wants(selection, kSiblingName)) addText(result, kSiblingName, names.sibling, const_);
    if (wants(selection, kTreeLabel)) addText(result, kTreeLabel, names.tree, computed);
    // The chain is that of the owning node, not of the group. For a node named "srv1" with the
    // label "Web", group 0 gives "NetChecks on Web (srv1)"; without a label it gives "NetChecks on
    // srv1".
    if (wants(selection, kLongLabel))
        addText(result, kLongLabel, std::string(names.tree) + " on " + displayText(ownerChain),
                computed);
}

// An absent key, a null key and a key of zero all give 0. nodeSubtypeOf applies the same rule to
// values held in memory; if the two differed, a node's subtype would depend on where it was read
// from.
int32_t storedNodeSubtype(dbcache::InheritanceChain& chain) {
    mdb::PropertyBigNum secret(kKeySecret);
    // Most nodes have no key: its absence is read without an exception.
    try {
        if (!secret.loadIfPresent(chain.level(0))) return 0;
    } catch (const mdb::error_nullprop&) {
        return 0;
    }
    return secret.value.isZero() ? 0 : kKeyed;
}

int32_t nodeSubtypeOf(dbcache::NodetypeSchema& schema, const dbcache::ValueVector& values) {
    // The subtype is what is being worked out here, so the key is looked up across all subtypes.
    const size_t at = schema.findProperty(kKeySecret, dbcache::kAllSubtypes);
    if (at >= values.size() || !values[at].value) return 0;
    return static_cast<const mdb::PropertyBigNum&>(*values[at].value).value.isZero() ? 0 : kKeyed;
}

namespace {

// Whether the code point shows nothing: a space of any width, a line or
// paragraph separator, or a zero-width or format mark.
bool blankCodePoint(uint32_t cp) {
    // Plain ASCII blanks are missing here because onlyWhiteSpace passes over them before it
    // decodes anything. The range from 0x2000 to 0x200D takes in the fixed-width spaces as well as
    // the zero-width space, non-joiner and joiner.
    return cp == 0xA0 || cp == 0x1680 || cp == 0x180E || (cp >= 0x2000 && cp <= 0x200D) ||
           cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F || cp == 0x2060 ||
           cp == 0x3000 || cp == 0xFEFF;
}

}  // namespace

// Whether the text holds nothing but white space: blanks, tabs, line ends
// and the Unicode spaces and invisible marks (in UTF-8), none of which
// names a host. A byte that is no whole UTF-8 sequence counts as shown.
bool onlyWhiteSpace(const std::string& text) {
    // For an empty text the loop does not run and the answer is true, which is how checkNodeRules
    // treats "" and a row of blanks alike.
    for (size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f') continue;
        size_t length = 0;
        uint32_t cp = 0;
        // The lead byte tells the length and carries the top bits: 110xxxxx starts two bytes with
        // 5 bits, 1110xxxx starts three bytes with 4 bits.
        if ((c & 0xE0) == 0xC0) {
            length = 2;
            cp = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            length = 3;
            cp = c & 0x0F;
        } else {
            // Visible ASCII, stray continuation bytes and the leads of four-byte sequences end up
            // here. The longer sequences need no decoding, since blankCodePoint knows no code
            // point above 0xFFFF.
            return false;
        }
        // A sequence cut off by the end of the text counts as shown; the test also keeps the loop
        // below from reading past the end.
        if (i + length > text.size()) return false;
        for (size_t k = 1; k < length; ++k) {
            const auto next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xC0) != 0x80) return false;
            // Each continuation byte adds 6 bits. E3 80 80 starts as 3, becomes 0xC0 and then
            // 0x3000, a blank; C2 A0 starts as 2 and becomes 0xA0, also a blank.
            cp = (cp << 6) | (next & 0x3F);
        }
        if (!blankCodePoint(cp)) return false;
        // Steps over the continuation bytes; the loop's own increment accounts for the remaining
        // byte.
        i += length - 1;
    }
    return true;
}

void checkNodeRules(dbcache::NodetypeSchema& schema, dbcache::ObjectHandler& handler,
                    dbcache::ValueVector& values) {
    const size_t at = schema.findProperty(kName, dbcache::kAllSubtypes);
    // A slot outside the vector, a slot without a value and a blank text are all treated as no
    // name.
    const bool empty =
        at >= values.size() || !values[at].value ||
        onlyWhiteSpace(static_cast<const mdb::PropertyString&>(*values[at].value).value);
    if (empty) {
        // A node's name is the address its network checks go to and the
        // name its agent registers under: a node without one is a blank row
        // that no check reaches. A node stored so before keeps working until
        // it is given a name; it cannot be given an empty one.
        bool storedEmpty = false;
        // An object not yet stored has no earlier name to excuse it, so storedEmpty stays false
        // and the empty name is refused.
        if (handler.stored()) {
            dbcache::InheritanceChain chain(handler.storageRef());
            // A null in the record is read as an empty text, so a node stored with no name at all
            // is let through just like one stored with blanks.
            storedEmpty = onlyWhiteSpace(ownText(kName, chain, true));
        }
        if (!storedEmpty)
            throw errors::tql(10, "You must supply the host name or address of the node.");
    }
    // Comes last so that a refused name leaves the key slot untouched.
    releaseNodeKey(schema, handler, values);
}

void releaseNodeKey(dbcache::NodetypeSchema& schema, dbcache::ObjectHandler& handler,
                    dbcache::ValueVector& values) {
    // The subtype has to be taken while the key is still in its slot. A node without a key has
    // nothing to release and leaves here.
    if (schema.subtypeOf(values, handler) != kKeyed) return;
    if (!pressed(schema, values, kReleaseKey, kKeyed)) return;
    dbcache::ValueSlot& secret = values[schema.findProperty(kKeySecret, kKeyed)];
    // Once the slot is empty, nodeSubtypeOf gives 0 for these values, so a subtype taken before
    // this call no longer fits them.
    secret.value.reset();
    secret.state = 0;
}

// Goes from the chain's reference to the live node, because the agent status is found among a
// handler's children and not in the chain. A chain that is not stored, a node that does not
// resolve and a node without an agent status all answer false.
bool nodeUpgradeFailed(dbcache::InheritanceChain& chain) {
    if (!chain.stored()) return false;
    tqlengine::TqlObjectHandlerRef node = dbcache::idResolver().getHandlerByRef(chain.ref());
    if (!node) return false;
    tqlengine::TqlObjectHandlerRef status = agentStatusOf(*node);
    if (!status) return false;
    const tql::property_map values = tqlengine::encodeProperties(*status, {kFailedBuildno});
    return tql::presentValue<tql::property_t>(values, kFailedBuildno) != nullptr;
}

void nodeBeforeStore(dbcache::NodetypeSchema& schema, dbcache::ObjectHandler& handler,
                     dbcache::ValueVector& values) {
    const int32_t subtype = schema.subtypeOf(values, handler);
    // A press on a node that has no id yet is ignored, and so is one on a node without an agent
    // status.
    if (pressed(schema, values, kClearUpgrade, subtype) && !handler.id().empty()) {
        if (tqlengine::TqlObjectHandlerRef status = agentStatusOf(handler)) {
            tql::property_vector reset;
            reset.push_back(tql::property_uint_t::create(kFailedBuildno, 0u, 0));
            // Declared outside the condition so that the watcher lives until tqlUpdate has
            // returned. A status that is already watched gets no second watcher.
            std::optional<tqlengine::TqlUpdateWatcher> watch;
            if (!status->watched()) watch.emplace(status.get(), false);
            status->tqlUpdate(status->tqlVersion(), dbcache::serverPort().newVersion(), reset, 0);
        }
    }
    // Runs for each node passed in, whether or not an upgrade was cleared.
    allocateIncidentBlock(schema, handler, values);
}

// --- the computed children of nodes and domains ---------------------------

namespace {

constexpr uint32_t kActive = 502;
constexpr uint32_t kCheckinFrequency = 200;
constexpr uint32_t kLastCheckin = 1500;
constexpr uint32_t kNextCheckin = 1501;
constexpr uint32_t kBadChecks = 1510;
constexpr uint32_t kUnknownChecks = 1511;
constexpr uint32_t kTag = 1600;
// computeNodeStatus sorts by these two: 1 to 11 count as OK, 12 as a warning and 13 as an alert. A
// status of 0 enters none of the three counts.
constexpr int32_t kWarning = 12;
constexpr int32_t kAlert = 13;

void addCount(tql::property_map& map, uint32_t id, uint32_t value) {
    map[id] = tql::property_uint_t::create(id, value, 0);
}

void addDate(tql::property_map& map, uint32_t id, std::optional<int64_t> value) {
    // A missing date is still put in the map, as a null property; the 0 is only a filler beneath
    // the null mark.
    auto date = tql::property_date_t::create(id, value.value_or(0), dbcache::pflag::nullable);
    date->is_null = !value.has_value();
    map[id] = std::move(date);
}

// Whether the object's active flag lets it count: no active value at all,
// or one that is true.
bool counts(tqlengine::TqlObjectHandler& check) {
    const tql::property_map map = tqlengine::encodeProperties(check, {kActive});
    // A map without the entry means the check counts. An entry from which no boolean can be had
    // does not, so the two cases must stay apart.
    if (map.count(kActive) == 0) return true;
    const auto* active = tql::presentValue<tql::property_boolean_t>(map, kActive);
    return active != nullptr && active->value;
}

class NodeStatusInfoHandler : public dbcache::DescribingHandler {
  public:
    using DescribingHandler::DescribingHandler;
    void tqlEncode(const tql::select_node_t& step, tql::property_map& map) override {
        // The summary is computed once per call, even if a single property is wanted, so the
        // levels and counts in one answer come from the same pass.
        const StatusSummary s = computeNodeStatus(described().id());
        if (wants(step, kCheckin)) addStatus(map, kCheckin, s.checkin);
        if (wants(step, kSystem)) addStatus(map, kSystem, s.system);
        if (wants(step, kNetwork)) addStatus(map, kNetwork, s.network);
        if (wants(step, kCountOK)) addCount(map, kCountOK, s.countOK);
        if (wants(step, kCountWarn)) addCount(map, kCountWarn, s.countWarn);
        if (wants(step, kCountAlert)) addCount(map, kCountAlert, s.countAlert);
        if (wants(step, kWorst)) addStatus(map, kWorst, s.worst());
    }
};

class NodeSummaryHandler : public dbcache::DescribingHandler {
  public:
    using DescribingHandler::DescribingHandler;
    void tqlEncode(const tql::select_node_t& step, tql::property_map& map) override {
        const tql::id_t node = described().id();
        const int64_t last = dbcache::last_checkin_time(node);
        std::optional<int64_t> seen;
        // A time of 0 or less means no check-in is known; last check-in, next check-in and tag are
        // then all null.
        if (last > 0) seen = last;
        if (wants(step, kLastCheckin)) addDate(map, kLastCheckin, seen);
        if (wants(step, kNextCheckin)) {
            const tql::property_map values =
                tqlengine::encodeProperties(described(), {kCheckinFrequency});
            // The next check-in needs both a known last one and a frequency: 1000 and 300 give
            // 1300. If either is missing the date is null.
            std::optional<int64_t> next;
            if (seen)
                if (const auto* f =
                        tql::presentValue<tql::property_uint_t>(values, kCheckinFrequency))
                    next = last + int64_t(f->value);
            addDate(map, kNextCheckin, next);
        }
        dbcache::latest_service_result(node, step, map);
        dbcache::latest_snmp_result(node, step, map);
        // One call fills both sets, so it is made when either is wanted and each set is then
        // handed out only on request.
        if (wants(step, kBadChecks) || wants(step, kUnknownChecks)) {
            tql::object_set_t bad;
            tql::object_set_t unknown;
            dbcache::bad_and_unknown_checks(node, bad, unknown);
            if (wants(step, kBadChecks))
                map[kBadChecks] = tql::property_object_set_t::create(kBadChecks, bad, 0);
            if (wants(step, kUnknownChecks))
                map[kUnknownChecks] =
                    tql::property_object_set_t::create(kUnknownChecks, unknown, 0);
        }
        if (wants(step, kTag)) {
            // The tag carries the last check-in, such as "H:1000", and so changes when a newer one
            // is recorded.
            auto tag = tql::property_string_t::create(kTag, seen ? "H:" + std::to_string(last) : "",
                                                      dbcache::pflag::nullable);
            tag->is_null = !seen;
            map[kTag] = std::move(tag);
        }
    }
};

}  // namespace

void addStatus(tql::property_map& map, uint32_t id, int32_t value) {
    constexpr uint32_t kStatusCode = 0x10005;
    map[id] = tql::property_ptr(new tql::property_enum_t(id, uint32_t(value), kStatusCode));
}

// Works because a larger status ranks as worse: 1, 12 and 13 give 13.
int32_t StatusSummary::worst() const { return std::max({network, checkin, system}); }

// These values also lie in the range computeNodeStatus counts as OK, so an active check in
// downtime raises countOK as well as downtimeHolders.
bool inDowntime(int32_t status) { return status == 2 || status == 4 || status == 6 || status == 8; }

StatusSummary computeNodeStatus(const tql::id_t& node) {
    StatusSummary s;
    s.node = node;
    struct Entry {
        tql::id_t id;
        int32_t column;
        int32_t status;
    };
    // The entries are copied first, so that no iterator into check_states is held while the loop
    // below calls the resolver and the encoder.
    std::vector<Entry> entries;
    auto [from, to] = dbcache::check_states().equal_range(node);
    for (auto i = from; i != to; ++i)
        entries.push_back({i->second.id, i->second.column, i->second.status});
    for (const Entry& e : entries) {
        tqlengine::TqlObjectHandlerRef check = tqlengine::resolveId(e.id);
        // A state whose check no longer resolves adds nothing, not even to the two holder marks.
        if (!check) continue;
        // A check that does not count still shows in the lists of checks
        // in warning and in downtime.
        if (e.status == kWarning) s.warnHolders = 1;
        if (inDowntime(e.status)) s.downtimeHolders = 1;
        if (!counts(*check)) continue;
        // Column 0 is network and 1 is system; any other column falls to check-in. Active checks
        // in column 0 with 1, 4 and 12 lift network to 12 and add two to countOK and one to
        // countWarn.
        int32_t& level = e.column == 0 ? s.network : e.column == 1 ? s.system : s.checkin;
        level = std::max(level, e.status);
        if (e.status >= 1 && e.status < kWarning) ++s.countOK;
        if (e.status == kWarning) ++s.countWarn;
        if (e.status == kAlert) ++s.countAlert;
    }
    return s;
}

// A true result means the step named exactly one class and it has been answered; false leaves the
// caller to go on with other children. A step that takes in several classes can collect more than
// one child here.
bool nodeChildren(dbcache::ObjectHandler& handler, tqlengine::TqlObjectHandlerList& out,
                  const tql::select_node_t& step) {
    tqlengine::ChildClassFilter filter;
    filter.add(step);
    auto wanted = [&](uint32_t c) {
        return filter.contains(tqlengine::ChildClassFilter::Half::ordinary, c);
    };
    // Gives each new child its own reference to the node it describes.
    auto self = [&] { return tqlengine::TqlObjectHandlerRef::acquire(&handler); };
    if (wanted(classid::NodeSummary)) {
        out.emplace_back(new NodeSummaryHandler(classid::NodeSummary, self()));
        if (step.class_ == classid::NodeSummary) return true;
    }
    if (dbcache::scoreInfoChild(handler, out, step)) return true;
    if (wanted(classid::StatusInfo)) {
        out.emplace_back(new NodeStatusInfoHandler(classid::StatusInfo, self()));
        if (step.class_ == classid::StatusInfo) return true;
    }
    return false;
}

}  // namespace schemas
