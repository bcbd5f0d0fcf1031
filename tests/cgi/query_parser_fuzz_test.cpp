// Runs the query-text parser over mutated valid texts: every input must parse
// or raise the parser's own errors (error::EParseError, error::ERange), never
// abort, leak or read out of bounds (the sanitizer build runs this too). A
// text that parses is also written as a select request, so the tree it gave
// is whole. Fixed seed, bounded iterations.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "cgi/query_parser.h"
#include "common/errors.h"
#include "protocol/ber_parser.h"
#include "protocol/string_io.h"
#include "tests/cgi/pattern_dump.h"
#include "tests/protocol/fuzz_mutate.h"

namespace {

const char* const kSeeds[] = {
    "Plan > (WeekPlanner! > DayPlanner! > Event! | ExpectedEvent! | UnexpectedEvent!)",
    ".$[siblingName] > (CheckGroup | Check)",
    "CheckAccumulation$! =0",
    "Node[name, state]{state >= ES_WARN and parent = \"1.2\"I} > (Check=3 : CheckGroup#)",
    "N{a in {\"1\",\"2\"} & b = -5 & c = 12T & d = 99B & e = \"x\\\"y\"S & f = bool_null}",
    "N{n = NOTIFY_AsAlert & r = RIF_Table & k = NRT_Grouping & t = true}",
    "A*-=4294967297[p]{q != 4294967296 & id = \"7\"} > B > C",
};

std::string randomText(std::mt19937& rng) {
    static const char pieces[] = "\"\\ I S{}|:()<>=!~&";
    std::string text;
    const std::size_t length = rng() % 24;
    for (std::size_t i = 0; i < length; ++i)
        text += (rng() % 3 == 0) ? static_cast<char>(rng()) : pieces[rng() % (sizeof pieces - 1)];
    return text;
}

TEST(ParseQueryFuzz, MutatedTextsParseOrRaiseTheParsersErrors) {
    std::mt19937 rng(20261227);
    std::size_t parsed = 0;
    for (int round = 0; round < 40000; ++round) {
        const std::string seed = kSeeds[rng() % std::size(kSeeds)];
        const std::vector<uint8_t> mutated =
            protocol::test::mutate(std::vector<uint8_t>(seed.begin(), seed.end()), rng);
        const std::string text(mutated.begin(), mutated.end());
        try {
            std::unique_ptr<protocol::PathPattern> root = tqlquery::parseQuery(text);
            ++parsed;
            protocol::SelectReq request;
            request.pattern.reset(root.release());
            request.flags = 0;
            try {
                (void)protocol::encode(request, false);
            } catch (const protocol::EBer&) {
                // A name or literal longer than the wire allows.
            }
        } catch (const error::EParseError& e) {
            EXPECT_EQ(e.context(), ": parsing " + text);
        } catch (const error::ERange& e) {
            EXPECT_EQ(e.context(), ": parsing " + text);
        }
    }
    // The mutations leave a good share of texts valid, so both roads ran.
    EXPECT_GT(parsed, 1000u);
}

TEST(ParseQueryFuzz, AQuotedTextReadsBackUnchanged) {
    std::mt19937 rng(515);
    for (int round = 0; round < 20000; ++round) {
        const std::string text = randomText(rng);
        const std::string literal = tql_quote_literal(text);
        const auto root = tqlquery::parseQuery("N{s = " + literal + " & id = " + literal + "}");
        ASSERT_EQ(root->where.size(), 2u);
        const auto& s = *root->where.front()->prop;
        const auto& id = *root->where.back()->prop;
        EXPECT_EQ(s.type, 6u);
        EXPECT_EQ(id.type, 7u);
        EXPECT_EQ(test::dumpValue(s.data.get()), text);
        EXPECT_EQ(test::dumpValue(id.data.get()), text);
    }
}

}  // namespace
