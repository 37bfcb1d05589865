/*
 * Checks Reply, which hands a single outcome to a sink function: either a resolved JSON value or a
 * rejection. Sink records each delivery under a mutex. The tests settle a Reply more than once,
 * drop or reassign it unsettled, move it, and race four threads on it, and each expects exactly
 * one call to the sink.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "shell/shell.h"

namespace {

using tavren::shell::Json;
using tavren::shell::Reply;

struct Sink {
  std::atomic<int> calls{0};
  std::mutex mu;
  bool ok = false;
  std::string json;
  // The lambda captures this, so the Sink must outlive every Reply it hands out.
  Reply reply() {
    return Reply::to([this](bool ok_, std::string json_) {
      std::lock_guard lock(mu);
      ++calls;
      ok = ok_;
      json = std::move(json_);
    });
  }
};

TEST(Reply, SettlesOnceAsCompactJson) {
  Sink sink;
  Reply r = sink.reply();
  r.resolve(Json{{"a", 1}, {"b", {true, nullptr}}});
  r.reject("late");
  r.resolve(2);
  // Only the first resolve counts; the later reject and resolve change nothing.
  EXPECT_EQ(sink.calls, 1);
  EXPECT_TRUE(sink.ok);
  // Output is compact, with no spaces after colons or commas.
  EXPECT_EQ(sink.json, R"({"a":1,"b":[true,null]})");
  EXPECT_TRUE(r.settled());
}

TEST(Reply, RejectionsAreJsonStrings) {
  Sink sink;
  sink.reply().reject(std::string("Command x not found"));
  EXPECT_FALSE(sink.ok);
  EXPECT_EQ(sink.json, "\"Command x not found\"");
}

TEST(Reply, DroppedOrOverwrittenUnsettledRejects) {
  Sink dropped, overwritten, moved;
  { Reply r = dropped.reply(); }
  EXPECT_EQ(dropped.calls, 1);
  EXPECT_EQ(dropped.json, "\"command was dropped\"");

  Reply r = overwritten.reply();
  r = moved.reply();  // the first reply is dropped here
  EXPECT_EQ(overwritten.calls, 1);
  EXPECT_EQ(moved.calls, 0);
  Reply taken = std::move(r);
  taken.resolve(nullptr);
  EXPECT_EQ(moved.calls, 1);
  EXPECT_EQ(moved.json, "null");
}

TEST(Reply, RacingThreadsSettleOnce) {
  for (int round = 0; round < 200; ++round) {
    Sink sink;
    Reply r = sink.reply();
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i)
      threads.emplace_back([&r, i] { i % 2 ? r.resolve(i) : r.reject(Json(i)); });
    for (auto& t : threads) t.join();
    ASSERT_EQ(sink.calls, 1);
  }
}

}  // namespace
