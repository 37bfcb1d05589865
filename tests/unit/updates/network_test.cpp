// The check and the download against a real HTTPS server on 127.0.0.1 whose certificate comes
// from a CA made for this run and trusted through SSL_CERT_FILE.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <stdexcept>

#include "support.h"
#include "updates/updater/transfer.h"
#include "updates/updater/updater.h"

namespace upd = tavren::updates;
using namespace updater_test;
using std::chrono::milliseconds;

namespace {

// Suite-wide state: two CAs, a signing key, the package bytes, their signature and the server that
// serves them. It lives behind a raw pointer from SetUpTestSuite to TearDownTestSuite.
struct World {
  TempDir dir;
  TestCa ca = make_test_ca(dir.path(), "main");
  // Made but never trusted by default; TlsIsAlwaysVerified trusts it in place of `ca` to show that
  // the server's certificate is refused.
  TestCa other_ca = make_test_ca(dir.path(), "other");
  SigningKey key = make_key(dir.path(), "release");
  std::string package;
  std::string signature;  // base64
  std::unique_ptr<UpdateServer> server;
};
// Null outside the suites. context() and offer_for() dereference it, so they may only run inside
// UpdaterCheck or UpdaterDownload tests.
World* world = nullptr;

// Made once per test suite that needs the server, so the pure tests run without it.
class NetworkTest : public ::testing::Test {
 public:
  static void SetUpTestSuite() {
    world = new World;
    // Set before any request, and SSL_CERT_DIR removed, so that the certificate store trusts this
    // run's CA; CertificateDirectoryFromSslCertDir swaps the two and restores them.
    setenv("SSL_CERT_FILE", world->ca.ca_cert.c_str(), 1);
    unsetenv("SSL_CERT_DIR");
    world->server = std::make_unique<UpdateServer>(world->ca, world->dir.path());
    // The package is 19 leading bytes plus 5000 letters, 5019 bytes in all, which is more than the
    // 4096-byte limit used in BodyAndSpeedLimits.
    world->package =
        "\x7f"
        "ELF package bytes ";
    for (int i = 0; i < 5000; ++i) world->package += char('a' + i % 26);
    write_file(world->dir / "package.AppImage", world->package);
    // The signature covers package.AppImage with a comment naming a timestamp, the file and
    // version 1.4.0; offers carry it unchanged.
    world->signature = base64(sign(world->key, world->dir / "package.AppImage",
                                   "timestamp:1700000000\tfile:package.AppImage\tversion:1.4.0"));
    // One byte longer than the package, so its bytes no longer match the signature and the
    // download fails as BadSignature.
    write_file(world->dir / "tampered", world->package + "!");

    const std::string base = world->server->base();
    // A manifest for the given version whose linux-x86_64 entry points at the signed package; only
    // the notes vary, which lets the size-limit routes grow the body.
    const auto manifest = [&](std::string version, std::string notes = "Faster start") {
      return nlohmann::json{
          {"version", version},
          {"notes", notes},
          {"pub_date", "2026-12-01T10:00:00Z"},
          {"platforms",
           {{"linux-x86_64",
             {{"url", base + "/releases/package.AppImage"}, {"signature", world->signature}}}}}}
          .dump();
    };
    // Each path maps to an answer: a status, plus optionally a body or file, extra headers,
    // chunked sending, a declared length, delays or a trickle rate, as used by the tests below.
    nlohmann::json routes = {
        {"/valid.json", {{"status", 200}, {"body", manifest("v1.4.0")}}},
        {"/same.json", {{"status", 200}, {"body", manifest("0.2.60")}}},
        {"/invalid.json", {{"status", 200}, {"body", R"({"version":"1.4"})"}}},
        {"/no-platform.json",
         {{"status", 200},
          {"body", R"({"version":"1.4.0","platforms":{"darwin-aarch64":{"url":"https://h.example/",
                      "signature":"s"}}})"}}},
        {"/bad.json", {{"status", 200}, {"body", "<html>not json</html>"}}},
        // Valid manifests around the size limit: notes of a whole limit's length are over it.
        {"/near-limit.json",
         {{"status", 200},
          {"body", manifest("1.4.0", std::string(upd::kMaxManifestBytes - 4096, 'n'))}}},
        {"/over-limit.json",
         {{"status", 200},
          {"chunked", true},
          {"body", manifest("1.4.0", std::string(upd::kMaxManifestBytes, 'n'))}}},
        {"/declared-over-limit.json",
         {{"status", 200},
          {"declared_length", upd::kMaxManifestBytes + 1},
          {"body", manifest("1.4.0")}}},
        {"/empty.json", {{"status", 204}}},
        {"/missing.json", {{"status", 404}, {"body", "gone"}}},
        {"/error.json", {{"status", 500}, {"body", "oops"}}},
        {"/moved.json",
         {{"status", 302}, {"headers", {{"Location", "/valid.json"}}}, {"body", ""}}},
        {"/slow.json", {{"status", 200}, {"delay", 3}, {"body", manifest("1.4.0")}}},
        {"/slow-body.json", {{"status", 200}, {"body_delay", 3}, {"body", manifest("1.4.0")}}},
        {"/releases/package.AppImage",
         {{"status", 200}, {"file", (world->dir / "package.AppImage").string()}}},
        {"/releases/chunked.AppImage",
         {{"status", 200},
          {"chunked", true},
          {"file", (world->dir / "package.AppImage").string()}}},
        {"/releases/tampered.AppImage",
         {{"status", 200}, {"file", (world->dir / "tampered").string()}}},
        {"/releases/slow.AppImage",
         {{"status", 200},
          {"body_delay", 3},
          {"file", (world->dir / "package.AppImage").string()}}},
        {"/releases/missing.AppImage", {{"status", 404}, {"body", "gone"}}},
        // Announces far more than any package; sends little.
        {"/releases/huge.AppImage",
         {{"status", 200},
          {"declared_length", uint64_t(1) << 40},
          {"file", (world->dir / "package.AppImage").string()}}},
        {"/releases/trickle.AppImage",
         {{"status", 200}, {"trickle", 1.0}, {"body", std::string(200, 'x')}}},
        {"/releases/broken.AppImage", {{"status", 500}, {"body", "oops"}}},
    };
    world->server->set_routes(routes);
  }
  // Deleting World shuts down its server and its temporary folder with it.
  static void TearDownTestSuite() {
    delete world;
    world = nullptr;
  }
};
class UpdaterCheck : public NetworkTest {};
class UpdaterDownload : public NetworkTest {};

