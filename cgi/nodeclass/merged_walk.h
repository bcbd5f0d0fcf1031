// A k-way merge over lists of result objects that are each sorted by class
// name and then by one object order: every step yields the group of
// current objects that are equal under that order, at most one per list,
// each with the index of its list (one check per node with the same
// siblingName, when the order is by siblingName). The lists are the
// caller's and must outlive the walk.
//
//   for (auto it = walk.begin(); !(it == walk.end()); ++it) use(it.group);
#pragma once

#include <cstddef>
#include <list>
#include <set>
#include <vector>

#include "cgi/result_object.h"

class MergedResultWalk {
  public:
    using Position = std::list<tqlquery::Object*>::iterator;
    struct Member {
        Position position;
        std::size_t index;
    };

    class iterator {
      public:
        iterator(const std::vector<Position>& starts, const std::vector<Position>& ends,
                 const tqlquery::ObjectOrder& order);
        iterator& operator++();
        void collectGroup();
        bool operator==(const iterator& other) const;

        std::vector<Member> group;

      private:
        struct Less {
            const tqlquery::ObjectOrder* order;
            bool operator()(const Member& a, const Member& b) const {
                return order->lessByClass(**a.position, **b.position);
            }
        };
        std::vector<Position> positions_;
        const std::vector<Position>* ends_;
        // Equal members stay in the order they entered.
        std::multiset<Member, Less> pending_;
    };

    MergedResultWalk(std::vector<Position> starts, std::vector<Position> ends,
                     tqlquery::ObjectOrder order)
        : starts_(std::move(starts)), ends_(std::move(ends)), order_(std::move(order)) {}

    iterator begin() const { return iterator(starts_, ends_, order_); }
    iterator end() const { return iterator(ends_, ends_, order_); }

  private:
    std::vector<Position> starts_;
    std::vector<Position> ends_;
    tqlquery::ObjectOrder order_;
};
