// The clean-up of what killed installations left, on real files: what it removes by the names
// installation gives, what it must leave (other names, other owners, symbolic links, a possible
// only copy of the previous AppImage, the install path), the grace after a change, and failing
// calls.
#include <gtest/gtest.h>
#include <unistd.h>

#include "install_support.h"

using namespace updater_test;

namespace {

// An AppImage shell installed in app/, with its temporary locations tmp/ and cache/ beside it.
class Leftovers : public testing::Test {
 protected:
  // Every other member is built from this folder, so it must stay declared first: members are
  // initialized in declaration order.
  TempDir dir;
  fs::path app = dir / "app" / "Tavren.AppImage";
  // TMPDIR and XDG_CACHE_HOME point the clean-up's temporary locations at tmp/ and cache/ under
  // the test folder, so these tests only scan folders they made.
  ScopedEnv tmpdir{"TMPDIR", (dir / "tmp").string()};
  ScopedEnv cache{"XDG_CACHE_HOME", (dir / "cache").string()};

  void SetUp() override {
    for (const char* sub : {"app", "tmp", "cache"}) fs::create_directories(dir / sub);
    // The installed AppImage holds elf('o'). The test reads these bytes back at the end to show
    // they were not touched, and hard links to this file make the cases that are second names of
    // it.
    write_file(app, elf('o'));
  }