// Paths starting with "/" are taken as paths on the test server; anything else is a whole URL.
// Each context trusts the release key, runs version 0.2.60 and names an install path the check
// reports but never writes.
upd::Context context(std::vector<std::string> paths,
                     upd::PackageKind kind = upd::PackageKind::AppImage) {
  upd::Context c;
  for (const std::string& path : paths) {
    const std::string text = path.starts_with("/") ? world->server->base() + path : path;
    c.settings.endpoints.push_back(*tavren::url::Url::parse(text));
  }
  c.settings.pubkey = world->key.pubkey_base64();
  c.current_version = *tavren::config::SemVer::parse("0.2.60");
  c.package_kind = kind;
  c.install_path = "/opt/Tavren.AppImage";
  return c;
}

// The port of a socket that was just closed: nothing listens there.
std::string closed_port() { return "https://127.0.0.1:9/updater.json"; }

TEST_F(UpdaterCheck, StatusesAndEndpointOrder) {
  using K = upd::CheckErrorKind;
  struct Case {
    std::vector<std::string> endpoints;
    std::optional<K> error;  // nullopt: success
    bool offer;
    const char* why;
  } cases[] = {
      {{"/valid.json"}, {}, true, "a newer release"},
      {{"/empty.json", "/valid.json"}, {}, false, "204 ends the check with no update"},
      {{"/same.json"}, {}, false, "the running version"},
      {{"/missing.json"}, K::NoValidManifest, false, "404 only"},
      {{"/error.json", "/valid.json"}, {}, true, "500 goes on to the next endpoint"},
      {{"/missing.json", "/error.json"}, K::NoValidManifest, false, "statuses are not errors"},
      {{"/bad.json", "/valid.json"}, K::BadJson, false, "bad JSON fails at once"},
      {{"/invalid.json", "/valid.json"}, {}, true, "an invalid manifest is forgotten"},
      {{"/valid.json", "/invalid.json"}, {}, true, "the first valid manifest stops the loop"},
      {{"/invalid.json"}, K::InvalidManifest, false, "the last manifest was invalid"},
      {{"/invalid.json", "/missing.json"}, K::InvalidManifest, false, "remembered past a 404"},
      {{closed_port()}, K::Transfer, false, "no connection"},
      {{closed_port(), "/valid.json"}, {}, true, "a transfer failure is forgotten"},
      {{closed_port(), "/missing.json"}, K::Transfer, false, "a transfer failure is remembered"},
      {{"/moved.json"}, K::NoValidManifest, false, "redirects are not followed"},
      {{"/no-platform.json"}, K::NoPlatformEntry, false, "no target key matches"},
      {{"/near-limit.json"}, {}, true, "a manifest just under the size limit"},
      {{"/over-limit.json", "/valid.json"}, K::Transfer, false, "over the limit fails at once"},
      {{"/declared-over-limit.json", "/valid.json"},
       K::Transfer,
       false,
       "a declared length over the limit fails before the body"},
      {{}, K::NoEndpoints, false, "no endpoints"},
  };
  // Each case runs with a 10 s limit. An expected error is matched by kind; on success, only
  // whether an offer came back is compared.
  for (const Case& c : cases) {
    const auto result = upd::check(context(c.endpoints), milliseconds(10000));
    if (c.error) {
      ASSERT_FALSE(result) << c.why;
      EXPECT_EQ(result.error().kind, *c.error) << c.why << ": " << result.error().detail;
    } else {
      ASSERT_TRUE(result) << c.why << ": " << result.error().detail;
      EXPECT_EQ(result->has_value(), c.offer) << c.why;
    }
  }
}

