// Installation the AppImage way, on real files in a temporary folder: format tests, temporary
// locations, archives, every file step made to fail, and the same-device rule on a tmpfs.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "install_support.h"

using namespace updater_test;

namespace {

using Kind = upd::InstallErrorKind;

// Masking with 07777 keeps the permission bits plus setuid, setgid and sticky, and drops the file
// type.
uint32_t mode_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// Thresholds from the cases: an ELF needs 53 bytes, the Rpm prefix 97 (4 + 93), three gzip bytes
// are enough, and empty input is Unknown.
TEST(UpdaterInstall, PackageFormats) {
  using F = upd::PackageFormat;
  const std::string deb = std::string("!<arch>\ndebian-binary") + "   ";
  struct Case {
    std::string bytes;
    F format;
  } cases[] = {
      {elf('x', 53), F::AppImage},
      {elf('x', 52), F::Unknown},  // ELF magic alone is not enough
      {"\x1f\x8b\x08", F::CompressedAppImage},
      {"\x1f\x8b\x09 rest", F::Unknown},  // gzip without deflate
      {deb, F::Deb},
      {deb.substr(0, 21), F::Deb},  // more than 20 bytes: the signature alone is enough
      {"!<arch>\nother-member  xx", F::Unknown},
      {"\xed\xab\xee\xdb" + std::string(93, 'r'), F::Rpm},
      {"\xed\xab\xee\xdb" + std::string(92, 'r'), F::Unknown},
      {"", F::Unknown},
  };
  for (const auto& c : cases)
    EXPECT_EQ(upd::package_format(as_bytes(c.bytes)), c.format) << testing::PrintToString(c.bytes);
}

// From the cases: TMPDIR comes first, or /tmp when it is unset or empty. Then an absolute
// XDG_CACHE_HOME, else HOME/.cache, else nothing. Last comes the install path's folder, left out
// when the path has none.
TEST(UpdaterInstall, TemporaryLocationsInOrder) {
  struct Case {
    std::optional<std::string> tmpdir, cache, home;
    fs::path install_path;
    std::vector<fs::path> locations;
  } cases[] = {
      {"/t", "/c", "/h", "/opt/app/x.AppImage", {"/t", "/c", "/opt/app"}},
      {std::nullopt, std::nullopt, "/h", "/a/x", {"/tmp", "/h/.cache", "/a"}},
      {"", "relative", "/h", "/a/x", {"/tmp", "/h/.cache", "/a"}},  // empty TMPDIR; relative cache
      {"/t", std::nullopt, std::nullopt, "/a/x", {"/t", "/a"}},     // no cache directory known
      {"/t", "/c", "/h", "x.AppImage", {"/t", "/c"}},               // path without a directory
  };
  for (const auto& c : cases) {
    // A nullopt member unsets its variable, as with HOME and the cache in the fourth case.
    ScopedEnv tmpdir("TMPDIR", c.tmpdir), cache("XDG_CACHE_HOME", c.cache), home("HOME", c.home);
    EXPECT_EQ(upd::temporary_locations(c.install_path), c.locations) << c.install_path;
  }
}

// An AppImage shell installed in app/, with its temporary locations tmp/ and cache/ beside it.
class AppImageInstall : public testing::Test {
 protected:
  TempDir dir;
  fs::path app = dir / "app" / "Tavren.AppImage";
  // Different fillers and sizes, 80 and 100 bytes, so a half-written or stale file never compares
  // equal to either.
  std::string old_bytes = elf('o');
  std::string new_bytes = elf('n', 100);
  ScopedEnv tmpdir{"TMPDIR", (dir / "tmp").string()};
  ScopedEnv cache{"XDG_CACHE_HOME", (dir / "cache").string()};

  void SetUp() override {
    fs::create_directories(dir / "app");
    fs::create_directories(dir / "tmp");
    fs::create_directories(dir / "cache");
    // The old file's 0751 is the mode every installation here must leave on the install path.
    write_file(app, old_bytes);
    ::chmod(app.c_str(), 0751);
  }

  upd::UpdateOffer offer(upd::PackageKind kind = upd::PackageKind::AppImage) {
    upd::UpdateOffer o;
    o.install_path = app;
    o.package_kind = kind;
    return o;
  }

  // Everything an installation may leave behind: backup directories and new files.
  std::vector<std::string> leftovers() {
    // Only the install file itself is skipped, so a backup directory or temporary file anywhere in
    // tmp, cache or app counts.
    std::vector<std::string> all;
    for (const char* sub : {"tmp", "cache", "app"})
      for (const auto& name : entries(dir / sub))
        if (name != "Tavren.AppImage") all.push_back(std::string(sub) + "/" + name);
    return all;
  }

