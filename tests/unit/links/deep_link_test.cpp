/*
 * Tests scheme-handler registration in two layers: pure helpers that edit a MimeType list, rewrite
 * or template the handler's .desktop text and build its Exec value, and register_scheme run end to
 * end. The Registration fixture points HOME, XDG_DATA_HOME and XDG_CONFIG_HOME at a fresh
 * temporary directory in SetUp, and restores PATH and deletes that directory in TearDown.
 * only_programs can replace PATH with a directory in which update-desktop-database and xdg-mime
 * are the real programs, scripts with a chosen exit status, or absent. The end-to-end tests then
 * read the handler file, mimeinfo.cache and mimeapps.list back from disk after each call.
 */
#include "links/registration.h"

#include <fcntl.h>
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

namespace tavren::links {
namespace {

namespace fs = std::filesystem;
// The scheme's MIME type, passed to every helper; the expected strings in the tables spell it out
// in full.
constexpr const char* kMime = "x-scheme-handler/tavren-agent";

// Each case maps an existing MimeType value (nullopt when the key is absent) to the new value. The
// scheme's type is put first, empty items are dropped and every item ends in ";", so
// "image/png;;text/plain" gives three items. Presence is an exact match: a different case or a
// longer name with the same prefix is still added.
TEST(MimeTypeList, Table) {
  struct Case {
    std::optional<std::string> current;
    std::optional<std::string> result;  // nullopt: unchanged
  } cases[] = {
      {std::nullopt, "x-scheme-handler/tavren-agent;"},
      {"", "x-scheme-handler/tavren-agent;"},
      {"image/png;", "x-scheme-handler/tavren-agent;image/png;"},
      {"image/png;;text/plain", "x-scheme-handler/tavren-agent;image/png;text/plain;"},
      {"x-scheme-handler/tavren-agent", std::nullopt},
      {"image/png;x-scheme-handler/tavren-agent;", std::nullopt},
      {"X-Scheme-Handler/tavren-agent;",
       "x-scheme-handler/tavren-agent;X-Scheme-Handler/tavren-agent;"},
      {"x-scheme-handler/tavren-agent-beta;",
       "x-scheme-handler/tavren-agent;x-scheme-handler/tavren-agent-beta;"},
  };
  for (const Case& c : cases) {
    // The view points into c.current, which outlives the call.
    auto current = c.current ? std::optional<std::string_view>(*c.current) : std::nullopt;
    EXPECT_EQ(add_mime_type(current, kMime), c.result) << c.current.value_or("(absent)");
  }
}

// updated_handler_file returns the text to write. When the text does not load as a key file, or
// when the Desktop Entry group cannot be edited line by line, the result is nullopt and the caller
// writes the template instead. A file without a Desktop Entry group comes back unchanged, and so
// does one that is already correct.
TEST(HandlerFile, EditedAsRegistrationRewritesIt) {
  const std::string exec = "\"/a/T.AppImage\" %u";
  struct Case {
    std::string text;
    std::optional<std::string> result;  // nullopt: written afresh
  } cases[] = {
      {"[Desktop Entry]\nName=T\nMimeType=image/png;\nExec=old\n",
       "[Desktop Entry]\nName=T\nMimeType=x-scheme-handler/tavren-agent;image/png;\nExec=" + exec +
           "\n"},
      {"[Desktop Entry]\nMimeType=x-scheme-handler/tavren-agent;\nExec=" + exec + "\n",
       "[Desktop Entry]\nMimeType=x-scheme-handler/tavren-agent;\nExec=" + exec + "\n"},
      {"[Other]\nName=x\n", "[Other]\nName=x\n"},
      {"not a key file", std::nullopt},
      // A stray CR before a header starts another group for GKeyFile: Exec goes into ours.
      {"[Desktop Entry]\nMimeType=x-scheme-handler/tavren-agent;\n\r[Other]\nA=1\n",
       "[Desktop Entry]\nMimeType=x-scheme-handler/tavren-agent;\nExec=" + exec +
           "\n\r[Other]\nA=1\n"},
      // GKeyFile reads this group, but a line edit cannot add to it.
      {std::string("[Desktop Entry]\0\0", 17), std::nullopt},
      {"[Desktop Entry]\xb9\nName=x\n", std::nullopt},
  };
  for (const Case& c : cases)
    EXPECT_EQ(updated_handler_file(c.text, kMime, exec), c.result) << c.text;
}

// The path is put in double quotes and " %u" is appended; spaces, parentheses and UTF-8 bytes pass
// through unchanged. Only % is doubled: /a/100%/T becomes "/a/100%%/T" %u.
TEST(ExecValue, OrdinaryPathsByteForByte) {
  EXPECT_EQ(handler_exec_value("/home/u/Apps/Tavren.AppImage"),
            "\"/home/u/Apps/Tavren.AppImage\" %u");
  EXPECT_EQ(handler_exec_value("/home/u/My Apps/Tavren (1).AppImage"),
            "\"/home/u/My Apps/Tavren (1).AppImage\" %u");
  EXPECT_EQ(handler_exec_value("/home/\xC3\xBC/T.AppImage"), "\"/home/\xC3\xBC/T.AppImage\" %u");
  EXPECT_EQ(handler_exec_value("/a/100%/T"), "\"/a/100%%/T\" %u");
}

// What a desktop does with the Exec line: key-file unescaping, then quoting rules.
TEST(ExecValue, ReservedCharactersStartTheRightFile) {
  // Each path holds a character that needs escaping inside quotes: a quote, a backtick, a dollar
  // sign or a backslash.
  for (std::string path :
       {"/a/\"q\"/T", "/a/`x`/T", "/a/$HOME/T", "/a/back\\slash/T", "/a/\\$`\"/T"}) {
    // A one-key file, so that GKeyFile applies its own unescaping when Exec is read back.
    std::string line = "[Desktop Entry]\nExec=" + handler_exec_value(path) + "\n";
    GKeyFile* file = g_key_file_new();
    ASSERT_TRUE(
        g_key_file_load_from_data(file, line.c_str(), line.size(), G_KEY_FILE_NONE, nullptr));
    char* exec = g_key_file_get_string(file, "Desktop Entry", "Exec", nullptr);
    ASSERT_TRUE(exec) << line;
    int argc = 0;
    char** argv = nullptr;
    // Shell-style splitting must give exactly two arguments, the first equal to the original path,
    // so the escaping survives both layers.
    ASSERT_TRUE(g_shell_parse_argv(exec, &argc, &argv, nullptr)) << exec;
    ASSERT_EQ(argc, 2);
    EXPECT_EQ(std::string(argv[0]), path) << line;
    EXPECT_STREQ(argv[1], "%u");
    g_strfreev(argv);
    g_free(exec);
    g_key_file_free(file);
  }
}

// set_key_in_text replaces the key's line within the named group only, and it drops any spaces
// around "=". When the key is missing, the line goes after the group's last entry and before any
// trailing blank lines, comments or later groups. A missing final line break is kept on
// replacement but added on append.
TEST(SetKeyInText, TouchesOnlyTheKeyLine) {
  struct Case {
    const char* text;
    const char* key;
    const char* result;
    const char* why;
  } cases[] = {
      {"[Desktop Entry]\nExec=old\nName=x\n", "Exec", "[Desktop Entry]\nExec=new\nName=x\n",
       "replaced in place"},
      {"[Desktop Entry]\nExec = old\n", "Exec", "[Desktop Entry]\nExec=new\n",
       "spaces around = belong to the old line"},
      {"[Desktop Entry]\nExec[de]=alt\nName=x\n\n# c\n[Other]\nExec=o\n", "Exec",
       "[Desktop Entry]\nExec[de]=alt\nName=x\nExec=new\n\n# c\n[Other]\nExec=o\n",
       "appended after the group's last entry; translations and other groups untouched"},
      {"# top\n[Desktop Entry]\n", "MimeType", "# top\n[Desktop Entry]\nMimeType=new\n",
       "a group without entries"},
      {"[Desktop Entry]\nExec=old", "Exec", "[Desktop Entry]\nExec=new", "no final line break"},
      {"[Desktop Entry]\nName=x", "Exec", "[Desktop Entry]\nName=x\nExec=new\n",
       "appended at the end"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(set_key_in_text(c.text, "Desktop Entry", c.key, "new"), c.result) << c.why;
}

// Seven fixed lines, with MimeType written without a trailing ";". MovedAppImageChangesOnlyExec
// expects that form to survive a later rewrite.
TEST(HandlerTemplate, SevenLines) {
  EXPECT_EQ(handler_template("Tavren", "\"/x/T.AppImage\" %u", kMime),
            "[Desktop Entry]\n"
            "Type=Application\n"
            "Name=Tavren\n"
            "Exec=\"/x/T.AppImage\" %u\n"
            "Terminal=false\n"
            "MimeType=x-scheme-handler/tavren-agent\n"
            "NoDisplay=true\n");
}

// Binary mode keeps bytes such as \r, so the comparisons are exact.
std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Parent directories are created first, so a file can be placed anywhere under root_.
void write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// A temporary XDG data and config home; xdg-mime reads the environment, so it is set too.
class Registration : public ::testing::Test {
 protected:
  // mkdtemp fills in the XXXXXX of the buffer, and root_ keeps a copy. env_.data_home and
  // env_.home repeat the values set in the environment, so the library and xdg-mime agree on the
  // locations.
  void SetUp() override {
    char tmpl[] = "/tmp/tavren-links-XXXXXX";
    root_ = mkdtemp(tmpl);
    setenv("HOME", root_.c_str(), 1);
    setenv("XDG_DATA_HOME", (root_ / "data").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (root_ / "config").c_str(), 1);
    env_.executable = "/opt/tavren/tavren-desktop";
    // A path under root_ that is never created; it only has to appear in Exec.
    env_.appimage = (root_ / "Apps/Tavren.AppImage").string();
    env_.data_home = (root_ / "data").string();
    env_.home = root_.string();
    env_.product_name = "Tavren";
    // Saved because only_programs replaces PATH.
    original_path_ = std::getenv("PATH");
  }
  void TearDown() override {
    // PATH is restored before root_ is removed, since PATH may point to root_/bin.
    setenv("PATH", original_path_.c_str(), 1);
    fs::remove_all(root_);
  }
  fs::path apps() const { return root_ / "data/applications"; }
  fs::path handler() const { return apps() / "tavren-desktop-handler.desktop"; }
  fs::path cache() const { return apps() / "mimeinfo.cache"; }
  fs::path defaults() const { return root_ / "config/mimeapps.list"; }
  // The Exec line expected for the current AppImage, quoted as handler_exec_value quotes a path
  // without reserved characters.
  std::string exec_line() const { return "Exec=\"" + *env_.appimage + "\" %u"; }

  // PATH with the system's programs, except that the two desktop programs are the given ones:
  // the real program (empty script), a script, or absent when not listed.
  void only_programs(const std::vector<std::pair<std::string, std::string>>& programs) {
    // These two names are never linked from the system directories, so they exist in bin only when
    // programs lists them.
    const std::set<std::string> desktop = {"update-desktop-database", "xdg-mime"};
    fs::path bin = root_ / "bin";
    fs::create_directories(bin);
    // An existing entry is skipped, so a name in both /usr/bin and /bin keeps the /usr/bin link.
    // symlink_status sees dangling links too.
    for (const char* dir : {"/usr/bin", "/bin"})
      for (const auto& entry : fs::directory_iterator(dir)) {
        const std::string name = entry.path().filename();
        if (!desktop.count(name) && !fs::exists(fs::symlink_status(bin / name)))
          fs::create_symlink(entry.path(), bin / name);
      }
    for (auto& [name, script] : programs) {
      // An empty script links the real program from /usr/bin; any other text becomes an executable
      // script.
      if (script.empty()) {
        fs::create_symlink("/usr/bin/" + name, bin / name);
      } else {
        write(bin / name, script);
        fs::permissions(bin / name, fs::perms::owner_all);
      }
    }
    // PATH becomes this one directory.
    setenv("PATH", bin.c_str(), 1);
  }

  fs::path root_;
  HandlerEnvironment env_;
  std::string original_path_;
};

// A first registration writes the template with the AppImage in Exec. The two programs then list
// the handler in mimeinfo.cache and make it the default in mimeapps.list.
TEST_F(Registration, NewFileIsTheTemplateAndTheDesktopKnowsIt) {
  ASSERT_TRUE(register_scheme(env_, "tavren-agent"));
  EXPECT_EQ(read(handler()), handler_template("Tavren", "\"" + *env_.appimage + "\" %u", kMime));
  EXPECT_NE(read(cache()).find("x-scheme-handler/tavren-agent=tavren-desktop-handler.desktop;"),
            std::string::npos);
  EXPECT_NE(read(defaults()).find("x-scheme-handler/tavren-agent=tavren-desktop-handler.desktop"),
            std::string::npos);
}

TEST_F(Registration, NameFallsBackToTheHandlerFileName) {
  // With an empty product name, Name takes the handler's file name.
  env_.product_name.clear();
  ASSERT_TRUE(register_scheme(env_, "tavren-agent"));
  EXPECT_NE(read(handler()).find("\nName=tavren-desktop-handler.desktop\n"), std::string::npos);
}

TEST_F(Registration, UnchangedFileIsNotRewrittenButBothProgramsRunAgain) {
  ASSERT_TRUE(register_scheme(env_, "tavren-agent"));
  const std::string before = read(handler());
  // An old timestamp shows any rewrite; the two outputs are removed to see them made again.
  struct timespec old[2] = {{1000000000, 0}, {1000000000, 0}};
  // Both the access and the modification time are set to 1000000000 seconds since the epoch.
  ASSERT_EQ(utimensat(AT_FDCWD, handler().c_str(), old, 0), 0);
  fs::remove(cache());
  fs::remove(defaults());

  ASSERT_TRUE(register_scheme(env_, "tavren-agent"));
  struct stat st {};
  ASSERT_EQ(stat(handler().c_str(), &st), 0);
  // The unchanged mtime shows the file was not written again; the recreated cache and defaults
  // show that both programs still ran.
  EXPECT_EQ(st.st_mtim.tv_sec, 1000000000);
  EXPECT_EQ(read(handler()), before);
  EXPECT_TRUE(fs::exists(cache()));
  EXPECT_TRUE(fs::exists(defaults()));
}

TEST_F(Registration, MovedAppImageChangesOnlyExec) {
  ASSERT_TRUE(register_scheme(env_, "tavren-agent"));
  std::string expected = read(handler());
  const std::string old_exec = exec_line();
  // Only the AppImage moves. The expected text is the first file with the old Exec line swapped
  // for the new one.
  env_.appimage = (root_ / "Elsewhere/Tavren-0.2.61.AppImage").string();
  ASSERT_TRUE(register_scheme(env_, "tavren-agent"));
  expected.replace(expected.find(old_exec), old_exec.size(), exec_line());
  EXPECT_EQ(read(handler()), expected);  // MimeType keeps its form without ";"
}

// In a hand-written file, Exec is replaced in place below its comment and MimeType gains the
// scheme at the front. The comments, blank lines, translated Name and the action group's own Exec
// stay as they were.
TEST_F(Registration, ExistingFileKeepsCommentsBlankLinesAndOtherKeys) {
  write(handler(),
        "# Written by hand\n"
        "[Desktop Entry]\n"
        "Type=Application\n"
        "Name=My Tavren\n"
        "Name[de]=Mein Tavren\n"
        "\n"
        "# launcher\n"
        "Exec=/old/path %u\n"
        "MimeType=image/png;\n"
        "Icon=tavren\n"
        "\n"
        "[Desktop Action New]\n"
        "Name=New\n"
        "Exec=/old/path --new\n");
  ASSERT_TRUE(register_scheme(env_, "tavren-agent"));
  EXPECT_EQ(read(handler()),
            "# Written by hand\n"
            "[Desktop Entry]\n"
            "Type=Application\n"
            "Name=My Tavren\n"
            "Name[de]=Mein Tavren\n"
            "\n"
            "# launcher\n" +
                exec_line() +
                "\n"
                "MimeType=x-scheme-handler/tavren-agent;image/png;\n"
                "Icon=tavren\n"
                "\n"
                "[Desktop Action New]\n"
                "Name=New\n"
                "Exec=/old/path --new\n");
}

// Text that does not parse is replaced by the template. A file without a Desktop Entry group is
// left byte for byte, and registration still succeeds.
TEST_F(Registration, UnparsableFileIsReplacedAndForeignFileLeftAlone) {
  write(handler(), "this is not a key file\n");
  ASSERT_TRUE(register_scheme(env_, "tavren-agent"));
  EXPECT_EQ(read(handler()), handler_template("Tavren", "\"" + *env_.appimage + "\" %u", kMime));

  const std::string foreign = "[Something Else]\nA=b\n";
  write(handler(), foreign);
  ASSERT_TRUE(register_scheme(env_, "tavren-agent"));
  EXPECT_EQ(read(handler()), foreign);
}

// A failing program gives "OS command `name` failed: " followed by the script's exit status. A
// missing update-desktop-database is tolerated, but a missing xdg-mime fails registration.
TEST_F(Registration, ProgramFailures) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> programs;
    std::optional<std::string> error;  // nullopt: registration succeeds
    const char* why;
  } cases[] = {
      {{{"xdg-mime", ""}}, std::nullopt, "no update-desktop-database: a warning only"},
      {{{"update-desktop-database", "#!/bin/sh\nexit 2\n"}, {"xdg-mime", ""}},
       "OS command `update-desktop-database` failed: 2",
       "database refresh fails"},
      {{{"update-desktop-database", ""}, {"xdg-mime", "#!/bin/sh\nexit 3\n"}},
       "OS command `xdg-mime` failed: 3",
       "default handler fails"},
  };
  for (const Case& c : cases) {
    // bin is rebuilt for each case, so no program from an earlier case remains.
    fs::remove_all(root_ / "bin");
    only_programs(c.programs);
    auto done = register_scheme(env_, "tavren-agent");
    if (c.error) {
      ASSERT_FALSE(done) << c.why;
      EXPECT_EQ(done.error(), *c.error) << c.why;
    } else {
      // gtest builds the message only when the expectation fails, so done.error() is read only
      // when done holds an error.
      EXPECT_TRUE(done) << c.why << ": " << done.error();
    }
    EXPECT_TRUE(fs::exists(handler())) << c.why;  // the file is written before the programs run
  }
  fs::remove_all(root_ / "bin");
  only_programs({{"update-desktop-database", ""}});
  auto missing = register_scheme(env_, "tavren-agent");
  ASSERT_FALSE(missing);  // xdg-mime that cannot start is an error
  EXPECT_NE(missing.error().find("xdg-mime"), std::string::npos) << missing.error();
}

TEST_F(Registration, UnwritableDirectoryIsAnError) {
  // A regular file at root_/data makes creating data/applications fail, and the error names the
  // path it could not create.
  write(root_ / "data", "a file where the data directory should be\n");
  auto done = register_scheme(env_, "tavren-agent");
  ASSERT_FALSE(done);
  EXPECT_TRUE(done.error().starts_with("could not create ")) << done.error();
}

}  // namespace
}  // namespace tavren::links
