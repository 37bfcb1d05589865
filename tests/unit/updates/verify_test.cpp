// minisign verification against signatures made by the minisign CLI for this run.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "support.h"
#include "updates/updater/updater.h"

namespace upd = tavren::updates;
using namespace updater_test;
using K = upd::DownloadErrorKind;

namespace {

// Both key pairs and the package are made once for the whole suite with the minisign CLI and
// shared by every test. The package starts with the ELF magic bytes followed by 100000 patterned
// bytes. Tests that rewrite the package file must put it back, since signature() signs whatever is
// on disk.
class UpdaterVerify : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir = new TempDir;
    key = new SigningKey(make_key(dir->path(), "release"));
    other = new SigningKey(make_key(dir->path(), "other"));
    package =
        "\x7f"
        "ELF";
    for (int i = 0; i < 100000; ++i) package += char(i * 7 % 251);
    write_file(dir->path() / "package", package);
  }
  static void TearDownTestSuite() {
    // The keys are deleted before the folder, so the folder's removal, which also deletes the key
    // files, comes last.
    delete key;
    delete other;
    delete dir;
  }

  // base64 of the signature file for the package, made by the CLI.
  static std::string signature(std::string_view comment, bool legacy = false,
                               const SigningKey* with = nullptr) {
    // The signature is made from the package file as it is on disk now, and the whole signature
    // file is returned as base64 text, the form verify expects.
    return base64(sign(with ? *with : *key, dir->path() / "package", comment, legacy));
  }
  static std::expected<void, upd::DownloadError> check(const std::string& bytes,
                                                       const std::string& sig,
                                                       std::string_view announced = "1.4.0",
                                                       bool require_signed_version = false) {
    // The public key is passed as base64 of the whole public key file; AlgorithmAndKeyId shows
    // that the raw file is refused.
    return upd::verify({reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()},
                       key->pubkey_base64(), sig, announced, require_signed_version);
  }

  // The same check on the bytes as a file, read back the way a staged package is.
  static std::expected<void, upd::DownloadError> check_file(const std::string& bytes,
                                                            const std::string& sig,
                                                            std::string_view announced = "1.4.0") {
    // The bytes go through a real file and descriptor, so verify_file reads them back from disk
    // rather than from memory.
    write_file(dir->path() / "staged", bytes);
    const int fd = ::open((dir->path() / "staged").c_str(), O_RDONLY | O_CLOEXEC);
    auto r = upd::verify_file(fd, bytes.size(), key->pubkey_base64(), sig, announced, false);
    ::close(fd);
    return r;
  }

  static inline TempDir* dir = nullptr;
  static inline SigningKey* key = nullptr;
  static inline SigningKey* other = nullptr;
  static inline std::string package;
};

// Trusted comments are split at TAB, and only a field that starts exactly with "version:" counts.
// When both sides parse as versions they compare as versions, so a leading v is fine but build
// metadata must match; otherwise they must match byte for byte. A second version field does not
// rescue a mismatching first one. A missing version passes unless `require` is set, and then it
// gives UnsignedVersion.
TEST_F(UpdaterVerify, SignedVersionRule) {
  struct Case {
    const char* comment;
    const char* announced;
    bool require;
    std::optional<K> error;
  } cases[] = {
      {"timestamp:1\tfile:package\tversion:1.4.0", "1.4.0", false, {}},
      {"version:1.4.0\thashed", "1.4.0", true, {}},
      {"timestamp:1\tversion:v1.4.0", "1.4.0", false, {}},
      {"timestamp:1\tversion:1.4.1", "1.4.0", false, K::SignedVersionMismatch},
      {"timestamp:1\tversion:1.4.0+2", "1.4.0", false, K::SignedVersionMismatch},
      {"timestamp:1\tversion:1.4.0+2", "1.4.0+2", false, {}},
      {"timestamp:1\tversion:latest", "1.4.0", false, K::SignedVersionMismatch},
      {"timestamp:1\tversion:nightly", "nightly", false, {}},  // not semver: byte for byte
      {"timestamp:1\tversion:1.4.1\tversion:1.4.0", "1.4.0", false, K::SignedVersionMismatch},
      {"timestamp:1\tfile:package", "1.4.0", false, {}},
      {"timestamp:1\tfile:package", "1.4.0", true, K::UnsignedVersion},
      {"timestamp:1\txversion:1.4.0", "1.4.0", true, K::UnsignedVersion},
      {"timestamp:1 version:1.4.0", "1.4.0", true, K::UnsignedVersion},  // fields split at TAB
  };
  for (const Case& c : cases) {
    const auto r = check(package, signature(c.comment), c.announced, c.require);
    if (!c.error) {
      EXPECT_TRUE(r) << c.comment << ": " << r.error().detail;
    } else {
      ASSERT_FALSE(r) << c.comment;
      EXPECT_EQ(r.error().kind, *c.error) << c.comment << ": " << r.error().detail;
    }
  }
}