// With no time limit, the offer's timeout stays empty; require_signed_version is only checked to
// be carried into offer.request.
TEST_F(UpdaterCheck, OfferCarriesEveryField) {
  auto c = context({"/valid.json"});
  c.settings.require_signed_version = true;
  const auto result = upd::check(c, std::nullopt);
  ASSERT_TRUE(result && *result) << (result ? "no offer" : result.error().detail);
  const upd::UpdateOffer& offer = **result;
  EXPECT_EQ(offer.version, "1.4.0");  // the leading "v" is gone
  EXPECT_EQ(offer.current_version, "0.2.60");
  EXPECT_EQ(offer.notes, "Faster start");
  EXPECT_EQ(offer.pub_date, "2026-12-01T10:00:00Z");
  EXPECT_EQ(offer.download_url.href(), world->server->base() + "/releases/package.AppImage");
  EXPECT_EQ(offer.signature, world->signature);
  EXPECT_EQ(offer.target, "linux-x86_64");
  EXPECT_EQ(offer.raw_manifest["version"], "v1.4.0");
  EXPECT_FALSE(offer.timeout);
  EXPECT_EQ(offer.install_path, "/opt/Tavren.AppImage");
  EXPECT_EQ(offer.package_kind, upd::PackageKind::AppImage);
  EXPECT_TRUE(offer.request.require_signed_version);
  EXPECT_EQ(offer.request.pubkey, c.settings.pubkey);
  EXPECT_TRUE(offer.request.headers.empty());
  EXPECT_FALSE(offer.request.proxy);
}

// Without an install path the check fails before any connection, shown by the server's request
// count not changing.
TEST_F(UpdaterCheck, ExecutableUnknownBeforeAnyRequest) {
  auto c = context({"/valid.json"});
  c.install_path.reset();
  const size_t before = world->server->requests().size();
  const auto result = upd::check(c, std::nullopt);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, upd::CheckErrorKind::ExecutableUnknown);
  EXPECT_EQ(world->server->requests().size(), before);
}

TEST_F(UpdaterCheck, RequestAsTheServerSawIt) {
  // The placeholders become path parts: linux, x86_64, deb and the version. The "+" of 0.2.60+7 is
  // percent-encoded as %2B in the query, while the User-Agent keeps it as is.
  auto c = context({"/{{target}}/{{arch}}/{{bundle_type}}?v={{current_version}}"},
                   upd::PackageKind::Deb);
  c.current_version = *tavren::config::SemVer::parse("0.2.60+7");
  // A proxy in the environment is not used.
  setenv("https_proxy", "http://127.0.0.1:9", 1);
  // Both spellings point at a port nothing answers on; the server still recording the request
  // shows that neither was used.
  setenv("HTTPS_PROXY", "http://127.0.0.1:9", 1);
  const auto result = upd::check(c, milliseconds(10000));
  unsetenv("https_proxy");
  unsetenv("HTTPS_PROXY");
  // No route matches the expanded path, so the check fails; only the request the server recorded
  // is examined.
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, upd::CheckErrorKind::NoValidManifest) << result.error().detail;
  const auto seen = world->server->requests().back();
  EXPECT_EQ(seen["method"], "GET");
  EXPECT_EQ(seen["path"], "/linux/x86_64/deb?v=0.2.60%2B7");
  EXPECT_EQ(seen["headers"]["User-Agent"], "tavren-updater/0.2.60+7");
  EXPECT_EQ(seen["headers"]["Accept"], "application/json");
}

