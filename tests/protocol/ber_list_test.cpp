#include "protocol/ber_list.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>

#include "tests/protocol/test_messages.h"
#include "tests/protocol/test_util.h"

namespace protocol {
namespace {

using test::berError;
using test::feed;
using test::hex;

TEST(BerList, WritesBothForms) {
    std::list<std::string> strings{"ab", ""};
    EXPECT_EQ(test::encodeHex(ListOfString128(&strings)), "30 80 04 02 61 62 04 00 00 00");
    EXPECT_EQ(test::encodeHex(ListOfString128(&strings), true), "20 80 16 02 61 62 16 00 00 00");
    std::list<std::string> empty;
    EXPECT_EQ(test::encodeHex(ListOfString1024(&empty)), "30 80 00 00");
    EXPECT_EQ(test::encodeHex(SetOfString32(&empty), true), "21 80 00 00");
    std::list<uint32_t> numbers{1, 300};
    EXPECT_EQ(test::encodeHex(SetOfInteger0x0to0xffffffff(&numbers)),
              "31 80 02 01 01 02 02 01 2C 00 00");
    EXPECT_EQ(test::encodeHex(ListOfInteger0x0to0xffffffff(&numbers), true),
              "20 80 02 01 01 02 02 01 2C 00 00");
    std::list<double> reals{0.0};
    EXPECT_EQ(test::encodeHex(ListOfReal(&reals)), "30 80 09 00 00 00");
    std::list<int32_t> statuses{0, 3};
    EXPECT_EQ(test::encodeHex(ListOfCheckStatus(&statuses)), "30 80 0A 00 0A 01 03 00 00");
    std::list<std::string> twice{"x", "x"};
    EXPECT_EQ(test::encodeHex(SetOfString128(&twice)), "31 80 04 01 78 04 01 78 00 00");
}

TEST(BerList, AdaptorOperations) {
    std::list<std::string> strings;
    ListOfString128 list(&strings);
    EXPECT_EQ(list.tag(true), BE_SEQ_LEGACY);
    EXPECT_EQ(list.tag(false), BE_SEQ_CURRENT);
    EXPECT_EQ(SetOfString128(&strings).tag(true), BE_SET_LEGACY);
    EXPECT_EQ(SetOfString128(&strings).tag(false), BE_SET_CURRENT);
    EXPECT_EQ(list.childCount(), 0);
    EXPECT_TRUE(list.isList());
    EXPECT_EQ(berError([&] { (void)list.clone(); }), "Copy constructor of ListOfString128 invoked");
    std::list<uint32_t> numbers;
    EXPECT_EQ(berError([&] { (void)SetOfInteger0x0to0xffffffff(&numbers).clone(); }),
              "Copy constructor of SetOfInteger0x0to0xffffffff invoked");
    ListOfTResult::Container results;
    EXPECT_EQ(berError([&] { (void)ListOfTResult(&results).clone(); }),
              "Copy constructor of ListOfTResult invoked");
}

TEST(BerList, ReadsElementsIntoTheList) {
    std::list<std::string> strings;
    ListOfString128 list(&strings);
    for (unsigned i = 0; i < 3; ++i) {
        std::unique_ptr<BerValue> v(list.newChild(0, BE_STRING_CURRENT, false));
        feed(dynamic_cast<BerPrimitive&>(*v), hex("61"));
    }
    EXPECT_EQ(strings, (std::list<std::string>{"a", "a", "a"}));

    std::list<uint32_t> numbers;
    SetOfInteger0x0to0xffffffff set(&numbers);
    std::unique_ptr<BerValue> v(set.newChild(7, BE_INTEGER, true));
    feed(dynamic_cast<BerPrimitive&>(*v), hex("00 FF FF FF FF"));
    EXPECT_EQ(numbers.back(), 4294967295u);
    v.reset(set.newChild(8, BE_INTEGER, true));
    EXPECT_EQ(berError([&] { feed(dynamic_cast<BerPrimitive&>(*v), hex("01 00 00 00 00")); }),
              "data out of range in BerIntegerTemplate");

    std::string long129(129, 'x');
    v.reset(list.newChild(0, BE_STRING_CURRENT, false));
    EXPECT_EQ(berError([&] { dynamic_cast<BerPrimitive&>(*v).readBegin(129); }),
              "String exceeds allowed length 129 > 128");
    std::list<std::string> tooLong{long129};
    std::vector<uint8_t> out;
    StringIo io(&out);
    EXPECT_EQ(berError([&] { ListOfString128(&tooLong).write(io, false); }),
              "String exceeds allowed length 129 > 128");

    ListOfTResult::Container results;
    ListOfTResult objects(&results);
    BerValue* element = objects.newChild(0, BE_SEQ_CURRENT, false);
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(element, results.back().get());
}

TEST(BerList, TagMismatchKeepsTheDefaultElement) {
    struct Case {
        std::function<BerValue*()> child;
        std::function<std::size_t()> size;
        const char* text;
    };
    std::list<std::string> strings;
    std::list<uint32_t> numbers;
    std::list<double> reals;
    std::list<int32_t> statuses;
    ListOfTResult::Container results;
    const Case cases[] = {
        {[&] { return ListOfString128(&strings).newChild(0, 176, false); },
         [&] { return strings.size(); }, "Tag mismatch, got 176 expected BE_STRING_CURRENT"},
        {[&] { return ListOfString128(&strings).newChild(0, 32, true); },
         [&] { return strings.size(); }, "Tag mismatch, got 32 expected BE_STRING_LEGACY"},
        {[&] { return ListOfInteger0x0to0xffffffff(&numbers).newChild(0, 72, false); },
         [&] { return numbers.size(); }, "Tag mismatch, got 72 expected BE_INTEGER"},
        {[&] { return ListOfReal(&reals).newChild(0, 16, false); }, [&] { return reals.size(); },
         "Tag mismatch, got 16 expected BE_REAL"},
        {[&] { return ListOfCheckStatus(&statuses).newChild(0, 16, false); },
         [&] { return statuses.size(); }, "Tag mismatch, got 16 expected BE_ENUMERATED"},
        {[&] { return ListOfTResult(&results).newChild(0, 32, false); },
         [&] { return results.size(); }, "Tag mismatch, got 32 expected BE_CHECK_RESULT_CURRENT"},
        {[&] { return ListOfTResult(&results).newChild(0, 129, true); },
         [&] { return results.size(); }, "Tag mismatch, got 129 expected BE_CHECK_RESULT_LEGACY"},
    };
    for (const Case& c : cases) {
        const std::size_t before = c.size();
        EXPECT_EQ(berError([&] { c.child(); }), c.text);
        EXPECT_EQ(c.size(), before + 1) << c.text;
    }
    EXPECT_FALSE(results.back());
}

TEST(BerList, ValueListsCompareLexicographically) {
    using L = ListOfString128;
    const L::Container ab{"a", "b"}, ac{"a", "c"}, aba{"a", "b", "a"}, ab2{"a", "b"};
    EXPECT_TRUE(L::less(ab, ac));
    EXPECT_TRUE(L::less(ab, aba));
    EXPECT_FALSE(L::less(aba, ab));
    EXPECT_FALSE(L::less(ab, ab2));
    EXPECT_TRUE(L::equal(ab, ab2));
    EXPECT_FALSE(L::equal(ab, aba));
    L::Container x = ab, y = ac;
    EXPECT_TRUE(L(&x).isLess(L(&y)));
    EXPECT_TRUE(L(&y).isGreater(L(&x)));
    EXPECT_FALSE(L(&x).isEqual(SetOfString128(&x)));  // another list class
    std::list<double> nan{std::nan("")};
    EXPECT_FALSE(ListOfReal::equal(nan, nan));
    std::list<uint32_t> small{1}, big{0x80000000u};
    EXPECT_TRUE(ListOfInteger0x0to0xffffffff::less(small, big));
    std::list<int32_t> negative{-1}, positive{1};
    EXPECT_TRUE(ListOfCheckStatus::less(negative, positive));
}

TEST(BerList, ObjectListsCompareBySizeFirst) {
    ListOfTResult::Container one, two;
    auto result = [](int32_t time) {
        auto r = std::make_unique<TResult>();
        r->checkTime = time;
        r->value.reset(new BerNull(BE_NULL, true));
        return Owned<TResult>(std::move(r));
    };
    one.push_back(result(100));
    two.push_back(result(1));
    two.push_back(result(2));
    EXPECT_TRUE(ListOfTResult::less(one, two));
    EXPECT_FALSE(ListOfTResult::less(two, one));
    EXPECT_FALSE(ListOfTResult::equal(one, two));
    ListOfTResult::Container same;
    same.push_back(result(100));
    EXPECT_TRUE(ListOfTResult::equal(one, same));
    // Elements compare by the conjunction rule: one greater field is not
    // enough.
    same.back()->checkTime = 200;
    EXPECT_FALSE(ListOfTResult::less(one, same));
    EXPECT_FALSE(ListOfTResult::equal(one, same));
    same.back()->comment = "z";
    same.back()->status = 1;
    same.back()->path = {"p"};
    same.back()->objectId = "o";
    same.back()->value.reset();
    one.back()->value.reset();
    EXPECT_FALSE(ListOfTResult::less(one, same));  // both values absent: not less
    same.back()->value.reset(new BerNull(BE_NULL, true));
    EXPECT_TRUE(ListOfTResult::less(one, same));
    EXPECT_TRUE(ListOfTResult(&same).isGreater(ListOfTResult(&one)));
}

TEST(BerSkipper, MadeByTheConstructedBit) {
    std::unique_ptr<BerValue> p(makeSkipper(BE_INTEGER));
    std::unique_ptr<BerValue> c(makeSkipper(BE_SEQ_CURRENT));
    auto* primitive = dynamic_cast<BerPrimitiveSkipper*>(p.get());
    auto* constructed = dynamic_cast<BerConstructedSkipper*>(c.get());
    ASSERT_NE(primitive, nullptr);
    ASSERT_NE(constructed, nullptr);
    EXPECT_EQ(primitive->tag(true), BE_INTEGER);
    EXPECT_EQ(constructed->tag(false), BE_SEQ_CURRENT);
    EXPECT_FALSE(primitive->ownsTarget());
    primitive->readBegin(std::size_t(1) << 40);  // any length
    EXPECT_TRUE(constructed->isList());
    EXPECT_EQ(constructed->childCount(), 0);
    std::unique_ptr<BerValue> child(constructed->newChild(1000, 3, false));
    EXPECT_NE(dynamic_cast<BerConstructedSkipper*>(child.get()), nullptr);
    EXPECT_TRUE(primitive->isEqual(*primitive->clone()));
    EXPECT_FALSE(primitive->isEqual(*constructed));
    EXPECT_TRUE(constructed->isEqual(*constructed->clone()));
}

TEST(BerSkipperDeathTest, OrderingAndWritingAreProgrammingErrors) {
    BerPrimitiveSkipper primitive(16);
    BerConstructedSkipper constructed(129);
    std::vector<uint8_t> out;
    StringIo io(&out);
    EXPECT_DEATH(primitive.isLess(primitive),
                 "Assertion failed: Cannot call operator< for BerPrimitiveSkipper");
    EXPECT_DEATH(constructed.isGreater(constructed),
                 "Assertion failed: Cannot call operator> for BerConstructedSkipper");
    EXPECT_DEATH(primitive.write(io, false),
                 "Assertion failed: BerPrimitiveSkipper::write invoked");
    EXPECT_DEATH(constructed.write(io, false),
                 "Assertion failed: BerConstructedSkipper::write invoked");
    ListOfTResult::Container results(1);
    EXPECT_DEATH(ListOfTResult(&results).write(io, false),
                 "Assertion failed: \\(\\*it\\) is NULL during BER write");
}

}  // namespace
}  // namespace protocol
