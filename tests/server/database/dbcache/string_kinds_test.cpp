// The validating string and blob kinds: one table of (kind, request value,
// expected refusal) over a new object, the case-insensitive order and what
// it means for primary keys against the exact unique flag, and the
// password's secret.
#include "server/database/dbcache/string_kinds.h"

#include <gtest/gtest.h>
#include <regex.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/class_names.h"
#include "server/database/dbcache/nodetype_schema.h"
#include "tests/param_names.h"
#include "tests/server/database/dbcache/fixture.h"
#include "tests/server/database/dbcache/property_fixture.h"

namespace dbtest {
namespace {

using namespace dbcache::pflag;
using dbcache::InheritanceChain;
using dbcache::ValueSlot;
using Bytes = std::vector<uint8_t>;

// Asks the C library for its own wording, because the text for a bad expression varies between
// libraries. The expression has to be one that regcomp rejects, since the message is made from its
// return code.
std::string libraryMessage(const char* expression) {
    regex_t compiled;
    int rc = ::regcomp(&compiled, expression, REG_EXTENDED);
    // regerror cuts the message to the size of this array, terminator included.
    char message[80];
    ::regerror(rc, &compiled, message, sizeof message);
    return message;
}

// No value makes a null request, while an empty string makes a real value of length 0. The
// validators treat the two differently, so the cases need both.
std::unique_ptr<tql::property_t> text(std::optional<std::string> value) {
    auto q = tql::property_string_t::create(kProp, value.value_or(""));
    q->is_null = !value;
    return q;
}

std::unique_ptr<tql::property_t> blob(Bytes value) {
    return tql::property_blob_t::create(kProp, std::move(value));
}

const Bytes kSignature = {137, 80, 78, 71, 13, 10, 26, 10};

// Takes the bytes by value and so leaves the caller's untouched. The filler only adds length: 8
// bytes with an extra of 40 become 48.
Bytes withTail(Bytes bytes, size_t extra) {
    bytes.resize(bytes.size() + extra, 0x42);
    return bytes;
}

using Make = std::function<std::unique_ptr<dbcache::PropertySchema>()>;

// Returns a factory and not a schema, since schemas are held by unique_ptr and test parameters
// must be copyable. The arguments are captured by copy, so the factory can run long after this
// call has ended.
template <class Kind, class... Args>
Make kind(Args... args) {
    return [=] { return std::make_unique<Kind>(kProp, nullable, args...); };
}

struct ValidatorCase {
    const char* label;
    Make make;
    // A factory for the same reason as make: the request it returns has a single owner.
    std::function<std::unique_ptr<tql::property_t>()> request;
    std::string refusal;  // empty: accepted
};

class Validators : public ::testing::TestWithParam<ValidatorCase> {
  protected:
    void SetUp() override { openFixtureDatabase(); }
};

TEST_P(Validators, CheckTheFinalValue) {
    const ValidatorCase& c = GetParam();
    std::unique_ptr<dbcache::PropertySchema> schema = c.make();
    FixtureHandler h(classid::Check, freshId());
    // No record stands behind the chain, so there is no older value that could influence the
    // check.
    InheritanceChain chain(mdb::ObjectRef{});
    std::unique_ptr<tql::property_t> q = c.request();
    // The expected text must match in full, and an unexpected refusal of an accepted case shows up
    // here as a nonempty string.
    EXPECT_EQ(refusal(*schema, q.get(), h, chain), c.refusal);
}

using dbcache::PropertyBoundedStringSchema;
using dbcache::PropertyDomainIdentifierSchema;
using dbcache::PropertyIdentifierSchema;
using dbcache::PropertyKvmlSchema;
using dbcache::PropertyLoginNameSchema;
using dbcache::PropertyNonEmptyStringSchema;
using dbcache::PropertyPatternSchema;
using dbcache::PropertyPNGDataSchema;
using dbcache::PropertyRegexSchema;
using dbcache::PropertyUnitSchema;

// The value is captured by copy, so the returned function may outlive the argument. Passing {}
// gives the null request.
auto value(std::optional<std::string> v) {
    return [v] { return text(v); };
}
auto bytes(Bytes v) {
    return [v] { return blob(v); };
}

// The maximum is tested before the minimum: with bounds 10 and 5, the seven bytes of "abcdefg"
// break both, and this is the text that comes back. For rich text the length is also tested before
// the markup, so 1001 ampersands are too long and not a markup error.
const char kTooLong[] = "Value of property comment too long";
const char kTooShort[] = "Value of property comment too short";
// Capitals pass although the text names only a-z. Bytes above 127 are refused, and so is a tab,
// since the space is the one blank allowed.
const char kOnlyLetters[] =
    "Property comment may only contain letters (a-z), digits, space, _ and -";
// Applies to an empty text only; a null identifier is accepted when the property is nullable.
const char kNotEmpty[] = "Property comment must not be empty";
// The period is the one character the domain identifier cases see refused; a tab, a dollar sign
// and bytes above 127 go through.
const char kPeriod[] = "Property comment may not contain the character . (period)";
// Just the leading eight bytes matter: the signature alone is accepted, and so is the signature
// with 40 filler bytes behind it. Seven bytes, none at all, or a last signature byte of 11 in
// place of 10 give this text.
const char kNoPng[] = "Property comment: Not a valid png image";
const char kLoginTooLong[] =
    "Property comment may be at most 128 bytes long: a login carries no longer user name";
// Covers several limits. "x{1000}" fails for a single bound, "((a{2}){3}){4}" for bounds nested
// inside each other although they multiply to just 24, and 4097 bytes for plain length. For
// patterns, one such expression is enough: 'b{256}' after an accepted 'a' refuses the whole.
const char kComplex[] = "Property comment: Regular expression too complex";

// Lengths are counted in bytes and not in characters: three two-byte letters make 6 and exceed a
// maximum of 5, and a login name of 127 letters plus one two-byte letter makes 129 and exceeds
// 128. Limits are inclusive on both ends, as the cases at 2, 5, 128 and 1000 show. The regex and
// pattern kinds differ on the same kind of text: an empty regex is accepted and an empty pattern
// refused, and quotes with "and" are ordinary characters to the regex kind.
INSTANTIATE_TEST_SUITE_P(
    Kinds, Validators,
    ::testing::Values(
        ValidatorCase{"bounded at maximum", kind<PropertyBoundedStringSchema>(2u, 5u),
                      value("abcde"), ""},
        ValidatorCase{"bounded one longer", kind<PropertyBoundedStringSchema>(2u, 5u),
                      value("abcdef"), kTooLong},
        ValidatorCase{"bounded at minimum", kind<PropertyBoundedStringSchema>(2u, 5u), value("ab"),
                      ""},
        ValidatorCase{"bounded one shorter", kind<PropertyBoundedStringSchema>(2u, 5u), value("a"),
                      kTooShort},
        ValidatorCase{"maximum tested first", kind<PropertyBoundedStringSchema>(10u, 5u),
                      value("abcdefg"), kTooLong},
        ValidatorCase{"length in bytes", kind<PropertyBoundedStringSchema>(0u, 5u),
                      value("\xc3\xa4\xc3\xa4\xc3\xa4"), kTooLong},
        ValidatorCase{"bounded null", kind<PropertyBoundedStringSchema>(2u, 5u), value({}), ""},
        ValidatorCase{"non-empty refuses empty", kind<PropertyNonEmptyStringSchema>(), value(""),
                      kTooShort},
        ValidatorCase{"non-empty one byte", kind<PropertyNonEmptyStringSchema>(), value("x"), ""},
        ValidatorCase{"rich text at its limit", kind<PropertyKvmlSchema>(0u, 1000u),
                      value(std::string(1000, 'x')), ""},
        ValidatorCase{"rich text too long", kind<PropertyKvmlSchema>(0u, 1000u),
                      value(std::string(1001, 'x')), kTooLong},
        ValidatorCase{"rich text length before markup", kind<PropertyKvmlSchema>(0u, 1000u),
                      value(std::string(1001, '&')), kTooLong},
        ValidatorCase{"rich text markup", kind<PropertyKvmlSchema>(0u, 1000u),
                      value("<b>bold</b>\r\n<link url='http://h/?a&b'>"), ""},
        ValidatorCase{"rich text empty", kind<PropertyKvmlSchema>(0u, 1000u), value(""), ""},
        ValidatorCase{"rich text null", kind<PropertyKvmlSchema>(0u, 1000u), value({}), ""},
        ValidatorCase{"rich text unterminated", kind<PropertyKvmlSchema>(0u, 1000u),
                      value("<b>bold"), "[comment]: Unterminated b-tag"},
        ValidatorCase{"rich text ampersand", kind<PropertyKvmlSchema>(0u, 1000u), value("a & b"),
                      "[comment]: & (ampersand) not allowed"},
        ValidatorCase{"identifier", kind<PropertyIdentifierSchema>(), value("Web server_1-a"), ""},
        ValidatorCase{"identifier capitals", kind<PropertyIdentifierSchema>(), value("SALES"), ""},
        ValidatorCase{"identifier tab", kind<PropertyIdentifierSchema>(), value("a\tb"),
                      kOnlyLetters},
        ValidatorCase{"identifier dot", kind<PropertyIdentifierSchema>(), value("a.b"),
                      kOnlyLetters},
        ValidatorCase{"identifier high byte", kind<PropertyIdentifierSchema>(),
                      value("caf\xc3\xa9"), kOnlyLetters},
        ValidatorCase{"identifier empty", kind<PropertyIdentifierSchema>(), value(""), kNotEmpty},
        ValidatorCase{"identifier null", kind<PropertyIdentifierSchema>(), value({}), ""},
        ValidatorCase{"login name at the login's limit", kind<PropertyLoginNameSchema>(),
                      value(std::string(128, 'u')), ""},
        ValidatorCase{"login name one byte over", kind<PropertyLoginNameSchema>(),
                      value(std::string(129, 'u')), kLoginTooLong},
        ValidatorCase{"login name counted in bytes", kind<PropertyLoginNameSchema>(),
                      value(std::string(127, 'u') + "\xc3\xa4"), kLoginTooLong},
        ValidatorCase{"login name null", kind<PropertyLoginNameSchema>(), value({}), ""},
        ValidatorCase{"domain identifier space", kind<PropertyDomainIdentifierSchema>(),
                      value("a b"), ""},
        ValidatorCase{"domain identifier any byte", kind<PropertyDomainIdentifierSchema>(),
                      value("a\t$\xc3\xa9"), ""},
        ValidatorCase{"domain identifier period", kind<PropertyDomainIdentifierSchema>(),
                      value("a.b"), kPeriod},
        ValidatorCase{"domain identifier empty", kind<PropertyDomainIdentifierSchema>(), value(""),
                      kNotEmpty},
        ValidatorCase{"regex empty", kind<PropertyRegexSchema>(), value(""), ""},
        ValidatorCase{"regex", kind<PropertyRegexSchema>(), value("^(sshd|httpd)[0-9]*$"), ""},
        ValidatorCase{"regex bracket", kind<PropertyRegexSchema>(), value("["),
                      "Property comment: " + libraryMessage("[")},
        ValidatorCase{"regex is no pattern", kind<PropertyRegexSchema>(), value("'a' and 'b'"), ""},
        ValidatorCase{"regex nested bounds", kind<PropertyRegexSchema>(), value("((a{2}){3}){4}"),
                      kComplex},
        ValidatorCase{"regex bound", kind<PropertyRegexSchema>(), value("x{1000}"), kComplex},
        ValidatorCase{"regex too long", kind<PropertyRegexSchema>(), value(std::string(4097, 'a')),
                      kComplex},
        ValidatorCase{"pattern", kind<PropertyPatternSchema>(), value("not 'a' or 'b'"), ""},
        ValidatorCase{"pattern empty", kind<PropertyPatternSchema>(), value(""),
                      "Property comment: Empty pattern"},
        ValidatorCase{"pattern regex", kind<PropertyPatternSchema>(), value("'('"),
                      "Property comment: " + libraryMessage("(")},
        ValidatorCase{"pattern too complex", kind<PropertyPatternSchema>(),
                      value("'a' or 'b{256}'"), kComplex},
        ValidatorCase{"pattern null", kind<PropertyPatternSchema>(), value({}), ""},
        ValidatorCase{"png signature", kind<PropertyPNGDataSchema>(), bytes(kSignature), ""},
        ValidatorCase{"png image", kind<PropertyPNGDataSchema>(), bytes(withTail(kSignature, 40)),
                      ""},
        ValidatorCase{"png seven bytes", kind<PropertyPNGDataSchema>(),
                      bytes(Bytes(kSignature.begin(), kSignature.end() - 1)), kNoPng},
        ValidatorCase{"png empty", kind<PropertyPNGDataSchema>(), bytes({}), kNoPng},
        ValidatorCase{"png wrong last byte", kind<PropertyPNGDataSchema>(),
                      bytes({137, 80, 78, 71, 13, 10, 26, 11, 0}), kNoPng},
        ValidatorCase{"unit any blob", kind<PropertyUnitSchema>(), bytes({1, 2, 3}), ""}),
    testnames::ByLabel());

// --- case-insensitive order --------------------------------------------------

struct OrderCase {
    const char* label;
    std::string a;
    std::string b;
    int expected;
};

class CaseInsensitiveOrder : public ::testing::TestWithParam<OrderCase> {};

TEST_P(CaseInsensitiveOrder, ComparesUpperCasedBytes) {
    const OrderCase& c = GetParam();
    dbcache::PropertyICaseStringSchema schema(kProp, 0);
    EXPECT_EQ(schema.compare(mdb::PropertyString(kProp, c.a), mdb::PropertyString(kProp, c.b)),
              c.expected);
    // The swapped comparison must give the opposite sign, which a sort relies on; for equal texts
    // -0 is still 0.
    EXPECT_EQ(schema.compare(mdb::PropertyString(kProp, c.b), mdb::PropertyString(kProp, c.a)),
              -c.expected);
}

// "ab" becomes "AB", the start of "ABC", and so sorts first. "b" against "A" becomes "B" against
// "A" and gives 1. The bytes e4 and c4 are not folded together, so texts that differ in letters
// outside ASCII stay different.
INSTANTIATE_TEST_SUITE_P(Texts, CaseInsensitiveOrder,
                         ::testing::Values(OrderCase{"same but case", "Sales", "SALES", 0},
                                           OrderCase{"last byte", "abc", "abd", -1},
                                           OrderCase{"prefix", "ab", "ABC", -1},
                                           OrderCase{"upper against lower", "b", "A", 1},
                                           // '_' lies between the capitals and the
                                           // small letters: upper-cased, it sorts
                                           // after every letter.
                                           OrderCase{"underscore", "_", "a", 1},
                                           OrderCase{"bytes above 127 as they are", "\xe4", "\xc4",
                                                     1},
                                           OrderCase{"empty", "", "", 0}),
                         testnames::ByLabel());

// A class whose primary key is an identifier, one object among siblings.
struct Keys : ::testing::Test {
    // The class schemas are global state, so leftovers of an earlier test are cleared before this
    // class is registered.
    void SetUp() override {
        dbcache::clearClassSchemas();
        openFixtureDatabase();
        auto s = std::make_unique<dbcache::NodetypeSchema>(kCheckType, classid::Check);
        auto key = std::make_unique<PropertyIdentifierSchema>(kName, primaryKey);
        auto unique = std::make_unique<dbcache::PropertyICaseStringSchema>(kProp, nullable);
        unique->setUnique(true);
        // Taken before the pointer is moved into the class schema, because unique is empty
        // afterwards. The raw pointer is just a view; ownership goes to the class schema.
        uniqueSchema = unique.get();
        s->addProperty(std::move(key));
        s->addProperty(std::move(unique));
        schema = s.get();
        // Registered once both properties are in, and before the handlers of this class join the
        // tree. s is empty from here on, so the tests go through the schema pointer.
        dbcache::registerNodetype(std::move(s));
        NodeId parentId = freshId();
        parent = tree.add(classid::Node, parentId, nullptr);
        NodeId id = freshId();
        sibling = tree.add(classid::Check, id, parent);
        // The stored record is what the checks compare against: "Sales" as the key and "Web" under
        // the unique property.
        sibling->setStorageRef(
            Record(id, parentId, kCheckType).text(kName, "Sales").text(kProp, "Web").store());
        // Gets no storage reference and so plays the new object whose values are being checked.
        self = tree.add(classid::Check, freshId(), parent);
    }
    void TearDown() override {
        EXPECT_TRUE(tree.balanced());
        // The raw pointers schema and uniqueSchema refer to objects handed over to this registry
        // and must not be used after it is cleared.
        dbcache::clearClassSchemas();
    }

