// The DNS codec: the bytes of a written question, names read with and
// without compression, records, and the refusals of every operation at the
// end of its range.
#include "server/netcheck/dns_codec.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace netcheck {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes question(const std::string& name, size_t room = 300) {
    Bytes out(room);
    uint8_t* end = writeDnsQuestion(out.data(), out.data() + out.size(), name, 1, 1);
    out.resize(static_cast<size_t>(end - out.data()));
    return out;
}

// A call that does not throw comes back as a text that none of the refusals has, so a missing
// refusal shows up as a failed comparison. Exceptions of other types pass through to the test.
std::string refusal(const std::function<void()>& f) {
    try {
        f();
    } catch (const EDnsError& e) {
        return e.message();
    }
    return "(accepted)";
}

TEST(DnsCodec, WritesQuestions) {
    const Bytes abcdef = {1, 'a', 2, 'b', 'c', 3, 'd', 'e', 'f', 0, 0, 1, 0, 1};
    EXPECT_EQ(question("a.bc.def"), abcdef);
    EXPECT_EQ(question("a.bc.def."), abcdef);
    // The empty label is dropped; written out, it would be a zero byte and end the name after a.
    EXPECT_EQ(question("a..bc.def"), abcdef);
    EXPECT_EQ(question(""), (Bytes{0, 0, 1, 0, 1}));

    Bytes typed(16);
    uint8_t* end = writeDnsQuestion(typed.data(), typed.data() + typed.size(), "a", 0x1c, 0xff01);
    EXPECT_EQ(Bytes(typed.data(), end), (Bytes{1, 'a', 0, 0, 0x1c, 0xff, 0x01}));
}

