// The object model's test fixtures: the process's database opened once on
// a temporary file, records stored through the storage engine, a small
// property kind over the stored values, and the fixture classes (a domain,
// a node class with a node-class node and a check config, a node with a
// check group and a check) as one constant table from which the class
// schemas are built.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "common/logging.h"
#include "server/database/dbcache/errors.h"
#include "server/database/dbcache/id_resolver.h"
#include "server/database/dbcache/inheritance_chain.h"
#include "server/database/dbcache/nodetype_schema.h"
#include "server/database/dbcache/object_handler.h"
#include "server/database/dbcache/property_schema.h"
#include "server/database/dbcache/schema_init.h"
#include "server/database/dbcache/server_port.h"
#include "server/database/mdb/errors.h"
#include "server/database/mdb/object.h"
#include "server/database/tqlengine/id_resolver.h"
#include "tests/server/database/tqlengine/fake_handler.h"

namespace dbtest {

using dbcache::node_type_t;
using mdb::NodeId;

// Opens the process's engine with its indexes, once per process; the
// first call's journal size holds (benchmarks give a server's).
void openFixtureDatabase(uint32_t journalBlocks = 64);
// Opens the process's engine on the block file at path instead (recovering
// it), its indexes with it; a fresh file made by createDatabaseFiles gets
// the required index roots first.
void openDatabaseFile(const std::string& path, bool fresh);
// An id no record of the process's database has yet: 1.n, n counting up.
NodeId freshId();

// An object record: id (0), parentId (2) and nodeType (3), then the
// entries added, stored as a new record.
class Record {
  public:
    Record(NodeId id, NodeId parent, node_type_t nodeType);
    Record& text(uint32_t number, std::string value);
    Record& unsignedValue(uint32_t number, uint32_t value);
    Record& reference(uint32_t number, NodeId value);
    Record& flag(uint32_t number, bool value);
    Record& series(uint32_t number, uint32_t handle);
    // Any other stored value.
    Record& value(std::unique_ptr<mdb::Property> value);
    mdb::ObjectRef store() const;

  private:
    std::vector<std::unique_ptr<mdb::Property>> entries_;
};

// A property kind of one stored class: loads its own value, else the
// parent's (unless noInherit), else the default; compares by value.
template <class Stored, class Base = dbcache::PropertySchema>
class FixtureProperty : public Base {
  public:
    using Base::Base;

    void initialValue(dbcache::ValueSlot& out) const override {
        out.state = 0;
        out.value = copy(this->initialValueHolder().get());
    }
    void loadValue(dbcache::InheritanceChain& chain, dbcache::ValueSlot& out) const override {
        auto value = std::make_unique<Stored>(this->id());
        out.state = 0;
        try {
            loadStored(*value, chain);
            if (this->has(dbcache::pflag::noInherit)) value->inherited = false;
            if (value->inherited) out.state = dbcache::pflag::inherited;
            out.value = std::move(value);
            return;
        } catch (const mdb::error_explicit_nullprop&) {
            out.value.reset();
            return;
        } catch (const mdb::error_implicit_nullprop&) {
        }
        if (!this->has(dbcache::pflag::noInherit) && chain.stored()) {
            try {
                value->load(chain.level(1));
                out.state = dbcache::pflag::inherited;
                out.value = std::move(value);
                return;
            } catch (const mdb::error_nullprop&) {
            } catch (const dbcache::EInheritance&) {
            }
        }
        out.value = copy(this->defaultValue().get());
    }
    void fromTql(const tql::property_t&, dbcache::ObjectHandler&, dbcache::InheritanceChain&,
                 dbcache::ValueSlot&) const override {
        throw error::EFatal("the fixture kind takes no client values");
    }
    void afterUpdate(dbcache::ObjectHandler&, dbcache::InheritanceChain&,
                     dbcache::ValueSlot&) const override {}
    void serialize(mdb::SerializationCache& target, dbcache::InheritanceChain&,
                   dbcache::ValueSlot& slot) const override {
        if (slot.value) slot.value->serialize(target);
    }
    void releaseValue(dbcache::ValueSlot& slot) const override { slot.value.reset(); }
    int compare(const mdb::Property& a, const mdb::Property& b) const override {
        const auto& x = static_cast<const Stored&>(a).value;
        const auto& y = static_cast<const Stored&>(b).value;
        return x < y ? -1 : y < x ? 1 : 0;
    }
    std::unique_ptr<tql::property_t> encode(const dbcache::ValueSlot&, dbcache::InheritanceChain&,
                                            uint32_t) const override {
        return nullptr;
    }
    void encodeInto(dbcache::InheritanceChain&, tql::property_map&, uint32_t) const override {}
    void loadStored(mdb::Property& out, dbcache::InheritanceChain& chain) const override {
        if (!chain.stored()) throw mdb::error_implicit_nullprop("not stored");
        out.load(chain.level(0));
    }

