// minisign verification on libsodium: Ed25519 over the file ("Ed") or over its BLAKE2b-512
// digest ("ED"), and the global signature over the signature and the trusted comment. The one
// place that maps sodium's failures to ours.
#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>

#include <sodium.h>

#include "updates/updater/minisign.h"

namespace tavren::updates {
namespace {

// Each must begin its line: the first line of both files, and the third line of the signature
// file.
constexpr std::string_view kUntrusted = "untrusted comment: ";
constexpr std::string_view kTrusted = "trusted comment: ";

// key_id is compared with the signature's id before any verification, so a signature from another
// key is refused by its id alone.
struct PublicKey {
  std::array<uint8_t, 8> key_id;
  std::array<uint8_t, crypto_sign_PUBLICKEYBYTES> key;
};

// prehashed is set for the "ED" algorithm, whose signature covers the BLAKE2b-512 digest of the
// package instead of its bytes.
struct SignatureFile {
  bool prehashed = false;
  std::array<uint8_t, 8> key_id;
  std::array<uint8_t, crypto_sign_BYTES> signature;
  std::string trusted_comment;  // without its prefix
  std::array<uint8_t, crypto_sign_BYTES> global_signature;
};

DownloadError bad_text(std::string detail) {
  return {DownloadErrorKind::BadBase64OrText, std::move(detail)};
}
DownloadError bad_signature(std::string detail) {
  return {DownloadErrorKind::BadSignature, std::move(detail)};
}

// False when the library could not start (no randomness source); nothing is verified then.
bool sodium_ready() {
  // The outcome is cached, so a failed start is not retried; call_once runs sodium_init once even
  // when several threads get here together.
  static std::once_flag once;
  static bool ready = false;
  // Also selects the fastest BLAKE2b implementation for this processor. 1 means already started.
  std::call_once(once, [] { ready = sodium_init() >= 0; });
  return ready;
}

// Strict standard base64 with padding, no white space; nullopt when malformed.
std::optional<std::vector<uint8_t>> base64_decode(std::string_view text) {
  // Four base64 characters decode to at most three bytes, plus slack: 8 characters give a 9-byte
  // buffer, of which at most 6 are used.
  std::vector<uint8_t> out(text.size() / 4 * 3 + 3);
  size_t length = 0;
  const char* end = nullptr;
  // Decoding stops at the first character that is not base64; requiring end to reach the last
  // character refuses such input instead of keeping a prefix.
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &length, &end,
                        sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size())
    return std::nullopt;
  out.resize(length);
  return out;
}

// The outer layer of both settings: base64 of UTF-8 text.
std::expected<std::string, DownloadError> decode_text(std::string_view base64,
                                                      std::string_view what) {
  auto bytes = base64_decode(base64);
  if (!bytes) return std::unexpected(bad_text(std::string(what) + " is not valid base64"));
  if (!url::valid_utf8(
          std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size())))
    return std::unexpected(bad_text(std::string(what) + " does not decode to UTF-8 text"));
  return std::string(bytes->begin(), bytes->end());
}

