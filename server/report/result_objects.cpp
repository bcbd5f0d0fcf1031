/*
 * Reads a stored report instance from the database, presents it as the report:: objects, and
 * prints such a report as plain text. The instance lists its top level; a folder queries its own
 * children when contents() or subfolders() is called, so the tree is loaded one level at a time.
 * Graphs and logs fetch their time series later still, through ResultSource::getData, in
 * addDatasetTo() and the first next(). The objects share one ResultSource by pointer, and it must
 * outlive them. The text printers at the end use just the report:: interfaces, so they work with
 * other implementations too.
 */
#include "server/report/result_objects.h"

#include <algorithm>
#include <cstdio>
#include <ctime>

#include "common/class_names.h"
#include "common/errors.h"
#include "queues/qdialog.h"
#include "render/grapher/series_records.h"
#include "render/kvml/kvml.h"

namespace reporter {

namespace {

// Property numbers as used in the select patterns and for lookups in the answers. A property that
// is read but not listed in the matching pattern below cannot be expected in the answer.
constexpr uint32_t kName = 51;
constexpr uint32_t kStartTime = 305;
constexpr uint32_t kDuration = 306;
constexpr uint32_t kGenerated = 325;
constexpr uint32_t kPlotMin = 326;
constexpr uint32_t kPlotMax = 327;
constexpr uint32_t kFolderType = 340;
constexpr uint32_t kOriginNode = 341;
constexpr uint32_t kWarnIfAbove = 510;
constexpr uint32_t kAlertIfAbove = 511;
constexpr uint32_t kWarnIfBelow = 515;
constexpr uint32_t kAlertIfBelow = 516;
constexpr uint32_t kComment = 524;
constexpr uint32_t kStateColors = 554;
constexpr uint32_t kText = 1700;
constexpr uint32_t kReportGenerator = 1906;
constexpr uint32_t kOrder = 2200;
constexpr uint32_t kUnit = 2300;
constexpr uint32_t kTsdbIndex = 2600;
constexpr uint32_t kTsdbIncident = 2601;
// First of 32 consecutive label properties, one per state: state 5 has its label in 2805, and the
// last is 2831.
constexpr uint32_t kStateLabel0 = 2800;
constexpr uint32_t kShowMinMax = 3002;
constexpr uint32_t kShowNoResponse = 3003;
constexpr uint32_t kTabularUptime = 3006;
constexpr uint32_t kPreferredUnit = 3010;
constexpr uint32_t kPreferredBinary = 3011;

// The folder type whose folders belong to the content of their parent:
// ServerReportFolder::contents() lists them, subfolders() leaves them out, and the text output
// gives them no indentation of their own.
constexpr uint32_t kGrouping = 4;
// The parent stays in the answer when it has none of the children.
constexpr int32_t kStepOptional = 4;

using Object = std::unique_ptr<tql::select_result_t>;
using Node = std::unique_ptr<tql::select_node_t>;

// Reads without a check for presence, so absent and null values are left to getProperty and
// getString. Optional properties go through findProperty and a null check instead.
std::string stringOf(const tql::select_result_t& o, uint32_t property) {
    std::string s;
    o.getProperty(property).getString(s);
    return s;
}

bool booleanOf(const tql::select_result_t& o, uint32_t property) {
    bool b = false;
    o.getProperty(property).getBoolean(b);
    return b;
}

int64_t dateOf(const tql::select_result_t& o, uint32_t property) {
    int64_t t = 0;
    o.getProperty(property).getDate(t);
    return t;
}

// The unsigned value of an optional property, or none.
bool unsignedOf(const tql::select_result_t& o, uint32_t property, uint32_t& out) {
    // An enum counts as unsigned too; a value of another type counts as none. On false, out is
    // left untouched, so callers that ignore the result set their default beforehand.
    const tql::property_t* p = o.findProperty(property);
    if (p == nullptr || p->is_null) return false;
    if (p->type() == tql::property_uint_t::code_) {
        out = static_cast<const tql::property_uint_t*>(p)->value;
        return true;
    }
    if (p->type() == tql::property_enum_t::code_) {
        out = static_cast<const tql::property_enum_t*>(p)->value;
        return true;
    }
    return false;
}

// The parent with its direct children of the given classes; the children
// in the answer's order, or none when the parent is gone.
std::vector<Object> children(const ResultSource& source, const tql::id_t& parent, Node pattern);

// Builds a pattern of one level: the parent, then one branch per wanted class with the properties
// to deliver. Grandchildren are not included and need a query of their own.
Node childrenPattern(uint32_t parentClass,
                     std::vector<std::pair<uint32_t, std::set<uint32_t>>> wanted) {
    Node pattern = tql::select_node_t::create(parentClass, kStepOptional);
    for (auto& [cls, properties] : wanted)
        pattern->addNext(tql::select_node_t::createWithProperties(cls, properties, 0));
    return pattern;
}

std::vector<Object> children(const ResultSource& source, const tql::id_t& parent,
                             uint32_t parentClass,
                             std::vector<std::pair<uint32_t, std::set<uint32_t>>> wanted) {
    return children(source, parent, childrenPattern(parentClass, std::move(wanted)));
}

std::vector<Object> children(const ResultSource& source, const tql::id_t& parent, Node pattern) {
    Object root = tqlutil::selectOne(parent, std::move(pattern), 0, *source.link);
    std::vector<Object> out;
    // No root means the parent is gone. A parent without children does come back, because its step
    // is optional, and also gives an empty list.
    if (!root) return out;
    // The children are moved out into pointers of their own, since the root and what is left in it
    // are destroyed on return.
    for (auto& child : root->children)
        if (child) out.push_back(std::make_unique<tql::select_result_t>(std::move(*child)));
    return out;
}

// A child without an unsigned order comes first.
void sortByOrder(std::vector<Object>& list) {
    // The key once per child: without an order it sorts first.
    std::vector<std::pair<int64_t, Object>> keyed;
    // Orders 5, none and 2 get the keys 5, -1 and 2 and come out as none, 2, 5. The key is 64 bits
    // wide so that -1 stays below every 32-bit unsigned order, 0 included.
    keyed.reserve(list.size());
    for (Object& o : list) {
        uint32_t order = 0;
        const bool has = unsignedOf(*o, kOrder, order);
        keyed.emplace_back(has ? int64_t{order} : -1, std::move(o));
    }
    // Only the keys are compared, so children with equal orders have no defined sequence among
    // themselves.
    std::sort(keyed.begin(), keyed.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    // Every slot of the list was emptied by the move above and is filled again here; the length
    // does not change.
    for (size_t i = 0; i < keyed.size(); ++i) list[i] = std::move(keyed[i].second);
}

// Changes ASCII letters only. Other bytes, such as those of UTF-8 sequences, stay as they are, and
// the locale has no influence.
std::string lowered(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

// Takes the value directly when it is a string and treats all else as empty, so a folder with a
// missing name can still be compared in sortByKind.
std::string nameOrEmpty(const tql::select_result_t& o) {
    const tql::property_t* p = o.findProperty(kName);
    if (p == nullptr || p->is_null || p->type() != tql::property_string_t::code_) return {};
    return static_cast<const tql::property_string_t*>(p)->value;
}

// Sorts by kind, then by name without regard to case. Kind 2 "Aaa", kind 1 "beta" and kind 1
// "Alpha" come out as Alpha, beta, Aaa. A missing kind counts as 0 and sorts first.
void sortByKind(std::vector<Object>& list) {
    std::sort(list.begin(), list.end(), [](const Object& a, const Object& b) {
        uint32_t ka = 0, kb = 0;
        unsignedOf(*a, kFolderType, ka);
        unsignedOf(*b, kFolderType, kb);
        if (ka != kb) return ka < kb;
        const std::string na = nameOrEmpty(*a), nb = nameOrEmpty(*b);
        const std::string la = lowered(na), lb = lowered(nb);
        if (la != lb) return la < lb;
        // Names that differ in case alone are decided by their bytes, which puts "Web" before
        // "web" and keeps the sequence the same from run to run.
        return na < nb;
    });
}

// Shared by the queries for top-level folders, nested content and subfolders. The type is needed
// to tell groupings apart and for sortByKind, the order for sortByOrder.
const std::set<uint32_t> kFolderProperties{kFolderType, kName, kComment, kOrder};

// Everything ServerReportGraph looks up in its object has to be listed here, because the graph
// does not query its properties again. A new property read there needs an entry here.
std::set<uint32_t> graphProperties() {
    std::set<uint32_t> s{
        kOrder,     kName,         kUnit,           kPreferredUnit, kPreferredBinary, kStateColors,
        kTsdbIndex, kAlertIfAbove, kAlertIfBelow,   kWarnIfAbove,   kWarnIfBelow,     kPlotMin,
        kPlotMax,   kShowMinMax,   kShowNoResponse, kTabularUptime, kComment};
    // The same bound of 32 limits the loop over the state colours in addDatasetTo; the two must
    // change together.
    for (uint32_t i = 0; i < 32; ++i) s.insert(kStateLabel0 + i);
    return s;
}

}  // namespace

// The answer holds subfolders of every type; contents() drops those that are not groupings. A
// property newly read by a row, graph or log class must be added to its branch here.
std::unique_ptr<tql::select_node_t> folderContentsPattern() {
    return childrenPattern(
        classid::ReportResultFolder,
        {{classid::ReportResultRow, {kOrder, kName, kText, kComment, kOriginNode}},
         {classid::ReportResultFolder, kFolderProperties},
         {classid::ReportResultGraph, graphProperties()},
         {classid::ReportResultLog, {kOrder, kName, kTsdbIncident, kComment}}});
}

// Keeps the address of the link, so the link must live as long as the source and the objects made
// from it. The data request itself goes through the queue dialogue and does not use the link.
ResultSource queueSource(tqlutil::dbms_link& link) {
    ResultSource s;
    s.link = &link;
    s.getData = [](const dbms::TSDB_Get_Data_Data& r) {
        return queues::qdialog<queues::TSDB_GET_DATA>(r);
    };
    return s;
}

ServerReportInstance::ServerReportInstance(const ResultSource& source, const tql::id_t& id)
    : source_(&source), id_(id) {
    Object o = tqlutil::getObject(id, classid::ReportInstance, *source.link);
    // A constructed object therefore always stands for an instance that was found; callers get an
    // exception rather than an empty report.
    if (!o) throw errors::tql(2, "No ReportInstance " + tql::id_t::toString(id));
    name_ = stringOf(*o, kName);
    startTime_ = dateOf(*o, kStartTime);
    duration_ = dateOf(*o, kDuration);
    // An instance without a generation time leaves generated_ at its initial value.
    const tql::property_t* g = o->findProperty(kGenerated);
    if (g != nullptr && !g->is_null) g->getDate(generated_);
}

std::string ServerReportInstance::generatedByText() const {
    std::unique_ptr<tql::property_t> p =
        tqlutil::getProperty(id_, classid::ClusterInfo, kReportGenerator, *source_->link);
    std::string s;
    p->getString(s);
    return s;
}

std::string ServerReportInstance::generatedBy() const {
    return kvml::escapeHtmlLines(generatedByText());
}

// Folders and texts are sorted together, so a text can stand between two folders. Folders of every
// type are listed at this level, unlike in ServerReportFolder::contents(), where only groupings
// are.
void ServerReportInstance::contents(
    std::vector<std::unique_ptr<report::ReportFolderContent>>& items) {
    items.clear();
    std::vector<Object> list = children(*source_, id_, classid::ReportInstance,
                                        {{classid::ReportResultFolder, kFolderProperties},
                                         {classid::ReportText, {kOrder, kComment}}});
    sortByOrder(list);
    for (Object& o : list) {
        if (o->class_ == classid::ReportResultFolder)
            items.push_back(std::make_unique<ServerReportFolder>(*source_, std::move(o)));
        else if (o->class_ == classid::ReportText)
            items.push_back(std::make_unique<ServerReportText>(*source_, std::move(o)));
    }
}

std::string ServerContent::commentText() const {
    const tql::property_t* p = object_->findProperty(kComment);
    if (p == nullptr || p->is_null) return {};
    std::string s;
    p->getString(s);
    return s;
}

std::string ServerReportRow::name() const { return stringOf(*object_, kName); }
std::string ServerReportRow::text() const { return stringOf(*object_, kText); }
// title() and value() pass through escapeHtmlLines for HTML output, while name() and text() give
// the stored strings, which the text printer uses.
std::string ServerReportRow::title() const { return kvml::escapeHtmlLines(name()); }
std::string ServerReportRow::value() const { return kvml::escapeHtmlLines(text()); }

std::string ServerReportRow::anchorLink() const {
    const tql::property_t* p = object_->findProperty(kOriginNode);
    // A row without an origin node gives an empty string, which tells the caller that there is
    // nothing to link to.
    if (p == nullptr || p->is_null) return {};
    tql::object_ref_t ref;
    p->getObject(ref);
    return tql::id_t::toString(ref.id);
}

// The copy owns its own result object but shares the source, so it too depends on the source
// staying alive.
std::unique_ptr<report::ReportGraph> ServerReportGraph::clone() const {
    return std::make_unique<ServerReportGraph>(*source_,
                                               std::make_unique<tql::select_result_t>(*object_));
}

// Given as stored, without the escaping that the row's title() applies.
std::string ServerReportGraph::title() const { return stringOf(*object_, kName); }
std::string ServerReportGraph::idText() const { return tql::id_t::toString(object_->id); }
bool ServerReportGraph::showMinMax() const { return booleanOf(*object_, kShowMinMax); }
bool ServerReportGraph::showNoResponse() const { return booleanOf(*object_, kShowNoResponse); }
bool ServerReportGraph::tabularUptime() const { return booleanOf(*object_, kTabularUptime); }

namespace {

units::Unit unitOf(const tql::select_result_t& o, uint32_t property) {
    const tql::property_t* p = o.findProperty(property);
    // Without a stored unit the result is a default-constructed Unit, so callers need no case of
    // their own for it.
    if (p == nullptr || p->is_null) return units::Unit();
    tql::blob_t blob;
    p->getBlob(blob);
    return units::Unit::fromBlob(std::string(blob.begin(), blob.end()));
}

// The store delivers intervals in time order without overlaps; a stored
// series that breaks this fails its graph with the message the series
// code would stop on, instead of ending the program.
template <typename Record>
void checkOrder(const std::vector<Record>& records) {
    // Neighbours may touch or leave a gap but not overlap. 0 to 300 followed by 300 to 600 has gap
    // 0 and passes; 0 to 300 followed by 200 to 500 has gap -100 and throws with "300, -100, 300",
    // the two lengths around the gap.
    for (std::size_t i = 0; i < records.size(); ++i) {
        const Record& r = records[i];
        if (r.start > r.end) throw error::EFatal("Got negative time interval in findContiguous");
        // The last record has no successor; its own interval has been checked by then, and going
        // on would read past the end.
        if (i + 1 == records.size()) break;
        const Record& n = records[i + 1];
        // Widened before subtracting, because some record types hold 32-bit times whose difference
        // could overflow.
        const int64_t gap = int64_t{n.start} - int64_t{r.end};
        if (gap < 0)
            throw error::EFatal("Overlap between two records in findContiguous: " +
                                std::to_string(int64_t{r.end} - r.start) + ", " +
                                std::to_string(gap) + ", " +
                                std::to_string(int64_t{n.end} - n.start));
    }
}

const tsdb::data_interval_continuous_t& continuousOf(const tsdb::interval_ptr& i,
                                                     const char* failure) {
    // A null pointer in the data fails here as well, since dynamic_cast passes null through. The
    // reference returned points into the caller's interval, which must outlive it.
    auto* c = dynamic_cast<const tsdb::data_interval_continuous_t*>(i.get());
    if (c == nullptr) throw error::EFatal(failure);
    return *c;
}

// Narrows the times to 32 bits; toContinuousRecords64 keeps them whole. Both fill the record by
// position, so the sequence max, avg, min must match the record's declaration.
std::vector<grapher::ContinuousRecord> toContinuousRecords(const tsdb::interval_vector& data) {
    std::vector<grapher::ContinuousRecord> out;
    for (const auto& i : data) {
        const auto& c = continuousOf(i, "Tried to cast to continous. Error.");
        out.push_back({static_cast<int32_t>(c.start), static_cast<int32_t>(c.end), c.max, c.avg,
                       c.min, static_cast<int32_t>(c.ngood), static_cast<int32_t>(c.nbad)});
    }
    return out;
}

// Serves uptime data and also data type 6, so its error text speaks of uptime in both cases.
std::vector<grapher::ContinuousRecord64> toContinuousRecords64(const tsdb::interval_vector& data) {
    std::vector<grapher::ContinuousRecord64> out;
    for (const auto& i : data) {
        const auto& c = continuousOf(i, "Tried to cast to uptime. Error.");
        out.push_back({c.start, c.end, c.max, c.avg, c.min, static_cast<int32_t>(c.ngood),
                       static_cast<int32_t>(c.nbad)});
    }
    return out;
}

std::vector<grapher::EnumRecord> toEnumRecords(const tsdb::interval_vector& data) {
    std::vector<grapher::EnumRecord> out;
    for (const auto& i : data) {
        auto* e = dynamic_cast<const tsdb::data_interval_enum_t*>(i.get());
        if (e == nullptr) throw error::EFatal("Tried to cast to enum. Error.");
        out.push_back({e->start, e->end, e->mask, e->ngood, e->nbad});
    }
    return out;
}

}  // namespace

units::Unit ServerReportGraph::getUnit() const { return unitOf(*object_, kUnit); }

// The preferred unit replaces the stored one as a whole. The binary flag is applied last and so
// overrides whichever unit was chosen; when it is absent, that unit's own setting stays.
units::Unit ServerReportGraph::getDisplayUnit() const {
    units::Unit unit = getUnit();
    const tql::property_t* preferred = object_->findProperty(kPreferredUnit);
    if (preferred != nullptr && !preferred->is_null) unit = unitOf(*object_, kPreferredUnit);
    const tql::property_t* binary = object_->findProperty(kPreferredBinary);
    if (binary != nullptr && !binary->is_null) {
        bool b = false;
        binary->getBoolean(b);
        unit.setBinary(b);
    }
    return unit;
}

void ServerReportGraph::readThresholds(grapher::DataSeries& series) const {
    // An absent, null or non-numeric property leaves the field as DataSeries initialised it, so an
    // unset limit is not mistaken for a limit of 0.
    auto read = [&](uint32_t property, double& field) {
        const tql::property_t* p = object_->findProperty(property);
        if (p == nullptr || p->is_null) return;
        if (p->type() != tql::property_real_t::code_ && p->type() != tql::property_int_t::code_ &&
            p->type() != tql::property_uint_t::code_)
            return;
        p->getScalar(field);
    };
    read(kWarnIfBelow, series.warnIfBelow);
    read(kWarnIfAbove, series.warnIfAbove);
    read(kAlertIfBelow, series.alertIfBelow);
    read(kAlertIfAbove, series.alertIfAbove);
    read(kPlotMin, series.plotMin);
    read(kPlotMax, series.plotMax);
}

// Fetches the series and adds it to the graph in the form its data type calls for. A failed
// request, unordered records or an unknown type end in an exception, and each is found before
// anything is added to a chart.
void ServerReportGraph::addDatasetTo(grapher::Graph& graph) {
    dbms::TSDB_Get_Data_Data r;
    r.id = object_->id;
    r.index_property = kTsdbIndex;
    r.flags = 0;
    r.raw = true;
    r.start = 0;
    r.end = 2147483647;
    r.count = 200;
    r.offset = 0;
    dbms::Return_TSDB_Get_Data_Data reply = source_->getData(r);
    tql::throwIfError(reply.status, reply.details);
    const units::Unit unit = getUnit();
    const units::Unit display = getDisplayUnit();
    graph.showMinMax = showMinMax();
    graph.showPktLoss = showNoResponse();
    switch (reply.data_type) {
        // For uptime only the start and end of each interval count; the measured values, units and
        // thresholds are not used.
        case 2: {
            std::vector<grapher::UptimeInterval> spans;
            for (const auto& rec : toContinuousRecords64(reply.data))
                spans.emplace_back(rec.start, rec.end);
            graph.addUptimeSeries(spans, "");
            return;
        }
        case 3: {
            const std::vector<grapher::EnumRecord> records = toEnumRecords(reply.data);
            grapher::EnumDataSeries main, secondary;
            const tql::property_t* colours = object_->findProperty(kStateColors);
            std::string text;
            if (colours != nullptr && !colours->is_null &&
                colours->type() == tql::property_string_t::code_)
                text = static_cast<const tql::property_string_t*>(colours)->value;
            // One character per state, at the position of the state number. "gy-r" gives state 0
            // severity 0, state 1 severity 1 and state 3 severity 2; state 2 gets neither severity
            // nor name, because the dash is skipped. Characters after the 32nd are ignored.
            for (size_t i = 0; i < text.size() && i < 32; ++i) {
                int colour = -1;
                if (text[i] == 'r') colour = 2;
                if (text[i] == 'y') colour = 1;
                if (text[i] == 'g') colour = 0;
                if (colour < 0) continue;
                const int state = static_cast<int>(i);
                main.stateSeverity[state] = colour;
                const tql::property_t* label =
                    object_->findProperty(kStateLabel0 + static_cast<uint32_t>(i));
                // A coloured state without a label keeps its severity and simply has no name
                // entry.
                if (label != nullptr && !label->is_null &&
                    label->type() == tql::property_string_t::code_) {
                    main.stateNames[state] =
                        static_cast<const tql::property_string_t*>(label)->value;
                    secondary.stateNames[state] = main.stateNames[state];
                }
            }
            // Must come before findContiguous, which would stop on the same disorder in a way the
            // caller could not handle.
            checkOrder(records);
            grapher::findContiguous(main, records);
            graph.addEnumChart().push_back(grapher::EnumSeries{main, secondary, ""});
            return;
        }
        case 5:
        case 6: {
            grapher::DataSeries main, secondary;
            main.unit = unit;
            secondary.unit = unit;
            // The two types differ in the width of their times alone; from the thresholds on they
            // are treated alike.
            if (reply.data_type == 5) {
                const auto records = toContinuousRecords(reply.data);
                checkOrder(records);
                grapher::findContiguous(main, records);
            } else {
                const auto records = toContinuousRecords64(reply.data);
                checkOrder(records);
                grapher::findContiguous(main, records);
            }
            // Read before the conversion, so that convertToUnit receives the series complete with
            // its limits and plot range, still in the stored unit.
            readThresholds(main);
            grapher::convertToUnit(main, display);
            graph.addContinuousGroup().push_back(grapher::ContinuousSeries{main, secondary, ""});
            return;
        }
        default:
            throw error::EFatal("Got unknown dataset type " + std::to_string(reply.data_type) +
                                " in generate_check_image");
    }
}

std::string ServerReportLog::title() const { return stringOf(*object_, kName); }

// The first call loads the log and stands on record 0; later calls step on by one. With two
// incident records the calls give true, true, false, and at_ then stays at the end.
bool ServerReportLog::next() {
    if (!loaded_) {
        dbms::TSDB_Get_Data_Data r;
        r.id = object_->id;
        r.index_property = kTsdbIncident;
        r.flags = 0;
        r.raw = false;
        r.start = 0;
        r.end = 2147483647;
        r.count = 2147483647;
        r.offset = 0;
        dbms::Return_TSDB_Get_Data_Data reply = source_->getData(r);
        // Throws before loaded_ is set, so after a failed request the next call asks again.
        tql::throwIfError(reply.status, reply.details);
        records_ = std::move(reply.data);
        loaded_ = true;
        at_ = 0;
    } else if (at_ < records_.size()) {
        ++at_;
    }
    // This test makes the unchecked cast in current() valid. A null record or one of another kind
    // gives false too, which ends a loop over next() there.
    return at_ < records_.size() && records_[at_] &&
           records_[at_]->kind() == tsdb::data_interval_incident_t::kind_;
}

// May be called only after next() has returned true; neither the index nor the type is checked
// here. The same holds for the accessors below.
const tsdb::data_interval_incident_t& ServerReportLog::current() const {
    return static_cast<const tsdb::data_interval_incident_t&>(*records_[at_]);
}

int ServerReportLog::severity() const { return static_cast<int>(current().sev); }
int64_t ServerReportLog::entryTime() const { return current().itime; }
std::string ServerReportLog::message() const { return current().msg; }
std::string ServerReportLog::entryText() const { return kvml::escapeHtmlLines(current().msg); }

int ServerReportFolder::folderKind() const {
    uint32_t k = 0;
    // A folder without a type gives 0, which the text output labels as none.
    unsignedOf(*object_, kFolderType, k);
    return static_cast<int>(k);
}

std::string ServerReportFolder::title() const { return stringOf(*object_, kName); }
std::string ServerReportFolder::anchor() const { return tql::id_t::toString(object_->id); }

void ServerReportFolder::contents(
    std::vector<std::unique_ptr<report::ReportFolderContent>>& items) {
    items.clear();
    std::vector<Object> list = children(*source_, object_->id, folderContentsPattern());
    sortByOrder(list);
    for (Object& o : list) {
        switch (o->class_) {
            case classid::ReportResultRow:
                items.push_back(std::make_unique<ServerReportRow>(*source_, std::move(o)));
                break;
            case classid::ReportResultGraph:
                items.push_back(std::make_unique<ServerReportGraph>(*source_, std::move(o)));
                break;
            case classid::ReportResultLog:
                items.push_back(std::make_unique<ServerReportLog>(*source_, std::move(o)));
                break;
            // Of the subfolders only groupings belong here. The other types come from
            // subfolders(), so no folder is listed twice.
            case classid::ReportResultFolder: {
                uint32_t kind = 0;
                if (unsignedOf(*o, kFolderType, kind) && kind == kGrouping)
                    items.push_back(std::make_unique<ServerReportFolder>(*source_, std::move(o)));
                break;
            }
            default:
                break;
        }
    }
}

void ServerReportFolder::subfolders(std::vector<std::unique_ptr<report::ReportFolder>>& folders) {
    folders.clear();
    std::vector<Object> list = children(*source_, object_->id, classid::ReportResultFolder,
                                        {{classid::ReportResultFolder, kFolderProperties}});
    // A folder without a kind is never listed.
    std::erase_if(list, [](const Object& o) {
        uint32_t kind = 0;
        return !unsignedOf(*o, kFolderType, kind) || kind == kGrouping;
    });
    // Subfolders go by kind and name; their order property plays no part, unlike in contents().
    sortByKind(list);
    for (Object& o : list)
        folders.push_back(std::make_unique<ServerReportFolder>(*source_, std::move(o)));
}

namespace {

constexpr char kEol[] = "\r\n";

// Two blanks per level, so level 3 gives six. The level must not be negative, as it is turned into
// an unsigned length.
std::string indentOf(int level) { return std::string(static_cast<size_t>(2 * level), ' '); }

std::string incidentTime(int64_t t, const TimeZone& zone) {
    std::tm tm{};
    localtime_tz(zone, tm, t);
    char text[64];
    // Day first, then month. The tm fields count months from 0 and years from 1900: day 5, month
    // 0, year 124 at 7:08:09 prints as 05/01/2024 07:08:09.
    std::snprintf(text, sizeof text, "%02i/%02i/%04i %02i:%02i:%02i", tm.tm_mday, tm.tm_mon + 1,
                  tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
    return text;
}

void printText(report::ReportText& text, int level, std::ostream& out) {
    const std::string source = text.comment();
    out << indentOf(level);
    std::string plain;
    try {
        // Converted into a string first and written afterwards, so a parse error leaves no
        // half-written text in the output. The error is printed with the source in place of the
        // text, and the report goes on.
        kvml::toText(plain, source);
        out << plain;
    } catch (const error::EParseError& e) {
        out << "Parse error: " << e.message() << " in \"" << source << "\"";
    }
}

void printLog(report::ReportLog& log, int level, std::ostream& out, const TimeZone& zone) {
    const std::string indent = indentOf(level);
    out << indent << "Log: " << log.title() << kEol;
    while (log.next()) {
        // The labels are padded to seven characters each, so that the times after them line up.
        switch (log.severity()) {
            case 1:
                out << indent << "   OK: ";
                break;
            case 2:
                out << indent << " Warn: ";
                break;
            case 4:
                out << indent << "Alert: ";
                break;
            default:
                break;
        }
        out << incidentTime(log.entryTime(), zone) << ": " << log.message() << kEol;
    }
    out << indent << log.comment() << kEol;
}

const char* kindLabel(int kind) {
    switch (kind) {
        case 0:
            return "<none>: ";
        case 1:
            return "Node: ";
        case 2:
            return "Domain: ";
        // Groupings (4) end up here and print their title alone.
        default:
            return "";
    }
}

}  // namespace

void printFolderText(report::ReportFolder& folder, int level, std::ostream& out,
                     const TimeZone& zone) {
    out << indentOf(level) << kindLabel(folder.folderKind()) << folder.title() << kEol;
    // The content of a grouping stays at the level of its title, other folders indent theirs. A
    // domain at level 0 has its rows at two blanks; a grouping inside it has both title and rows
    // at two blanks.
    if (folder.folderKind() != static_cast<int>(kGrouping)) ++level;
    const std::string indent = indentOf(level);
    out << indent << folder.comment() << kEol;

    std::vector<std::unique_ptr<report::ReportFolderContent>> items;
    folder.contents(items);
    for (auto& item : items) {
        if (auto* row = dynamic_cast<report::ReportRow*>(item.get())) {
            const std::string name = row->name();
            out << indent;
            if (!name.empty()) out << name << ": ";
            out << row->text() << kEol << indent << row->comment() << kEol;
        } else if (auto* graph = dynamic_cast<report::ReportGraph*>(item.get())) {
            out << indent << "Graph: " << graph->title() << kEol << indent << graph->comment()
                << kEol;
        } else if (auto* log = dynamic_cast<report::ReportLog*>(item.get())) {
            printLog(*log, level, out, zone);
        } else if (auto* sub = dynamic_cast<report::ReportFolder*>(item.get())) {
            printFolderText(*sub, level, out, zone);
        }
        // Releases the item as soon as it is printed, so the loaded records of a long log are not
        // held until the whole folder is done.
        item.reset();
    }
    // Queried only after the content has been printed and released. The recursion continues with
    // the level already raised above, so subfolders line up with the rows.
    std::vector<std::unique_ptr<report::ReportFolder>> subs;
    folder.subfolders(subs);
    for (auto& sub : subs) {
        printFolderText(*sub, level, out, zone);
        sub.reset();
    }
}

// Prints the top-level items in the sequence contents() gives, starting at level 0. The instance's
// own name and times are not written, so a caller who wants a heading prints it first.
void printReportText(report::ReportInstance& report, std::ostream& out, const TimeZone& zone) {
    std::vector<std::unique_ptr<report::ReportFolderContent>> items;
    report.contents(items);
    for (auto& item : items) {
        if (auto* folder = dynamic_cast<report::ReportFolder*>(item.get()))
            printFolderText(*folder, 0, out, zone);
        else if (auto* text = dynamic_cast<report::ReportText*>(item.get()))
            printText(*text, 0, out);
        else
            out << "Unknown ReportInstanceContent";
        item.reset();
    }
}

}  // namespace reporter
