// The event loop's timers against a model: timers set and cancelled in a random order, some of
// them from within a firing timer, fire in the order of their times (ties in the order they were
// set), each once, and never after a cancel.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <random>
#include <utility>
#include <vector>

#include "event_loop.h"

namespace {

using blacklist::Clock;
using blacklist::EventLoop;
using blacklist::TimerHandler;

struct Recorder final : TimerHandler {
  void onTimer(uint64_t token) override {
    fired.push_back(token);
    if (onFire) onFire(token);
  }
  std::vector<uint64_t> fired;
  std::function<void(uint64_t)> onFire;
};

TEST(EventLoopTest, TimersFireInOrderOnceAndNeverAfterACancel) {
  std::mt19937 rng(7);
  for (int round = 0; round < 20; round++) {
    SCOPED_TRACE(round);
    EventLoop loop;
    Recorder r;
    const Clock::time_point base = Clock::now() - std::chrono::hours(1);  // all due at once
    std::map<std::pair<Clock::time_point, int>, uint64_t> model;  // (time, order set) -> token
    std::map<uint64_t, std::pair<Clock::time_point, int>> byToken;
    int order = 0;
    auto set = [&](int slot) {
      Clock::time_point when = base + std::chrono::milliseconds(slot);
      uint64_t token = loop.at(when, &r);
      ASSERT_NE(token, 0u);
      ASSERT_FALSE(byToken.count(token)) << "token handed out twice while live";
      model[{when, order}] = token;
      byToken[token] = {when, order++};
    };
    auto cancel = [&](uint64_t token) {
      loop.cancel(token);
      if (auto it = byToken.find(token); it != byToken.end()) {
        model.erase(it->second);
        byToken.erase(it);
      }
    };
    std::vector<uint64_t> cancelled;
    for (int i = 0; i < 400; i++) {
      if (!byToken.empty() && rng() % 3 == 0) {
        auto it = byToken.begin();
        std::advance(it, rng() % byToken.size());
        cancelled.push_back(it->first);
        cancel(it->first);
      } else {
        set(static_cast<int>(rng() % 50));  // many equal times
      }
    }
    // A cancel of a token that is gone (twice, or never given) does nothing.
    if (!cancelled.empty()) loop.cancel(cancelled.front());
    loop.cancel(0);
    loop.cancel(~uint64_t{0});

    // The first timer to fire cancels the next one due and sets a new, later one.
    bool first = true;
    r.onFire = [&](uint64_t token) {
      if (auto it = byToken.find(token); it != byToken.end()) {
        model.erase(it->second);
        byToken.erase(it);
      }
      if (!first) return;
      first = false;
      if (!model.empty()) cancel(model.begin()->second);
      set(60);
    };
    std::vector<uint64_t> want;
    {
      // The order the model gives, with the first one's changes applied.
      auto m = model;
      auto it = m.begin();
      want.push_back(it->second);
      m.erase(it);
      if (!m.empty()) m.erase(m.begin());
      for (auto& [key, token] : m) want.push_back(token);
    }
    loop.runOnce(std::chrono::milliseconds(0));
    ASSERT_EQ(r.fired.size(), want.size() + 1);  // and the one set while firing
    r.fired.pop_back();
    EXPECT_EQ(r.fired, want);
    for (uint64_t t : cancelled) {
      EXPECT_EQ(std::count(r.fired.begin(), r.fired.end(), t), 0) << "a cancelled timer fired";
    }
  }
}

}  // namespace
