/*
 * Builds the world the object-model tests run in and keeps it for the whole process.
 * openHandlerWorld() ties it together: it opens the database once, drops cached handlers, rebuilds
 * the class schemas from the rows of fixtureClasses(), registers the id resolver, installs the
 * fake server port and makes sure the root record exists. Tests then store Records, or hang
 * FixtureHandlers in a FixtureTree that takes the resolver's place. The database, resolver, id
 * counters and server port are process-wide, so what one test leaves in them is seen by the next.
 */
#include "tests/server/database/dbcache/fixture.h"

#include <stdexcept>
#include <utility>

#include "common/class_names.h"
#include "io/exceptions.h"
#include "queues/messages.h"
#include "queues/qdialog.h"
#include "server/database/dbcache/object_cache.h"
#include "server/database/dbcache/pflag.h"
#include "server/database/dbcache/server_kinds.h"
#include "server/database/mdb/format.h"
#include "server/database/mdb/index.h"
#include "server/database/mdb/storage.h"
#include "tests/server/database/mdb/test_db.h"

namespace dbtest {

using dbcache::pflag::noInherit;
using dbcache::pflag::primaryKey;

namespace {
// Set by openDatabaseFile() too, so once a test has opened a file of its own,
// openFixtureDatabase() does nothing.
bool databaseOpen = false;
}  // namespace

void openFixtureDatabase(uint32_t journalBlocks) {
    if (databaseOpen) return;
    // Static, so that the directory outlives this call: the engine goes on using the file in it
    // until the process ends.
    static mdbtest::TempDir dir;
    mdbtest::DbShape shape;
    shape.journalBlocks = journalBlocks;
    const std::string path = dir.file("main.odb");
    mdbtest::createDatabaseFiles(path, shape);
    openDatabaseFile(path, true);
}

// The steps build on each other: the block file, its header, the storage, then the indexes. Unlike
// openFixtureDatabase() this does not look at databaseOpen, so every call runs the whole sequence.
void openDatabaseFile(const std::string& path, bool fresh) {
    mdb::openBlockFile(path);
    mdb::readHeader(nullptr);
    mdb::initStorage();
    if (fresh) {
        // The two required index roots, as the creation tool writes them.
        mdb::Engine& e = mdb::engine();
        // The roots take the first two data blocks: with dataStart() at n, index 0 gets n and
        // index 1 gets n + 1. Both must be in the header before initIndexes() runs below.
        uint32_t first = e.file.dataStart();
        mdb::beginTransaction();
        mdb::setIndexCount(2);
        uint32_t d = e.file.descriptorLength();
        mdb::format::put32(e.file.header() + mdb::format::indexRootAt(d, 0), first);
        mdb::format::put32(e.file.header() + mdb::format::indexRootAt(d, 1), first + 1);
        // The two roots were written straight into the header buffer, so the header is journalled
        // here, inside the same transaction.
        e.journalHeader();
        mdb::endTransaction(false);
    }
    mdb::initIndexes();
    // Starts at 2 because indexes 0 and 1 are the required ones, whose roots are already in place.
    for (uint32_t i = 2; i < mdb::kIndexCount; ++i) mdb::initOptionalIndex(i);
    // Set last, so a step that throws leaves the flag as it was.
    databaseOpen = true;
}

// The first id is 1.1000, which leaves 1.n with n below 1000 for ids a test picks by hand.
// Uniqueness rests on this counter alone; the database is not searched.
NodeId freshId() {
    static uint32_t next = 1000;
    return {1, next++};
}

// These three go in first because store() writes entries in the order they were added.
Record::Record(NodeId id, NodeId parent, node_type_t nodeType) {
    entries_.push_back(std::make_unique<mdb::PropertyNodeId>(0, id));
    entries_.push_back(std::make_unique<mdb::PropertyNodeId>(kParentId, parent));
    entries_.push_back(std::make_unique<mdb::PropertyEnum<node_type_t>>(3, nodeType));
}

Record& Record::text(uint32_t number, std::string value) {
    entries_.push_back(std::make_unique<mdb::PropertyString>(number, std::move(value)));
    return *this;
}

Record& Record::unsignedValue(uint32_t number, uint32_t value) {
    entries_.push_back(std::make_unique<mdb::PropertySomething32<unsigned int, 1>>(number, value));
    return *this;
}

Record& Record::reference(uint32_t number, NodeId value) {
    entries_.push_back(std::make_unique<mdb::PropertyNodeId>(number, value));
    return *this;
}

Record& Record::value(std::unique_ptr<mdb::Property> value) {
    entries_.push_back(std::move(value));
    return *this;
}

Record& Record::flag(uint32_t number, bool value) {
    entries_.push_back(std::make_unique<mdb::PropertyBool>(number, value));
    return *this;
}

Record& Record::series(uint32_t number, uint32_t handle) {
    entries_.push_back(std::make_unique<mdb::PropertySomething32<unsigned int, 9>>(number, handle));
    return *this;
}

// Goes through the engine's one shared serialization cache, hence the reset: without it, bytes of
// an earlier object could precede this record's. The entries stay in place, so a second call
// stores the same values again.
mdb::ObjectRef Record::store() const {
    mdb::SerializationCache& c = mdb::engine().serializationCache;
    c.reset();
    for (const auto& p : entries_) p->serialize(c);
    return mdb::storeSerialized(mdb::ObjectRef{});
}

// A row's position matters: factory<I>() picks its class by index. Adding or removing a row means
// changing the count in fixtureFactories() as well.
const std::vector<ClassRow>& fixtureClasses() {
    // Check and AgentCheck share one TQL class but differ in node type. A Node maps a Check child
    // to type 9 when it stands outside a group and to type 11 inside group 0. The trailing values
    // of a row are siblingByName and then templates, so CheckGroup offers one template and Check
    // two.
    static const std::vector<ClassRow> rows = {
        {"Domain",
         kDomainType,
         classid::Domain,
         false,
         {{kParentId, Kind::reference, noInherit, dbcache::kAllSubtypes, {classid::Domain}},
          {kName, Kind::text, primaryKey},
          {kCountOK, Kind::count, 0}},
         {{classid::Domain, kDomainType},
          {classid::Node, kNodeType},
          {classid::NodeClass, kNodeClassType}},
         {},
         true},
        {"Node",
         kNodeType,
         classid::Node,
         false,
         {{kParentId, Kind::reference, noInherit, dbcache::kAllSubtypes, {classid::Domain}},
          {kName, Kind::text, primaryKey},
          {kCountOK, Kind::count, 0}},
         {{classid::CheckGroup, kCheckGroupType}, {classid::Check, kCheckType}},
         {{0, classid::CheckGroup, {{classid::Check, kAgentCheckType}}}},
         true},
        {"CheckGroup",
         kCheckGroupType,
         classid::CheckGroup,
         false,
         {{kName, Kind::text, primaryKey}},
         {{classid::Check, kCheckType}},
         {},
         true,
         1},
        {"Check",
         kCheckType,
         classid::Check,
         false,
         {{kName, Kind::text, primaryKey | noInherit},
          {kInherits,
           Kind::reference,
           noInherit,
           dbcache::kAllSubtypes,
           {classid::NodeClassCheckConfig}},
          {kComment, Kind::text, 0},
          {kTsdbIndex, Kind::series, noInherit}},
         {},
         {},
         true,
         2},
        {"AgentCheck",
         kAgentCheckType,
         classid::Check,
         false,
         {{kName, Kind::text, primaryKey}, {kComment, Kind::text, 0}},
         {},
         {},
         true},
        {"NodeClass",
         kNodeClassType,
         classid::NodeClass,
         false,
         {{kName, Kind::text, primaryKey}},
         {{classid::NodeClassNodeConfig, kNodeClassNodeType}}},
        {"NodeClassNodeConfig",
         kNodeClassNodeType,
         classid::NodeClassNodeConfig,
         true,
         {{kComment, Kind::text, 0}},
         {{classid::NodeClassCheckConfig, kCheckConfigType}}},
        {"NodeClassCheckConfig",
         kCheckConfigType,
         classid::NodeClassCheckConfig,
         false,
         {{kComment, Kind::text, 0}, {kTag, Kind::text, primaryKey}, {kForAll, Kind::flag, 0}},
         {}},
    };
    return rows;
}

// The row's subtype is not used here; TableSchema passes it to addProperty() beside the result.
// Targets count only for references.
std::unique_ptr<dbcache::PropertySchema> makeProperty(const PropertyRow& row) {
    switch (row.kind) {
        case Kind::text:
            return std::make_unique<TextProperty>(row.number, row.flags);
        case Kind::number:
            return std::make_unique<UnsignedProperty>(row.number, row.flags);
        case Kind::flag:
            return std::make_unique<FlagProperty>(row.number, row.flags);
        case Kind::count:
            return std::make_unique<CountProperty>(row.number, row.flags);
        case Kind::reference:
            return std::make_unique<ReferenceProperty>(row.number, row.flags, row.targets);
        case Kind::series:
            return std::make_unique<SeriesProperty>(row.number, row.flags);
    }
    // Reached only by a value outside the enumerators, since each of them returns above.
    throw std::logic_error("unknown fixture kind");
}

namespace {

// The base is a parameter so that singleton and ordinary classes share this one implementation.
template <class Base>
class TableSchema : public Base {
  public:
    // Takes what it needs out of the row and keeps no reference to it, so the row may be a
    // temporary.
    explicit TableSchema(const ClassRow& row)
        : Base(row.nodeType, row.tqlClass),
          siblingByName_(row.siblingByName),
          templates_(row.templates) {
        for (const PropertyRow& p : row.properties) this->addProperty(makeProperty(p), p.subtype);
        for (const auto& [tqlClass, nodeType] : row.children)
            this->addChildClass(tqlClass, nodeType);
        for (const GroupRow& g : row.groups) {
            this->addGroup(g.group, g.tqlClass);
            for (const auto& [tqlClass, nodeType] : g.children)
                this->addGroupChildClass(tqlClass, g.group, nodeType);
        }
    }