  private:
    static std::unique_ptr<mdb::Property> copy(const mdb::Property* from) {
        if (from == nullptr) return nullptr;
        return std::make_unique<Stored>(static_cast<const Stored&>(*from));
    }
};

using TextProperty = FixtureProperty<mdb::PropertyString>;
using UnsignedProperty = FixtureProperty<mdb::PropertySomething32<unsigned int, 1>>;
using FlagProperty = FixtureProperty<mdb::PropertyBool>;
using CountProperty =
    FixtureProperty<mdb::PropertySomething32<common::count_t, 8>, dbcache::PropertyCountSchema>;

// A reference with the classes it may point to.
class ReferenceProperty : public FixtureProperty<mdb::PropertyNodeId>,
                          public dbcache::ReferenceTargets {
  public:
    ReferenceProperty(uint32_t id, uint32_t flags, std::set<uint32_t> targets)
        : FixtureProperty(id, flags), targets_(std::move(targets)) {}
    const std::set<uint32_t>& allowedClasses() const override { return targets_; }

  private:
    std::set<uint32_t> targets_;
};

// --- the fixture classes ----------------------------------------------------

// A series handle: an unsigned number of type code 9 that takes
// time-series data.
class SeriesProperty : public FixtureProperty<mdb::PropertySomething32<unsigned int, 9>> {
  public:
    using FixtureProperty::FixtureProperty;
    bool isTsdbProperty() const override { return true; }
};

enum class Kind : uint8_t { text, number, flag, count, reference, series };

struct PropertyRow {
    uint32_t number;
    Kind kind;
    uint32_t flags;
    int32_t subtype = dbcache::kAllSubtypes;
    std::set<uint32_t> targets = {};  // a reference's classes
};

// A numbered group of a class's children.
struct GroupRow {
    int32_t group;
    uint32_t tqlClass;
    std::map<uint32_t, node_type_t> children;
};

struct ClassRow {
    const char* label;
    node_type_t nodeType;
    uint32_t tqlClass;
    bool singleton;
    std::vector<PropertyRow> properties;
    std::map<uint32_t, node_type_t> children;
    std::vector<GroupRow> groups = {};
    // The siblingName the class computes: its stored name (51).
    bool siblingByName = false;
    // How many templates the class offers below a parent and below a
    // template; each presets the name "template <i>".
    int templates = 0;
};

// Property numbers of the fixture classes.
inline constexpr uint32_t kParentId = 2;
inline constexpr uint32_t kName = 51;
inline constexpr uint32_t kSiblingName = 52;
inline constexpr uint32_t kInherits = 59;
inline constexpr uint32_t kCountOK = 105;
inline constexpr uint32_t kMountPoint = 63;
inline constexpr uint32_t kActive = 502;
inline constexpr uint32_t kComment = 524;
inline constexpr uint32_t kTsdbIndex = 2600;
inline constexpr uint32_t kTag = 1600;
inline constexpr uint32_t kForAll = 3554;

// Node types of the fixture classes.
inline constexpr node_type_t kDomainType = 1;
inline constexpr node_type_t kNodeType = 7;
inline constexpr node_type_t kCheckGroupType = 8;
inline constexpr node_type_t kCheckType = 9;
inline constexpr node_type_t kAgentCheckType = 11;
inline constexpr node_type_t kNodeClassType = 34;
inline constexpr node_type_t kNodeClassNodeType = 70;
inline constexpr node_type_t kCheckConfigType = 71;

const std::vector<ClassRow>& fixtureClasses();
std::unique_ptr<dbcache::PropertySchema> makeProperty(const PropertyRow& row);
std::unique_ptr<dbcache::NodetypeSchema> makeSchema(const ClassRow& row);
// One factory per fixture class, in node-type order.
const std::vector<dbcache::ClassFactory>& fixtureFactories();

// --- handlers ---------------------------------------------------------------

// A stored object's handler for the tests (the engine's fake handler over
// dbcache::ObjectHandler): an id, a parent and children (borrowed), the
// values its encoding gives, an origin and, for a record of its own, a
// storage reference.
class FixtureHandler : public tqltest::Fake<dbcache::ObjectHandler> {
  public:
    FixtureHandler(uint32_t tqlClass, NodeId id) : Fake(tqlClass, 0) { setId(mdb::toId(id)); }

    void setText(uint32_t number, std::string value);
    void setFlag(uint32_t number, bool value);
    void setOrigin(tql::origin_t origin) { origin_ = std::move(origin); }

    tql::origin_t tqlOrigin() override { return origin_; }
    void tqlEncode(const tql::select_node_t& step, tql::property_map& map) override;

  private:
    tql::property_map values_;
    tql::origin_t origin_;
};

// Handlers by id, registered as the engine's only resolver while it lives.
class FixtureTree : public tqlengine::TqlIdResolver {
  public:
    FixtureTree();
    ~FixtureTree() override;

