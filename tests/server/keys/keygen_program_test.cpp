// kelvun-keygen under the test's daemon with the stand-in database server:
// its start and end, the key pool's slot rules, and the station key pairs
// with their lock.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "common/bignum.h"
#include "common/key_generation.h"
#include "common/property.h"
#include "tests/server/keys/keys_harness.h"

namespace keys::test {
namespace {

using security::BigNum;

constexpr int32_t kKeygenDebug = 0x20000;
constexpr int32_t kGeneralDebug = 4;

// A daemon whose database stand-in holds the script and starts keygen.
struct KeygenRun {
    KeysDaemon d;
    explicit KeygenRun(const std::string& script = "", int32_t logMask = 0) {
        d.environment["KV_TEST_DBMS"] = script;
        d.config.log_mask = logMask;
    }
    // Slots 0 ... n - 1 with a set and uses left (the numbers are not
    // checked by keygen).
    void fullPool(uint32_t n) {
        d.config.spare_keypool_size = n;
        for (uint32_t i = 0; i < n; ++i) setSlot(i, "1");
    }
    // An empty `uses` leaves the count variable out altogether instead of storing an empty text;
    // the "nocount" state relies on this to tell a missing count from a zero one.
    void setSlot(uint32_t i, const std::string& uses) {
        const std::string n = std::to_string(i);
        d.variables["keypool_p" + n] = "23";
        d.variables["keypool_g" + n] = "5";
        if (!uses.empty()) d.variables["keypool_uses_left" + n] = uses;
    }
    int run() {
        d.start(kDbms);
        return d.exitCode(kKeygen);
    }
    std::vector<std::string> lines() const { return d.texts(kKeygen); }
    bool logged(const std::string& text) const { return d.hasLog(kKeygen, text); }
};

// An update as "<id> <version> <property>[=<value>],...": the lock property
// with its value, the others by number.
std::string summary(const queues::event* e) {
    // The cast is unchecked, so the event must be a TQL_UPDATE; updates() and keyUpdate() make
    // sure of it by asking eventsOf for that type. A lock reads "7.1 100.1.7 3309=1", a key update
    // "7.1 101.1.7 3410,3411,3412,3415,3416,3417".
    const auto& u = static_cast<const queues::event_of<queues::TQL_UPDATE>&>(*e).payload;
    std::string out = tql::id_t::toString(u.id) + " " + tql::versionToString(u.version) + " ";
    for (std::size_t i = 0; i < u.properties.size(); ++i) {
        const tql::property_t& p = *u.properties[i];
        if (i != 0) out += ",";
        out += std::to_string(p.name);
        // Key values are new in each run and could not be compared with a fixed text, so they are
        // named by number only.
        if (p.name == 3309) out += "=" + p.valueText();
    }
    return out;
}

// Tests compare the whole list, so an extra, missing or reordered update fails as well as a wrong
// one.
std::vector<std::string> updates(const KeysDaemon& d) {
    std::vector<std::string> out;
    for (const queues::event* e : d.eventsOf(queues::TQL_UPDATE)) out.push_back(summary(e));
    return out;
}

// Signature pair first, then encryption pair, each as n, e, d. The list is matched as text against
// summary(), so an update with the same properties in another order would not be recognized.
const std::string kKeyList = "3410,3411,3412,3415,3416,3417";

TEST(KeygenProgram, StartsFillsTheStationAndEndsInOrder) {
    KeygenRun r;
    r.fullPool(1);
    ASSERT_EQ(r.run(), 0) << r.d.errors(kKeygen);
    std::vector<std::string> lines = r.lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.front(), "Keygen process is alive");
    EXPECT_EQ(lines.back(), "Process exiting");
    // INIT_OK names the database server only.
    EXPECT_EQ(r.d.dependencies(kKeygen), (std::set<queues::queue_t>{kDbms}));
    EXPECT_EQ(std::count(r.d.started.begin(), r.d.started.end(), kKeygen), 1);
    // The station keys travel as database updates, not as variables, so with a full pool nothing
    // may be stored here.
    EXPECT_TRUE(r.d.stores.empty());
    EXPECT_TRUE(r.d.errors(kKeygen).empty());
}

// ---- The key pool ----

struct PoolCase {
    const char* label;
    uint32_t slots;
    // Per slot: "full", "nocount" (set, no count), "empty", "nog" (no
    // generator), or a count text with a set.
    std::vector<std::string> state;
    // Per pass that stored: the slots that got a new set ("N<i>") or only a
    // count ("C<i>"), joined by " ".
    std::vector<std::string> stores;
};

class KeygenKeyPool : public ::testing::TestWithParam<PoolCase> {};

TEST_P(KeygenKeyPool, FillsSlotsOnePerPass) {
    const PoolCase& c = GetParam();
    // Without a grid config no RSA pairs are made, so each random request seen below belongs to
    // the pool. The last check of this test needs that.
    KeygenRun r("stations 0");
    r.d.config.spare_keypool_size = c.slots;
    // No case starts with a count of 4, so a 4 found later can only have been written by keygen.
    r.d.config.keypool_reuse = 4;
    // Runs over the states, not the slots: a case may describe more slots than the pool size, to
    // show that keygen ignores the surplus.
    for (uint32_t i = 0; i < c.state.size(); ++i) {
        const std::string& s = c.state[i];
        const std::string n = std::to_string(i);
        if (s == "empty") continue;
        // The count is a good one, which leaves the missing generator as the only reason for a new
        // set.
        if (s == "nog") {
            r.d.variables["keypool_p" + n] = "23";
            r.d.variables["keypool_uses_left" + n] = "1";
            continue;
        }
        r.setSlot(i, s == "full" ? "1" : s == "nocount" ? "" : s);
    }
    // A variable outside the pool, checked at the end: storing pool slots must not disturb the
    // others.
    r.d.variables["entropy"] = "kept";
    ASSERT_EQ(r.run(), 0) << r.d.errors(kKeygen);

    std::vector<std::string> got;
    // One entry per store. The modulus is looked for first, so a slot that got a set and a count
    // is reported as "N" alone. A store touching no slot would add an empty text and fail the
    // comparison.
    for (const queues::string_map& store : r.d.stores) {
        std::string pass;
        for (uint32_t i = 0; i < c.slots; ++i) {
            const std::string n = std::to_string(i);
            if (store.count("keypool_p" + n) != 0) {
                pass += (pass.empty() ? "N" : " N") + n;
                EXPECT_EQ(store.at("keypool_uses_left" + n), "4");
            } else if (store.count("keypool_uses_left" + n) != 0) {
                pass += (pass.empty() ? "C" : " C") + n;
                EXPECT_EQ(store.at("keypool_uses_left" + n), "4");
            }
        }
        got.push_back(pass);
    }
    EXPECT_EQ(got, c.stores);
    const std::vector<std::string> lines = r.lines();
    const auto sets = std::count(lines.begin(), lines.end(),
                                 "Will generate a new key parameter set. This may take some time");
    int expected = 0;
    // Adds one for each store that holds a new set: {"C0 N1", "C2"} gives 1, because the second
    // store only writes a count.
    for (const std::string& s : c.stores) expected += s.find('N') != std::string::npos;
    EXPECT_EQ(sets, expected);
    // A pass per new set, and one more that makes none.
    EXPECT_EQ(r.d.variableReads, expected + 1);
    EXPECT_EQ(r.d.variables.at("entropy"), "kept");

    // Every new set is a 1024-bit modulus with a generator below it.
    for (uint32_t i = 0; i < c.slots; ++i) {
        const std::string n = std::to_string(i);
        ASSERT_EQ(r.d.variables.count("keypool_uses_left" + n), 1u) << n;
        // 23 is the modulus setSlot() put there, so this slot kept its old set and has no
        // generated numbers to check.
        if (r.d.variables.at("keypool_p" + n) == "23") continue;
        BigNum N, G;
        N.assignDecimal(r.d.variables.at("keypool_p" + n));
        G.assignDecimal(r.d.variables.at("keypool_g" + n));
        EXPECT_EQ(N.bitLength(), 1024u);
        EXPECT_TRUE(G > BigNum(1) && G < N);
    }
    // Key material comes from the daemon, asked to prefer its stored
    // entropy.
    for (const auto& request : r.d.randomRequests) EXPECT_TRUE(request.prefer_pure_entropy);
    // A run that only writes counts, or nothing at all, must not draw on the daemon's randomness.
    EXPECT_EQ(r.d.randomRequests.empty(), expected == 0);
}

// A new set ends its pass. With {"nocount", "empty", "nocount"}, the first pass counts slot 0,
// makes a set for slot 1 and stores both; slot 2 is reached only in the second pass, which gives
// "C0 N1" and then "C2".
INSTANTIATE_TEST_SUITE_P(
    Slots, KeygenKeyPool,
    ::testing::Values(
        PoolCase{"FullPoolIsLeftAlone", 2, {"full", "full"}, {}},
        PoolCase{"PositiveCountIsKept", 1, {"3"}, {}},
        PoolCase{"MissingCountGetsTheReuseCountOnly", 2, {"nocount", "full"}, {"C0"}},
        PoolCase{"ZeroCountGetsANewSet", 1, {"0"}, {"N0"}},
        PoolCase{"NegativeCountGetsANewSet", 1, {"-2"}, {"N0"}},
        PoolCase{"MissingGeneratorGetsANewSet", 1, {"nog"}, {"N0"}},
        PoolCase{"TwoEmptySlotsTakeTwoPasses", 3, {"empty", "full", "empty"}, {"N0", "N2"}},
        PoolCase{
            "CountsBeforeANewSetGoInItsStore", 3, {"nocount", "empty", "nocount"}, {"C0 N1", "C2"}},
        PoolCase{"SlotsBeyondTheSizeAreNotLookedAt", 1, {"full", "empty"}, {}}),
    [](const auto& info) { return std::string(info.param.label); });

// Slot 0 is fine and slot 1 has the count "many". The parse error ends the program with code 1,
// before any store and without the usual last line.
TEST(KeyPoolCount, ThatIsNotANumberEndsTheRun) {
    KeygenRun r("stations 0");
    r.d.config.spare_keypool_size = 2;
    r.setSlot(0, "1");
    r.setSlot(1, "many");
    EXPECT_EQ(r.run(), 1);
    EXPECT_EQ(r.d.errors(kKeygen), "Caught: Error parsing: \"many\"\n");
    EXPECT_TRUE(r.d.stores.empty());
    EXPECT_FALSE(r.logged("Process exiting"));
}

// ---- The station keys ----

// The key update's three numbers of one pair, from property `first` on.
struct Pair {
    BigNum n, e, d;
};
Pair pairOf(const queues::event* update, uint32_t first) {
    const auto& u = static_cast<const queues::event_of<queues::TQL_UPDATE>&>(*update).payload;
    Pair pair;
    for (const auto& p : u.properties) {
        // The cast comes before the name is looked at, so each property of the update must be a
        // bignum. Pass only what keyUpdate() found. A number that is absent leaves its field at
        // the default value.
        const auto& value = static_cast<const tql::property_bignum_t&>(*p).value;
        if (p->name == first) pair.n = value;
        if (p->name == first + 1) pair.e = value;
        if (p->name == first + 2) pair.d = value;
    }
    return pair;
}

// n of the bit count, and (m^e)^d = m.
void expectWorkingPair(const Pair& pair, std::size_t bits) {
    EXPECT_EQ(pair.n.bitLength(), bits);
    // All three messages are far below n, so the round trip must return m itself and not a
    // remainder of it.
    for (uint32_t m : {2u, 3u, 65537u}) {
        const BigNum c = security::base_power_modulo(BigNum(m), pair.e, pair.n);
        EXPECT_EQ(security::base_power_modulo(c, pair.d, pair.n), BigNum(m)) << m;
    }
}

// The key update among the updates the database got.
const queues::event* keyUpdate(const KeysDaemon& d, std::size_t which = 0) {
    for (const queues::event* e : d.eventsOf(queues::TQL_UPDATE)) {
        if (summary(e).find(kKeyList) == std::string::npos) continue;
        if (which-- == 0) return e;
    }
    return nullptr;
}

TEST(StationKeys, MissingKeysAreMadeUnderTheLock) {
    KeygenRun r("", kKeygenDebug | kGeneralDebug);
    r.fullPool(1);
    ASSERT_EQ(r.run(), 0) << r.d.errors(kKeygen);
    // Each update names the version it replaces: the lock names 100 and makes 101, the keys name
    // 101 and make 102, and the unlock names 102.
    EXPECT_EQ(updates(r.d),
              (std::vector<std::string>{"7.1 100.1.7 3309=1", "7.1 101.1.7 " + kKeyList,
                                        "7.1 102.1.7 3309=0"}));
    // The select: Domain (flags 0), then GridConfig with all properties and
    // the key properties named, since the private ones come only so.
    const auto selects = r.d.eventsOf(queues::TQL_SELECT);
    ASSERT_EQ(selects.size(), 2u);
    const auto& first = static_cast<const queues::event_of<queues::TQL_SELECT>&>(*selects[0]);
    EXPECT_EQ(first.payload.root_ids, (queues::id_list{tql::id_t{0, 1}}));
    EXPECT_EQ(first.payload.flags, 0);
    EXPECT_EQ(first.payload.pattern->class_, 3u);
    EXPECT_EQ(first.payload.pattern->flags, 0);
    ASSERT_EQ(first.payload.pattern->next.size(), 1u);
    const tql::select_node_t& station = *first.payload.pattern->next[0];
    EXPECT_EQ(station.class_, 51u);
    EXPECT_EQ(station.flags, 2);
    EXPECT_EQ(station.wanted_properties, (std::set<uint32_t>{3410, 3411, 3412, 3415, 3416, 3417}));
    // The unlock fetches the object again by its id.
    const auto& again = static_cast<const queues::event_of<queues::TQL_SELECT>&>(*selects[1]);
    EXPECT_EQ(again.payload.root_ids, (queues::id_list{tql::id_t{7, 1}}));
    EXPECT_EQ(again.payload.pattern->class_, 51u);

    const queues::event* keys = keyUpdate(r.d);
    ASSERT_NE(keys, nullptr);
    const auto& u = static_cast<const queues::event_of<queues::TQL_UPDATE>&>(*keys).payload;
    EXPECT_EQ(u.flags, 0);
    for (const auto& p : u.properties) EXPECT_EQ(p->modifiers, 0);
    const Pair sign = pairOf(keys, 3410), crypt = pairOf(keys, 3415);
    expectWorkingPair(sign, 512);
    expectWorkingPair(crypt, 512);
    EXPECT_NE(sign.n, crypt.n);

    const std::vector<std::string> expected = {
        "Keygen process is alive",
        "Successfully acquired lock on id 7.1 100.1.7->101.1.7",
        "Acquired lock on station object",
        "Generating signature RSA keypair (512 bits)",
        "Generating encryption RSA keypair (512 bits)",
        "Setting RSA keypairs in DBMS.",
        "Process exiting"};
    EXPECT_EQ(r.lines(), expected);
    // The private exponents appear in no line.
    for (const LogLine& l : r.d.logs) {
        EXPECT_EQ(l.text.find(sign.d.toString()), std::string::npos);
        EXPECT_EQ(l.text.find(crypt.d.toString()), std::string::npos);
    }
    for (const auto& request : r.d.randomRequests) EXPECT_TRUE(request.prefer_pure_entropy);
}

TEST(StationKeys, PresentKeysAreLeftAlone) {
    KeygenRun r("keys", kKeygenDebug);
    r.fullPool(1);
    ASSERT_EQ(r.run(), 0) << r.d.errors(kKeygen);
    EXPECT_TRUE(r.logged("The local station has all needed keys."));
    // The list would include lock updates too, so this also shows that the lock is not taken when
    // there is nothing to make.
    EXPECT_TRUE(updates(r.d).empty());
}

TEST(StationKeys, ANullKeyMakesAllSixAgain) {
    // Only the private exponent of the signature pair is null, yet the encryption pair is replaced
    // with it.
    KeygenRun r("keys;null 3412");
    r.fullPool(1);
    ASSERT_EQ(r.run(), 0) << r.d.errors(kKeygen);
    EXPECT_EQ(updates(r.d),
              (std::vector<std::string>{"7.1 100.1.7 3309=1", "7.1 101.1.7 " + kKeyList,
                                        "7.1 102.1.7 3309=0"}));
    ASSERT_NE(keyUpdate(r.d), nullptr);
    expectWorkingPair(pairOf(keyUpdate(r.d), 3410), 512);
}

TEST(StationKeys, AnOddKeyLengthIsRaisedToTheNextEvenOne) {
    KeygenRun r;
    r.fullPool(1);
    r.d.config.ssec_keylength = 513;
    ASSERT_EQ(r.run(), 0) << r.d.errors(kKeygen);
    EXPECT_TRUE(r.logged("ssec_keylength 513 is odd, using 514"));
    EXPECT_TRUE(r.logged("Generating signature RSA keypair (514 bits)"));
    ASSERT_NE(keyUpdate(r.d), nullptr);
    // The log line above covers the signature pair and this the encryption pair, so the raised
    // length is seen in both.
    expectWorkingPair(pairOf(keyUpdate(r.d), 3415), 514);
}

struct NoWorkCase {
    const char* label;
    const char* script;
    int32_t logMask;
    std::vector<std::string> lines;  // between the first line and the last
};

class StationWithoutWork : public ::testing::TestWithParam<NoWorkCase> {};

TEST_P(StationWithoutWork, LogsAndEndsWithoutKeys) {
    const NoWorkCase& c = GetParam();
    KeygenRun r(c.script, c.logMask);
    r.fullPool(1);
    ASSERT_EQ(r.run(), 0) << r.d.errors(kKeygen);
    std::vector<std::string> lines = r.lines();
    // With fewer than two lines the range below would run backwards. Exactly two give an empty
    // list, as the case without debug expects.
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(std::vector<std::string>(lines.begin() + 1, lines.end() - 1), c.lines);
    // Only key updates are ruled out, since a case that loses the lock has still tried to take it.
    EXPECT_EQ(keyUpdate(r.d), nullptr);
}

const char* const kBusy = "Unable to lock grid config object - another server is busy with it";

// Refusal codes 3 and 1 both count as a lost race and give the same two lines. Code 5 is logged
// with the database's error text instead. The run still ends with code 0 in each case.
INSTANTIATE_TEST_SUITE_P(
    Cases, StationWithoutWork,
    ::testing::Values(NoWorkCase{"NoGridConfigIsLoggedForDebugOnly",
                                 "stations 0",
                                 kKeygenDebug,
                                 {"No Grid configuration found - will not generate station keys"}},
                      NoWorkCase{"NoGridConfigWithoutDebug", "stations 0", 0, {}},
                      NoWorkCase{"TwoGridConfigsCannotBe",
                                 "stations 2",
                                 0,
                                 {"Got 2 grid config objects - this cannot happen!"}},
                      NoWorkCase{"LosingTheLockRaceWithCode3",
                                 "bump",
                                 kGeneralDebug,
                                 {"Someone beat me to locking 7.1", kBusy}},
                      NoWorkCase{"LosingTheLockRaceWithCode1",
                                 "bump;stale 1",
                                 kGeneralDebug,
                                 {"Someone beat me to locking 7.1", kBusy}},
                      NoWorkCase{
                          "ARefusedLockIsLogged",
                          "lockfail 5",
                          0,
                          {"Error locking 7.1: lock refused by the test; second detail", kBusy}}),
    [](const auto& info) { return std::string(info.param.label); });

TEST(StationKeys, AKeyUpdateRefusedWithCode3StartsAgainAfterTheUnlock) {
    KeygenRun r("keyfail 3");
    r.fullPool(1);
    ASSERT_EQ(r.run(), 0) << r.d.errors(kKeygen);
    // The refused key update leaves the object at 101, so the unlock names 101 again and makes
    // 102. The second round then locks at 102, sets the keys at 103 and unlocks at 104.
    EXPECT_EQ(updates(r.d),
              (std::vector<std::string>{"7.1 100.1.7 3309=1", "7.1 101.1.7 " + kKeyList,
                                        "7.1 101.1.7 3309=0", "7.1 102.1.7 3309=1",
                                        "7.1 103.1.7 " + kKeyList, "7.1 104.1.7 3309=0"}));
    const std::vector<std::string> lines = r.lines();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "Setting RSA keypairs in DBMS."), 2);
}

TEST(StationKeys, AKeyUpdateRefusedOtherwiseUnlocksAndEndsTheRun) {
    KeygenRun r("keyfail 5");
    r.fullPool(1);
    EXPECT_EQ(r.run(), 1);
    // No second round follows code 5, but the unlock is still sent before the error ends the
    // program, so the object does not stay locked. It names 101 because the refused update changed
    // nothing.
    EXPECT_EQ(updates(r.d),
              (std::vector<std::string>{"7.1 100.1.7 3309=1", "7.1 101.1.7 " + kKeyList,
                                        "7.1 101.1.7 3309=0"}));
    EXPECT_EQ(r.d.errors(kKeygen), "Caught: key update refused by the test; second detail\n");
    EXPECT_FALSE(r.logged("Process exiting"));
}

}  // namespace
}  // namespace keys::test