TEST(DnsCodec, RefusesNamesAndLabelsBeyondTheLimitsAndAFullBuffer) {
    // 225 characters in labels of 63 or fewer bytes.
    const std::string label63(63, 'x');
    // Three labels with their dots make 192 characters, and 33 more make 225. Encoded, each dot
    // becomes a length byte; the first length, the root's zero and four bytes of type and class
    // bring it to 231.
    const std::string name225 =
        label63 + "." + label63 + "." + label63 + "." + std::string(33, 'y');
    ASSERT_EQ(name225.size(), 225u);
    EXPECT_EQ(question(name225).size(), 225u + 1 + 1 + 4);
    struct Case {
        std::string name;
        size_t room;
        std::string message;
    };
    // abc needs 1 + 3 + 1 + 4 = 9 bytes: 3 are too few for the label itself, 8 are one short at
    // the end. The empty name needs 5. One z more makes 226 characters, refused for the whole name
    // since its last label has just 34.
    const std::vector<Case> cases = {
        {name225 + "z", 300, "DNS name too long"},
        {std::string(64, 'x'), 300, "DNS label too long"},
        {"abc", 3, "Not enough buffer space"},
        {"abc", 8, "Not enough buffer space"},
        {"", 4, "Not enough buffer space"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(refusal([&] { question(c.name, c.room); }), c.message) << c.name.size();
    }
    EXPECT_EQ(question("abc", 9).size(), 9u);
}

// The example message of RFC 1035 4.1.4: F.ISI.ARPA at offset 20, FOO.F.ISI.ARPA
// at 40 through a pointer to 20, ARPA at 64 as a pointer to 26, the root at 92.
Bytes compressionExample() {
    // The filler helps to catch a reader that strays: ee ee reads as a pointer to 0x2eee, or
    // 12014, far outside these 94 bytes.
    Bytes d(94, 0xee);
    const Bytes f = {1, 'F', 3, 'I', 'S', 'I', 4, 'A', 'R', 'P', 'A', 0};
    std::copy(f.begin(), f.end(), d.begin() + 20);
    const Bytes foo = {3, 'F', 'O', 'O', 0xc0, 20};
    std::copy(foo.begin(), foo.end(), d.begin() + 40);
    d[64] = 0xc0;
    // 26 = 20 + 2 for F + 4 for ISI, the length byte of ARPA.
    d[65] = 26;
    d[92] = 0;
    return d;
}

TEST(DnsCodec, ReadsNamesThroughPointers) {
    const Bytes d = compressionExample();
    struct Case {
        size_t at;
        std::string name;
        size_t after;
    };
    // after is where reading resumes, behind the first pointer and not behind its target: from 40,
    // four bytes of FOO and two of pointer give 46. The root comes out as empty text, without a
    // dot.
    const std::vector<Case> cases = {
        {20, "F.ISI.ARPA.", 32},
        {40, "FOO.F.ISI.ARPA.", 46},
        {64, "ARPA.", 66},
        {92, "", 93},
    };
    for (const Case& c : cases) {
        std::string name;
        const uint8_t* end = readDnsName(d.data(), d.data() + c.at, d.data() + d.size(), name);
        EXPECT_EQ(name, c.name) << c.at;
        EXPECT_EQ(static_cast<size_t>(end - d.data()), c.after) << c.at;
    }

    const Bytes later = {1, 'a', 2, 'b', 'c', 0, 1, 'x', 0xc0, 0};
    std::string name;
    readDnsName(later.data(), later.data() + 6, later.data() + later.size(), name);
    EXPECT_EQ(name, "x.a.bc.");

    // A byte from 64 to 191 adds nothing.
    const Bytes odd = {1, 'a', 0x40, 0xbf, 1, 'b', 0};
    name.clear();
    readDnsName(odd.data(), odd.data(), odd.data() + odd.size(), name);
    EXPECT_EQ(name, "a.b.");
}

TEST(DnsCodec, RefusesNamesThatRunPastTheEndOrLoop) {
    // Running out of bytes and going round in a loop end in the same refusal. The last entry is a
    // pointer to offset 16383, far past its two bytes.
    const std::vector<Bytes> bad = {
        {},
        {1, 'a'},
        {3, 'a', 'b'},
        {1, 'a', 0xc0},
        {1, 'a', 0xc0, 3},           // pointer to the datagram's end
        {0xc0, 0},                   // points at itself
        {1, 'a', 0xc0, 4, 0xc0, 0},  // two pointers that point at each other
        {0xff, 0xff},
    };
    for (const Bytes& b : bad) {
        std::string name;
        EXPECT_EQ(refusal([&] { readDnsName(b.data(), b.data(), b.data() + b.size(), name); }),
                  "Read beyond end of DNS datagram")
            << b.size();
    }
}

// count pointers, each to the next, and then the name z.
Bytes pointerChain(int count) {
    Bytes chain;
    for (int i = 0; i < count; ++i) {
        // Pointer i lies at offset 2i and leads to 2i + 2, so the last one leads to z. From the
        // 128th pointer on the offset exceeds 255 and spills into the first byte, whose six low
        // bits limit a chain to 8191 pointers.
        const int next = (i + 1) * 2;
        chain.push_back(static_cast<uint8_t>(0xc0 | next >> 8));
        chain.push_back(static_cast<uint8_t>(next));
    }
    chain.insert(chain.end(), {1, 'z', 0});
    return chain;
}

TEST(DnsCodec, FollowsAChainOfPointersUpToItsBound) {
    const Bytes longest = pointerChain(kDnsPointerMax);
    std::string name;
    const uint8_t* end =
        readDnsName(longest.data(), longest.data(), longest.data() + longest.size(), name);
    EXPECT_EQ(name, "z.");
    EXPECT_EQ(end, longest.data() + 2);

    // This chain neither loops nor leaves the datagram; the one pointer above the bound is the
    // sole reason for the refusal.
    const Bytes tooLong = pointerChain(kDnsPointerMax + 1);
    name.clear();
    EXPECT_EQ(refusal([&] {
                  readDnsName(tooLong.data(), tooLong.data(), tooLong.data() + tooLong.size(),
                              name);
              }),
              "Read beyond end of DNS datagram");
}

TEST(DnsCodec, SkipsQuestions) {
    struct Case {
        Bytes bytes;
        size_t after;  // 0: refused
    };
    // A pointer in a question is stepped over and not followed: 12 lies outside the seven bytes
    // and is accepted, and the 9 behind the class is left alone. The fourth entry is one byte
    // short of its class.
    const std::vector<Case> cases = {
        {{1, 'a', 2, 'b', 'c', 0, 0, 1, 0, 1}, 10},
        {{0xc0, 12, 0, 1, 0, 1, 9}, 6},
        {{0x40, 0, 0, 1, 0, 1}, 6},
        {{1, 'a', 0, 0, 1, 0}, 0},
        {{3, 'a', 'b'}, 0},
        {{0xc0}, 0},
        {{1, 'a'}, 0},
    };
    for (const Case& c : cases) {
        const uint8_t* s = c.bytes.data();
        if (c.after == 0) {
            EXPECT_EQ(refusal([&] { skipDnsQuestion(s, s, s + c.bytes.size()); }),
                      "Read beyond end of DNS datagram");
        } else {
            EXPECT_EQ(static_cast<size_t>(skipDnsQuestion(s, s, s + c.bytes.size()) - s), c.after);
        }
    }
}

// declaredLength lets the length field disagree with the data; a negative value means the true
// size. The padding puts the owner at offset 4, so a pointer to it works only if offsets count
// from the start of the datagram.
Bytes record(uint16_t type, const Bytes& data, int declaredLength = -1) {
    // Four bytes of padding, then the record with the owner h. at offset 4.
    Bytes r = {0, 0, 0, 0, 1, 'h', 0};
    const uint16_t length = declaredLength < 0 ? static_cast<uint16_t>(data.size())
                                               : static_cast<uint16_t>(declaredLength);
    // Class 1, then the time to live: 0x0e10 = 3600 seconds.
    r.insert(r.end(),
             {static_cast<uint8_t>(type >> 8), static_cast<uint8_t>(type), 0, 1, 0, 0, 0x0e, 0x10,
              static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length)});
    r.insert(r.end(), data.begin(), data.end());
    return r;
}