TEST_F(UpdaterCheck, TimeLimitCoversTheWholeExchange) {
  using K = upd::CheckErrorKind;
  // No answer in time: remembered, the next endpoint serves.
  auto result = upd::check(context({"/slow.json", "/valid.json"}), milliseconds(1000));
  ASSERT_TRUE(result && *result);
  // /slow.json waits 3 s before answering, past the 1 s limit, so alone it fails as Transfer.
  result = upd::check(context({"/slow.json"}), milliseconds(1000));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, K::Transfer);
  // Status arrived, body too late: the body could not be read, the check ends.
  result = upd::check(context({"/slow-body.json", "/valid.json"}), milliseconds(1000));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, K::Transfer);
}

TEST_F(UpdaterCheck, TlsIsAlwaysVerified) {
  // No setting turns verification off: the document's dangerous-* keys are not even kept.
  auto c = context({"/valid.json"});

  setenv("SSL_CERT_FILE", world->other_ca.ca_cert.c_str(), 1);  // not our server's CA
  auto result = upd::check(c, milliseconds(10000));
  // The trusted CA is restored before any ASSERT, so a failure here does not leave later tests
  // with the wrong CA.
  setenv("SSL_CERT_FILE", world->ca.ca_cert.c_str(), 1);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, upd::CheckErrorKind::Transfer) << result.error().detail;

  // The certificate names 127.0.0.1 only.
  auto by_name =
      context({"https://localhost:" + std::to_string(world->server->port()) + "/valid.json"});
  result = upd::check(by_name, milliseconds(10000));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, upd::CheckErrorKind::Transfer);
  EXPECT_NE(result.error().detail.find("host name 'localhost'"), std::string::npos)
      << result.error().detail;

  // Plain http is never used for the check.
  auto plain =
      context({"http://127.0.0.1:" + std::to_string(world->server->port()) + "/valid.json"});
  result = upd::check(plain, milliseconds(10000));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, upd::CheckErrorKind::Transfer);
}

// openssl rehash adds the hash-named links that directory lookup needs. Without it, SSL_CERT_DIR
// would find no CA and the check would fail.
TEST_F(UpdaterCheck, CertificateDirectoryFromSslCertDir) {
  const auto hashed = world->dir / "certs";
  std::filesystem::create_directory(hashed);
  std::filesystem::copy_file(world->ca.ca_cert, hashed / "test-ca.pem",
                             std::filesystem::copy_options::overwrite_existing);
  ASSERT_EQ(run("openssl rehash " + quote(hashed.string())).status, 0);
  unsetenv("SSL_CERT_FILE");
  setenv("SSL_CERT_DIR", hashed.c_str(), 1);
  const auto result = upd::check(context({"/valid.json"}), milliseconds(10000));
  unsetenv("SSL_CERT_DIR");
  setenv("SSL_CERT_FILE", world->ca.ca_cert.c_str(), 1);
  ASSERT_TRUE(result) << result.error().detail;
  EXPECT_TRUE(result->has_value());
}

// Runs a real check, so the offer carries the real signature and key, then aims it at `path`. The
// signature still covers package.AppImage, so another file's bytes fail verification.
upd::UpdateOffer offer_for(const std::string& path) {
  auto result = upd::check(context({"/valid.json"}), std::nullopt);
  // Fail the test cleanly rather than read an offer that is not there.
  if (!result || !*result) throw std::runtime_error("the check found no offer for " + path);
  upd::UpdateOffer offer = **result;
  offer.download_url = *tavren::url::Url::parse(world->server->base() + path);
  offer.timeout = milliseconds(10000);
  // The package is staged beside the install path, so that must be a folder of this test's.
  std::filesystem::create_directories(world->dir / "app");
  // Staged files land in app/, which staged_files() lists to show what stayed.
  offer.install_path = world->dir / "app" / "Tavren.AppImage";
  return offer;
}

