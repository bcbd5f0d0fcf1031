// Promotion of a node's selected checks into one of its node classes: the
// class choice, the confirmation with its warnings (checks added because
// the selected checks' log-check rules point at them, checks that already
// belong to an unrelated class), and the promotion itself, which builds or
// updates the class configuration from the node's checks and then waits
// until the server has linked every promoted check to it, clearing the
// check's overrides and dropping its own rules, comments and plans.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "cgi/pagepath.h"
#include "cgi/result_object.h"
#include "cgi/widgets/content.h"

namespace nodeconfig {

// How long one request of the promotion waits for the server's node class
// engine: at most rounds polls, pauseSeconds apart, well below the web
// server's time-out for a CGI run. Checks still not linked then get a page
// that says so and reloads itself to wait on. Tests may shorten both.
struct promotion_wait_t {
    int rounds = 20;
    int pauseSeconds = 1;
};
promotion_wait_t& promotion_wait();

// Node object id to the class-side object made or updated for it.
using IdMap = std::map<std::string, std::string>;

// What one promotion step is given by the bulk-action page.
struct promotion_request_t {
    cgi::pagepath page;
    std::string domain;
    std::string node;
    std::vector<std::string> selection;  // the posted "sel" values
    std::string phrase;                  // the selection phrase
};

// Steps 1 and 2 ("to_class" pressed): the class choice, or, with a posted
// "class", the confirmation.
cgi::content* promotion_choice(const promotion_request_t& request);
// Step 3 (page 1.2.2.4.10.2): the promotion and its outcome report, or
// the page that waits for the server to link the checks.
cgi::content* promotion_run(const promotion_request_t& request);
// The same page reloaded while it waits: the checks it waits for, the
// class and the outcome so far travel in its parameters.
cgi::content* promotion_wait_more(const promotion_request_t& request);
// Whether the page is the promotion page reloaded while it waits.
bool promotion_waiting(const cgi::pagepath& page);

// Appends the destinations of the listed checks' log-check rules that the
// list lacks; returns how many were added.
std::size_t add_rule_destinations(std::vector<std::string>& ids);
// Makes or updates the configuration of the node-side object below the
// class-side parent, and recurses; a refusal is errors::tql.
void copy_to_class_config(IdMap& map, const tqlquery::Object& parent,
                          const tqlquery::Object& source);
// Creates a copy of the source and everything below it under the parent.
void copy_object_tree(IdMap& map, const tqlquery::Object& parent, const tqlquery::Object& source);
// Points the copied log-check rules at the class's copies of their
// destinations; empties the map it is given.
void relink_rule_destinations(IdMap map);

}  // namespace nodeconfig
