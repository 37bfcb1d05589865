// Installation the system-package way, against recording fakes of pkexec, zenity, kdialog, sudo,
// dpkg and rpm that are the only programs on PATH.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <regex>
#include <sstream>

#include "install_support.h"

using namespace updater_test;

namespace {

using Kind = upd::InstallErrorKind;

// One script for every tool, acting by the name it was started under. It logs its arguments
// (and, for sudo -S, the line read from standard input) and answers as the FAKE_* variables say.
constexpr const char* fake_script = R"(#!/bin/bash
name=${0##*/}
log=$FAKE_DIR/log
{ printf '%s' "$name"; for a in "$@"; do printf ' %s' "$a"; done; printf '\n'; } >> "$log"
[ -n "$FAKE_SHOW_PRELOAD" ] && printf 'preload %s\n' "${LD_PRELOAD-unset}" >> "$log"
case $name in
  pkexec)
    [ "$FAKE_PKEXEC" = agree ] || exit 126
    exec "$@";;
  zenity|kdialog)
    var=FAKE_${name^^}
    [ "${!var}" = cancel ] && exit 1
    printf '%b' "${!var}";;
  sudo)
    if [ "$1" = -S ]; then
      shift
      IFS= read -r line
      printf 'stdin %s\n' "$line" >> "$log"
      [ "$line" = "$FAKE_PASSWORD" ] || exit 1
    fi
    exec "$@";;
  dpkg|rpm)
    /bin/cp "$2" "$FAKE_DIR/received"
    # A tool that writes more than any pipe holds must not stall the installation.
    if [ -n "$FAKE_CHATTY" ]; then
      /usr/bin/head -c 1000000 /dev/zero
      /usr/bin/head -c 1000000 /dev/zero >&2
    fi
    exit "${FAKE_TOOL_STATUS:-0}";;
esac
)";

// Starts with the "!<arch>\ndebian-binary" signature, which package_format takes as Deb once more
// than 20 bytes are there. At 53 bytes it passes the format check; the rest is only content for
// the fake dpkg to copy into received.
const std::string deb_bytes =
    std::string("!<arch>\ndebian-binary   1700000000  0 0 100644 4\n2.0\n");
// 204 bytes: the four-byte prefix that the PackageFormats test accepts as Rpm from 97 bytes on,
// then filler. So it passes for an Rpm offer and is refused for a Deb one.
const std::string rpm_bytes = "\xed\xab\xee\xdb" + std::string(200, 'r');

// Members are built in declaration order, so dir exists before bin and the ScopedEnv members that
// derive paths from it. The ScopedEnvs put the former environment back when each test ends.
class SystemPackage : public testing::Test {
 protected:
  TempDir dir;
  fs::path bin = dir / "bin";
  // PATH holds bin alone, so the installer finds a tool only when provide has linked it; a case
  // that leaves out sudo has no sudo at all.
  ScopedEnv path{"PATH", bin.string()};
  ScopedEnv tmpdir{"TMPDIR", (dir / "tmp").string()};
  ScopedEnv cache{"XDG_CACHE_HOME", (dir / "cache").string()};
  ScopedEnv fake_dir{"FAKE_DIR", dir.path().string()};

  // bin, tmp, cache and app start empty for each test. The script gets owner read, write and
  // execute (0700) so every link to it can be started.
  void SetUp() override {
    for (const char* sub : {"bin", "tmp", "cache", "app"}) fs::create_directories(dir / sub);
    write_file(dir / "fake", fake_script);
    fs::permissions(dir / "fake", fs::perms::owner_all);
  }

  void provide(const std::vector<std::string>& tools) {
    for (const auto& tool : tools) fs::create_symlink(dir / "fake", bin / tool);
  }

  // The install path lies in app, which work_directories also lists; no file is ever made there in
  // these tests.
  upd::UpdateOffer offer(upd::PackageKind kind) {
    upd::UpdateOffer o;
    o.install_path = dir / "app" / "tavren-desktop";
    o.package_kind = kind;
    return o;
  }

