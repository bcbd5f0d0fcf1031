// The import driver, the module processor and the removal over an object
// tree in memory: the fixture modules import to the expected objects, in
// the order of their imports; missing modules are loaded from the working
// directory only under plain names; the messages of each failure; the
// listing and the removal of unused modules.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <tuple>

#include "common/errors.h"
#include "common/text.h"
#include "kvtools/mibparser/mib_importer.h"
#include "tests/kvtools/memory_store.h"
#include "tests/support/scratch.h"

namespace {

using namespace mibparser;
using mibtest::MemoryStore;
using mibtest::StoredObject;
namespace fs = std::filesystem;

// Counts the places where part begins in text. Each search resumes one character after the last
// hit, so overlapping hits count too: "aa" is found twice in "aaa".
std::size_t countOf(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++n;
    return n;
}

// A working directory of its own with the fixture modules in it.
class MibImport : public testing::Test {
  protected:
    // mkdtemp writes the real name over the X's, so it needs a buffer it may change, and dir_ then
    // takes the result. The old directory is saved and the fixtures are copied before the
    // directory changes, so a relative MIB_FIXTURES is still read from where the test was started.
    void SetUp() override {
        std::string templ = testsupport::temporaryDirectory() + "/mibimport-XXXXXX";
        dir_ = ::mkdtemp(templ.data());
        old_ = fs::current_path();
        for (const auto& entry : fs::directory_iterator(MIB_FIXTURES))
            fs::copy_file(entry.path(), fs::path(dir_) / entry.path().filename());
        fs::current_path(dir_);
    }
    // Leaves the scratch directory before deleting it: the working directory belongs to the whole
    // process, and the next SetUp asks for it again with current_path().
    void TearDown() override {
        fs::current_path(old_);
        fs::remove_all(dir_);
    }

    // A relative name lands in the scratch directory, an absolute one where it says. An existing
    // file is replaced, which lets a test mend a module and import it again. The temporary stream
    // closes at the end of the statement, so the text is on disk before the next import reads it.
    void write(const std::string& name, const std::string& text) {
        std::ofstream(name, std::ios::binary) << text;
    }

    // One run of the import road on a fresh driver over the store.
    std::string import(const std::vector<std::string>& files, bool skipExisting = false) {
        // Nothing but store_ carries over from one call to the next, so what a later run knows of
        // earlier ones comes from the stored objects. Progress lines, warnings and errors share
        // the errors stream, and its whole text is the return value; the driver's own verdict goes
        // to stored_.
        std::ostringstream out, errors;
        Importer importer(store_, store_.rootId(), out, errors);
        stored_ = importer.importFiles(files, skipExisting);
        out_ = out.str();
        return errors.str();
    }

    // Compares the whole OID as text, so "1.3" does not match "1.3.6". Gives null when no object
    // has the OID, and the first in the store's order when several do. The tests use the null
    // result to show that an object was removed or never came in.
    StoredObject* objectAt(const std::string& oid) {
        for (StoredObject* o : store_.all("MibObject"))
            if (o->text("snmpId") == oid) return o;
        return nullptr;
    }
    StoredObject* moduleNamed(const std::string& name) {
        for (StoredObject* o : store_.all("MibModule"))
            if (o->text("name") == name) return o;
        return nullptr;
    }

