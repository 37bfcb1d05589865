// The package download: streamed into the staged package, then verified from it.
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <utility>

#include "updates/updater/transfer.h"
#include "updates/updater/updater.h"

namespace tavren::updates {
namespace {

// Our packages are tens of MiB; a body beyond this is an error or an attack, and is refused before
// it can take the machine's memory.
constexpr uint64_t max_package_size = uint64_t(512) << 20;
// A server that sends under 1 KiB a second for a minute could not deliver a package within the
// time limit anyway; it fails then instead of holding the install for the full time limit.
constexpr long low_speed_bytes = 1024;
constexpr std::chrono::seconds low_speed_time{60};
// curl's largest read: a write per 512 KiB instead of per 16 KiB, still a bounded buffer.
constexpr long write_piece = 512 * 1024;

std::size_t page_round(std::size_t n) {
  static const std::size_t page = std::size_t(sysconf(_SC_PAGESIZE));
  return (n + page - 1) / page * page;
}

}  // namespace

PackageBytes::~PackageBytes() {
  if (data_) munmap(data_, capacity_);
}

PackageBytes::PackageBytes(PackageBytes&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      capacity_(std::exchange(other.capacity_, 0)) {}

PackageBytes& PackageBytes::operator=(PackageBytes&& other) noexcept {
  if (this != &other) {
    if (data_) munmap(data_, capacity_);
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    capacity_ = std::exchange(other.capacity_, 0);
  }
  return *this;
}

// Anonymous pages cost memory only once written, and mremap moves them without copying, so the
// buffer can grow to any size without a second copy of the package.
bool PackageBytes::reserve(std::size_t total) {
  if (total <= capacity_) return true;
  const std::size_t capacity = page_round(total);
  void* p = data_ ? mremap(data_, capacity_, capacity, MREMAP_MAYMOVE)
                  : mmap(nullptr, capacity, PROT_READ | PROT_WRITE,
                         MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (p == MAP_FAILED) return false;
  data_ = static_cast<uint8_t*>(p);
  capacity_ = capacity;
  return true;
}

bool PackageBytes::append(const void* data, std::size_t size) {
  if (size == 0) return true;
  if (size > capacity_ - size_ &&
      !reserve(std::max({size_ + size, capacity_ * 2, std::size_t(1) << 20})))
    return false;
  std::memcpy(data_ + size_, data, size);
  size_ += size;
  return true;
}

std::expected<StagedPackage, DownloadError> download_and_verify(const UpdateOffer& offer,
                                                                InstallSystem& system) {
  // Written where the installation takes it from as it arrives, so memory stays bounded whatever
  // the size; the stager removes what it made when it ends without handing the file over.
  Stager stager(offer, system);
  std::optional<InstallError> unwritten;
  transfer::Sink sink;
  sink.body = [&](const char* data, std::size_t size) {
    auto written = stager.write({reinterpret_cast<const uint8_t*>(data), size});
    if (!written) {
      unwritten = std::move(written.error());
      return false;
    }
    return true;
  };
  const auto answer = transfer::get({.url = offer.download_url.href(),
                                     .user_agent = transfer::user_agent(offer.current_version),
                                     .accept = "application/octet-stream",
                                     .headers = offer.request.headers,
                                     .timeout = offer.timeout,
                                     .https_only = false,
                                     .max_body = max_package_size,
                                     .low_speed_bytes = low_speed_bytes,
                                     .low_speed_time = low_speed_time,
                                     .buffer_size = write_piece},
                                    sink);
  const long status = answer ? answer->status : answer.error().status;
  const bool answered = answer || answer.error().answered;
  if (answered && (status < 200 || status > 299)) {
    std::string reason = answer ? answer->reason : std::string(transfer::reason_phrase(status));
    return std::unexpected(
        DownloadError{DownloadErrorKind::DownloadStatus, std::to_string(status) + " " + reason});
  }
  if (!answer)
    return std::unexpected(DownloadError{DownloadErrorKind::Transfer, answer.error().text});
  if (unwritten)
    return std::unexpected(DownloadError{DownloadErrorKind::Staging, unwritten->detail});

  auto staged = stager.finish();
  if (!staged)
    return std::unexpected(DownloadError{DownloadErrorKind::Staging, staged.error().detail});
  // Verified from the file itself: what is checked is what will be installed.
  auto verified = verify_file(staged->fd(), staged->size(), offer.request.pubkey, offer.signature,
                              offer.version, offer.request.require_signed_version);
  if (!verified) return std::unexpected(verified.error());  // the staged package goes with it
  return std::move(*staged);
}

std::expected<StagedPackage, DownloadError> download_and_verify(const UpdateOffer& offer) {
  InstallSystem system;
  return download_and_verify(offer, system);
}

}  // namespace tavren::updates
