// The staged package: the file a download is written into and installed from.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <system_error>
#include <utility>

#include "updates/updater/install.h"
#include "updates/updater/updater.h"

namespace tavren::updates {
namespace {

using Path = std::filesystem::path;

// What is copied at once when a location is given up for the next.
constexpr std::size_t copy_piece = std::size_t(1) << 20;

}  // namespace

StagedPackage::StagedPackage(int fd, Path file, std::optional<Path> work_dir, int lock)
    : fd_(fd), file_(std::move(file)), work_dir_(std::move(work_dir)), lock_(lock) {}

StagedPackage::~StagedPackage() { drop(); }

StagedPackage::StagedPackage(StagedPackage&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      file_(std::exchange(other.file_, {})),
      work_dir_(std::exchange(other.work_dir_, std::nullopt)),
      size_(std::exchange(other.size_, 0)),
      lock_(std::exchange(other.lock_, -1)) {}

StagedPackage& StagedPackage::operator=(StagedPackage&& other) noexcept {
  if (this != &other) {
    drop();
    fd_ = std::exchange(other.fd_, -1);
    file_ = std::exchange(other.file_, {});
    work_dir_ = std::exchange(other.work_dir_, std::nullopt);
    size_ = std::exchange(other.size_, 0);
    lock_ = std::exchange(other.lock_, -1);
  }
  return *this;
}

void StagedPackage::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

// The caller has closed the file already (through its InstallSystem): closing the number again
// could close a descriptor another thread has opened since.
void StagedPackage::release() {
  fd_ = -1;
  file_.clear();
  work_dir_.reset();
  unlock();
}

int StagedPackage::take_lock() { return std::exchange(lock_, -1); }

void StagedPackage::unlock() {
  if (lock_ >= 0) ::close(lock_);
  lock_ = -1;
}

void StagedPackage::drop() {
  close();
  std::error_code ignored;
  if (work_dir_)
    std::filesystem::remove_all(*work_dir_, ignored);
  else if (!file_.empty())
    ::unlink(file_.c_str());
  file_.clear();
  work_dir_.reset();
  unlock();
}

std::vector<uint8_t> StagedPackage::head(std::size_t count) const {
  std::vector<uint8_t> bytes(std::min<uint64_t>(count, size_));
  std::size_t got = 0;
  while (fd_ >= 0 && got < bytes.size()) {
    const ssize_t n = ::pread(fd_, bytes.data() + got, bytes.size() - got, off_t(got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += std::size_t(n);
  }
  bytes.resize(got);
  return bytes;
}

Stager::Stager(const UpdateOffer& offer, InstallSystem& system) : offer_(offer), system_(system) {
  if (system_package()) locations_ = temporary_locations(offer.install_path);
}

Stager::~Stager() = default;

bool Stager::system_package() const {
  return offer_.package_kind == PackageKind::Deb || offer_.package_kind == PackageKind::Rpm;
}

// The next place to write to. A system package moves on through the temporary locations, taking
// along what the place before had; an AppImage has its one place beside the install path, where
// the final rename stays on one file system.
std::expected<void, InstallError> Stager::open_next() {
  if (!system_package()) {
    const Path& target = offer_.install_path;
    const Path dir = target.has_parent_path() ? target.parent_path() : Path(".");
    auto file = system_.make_file(dir / (staged_prefix(target) + "XXXXXX"));
    if (!file)
      return fail(InstallErrorKind::FileError, "could not create a file in " + dir.string() + ": " +
                                                   std::generic_category().message(file.error()));
    // Locked while it lives, so that the clean-up of leftovers passes it by.
    current_ =
        StagedPackage(file->fd, file->path, std::nullopt, system_.hold(file->path).value_or(-1));
    return {};
  }
  const PackageKind kind = offer_.package_kind;
  while (next_location_ < locations_.size()) {
    const Path& location = locations_[next_location_++];
    auto dir =
        system_.make_directory((location / package_directory_prefix(kind)).string() + "XXXXXX");
    if (!dir) continue;
    auto file = system_.make_file((*dir / package_file_name(kind)).string());
    if (!file) {
      system_.remove_all(*dir);
      continue;
    }
    StagedPackage next(file->fd, file->path, *dir, system_.hold(*dir).value_or(-1));
    // What the previous place holds comes along, read back a piece at a time.
    std::vector<uint8_t> piece(written_ ? std::min<uint64_t>(written_, copy_piece) : 0);
    bool copied = true;
    for (uint64_t at = 0; copied && at < written_;) {
      const ssize_t n = ::pread(current_.fd(), piece.data(),
                                std::min<uint64_t>(piece.size(), written_ - at), off_t(at));
      if (n < 0 && errno == EINTR) continue;
      copied = n > 0 && system_.write(next.fd(), {piece.data(), std::size_t(n)}).has_value();
      at += n > 0 ? uint64_t(n) : 0;
    }
    if (!copied) {
      system_.close(next.fd());
      next.release();
      system_.remove_all(*dir);
      continue;
    }
    if (current_.work_dir()) {
      system_.close(current_.fd());
      system_.remove_all(*current_.work_dir());
      current_.release();
    }
    current_ = std::move(next);
    return {};
  }
  if (current_.work_dir()) {
    system_.close(current_.fd());
    system_.remove_all(*current_.work_dir());
    current_.release();
  }
  return fail(InstallErrorKind::NoWorkDirectory,
              "no temporary location took the package work directory");
}

std::expected<void, InstallError> Stager::write(std::span<const uint8_t> bytes) {
  if (!opened_) {
    opened_ = true;
    if (auto opened = open_next(); !opened) return opened;
  }
  while (current_.fd() >= 0) {
    auto written = system_.write(current_.fd(), bytes);
    if (written) {
      written_ += bytes.size();
      current_.set_size(written_);
      if (!std::exchange(part_reported_, true) && !system_package() && !bytes.empty())
        system_.reached(InstallStep::PartWritten);
      return {};
    }
    if (!system_package()) {
      const Path file = current_.file();
      system_.close(current_.fd());
      system_.remove(file);
      current_.release();
      return fail(InstallErrorKind::FileError,
                  "could not write " + file.string() + ": " +
                      std::generic_category().message(written.error()));
    }
    // A partial write leaves the file longer than what is counted; the copy takes only that.
    if (auto moved = open_next(); !moved) return moved;
  }
  return fail(InstallErrorKind::FileError, "the staged package is closed");
}

std::expected<StagedPackage, InstallError> Stager::finish() {
  if (!opened_) {
    opened_ = true;
    if (auto opened = open_next(); !opened) return std::unexpected(opened.error());
  }
  if (current_.fd() < 0) return fail(InstallErrorKind::FileError, "the staged package is closed");
  // Nothing beyond what was counted (a failed partial write may have left more).
  if (::ftruncate(current_.fd(), off_t(written_)) != 0)
    return fail(InstallErrorKind::FileError, "could not trim " + current_.file().string() + ": " +
                                                 std::generic_category().message(errno));
  return std::move(current_);
}

}  // namespace tavren::updates
