// What every part of kelvun-nodeclass shares: the flag bits of property
// values, the classes and properties the engine works with, the tables of
// node classes and nodes filled from fetched trees, and the records the
// engine's passes hand to each other (candidate configurations, the choice
// record, deferred reference updates, action codes).
//
// The engine works on copies of database objects (tql::select_result_t) and
// writes only through kelvun-dbms. A value of the wrong type, or a table walk
// that meets what cannot be there, is a state the database's contents can
// cause: it raises errors::tql with code kBadContent for that class or node,
// never one of the codes the handlers tolerate (1, 3, 4, 6), so that the
// pass over that class or node ends and the run goes on.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "common/errors.h"
#include "common/identifiers.h"
#include "common/property.h"
#include "common/select_tree.h"
#include "queues/tql_payloads.h"
#include "queues/tqlutil.h"

namespace nodeclass {

// Flag bits of property values.
inline constexpr uint32_t kInherited = 0x80000000u;
// With kInherited, on a value sent: stored as sent, both marks kept.
inline constexpr uint32_t kStoredAsSent = 0x40000000u;
inline constexpr uint32_t kNoInheritance = 0x200000u;
inline constexpr uint32_t kComputed = 0x80000u;
inline constexpr uint32_t kMayBeNull = 0x40000u;
inline constexpr uint32_t kConst = 0x20000u;

// The trace category of this program (log_nodeclass_debug).
inline constexpr uint32_t kTrace = 0x800000u;

// The error code of a state that only database contents can cause.
inline constexpr int32_t kBadContent = 9;

namespace prop {
inline constexpr uint32_t name = 51;
inline constexpr uint32_t siblingName = 52;
inline constexpr uint32_t longLabel = 54;
inline constexpr uint32_t inheritsFrom = 57;
inline constexpr uint32_t inherits = 59;
inline constexpr uint32_t hasInherits = 60;
inline constexpr uint32_t stationLocale = 62;
inline constexpr uint32_t isSpecialArrayEntry = 67;
inline constexpr uint32_t nodeClasses = 227;
inline constexpr uint32_t active = 502;
inline constexpr uint32_t explanation = 703;
inline constexpr uint32_t tag = 1600;
inline constexpr uint32_t autoPromote = 3552;
inline constexpr uint32_t final_ = 3553;
inline constexpr uint32_t forAll = 3554;
inline constexpr uint32_t hasConfiguration = 3555;
inline constexpr uint32_t mustHave = 3556;
inline constexpr uint32_t tagId = 3557;
inline constexpr uint32_t object = 3580;
inline constexpr uint32_t node = 3581;
inline constexpr uint32_t classConfigObjects = 3582;
inline constexpr uint32_t expression = 4100;
inline constexpr uint32_t check = 4101;
inline constexpr uint32_t terms = 4102;
}  // namespace prop

// Raises errors::tql kBadContent "checked_cast failed, <type> should have
// been <T>" unless the value is a T.
template <typename T>
const T& fetched_cast(const tql::property_t& p);

// Readers of fetched values; another kind, or a null value where a value
// is required, raises errors::tql kBadContent.
std::string stringOf(const tql::select_result_t& o, uint32_t property);
bool booleanOf(const tql::select_result_t& o, uint32_t property);
// Absent or null count as false.
bool flagOf(const tql::select_result_t& o, uint32_t property);
// The referenced id; empty for a null reference.
tql::id_t referenceOf(const tql::property_t& p);
std::set<tql::id_t> idSetOf(const tql::property_t& p);

struct nodeclass_t {
    std::string longLabel;
    tql::id_t domain;
    std::set<tql::id_t> inheritsFrom;
    bool autoPromote = false;
    std::unique_ptr<tql::select_result_t> nodeConfig;
};

struct node_t {
    std::string longLabel;
    std::set<tql::id_t> nodeClasses;
    tql::id_t domain;
};

using nodeclass_table_t = std::map<tql::id_t, nodeclass_t>;
using node_table_t = std::map<tql::id_t, node_t>;

// One level of a candidate's descent: (forAll match, tag match).
struct path_step_t {
    bool forAll = false;
    bool tag = false;
    friend bool operator==(const path_step_t&, const path_step_t&) = default;
};
using path_t = std::vector<path_step_t>;

// The order of paths: level by level from the top, the better step decides
// at the first difference, a path that ends earlier is better. A match by
// name beats one by forAll; at the same kind, one restricted by a tag beats
// one without.
struct PathBetter {
    bool operator()(const path_t& a, const path_t& b) const;
};

struct class_candidate_t {
    tql::id_t nodeClass;
    path_t path;
    // Owned by the class's nodeConfig.
    const tql::select_result_t* config = nullptr;
};
using candidate_vector = std::vector<class_candidate_t>;

struct class_choice_t {
    tql::id_t currentConfig;
    std::set<tql::id_t> conflictingConfigs;
    std::set<tql::id_t> overriddenFinals;
};

struct deferred_property_t {
    uint32_t property = 0;
    bool isSet = false;
    friend bool operator==(const deferred_property_t&, const deferred_property_t&) = default;
};

struct deferred_update_t {
    tql::id_t object;
    tql::id_t config;
    tql::version_t version;
    std::vector<deferred_property_t> properties;
};
using deferred_vector = std::vector<deferred_update_t>;

// What the handler of one kind of sub-object is to do below a derived
// object.
enum action_t : int {
    kNoClass = 0,         // no class configuration involved
    kInheritAll = 1,      // just created from, or newly based on, a configuration
    kInheritNothing = 2,  // based on a configuration with nothing inherited
    kStayBased = 3,       // stays based on its configuration
    kDeactivated = 4,     // no longer class-derived
    kNotProduced = 5,
    kAbandoned = 6,  // left as a non-class object
};

// The synchronous requests of the engine to kelvun-dbms.
struct db_link {
    tqlutil::dbms_link tql;
    std::function<dbms::Return_NodeClass_Translate_Data(const dbms::NodeClass_Translate_Data&)>
        translate;
};

// The dialogs through the process's queue.
db_link queueLink(queues::childqueue& queue);

// The engine's process-wide state, one per program (tests build their own).
struct Engine {
    explicit Engine(db_link link_) : link(std::move(link_)) {}

    db_link link;
    nodeclass_table_t nodeclass_table;
    node_table_t node_table;
    // Classes and nodes whose fetched data could not be read; a node whose
    // class closure meets a skipped class is left alone.
    std::set<tql::id_t> skipped_classes;
    // Node -> the Domain it was found below.
    std::map<tql::id_t, tql::id_t> skipped_nodes;
    std::set<uint32_t> plan_classes;
    std::map<tql::id_t, tql::id_t> domain_parents;
    std::string processing_subject;
    std::set<uint32_t> check_config_props;
    std::set<uint32_t> accumulation_config_props;
    // Whether the server takes part in a grid as master or satellite.
    bool grid_role = false;
};

// Enters every NodeClass of a fetched Domain tree into nodeclass_table,
// moving each class's NodeClassNodeConfig out of the tree. A class that
// cannot be read is logged, put into skipped_classes and left out; an
// object of another class below a Domain is logged and passed over.
void extract_nodeclasses(Engine& engine, tql::select_result_t& root);
// Enters every Node of a fetched Domain tree into node_table; a node that
// cannot be read goes into skipped_nodes.
void extract_nodes(Engine& engine, const tql::select_result_t& root);

// Whether the trace category is on in the program's log mask.
bool tracing();

}  // namespace nodeclass
