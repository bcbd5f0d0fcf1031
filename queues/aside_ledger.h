// The arrival order of bytes that a writer waiting for room set aside from
// several input streams (ioprim::setAsideInput): one entry per run of bytes
// from one source, oldest first. The next event to read comes from the
// source of the oldest entry; a read from a source takes its bytes off that
// source's entries, oldest first.
#pragma once

#include <algorithm>
#include <cstddef>
#include <deque>
#include <utility>

namespace queues {

class AsideLedger {
  public:
    void add(int source, std::size_t n) {
        if (n == 0) return;
        if (!entries_.empty() && entries_.back().first == source)
            entries_.back().second += n;
        else
            entries_.emplace_back(source, n);
        bytes_ += n;
    }
    // A read from source took n of its bytes.
    void consume(int source, std::size_t n) {
        for (auto it = entries_.begin(); n != 0 && it != entries_.end();) {
            if (it->first != source) {
                ++it;
                continue;
            }
            const std::size_t take = std::min(n, it->second);
            it->second -= take;
            bytes_ -= take;
            n -= take;
            it = it->second == 0 ? entries_.erase(it) : it + 1;
        }
    }
    // Forgets every entry of source (its stream has gone).
    void drop(int source) {
        for (auto it = entries_.begin(); it != entries_.end();) {
            if (it->first != source) {
                ++it;
                continue;
            }
            bytes_ -= it->second;
            it = entries_.erase(it);
        }
    }

    bool empty() const { return entries_.empty(); }
    int front() const { return entries_.front().first; }
    std::size_t bytes() const { return bytes_; }

  private:
    std::deque<std::pair<int, std::size_t>> entries_;
    std::size_t bytes_ = 0;
};

}  // namespace queues