std::string text(const upd::StagedPackage& staged) { return read_file(staged.file()); }

// What the install folder holds besides nothing.
std::vector<std::string> staged_files() {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(world->dir / "app"))
    names.push_back(entry.path().filename().string());
  return names;
}

TEST_F(UpdaterDownload, VerifiedBytes) {
  // The same bytes come out whether the body has a declared length or arrives chunked.
  for (const char* path : {"/releases/package.AppImage", "/releases/chunked.AppImage"}) {
    auto staged = upd::download_and_verify(offer_for(path));
    ASSERT_TRUE(staged) << path << ": " << staged.error().detail;
    EXPECT_EQ(text(*staged), world->package) << path;
    EXPECT_EQ(staged->size(), world->package.size());
    // Written straight into an owner-only file beside the install path, and nowhere else.
    EXPECT_EQ(staged->file().parent_path(), world->dir / "app");
    EXPECT_TRUE(staged->file().filename().string().starts_with(".Tavren.AppImage.update-"))
        << staged->file();
    EXPECT_EQ(std::filesystem::status(staged->file()).permissions(),
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    EXPECT_EQ(staged_files().size(), 1u);
    // Not installed: it goes when the package does.
    *staged = upd::StagedPackage();
    EXPECT_EQ(staged_files(), std::vector<std::string>{}) << path;
  }
  // The last request is the chunked download; its headers differ from the check's only in Accept.
  const auto seen = world->server->requests().back();
  EXPECT_EQ(seen["headers"]["Accept"], "application/octet-stream");
  EXPECT_EQ(seen["headers"]["User-Agent"], "tavren-updater/0.2.60");
}

// A system package goes to a work directory in the first temporary location that takes it; a
// folder that cannot take the file fails the download as Staging, leaving nothing.
TEST_F(UpdaterDownload, StagedWhereItsWayInstallsFrom) {
  const auto tmp = world->dir / "tmp";
  std::filesystem::create_directories(tmp);
  // TMPDIR is saved so the end of the test can restore it or unset it as it was.
  const char* old_tmpdir = std::getenv("TMPDIR");
  const std::string saved = old_tmpdir ? old_tmpdir : "";
  setenv("TMPDIR", tmp.c_str(), 1);
  auto offer = offer_for("/releases/package.AppImage");
  offer.package_kind = upd::PackageKind::Deb;
  {
    auto staged = upd::download_and_verify(offer);
    ASSERT_TRUE(staged) << staged.error().detail;
    ASSERT_TRUE(staged->work_dir());
    EXPECT_EQ(staged->work_dir()->parent_path(), tmp);
    EXPECT_TRUE(staged->work_dir()->filename().string().starts_with("tavren-update-deb-"));
    EXPECT_EQ(staged->file(), *staged->work_dir() / "package.deb");
    EXPECT_EQ(text(*staged), world->package);
  }
  EXPECT_TRUE(std::filesystem::is_empty(tmp));
  // A fresh offer is an AppImage again, so the file is staged beside the install path, whose
  // folder does not exist.
  offer = offer_for("/releases/package.AppImage");
  offer.install_path = world->dir / "no such folder" / "Tavren.AppImage";
  const auto refused = upd::download_and_verify(offer);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, upd::DownloadErrorKind::Staging) << refused.error().detail;
  if (old_tmpdir)
    setenv("TMPDIR", saved.c_str(), 1);
  else
    unsetenv("TMPDIR");
}

