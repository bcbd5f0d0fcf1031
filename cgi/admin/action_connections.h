// The "Actions" tab of a check's configuration page: the check's action
// connections with their edit, delete and move links, the page that adds
// one under a fresh order value, and the moves that swap or renumber the
// orders of two neighbours.
//
// Orders stay unique within a check: a move is planned as a list of new
// orders, then applied one update at a time in an order that never gives
// a connection a value another one still holds (a cycle parks one of them
// one above the highest order first). Every update carries the version
// read in this run, or the one the run's own earlier update returned.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "cgi/pagepath.h"
#include "cgi/result_object.h"
#include "cgi/widgets/content.h"

namespace admin {

// The list at six path elements, its sub-pages by the seventh.
cgi::content* action_connections_configure(const std::string& checkId,
                                           const cgi::pagepath& current);
cgi::content* action_connection_add(const std::string& checkId, const cgi::pagepath& current);
cgi::content* action_connection_edit_or_delete(const cgi::pagepath& current, bool deleting);
// Up for element 4, down for element 5; ends in a redirect to the list, or
// returns the failure page of an update the server refused.
cgi::content* action_connection_move(const std::string& checkId, const cgi::pagepath& current,
                                     bool up);

// The order a new connection gets: one above the highest own order, or for
// a node class's check configuration the next hundred that leaves a full
// hundred above it.
uint32_t newActionConnectionOrder(uint32_t highestOwnOrder, bool nodeClassCheck);

// One planned change: the connection and its new order.
using OrderPlan = std::vector<std::pair<tqlquery::Object*, uint32_t>>;

// The plan of moving the connection S of the check's children (sorted by
// order) up or down; error::EFatal when S or its neighbour is missing, or
// when a new value would leave the 32-bit range.
OrderPlan planActionConnectionMove(const tqlquery::Object& check, const std::string& selectedId,
                                   bool up);
// Writes the plan and raises cgi::NewPage to the target page; the failure
// page of the first refused update instead.
cgi::content* apply_action_connection_orders(const OrderPlan& plan, const tqlquery::Object& check,
                                             const cgi::pagepath& target);

}  // namespace admin