    // Adds the sibling name only when the class computes one and the selection asks for it. The
    // value is read under number 51 and handed out under 52.
    void encodeComputed(dbcache::ObjectHandler&, dbcache::InheritanceChain& chain,
                        const tql::select_node_t& selection, tql::property_map& result) override {
        if (!siblingByName_ || selection.wanted_properties.count(kSiblingName) == 0) return;
        mdb::PropertyString name(kName);
        try {
            // Level 0 is the object's own record; a name is not looked for further up the chain.
            // Without one, the property is left out of the result instead of being given empty.
            name.load(chain.level(0));
        } catch (const mdb::error_nullprop&) {
            return;
        }
        result[kSiblingName] = tql::property_string_t::create(kSiblingName, name.value);
    }
    void templatesOf(dbcache::TemplateEntries& out, dbcache::ObjectHandler&) override {
        presets(out);
    }
    void templatesOfTemplate(dbcache::TemplateEntries& out, tqlengine::TqlObjectHandler&) override {
        presets(out);
    }

  private:
    // Appends to out and leaves entries already there alone. With templates_ at 2 it adds
    // "template 0" and "template 1"; with 0 it adds nothing.
    void presets(dbcache::TemplateEntries& out) const {
        for (int i = 0; i < templates_; ++i) {
            out.emplace_back();
            tql::appendStringProperty(out.back(), kName, "template " + std::to_string(i));
        }
    }