  // A gzip-compressed tar of `files` (name, bytes, mode), in this order.
  std::string archive(const std::vector<std::tuple<std::string, std::string, int>>& files) {
    // Built with the tar program, which stores the files in command-line order, so the vector's
    // order is the archive order. src goes afterwards so the next archive holds only its own
    // files.
    const fs::path src = dir / "src";
    std::string names;
    for (const auto& [name, bytes, mode] : files) {
      fs::create_directories((src / name).parent_path());
      write_file(src / name, bytes);
      ::chmod((src / name).c_str(), mode_t(mode));
      names += " " + quote(name);
    }
    const auto made =
        run("tar -czf " + quote((dir / "pkg.tgz").string()) + " -C " + quote(src.string()) + names);
    EXPECT_EQ(made.status, 0) << made.output;
    fs::remove_all(src);
    return read_file(dir / "pkg.tgz");
  }
};

// An Unknown kind installs like AppImage, and the new file takes the old file's 0751.
TEST_F(AppImageInstall, PlainAppImageReplacesTheFileAndKeepsItsBits) {
  for (auto kind : {upd::PackageKind::AppImage, upd::PackageKind::Unknown}) {
    write_file(app, old_bytes);
    const auto done = upd::install(offer(kind), as_bytes(new_bytes));
    ASSERT_TRUE(done) << done.error().detail;
    EXPECT_EQ(read_file(app), new_bytes);
    EXPECT_EQ(mode_of(app), 0751u);
    EXPECT_EQ(leftovers(), std::vector<std::string>{});
  }
}

// Cases: the first *.AppImage in archive order wins even inside tool/, with its entry's mode. A
// lowercase suffix finds nothing and leaves the old file. 0777 becomes 0755, with group and
// others' write bits cleared.
TEST_F(AppImageInstall, CompressedAppImage) {
  const std::string first = elf('1'), second = elf('2');
  struct Case {
    const char* name;
    std::vector<std::tuple<std::string, std::string, int>> files;
    std::optional<Kind> error;
    std::string installed;
    uint32_t mode;
  } cases[] = {
      {"first in archive order, with its own bits",
       {{"README", "text", 0644}, {"tool/x.AppImage", first, 0754}, {"x.AppImage", second, 0755}},
       std::nullopt,
       first,
       0754},
      {"extension compared exactly",
       {{"x.appimage", first, 0755}},
       Kind::NoAppImageInArchive,
       old_bytes,
       0751},
      {"never writable by group or others",
       {{"x.AppImage", first, 0777}},
       std::nullopt,
       first,
       0755},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string package = archive(c.files);
    const auto done = upd::install(offer(), as_bytes(package));
    if (c.error) {
      ASSERT_FALSE(done);
      EXPECT_EQ(done.error().kind, *c.error);
    } else {
      ASSERT_TRUE(done) << done.error().detail;
    }
    EXPECT_EQ(read_file(app), c.installed);
    EXPECT_EQ(mode_of(app), c.mode);
    EXPECT_EQ(leftovers(), std::vector<std::string>{});
    // Each case starts again from the old bytes and mode.
    write_file(app, old_bytes);
    ::chmod(app.c_str(), 0751);
  }
}

// An entry named *.AppImage that is not a regular file with content is passed over like any
// other name: the genuine AppImage after it is installed, and without one nothing is.
TEST_F(AppImageInstall, OnlyARegularFileWithContentIsTaken) {
  const std::string genuine = elf('g');
  struct Case {
    const char* name;
    TarEntry entry;
  } cases[] = {
      {"a symbolic link", {"x.AppImage", '2', "", "/usr/bin/env"}},
      {"a directory", {"x.AppImage", '5'}},
      {"a hard link, though it carries a body",
       {"x.AppImage", '1', elf('h'), "payload", 0755, true}},
      {"an empty file", {"x.AppImage", '0'}},
      {"a fifo", {"x.AppImage", '6'}},
      {"a character device", {"x.AppImage", '3'}},
  };
  for (const auto& c : cases) {
    for (const bool genuine_follows : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (genuine_follows ? ", then a genuine one" : " alone"));
      // payload comes first so that the hard link has a target inside the archive.
      std::vector<TarEntry> files = {{"payload", '0', elf('p')}, c.entry};
      if (genuine_follows) files.push_back({"y.AppImage", '0', genuine});
      const auto done = upd::install(offer(), as_bytes(tar_gz(files)));
      if (genuine_follows) {
        ASSERT_TRUE(done) << done.error().detail;
        EXPECT_EQ(read_file(app), genuine);
        // 0755 is TarEntry's default mode, which the genuine entry carries.
        EXPECT_EQ(mode_of(app), 0755u);
      } else {
        ASSERT_FALSE(done);
        EXPECT_EQ(done.error().kind, Kind::NoAppImageInArchive) << done.error().detail;
        EXPECT_EQ(read_file(app), old_bytes);
        EXPECT_EQ(mode_of(app), 0751u);
      }
      EXPECT_EQ(leftovers(), std::vector<std::string>{});
      write_file(app, old_bytes);
      ::chmod(app.c_str(), 0751);
    }
  }
}