    // Builds one slot for each property of the class and fills only the key. The slot's place is
    // looked up, so the order in which SetUp adds the properties does not matter.
    dbcache::ValueVector values(const std::string& name) {
        dbcache::ValueVector v(schema->properties().size());
        v[schema->findProperty(kName, dbcache::kAllSubtypes)].value =
            std::make_unique<mdb::PropertyString>(kName, name);
        return v;
    }

    // The handlers below are plain pointers to what tree.add returned, so the tree has to live as
    // long as they are used.
    FixtureTree tree;
    dbcache::NodetypeSchema* schema = nullptr;
    dbcache::PropertyICaseStringSchema* uniqueSchema = nullptr;
    FixtureHandler* parent = nullptr;
    FixtureHandler* sibling = nullptr;
    FixtureHandler* self = nullptr;
};

// The key is compared by the order of its kind, which folds case, so "SALES" meets the stored
// "Sales".
TEST_F(Keys, PrimaryKeysCollideRegardlessOfCase) {
    dbcache::ValueVector v = values("SALES");
    try {
        schema->checkConstraints(*self, v);
        ADD_FAILURE() << "accepted";
    } catch (const errors::tql_exists& e) {
        // The error has to name the object that already holds the key, not the one being checked.
        EXPECT_EQ(e.existing(), sibling->id());
    }
    // The counterpart: one more character makes a different key, so the refusal above is due to
    // the match and not to the setup.
    dbcache::ValueVector other = values("Sales2");
    EXPECT_NO_THROW(schema->checkConstraints(*self, other));
}

// The property's compare would call "WEB" and "Web" equal, yet the unique check lets "WEB" through
// and refuses only the identical "Web". Changing compare for this kind therefore does not change
// what counts as a duplicate value here.
TEST_F(Keys, TheUniqueFlagComparesExactly) {
    InheritanceChain chain(mdb::ObjectRef{});
    auto upper = text("WEB");
    EXPECT_EQ(refusal(*uniqueSchema, upper.get(), *self, chain), "");
    auto same = text("Web");
    // For a duplicate the refusal text begins with the id of the object that holds the value.
    EXPECT_EQ(refusal(*uniqueSchema, same.get(), *self, chain),
              "EXISTS{" + tql::id_t::toString(sibling->id()) +
                  "} Duplicate value given for property comment");
}

// --- passwords -----------------------------------------------------------------

TEST(Passwords, ANullKeepsTheStoredDigestAndATextReplacesIt) {
    openFixtureDatabase();
    dbcache::PropertyPasswordSchema schema(kProp, 0);
    // The schema reports the property as secret with no flag given to it: the flags argument is 0.
    EXPECT_TRUE(schema.secret());
    mdb::PropertyString stored(kProp, "5f4dcc3b5aa765d61d8327deb882cf99");
    NodeId id = freshId();
    InheritanceChain chain(storeRecord(id, std::nullopt, &stored, false, false));
    // Has the same id as the stored record, so the request is an update of that very object.
    FixtureHandler h(classid::User, id);

    ValueSlot kept;
    auto none = text({});
    // The null is accepted although the schema is not nullable, since here it means "no change":
    // the slot comes back filled with the stored digest.
    EXPECT_EQ(refusal(schema, none.get(), h, chain, &kept), "");
    ASSERT_TRUE(kept.value);
    EXPECT_EQ(static_cast<mdb::PropertyString&>(*kept.value).value, stored.value);

    ValueSlot replaced;
    auto given = text("e10adc3949ba59abbe56e057f20f883e");
    EXPECT_EQ(refusal(schema, given.get(), h, chain, &replaced), "");
    ASSERT_TRUE(replaced.value);
    // The text is taken as given; the schema does not hash it, so the request must already carry
    // the digest.
    EXPECT_EQ(static_cast<mdb::PropertyString&>(*replaced.value).value,
              "e10adc3949ba59abbe56e057f20f883e");

    // A plain string kind takes the null.
    dbcache::StringKind plain(kProp, nullable);
    // Same chain and same null request as for kept, so the different outcome is due to the kind
    // alone: here the slot ends up without a value.
    ValueSlot cleared;
    EXPECT_EQ(refusal(plain, none.get(), h, chain, &cleared), "");
    EXPECT_FALSE(cleared.value);
}

}  // namespace
}  // namespace dbtest
