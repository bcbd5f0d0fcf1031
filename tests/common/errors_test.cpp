/*
 * Covers the mapping of system and tql codes to exceptions and texts, the bounds checks of
 * small_vector, and the messages of checked_cast. Expected exceptions are caught by type, with
 * FAIL() after the call so that a missing throw is noticed. Failures that end the process run as
 * death tests, which match a regular expression against the child's error output.
 */
#include "common/errors.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

#include "common/small_vector.h"
#include "common/type_name.h"

namespace {

TEST(Errors, WindowsErrorMapsToClasses) {
    try {
        error::throwWindowsError(ENOTDIR, "opening x");
        FAIL();
    } catch (const error::EFileNotFoundError& e) {
        // The message is the caller's context, a colon and the system's text. ENOTDIR falls into
        // the same class as ENOENT.
        EXPECT_EQ(e.message(), std::string("opening x: ") + strerrordesc_np(ENOTDIR));
    }
    EXPECT_THROW(error::throwWindowsError(ENOENT, "c"), error::EFileNotFoundError);
    EXPECT_THROW(error::throwWindowsError(EEXIST, "c"), error::EFileExistsError);
    try {
        error::throwWindowsError(EACCES, "c");
        FAIL();
    } catch (const error::ESystemError& e) {
        // Catching by reference keeps the dynamic type, so the two null casts prove that EACCES
        // gives neither of the specific classes.
        EXPECT_EQ(dynamic_cast<const error::EFileNotFoundError*>(&e), nullptr);
        EXPECT_EQ(dynamic_cast<const error::EFileExistsError*>(&e), nullptr);
    }
}

TEST(Errors, SystemTextHasNoLineEndAndUnknownCodeGivesFailureForm) {
    std::string t = error::systemErrorText(ENOENT);
    EXPECT_EQ(t, "No such file or directory");
    EXPECT_EQ(error::systemErrorText(99999), "99999 (FormatMessage: 22)");
    EXPECT_STREQ(system_message(99999), "99999 (FormatMessage: 22)");
}

TEST(Errors, ToStringAppendsContext) {
    error::EParseError e("bad");
    // The context is appended as it stands, so the caller supplies the leading space.
    e.setContext(" in line 3");
    EXPECT_EQ(e.toString(), "bad in line 3");
    EXPECT_EQ(e.text(), "bad in line 3");
}

TEST(Errors, TqlTexts) {
    // 13 lies below the known code 15, so gaps inside the table get the fallback text just like
    // codes beyond either end.
    EXPECT_STREQ(tql::errorText(13), "Unknown error");
    EXPECT_STREQ(tql::errorText(99), "Unknown error");
    EXPECT_STREQ(tql::errorText(-1), "Unknown error");
    EXPECT_STREQ(tql::errorText(15), "Access denied");
    // An empty text selects the standard one for the code; any other text replaces it.
    EXPECT_EQ(errors::tql(7, "").message(), "Requested update of noexistant property");
    EXPECT_EQ(errors::tql(7, "x").message(), "x");
    errors::tql_incomparable inc("Unknown relative operator");
    EXPECT_EQ(inc.code(), 11);
    EXPECT_EQ(joinMessages({"a", "b", "c"}), "a; b; c");
    EXPECT_EQ(joinMessages({}), "");
}

TEST(ErrorsDeathTest, TqlWithSuccessCodeAsserts) {
    EXPECT_DEATH(errors::tql(0, "x"),
                 "^Assertion failed: errors::tql constructed with code ERR_SUCCESS\n");
}

TEST(Errors, FormatMessageUsesTwoBuffers) {
    const char* a = format_message("%d", 1);
    const char* b = format_message("%d", 2);
    // The first result must survive the second call, which allows two formatted messages in one
    // expression.
    EXPECT_STREQ(a, "1");
    EXPECT_STREQ(b, "2");
    std::string longText(400, 'x');
    // Longer output is cut to 255 characters.
    EXPECT_EQ(std::strlen(format_message("%s", longText.c_str())), 255u);
}

TEST(SmallVector, BoundsChecks) {
    small_vector<uint32_t, 3> v{5, 6};
    EXPECT_EQ(v.at(1), 6u);
    try {
        // Index 2 is within the capacity of 3 but not within the size of 2; at() checks against
        // the size.
        v.at(2);
        FAIL();
    } catch (const error::ERange& e) {
        EXPECT_EQ(e.message(), "small vector reference overflow 2 >= 2");
    }
    v.resize(3);
    EXPECT_EQ(v.size(), 3u);
    try {
        v.resize(4);
        FAIL();
    } catch (const error::ERange& e) {
        EXPECT_EQ(e.message(), "small vector resize overflow 4 > 3");
    }
    // A refused resize leaves the size unchanged.
    EXPECT_EQ(v.size(), 3u);
    // An append to a full vector has a text of its own.
    try {
        v.push_back(7);
        FAIL();
    } catch (const error::ERange& e) {
        EXPECT_EQ(e.message(), "small vector push overflow 3");
    }
    EXPECT_EQ(v.size(), 3u);
    // Shrinking makes room again, and the pushed value lands at index 2.
    v.resize(2);
    v.push_back(8);
    EXPECT_EQ(v.size(), 3u);
    EXPECT_EQ(v.at(2), 8u);
}

// The virtual destructor makes the type polymorphic, so the dynamic type can be found through a
// Base pointer.
struct Base {
    virtual ~Base() = default;
};
struct Derived : Base {};
struct Other : Base {};
KELVUN_TYPE_NAME(Derived, "struct test::Derived");
KELVUN_TYPE_NAME(Other, "struct test::Other");

TEST(CheckedCastDeathTest, FailuresNameBothTypes) {
    Derived d;
    Base* b = &d;
    EXPECT_EQ(checked_cast<Derived>(b), &d);
    Base* null = nullptr;
    EXPECT_DEATH(checked_cast<Derived>(null),
                 "^Assertion failed: checked_cast failed, \\(null\\) should have been struct "
                 "test::Derived\n");
    // The message names the object's real type, Derived, and not the static type Base of the
    // pointer.
    EXPECT_DEATH(checked_cast<Other>(b),
                 "checked_cast failed, struct test::Derived should have been struct test::Other");
}

}  // namespace
