// The negotiation, session, check-in, check configuration, downtime,
// hardware-scan and log-check messages: every class in both forms, the byte
// examples, the optional elements, and the range, maximum and union errors.
#include <gtest/gtest.h>

#include <typeinfo>

#include "protocol/message_values.h"
#include "tests/protocol/message_samples.h"
#include "tests/protocol/test_util.h"

namespace protocol {
namespace {

using test::berError;
using test::decode;
using test::decodeError;
using test::hex;

const test::SampleProtocol kProtocol;

std::string hexOf(const BerValue& value, bool legacy = false) {
    return test::encodeHex(value, legacy);
}

bool startsWith(const std::string& text, const std::string& prefix) {
    return text.rfind(prefix, 0) == 0;
}

template <typename C>
std::unique_ptr<C> decodeAs(const std::string& octets, bool legacy = false) {
    auto value = decode(test::onlyProtocol<C>(), hex(octets), legacy);
    return std::unique_ptr<C>(dynamic_cast<C*>(value.release()));
}

template <typename C>
std::string decodeErrorAs(const std::string& octets, bool legacy = false) {
    return decodeError(test::onlyProtocol<C>(), hex(octets), legacy);
}

// Every class, filled in five ways, in both forms: the decoded message
// writes the same octets, its clone is equal and independent, and the two
// forms differ only in tag octets.
TEST(Messages, EveryClassRoundTripsInBothForms) {
    for (const test::Sample& sample : test::samples()) {
        for (int variant = 0; variant < 5; ++variant) {
            std::vector<uint8_t> octets[2];
            for (bool legacy : {false, true}) {
                SCOPED_TRACE(std::string(sample.className) + " variant " + std::to_string(variant) +
                             (legacy ? " legacy" : " current"));
                auto message = sample.make(variant, legacy);
                std::vector<uint8_t> written;
                try {
                    written = encode(*message, legacy);
                } catch (const EBer& e) {
                    FAIL() << e.toString();
                }
                auto copy = message->clone();
                message.reset();
                EXPECT_EQ(encode(*copy, legacy), written);

                auto back = decode(*sample.reader, written, legacy);
                ASSERT_NE(back, nullptr);
                EXPECT_EQ(test::toHex(encode(*back, legacy)), test::toHex(written));
                auto again = back->clone();
                EXPECT_TRUE(again->isEqual(*back));
                EXPECT_TRUE(back->isEqual(*again));
                auto other = decode(*sample.reader, written, legacy);
                EXPECT_TRUE(other->isEqual(*back));
                back.reset();
                EXPECT_EQ(encode(*again, legacy), written);
                if (sample.topLevel) {
                    auto made = decode(kProtocol, written, legacy);
                    ASSERT_NE(made, nullptr);
                    EXPECT_EQ(typeid(*made), typeid(*again));
                    EXPECT_FALSE(made->tag(true) != made->tag(false));
                }
                octets[legacy] = written;
            }
            ASSERT_EQ(octets[0].size(), octets[1].size()) << sample.className;
            // The top-level tag is the same in both forms, the others differ.
            EXPECT_EQ(octets[0][0] == octets[1][0], sample.topLevel) << sample.className;
        }
    }
    EXPECT_EQ(test::samples().size(), 44u);
}

TEST(Messages, ByteExamples) {
    ClientWants wants;
    wants.version = 515;
    wants.authentication.reset(new ClientNoAuth);
    EXPECT_EQ(hexOf(wants), "60 80 02 02 02 03 A0 80 00 00 00 00");
    EXPECT_EQ(hexOf(NegotiateAck()), "62 80 00 00");
    // The legacy greeting.
    wants.version = 256;
    wants.authentication.reset(new ClientPrivateKey);
    EXPECT_TRUE(startsWith(hexOf(wants, true), "60 80 02 02 01 00 61 80"));
    EXPECT_TRUE(startsWith(hexOf(DowntimeReq()), "7E 80"));
    EXPECT_TRUE(startsWith(hexOf(DowntimeResp()), "7F 1F 80"));
    EXPECT_EQ(hexOf(HWScanReq()), "7F 20 80 00 00");
    EXPECT_EQ(hexOf(HWScanResp()), "7F 21 80 01 01 00 00 00");
    EXPECT_EQ(hexOf(CheckinReq()), "6A 80 30 80 00 00 00 00");
    EXPECT_EQ(hexOf(CheckinReq(), true), "6A 80 20 80 00 00 00 00");
    EXPECT_EQ(hexOf(LogConf()), "A2 80 00 00");
    EXPECT_EQ(hexOf(LogConf(), true), "62 80 00 00");
    EXPECT_EQ(hexOf(AdvLogConf()), "A4 80 04 00 0A 00 30 80 00 00 05 00 05 00 00 00");
    // Check-in with one result whose value is NULL.
    CheckinReq checkin;
    auto result = std::make_unique<CheckResult>();
    result->checkTime = 128;
    result->status = 3;
    result->path = {"g"};
    result->value.reset(new BerNull(BE_NULL, true));
    checkin.results.emplace_back(std::move(result));
    EXPECT_EQ(hexOf(checkin),
              "6A 80 30 80 30 80 02 02 00 80 04 00 0A 01 03 30 80 04 01 67 00 00 05 00 04 00 "
              "00 00 00 00 00 00");
    // A session's login.
    NewSession login;
    login.domain = ".";
    login.userName = "u";
    EXPECT_EQ(hexOf(login, true), "70 80 16 01 2E 16 01 75 16 00 16 00 00 00");
    EXPECT_TRUE(sameMajorVersion(514, 515));
    EXPECT_FALSE(sameMajorVersion(256, 515));
    EXPECT_TRUE(sameMajorVersion(515, 767));
}

// Every string field at its maximum passes, one octet more is refused on
// writing (before anything is written) and on reading; every integer range
// narrower than its type refuses the numbers just outside it both ways.
TEST(Messages, FieldMaximaAndRanges) {
    std::size_t strings = 0, ranges = 0;
    for (const test::FieldCase& c : test::fieldCases()) {
        for (bool legacy : {false, true}) {
            SCOPED_TRACE(std::string(c.className) + "." + c.field + (legacy ? " legacy" : ""));
            auto message = c.make();
            std::vector<uint8_t> out;
            StringIo io(&out);
            if (c.isString) {
                c.set(*message, c.maximum);
                const auto octets = encode(*message, legacy);
                EXPECT_NE(decode(*c.reader, octets, legacy), nullptr);
                c.set(*message, c.maximum + 1);
                const std::string text = "String exceeds allowed length " +
                                         std::to_string(c.maximum + 1) + " > " +
                                         std::to_string(c.maximum);
                EXPECT_EQ(berError([&] { message->write(io, legacy); }), text);
                std::unique_ptr<BerValue> child(
                    message->newChild(c.index, kStringTags.of(legacy), legacy));
                auto* string = dynamic_cast<BerString*>(child.get());
                ASSERT_NE(string, nullptr);
                EXPECT_EQ(berError([&] { string->readBegin(c.maximum + 1); }), text);
                EXPECT_EQ(berError([&] { string->readBegin(c.maximum); }), "");
                EXPECT_EQ(berError([&] {
                              (void)message->newChild(c.index, kStringTags.of(!legacy), legacy);
                          }),
                          std::string("Tag mismatch, got ") +
                              std::to_string(kStringTags.of(!legacy)) + " expected " +
                              kStringTags.nameOf(legacy));
                ++strings;
            } else {
                for (long long n : {c.minimum - 1, c.maximum + 1}) {
                    const std::string range = std::to_string(c.minimum) +
                                              " <= " + std::to_string(n) +
                                              " <= " + std::to_string(c.maximum);
                    c.set(*message, n);
                    EXPECT_EQ(berError([&] { message->write(io, legacy); }),
                              "data out of range in BerIntegerTemplate<int>::write " + range);
                    std::unique_ptr<BerValue> child(message->newChild(c.index, BE_INTEGER, legacy));
                    auto contents = encode(BerIntegerTemplate<int64_t>(n, BE_INTEGER), legacy);
                    contents.erase(contents.begin(), contents.begin() + 2);
                    EXPECT_EQ(berError([&] {
                                  test::feed(dynamic_cast<BerPrimitive&>(*child), contents);
                              }),
                              "data out of range in BerIntegerTemplate<int>::readDone " + range);
                }
                for (long long n : {c.minimum, c.maximum}) {
                    c.set(*message, n);
                    EXPECT_NE(decode(*c.reader, encode(*message, legacy), legacy), nullptr);
                }
                ++ranges;
            }
        }
    }
    EXPECT_EQ(strings, 2u * 36u);
    // version twice, checkinFrequency, frequency, port.
    EXPECT_EQ(ranges, 2u * 5u);
}

// The error of every union field, in the form where the tag is foreign.
TEST(Messages, UnionErrors) {
    struct Case {
        std::function<std::unique_ptr<BerConstructed>()> make;
        unsigned index;
        int tag;
        bool legacy;
        const char* text;
    };
    auto of = [](auto* type) {
        using C = std::remove_pointer_t<decltype(type)>;
        return [] { return std::unique_ptr<BerConstructed>(new C); };
    };
    const Case cases[] = {
        {of((ClientWants*)nullptr), 1, 37, false,
         "Unexpected tag 37 received in Union ClientWants.this->authentication"},
        {of((ClientWants*)nullptr), 1, 35, true,
         "Unexpected tag 35 received in Union ClientWants.this->authentication"},
        {of((ClientWants*)nullptr), 1, 5, true,
         "Unexpected tag 5 received in Union ClientWants.this->authentication"},
        {of((ServerOffers*)nullptr), 1, 3, false,
         "Unexpected tag 3 received in Union ServerOffers.this->authentication"},
        {of((ServerOffers*)nullptr), 1, 37, false,
         "Unexpected tag 37 received in Union ServerOffers.this->authentication"},
        {of((CheckResult*)nullptr), 4, 32, true,
         "Unexpected tag 32 received in Union CheckResult.this->value"},
        {of((CheckResult*)nullptr), 4, 176, false,
         "Unexpected tag 176 received in Union CheckResult.this->value"},
        {of((CheckResult*)nullptr), 4, 8, false,
         "Unexpected tag 8 received in Union CheckResult.this->value"},
        {of((Check*)nullptr), 5, 80, false,
         "Unexpected tag 80 received in Union Check.this->value"},
        {of((Check*)nullptr), 6, 129, false,
         "Unexpected tag 129 received in Union Check.this->min"},
        {of((Check*)nullptr), 7, 32, true, "Unexpected tag 32 received in Union Check.this->max"},
        {of((CheckConf*)nullptr), 2, 35, false,
         "Unexpected tag 35 received in Union CheckConf.this->conf"},
        {of((CheckConf*)nullptr), 2, 37, true,
         "Unexpected tag 37 received in Union CheckConf.this->conf"},
        {of((CheckConf*)nullptr), 2, 45, false,
         "Unexpected tag 45 received in Union CheckConf.this->conf"},
        {of((ContinuousConf*)nullptr), 0, 8, false,
         "Unexpected tag 8 received in Union ContinuousConf.this->alertIfAbove"},
        {of((ContinuousConf*)nullptr), 1, 8, false,
         "Unexpected tag 8 received in Union ContinuousConf.this->alertIfBelow"},
        {of((ContinuousConf*)nullptr), 2, 8, false,
         "Unexpected tag 8 received in Union ContinuousConf.this->warnIfAbove"},
        {of((ContinuousConf*)nullptr), 3, 8, false,
         "Unexpected tag 8 received in Union ContinuousConf.this->warnIfBelow"},
        {of((RealContinuousConf*)nullptr), 0, 80, false,
         "Unexpected tag 80 received in Union RealContinuousConf.this->alertIfAbove"},
        {of((RealContinuousConf*)nullptr), 1, 80, false,
         "Unexpected tag 80 received in Union RealContinuousConf.this->alertIfBelow"},
        {of((RealContinuousConf*)nullptr), 2, 80, false,
         "Unexpected tag 80 received in Union RealContinuousConf.this->warnIfAbove"},
        {of((RealContinuousConf*)nullptr), 3, 80, false,
         "Unexpected tag 80 received in Union RealContinuousConf.this->warnIfBelow"},
    };
    for (const Case& c : cases) {
        auto message = c.make();
        EXPECT_EQ(berError([&] { (void)message->newChild(c.index, c.tag, c.legacy); }), c.text);
    }
    // The alternatives by tag: classes by the form's alternative tags,
    // primitives by their own.
    CheckConf conf;
    EXPECT_NE(dynamic_cast<AdvLogConf*>(conf.newChild(2, 37, false)), nullptr);
    EXPECT_NE(dynamic_cast<AdvLogConf*>(conf.newChild(2, 35, true)), nullptr);
    EXPECT_NE(dynamic_cast<ContinuousConf*>(conf.newChild(2, 3, true)), nullptr);
    EXPECT_NE(dynamic_cast<RealContinuousConf*>(conf.newChild(2, 29, false)), nullptr);
    EXPECT_EQ(conf.fieldsRead, 3);
    ClientWants wants;
    EXPECT_NE(dynamic_cast<WantsLinkHandshake*>(wants.newChild(1, 29, false)), nullptr);
    ServerOffers offers;
    EXPECT_NE(dynamic_cast<LinkHandshakeInit*>(offers.newChild(1, 27, true)), nullptr);
    EXPECT_NE(dynamic_cast<ServerPassword*>(offers.newChild(1, 21, false)), nullptr);
    Check check;
    EXPECT_NE(dynamic_cast<BerString*>(check.newChild(7, 176, true)), nullptr);
    EXPECT_NE(dynamic_cast<BerReal*>(check.newChild(6, 72, true)), nullptr);
    EXPECT_NE(dynamic_cast<BerNull*>(check.newChild(5, 40, false)), nullptr);
    EXPECT_NE(dynamic_cast<BerIntegerTemplate<int32_t>*>(check.newChild(5, 16, false)), nullptr);
}

// The edges of what a reader accepts, message by message.
TEST(Messages, OptionalElementsMinimaAndSurplus) {
    const std::string kFew = "Got to few fields of constructed value";
    // A private-key wish of four elements; a seventh is skipped.
    auto wants =
        decode(kProtocol, hex("60 80 02 02 02 02 A1 80 04 01 6E 04 00 04 00 01 01 01 00 00 00 00"));
    auto* key =
        dynamic_cast<ClientPrivateKey*>(dynamic_cast<ClientWants&>(*wants).authentication.get());
    ASSERT_NE(key, nullptr);
    EXPECT_EQ(key->fieldsRead, 4);
    EXPECT_TRUE(key->hasMasterKey);
    EXPECT_FALSE(key->hasHallmark);
    EXPECT_FALSE(key->testing);
    key = decodeAs<ClientPrivateKey>(
              "A1 80 04 00 04 00 04 00 01 01 01 01 01 01 01 01 01 30 80 05 00 00 00 00 00")
              .release();
    ASSERT_NE(key, nullptr);
    EXPECT_EQ(key->fieldsRead, 7);
    EXPECT_TRUE(key->testing);
    delete key;
    EXPECT_EQ(decodeAs<ServerPrivateKey>("A1 80 01 01 01 00 00")->hasHallmark, false);
    EXPECT_TRUE(startsWith(decodeErrorAs<ServerPrivateKey>("A1 80 00 00"), kFew));
    auto dh = decodeAs<DiffieHellmannParameters>("64 80 02 01 17 00 00");
    EXPECT_EQ(dh->fieldsRead, 1);
    EXPECT_EQ(dh->modulus, security::BigNum(23));
    EXPECT_TRUE(dh->generator.isZero());
    EXPECT_TRUE(startsWith(decodeError(kProtocol, hex("63 80 04 01 61 00 00"), true),
                           "Tag mismatch, got 32 expected BE_STRING_LEGACY"));

    // Sessions: all elements are mandatory, a surplus one is skipped.
    EXPECT_TRUE(startsWith(decodeError(kProtocol, hex("70 80 04 00 04 00 04 00 00 00")), kFew));
    EXPECT_TRUE(
        startsWith(decodeError(kProtocol, hex("71 80 02 01 01 02 01 00 04 00 04 00 00 00")), kFew));
    auto resp =
        decode(kProtocol, hex("71 80 02 01 01 02 01 00 04 00 04 00 04 01 72 01 01 00 00 00"));
    EXPECT_EQ(dynamic_cast<NewSessionResp&>(*resp).rootId, "r");
    EXPECT_TRUE(startsWith(decodeError(kProtocol, hex("72 80 04 00 00 00")),
                           "Tag mismatch, got 32 expected BE_INTEGER"));

    // Check results: five, six and seven elements; four are too few.
    const std::string five = "30 80 02 01 00 04 00 0A 01 07 30 80 00 00 05 00";
    auto r = decodeAs<CheckResult>(five + " 00 00");
    EXPECT_EQ(r->fieldsRead, 5);
    EXPECT_EQ(r->status, 7);
    EXPECT_TRUE(r->objectId.empty());
    EXPECT_NE(dynamic_cast<BerNull*>(r->value.get()), nullptr);
    EXPECT_EQ(decodeAs<CheckResult>(five + " 04 01 6F 00 00")->objectId, "o");
    EXPECT_EQ(decodeAs<CheckResult>(five + " 04 00 02 01 00 00 00")->fieldsRead, 7);
    EXPECT_TRUE(startsWith(
        decodeErrorAs<CheckResult>("30 80 02 01 00 04 00 0A 00 30 80 00 00 00 00"), kFew));
    EXPECT_TRUE(
        startsWith(decodeErrorAs<CheckResult>("30 80 02 01 00 04 00 0A 05 00 00 00 00 07 00 00"),
                   "Data value exceeds maximum allowed length 5 > 4"));
    auto text = [](std::size_t n, bool legacy) {
        std::string octets = legacy ? "20 80 02 01 00 16 00 0A 00 20 80 00 00 16 83 "
                                    : "30 80 02 01 00 04 00 0A 00 30 80 00 00 04 83 ";
        octets += n == 65536 ? "01 00 00 " : "01 00 01 ";
        for (std::size_t i = 0; i < n; ++i) octets += "61";
        return octets + " 00 00";
    };
    for (bool legacy : {false, true}) {
        auto log = decodeAs<CheckResult>(text(65536, legacy), legacy);
        ASSERT_NE(log, nullptr);
        EXPECT_EQ(dynamic_cast<BerString&>(*log->value).value().size(), 65536u);
        EXPECT_TRUE(startsWith(decodeErrorAs<CheckResult>(text(65537, legacy), legacy),
                               "String exceeds allowed length 65537 > 65536"));
    }
    EXPECT_TRUE(startsWith(
        decodeError(kProtocol, hex("6B 80 01 01 01 01 01 00 01 01 00 30 80 00 00 00 00")), kFew));
    auto checkin =
        decode(kProtocol, hex("6B 80 01 01 00 01 01 00 01 01 00 30 80 00 00 01 01 00 00 00"));
    EXPECT_TRUE(dynamic_cast<CheckinResp&>(*checkin).actionGroups.empty());

    // Registration with the five numbers only.
    auto configure =
        decode(kProtocol, hex("68 80 02 01 01 02 01 02 02 01 03 02 01 04 02 01 00 00 00"));
    auto& req = dynamic_cast<ConfigureReq&>(*configure);
    EXPECT_EQ(req.fieldsRead, 5);
    EXPECT_EQ(req.buildNumber, 4);
    EXPECT_TRUE(req.hostInfo.empty() && req.groups.empty() && req.descriptions.empty());
    EXPECT_EQ(hexOf(req),
              "68 80 02 01 01 02 01 02 02 01 03 02 01 04 02 01 00 30 80 00 00 30 80 "
              "00 00 30 80 00 00 00 00");

    // A check of seven elements lacks max: it cannot be written until the
    // writer sets one.
    const std::string seven = "30 80 04 01 61 04 00 04 00 0A 01 03 04 00 09 00 05 00";
    auto check = decodeAs<Check>(seven + " 00 00");
    ASSERT_NE(check, nullptr);
    EXPECT_EQ(check->fieldsRead, 7);
    EXPECT_FALSE(check->max);
    EXPECT_EQ(check->description, 0);
    std::vector<uint8_t> out;
    StringIo io(&out);
    EXPECT_EQ(berError([&] { check->write(io, false); }), "this->max is NULL during BER write");
    ConfigureReq registration;
    auto group = std::make_unique<CheckGroup>();
    group->checks.emplace_back(new Check(*check));
    registration.groups.emplace_back(std::move(group));
    EXPECT_EQ(berError([&] { registration.write(io, true); }),
              "this->max is NULL during BER write");
    EXPECT_TRUE(out.empty());
    check->max.reset(new BerNull(BE_NULL, true));
    EXPECT_EQ(hexOf(*check), seven + " 05 00 02 01 00 00 00");
    EXPECT_EQ(decodeAs<Check>(seven + " 05 00 02 01 1E 00 00")->fieldsRead, 9);
    EXPECT_EQ(decodeAs<Check>(seven + " 05 00 02 01 1E 00 00")->description, 30);

    auto checkGroup = decodeAs<CheckGroup>("30 80 04 00 04 00 30 80 00 00 30 80 00 00 00 00");
    EXPECT_EQ(checkGroup->fieldsRead, 4);
    EXPECT_TRUE(checkGroup->nameFormat.empty());
    EXPECT_FALSE(checkGroup->discovered);
    EXPECT_TRUE(startsWith(
        decodeErrorAs<CheckGroup>("30 80 04 00 04 00 30 80 00 00 30 80 00 00 04 00 02 01 01 00 00"),
        "Tag mismatch, got 16 expected BE_BOOLEAN"));

    // Check configurations: the alternatives of both forms.
    auto adv =
        decodeAs<CheckConf>("30 80 02 01 FF 04 00 A4 80 04 00 0A 00 30 80 00 00 00 00 00 00");
    ASSERT_NE(adv, nullptr);
    EXPECT_EQ(adv->frequency, -1);
    EXPECT_NE(dynamic_cast<AdvLogConf*>(adv->conf.get()), nullptr);
    EXPECT_TRUE(startsWith(decodeErrorAs<CheckConf>("30 80 02 01 00 04 00 64 80 00 00 00 00"),
                           "Unexpected tag 35 received in Union CheckConf.this->conf"));
    EXPECT_TRUE(startsWith(decodeErrorAs<CheckConf>("20 80 02 01 00 16 00 A4 80 00 00 00 00", true),
                           "Unexpected tag 37 received in Union CheckConf.this->conf"));
    auto log = decodeAs<CheckConf>("30 80 02 01 00 04 00 A2 80 02 01 05 30 80 00 00 00 00 00 00");
    ASSERT_NE(log, nullptr);
    EXPECT_NE(dynamic_cast<LogConf*>(log->conf.get()), nullptr);
    auto thresholds = decodeAs<ContinuousConf>("A0 80 09 03 00 31 2E 05 00 00 00");
    ASSERT_NE(thresholds, nullptr);
    EXPECT_EQ(thresholds->fieldsRead, 2);
    EXPECT_EQ(dynamic_cast<BerReal&>(*thresholds->alertIfAbove).value(), 1.0);
    EXPECT_EQ(berError([&] { thresholds->write(io, false); }),
              "this->warnIfAbove is NULL during BER write");
    thresholds->warnIfAbove.reset(new BerNull(BE_NULL, true));
    EXPECT_EQ(berError([&] { thresholds->write(io, false); }),
              "this->warnIfBelow is NULL during BER write");
    EXPECT_TRUE(out.empty());
    EXPECT_TRUE(decodeAs<EnumConf>("A1 80 30 80 00 00 00 00")->statuses.empty());
    EXPECT_TRUE(
        startsWith(decodeErrorAs<ServerNamePort>("30 80 04 00 02 01 00 00 00"),
                   "data out of range in BerIntegerTemplate<int>::readDone 1 <= 0 <= 65535"));

    // Downtime and hardware scans.
    EXPECT_NE(decode(kProtocol, hex("7F 20 80 02 01 01 30 80 04 00 00 00 00 00")), nullptr);
    EXPECT_TRUE(startsWith(decodeError(kProtocol, hex("7F 1F 80 01 01 01 00 00")), kFew));
    auto downtime = decode(kProtocol, hex("7F 1F 80 01 01 01 04 02 6F 6B 04 00 00 00"));
    EXPECT_EQ(dynamic_cast<DowntimeResp&>(*downtime).message, "ok");
    EXPECT_EQ(dynamic_cast<DowntimeReq&>(*decode(kProtocol, hex("7E 80 02 01 FB 00 00")))
                  .downtimeInMinutes,
              -5);
    EXPECT_TRUE(startsWith(decodeError(kProtocol, hex("7F 21 80 02 01 00 00 00")),
                           "Tag mismatch, got 16 expected BE_BOOLEAN"));
    EXPECT_TRUE(decodeAs<HostInfoLine>("30 80 04 01 48 04 00 00 00")->value.empty());

    // Log-check configuration: silence limits by presence.
    auto three = decodeAs<AdvLogConf>("A4 80 04 01 2E 0A 00 30 80 00 00 00 00");
    ASSERT_NE(three, nullptr);
    EXPECT_EQ(three->fieldsRead, 3);
    EXPECT_FALSE(three->hasSilenceWarn || three->hasSilenceAlert);
    EXPECT_EQ(hexOf(*three), "A4 80 04 01 2E 0A 00 30 80 00 00 05 00 05 00 00 00");
    auto silence = decodeAs<AdvLogConf>("A4 80 04 00 0A 00 30 80 00 00 02 01 00 05 00 00 00");
    EXPECT_TRUE(silence->hasSilenceWarn);
    EXPECT_EQ(silence->silenceWarn, 0);
    EXPECT_FALSE(silence->hasSilenceAlert);
    EXPECT_TRUE(startsWith(decodeErrorAs<AdvLogConf>("A4 80 04 00 0A 00 30 80 00 00 04 00 00 00"),
                           "Tag mismatch, got 32 expected BE_INTEGER"));
    EXPECT_TRUE(startsWith(decodeErrorAs<AdvLogConf>("64 80 16 00 0A 00 30 80 00 00", true),
                           "Tag mismatch, got 129 expected BE_SEQ_LEGACY"));
    auto rule = decodeAs<Rule>("30 80 04 03 27 61 27 0A 01 02 0A 01 09 00 00");
    ASSERT_NE(rule, nullptr);
    EXPECT_EQ(rule->fieldsRead, 3);
    EXPECT_EQ(rule->decision, 9);
    EXPECT_EQ(hexOf(*rule), "30 80 04 03 27 61 27 0A 01 02 0A 01 09 04 00 00 00");
}

// Copies own their trees: the copy outlives the original and is unchanged
// by edits of it.
TEST(Messages, CopiesAreDeep) {
    ConfigureResp resp;
    test::fill(resp, 0, false);
    ConfigureResp copy = resp;
    ASSERT_FALSE(resp.groups.empty());
    CheckConfGroup& group = *resp.groups.front();
    ASSERT_FALSE(group.checks.empty());
    EXPECT_NE(copy.groups.front().get(), &group);
    EXPECT_NE(copy.groups.front()->checks.front()->conf.get(), group.checks.front()->conf.get());
    EXPECT_TRUE(copy.isEqual(resp));
    group.checks.front()->conf.reset(new LogConf);
    EXPECT_FALSE(copy.isEqual(resp));
    const auto before = encode(copy, false);
    resp = ConfigureResp();
    EXPECT_EQ(encode(copy, false), before);
    resp = copy;
    EXPECT_TRUE(resp.isEqual(copy));

    CheckResult result;
    result.fieldsRead = 6;
    EXPECT_EQ(dynamic_cast<CheckResult&>(*result.clone()).fieldsRead, 6);
    CheckResult empty;
    EXPECT_TRUE(empty.isEqual(result));
    ClientWants wants;
    wants.authentication.reset(new ClientNoAuth);
    ClientWants other = wants;
    EXPECT_TRUE(other.isEqual(wants));
    other.authentication.reset(new ClientPassword);
    EXPECT_FALSE(other.isEqual(wants));
    EXPECT_TRUE(NegotiateAck().isEqual(NegotiateAck()));
    EXPECT_FALSE(NegotiateAck().isEqual(HWScanReq()));
}

TEST(Messages, EnumerationTexts) {
    EXPECT_STREQ(valueText(kCheckStatusWords, check_status::alert), "alert");
    EXPECT_STREQ(valueText(kDecisionWords, decision::copyto), "copyto");
    EXPECT_STREQ(valueText(kCheckTypeLabels, 9), "Advanced Log Check");
    EXPECT_STREQ(valueText(kCheckTypeLabels, 12), "SAF-TE Power Supply Check");
    EXPECT_STREQ(valueText(kSeparatorInclusionLabels, 2), "Discard the separator");
    EXPECT_EQ(valueText(kCheckTypeLabels, 13), nullptr);
    EXPECT_EQ(valueText(kDecisionWords, -1), nullptr);
}

}  // namespace
}  // namespace protocol
