#include <gtest/gtest.h>

#include "common/errors.h"
#include "memory_streams.h"
#include "queues/event_stream.h"
#include "queues/messages.h"

namespace {

using namespace testing_streams;

std::string encode(const queues::event& e, std::size_t areaSize = 4096) {
    MemoryOStream out(areaSize);
    fdio w(nullptr, &out);
    w << e;
    w.flush();
    return out.bytes;
}

std::unique_ptr<queues::event> decode(const std::string& data, std::size_t areaSize = 0) {
    MemoryIStream in(data, areaSize);
    fdio r(&in, nullptr);
    std::unique_ptr<queues::event> e;
    r >> e;
    EXPECT_EQ(in.position(), data.size()) << "bytes left after the event";
    return e;
}

template <typename T>
std::string encodeValue(const T& v) {
    MemoryOStream out;
    fdio w(nullptr, &out);
    queues::writeValue(w, v);
    w.flush();
    return out.bytes;
}

template <typename T>
T decodeValue(const std::string& data) {
    MemoryIStream in(data);
    fdio r(&in, nullptr);
    T v{};
    queues::readValue(r, v);
    return v;
}

std::string header(uint32_t type, uint32_t dest, uint32_t inresponse, uint32_t exception) {
    return le32(type) + le32(dest) + le32(inresponse) + le32(exception);
}

TEST(EventStream, PlainEventIsItsHeaderAndValue) {
    queues::event_of<queues::DAEMONIZE_SYSTEM> e(2, 7, 5);
    std::string expected = bytes({1, 0, 0, 0, 2, 0, 0, 0, 7, 0, 0, 0, 0, 0, 0, 0, 5, 0, 0, 0});
    EXPECT_EQ(encode(e), expected);
    auto back = decode(expected);
    ASSERT_EQ(back->type, 1);
    EXPECT_EQ(back->dest, 2);
    EXPECT_EQ(back->inresponse, 7);
    EXPECT_FALSE(back->exception);
    EXPECT_EQ(*static_cast<int32_t*>(back->data), 5);
}

TEST(EventStream, Primitives) {
    EXPECT_EQ(encodeValue(std::string("abc")), bytes({3, 0, 0, 0, 0, 0, 0, 0, 'a', 'b', 'c'}));
    EXPECT_EQ(encodeValue(std::string()), std::string(8, '\0'));
    EXPECT_EQ(encodeValue(queues::string_list{}), std::string(4, '\0'));
    EXPECT_EQ(encodeValue(queues::uint_set{}), std::string(4, '\0'));
    EXPECT_EQ(encodeValue(queues::string_map{}), std::string(4, '\0'));
    EXPECT_EQ(encodeValue(tql::id_t{1, 5}), le32(2) + le32(1) + le32(5));
    EXPECT_EQ(encodeValue(true), le32(1));
    EXPECT_EQ(encodeValue(int64_t{-2}), le64(static_cast<uint64_t>(-2)));
    EXPECT_EQ(encodeValue(1.0), le64(0x3ff0000000000000ull));
    EXPECT_EQ(encodeValue(1.0f), le32(0x3f800000u));
    EXPECT_EQ(encodeValue(tql::version_t{5, 9}), le64(5) + le64(9));
    EXPECT_EQ(encodeValue(uint16_t{0xfffe}), le32(0xfffe));
    // Sets and maps go in ascending order.
    EXPECT_EQ(encodeValue(queues::uint_set{9, 2}), le32(2) + le32(2) + le32(9));
    EXPECT_EQ(encodeValue(queues::string_map{{"b", "1"}, {"a", "2"}}),
              le32(2) + le64(1) + "a" + le64(1) + "2" + le64(1) + "b" + le64(1) + "1");
}

TEST(EventStream, ReadersOfPrimitives) {
    EXPECT_TRUE(decodeValue<bool>(le32(2)));
    EXPECT_EQ(decodeValue<uint16_t>(le32(0x12345)), 0x2345);
    EXPECT_TRUE(decodeValue<queues::string_list>(le32(static_cast<uint32_t>(-3))).empty());
    EXPECT_EQ(decodeValue<tql::id_t>(le32(0)), tql::id_t{});
    auto m = decodeValue<queues::string_map>(le32(2) + le64(1) + "k" + le64(1) + "1" + le64(1) +
                                             "k" + le64(1) + "2");
    ASSERT_EQ(m.size(), 1u);
    EXPECT_EQ(m["k"], "1");  // the first of equal keys stays
    auto s = decodeValue<queues::uint_set>(le32(3) + le32(4) + le32(1) + le32(4));
    EXPECT_EQ(s, (queues::uint_set{1, 4}));
}

TEST(EventStream, ReadersEmptyTheirTargetFirst) {
    MemoryIStream in(le32(1) + le64(1) + "x");
    fdio r(&in, nullptr);
    queues::string_list v{"old", "older"};
    queues::readValue(r, v);
    EXPECT_EQ(v, queues::string_list{"x"});
}

TEST(EventStream, IdentifierWithTooManyComponents) {
    for (auto [count, text] :
         {std::pair<uint32_t, const char*>{4, "4 > 3"}, {0xffffffffu, "4294967295 > 3"}}) {
        try {
            decodeValue<tql::id_t>(le32(count) + std::string(16, '\0'));
            ADD_FAILURE();
        } catch (const error::ERange& e) {
            EXPECT_EQ(e.message(), std::string("small vector resize overflow ") + text);
        }
    }
}

TEST(EventStream, ExceptionWordMeansAStringFollows) {
    std::string data = header(80, 3, 9, 1) + le64(4) + "gone";
    auto e = decode(data);
    EXPECT_EQ(e->type, 195);
    EXPECT_TRUE(e->exception);
    EXPECT_EQ(e->dest, 3);
    EXPECT_EQ(e->inresponse, 9);
    EXPECT_EQ(e->data, nullptr);
    auto* ex = dynamic_cast<queues::exevent*>(e.get());
    ASSERT_NE(ex, nullptr);
    EXPECT_EQ(ex->text, "gone");

    queues::exevent reply(4, 11, "no");
    std::string written = encode(reply);
    EXPECT_EQ(written, header(195, 4, 11, 1) + le64(2) + "no");
    EXPECT_EQ(static_cast<queues::exevent&>(*decode(written)).text, "no");
}

TEST(EventStream, MalformedHeadersAreParseErrors) {
    auto expectParseError = [](const std::string& data, const std::string& text) {
        MemoryIStream in(data);
        fdio r(&in, nullptr);
        std::unique_ptr<queues::event> e;
        try {
            for (;;) r >> e;
        } catch (const error::EParseError& ex) {
            EXPECT_EQ(ex.message(), text);
            return;
        }
    };
    expectParseError(header(195, 1, 2, 0), "Found exevent with .exception == 0");
    expectParseError(le32(0), "fdio >> event: unknown type index: 0 old was 0 dest 0");
    // The text names the last event read from the same stream.
    std::string first = header(24, 6, 0, 0) + le32(0);
    expectParseError(first + le32(196), "fdio >> event: unknown type index: 196 old was 24 dest 6");
    expectParseError(first + le32(71), "fdio >> event: unknown type index: 71 old was 24 dest 6");
    expectParseError(le32(0xffffffffu), "fdio >> event: unknown type index: -1 old was 0 dest 0");
}

TEST(EventStream, InputIsNeverReadAgainAfterAMalformedEvent) {
    std::string good = header(24, 6, 0, 0) + le32(0);
    MemoryIStream in(header(54, 2, 0, 0) + le32(4) + good);
    fdio r(&in, nullptr);
    std::unique_ptr<queues::event> e;
    EXPECT_THROW(r >> e, error::ERange);
    EXPECT_TRUE(r.inputDropped());
    try {
        r >> e;
        ADD_FAILURE();
    } catch (const error::EParseError& ex) {
        EXPECT_EQ(ex.message(), "fdio >> event: input dropped after a malformed event");
    }
    EXPECT_EQ(e, nullptr);
}

TEST(EventStream, WritingUnknownTypesIsAnAssertion) {
    queues::event_of<1> e(0, 0);
    e.type = 71;
    EXPECT_DEATH(encode(e), "Assertion failed: fdio << event: unknown type index: 71");
    e.type = 196;
    EXPECT_DEATH(encode(e), "fdio << event: unknown type index: 196");
}

TEST(EventStream, OversizeLengthsAreRefused) {
    MemoryIStream in(le64(1u << 30));
    fdio r(&in, nullptr);
    EXPECT_THROW(r.readString(), error::EParseError);

    MemoryIStream small(le64(11) + "hello world");
    fdio limited(&small, nullptr);
    limited.setReadLimit(10);
    EXPECT_THROW(limited.readString(), error::EParseError);

    // A count of identifiers beyond the limit is refused before any is read.
    MemoryIStream list(le32(0x7fffffff));
    fdio lr(&list, nullptr);
    queues::id_list ids;
    EXPECT_THROW(queues::readValue(lr, ids), error::EParseError);
    EXPECT_EQ(list.position(), 4u);
}

TEST(EventStream, PrimitivesStraddleInputAreas) {
    queues::event_of<queues::GET_NETCHECK_INFO> e(5, 1, std::string(100, 'q'));
    std::string data = encode(e);
    for (std::size_t area : {1u, 3u, 7u, 17u}) {
        auto back = decode(data, area);
        EXPECT_EQ(*static_cast<std::string*>(back->data), std::string(100, 'q')) << area;
    }
}

TEST(EventStream, ReadAreaIsCommittedWhenItsLastByteIsTaken) {
    std::string data = header(1, 0, 0, 0) + le32(7);
    MemoryIStream in(data + data, data.size());
    fdio r(&in, nullptr);
    std::unique_ptr<queues::event> e;
    r >> e;
    EXPECT_EQ(in.commits, std::vector<std::size_t>{data.size()});
    r >> e;
    EXPECT_EQ(in.commits, (std::vector<std::size_t>{data.size(), data.size()}));
}

TEST(EventStream, PrimitivesNeverStraddleOutputAreas) {
    // Areas of 6 bytes: each 4-byte word needs an area of its own.
    MemoryOStream out(6);
    fdio w(nullptr, &out);
    queues::event_of<1> e(2, 7, 5);
    w << e;
    w.flush();
    EXPECT_EQ(out.bytes, encode(e));
    EXPECT_EQ(out.commits, (std::vector<std::size_t>{4, 4, 4, 4, 4}));

    // Strings spread over as many areas as they need.
    MemoryOStream strings(8);
    fdio ws(nullptr, &strings);
    ws.writeString("abcdefghij");
    ws.flush();
    EXPECT_EQ(strings.bytes, le64(10) + "abcdefghij");
}

TEST(EventStream, WriteAreaTooSmallForAPrimitive) {
    MemoryOStream out(3);
    fdio w(nullptr, &out);
    EXPECT_DEATH(w.writeUint32(1), "New write area of size 3 too small for primitive write");
}

TEST(EventStream, FlushWithNothingWrittenDoesNothing) {
    MemoryOStream out;
    fdio w(nullptr, &out);
    w.flush();
    EXPECT_TRUE(out.commits.empty());
    EXPECT_EQ(out.begins, 0);
    w.writeUint32(1);
    w.flush();
    w.flush();
    EXPECT_EQ(out.commits, std::vector<std::size_t>{4});
}

TEST(EventStream, EndOfInputInsideAnEventPropagates) {
    std::string data = header(46, 2, 0, 0) + le32(2) + le32(1);
    MemoryIStream in(data);
    fdio r(&in, nullptr);
    std::unique_ptr<queues::event> e;
    EXPECT_THROW(r >> e, EndOfData);
    EXPECT_EQ(e, nullptr);
}

// Events inside payloads nest up to the common bound; a deeper chain is
// refused without running out of stack, and the input is dropped.
class NestedEvents : public ::testing::TestWithParam<NestingCase> {};

TEST_P(NestedEvents, AreReadUpToTheBound) {
    MemoryIStream in(nestedEvents(GetParam().levels), 4096);
    fdio r(&in, nullptr);
    std::unique_ptr<queues::event> e;
    if (!GetParam().read) {
        try {
            r >> e;
            FAIL() << "read";
        } catch (const error::EParseError& x) {
            EXPECT_EQ(x.message(), "Events nested deeper than 64");
        }
        EXPECT_TRUE(r.inputDropped());
        EXPECT_THROW(r >> e, error::EParseError);
        return;
    }
    r >> e;
    const queues::event* at = e.get();
    for (int i = 0; i < GetParam().levels; ++i) {
        ASSERT_EQ(at->type, queues::SCHEDULE_EVENT_RELATIVE) << i;
        at = static_cast<const queues::event_of<queues::SCHEDULE_EVENT_RELATIVE>*>(at)
                 ->payload.ev.get();
    }
    EXPECT_EQ(at->type, queues::SOCKETIO_TIDY_CACHES);
    EXPECT_EQ(at->dest, 4);
    EXPECT_EQ(in.position(), nestedEvents(GetParam().levels).size());
    EXPECT_FALSE(r.inputDropped());
}

INSTANTIATE_TEST_SUITE_P(Depths, NestedEvents, ::testing::ValuesIn(kNestingCases), nestingName);

}  // namespace
