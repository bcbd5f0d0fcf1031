/*
 * Checks how property values are laid out as entries of a record and how they are read back. One
 * table compares encodeValue with literal bytes; another feeds hand-made records to loadFrom or
 * loadCompatFrom and folds error text, value and flags into one string to compare. The remaining
 * tests send values both ways, and cover padding, links that don't fit, and the conversion between
 * identifiers and node ids. Records are plain byte vectors, so no engine is opened, and kRef
 * supplies the object position that error texts name.
 */
#include "server/database/mdb/property.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/errors.h"
#include "server/database/mdb/errors.h"

namespace {

using mdb::format::put32;
using Bytes = std::vector<uint8_t>;
using U32 = mdb::PropertySomething32<unsigned int, 1>;

// Appears as 7:4096 in the expected error texts.
constexpr mdb::ObjectRef kRef{7, 4096};

// Takes the most significant byte first: {1, 0} is 256.
security::BigNum bigOf(Bytes msbFirst) {
    security::BigNum n;
    n.setBytes(msbFirst.data(), msbFirst.size());
    return n;
}

Bytes encoded(const mdb::Property& p) {
    // The buffer is filled with 0xAA first, so a padding byte that the encoder leaves unwritten
    // shows up as 0xAA where the table expects 0.
    Bytes e(p.entrySize(), 0xAA);
    p.encodeValue(e.data());
    return e;
}

// A record made of raw entries, each given as (id, type word, value bytes);
// the entry length is 12 plus the value's size.
struct Raw {
    uint32_t id;
    // In the cases below the top bit means inherited and the next one an explicit null, with the
    // type in the low bits: 0xC0000006 is type 6 with both set.
    uint32_t type;
    Bytes value;
};
Bytes recordOf(std::initializer_list<Raw> entries) {
    // The first four bytes are kept for the record's total length, which is known only at the end.
    // One entry with a 4-byte value gives an entry length of 16 and a total of 20. Values are
    // taken as given, without padding, so a case can describe an entry that is too short.
    Bytes r(4);
    for (const Raw& e : entries) {
        size_t at = r.size();
        r.resize(at + 12 + e.value.size());
        put32(r.data() + at, e.id);
        put32(r.data() + at + 4, uint32_t(12 + e.value.size()));
        put32(r.data() + at + 8, e.type);
        std::copy(e.value.begin(), e.value.end(), r.begin() + long(at) + 12);
    }
    put32(r.data(), uint32_t(r.size()));
    return r;
}

// The text of the storage engine error that f raises, prefixed with the
// error's kind, or "ok".
std::string outcome(const std::function<void()>& f) {
    // Catches the five error kinds that the tables name. Another exception passes through and
    // fails the test, so it can't be mistaken for an expected outcome. The caller can still look
    // at the property after a failed load.
    try {
        f();
    } catch (const mdb::error_implicit_nullprop& e) {
        return "implicit: " + e.message();
    } catch (const mdb::error_explicit_nullprop& e) {
        return "explicit: " + e.message();
    } catch (const mdb::error_wrongtype& e) {
        return "wrongtype: " + e.message();
    } catch (const mdb::error_need_repair& e) {
        return "repair: " + e.message();
    } catch (const mdb::error_range& e) {
        return "range: " + e.message();
    }
    return "ok";
}

struct LayoutCase {
    const char* label;
    // A factory and not a finished property, because the parameter has to be copyable and a
    // unique_ptr is not.
    std::function<std::unique_ptr<mdb::Property>()> make;
    Bytes bytes;
};

class StoredLayout : public ::testing::TestWithParam<LayoutCase> {};

TEST_P(StoredLayout, EntryBytes) {
    // The comparison covers the whole entry: id, length, type word, value and padding.
    auto p = GetParam().make();
    EXPECT_EQ(encoded(*p), GetParam().bytes);
}

INSTANTIATE_TEST_SUITE_P(
    Values, StoredLayout,
    ::testing::Values(
        LayoutCase{"BoolTrue",
                   [] { return std::make_unique<mdb::PropertyBool>(3, true); },
                   {0, 0, 0, 3, 0, 0, 0, 16, 0, 0, 0, 6, 1, 0, 0, 0}},
        LayoutCase{"BoolInherited",
                   [] {
                       auto p = std::make_unique<mdb::PropertyBool>(3);
                       // The flag shows up as the top bit of the type word, the 0x80 byte, while
                       // the value stays 0.
                       p->inherited = true;
                       return p;
                   },
                   {0, 0, 0, 3, 0, 0, 0, 16, 0x80, 0, 0, 6, 0, 0, 0, 0}},
        LayoutCase{"BigNumZero",
                   [] { return std::make_unique<mdb::PropertyBigNum>(4); },
                   {0, 0, 0, 4, 0, 0, 0, 16, 0, 0, 0, 7, 0, 0, 0, 0}},
        LayoutCase{"BigNum256",
                   [] {
                       // The 12-byte entry header, a 4-byte count and 2 magnitude bytes make 18,
                       // padded to 24.
                       return std::make_unique<mdb::PropertyBigNum>(4, bigOf({1, 0}));
                   },
                   {0, 0, 0, 4, 0, 0, 0, 24, 0, 0, 0, 7, 0, 0, 0, 2, 1, 0, 0, 0, 0, 0, 0, 0}},
        LayoutCase{"BigNumFiveBytes",
                   [] {
                       // 16 + 5 = 21 bytes, so three zeros fill the entry up to 24.
                       return std::make_unique<mdb::PropertyBigNum>(4, bigOf({1, 2, 3, 4, 5}));
                   },
                   {0, 0, 0, 4, 0, 0, 0, 24, 0, 0, 0, 7, 0, 0, 0, 5, 1, 2, 3, 4, 5, 0, 0, 0}},
        LayoutCase{
            "BigNumNineBytes",
            [] {
                // One byte more than a full group of 8: 16 + 9 = 25, which is padded to 32.
                return std::make_unique<mdb::PropertyBigNum>(4, bigOf({9, 8, 7, 6, 5, 4, 3, 2, 1}));
            },
            {0, 0, 0, 4, 0, 0, 0, 32, 0, 0, 0, 7, 0, 0, 0, 9,
             9, 8, 7, 6, 5, 4, 3, 2,  1, 0, 0, 0, 0, 0, 0, 0}},
        LayoutCase{"StringListEmpty",
                   [] { return std::make_unique<mdb::PropertyList<mdb::PropertyString>>(8); },
                   {0, 0, 0, 8, 0, 0, 0, 24, 0, 0, 1, 3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
        LayoutCase{"StringList",
                   [] {
                       // Each string is stored with a terminating zero and padded to 8 bytes: "ab"
                       // takes 8, the empty string 8, and "12345678" needs 9 and takes 16. With
                       // the 12-byte header, the count and 4 more zero bytes that makes 52, and
                       // the entry ends at 56.
                       return std::make_unique<mdb::PropertyList<mdb::PropertyString>>(
                           8, std::vector<std::string>{"ab", "", "12345678"});
                   },
                   {0,   0,   0,   8,   0,   0,   0, 56, 0, 0, 1, 3, 0, 0, 0, 3, 0, 0,   0,
                    0,   'a', 'b', 0,   0,   0,   0, 0,  0, 0, 0, 0, 0, 0, 0, 0, 0, '1', '2',
                    '3', '4', '5', '6', '7', '8', 0, 0,  0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
        LayoutCase{"MarkIndex",
                   [] {
                       // The first halves of the three links are packed as single bytes behind the
                       // flag (0, 255, 2), and the second halves follow as 32-bit words (1,
                       // 0x01020304, 9). That is 16 bytes after the 12-byte header, padded from 28
                       // to 32. Distinct numbers show up a swapped pair.
                       auto p = std::make_unique<mdb::PropertyMarkIndex>(65);
                       p->flag = true;
                       p->prev = {0, 1};
                       p->next = {255, 0x01020304};
                       p->last = {2, 9};
                       return p;
                   },
                   {0, 0, 0, 65, 0, 0, 0, 32, 0, 0, 0, 14, 1, 0, 255, 2,
                    0, 0, 0, 1,  1, 2, 3, 4,  0, 0, 0, 9,  0, 0, 0,   0}}),
    [](const auto& info) { return std::string(info.param.label); });

// The size includes the padding up to the next multiple of 8, so it depends on the offset a where
// the value starts. The single byte of a bool takes 8 at a = 0, 1 at a = 7 and 8 again at a = 8.
// The mark index takes 16 plus the gap: at a = 3 that is 21, ending at 24. For the big number just
// the aligned end and a minimum of 8 are tested.
TEST(StoredValueSizes, PaddingFollowsTheOffset) {
    mdb::PropertyBool b;
    mdb::PropertyMarkIndex m;
    mdb::PropertyBigNum n(0, bigOf({1, 0}));
    for (uint32_t a = 0; a < 16; ++a) {
        EXPECT_EQ(b.paddedSize(a), 8 - a % 8) << a;
        EXPECT_EQ(m.paddedSize(a), 16 + (8 - a % 8) % 8) << a;
        EXPECT_EQ((a + n.paddedSize(a)) % 8, 0u) << a;
        EXPECT_GE(n.paddedSize(a), 8u) << a;
    }
}

// Reading one entry back from a record: the outcome, the value read and
// the inherited flag after the read.
struct ReadCase {
    const char* label;
    Bytes record;
    std::function<std::string(const Bytes&)> read;
    // The complete string, so a failing case also fixes what the property holds after the error.
    std::string want;
};

std::string readBool(const Bytes& r, bool inheritedBefore = false) {
    mdb::PropertyBool p(5);
    // Set before the load so that a case can show the flag being cleared when the entry is absent.
    p.inherited = inheritedBefore;
    std::string got = outcome([&] { p.loadFrom(r.data(), kRef); });
    return got + (p.value ? " true" : " false") + (p.inherited ? " inherited" : "");
}

std::string readBig(const Bytes& r) {
    // A new property holds 0, so the "0" behind an error text shows that the failed load left no
    // partial number.
    mdb::PropertyBigNum p(5);
    std::string got = outcome([&] { p.loadFrom(r.data(), kRef); });
    return got + " " + p.value.toString();
}

std::string readNodeId(const Bytes& r) {
    mdb::PropertyNodeId p(5);
    std::string got = outcome([&] { p.loadFrom(r.data(), kRef); });
    return got + " " + mdb::toString(p.value);
}

std::string readMark(const Bytes& r) {
    mdb::PropertyMarkIndex p(5);
    std::string got = outcome([&] { p.loadFrom(r.data(), kRef); });
    // Prints prev, next and last in that order, after the flag.
    return got + (p.flag ? " marked " : " ") + mdb::toString(p.prev) + " " + mdb::toString(p.next) +
           " " + mdb::toString(p.last);
}

std::string readStrings(const Bytes& r) {
    // Starts with an element in place: if a load kept the former contents, "[old]" would appear in
    // the result.
    mdb::PropertyList<mdb::PropertyString> p(5, {"old"});
    std::string got = outcome([&] { p.loadFrom(r.data(), kRef); });
    for (const std::string& s : p.elements) got += " [" + s + "]";
    return got;
}

std::string readVersion(const Bytes& r) {
    mdb::PropertyVersion p(5);
    // Uses loadCompatFrom, which takes two stored forms: type 10, and the older type 1 with a
    // single number, where 17 reads as 0.1.17. For another type the error names 1 as the wanted
    // type. The untouched value prints as 0.1.0.
    std::string got = outcome([&] { p.loadCompatFrom(r.data(), kRef); });
    return got + " " + tql::versionToString(p.value) + (p.inherited ? " inherited" : "");
}

class StoredRead : public ::testing::TestWithParam<ReadCase> {};

TEST_P(StoredRead, Outcome) {
    const ReadCase& c = GetParam();
    EXPECT_EQ(c.read(c.record), c.want);
}

const Bytes kVersion12 = {0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0, 0};

// The string lists use type 259, the bytes 0, 0, 1, 3 of the layout table. Among the damaged
// records, a big number that claims 9 bytes must not read on into the entry behind it, and a list
// that claims 9 strings but holds one fails after reading that one, so "[a]" remains.
INSTANTIATE_TEST_SUITE_P(
    Records, StoredRead,
    ::testing::Values(
        ReadCase{"BoolByteTwoIsTrue", recordOf({{5, 6, {2, 0, 0, 0}}}),
                 [](const Bytes& r) { return readBool(r); }, "ok true"},
        ReadCase{"BoolAfterOtherEntries",
                 recordOf({{1, 1, {0, 0, 0, 9}}, {5, 0x80000006, {1, 0, 0, 0}}}),
                 [](const Bytes& r) { return readBool(r); }, "ok true inherited"},
        ReadCase{"BoolExplicitNullKeepsInherited", recordOf({{5, 0xC0000006, {}}}),
                 [](const Bytes& r) { return readBool(r); },
                 "explicit: Attempt to read (E)null property \"5\" false inherited"},
        ReadCase{"BoolAbsentClearsInherited", recordOf({{6, 6, {1, 0, 0, 0}}}),
                 [](const Bytes& r) { return readBool(r, true); },
                 "implicit: Attempt to read (I)null property \"5\" false"},
        ReadCase{"BoolFromAnEnumEntry", recordOf({{5, 5, {0, 0, 0, 1}}}),
                 [](const Bytes& r) { return readBool(r); },
                 "wrongtype: Attempt to read badly typed property id 5 in object 7:4096 had "
                 "type ID 5, wanted 6 false"},
        ReadCase{"BoolFromADoubleEntry", recordOf({{5, 6, {0x3F, 0xF0, 0, 0, 0, 0, 0, 0}}}),
                 [](const Bytes& r) { return readBool(r); }, "ok true"},
        ReadCase{"BoolBehindAZeroSizeEntry",
                 [] {
                     Bytes r = recordOf({{1, 1, {0, 0, 0, 9}}, {5, 6, {1, 0, 0, 0}}});
                     // Overwrites the first entry's length: 4 bytes of record length, then 4 of
                     // id. A search that steps by entry length can't get past a zero, so it has to
                     // report damage and not loop. The wanted entry behind it is intact but out of
                     // reach.
                     put32(r.data() + 4 + 4, 0);
                     return r;
                 }(),
                 [](const Bytes& r) { return readBool(r); },
                 "repair: Property of zero size in 7:4096 false"},
        ReadCase{"BoolWithoutItsValueByte", recordOf({{5, 6, {}}}),
                 [](const Bytes& r) { return readBool(r); },
                 "repair: Value of property \"5\" does not fit its entry false"},
        ReadCase{"BigNum256", recordOf({{5, 7, {0, 0, 0, 2, 1, 0, 0, 0, 0, 0, 0, 0}}}), readBig,
                 "ok 256"},
        ReadCase{"BigNumZero", recordOf({{5, 7, {0, 0, 0, 0}}}), readBig, "ok 0"},
        ReadCase{"BigNumFromADateEntry", recordOf({{5, 7, {0, 0, 0, 1}}}), readBig,
                 "repair: Value of property \"5\" does not fit its entry 0"},
        ReadCase{"BigNumCountBeyondTheEntry",
                 recordOf({{5, 7, {0, 0, 0, 9, 1, 2, 3, 4}}, {6, 1, {0, 0, 0, 1}}}), readBig,
                 "repair: Value of property \"5\" does not fit its entry 0"},
        ReadCase{"BigNumExplicitNull", recordOf({{5, 0x40000007, {}}}), readBig,
                 "explicit: Attempt to read (E)null property \"5\" 0"},
        ReadCase{"NodeIdExplicitNull", recordOf({{5, 0x40000004, {}}}), readNodeId,
                 "explicit: Attempt to read (E)null property \"5\" 0.0"},
        ReadCase{"NodeIdAbsent", recordOf({}), readNodeId,
                 "implicit: Attempt to read (I)null property \"5\" 0.0"},
        ReadCase{"NodeIdHighTypeBitsIgnored", recordOf({{5, 0x30000004, {0, 0, 0, 3, 0, 0, 0, 4}}}),
                 readNodeId, "ok 3.4"},
        ReadCase{"MarkIndexAnyFlagByteIsSet",
                 recordOf({{5, 14, {7, 0, 1, 0xFF, 0, 0, 0, 0, 0, 0, 0, 9, 0, 0, 1, 0}}}), readMark,
                 "ok marked 0.0 1.9 255.256"},
        ReadCase{"MarkIndexShortEntry", recordOf({{5, 14, {1, 0, 0, 0, 0, 0, 0, 0}}}), readMark,
                 "repair: Value of property \"5\" does not fit its entry 0.0 0.0 0.0"},
        ReadCase{"StringListTwo", recordOf({{5, 259, {0, 0, 0, 2, 9,   9,   9, 9, 'x', 0, 7, 7,
                                                      7, 7, 7, 7, 'y', 'z', 0, 0, 0,   0, 0, 0}}}),
                 readStrings, "ok [x] [yz]"},
        ReadCase{"StringListNone", recordOf({{5, 259, {0, 0, 0, 0, 0, 0, 0, 0}}}), readStrings,
                 "ok"},
        ReadCase{
            "StringListUnterminated",
            recordOf({{5, 259, {0, 0, 0, 1, 0, 0, 0, 0, 'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h'}}}),
            readStrings, "repair: Value of property \"5\" does not fit its entry"},
        ReadCase{"StringListCountBeyondTheEntry",
                 recordOf({{5, 259, {0, 0, 0, 9, 0, 0, 0, 0, 'a', 0, 0, 0, 0, 0, 0, 0}}}),
                 readStrings, "repair: Value of property \"5\" does not fit its entry [a]"},
        ReadCase{"VersionCurrentForm", recordOf({{5, 10, kVersion12}}), readVersion, "ok 1.1.2"},
        ReadCase{"VersionOldForm", recordOf({{5, 0x80000001, {0, 0, 0, 17}}}), readVersion,
                 "ok 0.1.17 inherited"},
        ReadCase{"VersionOfAnotherType", recordOf({{5, 3, {'x', 0, 0, 0}}}), readVersion,
                 "wrongtype: Attempt to read badly typed property id 5 in object 7:4096 had "
                 "type ID 3, wanted 1 0.1.0"},
        ReadCase{"VersionAbsent", recordOf({}), readVersion,
                 "implicit: Attempt to read (I)null property \"5\" 0.1.0"},
        ReadCase{"VersionOldFormNull", recordOf({{5, 0x40000001, {}}}), readVersion,
                 "explicit: Attempt to read (E)null property \"5\" 0.1.0"}),
    [](const auto& info) { return std::string(info.param.label); });

// The value read back from a record that holds p's entry alone.
template <class P>
P reloaded(const P& p) {
    // Unlike recordOf, this takes the entry from the encoder itself, so both directions are tested
    // against each other. The first four bytes again receive the total length.
    Bytes r(4);
    Bytes e = encoded(p);
    r.insert(r.end(), e.begin(), e.end());
    put32(r.data(), uint32_t(r.size()));
    // Built with the same number, as the load finds the entry by it.
    P back(p.number);
    back.loadFrom(r.data(), kRef);
    return back;
}

TEST(StoredRoundTrip, ValuesComeBackFromTheirEntries) {
    mdb::PropertyBool b(9, true);
    b.inherited = true;
    mdb::PropertyBool bb = reloaded(b);
    EXPECT_TRUE(bb.value);
    EXPECT_TRUE(bb.inherited);

    // Nine bytes cross the 8-byte group, the high bit of the first would show a magnitude taken as
    // signed, and the zeros between would show a number cut short.
    mdb::PropertyBigNum n(9, bigOf({0x80, 0, 0, 0, 0, 0, 0, 0, 1}));
    EXPECT_EQ(reloaded(n).value, n.value);

    // With the terminating zero, 7 characters just fill 8 bytes and 8 characters spill into the
    // next group, so both sides of the padding limit are covered. The empty first string has to
    // come back as an element.
    mdb::PropertyList<mdb::PropertyString> strings(9, {"", "seven..", "eight...", "x"});
    EXPECT_EQ(reloaded(strings).elements, strings.elements);

    mdb::PropertyMarkIndex m(9);
    // 255 and 0xFFFFFFFF are the largest values that a link's byte and word can hold. prev is left
    // unset and has to come back as the null id.
    m.next = {1, 0xFFFFFFFF};
    m.last = {255, 2};
    mdb::PropertyMarkIndex mb = reloaded(m);
    EXPECT_FALSE(mb.flag);
    EXPECT_EQ(mb.prev, mdb::kNullNodeId);
    EXPECT_EQ(mb.next, m.next);
    EXPECT_EQ(mb.last, m.last);
}

TEST(StoredMarkIndex, ALinkBeyondItsByteIsRefusedBeforeAnythingIsWritten) {
    // Tries each of the three links in turn while the other two stay null, so that a check missing
    // for one of them can't hide behind another.
    for (int which = 0; which < 3; ++which) {
        mdb::PropertyMarkIndex m(66);
        mdb::NodeId* links[] = {&m.prev, &m.next, &m.last};
        *links[which] = {256, 1};
        Bytes e(m.entrySize(), 0xAA);
        EXPECT_EQ(outcome([&] { m.encodeValue(e.data()); }),
                  "range: Mark index link 256.1 of property \"66\" does not fit its stored form");
        // The buffer must still be all 0xAA: the links are checked before the first byte is
        // written, entry header included, so a refused property leaves no half-written entry.
        EXPECT_EQ(e, Bytes(m.entrySize(), 0xAA)) << which;
    }
}

// toNodeId: (identifier, allow-longer) -> node id, or the anomaly.
TEST(NodeIds, FromIdentifiers) {
    // With allowLonger, a longer identifier is cut to its first two parts, and one with a single
    // part becomes the null id where the strict form raises an anomaly. The empty identifier is
    // null either way. 4294967295 is the largest 32-bit part.
    const struct {
        tql::id_t id;
        bool allowLonger;
        std::string want;
    } cases[] = {
        {{7, 42}, false, "7.42"},
        {{7, 42}, true, "7.42"},
        {{}, false, "0.0"},
        {{}, true, "0.0"},
        {{7}, false, "anomaly: toNodeId invoked on an id_t of size != 2"},
        {{7}, true, "0.0"},
        {{7, 42, 3}, false, "anomaly: toNodeId invoked on an id_t of size != 2"},
        {{7, 42, 3}, true, "7.42"},
        {{4294967295u, 0}, false, "4294967295.0"},
    };
    for (const auto& c : cases) {
        // Filled from the result or from the anomaly's text, so that both kinds of case are
        // compared in the same way.
        std::string got;
        try {
            got = mdb::toString(mdb::toNodeId(c.id, c.allowLonger));
        } catch (const errors::db_anomaly& e) {
            got = "anomaly: " + e.message();
        }
        EXPECT_EQ(got, c.want) << tql::id_t::toString(c.id) << " " << c.allowLonger;
    }
    // The way back: the null node id becomes the empty identifier, not {0, 0}. {0, 1} shows that a
    // zero first part alone does not make an id null.
    EXPECT_TRUE(mdb::toId(mdb::kNullNodeId).empty());
    EXPECT_EQ(mdb::toId({0, 1}), (tql::id_t{0, 1}));
    EXPECT_EQ(mdb::toString(kRef), "7:4096");
}

}  // namespace
