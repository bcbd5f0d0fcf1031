// The Quick MultiCheck page (1.1.T.1.1): the basket selector over the
// node's check groups and checks, whose "Next" returns to the history page
// with the chosen checks as its "checks" list, drawn there in one graph.
#pragma once

#include "cgi/basket/basket_conf.h"
#include "cgi/pagepath.h"
#include "cgi/widgets/content.h"

namespace cgi::status {

// The selector's configuration for the page's "node", "chkgrp" and
// "checks" (empty elements ignored); ids that are not object ids are
// error::EParseError before anything is asked.
basket_conf_t quick_multicheck_conf(const pagepath& current);
content* quick_multicheck_page(const pagepath& current);

}  // namespace cgi::status
