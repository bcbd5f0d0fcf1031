// The entries' value conversions, their change state and change notices,
// the registry sides and the reading of all values of a key.
#include "win32config/entries.h"

#include <gtest/gtest.h>

#include "common/errors.h"
#include "platform/named_event.h"
#include "tests/win32config/scripted_ui.h"
#include "win32config/config_description.h"

namespace kvconfig {
namespace {

using testing::Hive;
using testing::ScriptedUi;

constexpr const char* kKey = "SOFTWARE\\Kelvun\\KVAgent";

struct ShowCase {
    const char* type;      // the description's type line
    const char* stored;    // the value in the hive
    const char* shown;     // the edit's text, or "ticked"/"unticked", or the selection
    const char* taken;     // the value after the entry was shown and left
    bool changed;
};

const ShowCase kShowCases[] = {
    {"String", "text", "text", "text", false},
    {"Integer", "010", "8", "8", true},
    {"Integer", "0x1F", "31", "31", true},
    {"Integer", " -5x", "-5", "-5", true},
    {"Integer", "abc", "", "", true},
    {"Integer", "42", "42", "42", false},
    {"Boolean", "TRUE", "ticked", "true", true},
    {"Boolean", "true", "ticked", "true", false},
    {"Boolean", "yes", "unticked", "false", true},
    {"Options\nslow\nfast", "fast", "1", "fast", false},
    {"Options\nslow\nfast", "other", "-1", "other", false},
};

class ShowAndTake : public ::testing::TestWithParam<ShowCase> {};

TEST_P(ShowAndTake, ValueThroughTheControl) {
    Hive hive;
    hive.write("KVAgent", std::string("[") + kKey + "]\nV = sz:" + GetParam().stored + "\n");
    ScriptedUi ui;
    ConfigDescription desc(ui, "R",
                    hive.description("d.cfg", std::string(kKey) + "\nT\n!G\n$E\nV\nhelp\n" +
                                                  GetParam().type + "\n"));
    Tree tree;
    desc.fillTree(tree);
    ASSERT_EQ(tree.items().size(), 3u);
    ASSERT_TRUE(desc.selectItem(ui, 2));
    const Control& c = desc.shownEntry()->panel()->controls.at(0);
    const std::string shown = GetParam().shown;
    if (shown == "ticked" || shown == "unticked") {
        EXPECT_EQ(c.ticked, shown == "ticked");
    } else if (c.kind == Control::Kind::dropdown) {
        EXPECT_EQ(c.selected, std::stoi(shown));
    } else {
        EXPECT_EQ(c.text, shown);
    }
    EXPECT_EQ(desc.isChanged(), GetParam().changed);
    EXPECT_EQ(desc.valueByTitle("E"), GetParam().taken);
    // Leaving the entry keeps its state as a pending change.
    EXPECT_TRUE(desc.selectItem(ui, 0));
    EXPECT_EQ(desc.isChanged(), GetParam().changed);
}

INSTANTIATE_TEST_SUITE_P(Entries, ShowAndTake, ::testing::ValuesIn(kShowCases),
                         [](const auto& info) { return "Case" + std::to_string(info.index); });

class EntryFixture : public ::testing::Test {
  protected:
    // One entry of the type over value V = stored.
    BaseEntry& make(const std::string& type, const std::string& stored = "x") {
        hive.write("KVAgent", std::string("[") + kKey + "]\nV = sz:" + stored + "\nPort = sz:" +
                                  port + "\n[" + kKey + "\\Old]\nA = sz:1\n");
        desc = std::make_unique<ConfigDescription>(
            ui, "R",
            hive.description("d.cfg", std::string(kKey) + "\nT\n!G\n$E\nV\nhelp\n" + type +
                                          "\n$Port\nPort\nh\nInteger\n"));
        desc->fillTree(tree);
        EXPECT_TRUE(desc->selectItem(ui, 2));
        return *desc->shownEntry();
    }
    Hive hive;
    ScriptedUi ui;
    Tree tree;
    std::string port = "4000";
    std::unique_ptr<ConfigDescription> desc;
};

TEST_F(EntryFixture, TypingTheValueBackRestoresTheUnchangedState) {
    BaseEntry& e = make("String", "abc");
    e.panel()->controls[0].text = "abd";
    e.controlEdited(ui, 0);
    EXPECT_EQ(ui.changes, 1);
    EXPECT_TRUE(desc->isChanged());
    e.panel()->controls[0].text = "abc";
    EXPECT_FALSE(desc->isChanged());
}

TEST_F(EntryFixture, DoubleSelectionAndDeselectionOnlyWriteALine) {
    BaseEntry& e = make("String");
    e.select(ui);
    EXPECT_TRUE(desc->selectItem(ui, 0));
    e.deselect(ui);
    EXPECT_EQ(ui.errors, (std::vector<std::string>{"Double selection!", "Double deselection!"}));
}

TEST_F(EntryFixture, DeleteKeyOfAMissingKeyIsDisabledAndNeverChanged) {
    BaseEntry& e = make("RemoveKey", "Missing");
    // The value name of a RemoveKey names the subkey: V has none.
    EXPECT_FALSE(e.panel()->controls[0].enabled);
    e.panel()->controls[0].ticked = true;
    EXPECT_FALSE(desc->isChanged());
}

TEST_F(EntryFixture, DeleteKeyDeletesOnWriteAndKeepsAKeyWithSubkeys) {
    hive.write("KVAgent", std::string("[") + kKey + "]\n[" + kKey + "\\Gone]\nA = sz:1\n[" + kKey +
                              "\\Kept]\n[" + kKey + "\\Kept\\Child]\n");
    ScriptedUi ui2;
    ConfigDescription s(ui2, "R",
                 hive.description("k.cfg", std::string(kKey) +
                                               "\nT\n!G\n$A\nGone\nh\nRemoveKey\n$B\nKept\nh\n"
                                               "RemoveKey\n"));
    auto& gone = dynamic_cast<DeleteKey&>(*s.groups()[0].entries[0]);
    auto& kept = dynamic_cast<DeleteKey&>(*s.groups()[0].entries[1]);
    ASSERT_TRUE(gone.exists());
    ASSERT_TRUE(kept.exists());
    gone.setMarked(true);
    kept.setMarked(true);
    gone.write();
    kept.write();
    EXPECT_FALSE(gone.exists());
    EXPECT_TRUE(kept.exists());
    const std::string after = hive.read("KVAgent");
    EXPECT_EQ(after.find("Gone"), std::string::npos) << after;
    EXPECT_NE(after.find("[SOFTWARE\\Kelvun\\KVAgent\\Kept]"), std::string::npos) << after;
}

TEST_F(EntryFixture, PickersSetTheValueAndPostTheChange) {
    BaseEntry& e = make("File\nconf");
    ui.file = "/etc/kelvun/agent.conf";
    e.buttonPressed(ui, 1);
    EXPECT_EQ(ui.lastExtension, "conf");
    EXPECT_EQ(e.panel()->controls[0].text, "/etc/kelvun/agent.conf");
    EXPECT_EQ(ui.changes, 1);
    ui.file.reset();
    e.buttonPressed(ui, 1);
    EXPECT_EQ(ui.changes, 1);
}

TEST_F(EntryFixture, FileWithoutExtensionOffersEveryFile) {
    BaseEntry& e = make("File");
    e.buttonPressed(ui, 1);
    EXPECT_EQ(ui.lastExtension, "*");
}

TEST_F(EntryFixture, SignalEventSetsTheEventEachPress) {
    const std::string events = testsupport::scratchDirectory("events");
    ::setenv("KELVUN_EVENT_DIR", events.c_str(), 1);
    hive.write("KVAgent", std::string("[") + kKey + "]\n");
    ConfigDescription s(ui, "R",
                 hive.description("e.cfg", std::string(kKey) +
                                               "\nT\n!G\n$Go\nkv-test-reload\nh\nSignalEvent\n"
                                               "$Bad\nbad/name\nh\nSignalEvent\n"));
    platform::NamedEvent listener;
    ASSERT_EQ(listener.open("kv-test-reload", platform::NamedEvent::Mode::CreateOrOpen), 0);
    auto& go = *s.groups()[0].entries[0];
    auto& bad = *s.groups()[0].entries[1];
    go.buttonPressed(ui, 0);
    EXPECT_TRUE(listener.take());
    go.buttonPressed(ui, 0);
    EXPECT_TRUE(listener.take());
    bad.buttonPressed(ui, 0);
    ASSERT_EQ(ui.boxes.size(), 3u);
    EXPECT_EQ(ui.boxes[0].text, "The action has been taken.");
    EXPECT_EQ(ui.boxes[1].title, "Action taken");
    EXPECT_EQ(ui.boxes[2].text, "Couldn't signal event: Invalid argument");
    EXPECT_EQ(ui.boxes[2].title, "Error");
    EXPECT_FALSE(go.changed());
    ::unsetenv("KELVUN_EVENT_DIR");
}

TEST_F(EntryFixture, ScanWithoutPortEntryEndsWithTheLookupText) {
    hive.write("KVAgent", std::string("[") + kKey + "]\nS = sz:\n");
    ConfigDescription s(ui, "R",
                 hive.description("s.cfg", std::string(kKey) + "\nT\n!G\n$S\nS\nh\nServerList\n"));
    Tree t;
    s.fillTree(t);
    ASSERT_TRUE(s.selectItem(ui, 2));
    try {
        s.shownEntry()->buttonPressed(ui, 1);
        FAIL() << "scanned";
    } catch (const error::Exception& e) {
        EXPECT_EQ(e.text(), "Did not find anything with the title \"Port\"");
    }
}

TEST(RegistryBindings, LongValuesReadEmptyAndCutsKeepUtf8Whole) {
    Hive hive;
    const std::string longValue(1500, 'a');
    // 1022 ASCII bytes and a two-byte sequence that the 1023 limit would cut.
    const std::string cutValue = std::string(1022, 'b') + "\xC3\xA9";
    hive.write("KVAgent", std::string("[") + kKey + "]\nLong = sz:" + longValue +
                              "\nCut = sz:" + cutValue + "\nNum = dword:65\nNone = sz:\n");
    CommonRegKey tooLong(platform::RegistryRoot::LocalMachine, kKey, "Long", true);
    EXPECT_EQ(tooLong.value(), "");
    EXPECT_FALSE(tooLong.changed());
    CommonRegKey cut(platform::RegistryRoot::LocalMachine, kKey, "Cut", true);
    EXPECT_EQ(cut.value(), std::string(1022, 'b'));
    // A dword is its raw bytes up to the first zero byte.
    CommonRegKey number(platform::RegistryRoot::LocalMachine, kKey, "Num", true);
    EXPECT_EQ(number.value(), "A");
    CommonRegKey missing(platform::RegistryRoot::LocalMachine, kKey, "Missing", true);
    EXPECT_EQ(missing.value(), "");
    EXPECT_EQ(readRegistryValues(platform::RegistryRoot::LocalMachine, kKey),
              (std::map<std::string, std::string>{{"Cut", std::string(1022, 'b')}, {"Num", "A"}}));
}

TEST(RegistryBindings, WriteStoresTextAndReadsBack) {
    Hive hive;
    hive.write("KVAgent", std::string("[") + kKey + "]\nV = dword:7\n");
    CommonRegKey key(platform::RegistryRoot::LocalMachine, kKey, "V", true);
    key.setValue("name = with \"quotes\"");
    EXPECT_TRUE(key.changed());
    key.write();
    EXPECT_FALSE(key.changed());
    CommonRegKey again(platform::RegistryRoot::LocalMachine, kKey, "V", true);
    EXPECT_EQ(again.value(), "name = with \"quotes\"");
    EXPECT_NE(hive.read("KVAgent").find("V = sz:"), std::string::npos);
}

TEST(RegistryBindings, MissingKeysThrowTheirTexts) {
    Hive hive;
    const std::pair<std::function<void()>, std::string> cases[] = {
        {[] { readRegistryValues(platform::RegistryRoot::LocalMachine, "SOFTWARE\\Kelvun\\KVConfig"); },
         "Cannot read out SOFTWARE\\Kelvun\\KVConfig"},
        {[] { CommonRegKey(platform::RegistryRoot::LocalMachine, "SOFTWARE\\Kelvun\\X", "v", true); },
         "Cannot open path \"SOFTWARE\\Kelvun\\X\" for reading"},
        {[] {
             CommonRegKey k(platform::RegistryRoot::LocalMachine, "SOFTWARE\\Kelvun\\X", "v", false);
             k.write();
         },
         "Cannot open path \"SOFTWARE\\Kelvun\\X\" for writing"},
    };
    for (const auto& [call, text] : cases) {
        try {
            call();
            ADD_FAILURE() << text;
        } catch (const error::Exception& e) {
            EXPECT_EQ(e.text(), text);
        }
    }
}

TEST(IntegerText, ReadsAsPercentI) {
    const std::pair<const char*, std::optional<std::string>> cases[] = {
        {"010", "8"}, {"0x1F", "31"}, {"017", "15"}, {"-5", "-5"}, {"  +7z", "7"},
        {"abc", std::nullopt}, {"", std::nullopt}, {"0x", "0"},
    };
    for (const auto& [text, value] : cases) EXPECT_EQ(integerText(text), value) << text;
}

}  // namespace
}  // namespace kvconfig