TEST_F(UpdaterVerify, PackageAndSignatureMustMatch) {
  // Both signing modes are made for the same trusted comment, so each failure case can be checked
  // against both.
  const std::string prehashed = signature("timestamp:1\tversion:1.4.0");
  const std::string legacy = signature("timestamp:1\tversion:1.4.0", true);
  std::string changed = package;
  changed[changed.size() / 2] ^= 1;

  // The edited trusted comment keeps its form but not its signature.
  std::string file = sign(*key, dir->path() / "package", "timestamp:1\tversion:1.4.0");
  const size_t at = file.find("version:1.4.0");
  ASSERT_NE(at, std::string::npos);
  std::string edited = file;
  // 13 is the length of "version:1.4.0", and the new text has the same length, so the file keeps
  // its shape. The signature over the trusted comment then no longer matches it.
  edited.replace(at, 13, "version:1.4.9");

  struct Case {
    std::string bytes, signature;
    std::string announced;
    std::optional<K> error;
    const char* why;
  } cases[] = {
      {package, prehashed, "1.4.0", {}, "prehashed"},
      {package, legacy, "1.4.0", {}, "legacy"},
      {changed, prehashed, "1.4.0", K::BadSignature, "one byte changed, prehashed"},
      {changed, legacy, "1.4.0", K::BadSignature, "one byte changed, legacy"},
      {package + "x", prehashed, "1.4.0", K::BadSignature, "one byte more"},
      {package, signature("timestamp:1\tversion:1.4.0", false, other), "1.4.0", K::BadSignature,
       "another key"},
      {package, base64(edited), "1.4.9", K::BadSignature, "edited trusted comment"},
      {package, file, "1.4.0", K::BadBase64OrText, "the raw file instead of its base64"},
      {package, prehashed + "\n", "1.4.0", K::BadBase64OrText, "trailing white space"},
      {package, prehashed.substr(0, prehashed.size() - 1), "1.4.0", K::BadBase64OrText,
       "padding missing"},
      {package, base64("\xff\xfe not text"), "1.4.0", K::BadBase64OrText, "not UTF-8"},
      {package, base64("untrusted comment: x\nnot a signature\n"), "1.4.0", K::BadSignature,
       "malformed file"},
      {package, "", "1.4.0", K::BadSignature, "empty"},
  };
  for (const Case& c : cases) {
    // Every case must give the same result in memory and from a file.
    for (const bool from_file : {false, true}) {
      SCOPED_TRACE(from_file ? "from a file" : "in memory");
      const auto r = from_file ? check_file(c.bytes, c.signature, c.announced)
                               : check(c.bytes, c.signature, c.announced);
      if (!c.error) {
        EXPECT_TRUE(r) << c.why << ": " << r.error().detail;
      } else {
        ASSERT_FALSE(r) << c.why;
        EXPECT_EQ(r.error().kind, *c.error) << c.why << ": " << r.error().detail;
      }
    }
  }
}

// A file read back in several pieces: a change in the last piece is caught, for both algorithms;
// the empty file is a package like any other.
TEST_F(UpdaterVerify, FileReadInPieces) {
  std::string large;
  // 5 << 19 is 2,621,440 bytes, 2.5 MiB, enough to be read back in several pieces. Only the last
  // byte of the changed copy differs.
  for (int i = 0; i < (5 << 19); ++i) large += char(i * 13 % 251);  // 2.5 MiB
  std::string changed = large;
  changed.back() ^= 1;
  for (const std::string& content : {large, std::string()}) {
    write_file(dir->path() / "package", content);
    const std::string prehashed = signature("timestamp:1\tversion:1.4.0");
    const std::string legacy = signature("timestamp:1\tversion:1.4.0", true);
    for (const auto& sig : {prehashed, legacy}) {
      EXPECT_TRUE(check_file(content, sig)) << content.size();
      if (!content.empty()) {
        const auto r = check_file(changed, sig);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind, K::BadSignature);
      }
    }
  }
  // The suite's package is written back, because later tests sign the file on disk.
  write_file(dir->path() / "package", package);
}

TEST_F(UpdaterVerify, AlgorithmAndKeyId) {
  const std::string file = sign(*key, dir->path() / "package", "timestamp:1\tversion:1.4.0");
  // Rewrite the algorithm of the signature line: "ED" becomes "EE", which does not exist.
  const size_t line = file.find('\n') + 1, end = file.find('\n', line);
  std::string sig_line = unbase64(file.substr(line, end - line));
  ASSERT_EQ(sig_line.substr(0, 2), "ED");
  sig_line[1] = 'E';
  std::string unknown = file;
  unknown.replace(line, end - line, base64(sig_line));
  const auto r = check(package, base64(unknown));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, K::BadSignature);
  EXPECT_NE(r.error().detail.find("algorithm"), std::string::npos) << r.error().detail;

  // The configured key must be base64 text, too.
  const std::string sig = base64(file);
  // The raw public key file is not base64 text, so it is refused before any signature check. A
  // valid key of another pair fails as BadSignature, with a detail that names another key.
  const auto raw_key =
      upd::verify({reinterpret_cast<const uint8_t*>(package.data()), package.size()},
                  read_file(key->public_file), sig, "1.4.0", false);
  ASSERT_FALSE(raw_key);
  EXPECT_EQ(raw_key.error().kind, K::BadBase64OrText);
  const auto other_key =
      upd::verify({reinterpret_cast<const uint8_t*>(package.data()), package.size()},
                  other->pubkey_base64(), sig, "1.4.0", false);
  ASSERT_FALSE(other_key);
  EXPECT_EQ(other_key.error().kind, K::BadSignature);
  EXPECT_NE(other_key.error().detail.find("another key"), std::string::npos);
}

}  // namespace