// Each refusal, whether by format or because no entry can be read, leaves the old bytes and no
// leftovers.
TEST_F(AppImageInstall, RefusedBytesChangeNothing) {
  struct Case {
    const char* name;
    std::string bytes;
    Kind kind;
  } cases[] = {
      {"a Debian package", std::string("!<arch>\ndebian-binary   2.0\n"),
       Kind::InvalidPackageFormat},
      {"a short ELF", elf('x', 52), Kind::InvalidPackageFormat},
      // gzip magic with no archive behind it: the first entry cannot be read
      {"broken gzip", std::string("\x1f\x8b\x08garbage", 10), Kind::NoAppImageInArchive},
  };
  for (const auto& c : cases) {
    const auto done = upd::install(offer(), as_bytes(c.bytes));
    ASSERT_FALSE(done) << c.name;
    EXPECT_EQ(done.error().kind, c.kind) << c.name;
    EXPECT_EQ(read_file(app), old_bytes) << c.name;
    EXPECT_EQ(leftovers(), std::vector<std::string>{}) << c.name;
  }
}

// With no file at the install path there is nothing to replace: FileError, and nothing is created
// there.
TEST_F(AppImageInstall, MissingInstallPathIsAFileError) {
  fs::remove(app);
  const auto done = upd::install(offer(), as_bytes(new_bytes));
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().kind, Kind::FileError);
  EXPECT_FALSE(fs::exists(app));
}

// Each step made to fail: what is answered, and that the install path holds a whole AppImage.
TEST_F(AppImageInstall, EveryFailingStep) {
  using F = FaultySystem::Fault;
  // Call numbers show the order of steps. stat 1 reads the install path, make_directory makes the
  // backup folder, chmod 1 restricts it, stat 3 reads the bits again and link 1 keeps the backup.
  // Then come make_file, write, flush, chmod 2 for the bits and rename 1 into place. With every
  // link refused (EPERM), rename 1 moves the old file away and rename 2 is the final rename; EXDEV
  // at either step tries a second location.
  struct Case {
    const char* name;
    std::vector<F> faults;
    bool compressed;
    std::optional<Kind> error;  // none: installed
    std::size_t directories;    // backup directories made
  } cases[] = {
      {"reading the install path", {{Op::Stat, 1, EIO}}, false, Kind::FileError, 0},
      {"no backup directory anywhere",
       {{Op::MakeDirectory, 0, ENOSPC}},
       false,
       Kind::NoLocationOnDevice,
       0},
      {"restricting the backup directory", {{Op::Chmod, 1, EIO}}, false, Kind::FileError, 1},
      {"reading the bits again", {{Op::Stat, 3, EIO}}, false, Kind::FileError, 1},
      {"keeping the backup", {{Op::Link, 1, EIO}}, false, Kind::FileError, 1},
      {"backup across devices: next location", {{Op::Link, 1, EXDEV}}, false, std::nullopt, 2},
      {"no hard links: moved instead", {{Op::Link, 0, EPERM}}, false, std::nullopt, 1},
      {"creating the new file", {{Op::MakeFile, 1, EACCES}}, false, Kind::FileError, 1},
      {"writing", {{Op::Write, 1, ENOSPC}}, false, Kind::FileError, 1},
      {"writing an extracted entry", {{Op::Write, 1, ENOSPC}}, true, Kind::FileError, 1},
      {"flushing", {{Op::Flush, 1, EIO}}, false, Kind::FileError, 1},
      {"setting the bits", {{Op::Chmod, 2, EPERM}}, false, Kind::FileError, 1},
      {"the final rename", {{Op::Rename, 1, EIO}}, false, Kind::FileError, 1},
      {"moving away", {{Op::Link, 0, EPERM}, {Op::Rename, 1, EIO}}, false, Kind::FileError, 1},
      {"moving away across devices: next location",
       {{Op::Link, 0, EPERM}, {Op::Rename, 1, EXDEV}},
       false,
       std::nullopt,
       2},
      {"the final rename after moving away: moved back",
       {{Op::Link, 0, EPERM}, {Op::Rename, 2, EIO}},
       false,
       Kind::FileError,
       1},
  };
  // The entry's mode is 0751 as well, so a compressed install would leave the same bits as a plain
  // one.
  const std::string package = archive({{"x.AppImage", new_bytes, 0751}});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FaultySystem system;
    system.faults = c.faults;
    const auto done = upd::install(offer(), as_bytes(c.compressed ? package : new_bytes), system);
    if (c.error) {
      ASSERT_FALSE(done);
      EXPECT_EQ(done.error().kind, *c.error) << done.error().detail;
      EXPECT_EQ(read_file(app), old_bytes);
    } else {
      ASSERT_TRUE(done) << done.error().detail;
      EXPECT_EQ(read_file(app), new_bytes);
    }
    // Checked after success and failure alike: the install path always holds a whole AppImage with
    // 0751.
    EXPECT_EQ(mode_of(app), 0751u);
    EXPECT_EQ(system.directories.size(), c.directories);
    EXPECT_EQ(leftovers(), std::vector<std::string>{});
    // Only the bytes are reset, since every case must leave the mode at 0751.
    write_file(app, old_bytes);
  }
}