// Splits on LF and drops one CR before it; a final newline adds no empty line and empty text gives
// none: "a\r\nb\n" gives {"a", "b"}, and "a\n\nb" gives {"a", "", "b"}.
std::vector<std::string_view> lines(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    const std::size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (line.ends_with('\r')) line.remove_suffix(1);
    out.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::expected<PublicKey, DownloadError> read_public_key(std::string_view text) {
  const auto l = lines(text);
  if (l.size() < 2 || !l[0].starts_with(kUntrusted))
    return std::unexpected(bad_signature("malformed public key file"));
  const auto bin = base64_decode(trim(l[1]));
  if (!bin || bin->size() != 2 + 8 + crypto_sign_PUBLICKEYBYTES)
    return std::unexpected(bad_signature("malformed public key"));
  if ((*bin)[0] != 'E' || (*bin)[1] != 'd')
    return std::unexpected(bad_signature("unsupported public key algorithm"));
  PublicKey pk;
  std::memcpy(pk.key_id.data(), bin->data() + 2, 8);
  std::memcpy(pk.key.data(), bin->data() + 10, pk.key.size());
  return pk;
}

// Four lines: the untrusted comment; the base64 of the algorithm, key id and 64-byte signature (74
// bytes); the trusted comment; and the base64 of the 64-byte global signature.
std::expected<SignatureFile, DownloadError> read_signature(std::string_view text) {
  const auto l = lines(text);
  if (l.size() < 4 || !l[0].starts_with(kUntrusted) || !l[2].starts_with(kTrusted))
    return std::unexpected(bad_signature("malformed signature file"));
  const auto bin = base64_decode(trim(l[1]));
  if (!bin || bin->size() != 2 + 8 + crypto_sign_BYTES)
    return std::unexpected(bad_signature("malformed signature line"));
  SignatureFile sig;
  // "ED" signs the digest and "Ed" signs the package itself; any other pair is refused.
  if ((*bin)[0] == 'E' && (*bin)[1] == 'D')
    sig.prehashed = true;
  else if ((*bin)[0] != 'E' || (*bin)[1] != 'd')
    return std::unexpected(bad_signature("unknown signature algorithm"));
  std::memcpy(sig.key_id.data(), bin->data() + 2, 8);
  std::memcpy(sig.signature.data(), bin->data() + 10, sig.signature.size());
  // The comment is kept untrimmed after its prefix, because the global signature covers its exact
  // bytes.
  sig.trusted_comment = std::string(l[2].substr(kTrusted.size()));
  const auto global = base64_decode(trim(l[3]));
  if (!global || global->size() != crypto_sign_BYTES)
    return std::unexpected(bad_signature("malformed global signature"));
  std::memcpy(sig.global_signature.data(), global->data(), global->size());
  return sig;
}

// The trusted comment is read as tab-separated fields, and the first one starting with `version:`
// supplies the signed version: "timestamp:12\tversion:1.2.3" gives "1.2.3".
std::expected<void, DownloadError> check_signed_version(std::string_view trusted_comment,
                                                        std::string_view announced,
                                                        bool require_signed_version) {
  std::optional<std::string_view> signed_version;
  for (std::string_view rest = trusted_comment;;) {
    const std::size_t tab = rest.find('\t');
    const std::string_view field = rest.substr(0, tab);
    if (field.starts_with("version:")) {
      // 8 is the length of "version:"; the rest is taken as is, without trimming.
      signed_version = field.substr(8);
      break;
    }
    if (tab == std::string_view::npos) break;
    rest.remove_prefix(tab + 1);
  }
  if (!signed_version) {
    // A comment without the field passes unless the caller requires a signed version.
    if (require_signed_version)
      return std::unexpected(DownloadError{DownloadErrorKind::UnsignedVersion,
                                           "the trusted comment names no version"});
    return {};
  }
  const auto a = parse_release_version(*signed_version), b = parse_release_version(announced);
  // When both texts parse as release versions, same_version decides; otherwise they must match
  // character for character.
  const bool equal = a && b ? same_version(*a, *b) : *signed_version == announced;
  if (equal) return {};
  return std::unexpected(DownloadError{DownloadErrorKind::SignedVersionMismatch,
                                       "signed for version " + std::string(*signed_version) +
                                           ", announced " + std::string(announced)});
}

}  // namespace

// read holds the constructor's outcome; hash is initialized and used only when that succeeded with
// a prehashed signature.
struct PackageVerifier::State {
  std::expected<void, DownloadError> read;  // the outcome of reading key and signature
  PublicKey pk{};
  SignatureFile sig;
  crypto_generichash_state hash;
};

PackageVerifier::PackageVerifier(std::string_view pubkey, std::string_view signature)
    : state_(std::make_unique<State>()) {
  const bool ready = sodium_ready();
  State& s = *state_;
  // Both texts are decoded before either is parsed, so a base64 or UTF-8 fault in the signature is
  // reported ahead of a malformed key. Nothing is stored in the state until the key ids agree.
  const auto read = [&]() -> std::expected<void, DownloadError> {
    if (!ready) return std::unexpected(bad_signature("the signature library could not start"));
    const auto key_text = decode_text(pubkey, "the public key");
    if (!key_text) return std::unexpected(key_text.error());
    const auto sig_text = decode_text(signature, "the signature");
    if (!sig_text) return std::unexpected(sig_text.error());
    auto pk = read_public_key(*key_text);
    if (!pk) return std::unexpected(pk.error());
    auto sig = read_signature(*sig_text);
    if (!sig) return std::unexpected(sig.error());
    if (sig->key_id != pk->key_id)
      return std::unexpected(bad_signature("the signature was made with another key"));
    s.pk = *pk;
    s.sig = std::move(*sig);
    return {};
  };
  s.read = read();
  // update() and prehashed() test this same condition, so the hash state is never used without
  // this initialization. The digest is unkeyed and 64 bytes long.
  if (s.read && s.sig.prehashed)
    crypto_generichash_init(&s.hash, nullptr, 0, crypto_generichash_BYTES_MAX);
}

PackageVerifier::~PackageVerifier() = default;

// A failed read also gives false, so verify_file takes the mapping path and finish() then reports
// the read error.
bool PackageVerifier::prehashed() const { return state_->read && state_->sig.prehashed; }

void PackageVerifier::update(const uint8_t* data, std::size_t size) {
  // The digest depends on order, so pieces must come in file order; for legacy signatures and
  // failed reads this does nothing.
  if (state_->read && state_->sig.prehashed) crypto_generichash_update(&state_->hash, data, size);
}