  // The log with the package path written as {pkg}; it must lie in a work directory in TMPDIR.
  std::vector<std::string> log(std::string_view kind = "deb") {
    // Every regex metacharacter in the tmp path gets a backslash, since the replacement "\$&" is a
    // backslash before the whole match. Example: with TMPDIR /x/tmp, "dpkg -i
    // /x/tmp/tavren-update-deb-Ab12Cd/package.deb" becomes "dpkg -i {pkg}". A package staged in
    // cache or app stays unreplaced, and the comparison fails.
    const std::regex package(
        std::regex_replace((dir / "tmp").string(), std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)") +
        "/tavren-update-" + std::string(kind) + "-[A-Za-z0-9]{6}/package\\." + std::string(kind));
    std::vector<std::string> lines;
    std::istringstream in(read_file(dir / "log"));
    for (std::string line; std::getline(in, line);)
      lines.push_back(std::regex_replace(line, package, "{pkg}"));
    return lines;
  }

  // Each name left in tmp, cache or app, prefixed with its folder. The tests expect none, so a
  // work directory or package kept after success or failure shows up here; bin is not listed.
  std::vector<std::string> work_directories() {
    std::vector<std::string> all;
    for (const char* sub : {"tmp", "cache", "app"})
      for (const auto& name : entries(dir / sub)) all.push_back(std::string(sub) + "/" + name);
    return all;
  }
};

// With FAKE_PKEXEC=agree the fake logs this line, then execs dpkg, which logs "dpkg -i {pkg}" as
// the next one.
const std::string pkexec_line = "pkexec dpkg -i {pkg}";
// The fake joins arguments with single spaces, so --title and --text read here as if split into
// words.
const std::string zenity_line =
    "zenity --password --title=Authentication Required --text=Enter your password to install "
    "the update:";
const std::string kdialog_line = "kdialog --password Enter your password to install the update:";

