// The bound on command tasks: a page that never waits for its answers gets a rejection with the
// command's own text once the runtime holds as many command tasks as it takes, instead of a queue
// that grows for as long as the page keeps calling.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "shell/internal.h"
#include "shell/page_commands.h"

namespace tavren::shell {
namespace {

using namespace std::chrono_literals;

struct Answers {
  std::mutex mu;
  std::vector<std::optional<std::pair<bool, std::string>>> got;
  explicit Answers(std::size_t n) : got(n) {}
  Reply reply(std::size_t i) {
    return Reply::to([this, i](bool ok, std::string json) {
      std::lock_guard lock(mu);
      got[i] = {ok, std::move(json)};
    });
  }
  std::optional<std::pair<bool, std::string>> at(std::size_t i) {
    std::lock_guard lock(mu);
    return got[i];
  }
};

// Waits (at most 10 s) until `done` holds.
template <class F>
bool eventually(F done) {
  for (auto until = std::chrono::steady_clock::now() + 10s;
       std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(1ms))
    if (done()) return true;
  return done();
}

TEST(CommandTasks, PastTheBoundACallIsRejectedAtOnceWithItsOwnText) {
  auto core = std::make_shared<AppCore>();
  start_runtime(*core);
  Application app(core);
  std::promise<void> open;
  std::shared_future<void> gate = open.get_future().share();

  const std::size_t n = kMaxCommandTasks + 2;
  Answers answers(n);
  const auto call = [&](std::size_t i, auto body) {
    CommandCall c;
    c.command = "slow";
    c.reply = answers.reply(i);
    in_task(app, c, "Could not do the slow thing", body);
  };
  std::atomic<int> ran{0};
  for (std::size_t i = 0; i < n; ++i)
    call(i, [&, i](Application&, CommandCall& c) {
      gate.wait();
      ++ran;
      c.reply.resolve(i);
    });

  // The calls past the bound are answered before the dispatcher returns; the rest wait.
  for (std::size_t i = kMaxCommandTasks; i < n; ++i)
    EXPECT_EQ(answers.at(i), std::pair(false, std::string("\"Could not do the slow thing\"")));
  for (std::size_t i = 0; i < kMaxCommandTasks; ++i) EXPECT_FALSE(answers.at(i)) << i;

  open.set_value();
  ASSERT_TRUE(eventually([&] { return ran == int(kMaxCommandTasks); }));
  for (std::size_t i = 0; i < kMaxCommandTasks; ++i)
    EXPECT_EQ(answers.at(i), std::pair(true, std::to_string(i)));
  EXPECT_EQ(ran, int(kMaxCommandTasks)) << "a refused call ran after all";

  // Tasks that throw count out like the others: the runtime takes a full load again afterwards.
  Answers thrown(kMaxCommandTasks);
  for (std::size_t i = 0; i < kMaxCommandTasks; ++i) {
    CommandCall c;
    c.reply = thrown.reply(i);
    in_task(app, c, "busy", [](Application&, CommandCall&) { throw std::runtime_error("x"); });
  }
  ASSERT_TRUE(eventually([&] { return core->command_tasks == 0; }));
  Answers again(kMaxCommandTasks);
  for (std::size_t i = 0; i < kMaxCommandTasks; ++i) {
    CommandCall c;
    c.reply = again.reply(i);
    in_task(app, c, "busy", [i](Application&, CommandCall& c) { c.reply.resolve(i); });
  }
  ASSERT_TRUE(eventually([&] {
    for (std::size_t i = 0; i < kMaxCommandTasks; ++i)
      if (!again.at(i)) return false;
    return true;
  }));
  for (std::size_t i = 0; i < kMaxCommandTasks; ++i)
    EXPECT_EQ(again.at(i), std::pair(true, std::to_string(i)));
  // The shell keeps its pools for the life of the process; this test ends them, for leak checks.
  g_thread_pool_free(std::exchange(core->pool, nullptr), FALSE, TRUE);
  g_thread_pool_free(std::exchange(core->blocking_pool, nullptr), FALSE, TRUE);
}

}  // namespace
}  // namespace tavren::shell