    std::string dir_;
    fs::path old_;
    // A member of the fixture, so each test starts with an empty store, and it outlives every
    // Importer and command line run that works on it.
    MemoryStore store_;
    std::string out_;
    // The result of the last import() only; a test has to read it before it imports again.
    bool stored_ = false;
};

// Importing modules stand before the ones they import from, with SNMPv2-SMI last. The processing
// order checked below can therefore not come from the order of the arguments.
const std::vector<std::string> kAllFixtures = {"TEST-USER-MIB.mib", "TEST-ALIAS-MIB.mib",
                                               "TEST-BASE-MIB.mib", "SNMPv2-TC.mib",
                                               "SNMPv2-SMI.mib"};

// What one stored MibObject has to look like. The enumeration is compared as a sequence, so its
// pairs must stand in the order in which the store holds the MibTypeEnum children.
struct ObjectRow {
    const char* snmpId;
    const char* name;
    int64_t snmpType;
    const char* displayHint;
    const char* unit;  // label, "" for none
    const char* containingTable;
    std::vector<std::pair<int64_t, std::string>> enumeration;
};

const char* const B = "1.3.6.1.4.1.99999";

// Not the full list: 19 rows against the 23 objects the test counts in the store. Entry and
// columns name the OID of the table itself in containingTable, not that of the entry, while the
// table's own field is empty. testUserState has the type, hint and values of testState, though it
// stands in another module.
const ObjectRow kExpected[] = {
    {"1.3", "org", 13, "", "", "", {}},
    {"1.3.6.1.2.1", "mib-2", 13, "", "", "", {}},
    {"1.3.6.1.4.1", "enterprises", 13, "", "", "", {}},
    {"1.3.6.1.4.1.99999", "testBase", 13, "", "", "", {}},
    {"1.3.6.1.4.1.99999.1", "testObjects", 13, "", "", "", {}},
    {"1.3.6.1.4.1.99999.1.1",
     "testState",
     12,
     "d",
     "",
     "",
     {{-3, "unknown"}, {1, "up"}, {2, "down"}}},
    {"1.3.6.1.4.1.99999.1.2", "testUptime", 2, "", "s", "", {}},
    {"1.3.6.1.4.1.99999.1.3", "testTable", 8, "", "", "", {}},
    {"1.3.6.1.4.1.99999.1.3.1", "testEntry", 9, "", "", "1.3.6.1.4.1.99999.1.3", {}},
    {"1.3.6.1.4.1.99999.1.3.1.1", "testPortIndex", 2, "", "", "1.3.6.1.4.1.99999.1.3", {}},
    {"1.3.6.1.4.1.99999.1.3.1.2", "testPortName", 5, "", "", "1.3.6.1.4.1.99999.1.3", {}},
    {"1.3.6.1.4.1.99999.1.3.1.3", "testPortInOctets", 0, "", "B", "1.3.6.1.4.1.99999.1.3", {}},
    {"1.3.6.1.4.1.99999.1.3.1.4",
     "testPortAdmin",
     12,
     "",
     "",
     "1.3.6.1.4.1.99999.1.3",
     {{1, "enabled"}, {2, "disabled"}}},
    {"1.3.6.1.4.1.99999.1.10", "testUser", 13, "", "", "", {}},
    {"1.3.6.1.4.1.99999.1.10.1",
     "testUserState",
     12,
     "d",
     "",
     "",
     {{-3, "unknown"}, {1, "up"}, {2, "down"}}},
    {"1.3.6.1.4.1.99999.1.10.2", "testUserEnabled", 12, "", "", "", {{1, "true"}, {2, "false"}}},
    {"1.3.6.1.4.1.99999.1.10.3", "testUserAddress", 5, "1x:", "", "", {}},
    {"1.3.6.1.4.1.99998", "testAlias", 13, "", "", "", {}},
    {"1.3.6.1.4.1.99998.1", "testAliasHcByteCountIn", 0, "", "B", "", {}},
};

TEST_F(MibImport, FixturesImportToTheExpectedObjects) {
    const std::string errors = import(kAllFixtures);
    EXPECT_NE(errors.find("Parsed 5 files\n"), std::string::npos) << errors;
    EXPECT_EQ(countOf(errors, "Processing module "), 5u) << errors;
    // Each module after the ones it imports from.
    EXPECT_LT(errors.find("Processing module SNMPv2-SMI"),
              errors.find("Processing module TEST-BASE-MIB"));
    // The place of a line in the log stands for the time it was written, so comparing two find
    // results compares the order of processing.
    EXPECT_LT(errors.find("Processing module TEST-BASE-MIB"),
              errors.find("Processing module TEST-USER-MIB"));
    // An unknown unit costs one line and nothing else: the same run still ends in the success
    // summary and has no "Error" in its log.
    EXPECT_EQ(countOf(errors, "Unknown unit 'furlongs', ignoring\n"), 1u);
    EXPECT_TRUE(errors.ends_with("Processed 5 modules succesfully.\n")) << errors;
    EXPECT_EQ(errors.find("Error"), std::string::npos) << errors;

    for (const ObjectRow& row : kExpected) {
        StoredObject* o = objectAt(row.snmpId);
        // Has to be an ASSERT, because the lines after it go through the pointer.
        ASSERT_NE(o, nullptr) << row.snmpId;
        EXPECT_EQ(o->text("name"), row.name) << row.snmpId;
        EXPECT_EQ(o->number("snmpType"), row.snmpType) << row.snmpId;
        EXPECT_EQ(o->text("displayHint"), row.displayHint) << row.snmpId;
        // The unit is stored as a blob and has to be decoded before its label can be compared. An
        // object without a unit has to give an empty label.
        EXPECT_EQ(units::Unit::fromBlob(o->text("unit")).label(true), row.unit) << row.snmpId;
        EXPECT_EQ(o->text("containingTable"), row.containingTable) << row.snmpId;
        // Collected in stored order, so a wrong order fails as well as a wrong value; for
        // testState that is -3, 1, 2. An object without an enumeration must have no children at
        // all.
        std::vector<std::pair<int64_t, std::string>> values;
        for (StoredObject* e : o->children) {
            EXPECT_EQ(e->className, "MibTypeEnum");
            values.emplace_back(e->number("value"), e->text("text"));
        }
        EXPECT_EQ(values, row.enumeration) << row.snmpId;
    }
    EXPECT_EQ(objectAt("1.3.6.1.4.1.99999.1.1")->text("description"), "The state of the thing.");
    // The total catches what the rows cannot: an object created twice, or one too many.
    EXPECT_EQ(store_.all("MibObject").size(), 23u);

    // Imports are names of the importing module too.
    StoredObject* user = moduleNamed("TEST-USER-MIB");
    ASSERT_NE(user, nullptr);
    std::vector<std::tuple<std::string, std::string, std::string>> members;
    // The children keep an order: the four imported names first, then the module's own four
    // definitions. Types have no OID, so their snmpId is empty.
    for (StoredObject* c : user->children)
        members.emplace_back(c->className, c->text("name"), c->text("snmpId"));
    EXPECT_EQ(members, (std::vector<std::tuple<std::string, std::string, std::string>>{
                           {"MibModuleType", "TruthValue", ""},
                           {"MibModuleType", "MacAddress", ""},
                           {"MibModuleObject", "testObjects", std::string(B) + ".1"},
                           {"MibModuleType", "TestState", ""},
                           {"MibModuleObject", "testUser", std::string(B) + ".1.10"},
                           {"MibModuleObject", "testUserState", std::string(B) + ".1.10.1"},
                           {"MibModuleObject", "testUserEnabled", std::string(B) + ".1.10.2"},
                           {"MibModuleObject", "testUserAddress", std::string(B) + ".1.10.3"},
                       }));
    // Child 3 is TestState in the list above. The importing module holds the type's number, hint
    // and three values itself, not just its name.
    StoredObject* state = user->children[3];
    EXPECT_EQ(state->number("snmpType"), 12);
    EXPECT_EQ(state->text("displayHint"), "d");
    EXPECT_EQ(state->children.size(), 3u);

    // Again with -n: every module is skipped, nothing is written.
    store_.log.clear();
    const std::string again = import(kAllFixtures, true);
    EXPECT_EQ(countOf(again, "Skipping existing module "), 5u) << again;
    // rfind with position 0 tests the start of the line only. Any logged call that is not a
    // select, such as a create or an update, fails here.
    for (const std::string& line : store_.log) EXPECT_EQ(line.rfind("select", 0), 0u) << line;

    // Again without: the objects keep their ids and are updated.
    const std::string stateId = objectAt("1.3.6.1.4.1.99999.1.1")->id;
    // Only the one named module is processed again. The ones it imports from are in the store
    // already, so the count is 1 and there are still five modules afterwards.
    const std::string third = import({"TEST-BASE-MIB.mib"});
    EXPECT_TRUE(third.ends_with("Processed 1 modules succesfully.\n")) << third;
    EXPECT_EQ(objectAt("1.3.6.1.4.1.99999.1.1")->id, stateId);
    EXPECT_EQ(store_.all("MibModule").size(), 5u);
}

TEST_F(MibImport, ListingAndRemoval) {
    std::ostringstream out, errors;
    {
        Importer importer(store_, store_.rootId(), out, errors);
        importer.listImportedModules();
    }
    EXPECT_EQ(out.str(), "No MIB modules currently imported.\n\n");
    import(kAllFixtures);
    {
        std::ostringstream listed;
        Importer importer(store_, store_.rootId(), listed, errors);
        importer.listImportedModules();
        // The listing is in alphabetical order, which is neither the order of the arguments nor
        // the order of processing.
        EXPECT_EQ(listed.str(),
                  "Currently imported MIB modules: \n\nSNMPv2-SMI\nSNMPv2-TC\nTEST-ALIAS-MIB\n"
                  "TEST-BASE-MIB\nTEST-USER-MIB\n\n");
    }

    // One node checks a column of the table; one check names an object of
    // no module, one an object that is not there.
    const std::string orphan =
        store_.add(store_.rootId(), "MibObject",
                   {PropertyValue::string("snmpId", "1.3.6.1.4.1.5", kTypeSnmpOid)});
    const std::string shortOne = store_.add(store_.rootId(), "MibObject",
                                            {PropertyValue::string("snmpId", "1.3", kTypeSnmpOid)});
    (void)shortOne;
    // The checks sit two groups deep: Domain, Node, CheckGroup, CheckGroup, Check. The report
    // still has to find its way to the node, since it names the user by the node's longLabel,
    // "router-1".
    const std::string domain = store_.add(store_.rootId(), "Domain", {});
    const std::string node =
        store_.add(domain, "Node", {PropertyValue::string("longLabel", "router-1")});
    const std::string group =
        store_.add(node, "CheckGroup", {PropertyValue::string("siblingName", "snmpchecks")});
    const std::string sub = store_.add(group, "CheckGroup", {});
    // Makes the property that ties a check to an object. It holds the object's store id, not its
    // OID.
    auto ref = [](const std::string& id) {
        return PropertyValue::string("mibObject", id, kTypeObject);
    };
    store_.add(sub, "Check", {ref(objectAt("1.3.6.1.4.1.99999.1.3.1.3")->id)});
    store_.add(sub, "Check", {ref(orphan)});
    // No object has this id. The removal must report it on the error stream and carry on with the
    // other checks.
    store_.add(sub, "Check", {ref("999999")});

    std::ostringstream removed, removeErrors;
    {
        Importer importer(store_, store_.rootId(), removed, removeErrors);
        importer.removeUnusedModules();
    }
    // The one check on testPortInOctets keeps two modules, TEST-BASE-MIB and SNMPv2-SMI, although
    // no check names an object of the latter. The other three go. The line about 1.3.6.1.4.1.5
    // comes after the module total because that object belongs to no module and is looked at
    // later; a check refers to it, so it stays.
    EXPECT_EQ(removed.str(),
              "Removing all unused MIB modules. Processing may take a while...\n\n"
              "Currently imported MIB modules: \n\n"
              "SNMPv2-SMI: in use by router-1\n"
              "SNMPv2-TC: unused\n"
              "TEST-ALIAS-MIB: unused\n"
              "TEST-BASE-MIB: in use by router-1\n"
              "TEST-USER-MIB: unused\n"
              "Removed a total of 3 MIB modules.\n"
              "About to delete referred obj: 1.3.6.1.4.1.5\n");
    EXPECT_EQ(removeErrors.str(), "Dangling reference: 999999\n");
    std::vector<std::string> left;
    for (StoredObject* m : store_.all("MibModule")) left.push_back(m->text("name"));
    EXPECT_EQ(left, (std::vector<std::string>{"SNMPv2-SMI", "TEST-BASE-MIB"}));
    // The objects of the removed modules go; the referred one, the short
    // one and those a kept module has stay.
    EXPECT_EQ(objectAt("1.3.6.1.4.1.99999.1.10"), nullptr);
    EXPECT_EQ(objectAt("1.3.6.1.4.1.99998.1"), nullptr);
    EXPECT_NE(objectAt("1.3.6.1.4.1.5"), nullptr);
    EXPECT_NE(objectAt("1.3"), nullptr);
    // testObjects was also a member of the removed TEST-USER-MIB, through its import. It stays
    // because TEST-BASE-MIB has it too.
    EXPECT_NE(objectAt("1.3.6.1.4.1.99999.1"), nullptr);
    EXPECT_NE(objectAt("1.3.6.1.2.1"), nullptr);

    // A refused delete is counted as sent and reported.
    import({"TEST-USER-MIB.mib"});
    // The id has to be looked up after the import above, since the earlier removal took the module
    // away and the new one is another object. The value 1 is the error code the store answers
    // with, and its text is expected below.
    store_.refuseDeletes[moduleNamed("TEST-USER-MIB")->id] = 1;
    std::ostringstream refused;
    {
        Importer importer(store_, store_.rootId(), refused, removeErrors);
        importer.removeUnusedModules();
    }
    // The total is 2 because the import brought back a second unused module along with
    // TEST-USER-MIB. The refused delete is part of that total.
    EXPECT_NE(refused.str().find("TEST-USER-MIB: unused\nRemoved a total of 2 MIB modules.\n"),
              std::string::npos)
        << refused.str();
    // The refusal is reported on the normal output, next to the listing, not on the error stream.
    EXPECT_NE(refused.str().find(std::string("Error: ") + tql::errorText(1) + "\n"),
              std::string::npos);
}

TEST_F(MibImport, RemovalWithoutModules) {
    // Loose objects are cleaned up even when there is no module to list. 1.3.6.1.9 goes, while the
    // short 1.3 stays although nothing refers to it. The output then holds the opening line alone,
    // without a listing or a total.
    store_.add(store_.rootId(), "MibObject",
               {PropertyValue::string("snmpId", "1.3.6.1.9", kTypeSnmpOid)});
    store_.add(store_.rootId(), "MibObject",
               {PropertyValue::string("snmpId", "1.3", kTypeSnmpOid)});
    std::ostringstream out, errors;
    Importer importer(store_, store_.rootId(), out, errors);
    importer.removeUnusedModules();
    EXPECT_EQ(out.str(), "Removing all unused MIB modules. Processing may take a while...\n\n");
    EXPECT_EQ(objectAt("1.3.6.1.9"), nullptr);
    EXPECT_NE(objectAt("1.3"), nullptr);
}

// Statements that wait for each other, resolve against the SMI, fall back
// to numbers, or stay unresolved.
TEST_F(MibImport, ModuleProcessorMessages) {
    import({"SNMPv2-SMI.mib"});
    // Each statement is a case of its own. "later" has to wait for "first", giving
    // 1.3.6.1.2.1.99.1 under 1.3.6.1.2.1.99. "fallback" takes the number in brackets for the
    // unknown name, giving 7.3. "jump" goes on from mib-2 with a warning, giving 1.3.6.1.2.1.5.
    // "a" and "b" need each other, "empty" has no parts and "typed" names an unknown type, so
    // these four never resolve.
    write("P.mib",
          "P DEFINITIONS ::= BEGIN\n"
          "IMPORTS nothing, Integer32, DisplayString FROM SNMPv2-SMI;\n"
          "later OBJECT-TYPE SYNTAX Integer32 STATUS current ::= { first 1 }\n"
          "first OBJECT-TYPE SYNTAX Integer32 STATUS current ::= { mib-2 99 }\n"
          "fallback OBJECT IDENTIFIER ::= { unknownName(7) 3 }\n"
          "jump OBJECT IDENTIFIER ::= { enterprises mib-2 5 }\n"
          "a OBJECT IDENTIFIER ::= { b 1 }\n"
          "b OBJECT IDENTIFIER ::= { a 1 }\n"
          "empty OBJECT IDENTIFIER ::= { }\n"
          "typed OBJECT-TYPE SYNTAX NoSuchType STATUS current ::= { mib-2 98 }\n"
          "END\n");
    const std::string errors = import({"P.mib"});
    EXPECT_NE(errors.find("Processing module P\n"
                          "Could not find symbol nothing imported from SNMPv2-SMI\n"),
              std::string::npos)
        << errors;
    EXPECT_NE(errors.find("Warning: mib-2 is not child of previous object identifier\n"),
              std::string::npos);
    // The unresolved statements are reported in the order of the file: a, b, empty, typed. A
    // missing identifier is reported against SNMPv2-SMI, a missing type against P itself.
    EXPECT_NE(
        errors.find("Unresolved symbols BEGIN\n"
                    "Identifier b not found in module SNMPv2-SMI\n"
                    "Identifier a not found in module SNMPv2-SMI\n"
                    "Empty object identifier\n"
                    "Error resolving NoSuchType: Identifier NoSuchType not found in module P\n"
                    "Error creating P: Unresolved symbols\n"
                    "Module P not stored\n"),
        std::string::npos)
        << errors;
    // A module is stored whole or not at all: what its resolved definitions
    // stored is taken out again, and the run says so instead of a summary.
    EXPECT_TRUE(errors.ends_with("Modules not stored: P, \n")) << errors;
    EXPECT_EQ(errors.find("Processed "), std::string::npos) << errors;
    EXPECT_FALSE(stored_);
    // These four OIDs did resolve, as first, later, fallback and jump, and still must not be left
    // in the store.
    EXPECT_EQ(objectAt("1.3.6.1.2.1.99"), nullptr);
    EXPECT_EQ(objectAt("1.3.6.1.2.1.99.1"), nullptr);
    EXPECT_EQ(objectAt("7.3"), nullptr);
    EXPECT_EQ(objectAt("1.3.6.1.2.1.5"), nullptr);
    EXPECT_EQ(moduleNamed("P"), nullptr);
    // P only hung definitions below mib-2. Taking P out again must not take the parent, which
    // SNMPv2-SMI owns.
    EXPECT_NE(objectAt("1.3.6.1.2.1"), nullptr) << "an object of another module";
}

// A symbol imported from a module that lacks it is skipped with its line,
// and the module is stored whole while every definition resolves; one that
// a definition needs leaves that definition unresolved, and the module is
// refused. A module refused in a run is not loaded again for a module that
// imports from it: that one cannot be processed, and the run fails.
TEST_F(MibImport, UnresolvedSymbolsRefuseTheirModule) {
    import({"SNMPv2-SMI.mib"});
    // The missing symbol is imported but no definition uses it, so Q is stored, with q at
    // 1.3.6.1.2.1.97.
    write("Q.mib",
          "Q DEFINITIONS ::= BEGIN\n"
          "IMPORTS nothing, mib-2 FROM SNMPv2-SMI;\n"
          "q OBJECT IDENTIFIER ::= { mib-2 97 }\n"
          "END\n");
    std::string errors = import({"Q.mib"});
    EXPECT_NE(errors.find("Could not find symbol nothing imported from SNMPv2-SMI\n"),
              std::string::npos)
        << errors;
    EXPECT_TRUE(errors.ends_with("Processed 1 modules succesfully.\n")) << errors;
    EXPECT_TRUE(stored_);
    EXPECT_NE(moduleNamed("Q"), nullptr);
    EXPECT_NE(objectAt("1.3.6.1.2.1.97"), nullptr);

    // The same missing import as in Q, but here "worse" is built on it. "bad" resolves to
    // 1.3.6.1.2.1.96 and still has to go when the module is refused.
    write("BAD-MIB.mib",
          "BAD-MIB DEFINITIONS ::= BEGIN\n"
          "IMPORTS nothing, mib-2 FROM SNMPv2-SMI;\n"
          "bad OBJECT IDENTIFIER ::= { mib-2 96 }\n"
          "worse OBJECT IDENTIFIER ::= { nothing 1 }\n"
          "END\n");
    write("USER.mib",
          "USER DEFINITIONS ::= BEGIN\n"
          "IMPORTS bad FROM BAD-MIB;\n"
          "user OBJECT IDENTIFIER ::= { bad 1 }\n"
          "END\n");
    errors = import({"USER.mib"});
    // Exactly one load: USER still lacks BAD-MIB after the refusal, and a second attempt would
    // show up as a second line.
    EXPECT_EQ(countOf(errors, "Autoloaded BAD-MIB.mib\n"), 1u) << errors;
    EXPECT_NE(errors.find("Unresolved symbols BEGIN\n"
                          "Identifier nothing not found in module SNMPv2-SMI\n"
                          "Error creating BAD-MIB: Unresolved symbols\n"
                          "Module BAD-MIB not stored\n"),
              std::string::npos)
        << errors;
    // BAD-MIB is named twice, as missing for USER and as not stored in its own right. USER was
    // never processed, so it stands only under "Could not process".
    EXPECT_TRUE(
        errors.ends_with("Missing required modules: BAD-MIB, \nCould not process: USER, "
                         "\nModules not stored: BAD-MIB, \n"))
        << errors;
    EXPECT_FALSE(stored_);
    EXPECT_EQ(moduleNamed("BAD-MIB"), nullptr);
    EXPECT_EQ(objectAt("1.3.6.1.2.1.96"), nullptr);

    // Mended, the module and the one that imports from it come in.
    write("BAD-MIB.mib",
          "BAD-MIB DEFINITIONS ::= BEGIN\n"
          "IMPORTS mib-2 FROM SNMPv2-SMI;\n"
          "bad OBJECT IDENTIFIER ::= { mib-2 96 }\n"
          "END\n");
    // With skipExisting on, neither module may count as existing after the refused run. "user"
    // then resolves to 1.3.6.1.2.1.96 plus .1.
    errors = import({"USER.mib"}, true);
    EXPECT_TRUE(stored_) << errors;
    EXPECT_NE(moduleNamed("BAD-MIB"), nullptr) << errors;
    EXPECT_NE(objectAt("1.3.6.1.2.1.96.1"), nullptr) << errors;
}

TEST_F(MibImport, AutoloadFromTheWorkingDirectory) {
    import({"SNMPv2-SMI.mib"});
    // Three imports, three outcomes: AUTO-A exists with the suffix .mib, AUTO-B only with .my, and
    // AUTO-C not at all.
    write("M.mib",
          "M DEFINITIONS ::= BEGIN IMPORTS x FROM AUTO-A y FROM AUTO-B z FROM AUTO-C; END");
    write("AUTO-A.mib", "AUTO-A DEFINITIONS ::= BEGIN x OBJECT IDENTIFIER ::= { iso 5 } END");
    write("AUTO-B.my", "AUTO-B DEFINITIONS ::= BEGIN y OBJECT IDENTIFIER ::= { iso 6 } END");
    const std::string errors = import({"M.mib"});
    EXPECT_NE(errors.find("Autoloaded AUTO-A.mib\n"), std::string::npos) << errors;
    EXPECT_NE(errors.find("Autoloaded AUTO-B.my\n"), std::string::npos);
    EXPECT_NE(errors.find("Autoloading of AUTO-C failed\n"), std::string::npos);
    // The module that was not found counts among the additional files: two loaded and one failed
    // make 3, with 1 in error.
    EXPECT_NE(errors.find("Parsed 3 additional files, 1 of which contained errors\n"),
              std::string::npos);
    EXPECT_NE(errors.find("Processing module AUTO-A\n"), std::string::npos);
    // The two modules that did load are no failure of their own; only M is held back by the
    // missing AUTO-C.
    EXPECT_TRUE(errors.ends_with("Missing required modules: AUTO-C, \nCould not process: M, \n"))
        << errors;

    // Both suffixes are tried; a file of another module is no success.
    write("AUTO-C.mib", "OTHER DEFINITIONS ::= BEGIN END");
    write("AUTO-C.my", "AUTO-C DEFINITIONS ::= BEGIN z OBJECT IDENTIFIER ::= { iso 7 } END");
    const std::string second = import({"M.mib"});
    EXPECT_NE(
        second.find(
            "Autoloaded AUTO-C.mib\nFile AUTO-C.mib does not contain the needed module AUTO-C\n"
            "Autoloaded AUTO-C.my\n"),
        std::string::npos)
        << second;
    // The two processed modules are M and AUTO-C, as AUTO-A and AUTO-B are in the store since the
    // first run. The file with the wrong module is the one skipped. With skipped files the summary
    // ends in a lone period on a line of its own, which is part of the expected text.
    EXPECT_TRUE(
        second.ends_with("Processed 2 modules succesfully, skipped 1 because of parse errors\n.\n"))
        << second;
    EXPECT_NE(moduleNamed("M"), nullptr);
}

TEST_F(MibImport, AliasesAndMacroImportsNeedNoFile) {
    write("A.mib",
          "A DEFINITIONS ::= BEGIN IMPORTS OBJECT-TYPE FROM SNMPv2-SMI enterprises FROM "
          "RFC1155-SMI;\n"
          "a OBJECT IDENTIFIER ::= { enterprises 1 } END");
    const std::string first = import({"A.mib"});
    // The alias's canonical file is what an automatic load looks for.
    EXPECT_NE(first.find("Autoloaded SNMPv2-SMI.mib\n"), std::string::npos) << first;
    EXPECT_NE(objectAt("1.3.6.1.4.1.1"), nullptr);
    // Only macro names are imported here, so the module they come from needs neither a file nor a
    // stored copy, and it is not reported as missing.
    write("B.mib",
          "B DEFINITIONS ::= BEGIN IMPORTS OBJECT-TYPE, MODULE-IDENTITY FROM NOT-STORED;\n"
          "b OBJECT IDENTIFIER ::= { iso 2 } END");
    // With the file gone, B cannot get through by loading SNMPv2-SMI again.
    fs::remove("SNMPv2-SMI.mib");
    const std::string second = import({"B.mib"});
    EXPECT_TRUE(second.ends_with("Processed 1 modules succesfully.\n")) << second;
}

// Names that are no plain identifiers never become paths, even when a file
// of that name is there.
TEST_F(MibImport, LooseNamesAreNeverOpened) {
    import({"SNMPv2-SMI.mib"});
    fs::create_directory("sub");
    const std::string planted = "X DEFINITIONS ::= BEGIN x OBJECT IDENTIFIER ::= { iso 5 } END";
    // The same text is put in each place the three names would lead to: a subdirectory, an
    // absolute path and a name with an underscore. If one of them were opened, a file would be
    // there to load.
    write("sub/x.mib", planted);
    write(dir_ + "/x.mib", planted);
    write("my_mod.mib", planted);
    write("M.mib",
          "M DEFINITIONS ::= BEGIN IMPORTS a FROM sub/x b FROM " + dir_ + "/x c FROM my_mod; END");
    const std::string errors = import({"M.mib"});
    // "Autoload" begins both the success and the failure message, so this shows that no attempt
    // was made at all.
    EXPECT_EQ(errors.find("Autoload"), std::string::npos) << errors;
    // The missing names come out sorted, not in the order of the import statement, where sub/x
    // stands first.
    EXPECT_NE(errors.find("Missing required modules: " + dir_ + "/x, my_mod, sub/x, \n"),
              std::string::npos)
        << errors;
    for (const char* name : {"/x", "my_mod", "sub/x"})
        EXPECT_TRUE(isPlainModuleName(name) == false) << name;
    EXPECT_TRUE(isPlainModuleName("IF-MIB"));
    EXPECT_FALSE(isPlainModuleName(""));
    EXPECT_FALSE(isPlainModuleName(".."));
}

// What is opened where a module file is expected: only a regular file (a
// link to one too) is read; a FIFO, a directory or a missing file is an
// error of that file, and the run goes on.
TEST_F(MibImport, FilesThatAreNoModules) {
    // Nobody writes to this FIFO, so a plain blocking open for reading would wait forever. That
    // the test ends at all is part of what it checks.
    ASSERT_EQ(::mkfifo("fifo.mib", 0600), 0);
    fs::create_directory("dir.mib");
    fs::create_symlink("TEST-BASE-MIB.mib", "link.mib");
    fs::create_symlink("fifo.mib", "fifolink.mib");
    write("empty.mib", "-- nothing here\n");
    write("broken.mib", "B DEFINITIONS ::= BEGIN x ::= END");
    const std::string errors =
        import({"fifo.mib", "dir.mib", "missing.mib", "fifolink.mib", "empty.mib", "broken.mib",
                "SNMPv2-SMI.mib", "SNMPv2-TC.mib", "link.mib"});
    // The expected text is built with strerror, so it follows the wording of the platform the test
    // runs on.
    EXPECT_NE(
        errors.find("Error opening \"fifo.mib\": " + std::string(std::strerror(EINVAL)) + "\n"),
        std::string::npos)
        << errors;
    EXPECT_NE(
        errors.find("Error opening \"dir.mib\": " + std::string(std::strerror(EISDIR)) + "\n"),
        std::string::npos);
    EXPECT_NE(
        errors.find("Error opening \"missing.mib\": " + std::string(std::strerror(ENOENT)) + "\n"),
        std::string::npos);
    // The link is followed to what it points at, so a link to a FIFO fails as the FIFO itself
    // does, while link.mib leads to a regular file and is read.
    EXPECT_NE(errors.find("Error opening \"fifolink.mib\": "), std::string::npos);
    EXPECT_NE(errors.find("Warning: empty.mib contained no modules\n"), std::string::npos);
    EXPECT_NE(errors.find("broken.mib:1: syntax error at \"END\"\n"), std::string::npos);
    // The five are the FIFO, the directory, the missing file, the link to the FIFO and the syntax
    // error. The file without modules gets a warning and is not counted.
    EXPECT_NE(errors.find("Parsed 9 files, 5 of which contained errors\n"), std::string::npos);
    EXPECT_TRUE(
        errors.ends_with("Processed 4 modules succesfully, skipped 5 because of parse errors\n.\n"))
        << errors;
    // The module came in through link.mib: its name is taken from the text, not from the file
    // name.
    EXPECT_NE(moduleNamed("TEST-BASE-MIB"), nullptr);

    // A FIFO where a module is loaded automatically.
    write("N.mib", "N DEFINITIONS ::= BEGIN IMPORTS a FROM PIPE-MIB; END");
    ASSERT_EQ(::mkfifo("PIPE-MIB.mib", 0600), 0);
    const std::string autoload = import({"N.mib"});
    // A file that is there but cannot be read is named with its suffix. When no file is found at
    // all, the message names the bare module instead, as with AUTO-C.
    EXPECT_NE(autoload.find("Autoloading of PIPE-MIB.mib failed\n"), std::string::npos) << autoload;
}

TEST_F(MibImport, HugeAndDeeplyNestedFiles) {
    import({"SNMPv2-SMI.mib"});
    std::string huge =
        "H DEFINITIONS ::= BEGIN\nh OBJECT-TYPE SYNTAX Integer32 STATUS current DESCRIPTION \"";
    // 32 << 20 is 33,554,432 characters in one quoted string. The module must still be stored,
    // with the description cut to exactly kMaxDescription.
    huge += std::string(32 << 20, 'x');
    huge += "\" ::= { mib-2 77 }\nEND\n";
    write("H.mib", huge);
    huge.clear();
    write("D.mib", "D DEFINITIONS ::= BEGIN x ::= " + std::string(1 << 20, '(') + " END");
    write("E.mib", "E DEFINITIONS ::= BEGIN x ::= { " + std::string(1 << 20, '{') + " END");
    const std::string errors = import({"H.mib", "D.mib", "E.mib"});
    EXPECT_NE(errors.find("D.mib:1: syntax error at \"(\"\n"), std::string::npos) << errors;
    EXPECT_NE(errors.find("E.mib:1: syntax error at \"{\"\n"), std::string::npos) << errors;
    StoredObject* h = objectAt("1.3.6.1.2.1.77");
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(h->text("description").size(), kMaxDescription);
}

// The program's road without a server: a connector in place of the login.
struct RunResult {
    int status;
    std::string out;
    std::string errors;
};

// Takes args by value because the program name is put in front. The pointers in argv lead into
// these strings, so they are collected only after the insert, which may move the strings, and args
// lives until runMibParser has returned.
RunResult run(std::vector<std::string> args, const Connector& connect) {
    args.insert(args.begin(), "kelvun-mibparser");
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    std::ostringstream out, errors;
    const int status =
        runMibParser(static_cast<int>(argv.size()), argv.data(), connect, out, errors);
    return {status, out.str(), errors.str()};
}

TEST_F(MibImport, CommandLine) {
    // One entry for each call of the connector, as server:port:login:password. It shows both what
    // the options were read as and whether a connection was tried at all.
    std::vector<std::string> calls;
    MemoryStore* store = &store_;
    Connector connect = [&](const std::string& server, uint16_t port, const std::string& login,
                            const std::string& password) {
        calls.push_back(server + ":" + std::to_string(port) + ":" + login + ":" + password);
        // The Connection owns its store and destroys it when a run is over. This wrapper is what
        // gets destroyed, while every call is passed on to the fixture's store, so what one run
        // imports is there for the next.
        struct Borrowed : ObjectStore {
            explicit Borrowed(MemoryStore& s) : s(s) {}
            SelectResult select(const std::string& r, const std::string& p) override {
                return s.select(r, p);
            }
            CreateResult create(const std::string& a, const std::string& b,
                                const PropertyList& c) override {
                return s.create(a, b, c);
            }
            int32_t update(const std::string& a, const std::string& b,
                           const PropertyList& c) override {
                return s.update(a, b, c);
            }
            std::size_t sendDelete(const std::string& a, const std::string& b) override {
                return s.sendDelete(a, b);
            }
            int32_t awaitDelete(std::size_t t) override { return s.awaitDelete(t); }
            MemoryStore& s;
        };
        return Connection{std::make_unique<Borrowed>(*store), store->rootId()};
    };

    // Help is a success, yet its text goes to the error stream. No login is given and none is
    // asked for.
    RunResult help = run({"-h"}, connect);
    EXPECT_EQ(help.status, 0);
    EXPECT_TRUE(help.errors.starts_with(
        "Kelvun MIB importing utility\nUsage:\n\nkelvun-mibparser  [-s server] [-p port]\n"
        "\t<-l login> [-P password] [-n] [-h] <-e | -r | mibfile...>\n\n"))
        << help.errors;
    EXPECT_NE(help.errors.find("   -n\t\t: Skip MIB modules already in Kelvun database.\n"),
              std::string::npos);
    EXPECT_TRUE(help.errors.ends_with(
        "   -h\t\t: This help text.\n\n\nExample: kelvun-mibparser -ladmin TCP-MIB.mib\n"));

    struct Bad {
        std::vector<std::string> args;
        std::string first;
    };
    // Each row holds the words and the start of the expected error text. In the third, "-n" is not
    // taken as the value of -l, because it begins with "-". 12a is refused as a whole instead of
    // being read as 12, and 70000 is above 65535, the most a uint16_t port can hold.
    for (const Bad& b : std::vector<Bad>{
             {{"-x"}, "Error: -x is not a valid option.\n\nKelvun MIB importing utility\n"},
             {{"-"}, "Error: - is not a valid option.\n\n"},
             {{"-l", "-n"}, "Error: Option -l needs a argument.\nKelvun MIB"},
             {{"-Ppw", "a.mib"}, "Error: Missing login parameter!\n\nKelvun MIB"},
             // Only "-" starts an option: "/ladmin" is a file name.
             {{"-Ppw", "/ladmin"}, "Error: Missing login parameter!\n\nKelvun MIB"},
             {{"-ladmin", "-Ppw", "-p", "12a"}, "Exception: Error parsing: \"12a\"\n"},
             {{"-ladmin", "-Ppw", "-p", "70000"},
              "Failed connecting to server localhost\nInvalid port 70000\n"},
         }) {
        RunResult r = run(b.args, connect);
        EXPECT_EQ(r.status, 1) << b.args[0];
        EXPECT_TRUE(r.errors.starts_with(b.first)) << r.errors;
    }
    // Neither the help nor any of the bad command lines got as far as the connector, not even the
    // one with the port out of range.
    EXPECT_TRUE(calls.empty());

    // An EFatal thrown by the connector has to end as status 1 with its text below the server's
    // name, and not leave runMibParser.
    RunResult failed =
        run({"-ladmin", "-Ppw", "-s", "nohost"},
            [](const std::string&, uint16_t, const std::string&, const std::string&) -> Connection {
                throw error::EFatal("Wrong username / password");
            });
    EXPECT_EQ(failed.status, 1);
    EXPECT_EQ(failed.errors, "Failed connecting to server nohost\nWrong username / password\n");

    // A glued value and a value in the next word are the same options; a
    // next word beginning with "/" is a value.
    RunResult empty = run({"-ladmin", "-P", "/secret", "-p4000", "-s", "h"}, connect);
    // No file words is not an error: the run connects, does nothing and reports zero.
    EXPECT_EQ(empty.status, 0);
    EXPECT_EQ(empty.errors, "Parsed 0 files\nProcessed 0 modules succesfully.\n");
    EXPECT_EQ(calls.back(), "h:4000:admin:/secret");

    // -f takes the next word as its value and does nothing more with it. If "ignored" were read as
    // a file name, it would be a file that cannot be opened and the plain summary would not
    // follow.
    RunResult imported = run({"-ladmin", "-Ppw", "-f", "ignored", "SNMPv2-SMI.mib"}, connect);
    EXPECT_EQ(imported.status, 0);
    EXPECT_TRUE(imported.errors.ends_with("Processed 1 modules succesfully.\n")) << imported.errors;
    RunResult skipped = run({"-n", "-ladmin", "-Ppw", "SNMPv2-SMI.mib"}, connect);
    EXPECT_NE(skipped.errors.find("Skipping existing module SNMPv2-SMI\n"), std::string::npos);

    // -r wins over -e, and file words are then ignored.
    RunResult both = run({"-ladmin", "-Ppw", "-e", "-r", "TEST-BASE-MIB.mib"}, connect);
    EXPECT_EQ(both.status, 0);
    EXPECT_TRUE(both.out.starts_with("Removing all unused MIB modules.")) << both.out;
    // Had the file word been used, the module would be in the store now.
    EXPECT_EQ(moduleNamed("TEST-BASE-MIB"), nullptr);
    RunResult listed = run({"-ladmin", "-Ppw", "-e", "TEST-BASE-MIB.mib"}, connect);
    // The list is empty because the -r run before it removed SNMPv2-SMI, which no check used. The
    // file word is ignored with -e as well.
    EXPECT_EQ(listed.out, "No MIB modules currently imported.\n\n");

    // Modules that cannot be made ready are not stored: the run fails.
    write("M.mib", "M DEFINITIONS ::= BEGIN IMPORTS a FROM GONE; END");
    RunResult missing = run({"-ladmin", "-Ppw", "M.mib"}, connect);
    EXPECT_EQ(missing.status, 1);
    EXPECT_EQ(moduleNamed("M"), nullptr);
    EXPECT_TRUE(
        missing.errors.ends_with("Missing required modules: GONE, \nCould not process: M, \n"));
}

}  // namespace
