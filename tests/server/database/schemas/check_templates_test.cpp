// The ready-made agent checks a group offers: every preset value whatever
// the select asks for, and the group's identity.
#include "server/database/dbcache/check_templates.h"

#include <gtest/gtest.h>

#include <string>

#include "server/database/dbcache/agent_check_states.h"
#include "tests/server/database/schemas/check_parents.h"
#include "tests/server/database/schemas/world.h"

namespace schematest {
namespace {

// A row tells three cases apart for each template: nullptr means the property is missing from the
// map, "" that it is there with an empty text, and "(null)" that it is there without a value.
struct Expected {
    uint32_t id;
    const char* process;  // nullptr: not given
    const char* log;
};

// The preset values as the encoding shows them, and their flag words.
const Expected kPresets[] = {
    {52, "", ""},
    {69, "$checkName", "$checkName"},
    {61, "$checkName", "$checkName"},
    {521, "Process state is good", "Log OK"},
    {522, "Process state is suspicious", "Log suspicious"},
    {523, "Process state is bad", "Log is bad"},
    {53, "Add process", "Add LogCheck"},
    {54, "Add process", "Add LogCheck"},
    {512, "(null)", "(null)"},
    {514, "(null)", "(null)"},
    {2100, "(null)", "(null)"},
    {501, "30", nullptr},
    {502, "true", "true"},
    {203, "\"0.2\"", "\"0.2\""},
    {503, "enum(65548, 0)", "enum(65548, 0)"},
    {536, "false", "true"},
    {504, "-5", "-5"},
    {505, "6", "6"},
    {506, "20", "20"},
    {513, "enum(65554, 1)", "enum(65554, 9)"},
    {556, nullptr, "(null)"},
    {558, nullptr, "'.*'"},
    {546, nullptr, "(null)"},
    {547, nullptr, "(null)"},
    {524, "(null)", "(null)"},
    {2700, "enum(65538, 0)", nullptr},
    {2800, "Not present", nullptr},
    {2701, "enum(65538, 0)", nullptr},
    {2801, "Present", nullptr},
    {2702, nullptr, nullptr},
    {2802, nullptr, nullptr},
};

// Asks for a single property on purpose: the templates are expected to answer with their full set
// of presets all the same.
tql::property_map encodeTreeLabel(tqlengine::TqlObjectHandler& h) {
    tql::select_node_t step;
    step.wanted_properties = {kTreeLabel};
    tql::property_map map;
    h.tqlEncode(step, map);
    return map;
}

TEST(CheckTemplates, GiveEveryPresetWhateverIsAsked) {
    dbcache::initAgentCheckStateTexts();
    CheckParents p = openCheckParents();
    tqlengine::TqlObjectHandlerRef group = handlerOf(p.group);
    // The group's handler is declared before the two templates built from it, so it is released
    // after them.
    tqlengine::TqlObjectHandlerRef process(new dbcache::TqlProcessPresenceTemplateHandler(*group));
    tqlengine::TqlObjectHandlerRef log(new dbcache::TqlForwardLogTemplateHandler(*group));
    const tql::property_map processValues = encodeTreeLabel(*process);
    const tql::property_map logValues = encodeTreeLabel(*log);
    size_t processCount = 0, logCount = 0;
    for (const Expected& e : kPresets) {
        SCOPED_TRACE(e.id);
        // A nullptr in the table becomes "absent", the text expected for a property the map lacks.
        // Rows 2702 and 2802 have it in both columns and so check that neither template gives
        // them.
        EXPECT_EQ(shown(processValues, e.id), e.process ? e.process : "absent");
        EXPECT_EQ(shown(logValues, e.id), e.log ? e.log : "absent");
        processCount += e.process != nullptr;
        logCount += e.log != nullptr;
    }
    // The loop looks only at ids in the table; comparing sizes also catches a value that no row
    // lists. The 31 rows give 25 values for the process template and 24 for the log template.
    EXPECT_EQ(processValues.size(), processCount);
    EXPECT_EQ(logValues.size(), logCount);
    // Flag words belong to the template as well as to the property: 536 has none in the process
    // template but 0x80000 in the log template.
    EXPECT_EQ(flagsOf(processValues, 536), 0u);
    EXPECT_EQ(flagsOf(logValues, 536), 0x80000u);
    EXPECT_EQ(flagsOf(logValues, 513), 0x200000u);
    EXPECT_EQ(flagsOf(logValues, 203), 0x40000u);
    EXPECT_EQ(flagsOf(processValues, 2800), 0x80000u);
    EXPECT_EQ(flagsOf(processValues, 2700), 0u);

    // Id and version are those of the group the template was made from, while class number, origin
    // and internal id are its own.
    EXPECT_EQ(process->id(), mdb::toId(p.group));
    EXPECT_EQ(tql::versionToString(process->tqlVersion()),
              tql::versionToString(group->tqlVersion()));
    EXPECT_EQ(process->tqlFlags(), 2u);
    EXPECT_EQ(process->classNumber(), 1u);
    EXPECT_EQ(process->tqlOrigin().type, 33);
    EXPECT_TRUE(process->tqlOrigin().domain_id.empty());
    EXPECT_EQ(process->tqlInternalId(), tqlengine::TqlInternalId::computed(1));
}

TEST(CheckTemplatesDeathTest, HaveNoParentAndAreNeverShared) {
    // In this style each death statement runs the test again from its start in a new process, so
    // the world is opened there too.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    CheckParents p = openCheckParents();
    tqlengine::TqlObjectHandlerRef group = handlerOf(p.group);
    tqlengine::TqlObjectHandlerRef log(new dbcache::TqlForwardLogTemplateHandler(*group));
    EXPECT_DEATH(log->tqlParentHandler(), "Assertion failed: tqlParentHandler\\(\\) invoked");
    // The ref above must therefore take over the new handler without calling tqlAddRef, as that
    // call ends the process. The doubled backslashes make the parentheses literal in the pattern.
    EXPECT_DEATH(log->tqlAddRef(), "Assertion failed: TqlTemplateHandler::tqlAddRef\\(\\) invoked");
}

}  // namespace
}  // namespace schematest
