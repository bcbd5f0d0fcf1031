// The writers of a report's result tree: one operation per result class,
// each one synchronous object creation in the object database below its
// parent. Siblings are displayed in creation order, which every writer
// records in `order` from one counter of the process.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "common/identifiers.h"
#include "common/property.h"
#include "common/select_tree.h"
#include "queues/tqlutil.h"

namespace reporter {

// Kinds of a result folder (`folderType`).
enum result_folder_type : uint32_t {
    NRT_None = 0,
    NRT_Node = 1,
    NRT_Domain = 2,
    NRT_Check = 3,
    NRT_Grouping = 4,
};

constexpr uint32_t kResultFolderTypeEnum = 0x10015;

// The next `order` value: 1 for the first creation of the process, never
// reset, so the orders of a later report continue those of an earlier one.
uint32_t takeOrder();

// A null origin stores no `originNode` at all.
tql::id_t createResultFolder(tqlutil::dbms_link& link, const tql::id_t& parent,
                             result_folder_type type, const std::string& name,
                             const tql::id_t& origin);
tql::id_t createResultRow(tqlutil::dbms_link& link, const tql::id_t& parent,
                          const std::string& name, const std::string& text,
                          const tql::id_t& origin);
tql::id_t createResultLog(tqlutil::dbms_link& link, const tql::id_t& parent,
                          const std::string& name);
tql::id_t createReportText(tqlutil::dbms_link& link, const tql::id_t& parent,
                           const std::string& text);

// What one stored graph shows. A negative or NaN threshold or plot bound is
// not stored; nor is a warning threshold that lies beyond its alert
// threshold.
struct GraphSettings {
    std::string name;
    // Not empty for an enumerated check: the graph then carries the state
    // colours and the check's state labels instead of units.
    std::string stateColors;
    tql::blob_t unit;
    std::optional<tql::blob_t> preferredUnit;
    std::optional<bool> preferredBinary;
    int32_t dataType = 0;
    double alertIfAbove = -1;
    double warnIfAbove = -1;
    double alertIfBelow = -1;
    double warnIfBelow = -1;
    double plotMin = -1;
    double plotMax = -1;
    bool showMinMax = false;
    bool showNoResponse = false;
    bool tabular = false;
};

// `check` supplies the state labels of an enumerated check.
tql::id_t createResultGraph(tqlutil::dbms_link& link, const tql::id_t& parent,
                            const GraphSettings& graph, const tql::select_result_t& check);

// A row labelled `label` with the text of the object's property, or nothing
// when the property is absent or null.
void addPropertyRow(tqlutil::dbms_link& link, const tql::id_t& folder, const std::string& label,
                    const tql::select_result_t& object, uint32_t property, const tql::id_t& origin);

// The string value of a property; absent, null or not a string is
// errors::tql code 9 "Type mismatch for decoding to string: <name>".
std::string propertyString(const tql::select_result_t& object, uint32_t property);

}  // namespace reporter
