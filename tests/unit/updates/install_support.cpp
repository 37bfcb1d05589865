#include "install_support.h"

#include <cstdlib>

namespace updater_test {

std::string elf(char filler, std::size_t size) {
  std::string bytes =
      "\x7f"
      "ELF";
  bytes.resize(size, filler);
  return bytes;
}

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
  if (fault(Op::Run)) return std::unexpected("refused by the test");
  return InstallSystem::run(command);
}

ScopedEnv::ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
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
  for (const auto& e : fs::directory_iterator(dir, ec)) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace updater_test
