// The explanations of SNMP results read from stored MIB objects: a MIB
// module with its objects of each kind of value and the enumeration
// values of an enumerated one, checks reading them, and the result and
// explanation texts each result gets, also after the MIB object changed.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>

#include "common/class_names.h"
#include "server/database/dbcache/check_explanations.h"
#include "server/database/dbcache/id_resolver.h"
#include "tests/param_names.h"
#include "tests/server/database/schemas/snmp_fixture.h"
#include "tests/server/database/schemas/stand_in_check.h"
#include "tests/server/database/schemas/world.h"

namespace schematest {
namespace {

// The ids of a MibTypeEnum's number and of its text, the same two that storeMib writes; a
// different number here would create a value the explanation does not find.
constexpr uint32_t kValue = 2000;
constexpr uint32_t kText = 1700;

struct ExplanationCase {
    const char* label;
    const char* mibObject;  // null: the check names none
    // Enumerated objects are read from the mask, where bit n stands for value n; the numeric ones
    // are read from the value. The status picks the explanation of numeric results.
    dbcache::SnmpCheckResult result;
    // Bit n marks value n, as in the result's mask. An empty optional leaves the property out of
    // the stored check, which is not the same as storing 0.
    std::optional<uint32_t> warnBitmap;
    std::optional<uint32_t> alertBitmap;
    const char* resultText;
    const char* explanation;
};

class SnmpExplanations : public ::testing::TestWithParam<ExplanationCase> {};

TEST_P(SnmpExplanations, ReadTheMibObjectOfTheCheck) {
    const ExplanationCase& c = GetParam();
    // This first check only opens the world and leads to its domain. The check under test is the
    // second one, stored once the ids of the MIB objects are known.
    NodeId check = openStandInCheck();
    NodeId domain = objectOf(handlerOf(check)).parentId();
    std::map<std::string, NodeId> mib = storeMib(domain);
    StandInCheck config{.warnBitmap = c.warnBitmap, .alertBitmap = c.alertBitmap};
    // A name that storeMib does not create throws here, so a misspelt case fails instead of
    // passing for a check without a MIB object.
    if (c.mibObject != nullptr) config.mibObject = mib.at(c.mibObject);
    NodeId reader = storeStandInCheck(domain, config);
    const dbcache::Explanation texts = dbcache::explainSnmpResult(*handlerOf(reader), &c.result);
    EXPECT_EQ(texts.result, c.resultText);
    EXPECT_EQ(texts.explanation, c.explanation);
}

// Builds a result with a fixed time, since the cases differ only in mask, value and status.
dbcache::SnmpCheckResult result(uint32_t mask, double value, int32_t status) {
    return {.mask = mask, .value = value, .status = status, .time = 100};
}

// The numeric texts follow from type and unit: 2048 of the counter's "B" become 2.00 KiB/s, 1e8
// b/s divided by 1024 twice is 95.4 Mib/s, and 90061 s is 86400 + 3600 + 60 + 1, shown without the
// last second. For the masks, 0x0A holds bits 1 and 3 and the lower one gives "up". A value in
// both bitmaps reads as an alert, and 7 has no name because ifOperStatus names only 1 to 3 here.
INSTANTIATE_TEST_SUITE_P(
    Snmp, SnmpExplanations,
    ::testing::Values(
        ExplanationCase{
            "rate", "ifInOctets", result(0, 2048, 2), {}, {}, "2.00 KiB/s", "The rate is too high"},
        ExplanationCase{
            "reading", "ifSpeed", result(0, 1e8, 0), {}, {}, "95.4 Mib/s", "The reading is fine"},
        ExplanationCase{"uptime",
                        "sysUpTime",
                        result(0, 90061, 4),
                        {},
                        {},
                        "1 days, 1h 1m",
                        "The uptime is way too high"},
        ExplanationCase{
            "named value", "ifOperStatus", result(1u << 1, 0, 0), {}, {}, "up", "State is fine"},
        ExplanationCase{"value that alerts", "ifOperStatus", result(1u << 2, 0, 0), 1u << 2,
                        1u << 2, "down", "Alert"},
        ExplanationCase{"value that warns",
                        "ifOperStatus",
                        result(1u << 3, 0, 0),
                        1u << 3,
                        {},
                        "testing",
                        "Warning"},
        ExplanationCase{"lowest of two values",
                        "ifOperStatus",
                        result(0x0A, 0, 0),
                        {},
                        {},
                        "up",
                        "State is fine"},
        ExplanationCase{"value without a name",
                        "ifOperStatus",
                        result(1u << 7, 0, 0),
                        {},
                        {},
                        "Unrecognised value: 7",
                        "Value out of bounds"},
        ExplanationCase{"no value",
                        "ifOperStatus",
                        result(0, 0, 0),
                        {},
                        {},
                        "No data present",
                        "No data present"},
        ExplanationCase{"table entry", "ifEntry", result(0, 5, 0), {}, {}, "", ""},
        ExplanationCase{"no MIB object", nullptr, result(0, 5, 0), {}, {}, "", ""}),
    testnames::ByLabel());

TEST(SnmpExplanations, FollowChangesOfTheMibObject) {
    NodeId check = openStandInCheck();
    NodeId domain = objectOf(handlerOf(check)).parentId();
    std::map<std::string, NodeId> mib = storeMib(domain);
    NodeId reader = storeStandInCheck(domain, {.mibObject = mib.at("ifOperStatus")});
    // Value 4 is not among those storeMib gives ifOperStatus, so its text can come only from this
    // object. It matches bit 4 of the mask below.
    NodeId flapping = create(mib.at("ifOperStatus"), classid::MibTypeEnum,
                             values({integer(kValue, 4), text(kText, "flapping")}));
    const dbcache::SnmpCheckResult down = result(1u << 4, 0, 0);
    EXPECT_EQ(dbcache::explainSnmpResult(*handlerOf(reader), &down).result, "flapping");
    // Only the text changes and the value stays 4, so the same result must now show the new text.
    // A text remembered from the first call would fail the next check.
    update(flapping, values({text(kText, "lowerLayerDown")}));
    EXPECT_EQ(dbcache::explainSnmpResult(*handlerOf(reader), &down).result, "lowerLayerDown");

    // A MIB object that is gone explains nothing.
    tqlengine::TqlObjectHandlerRef object = handlerOf(mib.at("ifOperStatus"));
    // The deletion is given the version the object has at this moment.
    object->tqlDelete(object->tqlVersion(), {11, 2'000'000}, 0);
    // The object also has to leave the id resolver, so that the id still stored in the reader
    // leads nowhere. The reference gives up its handler here and must not be used afterwards.
    dbcache::idResolver().erase(object.release(), {});
    // The reader itself is unchanged and still names the MIB object. Both texts come out empty,
    // just as for a check that names none.
    const dbcache::Explanation gone = dbcache::explainSnmpResult(*handlerOf(reader), &down);
    EXPECT_EQ(gone.result, "");
    EXPECT_EQ(gone.explanation, "");
}

}  // namespace
}  // namespace schematest