// 404 and 500 fail as DownloadStatus, tampered bytes as BadSignature, a body 3 s late under a 1 s
// limit as Transfer, and a declared 2^40 bytes as Transfer against the 536870912-byte limit.
TEST_F(UpdaterDownload, Failures) {
  using K = upd::DownloadErrorKind;
  struct Case {
    std::string path;
    milliseconds timeout;
    K kind;
    const char* detail;
  } cases[] = {
      {"/releases/missing.AppImage", milliseconds(10000), K::DownloadStatus, "404 Not Found"},
      {"/releases/broken.AppImage", milliseconds(10000), K::DownloadStatus,
       "500 Internal Server Error"},
      {"/releases/tampered.AppImage", milliseconds(10000), K::BadSignature, ""},
      {"/releases/slow.AppImage", milliseconds(1000), K::Transfer, ""},
      {"/releases/huge.AppImage", milliseconds(10000), K::Transfer, "larger than 536870912 bytes"},
  };
  for (const Case& c : cases) {
    auto offer = offer_for(c.path);
    offer.timeout = c.timeout;
    const auto bytes = upd::download_and_verify(offer);
    ASSERT_FALSE(bytes) << c.path;
    EXPECT_EQ(bytes.error().kind, c.kind) << c.path << ": " << bytes.error().detail;
    // An empty expected detail always matches, since find("") returns 0.
    EXPECT_NE(bytes.error().detail.find(c.detail), std::string::npos) << bytes.error().detail;
    // Nothing of a failed download stays, however far it got.
    EXPECT_EQ(staged_files(), std::vector<std::string>{}) << c.path;
  }
  // A download from a port with no listener fails as Transfer.
  auto offer = offer_for("/releases/package.AppImage");
  offer.download_url = *tavren::url::Url::parse(closed_port());
  const auto bytes = upd::download_and_verify(offer);
  ASSERT_FALSE(bytes);
  EXPECT_EQ(bytes.error().kind, K::Transfer);
}

// The limits themselves, at sizes a test can reach: a body without a declared length that grows
// past the maximum, and a server that trickles.
TEST_F(UpdaterDownload, BodyAndSpeedLimits) {
  namespace transfer = upd::transfer;
  // transfer::get is called directly, so the limits can be set small. 5019 bytes exceed 4096
  // whether chunked or declared, and a 200-byte trickle at one byte a second stays under 100 bytes
  // per 2 s.
  struct Case {
    const char* path;
    std::optional<uint64_t> max_body;
    long low_speed_bytes;
    const char* detail;
  } cases[] = {
      {"/releases/chunked.AppImage", 4096, 0, "larger than 4096 bytes"},
      {"/releases/package.AppImage", 4096, 0, "larger than 4096 bytes"},  // declared
      {"/releases/trickle.AppImage", std::nullopt, 100, ""},
  };
  for (const auto& c : cases) {
    std::size_t kept = 0;
    transfer::Sink sink;
    // Returning true keeps the transfer going; `kept` counts what the sink accepted, to check it
    // against the limit.
    sink.body = [&kept](const char*, std::size_t size) {
      kept += size;
      return true;
    };
    const auto started = std::chrono::steady_clock::now();
    const auto answer = transfer::get({.url = world->server->base() + c.path,
                                       .user_agent = "test",
                                       .accept = "*/*",
                                       .headers = {},
                                       .timeout = milliseconds(60000),
                                       .https_only = true,
                                       .max_body = c.max_body,
                                       .low_speed_bytes = c.low_speed_bytes,
                                       .low_speed_time = std::chrono::seconds(2)},
                                      sink);
    ASSERT_FALSE(answer) << c.path;
    EXPECT_NE(answer.error().text.find(c.detail), std::string::npos) << answer.error().text;
    // A case without a body limit compares against UINT64_MAX, which always holds.
    EXPECT_LE(kept, c.max_body.value_or(UINT64_MAX)) << c.path;
    // Ending in under 10 s, well within the 60 s timeout, shows that the body or speed limit
    // stopped the transfer and not the timeout.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10)) << c.path;
  }
  // Within the limits the same exchange succeeds.
  std::size_t kept = 0;
  // The limit equals the package's 5019 bytes exactly, so a body that reaches the limit without
  // passing it is accepted.
  const auto answer = transfer::get({.url = world->server->base() + "/releases/chunked.AppImage",
                                     .user_agent = "test",
                                     .accept = "*/*",
                                     .headers = {},
                                     .timeout = milliseconds(60000),
                                     .https_only = true,
                                     .max_body = world->package.size(),
                                     .low_speed_bytes = 100,
                                     .low_speed_time = std::chrono::seconds(2)},
                                    {.expect = {}, .body = [&kept](const char*, std::size_t size) {
                                       kept += size;
                                       return true;
                                     }});
  ASSERT_TRUE(answer) << answer.error().text;
  EXPECT_EQ(kept, world->package.size());
}

}  // namespace
