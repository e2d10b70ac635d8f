// The order in which the RPC service runs the calls that wait for its call thread: peers take
// turns. Among the waiting calls the next to run is the oldest one of the peer whose last turn lies
// furthest back (a peer never served, or not lately, first), so a peer that keeps many calls
// waiting (many connections, a flood of datagrams) delays another peer's call by at most one of its
// own, however many it has waiting.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <iterator>
#include <map>
#include <string>
#include <utility>

namespace engine::service {

template <class Item>
class PeerTurns {
public:
    bool Empty() const { return waiting_.empty(); }

    void Push(Item item, std::string peer) { waiting_.push_back({std::move(item), std::move(peer)}); }

    // The oldest call of the peer served longest ago; that peer's turn is now. Not on an empty queue.
    Item Next() {
        auto chosen = waiting_.begin();
        uint64_t chosenTurn = LastTurn(chosen->peer);
        for (auto it = std::next(chosen); it != waiting_.end() && chosenTurn != 0; ++it) {
            const uint64_t t = LastTurn(it->peer);
            if (t < chosenTurn) {
                chosen = it;
                chosenTurn = t;
            }
        }
        lastTurn_[chosen->peer] = ++turn_;
        Item item = std::move(chosen->item);
        waiting_.erase(chosen);
        Forget();
        return item;
    }

    // The number of waiting calls of one peer that `p` accepts.
    template <class Predicate>
    size_t CountOf(const std::string& peer, Predicate p) const {
        return static_cast<size_t>(std::count_if(waiting_.begin(), waiting_.end(),
                                                 [&](const Waiting& w) { return w.peer == peer && p(w.item); }));
    }

    // Takes every waiting call, in the order they arrived (the peers' turns are kept).
    std::deque<Item> TakeAll() {
        std::deque<Item> taken;
        for (Waiting& w : waiting_) taken.push_back(std::move(w.item));
        waiting_.clear();
        return taken;
    }

private:
    struct Waiting {
        Item item;
        std::string peer;
    };

    uint64_t LastTurn(const std::string& peer) const {
        const auto it = lastTurn_.find(peer);
        return it == lastTurn_.end() ? 0 : it->second;
    }

    // The turns of peers with no call waiting are forgotten once many peers were seen: such a peer
    // comes first again when it calls, as a peer that was quiet should.
    void Forget() {
        if (lastTurn_.size() <= kPeersRemembered) return;
        std::erase_if(lastTurn_, [&](const auto& entry) {
            return std::none_of(waiting_.begin(), waiting_.end(),
                                [&](const Waiting& w) { return w.peer == entry.first; });
        });
    }

    static constexpr size_t kPeersRemembered = 64;
    std::deque<Waiting> waiting_;
    std::map<std::string, uint64_t> lastTurn_;
    uint64_t turn_ = 0;
};

}  // namespace engine::service
