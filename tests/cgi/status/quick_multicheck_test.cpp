// The Quick MultiCheck page's configuration of the basket selector.
#include "cgi/statusbasket/quick_multicheck.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "cgi/sitemap.h"
#include "common/errors.h"

namespace {

// Checks how the page's query becomes a basket_conf_t: node, chkgrp and checks supply the root,
// the initial selection and the initial contents, while the class sets and the filter do not
// appear in the query. An id with a stray character must end in EParseError instead of reaching
// the configuration.
TEST(QuickMultiCheck, PicksActiveMultiCheckChecksOfTheNode) {
    cgi::setKeptParameterHook(cgi::sitemap_keep_parameters);
    const basket_conf_t conf = cgi::status::quick_multicheck_conf(cgi::pagepath::fromQuery(
        "path=1.1.3.1.1&node=1.30&chkgrp=1.31&checks=1.41,,1.40,&check=1.40"));
    EXPECT_EQ(conf.root, "1.30");
    EXPECT_EQ(conf.selectable_classes, (std::set<std::string>{"Check", "CheckAccumulation"}));
    EXPECT_EQ(conf.selectable_filter, "{ active = true & supportsMultiCheck = true }");
    EXPECT_EQ(conf.browsing_classes, (std::set<std::string>{"Node", "CheckGroup", "Check"}));
    EXPECT_EQ(conf.initial_selection, "1.31");
    // Empty elements of "checks" are dropped.
    EXPECT_EQ(conf.initial_contents, (std::set<std::string>{"1.40", "1.41"}));
    EXPECT_EQ(conf.result_parameter, "checks");
    EXPECT_FALSE(conf.single_choice);
    EXPECT_EQ(basket_kind(conf), BasketKind::parameter);
}

TEST(QuickMultiCheck, ForgedIdsAreRefused) {
    // The escapes decode to a quote, a pipe and a closing brace, placed in turn in node, chkgrp
    // and the second element of checks, so a good first element does not save a list.
    for (const char* query : {"path=1.1.3.1.1&node=1%22", "path=1.1.3.1.1&node=1.30&chkgrp=1%7C",
                              "path=1.1.3.1.1&node=1.30&checks=1.40,1%7D"}) {
        EXPECT_THROW(cgi::status::quick_multicheck_conf(cgi::pagepath::fromQuery(query)),
                     error::EParseError)
            << query;
    }
}

}  // namespace
