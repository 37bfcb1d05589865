// An installing process killed with SIGKILL at each step leaves a whole AppImage, old or new, at
// the install path, installing from bytes in memory and from a package staged as it downloads;
// the clean-up of leftovers leaves a running installation's files alone and removes a killed one's.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "install_support.h"

extern char** environ;

using namespace updater_test;

namespace {

// Starts the probe and waits (at most 30 s) for its first line.
std::string start_probe(const std::vector<std::string>& args, pid_t& pid) {
  int out[2];
  if (pipe(out) != 0) return "";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(out[1]);
  std::string line;
  pollfd p{out[0], POLLIN, 0};
  while (rc == 0 && line.find('\n') == std::string::npos && poll(&p, 1, 30000) > 0) {
    char buffer[256];
    const ssize_t n = read(out[0], buffer, sizeof buffer);
    if (n <= 0) break;
    line.append(buffer, std::size_t(n));
  }
  close(out[0]);
  if (rc != 0) pid = -1;
  return line;
}

TEST(UpdaterInstallKill, WholeAppImageAfterAKillAtEachStep) {
  TempDir dir;
  ScopedEnv tmpdir("TMPDIR", (dir / "tmp").string());
  fs::create_directories(dir / "tmp");
  fs::create_directories(dir / "app");
  const fs::path app = dir / "app" / "Tavren.AppImage";
  const std::string old_bytes = elf('o', 3 << 20);
  // Larger than one write, so a kill after the first leaves a part written.
  const std::string new_bytes = elf('n', 3 << 20);
  write_file(dir / "new.AppImage", new_bytes);
  fs::create_directories(dir / "src");
  write_file(dir / "src" / "x.AppImage", new_bytes);
  ASSERT_EQ(run("tar -czf " + quote((dir / "new.tgz").string()) + " -C " +
                quote((dir / "src").string()) + " x.AppImage")
                .status,
            0);

  using Step = upd::InstallStep;
  struct Case {
    Step step;
    bool replaced;
  } cases[] = {
      {Step::BackupKept, false},
      {Step::PartWritten, false},
      {Step::Staged, false},
      {Step::Replaced, true},
  };
  for (const char* mode : {"", "streamed"})
    for (const char* package : {"new.AppImage", "new.tgz"}) {
      for (const auto& c : cases) {
        SCOPED_TRACE(std::string(package) + " " + mode + " step " + std::to_string(int(c.step)));
        write_file(app, old_bytes);
        pid_t pid = -1;
        std::vector<std::string> args = {INSTALL_PROBE, app.string(), (dir / package).string(),
                                         std::to_string(int(c.step))};
        if (*mode) args.push_back(mode);
        const std::string line = start_probe(args, pid);
        ASSERT_GT(pid, 0);
        kill(pid, SIGKILL);
        int status = 0;
        waitpid(pid, &status, 0);
        ASSERT_EQ(line, "paused\n");
        ASSERT_TRUE(WIFSIGNALED(status));
        EXPECT_TRUE(read_file(app) == (c.replaced ? new_bytes : old_bytes));
      }
    }
  // Unarmed, the same program installs.
  write_file(app, old_bytes);
  pid_t pid = -1;
  EXPECT_EQ(start_probe({INSTALL_PROBE, app.string(), (dir / "new.tgz").string(), "-1"}, pid),
            "done\n");
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(read_file(app) == new_bytes);
}

// Everything in tmp/ and app/ but the AppImage itself.
std::vector<std::string> leftovers(const fs::path& dir) {
  std::vector<std::string> all;
  for (const char* sub : {"tmp", "app"})
    for (const auto& name : entries(dir / sub))
      if (name != "Tavren.AppImage") all.push_back(std::string(sub) + "/" + name);
  return all;
}

TEST(UpdaterInstallKill, LeftoversOfARunningInstallStayAndOfAKilledOneGo) {
  TempDir dir;
  ScopedEnv tmpdir("TMPDIR", (dir / "tmp").string());
  ScopedEnv cache("XDG_CACHE_HOME", (dir / "tmp").string());
  fs::create_directories(dir / "tmp");
  fs::create_directories(dir / "app");
  const fs::path app = dir / "app" / "Tavren.AppImage";
  const std::string old_bytes = elf('o', 3 << 20);
  const std::string new_bytes = elf('n', 3 << 20);
  write_file(dir / "new.AppImage", new_bytes);

  using Step = upd::InstallStep;
  struct Case {
    Step step;
    std::size_t while_running;  // what the paused installation has made
    std::size_t after_kill;     // what the clean-up leaves of it
  } cases[] = {
      {Step::BackupKept, 1, 0},   // the backup folder, its AppImage linked to the installed one
      {Step::PartWritten, 2, 0},  // and the staged file, partly written
      {Step::Staged, 2, 0},       // whole
      {Step::Replaced, 1, 1},     // the backup holds the only copy of the old AppImage: kept
  };
  upd::InstallSystem system;
  for (const auto& c : cases) {
    SCOPED_TRACE("step " + std::to_string(int(c.step)));
    for (const auto& name : leftovers(dir.path())) fs::remove_all(dir / name);
    write_file(app, old_bytes);
    pid_t pid = -1;
    const std::string line = start_probe(
        {INSTALL_PROBE, app.string(), (dir / "new.AppImage").string(), std::to_string(int(c.step))},
        pid);
    ASSERT_GT(pid, 0);
    ASSERT_EQ(line, "paused\n");
    const auto made = leftovers(dir.path());
    EXPECT_EQ(made.size(), c.while_running) << testing::PrintToString(made);
    // No grace: only the running installation's locks keep its files.
    upd::remove_stale_leftovers(app, system, std::chrono::seconds(0));
    EXPECT_EQ(leftovers(dir.path()), made);

    kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
    upd::remove_stale_leftovers(app, system, std::chrono::seconds(0));
    EXPECT_EQ(leftovers(dir.path()).size(), c.after_kill)
        << testing::PrintToString(leftovers(dir.path()));
    EXPECT_TRUE(fs::exists(app));
  }
}

}  // namespace