// Read from the logs, the order is pkexec, then a password from zenity or else kdialog, then sudo
// -S with it, then plain sudo. Example "wrong password": zenity answers wrong, and the fake sudo
// -S reads "wrong". That is not FAKE_PASSWORD "secret", so it exits 1, and plain sudo is tried
// next and installs.
TEST_F(SystemPackage, WaysTriedInOrder) {
  struct Case {
    const char* name;
    std::vector<std::string> tools;
    std::vector<std::pair<const char*, const char*>> env;
    std::optional<Kind> error;
    std::vector<std::string> log;
  } cases[] = {
      {"pkexec agreed: no prompt",
       {"pkexec", "zenity", "kdialog", "sudo", "dpkg"},
       {{"FAKE_PKEXEC", "agree"}},
       std::nullopt,
       {pkexec_line, "dpkg -i {pkg}"}},
      {"authentication cancelled: zenity asks",
       {"pkexec", "zenity", "kdialog", "sudo", "dpkg"},
       {{"FAKE_PKEXEC", "cancel"}, {"FAKE_ZENITY", "secret\n"}, {"FAKE_PASSWORD", "secret"}},
       std::nullopt,
       {pkexec_line, zenity_line, "sudo -S dpkg -i {pkg}", "stdin secret", "dpkg -i {pkg}"}},
      {"no pkexec, no zenity: kdialog asks",
       {"kdialog", "sudo", "dpkg"},
       {{"FAKE_KDIALOG", "secret"}, {"FAKE_PASSWORD", "secret"}},
       std::nullopt,
       {kdialog_line, "sudo -S dpkg -i {pkg}", "stdin secret", "dpkg -i {pkg}"}},
      {"both prompts cancelled: plain sudo",
       {"pkexec", "zenity", "kdialog", "sudo", "dpkg"},
       {{"FAKE_PKEXEC", "cancel"}, {"FAKE_ZENITY", "cancel"}, {"FAKE_KDIALOG", "cancel"}},
       std::nullopt,
       {pkexec_line, zenity_line, kdialog_line, "sudo dpkg -i {pkg}", "dpkg -i {pkg}"}},
      {"wrong password: plain sudo",
       {"zenity", "sudo", "dpkg"},
       {{"FAKE_ZENITY", "wrong"}, {"FAKE_PASSWORD", "secret"}},
       std::nullopt,
       {zenity_line, "sudo -S dpkg -i {pkg}", "stdin wrong", "sudo dpkg -i {pkg}",
        "dpkg -i {pkg}"}},
      {"password trimmed, invalid UTF-8 replaced",
       {"zenity", "sudo", "dpkg"},
       {{"FAKE_ZENITY", " \\tp\\xffw \\n"}, {"FAKE_PASSWORD", "p\xef\xbf\xbdw"}},
       std::nullopt,
       {zenity_line, "sudo -S dpkg -i {pkg}", "stdin p\xef\xbf\xbdw", "dpkg -i {pkg}"}},
      {"an empty answer is a password",
       {"zenity", "sudo", "dpkg"},
       {{"FAKE_ZENITY", ""}, {"FAKE_PASSWORD", ""}},
       std::nullopt,
       {zenity_line, "sudo -S dpkg -i {pkg}", "stdin ", "dpkg -i {pkg}"}},
      {"a chatty tool behind sudo -S does not stall",
       {"zenity", "sudo", "dpkg"},
       {{"FAKE_ZENITY", "secret"}, {"FAKE_PASSWORD", "secret"}, {"FAKE_CHATTY", "1"}},
       std::nullopt,
       {zenity_line, "sudo -S dpkg -i {pkg}", "stdin secret", "dpkg -i {pkg}"}},
      {"the tool fails under plain sudo",
       {"sudo", "dpkg"},
       {{"FAKE_TOOL_STATUS", "1"}},
       Kind::InstallerFailed,
       {"sudo dpkg -i {pkg}", "dpkg -i {pkg}"}},
      {"no sudo after a password",
       {"zenity", "dpkg"},
       {{"FAKE_ZENITY", "x"}},
       Kind::FileError,
       {zenity_line}},
      {"no sudo at all", {"dpkg"}, {}, Kind::FileError, {}},
  };
  // Every case first unsets all six FAKE_* variables, so a value from an earlier case or the outer
  // environment cannot answer for this one.
  const std::vector<const char*> variables = {"FAKE_PKEXEC",   "FAKE_ZENITY", "FAKE_KDIALOG",
                                              "FAKE_PASSWORD", "FAKE_CHATTY", "FAKE_TOOL_STATUS"};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // bin is rebuilt so provide can link again and no tool of an earlier case remains. log and
    // received go so the checks see this case alone.
    fs::remove_all(bin);
    fs::create_directories(bin);
    fs::remove(dir / "log");
    fs::remove(dir / "received");
    provide(c.tools);
    // ScopedEnv can be neither copied nor moved, so the vector holds pointers. All are destroyed
    // at the end of each iteration, setting the variables back.
    std::vector<std::unique_ptr<ScopedEnv>> env;
    for (const char* name : variables)
      env.push_back(std::make_unique<ScopedEnv>(name, std::nullopt));
    for (const auto& [name, value] : c.env) env.push_back(std::make_unique<ScopedEnv>(name, value));

    const auto done = upd::install(offer(upd::PackageKind::Deb), as_bytes(deb_bytes));
    if (c.error) {
      ASSERT_FALSE(done);
      EXPECT_EQ(done.error().kind, *c.error) << done.error().detail;
    } else {
      // The streamed detail is evaluated only when the assertion fails, so error() is read only
      // when done holds an error.
      ASSERT_TRUE(done) << done.error().detail;
      // The fake copies its second argument, the path after -i or -U, into received, so this shows
      // the tool got exactly the downloaded bytes.
      EXPECT_EQ(read_file(dir / "received"), deb_bytes);
    }
    EXPECT_EQ(log(), c.log);
    EXPECT_EQ(work_directories(), std::vector<std::string>{});
  }
}

// An Rpm offer runs rpm -U rather than dpkg -i, and its work directory and file carry the rpm
// suffix, hence log("rpm").
TEST_F(SystemPackage, RpmThroughPkexec) {
  provide({"pkexec", "rpm"});
  ScopedEnv agree("FAKE_PKEXEC", "agree");
  const auto done = upd::install(offer(upd::PackageKind::Rpm), as_bytes(rpm_bytes));
  ASSERT_TRUE(done) << done.error().detail;
  EXPECT_EQ(log("rpm"), (std::vector<std::string>{"pkexec rpm -U {pkg}", "rpm -U {pkg}"}));
  EXPECT_EQ(read_file(dir / "received"), rpm_bytes);
  EXPECT_EQ(work_directories(), std::vector<std::string>{});
}