std::expected<void, DownloadError> PackageVerifier::finish(std::span<const uint8_t> bytes,
                                                           std::string_view announced_version,
                                                           bool require_signed_version) {
  State& s = *state_;
  // The kept read failure comes first, so a bad key or signature is reported even if the bytes are
  // fine.
  if (!s.read) return std::unexpected(s.read.error());
  const SignatureFile& sig = s.sig;
  // For a prehashed signature, bytes is ignored and may be empty, and the digest gathered by
  // update() is verified; otherwise bytes must be the whole package.
  if (sig.prehashed) {
    std::array<uint8_t, crypto_generichash_BYTES_MAX> digest;
    crypto_generichash_final(&s.hash, digest.data(), digest.size());
    if (crypto_sign_verify_detached(sig.signature.data(), digest.data(), digest.size(),
                                    s.pk.key.data()) != 0)
      return std::unexpected(bad_signature("the signature does not match the package"));
  } else if (crypto_sign_verify_detached(sig.signature.data(), bytes.data(), bytes.size(),
                                         s.pk.key.data()) != 0) {
    return std::unexpected(bad_signature("the signature does not match the package"));
  }

  // The global signature covers the 64 signature bytes followed by the trusted comment, so a
  // 20-byte comment makes an 84-byte message.
  std::vector<uint8_t> global(sig.signature.begin(), sig.signature.end());
  global.insert(global.end(), sig.trusted_comment.begin(), sig.trusted_comment.end());
  if (crypto_sign_verify_detached(sig.global_signature.data(), global.data(), global.size(),
                                  s.pk.key.data()) != 0)
    return std::unexpected(bad_signature("the trusted comment does not match its signature"));

  // The version is compared only after both signatures pass, so the comment it comes from has been
  // checked against the key.
  return check_signed_version(sig.trusted_comment, announced_version, require_signed_version);
}

// Holds the whole package in memory; update() does nothing for legacy signatures, so the same call
// order serves both kinds.
std::expected<void, DownloadError> verify(std::span<const uint8_t> bytes, std::string_view pubkey,
                                          std::string_view signature,
                                          std::string_view announced_version,
                                          bool require_signed_version) {
  PackageVerifier verifier(pubkey, signature);
  verifier.update(bytes.data(), bytes.size());
  return verifier.finish(bytes, announced_version, require_signed_version);
}

namespace {

// Read back in pieces this large: the hash needs no more of the package in memory at once.
constexpr std::size_t hash_piece = std::size_t(1) << 20;

DownloadError unreadable(int error) {
  return {DownloadErrorKind::Staging,
          std::string("could not read the staged package: ") + std::strerror(error)};
}

// Unmaps on every way out.
struct Mapping {
  // MAP_FAILED marks that nothing is mapped, which is also what a failing mmap returns, so the
  // destructor tests a single value.
  void* data = MAP_FAILED;
  std::size_t size = 0;
  ~Mapping() {
    if (data != MAP_FAILED) munmap(data, size);
  }
};

}  // namespace

std::expected<void, DownloadError> verify_file(int fd, uint64_t size, std::string_view pubkey,
                                               std::string_view signature,
                                               std::string_view announced_version,
                                               bool require_signed_version) {
  PackageVerifier verifier(pubkey, signature);
  if (verifier.prehashed()) {
    // The buffer is at most 1 MiB, and smaller for a smaller file, so a 2.5 MiB package is read as
    // 1, 1 and 0.5 MiB. A size of 0 reads nothing, and finish() verifies the digest of empty
    // input.
    std::vector<uint8_t> piece(std::size_t(std::min<uint64_t>(size, hash_piece)));
    for (uint64_t at = 0; at < size;) {
      const ssize_t n =
          ::pread(fd, piece.data(), std::min<uint64_t>(piece.size(), size - at), off_t(at));
      // An interrupted read is retried at the same position.
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return std::unexpected(unreadable(errno));
      if (n == 0) return std::unexpected(unreadable(EIO));  // shorter than what was written
      verifier.update(piece.data(), std::size_t(n));
      at += uint64_t(n);
    }
    // The digest already covers the package, so no bytes are passed.
    return verifier.finish({}, announced_version, require_signed_version);
  }
  // A legacy signature covers the whole file at once: it is mapped, not copied.
  Mapping map;
  // mmap refuses a length of 0, so an empty file is not mapped and an empty span is verified
  // instead.
  if (size > 0) {
    map.size = std::size_t(size);
    map.data = mmap(nullptr, map.size, PROT_READ, MAP_PRIVATE, fd, 0);
    if (map.data == MAP_FAILED) return std::unexpected(unreadable(errno));
  }
  const std::span<const uint8_t> bytes =
      size > 0 ? std::span<const uint8_t>(static_cast<const uint8_t*>(map.data), map.size)
               : std::span<const uint8_t>();
  return verifier.finish(bytes, announced_version, require_signed_version);
}

}  // namespace tavren::updates
