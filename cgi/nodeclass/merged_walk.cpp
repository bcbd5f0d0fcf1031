#include "cgi/nodeclass/merged_walk.h"

#include "common/errors.h"

MergedResultWalk::iterator::iterator(const std::vector<Position>& starts,
                                     const std::vector<Position>& ends,
                                     const tqlquery::ObjectOrder& order)
    : positions_(starts), ends_(&ends), pending_(Less{&order}) {
    if (starts.size() != ends.size()) error::assertFail("MergedResultWalk with unequal lists");
    for (std::size_t i = 0; i < starts.size(); ++i) {
        if (starts[i] != ends[i]) pending_.insert(Member{starts[i], i});
    }
    collectGroup();
}

MergedResultWalk::iterator& MergedResultWalk::iterator::operator++() {
    for (const Member& member : group) {
        Position next = std::next(member.position);
        positions_[member.index] = next;
        if (next != (*ends_)[member.index]) pending_.insert(Member{next, member.index});
    }
    collectGroup();
    return *this;
}

void MergedResultWalk::iterator::collectGroup() {
    group.clear();
    if (pending_.empty()) return;
    const Member smallest = *pending_.begin();
    const Less& less = pending_.key_comp();
    while (!pending_.empty() && !less(smallest, *pending_.begin())) {
        group.push_back(*pending_.begin());
        pending_.erase(pending_.begin());
    }
}

bool MergedResultWalk::iterator::operator==(const iterator& other) const {
    if (group.size() != other.group.size()) return false;
    for (std::size_t i = 0; i < group.size(); ++i) {
        if (group[i].index != other.group[i].index ||
            group[i].position != other.group[i].position) {
            return false;
        }
    }
    return true;
}