// Every mismatch between the offer's kind and the bytes, an ELF offered as Deb included, is
// refused before any tool starts. The fake would have created the log on its first run.
TEST_F(SystemPackage, WrongFormatRunsNothing) {
  provide({"pkexec", "dpkg", "rpm", "sudo"});
  ScopedEnv agree("FAKE_PKEXEC", "agree");
  struct Case {
    upd::PackageKind kind;
    std::string bytes;
  } cases[] = {
      {upd::PackageKind::Deb, rpm_bytes},
      {upd::PackageKind::Rpm, deb_bytes},
      {upd::PackageKind::Deb, elf('x')},
  };
  for (const auto& c : cases) {
    const auto done = upd::install(offer(c.kind), as_bytes(c.bytes));
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().kind, Kind::InvalidPackageFormat);
  }
  EXPECT_FALSE(fs::exists(dir / "log"));
  EXPECT_EQ(work_directories(), std::vector<std::string>{});
}

// pkexec refuses, so the way goes on to zenity and then sudo -S with the right password. With
// every write failing, a work directory is made in tmp, cache and app in turn and removed each
// time, hence 3. With only the first write failing, cache takes over from tmp, hence 2.
TEST_F(SystemPackage, SeamFailures) {
  provide({"pkexec", "zenity", "sudo", "dpkg"});
  ScopedEnv cancel("FAKE_PKEXEC", "cancel");
  ScopedEnv answer("FAKE_ZENITY", "secret");
  ScopedEnv password("FAKE_PASSWORD", "secret");
  using F = FaultySystem::Fault;
  struct Case {
    const char* name;
    std::vector<F> faults;
    std::optional<Kind> error;
    std::size_t directories;
  } cases[] = {
      {"the package cannot be written anywhere",
       {{Op::Write, 0, ENOSPC}},
       Kind::NoWorkDirectory,
       3},
      {"no work directory anywhere", {{Op::MakeDirectory, 0, EACCES}}, Kind::NoWorkDirectory, 0},
      {"first location full: the next one", {{Op::Write, 1, ENOSPC}}, std::nullopt, 2},
      // pkexec, zenity, then sudo -S cannot be started
      {"sudo -S cannot be started", {{Op::Run, 3, 0}}, Kind::FileError, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FaultySystem system;
    system.faults = c.faults;
    const auto done = upd::install(offer(upd::PackageKind::Deb), as_bytes(deb_bytes), system);
    if (c.error) {
      ASSERT_FALSE(done);
      EXPECT_EQ(done.error().kind, *c.error) << done.error().detail;
    } else {
      ASSERT_TRUE(done) << done.error().detail;
    }
    // directories records every directory made, also those removed afterwards, so this counts the
    // locations tried.
    EXPECT_EQ(system.directories.size(), c.directories);
    EXPECT_EQ(work_directories(), std::vector<std::string>{});
  }
}

// A sanitizer build starts with its runtime preloaded (for WebKit's processes); the tools it runs
// are not ours and start without it, or they end through LeakSanitizer (status 23) and count as
// failed. Other preloaded libraries stay, and a normal build passes LD_PRELOAD on untouched.
TEST_F(SystemPackage, ToolsStartWithoutTheSanitizerRuntime) {
#ifdef TAVREN_SANITIZER_BUILD
  // Compile-time choice between the two expected values in each case below.
  constexpr bool sanitizer_build = true;
#else
  constexpr bool sanitizer_build = false;
#endif
  provide({"pkexec", "dpkg"});
  ScopedEnv agree("FAKE_PKEXEC", "agree");
  ScopedEnv show("FAKE_SHOW_PRELOAD", "1");
  // In the second case the entries are split by a colon and a space, and dropping the two runtime
  // entries leaves libm.so.6. The first holds only a runtime entry, so the variable ends unset and
  // the fake logs "unset".
  struct Case {
    const char* preload;
    const char* without_runtime;
  } cases[] = {
      {"/nonexistent/libasan.so.8", "unset"},
      {"/nonexistent/libclang_rt.asan-x86_64.so:libm.so.6 /nonexistent/libubsan.so.1", "libm.so.6"},
      {"libm.so.6", "libm.so.6"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.preload);
    fs::remove(dir / "log");
    ScopedEnv preload("LD_PRELOAD", c.preload);
    const auto done = upd::install(offer(upd::PackageKind::Deb), as_bytes(deb_bytes));
    ASSERT_TRUE(done) << done.error().detail;
    const std::string seen =
        std::string("preload ") + (sanitizer_build ? c.without_runtime : c.preload);
    // Each fake logs its preload line right after its argument line. dpkg, started by pkexec's
    // exec, sees the same value as pkexec.
    EXPECT_EQ(log(), (std::vector<std::string>{pkexec_line, seen, "dpkg -i {pkg}", seen}));
  }
}

// Streamed into its work directory as a download writes it: a location whose disk fills up midway
// hands what it has to the next; the work directory goes on every path.
TEST_F(SystemPackage, StagedAsDownloaded) {
  // deb_bytes is 53 bytes, so pieces of 16 make four writes: 16, 16, 16 and 5. Failing write 2
  // leaves 16 bytes in tmp, which the cache location receives along with the rest, giving two
  // directories. Failing every write tries all three locations.
  provide({"pkexec", "dpkg"});
  ScopedEnv agree("FAKE_PKEXEC", "agree");
  using F = FaultySystem::Fault;
  struct Case {
    const char* name;
    std::vector<F> faults;
    std::optional<Kind> staging_error;
    std::size_t directories;
  } cases[] = {
      {"whole in the first location", {}, std::nullopt, 1},
      {"first location full midway: the rest in the next",
       {{Op::Write, 2, ENOSPC}},
       std::nullopt,
       2},
      {"the package cannot be written anywhere",
       {{Op::Write, 0, ENOSPC}},
       Kind::NoWorkDirectory,
       3},
      {"no work directory anywhere", {{Op::MakeDirectory, 0, EACCES}}, Kind::NoWorkDirectory, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(dir / "log");
    FaultySystem system;
    system.faults = c.faults;
    const auto o = offer(upd::PackageKind::Deb);
    auto staged = stage_in_pieces(o, deb_bytes, system, 16);
    if (c.staging_error) {
      ASSERT_FALSE(staged);
      EXPECT_EQ(staged.error().kind, *c.staging_error) << staged.error().detail;
    } else {
      ASSERT_TRUE(staged) << staged.error().detail;
      EXPECT_EQ(read_file(staged->file()), deb_bytes);
      // One directory made means the first location, tmp, kept the package; two mean the second,
      // cache.
      const fs::path where = c.directories == 1 ? dir / "tmp" : dir / "cache";
      ASSERT_TRUE(staged->work_dir());
      EXPECT_EQ(staged->work_dir()->parent_path(), where);
      const std::string package = staged->file().string();
      const auto done = upd::install(o, *staged, system);
      ASSERT_TRUE(done) << done.error().detail;
      EXPECT_EQ(read_file(dir / "log"),
                "pkexec dpkg -i " + package + "\ndpkg -i " + package + "\n");
      EXPECT_EQ(read_file(dir / "received"), deb_bytes);
    }
    EXPECT_EQ(system.directories.size(), c.directories);
    EXPECT_EQ(work_directories(), std::vector<std::string>{});
  }
  // Bytes of another format were written, but nothing runs and nothing stays.
  fs::remove(dir / "log");
  FaultySystem system;
  const auto o = offer(upd::PackageKind::Rpm);
  // Staging takes the bytes whatever the offer's kind. The format is checked only by install,
  // which then removes the work directory.
  auto staged = stage_in_pieces(o, deb_bytes, system, 16);
  ASSERT_TRUE(staged);
  const auto done = upd::install(o, *staged, system);
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().kind, Kind::InvalidPackageFormat);
  EXPECT_FALSE(fs::exists(dir / "log"));
  EXPECT_EQ(work_directories(), std::vector<std::string>{});
}

}  // namespace
