/*
 * Builds the inputs and fakes that the installation tests share. An archive is assembled block by
 * block: each entry becomes a ustar header and its body padded to 512 bytes, optionally after a
 * pax header; two zero blocks end it, and libarchive gzips the whole as one raw stream.
 * FaultySystem hands each call to the real InstallSystem unless a listed fault matches that
 * operation's call count, and records the directories it makes. ScopedEnv restores a variable on
 * destruction, and stage_in_pieces drives a Stager as a download would.
 */
#include "install_support.h"

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

namespace updater_test {
namespace {

// Fields sit at fixed offsets in a 512-byte block. put copies at most 100 characters, and octal
// writes digits only, so the zeros already there end each field: mode 0755 in 7 digits is
// "0000755", and byte 107 stays zero. The checksum sums all 512 bytes with its field as spaces;
// six digits then replace the first six, and bytes 154 and 155 stay spaces.
std::string ustar_header(std::string_view name, char type, std::size_t size, std::string_view link,
                         int mode) {
  std::string h(512, '\0');
  const auto put = [&](std::size_t at, std::string_view text) { text.copy(h.data() + at, 100); };
  const auto octal = [&](std::size_t at, std::size_t digits, unsigned long value) {
    char field[24];
    std::snprintf(field, sizeof field, "%0*lo", int(digits), value);
    put(at, field);
  };
  put(0, name);
  octal(100, 7, unsigned(mode));
  octal(108, 7, 0);
  octal(116, 7, 0);
  octal(124, 11, size);
  octal(136, 11, 0);
  h[156] = type;
  put(157, link);
  put(257, "ustar");  // NUL-terminated by the zeros already there
  put(263, "00");
  put(148, "        ");  // the checksum counts its own field as spaces
  unsigned sum = 0;
  for (unsigned char c : h) sum += c;
  octal(148, 6, sum);
  return h;
}

// Rounds up to a multiple of 512 with zeros: 11 bytes become 512, 512 stays 512, and an empty body
// adds nothing.
std::string padded(std::string bytes) {
  bytes.resize((bytes.size() + 511) / 512 * 512, '\0');
  return bytes;
}

// Write callback for libarchive: appends to the string passed as client data and reports every
// byte as taken.
la_ssize_t append(archive*, void* out, const void* bytes, size_t size) {
  static_cast<std::string*>(out)->append(static_cast<const char*>(bytes), size);
  return la_ssize_t(size);
}

// The raw format writes the one entry's data with no archive framing, so the output is just the
// gzip stream of bytes; one byte per last block leaves it unpadded. The chain stops at the first
// failing step, which fails the test, but whatever was written is still returned.
std::string gzip(const std::string& bytes) {
  std::string out;
  std::unique_ptr<archive, decltype(&archive_write_free)> writer(archive_write_new(),
                                                                 archive_write_free);
  archive* a = writer.get();
  std::unique_ptr<archive_entry, decltype(&archive_entry_free)> entry(archive_entry_new(),
                                                                      archive_entry_free);
  archive_entry_set_filetype(entry.get(), AE_IFREG);
  const bool written =
      archive_write_add_filter_gzip(a) == ARCHIVE_OK &&
      archive_write_set_format_raw(a) == ARCHIVE_OK &&
      archive_write_set_bytes_in_last_block(a, 1) == ARCHIVE_OK &&
      archive_write_open(a, &out, nullptr, append, nullptr) == ARCHIVE_OK &&
      archive_write_header(a, entry.get()) == ARCHIVE_OK &&
      archive_write_data(a, bytes.data(), bytes.size()) == la_ssize_t(bytes.size()) &&
      archive_write_close(a) == ARCHIVE_OK;
  EXPECT_TRUE(written) << archive_error_string(a);
  return out;
}

}  // namespace

std::string tar_gz(const std::vector<TarEntry>& entries) {
  std::string tar;
  for (const TarEntry& e : entries) {
    // The pax length counts itself: "11 mtime=0\n" is 2 + 1 + 7 + 1 = 11 bytes, and the 'x' header
    // applies to the entry after it.
    if (e.pax) {
      const std::string record = "11 mtime=0\n";  // the length counts the whole record
      tar += ustar_header("PaxHeader", 'x', record.size(), "", 0644) + padded(record);
    }
    tar += ustar_header(e.name, e.type, e.body.size(), e.link, e.mode) + padded(e.body);
  }
  // Two zero blocks, 1024 bytes, end the archive.
  return gzip(tar + std::string(1024, '\0'));
}

// The magic is two literals because in "\x7fELF" the hex escape would also take E and F as digits.
// resize fills up to size with filler, and cuts the magic when size is below 4.
std::string elf(char filler, std::size_t size) {
  std::string bytes =
      "\x7f"
      "ELF";
  bytes.resize(size, filler);
  return bytes;
}

// The call is counted before any matching, so numbers count every call of that op, failed or not;
// the first listed fault for the op with call 0 or this number wins. Example {Write, 2, ENOSPC}:
// write 1 passes, write 2 fails, write 3 passes.
std::optional<int> FaultySystem::fault(Op op) {
  const int n = ++calls_[op];
  for (const Fault& f : faults)
    if (f.op == op && (f.call == 0 || f.call == n)) return f.error;
  return std::nullopt;
}

std::expected<upd::InstallSystem::FileInfo, int> FaultySystem::stat(const fs::path& path) {
  if (auto e = fault(Op::Stat)) return std::unexpected(*e);
  return InstallSystem::stat(path);
}

std::expected<fs::path, int> FaultySystem::make_directory(std::string pattern) {
  if (auto e = fault(Op::MakeDirectory)) return std::unexpected(*e);
  auto made = InstallSystem::make_directory(std::move(pattern));
  // Only directories actually made are recorded.
  if (made) directories.push_back(*made);
  return made;
}

std::expected<upd::InstallSystem::TempFile, int> FaultySystem::make_file(std::string pattern) {
  if (auto e = fault(Op::MakeFile)) return std::unexpected(*e);
  return InstallSystem::make_file(std::move(pattern));
}

std::expected<void, int> FaultySystem::write(int fd, std::span<const uint8_t> bytes) {
  if (auto e = fault(Op::Write)) return std::unexpected(*e);
  return InstallSystem::write(fd, bytes);
}

std::expected<void, int> FaultySystem::flush(int fd) {
  if (auto e = fault(Op::Flush)) return std::unexpected(*e);
  return InstallSystem::flush(fd);
}

std::expected<void, int> FaultySystem::chmod(const fs::path& path, uint32_t mode) {
  if (auto e = fault(Op::Chmod)) return std::unexpected(*e);
  return InstallSystem::chmod(path, mode);
}

std::expected<void, int> FaultySystem::link(const fs::path& from, const fs::path& to) {
  if (auto e = fault(Op::Link)) return std::unexpected(*e);
  return InstallSystem::link(from, to);
}

std::expected<void, int> FaultySystem::rename(const fs::path& from, const fs::path& to) {
  if (auto e = fault(Op::Rename)) return std::unexpected(*e);
  return InstallSystem::rename(from, to);
}

std::expected<int, std::string> FaultySystem::run(const Command& command) {
  // The fault's errno is dropped; run reports a failure as text.
  if (fault(Op::Run)) return std::unexpected("refused by the test");
  return InstallSystem::run(command);
}

std::expected<std::vector<std::string>, int> FaultySystem::list(const fs::path& dir) {
  if (auto e = fault(Op::List)) return std::unexpected(*e);
  return InstallSystem::list(dir);
}

std::expected<int, int> FaultySystem::hold(const fs::path& path) {
  if (auto e = fault(Op::Hold)) return std::unexpected(*e);
  return InstallSystem::hold(path);
}

ScopedEnv::ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
  // The old value is copied before setenv, which may invalidate the pointer getenv returned.
  if (const char* old = std::getenv(name)) old_ = old;
  if (value)
    setenv(name, value->c_str(), 1);
  else
    unsetenv(name);
}

ScopedEnv::~ScopedEnv() {
  if (old_)
    setenv(name_.c_str(), old_->c_str(), 1);
  else
    unsetenv(name_.c_str());
}

std::vector<std::string> entries(const fs::path& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  // The error_code overload turns a missing folder into an empty listing instead of an exception.
  // Sorting keeps comparisons independent of directory order.
  for (const auto& e : fs::directory_iterator(dir, ec)) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

std::expected<upd::StagedPackage, upd::InstallError> stage_in_pieces(const upd::UpdateOffer& offer,
                                                                     std::string_view bytes,
                                                                     upd::InstallSystem& system,
                                                                     std::size_t piece) {
  upd::Stager stager(offer, system);
  // Example: 53 bytes in pieces of 16 go as 16, 16, 16 and 5. The first failing write returns its
  // error without finish, and empty bytes go straight to finish.
  while (!bytes.empty()) {
    const std::size_t n = std::min(bytes.size(), piece);
    if (auto written = stager.write(as_bytes(bytes.substr(0, n))); !written)
      return std::unexpected(written.error());
    bytes.remove_prefix(n);
  }
  return stager.finish();
}

}  // namespace updater_test
