// What an update server sends, on any bytes: release versions (a version that parses prints back
// to the same text, and compares equal to itself), the manifest read from JSON, and minisign
// public keys and signatures with a package, verified. Nothing may crash or read out of bounds,
// and a signature that verifies one package verifies no other.
//
// Input: one selector byte, then the text; for a signature check the text is
// "<public key>\n<signature file>\n<package bytes>".
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>

#include "updates/updater/minisign.h"
#include "updates/updater/updater.h"

namespace {

namespace updates = tavren::updates;

void fail(const char* what, std::string_view text) {
  std::fprintf(stderr, "%s: %.*s\n", what, int(text.size()), text.data());
  std::abort();
}

void version(std::string_view text) {
  auto v = tavren::config::SemVer::parse(text);
  if (v) {
    if (v->to_string() != text) fail("a version prints back as another text", text);
    if (!updates::same_version(*v, *v) || updates::compare_versions(*v, *v) != 0)
      fail("a version differs from itself", text);
  }
  auto release = updates::parse_release_version(text);
  if (release && !tavren::config::SemVer::parse(release->to_string()))
    fail("a release version prints as no version", text);
}

void manifest(std::string_view text) {
  auto json = nlohmann::json::parse(text, nullptr, false);
  if (json.is_discarded()) return;
  auto read = updates::read_manifest(json);
  if (read) (void)updates::is_rfc3339(text);
}

void signature(std::string_view text) {
  const size_t first = text.find('\n');
  if (first == std::string_view::npos) return;
  const size_t second = text.find('\n', first + 1);
  if (second == std::string_view::npos) return;
  const std::string_view key = text.substr(0, first);
  const std::string_view sig = text.substr(first + 1, second - first - 1);
  const std::string_view body = text.substr(second + 1);
  auto bytes = std::span(reinterpret_cast<const uint8_t*>(body.data()), body.size());
  updates::PackageVerifier verifier(key, sig);
  // In two pieces, as a download arrives.
  verifier.update(bytes.data(), bytes.size() / 2);
  verifier.update(bytes.data() + bytes.size() / 2, bytes.size() - bytes.size() / 2);
  if (!verifier.finish(bytes, "1.0.0", false)) return;
  // It verified: then any other package must not.
  std::string other(body);
  other.push_back('\0');
  auto changed = std::span(reinterpret_cast<const uint8_t*>(other.data()), other.size());
  updates::PackageVerifier again(key, sig);
  again.update(changed.data(), changed.size());
  if (again.finish(changed, "1.0.0", false)) fail("a signature verified another package", text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  switch (data[0] % 3) {
    case 0:
      version(text);
      break;
    case 1:
      manifest(text);
      break;
    default:
      signature(text);
      break;
  }
  return 0;
}