    bool siblingByName_;
    int templates_;
};

// Gives each row a function of its own, because a factory takes no argument that could tell it
// which class to build.
template <size_t I>
std::unique_ptr<dbcache::NodetypeSchema> factory() {
    return makeSchema(fixtureClasses()[I]);
}

// Expands to the addresses of factory<0> up to the last index, in row order.
template <size_t... I>
std::vector<dbcache::ClassFactory> factories(std::index_sequence<I...>) {
    return {&factory<I>...};
}

}  // namespace

std::unique_ptr<dbcache::NodetypeSchema> makeSchema(const ClassRow& row) {
    if (row.singleton) return std::make_unique<TableSchema<dbcache::SingletonSchema>>(row);
    return std::make_unique<TableSchema<dbcache::NodetypeSchema>>(row);
}

// The 8 must be a compile-time constant, so it cannot come from the vector of rows. The size check
// catches a table that has grown or shrunk without it, before any factory is called.
const std::vector<dbcache::ClassFactory>& fixtureFactories() {
    static const std::vector<dbcache::ClassFactory> table =
        factories(std::make_index_sequence<8>());
    if (table.size() != fixtureClasses().size())
        throw std::logic_error("a fixture class without a factory");
    return table;
}

void FixtureHandler::setText(uint32_t number, std::string value) {
    values_[number] = tql::property_string_t::create(number, std::move(value));
}

void FixtureHandler::setFlag(uint32_t number, bool value) {
    values_[number] = tql::property_boolean_t::create(number, value);
}

// Only the numbers the step asks for are copied; a wanted number without a value is left out
// silently.
void FixtureHandler::tqlEncode(const tql::select_node_t& step, tql::property_map& map) {
    for (const auto& [number, value] : values_)
        if (step.wanted_properties.count(number) != 0) map[number] = value;
}

void dropCachedHandlers() {
    dbcache::ObjectCache& cache = dbcache::objectCache();
    for (dbcache::CacheQueue q :
         {dbcache::CacheQueue::a1in, dbcache::CacheQueue::a1out, dbcache::CacheQueue::am}) {
        // Collected first and removed afterwards, because removing a handler during the walk would
        // pull away the link that queueNext() follows.
        std::vector<dbcache::ObjectHandler*> drop;
        for (dbcache::ObjectHandler* h = cache.front(q); h != nullptr; h = h->queueNext())
            if (h->refCount() == 0) drop.push_back(h);
        for (dbcache::ObjectHandler* h : drop) cache.remove(h->storageRef(), true);
    }
}

namespace {

// One resolver per process at a time; never destroyed at the end.
dbcache::DbcacheIdResolver*& currentResolver() {
    // Returned by reference, so that resolver() can fill the pointer and restartResolver() can
    // clear it.
    static dbcache::DbcacheIdResolver* r = nullptr;
    return r;
}

// Each new resolver hands out ids from a range of its own, below the
// earlier ones' (a start draws its counter at random).
uint32_t newIdCounter = 0x7fff0000;

}  // namespace

dbcache::DbcacheIdResolver& resolver() {
    dbcache::DbcacheIdResolver*& r = currentResolver();
    if (r == nullptr) r = new dbcache::DbcacheIdResolver(1, newIdCounter);
    return *r;
}

// References obtained from resolver() before this call are dead afterwards and must be fetched
// again.
void restartResolver() {
    dbcache::DbcacheIdResolver*& r = currentResolver();
    delete r;
    r = nullptr;
    // Must come before resolver() is called, which reads the counter: the second resolver starts
    // at 0x7fef0000, leaving 0x100000 ids between it and the first.
    newIdCounter -= 0x100000;
    tqlengine::clearIdResolvers();
    tqlengine::registerIdResolver(&resolver());
}

// Each interval is a single point: with n = 3 and start = 10 they lie at 10, 11 and 12, with
// averages 0, 1 and 2. With n = 0 the result is empty.
tsdb::interval_vector someIntervals(size_t n, int64_t start) {
    tsdb::interval_vector out;
    for (size_t i = 0; i < n; ++i) {
        auto interval = std::make_unique<tsdb::data_interval_continuous_t>();
        interval->start = interval->end = start + int64_t(i);
        interval->avg = float(i);
        interval->ngood = 1;
        out.emplace_back(std::move(interval));
    }
    return out;
}

uint32_t FakeServerPort::createTimeseries(const tsdb::time_series_layout_t& layout) {
    if (silent) dbcache::timeoutWaiting(queues::RETURN_CREATE_TIMESERIES);
    createdLayouts.push_back(layout);
    // The number comes from the list's length before the push, giving 500, then 501. A test that
    // clears createdSeries therefore starts again at 500.
    createdSeries.push_back(500 + uint32_t(createdSeries.size()));
    return createdSeries.back();
}

// Kept apart from deletedSeries, which holds the deletions sent without waiting for an answer.
void FakeServerPort::deleteTimeseries(uint32_t series) {
    if (silent) dbcache::timeoutWaiting(queues::RETURN_DELETE_TIMESERIES);
    syncDeletedSeries.push_back(series);
}

tsdb::time_series_layout_t FakeServerPort::describeTimeseries(uint32_t series) {
    if (silent) dbcache::timeoutWaiting(queues::RETURN_DESCRIBE_TIMESERIES);
    // Noted before the failure check, so a test can see a refused request too.
    describedSeries.push_back(series);
    if (!describeFailure.empty()) throw errors::remote_error(describeFailure);
    auto at = layouts.find(series);
    // Looked up with find() so that asking for an unknown series adds no entry to layouts.
    return at != layouts.end() ? at->second : tsdb::time_series_layout_t{};
}

tsdb::Return_Get_Data_Data FakeServerPort::getData(const tsdb::Get_Data_Data& request) {
    if (silent) dbcache::timeoutWaiting(queues::RETURN_GET_DATA);
    dataRequests.push_back(request);
    if (!dataFailure.empty()) throw errors::remote_error(dataFailure);
    return dataAnswer;
}

uint32_t FakeServerPort::putData(uint32_t block, uint32_t dataType,
                                 const tsdb::interval_vector& data, AsyncTsdbCallback& callback) {
    // Only a write without a series draws a new number; one that names its block keeps it and
    // leaves nextSeries alone.
    if (block == dbcache::kNoSeries) block = nextSeries++;
    puts.push_back({block, dataType, data});
    // The list holds plain pointers, so this reference keeps the callback alive until answerPuts()
    // gives it back.
    callback.incRefCount();
    pendingPuts.push_back(&callback);
    return block;
}

void FakeServerPort::answerPuts(const std::string& text) {
    // Moved out first, so that a write started from within error() joins the next batch and does
    // not change the list being walked.
    std::vector<AsyncTsdbCallback*> answered = std::move(pendingPuts);
    pendingPuts.clear();
    for (AsyncTsdbCallback* c : answered) {
        // With an empty text the callback is told nothing; its reference is merely released.
        if (!text.empty()) c->error(text);
        // True means the last reference has gone, and deleting the callback then falls to this
        // code.
        if (c->decRefCount()) delete c;
    }
}

void FakeServerPort::notifyAlarm(const queues::event& notice) {
    if (alarmGone) throw io::EEndOfStream(nullptr, "alrm");
    // Cloned because the notice belongs to the caller.
    alarmNotices.push_back(notice.clone());
}

// Never destroyed and not reset by openHandlerWorld(): recorded calls and switches such as silent
// carry over until a test clears them.
FakeServerPort& serverPort() {
    static auto* port = new FakeServerPort;
    return *port;
}

void openHandlerWorld() { openHandlerWorld(fixtureFactories()); }

void openHandlerWorld(std::span<const dbcache::ClassFactory> factories) {
    openFixtureDatabase();
    dropCachedHandlers();
    dbcache::clearClassSchemas();
    dbcache::initClassSchemas(factories);
    tqlengine::clearIdResolvers();
    tqlengine::registerIdResolver(&resolver());
    dbcache::setServerPort(&serverPort());
    try {
        // The database outlives the single test, so the root is stored only when the lookup by id
        // finds none; storing it each time would leave duplicates.
        mdb::uniqueLookup(0, dbcache::kRootId);
    } catch (const mdb::error_nomatch&) {
        Record(dbcache::kRootId, mdb::kNullNodeId, kDomainType).text(kName, "Root domain").store();
    }
}

FixtureTree::FixtureTree() {
    tqlengine::clearIdResolvers();
    tqlengine::registerIdResolver(this);
}

// Leaves the engine with no resolver at all; the one registered before the tree is not put back.
FixtureTree::~FixtureTree() { tqlengine::clearIdResolvers(); }

// The tree owns the handler, while the links between parent and child are plain pointers. The id
// must be new to the tree, since a second handler under it would replace and destroy the first.
FixtureHandler* FixtureTree::add(uint32_t tqlClass, NodeId id, FixtureHandler* parent) {
    auto h = std::make_unique<FixtureHandler>(tqlClass, id);
    FixtureHandler* raw = h.get();
    if (parent != nullptr) {
        raw->setParent(parent);
        parent->addChild(raw);
    }
    handlers_[id] = std::move(h);
    return raw;
}

// A count of 1 is the creator's own reference, so anything higher means one was not given back. An
// empty tree is balanced.
bool FixtureTree::balanced() const {
    for (const auto& [id, h] : handlers_)
        if (h->refCount() != 1) return false;
    return true;
}

tqlengine::TqlObjectHandlerRef FixtureTree::resolve(const tql::id_t& id) {
    // Only two-part ids can name a handler here; any other length counts as not found.
    if (id.size() != 2) return nullptr;
    auto it = handlers_.find(NodeId{id[0], id[1]});
    if (it == handlers_.end()) return nullptr;
    return tqlengine::TqlObjectHandlerRef::acquire(it->second.get());
}

}  // namespace dbtest