// A package staged beside the install path as the download writes it: put in place with the old
// bits, or, on every failure, gone with nothing else changed.
TEST_F(AppImageInstall, StagedAsDownloaded) {
  using F = FaultySystem::Fault;
  const std::string package = archive({{"x.AppImage", new_bytes, 0751}});
  const std::string no_appimage = archive({{"x.appimage", new_bytes, 0751}});
  // new_bytes, 100 bytes, is staged in 15 writes of 7 bytes, the last of 2, into the install
  // path's folder. Staging uses its own fault-free FaultySystem, so each case's call numbers count
  // only the install's calls.
  struct Case {
    const char* name;
    std::string bytes;
    std::vector<F> faults;
    std::optional<Kind> error;  // none: installed
    bool missing_install_path = false;
  } cases[] = {
      {"plain", new_bytes, {}, std::nullopt},
      {"compressed", package, {}, std::nullopt},
      {"no hard links: moved instead", new_bytes, {{Op::Link, 0, EPERM}}, std::nullopt},
      {"a Debian package", "!<arch>\ndebian-binary   2.0\n", {}, Kind::InvalidPackageFormat},
      {"no AppImage in the archive", no_appimage, {}, Kind::NoAppImageInArchive},
      {"install path gone", new_bytes, {}, Kind::FileError, true},
      {"flushing", new_bytes, {{Op::Flush, 1, EIO}}, Kind::FileError},
      {"setting the bits", new_bytes, {{Op::Chmod, 2, EPERM}}, Kind::FileError},
      {"writing the extracted file", package, {{Op::Write, 0, ENOSPC}}, Kind::FileError},
      {"the final rename", new_bytes, {{Op::Rename, 1, EIO}}, Kind::FileError},
      {"no backup directory anywhere",
       new_bytes,
       {{Op::MakeDirectory, 0, ENOSPC}},
       Kind::NoLocationOnDevice},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FaultySystem staging;
    auto staged = stage_in_pieces(offer(), c.bytes, staging, 7);
    ASSERT_TRUE(staged) << staged.error().detail;
    EXPECT_EQ(staged->file().parent_path(), app.parent_path());
    // Removed after staging succeeded, so only the install finds it gone.
    if (c.missing_install_path) fs::remove(app);
    FaultySystem system;
    system.faults = c.faults;
    const auto done = upd::install(offer(), *staged, system);
    if (c.error) {
      ASSERT_FALSE(done);
      EXPECT_EQ(done.error().kind, *c.error) << done.error().detail;
      // With the install path gone there is no old file to compare and no mode to check.
      if (!c.missing_install_path) {
        EXPECT_EQ(read_file(app), old_bytes);
      }
    } else {
      ASSERT_TRUE(done) << done.error().detail;
      EXPECT_EQ(read_file(app), new_bytes);
    }
    if (!c.missing_install_path) {
      EXPECT_EQ(mode_of(app), 0751u);
    }
    EXPECT_EQ(leftovers(), std::vector<std::string>{});
    write_file(app, old_bytes);
    ::chmod(app.c_str(), 0751);
  }
  // Staging itself fails where the install path's folder takes no file: nothing is left.
  FaultySystem refusing;
  // Write 2 fails on the second 7-byte piece. The answer is FileError, and the part already
  // written does not stay.
  refusing.faults = {{Op::Write, 2, ENOSPC}};
  const auto refused = stage_in_pieces(offer(), new_bytes, refusing, 7);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, Kind::FileError);
  EXPECT_EQ(leftovers(), std::vector<std::string>{});
}