    // A new handler below parent (none for a top object).
    FixtureHandler* add(uint32_t tqlClass, NodeId id, FixtureHandler* parent);
    // Every handler holds its creator's reference alone again.
    bool balanced() const;

    tqlengine::TqlObjectHandlerRef resolve(const tql::id_t& id) override;
    bool obviousMatches(tqlengine::TqlObjectHandlerList&, const tql::id_t&,
                        const tql::select_node_t&, bool) override {
        return false;
    }
    void erase(tqlengine::TqlObjectHandler*, const tql::version_t&) override {}

  private:
    std::map<NodeId, std::unique_ptr<FixtureHandler>> handlers_;
};

// --- the handler tests' database ------------------------------------------

// n continuous intervals, one a second from start: data for a series.
tsdb::interval_vector someIntervals(size_t n, int64_t start = 0);

// Records what the object model asks of the server; version stamps count
// up from {7, 1}.
class FakeServerPort : public dbcache::ServerPort {
  public:
    void sendDeleteTimeseries(uint32_t series) override { deletedSeries.push_back(series); }
    tql::version_t newVersion() override { return {7, int64_t(++versions)}; }
    // New series count up from 500; with silent set, kelvun-tsdb never
    // answers and the request times out.
    uint32_t createTimeseries(const tsdb::time_series_layout_t& layout) override;
    void deleteTimeseries(uint32_t series) override;
    // The layout kept for the series under layouts (an empty one for
    // another); with describeFailure set, kelvun-tsdb refuses with it.
    tsdb::time_series_layout_t describeTimeseries(uint32_t series) override;
    // Keeps the request and answers with dataAnswer; with dataFailure set,
    // kelvun-tsdb refuses with it.
    tsdb::Return_Get_Data_Data getData(const tsdb::Get_Data_Data& request) override;
    // A series that is none starts at 900 and counts up; the callbacks of
    // the writes are kept (each with a reference) until the test answers
    // them.
    uint32_t putData(uint32_t block, uint32_t dataType, const tsdb::interval_vector& data,
                     AsyncTsdbCallback& callback) override;
    void putRecord(uint32_t block, uint32_t dataType,
                   const tsdb::data_interval_t& record) override {
        records.push_back({block, dataType, {tsdb::interval_ptr(record.clone())}});
    }
    void sendNotifyTestPath(const tql::id_t& path) override { testedPaths.push_back(path); }
    std::vector<std::string> customNetcheckTypeNames() override { return customTypes; }
    // Keeps the notices; with alarmGone set the alarm process's stream has
    // ended.
    void notifyAlarm(const queues::event& notice) override;
    // Drops the kept callbacks, each with an error when text is not empty.
    void answerPuts(const std::string& text);

    struct Put {
        uint32_t block;
        uint32_t dataType;
        tsdb::interval_vector data;
    };
    std::vector<Put> puts;
    std::vector<Put> records;
    std::vector<AsyncTsdbCallback*> pendingPuts;
    uint32_t nextSeries = 900;
    std::vector<uint32_t> deletedSeries;
    uint64_t versions = 0;
    std::vector<tsdb::time_series_layout_t> createdLayouts;
    std::vector<uint32_t> createdSeries;
    std::vector<uint32_t> syncDeletedSeries;
    std::vector<tql::id_t> testedPaths;
    // The custom network check types, in ascending order.
    std::vector<std::string> customTypes;
    std::map<uint32_t, tsdb::time_series_layout_t> layouts;
    std::vector<uint32_t> describedSeries;
    std::string describeFailure;
    std::vector<tsdb::Get_Data_Data> dataRequests;
    tsdb::Return_Get_Data_Data dataAnswer;
    std::string dataFailure;
    bool silent = false;
    std::vector<std::unique_ptr<queues::event>> alarmNotices;
    bool alarmGone = false;
};

// The fixture database with the fixture classes registered afresh (the
// cached handlers of earlier tests dropped first, since they point to the
// schemas they were built with), the root 0.1 stored as a domain, the one
// resolver of the process registered as the engine's only resolver, and
// the fake server port installed. Every handler test starts with it.
void openHandlerWorld();
// The same with other classes.
void openHandlerWorld(std::span<const dbcache::ClassFactory> factories);
dbcache::DbcacheIdResolver& resolver();
// Replaces the process's resolver by a new one, as a start constructs it
// (deletions retained, no cascade running), registered with the engine.
void restartResolver();
FakeServerPort& serverPort();
// Destroys every cached handler that nobody references.
void dropCachedHandlers();

// Collects the lines logged while it lives.
class LogCapture : public logging::ParentLog {
  public:
    LogCapture() { logging::setParentLog(this); }
    ~LogCapture() override { logging::setParentLog(nullptr); }
    void logToParent(const std::string& text, int32_t category) override {
        lines.push_back({text, category});
    }
    std::vector<std::pair<std::string, int32_t>> lines;
};

}  // namespace dbtest
