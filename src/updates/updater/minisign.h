// Verification in two steps, so a download can hash the package while it arrives and only the
// signature checks remain after its last byte. Private to the updater.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string_view>

#include "updates/updater/updater.h"

namespace tavren::updates {

class PackageVerifier {
 public:
  // Reads the public key and the signature (base64 texts). A failure is kept and reported by
  // finish(), after the transfer's own failures.
  PackageVerifier(std::string_view pubkey, std::string_view signature);
  ~PackageVerifier();
  PackageVerifier(const PackageVerifier&) = delete;
  PackageVerifier& operator=(const PackageVerifier&) = delete;

  // True when the signature is read and signs the package's digest, so the bytes can come in
  // pieces; false for a legacy signature (finish() needs the whole package) or a failed read.
  bool prehashed() const;
  // The next bytes of the package, in order.
  void update(const uint8_t* data, std::size_t size);
  // `bytes` is the whole package, the same bytes given to update().
  std::expected<void, DownloadError> finish(std::span<const uint8_t> bytes,
                                            std::string_view announced_version,
                                            bool require_signed_version);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace tavren::updates
