// packaging/set-package-kind on copies of a built executable, read back by the program itself.
#include <gtest/gtest.h>

#include "support.h"

using namespace updater_test;

namespace {

// Both paths come from compile-time macros; the script is run through the shell with a file and a
// marker argument, and the probe prints the kind it reads from its own bytes.
const std::string script = SET_PACKAGE_KIND;
const std::string probe = PACKAGE_KIND_PROBE;

// Every case patches the same copy again, so an already patched marker must be patchable too. The
// last case is DEB again, so the final file should differ from the unpatched one in exactly the
// three marker bytes.
TEST(SetPackageKind, PatchedExecutableReportsItsKind) {
  TempDir dir;
  const auto copy = dir / "probe";
  std::filesystem::copy_file(probe, copy);
  EXPECT_EQ(run(quote(copy.string())).output, "unknown\n");
  const std::string before = read_file(copy);
  struct Case {
    const char* marker;
    const char* kind;
  } cases[] = {{"DEB", "deb"}, {"RPM", "rpm"}, {"APP", "appimage"}, {"DEB", "deb"}};
  for (const Case& c : cases) {
    // The marker argument is passed unquoted, which holds only because every marker here is three
    // plain letters.
    const auto patched = run(quote(script) + " " + quote(copy.string()) + " " + c.marker);
    ASSERT_EQ(patched.status, 0) << patched.output;
    EXPECT_EQ(run(quote(copy.string())).output, std::string(c.kind) + "\n") << c.marker;
  }
  // Three bytes changed, nothing else.
  const std::string after = read_file(copy);
  ASSERT_EQ(after.size(), before.size());
  size_t differing = 0;
  // Each comparison adds 1 when the bytes differ and 0 when they match, so this counts the changed
  // positions.
  for (size_t i = 0; i < after.size(); ++i) differing += after[i] != before[i];
  EXPECT_EQ(differing, 3u);  // "---" became "DEB"
}

TEST(SetPackageKind, RefusesWithoutExactlyOneMarker) {
  TempDir dir;
  // The marker is built from two pieces, so the full marker text never appears as one literal in
  // this source.
  const std::string marker = std::string("TAVREN-DESKTOP-") + "PKG-KIND:---";
  struct Case {
    std::string content;
    const char* why;
  } cases[] = {
      {"no marker here", "absent"},
      {"a" + marker + std::string(1, '\0') + "b" + marker + std::string(1, '\0'), "twice"},
  };
  // The same file is rewritten for each case. A failure must give a nonzero status and the
  // "exactly once" message, and must leave the file byte for byte as it was.
  for (const Case& c : cases) {
    const auto file = dir / "file";
    write_file(file, c.content);
    const auto result = run(quote(script) + " " + quote(file.string()) + " DEB");
    EXPECT_NE(result.status, 0) << c.why;
    EXPECT_NE(result.output.find("exactly once"), std::string::npos) << result.output;
    EXPECT_EQ(read_file(file), c.content) << c.why;
  }
  // An unknown kind is checked against the unpatched probe; only the nonzero status and a "usage"
  // message are required here.
  const auto bad_kind = run(quote(script) + " " + quote(probe) + " XYZ");
  EXPECT_NE(bad_kind.status, 0);
  EXPECT_NE(bad_kind.output.find("usage"), std::string::npos);
}

}  // namespace