  // Makes `rel` under the test folder: a file, or a folder when it ends in "/".
  fs::path make(const std::string& rel, const std::string& text = "x") {
    const fs::path path = dir / rel;
    if (rel.ends_with("/")) {
      fs::create_directories(path);
    } else {
      fs::create_directories(path.parent_path());
      write_file(path, text);
    }
    return path;
  }
  // symlink_status does not follow a link, so a symbolic link counts as present by itself,
  // whatever its target.
  bool exists(const std::string& rel) { return fs::exists(fs::symlink_status(dir / rel)); }
};

TEST_F(Leftovers, RemovesByTheInstallationsNamesAndLeavesTheRest) {
  struct Case {
    std::string path;
    bool removed;
    const char* why;
  };
  std::vector<Case> cases = {
      {"app/.Tavren.AppImage.update-a1B2c3", true, "a staged file beside the AppImage"},
      {"tmp/tavren-update-backup-a1B2c3/", true, "a backup folder made before its link"},
      {"cache/tavren-update-backup-b1B2c3/", true,
       "a backup whose AppImage is a second name of the installed one"},
      {"app/tavren-update-backup-c1B2c3/", true, "the install folder is a temporary location"},
      {"tmp/tavren-update-deb-a1B2c3/", true, "a package work folder with its package"},
      {"tmp/tavren-update-rpm-a1B2c3/", true, "an empty package work folder"},
      {"tmp/tavren-update-backup-d1B2c3/", false, "may hold the only copy of the old AppImage"},
      {"tmp/tavren-update-backup-e1B2c3/", false, "holds a file installation never makes"},
      {"tmp/tavren-update-deb-b1B2c3/", false, "holds another kind's package"},
      {"tmp/.Tavren.AppImage.update-a1B2c3", false, "staged files lie beside the AppImage only"},
      {"app/.Other.AppImage.update-a1B2c3", false, "another AppImage's staged file"},
      {"app/.Tavren.AppImage.update-a1B2c", false, "five characters, not six"},
      {"app/.Tavren.AppImage.update-a1B2_3", false, "not a character mkstemp picks"},
      {"app/.Tavren.AppImage.update-f1B2c3/", false, "a folder where a file is staged"},
      {"app/.Tavren.AppImage.update-g1B2c3", false, "a symbolic link, and its target"},
      {"tmp/tavren-update-backup-h1B2c3", false, "a symbolic link to a folder, and the folder"},
      {"app/.Tavren.AppImage.update-i1B2c3", false, "another name of the install path itself"},
      {"tmp/tavren-update-backup-notes/", false, "a folder of the user's own"},
  };
  // Each case starts as a plain file or folder holding "x". The lines below turn some of them into
  // links or give them contents, so each matches its `why`.
  for (const Case& c : cases) make(c.path);
  // Backup b's AppImage is the installed file under a second name, so removing b cannot lose the
  // only copy of any AppImage.
  fs::create_hard_link(app, dir / "cache/tavren-update-backup-b1B2c3/current_app.AppImage");
  make("tmp/tavren-update-deb-a1B2c3/package.deb");
  // Backup d holds elf('p'), bytes unlike the install path's, so it may be the only copy of an
  // older AppImage and must stay.
  make("tmp/tavren-update-backup-d1B2c3/current_app.AppImage", elf('p'));
  // Backup e's AppImage is a second name of the installed one, as in b, but the extra notes.txt
  // keeps the folder.
  fs::create_hard_link(app, dir / "tmp/tavren-update-backup-e1B2c3/current_app.AppImage");
  make("tmp/tavren-update-backup-e1B2c3/notes.txt");
  make("tmp/tavren-update-deb-b1B2c3/package.rpm");
  make("target.AppImage");
  fs::remove(dir / "app/.Tavren.AppImage.update-g1B2c3");
  fs::create_symlink(dir / "target.AppImage", dir / "app/.Tavren.AppImage.update-g1B2c3");
  make("elsewhere/");
  fs::remove(dir / "tmp/tavren-update-backup-h1B2c3");
  fs::create_directory_symlink(dir / "elsewhere", dir / "tmp/tavren-update-backup-h1B2c3");
  fs::remove(dir / "app/.Tavren.AppImage.update-i1B2c3");
  // The staged name i is a hard link to the install path itself, so removing it would leave the
  // installation with one name fewer.
  fs::create_hard_link(app, dir / "app/.Tavren.AppImage.update-i1B2c3");
  if (geteuid() == 0) {  // only root can give a file to another user
    for (const char* path :
         {"app/.Tavren.AppImage.update-o1B2c3", "tmp/tavren-update-backup-o1B2c3/"}) {
      // The owner becomes another user and group. Without root, chown fails and these two cases
      // are never added.
      ASSERT_EQ(::chown(make(path).c_str(), 65534, 65534), 0);
      cases.push_back({path, false, "another user's"});
    }
  }

  // Just made: within the grace, nothing goes.
  upd::InstallSystem system;
  // With the default grace, every entry is only just made, so each one must survive.
  upd::remove_stale_leftovers(app, system);
  for (const Case& c : cases) EXPECT_TRUE(exists(c.path)) << c.path << ": within the grace";

  // A grace of zero seconds makes every entry old enough, so only the name, owner, kind and
  // contents rules decide what goes.
  upd::remove_stale_leftovers(app, system, std::chrono::seconds(0));
  for (const Case& c : cases) EXPECT_EQ(exists(c.path), !c.removed) << c.path << ": " << c.why;
  // The install path keeps its bytes even though several removed entries were hard links to it.
  EXPECT_TRUE(read_file(app) == elf('o'));
  EXPECT_TRUE(exists("target.AppImage"));
  EXPECT_TRUE(exists("elsewhere"));
}

TEST_F(Leftovers, WhatCannotBeListedOrLockedStays) {
  struct Case {
    Op op;
    std::vector<std::string> left;
    const char* why;
  } cases[] = {
      {Op::List, {"tmp/tavren-update-backup-a1B2c3"}, "tmp/ cannot be read; the rest goes"},
      {Op::Hold,
       {"app/.Tavren.AppImage.update-a1B2c3", "cache/tavren-update-backup-a1B2c3",
        "tmp/tavren-update-backup-a1B2c3"},
       "no lock tells whether an installation runs"},
  };
  for (const auto& c : cases) {
    const std::vector<std::string> made = {"app/.Tavren.AppImage.update-a1B2c3",
                                           "cache/tavren-update-backup-a1B2c3/",
                                           "tmp/tavren-update-backup-a1B2c3/"};
    for (const auto& path : made) make(path);
    FaultySystem system;
    // One fault per case: EACCES on a listing or ENOLCK on taking the lock. The expected results
    // tie the List fault to the listing of tmp/ alone.
    system.faults = {{c.op, c.op == Op::List ? 1 : 0, c.op == Op::List ? EACCES : ENOLCK}};
    upd::remove_stale_leftovers(app, system, std::chrono::seconds(0));
    for (const auto& path : made) {
      // The trailing "/" is dropped so that exists(), remove_all() and the `left` names all refer
      // to the entry itself.
      std::string plain = path.ends_with("/") ? path.substr(0, path.size() - 1) : path;
      const bool left = std::find(c.left.begin(), c.left.end(), plain) != c.left.end();
      EXPECT_EQ(exists(plain), left) << plain << ": " << c.why;
      // Whatever survived is removed, so the next case starts from the same three fresh entries.
      fs::remove_all(dir / plain);
    }
  }
}

}  // namespace
