// The words of audit lines by class, operation and outcome, and the
// object whose log gets each line.
#include "server/database/dbms/audit_events.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>

#include "common/class_names.h"

namespace {

struct AuditCase {
    const char* label;
    int32_t operation;
    dbms::AuditObject object;
    int32_t result;
    const char* comment;
    std::optional<std::string> line;
    uint32_t target;
};

dbms::AuditObject of(uint32_t classNumber) {
    dbms::AuditObject o;
    o.classNumber = classNumber;
    return o;
}
dbms::AuditObject check(const char* label, uint32_t checkType = 0) {
    dbms::AuditObject o = of(classid::Check);
    o.label = label;
    o.checkType = checkType;
    return o;
}
// A view entry: its label, whether its entry refers to an object, and the
// label of the object when that resolves.
dbms::AuditObject entry(std::optional<std::string> label, bool refers, bool resolves,
                        std::optional<std::string> shown = std::nullopt) {
    dbms::AuditObject o = of(classid::ViewEntry);
    o.label = std::move(label);
    o.entryRefers = refers;
    o.entryResolves = resolves;
    o.entryLabel = std::move(shown);
    return o;
}
dbms::AuditObject numbered(uint32_t classNumber, uint32_t order) {
    dbms::AuditObject o = of(classNumber);
    o.order = order;
    return o;
}

class AuditLines : public ::testing::TestWithParam<AuditCase> {};

TEST_P(AuditLines, AreBuiltFromTheirWords) {
    const AuditCase& c = GetParam();
    EXPECT_EQ(dbms::auditLine("alice", c.operation, c.object, c.result, c.comment), c.line);
    EXPECT_EQ(dbms::auditTargetClass(c.object.classNumber), c.target);
}

using std::nullopt;

INSTANTIATE_TEST_SUITE_P(
    Cases, AuditLines,
    ::testing::Values(
        AuditCase{"NodeUpdateWithComment", 1, of(classid::Node), 0, "maintenance",
                  "alice tried updating node configuration, access granted\nmaintenance",
                  classid::Node},
        AuditCase{"NodeDelete", 2, of(classid::Node), 1, "",
                  "alice tried deleting entire node, access denied", classid::Node},
        AuditCase{"NodeCreateIsNotLogged", 0, of(classid::Node), 0, "", nullopt, classid::Node},
        AuditCase{"CheckDelete", 2, check("Disk C:"), 1, "",
                  "alice tried deleting Disk C:, access denied", classid::Node},
        AuditCase{"ActionCheckIsAlwaysExecuting", 4, check("Disk C:", 8), 1, "",
                  "alice tried executing Disk C:, access denied", classid::Node},
        AuditCase{"CheckWithoutLabel", 3, of(classid::Check), 0, "",
                  "alice tried acknowledging unknown check, access granted", classid::Node},
        AuditCase{"CheckScoreReset", 4, check("ping"), 0, "",
                  "alice tried resetting score for ping, access granted", classid::Node},
        AuditCase{"ViewCreate", 0, of(classid::View), 0, "",
                  "alice tried creating view box, access granted", classid::View},
        AuditCase{"ViewUpdate", 1, of(classid::View), 2, "",
                  "alice tried updating view configuration", classid::View},
        AuditCase{"ViewBoxWithLabel", 2, entry("Core", false, false), 0, "",
                  "alice tried deleting view box \"Core\", access granted", classid::View},
        AuditCase{"ViewBoxOfAGoneObject", 1, entry("", true, false), 0, "",
                  "alice tried updating empty view box, access granted", classid::View},
        AuditCase{"ViewBoxContaining", 1, entry(std::nullopt, true, true, "router"), 0, "",
                  "alice tried updating view box containing \"router\", access granted",
                  classid::View},
        AuditCase{"ViewBoxOfAnUnlabelledObject", 1, entry(std::nullopt, true, true), 0, "",
                  "alice tried updating view box, access granted", classid::View},
        AuditCase{"ViewBoxCreateIsNotLogged", 0, of(classid::ViewEntry), 0, "", nullopt,
                  classid::View},
        AuditCase{"ReportUpdate", 1, of(classid::Report), 0, "",
                  "alice tried updating report configuration, access granted", classid::Report},
        AuditCase{"ReportDeleteIsNotLogged", 2, of(classid::Report), 0, "", nullopt,
                  classid::Report},
        AuditCase{"ReportInstanceHasNoWords", 1, of(classid::ReportInstance), 0, "",
                  "alice tried updating , access granted", classid::Report},
        AuditCase{"ReportSelection", 1, of(classid::ReportCheckSelection), 1, "",
                  "alice tried updating report selection, access denied", classid::Report},
        AuditCase{"ResultRowOfANumberedInstance", 1, numbered(classid::ReportResultRow, 3), 0, "",
                  "alice tried updating comments for report number 3, access granted",
                  classid::Report},
        AuditCase{"ResultFolderOfAnUnnumberedInstance", 1, of(classid::ReportResultFolder), 0, "",
                  "alice tried updating comments for report, access granted", classid::Report},
        AuditCase{"UnknownOperationAndResult", 9, of(classid::Node), 2, "",
                  "alice triedentire node", classid::Node},
        AuditCase{"OtherClassesAreNotLogged", 1, of(classid::User), 0, "", nullopt, 0u}),
    [](const auto& info) { return std::string(info.param.label); });

}  // namespace
