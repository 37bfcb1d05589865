// The two update commands over a scripted updater: what they answer, what they keep in Updates,
// and the installing flag.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "updates/updates.h"

namespace tavren::updates {
namespace {

using namespace std::chrono_literals;

// The release archive handed to desktop_update_check. The default download URLs built by offer()
// sit under its /releases/ path.
const std::string kArchive = "https://releases.tavren.example";
// An empty success stands for a caller that passed the window gate. The commands take this verdict
// as an argument and answer its error unchanged when it is one.
const Result<void> kTrusted{};

// Builds an offer whose signature names its version. With no URL, version "1.4.0" gets kArchive +
// "/releases/tavren-1.4.0.AppImage". The parse result is dereferenced unchecked, so any URL given
// must parse.
UpdateOffer offer(std::string version, std::string url = "") {
  UpdateOffer o;
  o.version = version;
  if (url.empty()) url = kArchive + "/releases/tavren-" + version + ".AppImage";
  o.download_url = *url::Url::parse(url);
  o.signature = "sig-" + version;
  return o;
}

// A staged package holding `text`, in a file of its own that goes when the package does.
StagedPackage package(std::string_view text) {
  // mkstemp rewrites the XXXXXX in place, so after the call pattern holds the real file name,
  // which the package gets with the descriptor.
  std::string pattern = (std::filesystem::temp_directory_path() / "tavren-staged-XXXXXX").string();
  const int fd = mkstemp(pattern.data());
  // A failed open or a short write throws, so no test runs on a partial package.
  if (fd < 0 || write(fd, text.data(), text.size()) != ssize_t(text.size()))
    throw std::runtime_error("cannot stage a package");
  StagedPackage staged(fd, pattern);
  staged.set_size(text.size());
  return staged;
}

// Reads the staged file back by path, so the install action can record exactly the bytes the
// download produced.
std::string contents(const StagedPackage& staged) {
  std::ifstream in(staged.file(), std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A scripted updater that records what the commands asked of it.
struct Commands : ::testing::Test {
  // Guards every field below. The action lambdas may run on other threads in the concurrency tests
  // while the test thread reads these fields.
  std::mutex mu;
  // An empty optional is the "no release" answer. A std::unexpected CheckError makes the check
  // fail.
  Actions::CheckResult check_answer = std::optional<UpdateOffer>();
  bool download_fails = false, install_fails = false;
  // Run inside the check and the download, unlocked.
  std::function<void()> during_check, during_download;
  int checks = 0, downloads = 0, installs = 0, restarts = 0;
  // Each time limit the check was given, in call order.
  std::vector<std::chrono::milliseconds> check_timeouts;
  // A copy of the last offer given to download_and_verify. Tests read its timeout.
  std::optional<UpdateOffer> downloaded;
  std::string installed;

  Updates updates{Actions{
      .check =
          [this](const Application&, std::chrono::milliseconds timeout) {
            // The answer and hook are taken under the lock, then the hook runs unlocked before the
            // answer is returned.
            Actions::CheckResult answer;
            std::function<void()> hook;
            {
              std::lock_guard lock(mu);
              ++checks;
              check_timeouts.push_back(timeout);
              answer = check_answer;
              hook = during_check;
            }
            if (hook) hook();
            return answer;
          },
      .download_and_verify = [this](const UpdateOffer& o) -> Actions::DownloadResult {
        std::function<void()> hook;
        {
          std::lock_guard lock(mu);
          ++downloads;
          downloaded = o;
          hook = during_download;
        }
        if (hook) hook();
        // A failure is reported as a bad signature. The install command turns any download error
        // into kCouldNotInstall.
        if (download_fails)
          return std::unexpected(DownloadError{DownloadErrorKind::BadSignature, "x"});
        // The package text names the offer's version. Tests then compare it with installed to see
        // which offer's bytes were installed.
        return package("package of " + o.version);
      },
      .install = [this](const UpdateOffer&, StagedPackage& staged) -> Actions::InstallResult {
        // Holds mu for the whole action. No hook runs here.
        std::lock_guard lock(mu);
        ++installs;
        installed = contents(staged);
        // The kind is value-initialised. Only the failure matters to the tests.
        if (install_fails) return std::unexpected(InstallError{InstallErrorKind{}, "x"});
        return {};
      },
      .restart =
          [this](Application&) {
            std::lock_guard lock(mu);
            ++restarts;
          },
  }};
  Application app;

  // Runs the check as the given caller, kTrusted unless a refusal verdict is passed.
  Result<std::optional<AvailableUpdate>> check(const Result<void>& caller = kTrusted) {
    return desktop_update_check(app, updates, caller, kArchive);
  }
  Result<void> install(const std::string& version, const Result<void>& caller = kTrusted) {
    return desktop_update_install(app, updates, caller, version);
  }
  // Copies the pending offer out under the Updates lock and answers its version, or nullopt when
  // nothing is pending.
  std::optional<std::string> pending_version() {
    auto pending = updates.pending().with([](auto& p) { return p; });
    return pending.value() ? std::optional(pending.value()->version) : std::nullopt;
  }
  // Makes the next check find `version` and runs it, leaving that offer pending. The ASSERT only
  // ends this helper, not the test.
  void offer_pending(const std::string& version) {
    check_answer = offer(version);
    ASSERT_TRUE(check().has_value());
  }
  // Throws out of a holder of the pending lock. UnusableLockIsReportedByEachCommand expects each
  // command to fail afterwards.
  void break_lock() {
    EXPECT_THROW(updates.pending().with([](auto&) { throw std::runtime_error("holder failed"); }),
                 std::runtime_error);
  }
};

// Folds both outcomes into one string: the JSON of the answer ("null" for no update) or "error: "
// + the message.
std::string answer_text(const Result<std::optional<AvailableUpdate>>& answer) {
  return answer ? to_json(*answer).dump() : "error: " + answer.error();
}

// Every case starts from a pending 1.3.0. Failed checks and offers whose URL leaves the archive
// keep that offer. A check that finds no release clears it.
TEST_F(Commands, CheckReplacesForgetsOrKeepsThePendingOffer) {
  using Kind = CheckErrorKind;
  struct Case {
    Actions::CheckResult found;
    std::string answer;
    std::optional<std::string> pending_after;  // starting from a pending 1.3.0
    const char* why = "";
  };
  auto failed = [](Kind kind) { return std::unexpected(CheckError{kind, "cause"}); };
  const Case cases[] = {
      {offer("1.4.0"), R"({"version":"1.4.0"})", "1.4.0"},
      {std::optional<UpdateOffer>(), "null", std::nullopt, "no release forgets the old offer"},
      {failed(Kind::NoEndpoints), "error: Could not initialize desktop updates", "1.3.0"},
      {failed(Kind::ExecutableUnknown), "error: Could not initialize desktop updates", "1.3.0"},
      {failed(Kind::Transfer), "error: Could not check for desktop updates", "1.3.0"},
      {failed(Kind::InvalidManifest), "error: Could not check for desktop updates", "1.3.0"},
      {failed(Kind::NoPlatformEntry), "error: Could not check for desktop updates", "1.3.0"},
      {offer("1.4.0", kArchive + "/releases/app?x"),
       "error: The update download is outside the release archive", "1.3.0"},
      {offer("1.4.0", "http://releases.tavren.example/releases/app"),
       "error: The update download is outside the release archive", "1.3.0"},
  };
  // offer_pending runs a real check each round, so every case starts from the same pending 1.3.0
  // whatever the previous case left.
  for (const Case& c : cases) {
    offer_pending("1.3.0");
    check_answer = c.found;
    EXPECT_EQ(answer_text(check()), c.answer) << c.answer << " " << c.why;
    EXPECT_EQ(pending_version(), c.pending_after) << c.answer << " " << c.why;
  }
}

// The updater is asked with a 300 s limit. The same limit and the signature end up on the pending
// offer.
TEST_F(Commands, CheckAsksWithTheTimeLimitAndGivesItToTheOffer) {
  offer_pending("1.4.0");
  EXPECT_EQ(check_timeouts, std::vector<std::chrono::milliseconds>{300s});
  auto pending = updates.pending().with([](auto& p) { return p; });
  ASSERT_TRUE(pending.value());
  EXPECT_EQ(pending.value()->timeout, 300s);
  EXPECT_EQ(pending.value()->signature, "sig-1.4.0");
}

// A refused caller gets the verdict's own error with the flag in either state. Neither the updater
// nor the flag is touched.
TEST_F(Commands, UntrustedCallerIsRefusedBeforeAnything) {
  const Result<void> refused = std::unexpected(std::string(kNotProductionWindow));
  for (bool installing : {false, true}) {
    updates.installing() = installing;
    auto checked = check(refused);
    ASSERT_FALSE(checked.has_value());
    EXPECT_EQ(checked.error(), kNotProductionWindow);
    auto installed = install("1.4.0", refused);
    ASSERT_FALSE(installed.has_value());
    EXPECT_EQ(installed.error(), kNotProductionWindow);
    EXPECT_EQ(updates.installing(), installing) << "the flag is not touched";
  }
  EXPECT_EQ(checks + downloads, 0);
}

// The version must equal the pending one exactly. For example, "1.4.0 " with a trailing space gets
// kReleaseChanged before any download, and the flag stays lowered.
TEST_F(Commands, InstallNeedsTheCheckedVersionByteForByte) {
  struct Case {
    std::string version;
    bool proceeds;
  };
  const Case cases[] = {{"1.4.0", true},   {"1.4.1", false}, {"v1.4.0", false},
                        {"1.4.0 ", false}, {"", false},      {"1.4", false}};
  for (const Case& c : cases) {
    // A proceeding case leaves the flag raised and counts a restart, so both are reset before each
    // case.
    updates.installing() = false;
    restarts = downloads = 0;
    offer_pending("1.4.0");
    auto installed = install(c.version);
    EXPECT_EQ(installed.has_value(), c.proceeds) << "[" << c.version << "]";
    EXPECT_EQ(restarts, c.proceeds ? 1 : 0) << "[" << c.version << "]";
    if (!c.proceeds) {
      EXPECT_EQ(installed.error(), kReleaseChanged) << "[" << c.version << "]";
      EXPECT_EQ(downloads, 0);
      EXPECT_FALSE(updates.installing());
    }
  }
}

// With nothing pending, whether no check has run yet or the last one found nothing, install
// answers kReleaseChanged and downloads nothing.
TEST_F(Commands, InstallBeforeAnyCheckOrAfterANullCheckIsRefused) {
  auto early = install("1.4.0");
  ASSERT_FALSE(early.has_value());
  EXPECT_EQ(early.error(), kReleaseChanged);

  offer_pending("1.4.0");
  check_answer = std::optional<UpdateOffer>();
  ASSERT_EQ(answer_text(check()), "null");
  auto gone = install("1.4.0");
  ASSERT_FALSE(gone.has_value());
  EXPECT_EQ(gone.error(), kReleaseChanged);
  EXPECT_EQ(downloads, 0);
}

// After a successful install the flag stays raised. A second install and a check are both refused,
// and the check is refused before the updater is called.
TEST_F(Commands, SuccessfulInstallKeepsTheFlagRaisedAndRestarts) {
  offer_pending("1.4.0");
  ASSERT_TRUE(install("1.4.0").has_value());
  EXPECT_EQ(installed, "package of 1.4.0") << "the verified bytes are installed";
  ASSERT_TRUE(downloaded);
  // The offer given to the download carries the check's 300 s limit.
  EXPECT_EQ(downloaded->timeout, 300s);
  EXPECT_EQ(restarts, 1);
  EXPECT_TRUE(updates.installing()) << "raised through the restart";
  auto again = install("1.4.0");
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error(), kAlreadyInstalling);
  EXPECT_EQ(answer_text(check()), "error: An update is already being installed");
  EXPECT_EQ(checks, 1) << "a check is refused before the updater is asked";
}

// Each failing path lowers the flag and never restarts. A pending offer survives a failed download
// or installation.
TEST_F(Commands, EveryFailedInstallLowersTheFlag) {
  struct Case {
    const char* what;
    std::function<void(Commands&)> arrange;
    std::string_view text;
    bool pending_kept;
  };
  const Case cases[] = {
      {"no pending offer", [](Commands&) {}, kReleaseChanged, false},
      {"download or verification fails", [](Commands& t) { t.download_fails = true; },
       kCouldNotInstall, true},
      {"installation fails", [](Commands& t) { t.install_fails = true; }, kCouldNotInstall, true},
  };
  for (const Case& c : cases) {
    download_fails = install_fails = false;
    // Clears the pending offer directly under the lock. The case then re-creates it only when it
    // expects it to be kept.
    ASSERT_TRUE(updates.pending().with([](auto& p) { p.reset(); }));
    if (c.pending_kept) offer_pending("1.4.0");
    c.arrange(*this);
    auto installed = install("1.4.0");
    ASSERT_FALSE(installed.has_value()) << c.what;
    EXPECT_EQ(installed.error(), c.text) << c.what;
    EXPECT_FALSE(updates.installing()) << c.what;
    EXPECT_EQ(pending_version().has_value(), c.pending_kept) << c.what;
    EXPECT_EQ(restarts, 0) << c.what;
  }
  // The offer survived the failures: the same install works without a new check.
  download_fails = install_fails = false;
  // The final install must succeed on the surviving offer without calling the updater's check
  // again.
  const int checks_before = checks;
  EXPECT_TRUE(install("1.4.0").has_value());
  EXPECT_EQ(checks, checks_before);
}

// With the lock broken, check answers kCouldNotRetain and install answers kCouldNotRead. The flag
// is left lowered and nothing is downloaded.
TEST_F(Commands, UnusableLockIsReportedByEachCommand) {
  offer_pending("1.4.0");
  break_lock();
  auto checked = check();
  ASSERT_FALSE(checked.has_value());
  EXPECT_EQ(checked.error(), kCouldNotRetain);
  auto installed = install("1.4.0");
  ASSERT_FALSE(installed.has_value());
  EXPECT_EQ(installed.error(), kCouldNotRead);
  EXPECT_FALSE(updates.installing());
  EXPECT_EQ(downloads, 0);
}

// Eight threads install at once. The download fails so the flag comes down at the end. Exactly one
// caller may reach the download.
TEST_F(Commands, OneInstallationAtATime) {
  offer_pending("1.4.0");
  download_fails = true;
  constexpr int kCallers = 8;
  std::mutex gate_mu;
  std::condition_variable gate;
  int refused = 0;
  // The one installation that gets in waits inside its download until every other caller has
  // been answered, so none of them can come after it.
  during_download = [&] {
    std::unique_lock lock(gate_mu);
    // The 10 s bound keeps a broken exclusion from hanging the test. The later expectations then
    // fail instead.
    gate.wait_for(lock, 10s, [&] { return refused == kCallers - 1; });
  };
  std::vector<Result<void>> results(kCallers);
  std::vector<std::thread> threads;
  for (int i = 0; i < kCallers; ++i)
    threads.emplace_back([&, i] {
      results[i] = install("1.4.0");
      // Only kAlreadyInstalling counts as refused, so the gate opens after exactly kCallers - 1
      // such answers.
      if (!results[i] && results[i].error() == kAlreadyInstalling) {
        std::lock_guard lock(gate_mu);
        ++refused;
        gate.notify_all();
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(refused, kCallers - 1);
  EXPECT_EQ(downloads, 1);
  EXPECT_FALSE(updates.installing()) << "the one installation failed and lowered the flag";
}

// A check that passed the flag before an install began may still replace the pending offer. The
// install goes on with the 1.4.0 it already took.
TEST_F(Commands, ACheckPastTheFlagMayReplaceTheOfferOfARunningInstall) {
  offer_pending("1.4.0");
  check_answer = offer("1.5.0");
  std::mutex step_mu;
  std::condition_variable step;
  bool in_check = false, go = false;
  during_check = [&] {
    std::unique_lock lock(step_mu);
    in_check = true;
    step.notify_all();
    step.wait_for(lock, 10s, [&] { return go; });
  };
  // Starts as an error so a check that never completed shows "error: not run".
  Result<std::optional<AvailableUpdate>> late = std::unexpected(std::string("not run"));
  std::thread checker([&] { late = check(); });
  {
    std::unique_lock lock(step_mu);
    // The install may start only once the check is inside the updater, past the flag test.
    ASSERT_TRUE(step.wait_for(lock, 10s, [&] { return in_check; }));
  }
  // The installation starts while the check waits on the network, and lets it finish while its
  // own download runs.
  during_download = [&] {
    {
      std::lock_guard lock(step_mu);
      go = true;
    }
    step.notify_all();
    // Joining inside the download makes the check finish, and store 1.5.0, before the installation
    // goes on.
    checker.join();
  };
  ASSERT_TRUE(install("1.4.0").has_value());
  EXPECT_EQ(answer_text(late), R"({"version":"1.5.0"})");
  EXPECT_EQ(installed, "package of 1.4.0") << "the installation goes on with its own copy";
  EXPECT_EQ(pending_version(), "1.5.0");
}

// keep_unanswered holds the reply without calling it. The count is checked while updates still
// holds the reply.
TEST(Updates, AKeptReplyIsNeverAnswered) {
  int answers = 0;
  Updates updates(Actions{});
  updates.keep_unanswered(shell::Reply::to([&](bool, std::string) { ++answers; }));
  EXPECT_EQ(answers, 0);
}

}  // namespace
}  // namespace tavren::updates
