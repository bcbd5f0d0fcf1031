// The main window's logic: the registrations, the change state behind the
// buttons and the "Test Connection" button's owner.
#include "win32config/config_program.h"

#include <gtest/gtest.h>

#include "common/errors.h"
#include "tests/win32config/scripted_ui.h"

namespace kvconfig {
namespace {

using testing::Hive;
using testing::ScriptedUi;

// Every operation reports failure and queryStopped() gives no answer, so no test in here can reach
// a real service.
struct NoService : ServiceControl {
    bool openManager() override { return false; }
    bool openService(const std::string&) override { return false; }
    std::optional<bool> queryStopped() override { return std::nullopt; }
    bool stop() override { return false; }
    bool start() override { return false; }
};

class Program : public ::testing::Test {
  protected:
    void SetUp() override {
        hive.write("KVAgent", "[SOFTWARE\\Kelvun\\KVAgent]\nPort = sz:4000\nName = sz:n\n");
        const std::string withTest = hive.description(
            "a.cfg",
            "SOFTWARE\\Kelvun\\KVAgent\nAgent\n!G\n$Port\nPort\nh\nInteger\n$Name\nName\nh\n"
            "String\n$T\nx\nh\nConnectionTest\nName\nName\nName\nPort\n");
        const std::string plain =
            hive.description("b.cfg", "SOFTWARE\\Kelvun\\KVAgent\nOther\n!H\n$Name\nName\nh\nString\n");
        const std::string sameTitle =
            hive.description("c.cfg", "SOFTWARE\\Kelvun\\KVAgent\nAgent\n!Dup\n$Name\nName\nh\nString\n");
        // Five registrations, out of title order on purpose: C repeats the title "Agent" that B's
        // description already has, Empty holds no path, and Missing names a file that is never
        // written. load() has to get past all of them without throwing.
        hive.write("KVConfig", "[SOFTWARE\\Kelvun\\KVConfig]\nB = sz:" + withTest +
                                   "\nC = sz:" + sameTitle + "\nA = sz:" + plain +
                                   "\nEmpty = sz:\nMissing = sz:" + hive.root + "/none.cfg\n");
    }
    // Gives the index that selectItem() takes, or -1 if no row has that text. The first match
    // wins: "Name" stands under both titles, and the search finds the one under "Agent".
    int item(const std::string& text) const {
        const auto& items = program.tree().items();
        for (std::size_t i = 0; i < items.size(); ++i)
            if (items[i].text == text) return static_cast<int>(i);
        return -1;
    }
    // The order of these members matters. Hive's constructor points KELVUN_REGISTRY_DIR at the
    // scratch directory before the program is built, and ui and service must outlive the program
    // that is handed them.
    Hive hive;
    ScriptedUi ui;
    NoService service;
    ConfigProgram program{ui, service};
};

TEST_F(Program, FirstOfTwoTitlesWinsAndTheTreeIsInTitleOrder) {
    program.load();
    ASSERT_EQ(program.descriptions().size(), 3u);  // "", "Agent", "Other"
    std::string texts;
    for (const Tree::Item& i : program.tree().items()) texts += i.text + "|";
    // Group "Dup" is absent because c.cfg lost to a.cfg. The connection test "$T" gets no row
    // either, nor does the entry with the empty title.
    EXPECT_EQ(texts, "Agent|G|Port|Name|Other|H|Name|");
}

TEST_F(Program, ButtonsFollowTheChangeState) {
    program.load();
    program.updateButtons();
    EXPECT_FALSE(program.okEnabled());
    EXPECT_EQ(program.discardLabel(), "Close");
    program.selectItem(item("Port"));
    // The text goes straight into the control, as typing would leave it, so updateButtons() has to
    // run before the buttons are read.
    program.shownEntry()->panel()->controls[0].text = "4001";
    program.updateButtons();
    EXPECT_TRUE(program.okEnabled());
    EXPECT_EQ(program.discardLabel(), "Cancel");
    // Leaving the entry keeps the change; typing it back undoes it.
    program.selectItem(item("G"));
    EXPECT_TRUE(program.okEnabled());
    program.selectItem(item("Port"));
    program.shownEntry()->panel()->controls[0].text = "4000";
    program.updateButtons();
    EXPECT_FALSE(program.okEnabled());
    EXPECT_EQ(program.discardLabel(), "Close");
}

TEST_F(Program, TestConnectionFollowsTheSelectedDescription) {
    program.load();
    EXPECT_FALSE(program.testVisible());
    // Only a.cfg holds a ConnectionTest entry. "H" belongs to "Other", so selecting it must hide
    // the button again.
    program.selectItem(item("Agent"));
    EXPECT_TRUE(program.testVisible());
    program.selectItem(item("H"));
    EXPECT_FALSE(program.testVisible());
    // Only one panel is up at a time.
    program.selectItem(item("Port"));
    EXPECT_EQ(program.shownEntry()->name(), "Port");
}

TEST(ProgramStart, MissingRegistrationKeyThrowsItsText) {
    Hive hive;
    ScriptedUi ui;
    NoService service;
    ConfigProgram program(ui, service);
    try {
        program.load();
        // Reached only if load() returns normally; without it a load that threw nothing would pass
        // the test.
        FAIL() << "loaded";
    } catch (const error::Exception& e) {
        EXPECT_EQ(e.text(), "Cannot read out SOFTWARE\\Kelvun\\KVConfig");
    }
}

// The counterpart of the test above: here the key exists but its one value is empty, which is no
// error and leaves nothing to edit.
TEST(ProgramStart, KeyWithoutValuesGivesAnEmptyTreeAndClose) {
    Hive hive;
    hive.write("KVConfig", "[SOFTWARE\\Kelvun\\KVConfig]\nEmpty = sz:\n");
    ScriptedUi ui;
    NoService service;
    ConfigProgram program(ui, service);
    program.load();
    program.updateButtons();
    EXPECT_TRUE(program.tree().items().empty());
    EXPECT_FALSE(program.okEnabled());
    EXPECT_EQ(program.discardLabel(), "Close");
}

}  // namespace
}  // namespace kvconfig