TEST(DnsCodec, ReadsRecords) {
    const Bytes a = record(1, {127, 0, 0, 1});
    dns_record_t rec;
    const uint8_t* end = readDnsRecord(a.data(), a.data() + 4, a.data() + a.size(), rec);
    EXPECT_EQ(end, a.data() + a.size());
    EXPECT_EQ(rec.name, "h.");
    EXPECT_EQ(rec.type, 1u);
    EXPECT_EQ(rec.class_, 1u);
    EXPECT_EQ(rec.ttl, 3600u);
    EXPECT_EQ(rec.data, std::string("\x7f\0\0\x01", 4));

    // A CNAME to "w." + the name at offset 4: the target comes out whole.
    const Bytes cname = record(5, {1, 'w', 0xc0, 4});
    dns_record_t target;
    end = readDnsRecord(cname.data(), cname.data() + 4, cname.data() + cname.size(), target);
    // The target was read through a pointer back to offset 4, yet reading resumes behind the
    // record's own data.
    EXPECT_EQ(end, cname.data() + cname.size());
    EXPECT_EQ(target.data, "w.h.");

    const Bytes big(1023, 7);
    const Bytes largest = record(16, big);
    dns_record_t text;
    readDnsRecord(largest.data(), largest.data() + 4, largest.data() + largest.size(), text);
    EXPECT_EQ(text.data.size(), 1023u);

    // 1024 bytes is one above the largest accepted; then come four bytes declared with three
    // there, a record cut inside its length field, and a target name without its end.
    const std::vector<Bytes> bad = {
        record(16, Bytes(1024, 7)),
        record(1, {127, 0, 0}, 4),
        Bytes{0, 0, 0, 0, 1, 'h', 0, 0, 1, 0, 1, 0, 0, 0x0e, 0x10, 0},
        record(5, {1, 'w'}),
    };
    for (const Bytes& b : bad) {
        dns_record_t r;
        EXPECT_EQ(refusal([&] { readDnsRecord(b.data(), b.data() + 4, b.data() + b.size(), r); }),
                  "Read beyond end of DNS datagram")
            << b.size();
    }
}

}  // namespace
}  // namespace netcheck