TEST_F(AppImageInstall, RestoreFailedKeepsTheBackupAndNamesIt) {
  FaultySystem system;
  // No hard links, so the previous AppImage is moved; the final rename and the way back fail.
  system.faults = {{Op::Link, 0, EPERM}, {Op::Rename, 2, EIO}, {Op::Rename, 3, EIO}};
  const auto done = upd::install(offer(), as_bytes(new_bytes), system);
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().kind, Kind::RestoreFailed);
  ASSERT_EQ(system.directories.size(), 1u);
  // The moved file is current_app.AppImage inside the one backup folder; the error detail names
  // that path, and the folder keeps 0700.
  const fs::path kept = system.directories[0] / "current_app.AppImage";
  EXPECT_NE(done.error().detail.find(kept.string()), std::string::npos) << done.error().detail;
  EXPECT_EQ(read_file(kept), old_bytes);
  EXPECT_EQ(mode_of(system.directories[0]), 0700u);
  // That backup folder in tmp is the single leftover expected.
  EXPECT_EQ(leftovers(),
            std::vector<std::string>{"tmp/" + system.directories[0].filename().string()});
}

// A tmpfs mounted for the test stands for a TMPDIR on another device.
class OtherDevice : public AppImageInstall {
 protected:
  fs::path mounted = dir / "tmpfs";
  void SetUp() override {
    AppImageInstall::SetUp();
    fs::create_directories(mounted);
    // Mounting needs privileges the test may lack, hence the skip. TearDown runs after a skip too,
    // so is_mounted guards the unmount; MNT_DETACH detaches even a busy mount.
    if (mount("tmpfs", mounted.c_str(), "tmpfs", 0, "size=4m,mode=0700") != 0)
      GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
    is_mounted = true;
  }
  void TearDown() override {
    if (is_mounted) umount2(mounted.c_str(), MNT_DETACH);
  }
  bool is_mounted = false;
};

TEST_F(OtherDevice, TmpdirElsewhereFallsToTheCache) {
  ScopedEnv tmp("TMPDIR", mounted.string());
  FaultySystem system;
  // The first backup folder is made on the tmpfs, another device, and is removed before the cache
  // on the app's device takes over, hence two directories.
  const auto done = upd::install(offer(), as_bytes(new_bytes), system);
  ASSERT_TRUE(done) << done.error().detail;
  EXPECT_EQ(read_file(app), new_bytes);
  ASSERT_EQ(system.directories.size(), 2u);
  EXPECT_EQ(system.directories[0].parent_path(), mounted);
  EXPECT_EQ(system.directories[1].parent_path(), dir / "cache");
  EXPECT_EQ(entries(mounted), std::vector<std::string>{});
  EXPECT_EQ(leftovers(), std::vector<std::string>{});
}

TEST_F(OtherDevice, NoLocationOnTheDeviceChangesNothing) {
  ScopedEnv tmp("TMPDIR", mounted.string());
  ScopedEnv cache("XDG_CACHE_HOME", mounted.string());
  // A bare file name has no directory to try.
  const fs::path cwd = fs::current_path();
  // The bare name resolves against the working directory, so the test moves into the app's folder.
  // It moves back before any ASSERT can return early.
  fs::current_path(app.parent_path());
  upd::UpdateOffer o = offer();
  o.install_path = app.filename();
  const auto done = upd::install(o, as_bytes(new_bytes));
  fs::current_path(cwd);
  ASSERT_FALSE(done);
  // TMPDIR and the cache both lie on the tmpfs, and the bare name adds no folder, so no location
  // shares the app's device.
  EXPECT_EQ(done.error().kind, Kind::NoLocationOnDevice);
  EXPECT_EQ(read_file(app), old_bytes);
  EXPECT_EQ(entries(mounted), std::vector<std::string>{});
  EXPECT_EQ(leftovers(), std::vector<std::string>{});
}

}  // namespace
