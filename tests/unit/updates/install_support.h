// Fixtures for the installation tests: a seam that fails chosen calls, and an AppImage install
// folder with its temporary locations.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "support.h"
#include "updates/updater/updater.h"

namespace updater_test {

namespace fs = std::filesystem;
namespace upd = tavren::updates;

inline std::span<const uint8_t> as_bytes(std::string_view text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

// A plain AppImage: an ELF header and filler, `size` bytes in all.
std::string elf(char filler, std::size_t size = 80);

// One tar entry, of any type and with any body, so that an archive can hold what no tar
// program would write. Types: '0' file, '1' hard link, '2' symbolic link, '3' character device,
// '5' directory, '6' fifo.
struct TarEntry {
  std::string name;
  char type = '0';
  std::string body = {};
  std::string link = {};  // the target of a link
  int mode = 0755;
  bool pax = false;  // an extended header first: the archive reads as pax, where a hard link may
                     // carry a body
};
// The entries as a gzip-compressed ustar archive.
std::string tar_gz(const std::vector<TarEntry>& entries);

enum class Op { Stat, MakeDirectory, MakeFile, Write, Flush, Chmod, Link, Rename, Run, List, Hold };

// The real system, except that chosen calls fail with a chosen errno.
class FaultySystem : public upd::InstallSystem {
 public:
  struct Fault {
    Op op;
    int call;  // 1 for the first call of that kind; 0 for every call
    int error;
  };
  std::vector<Fault> faults;
  std::vector<fs::path> directories;  // every directory made, in order

  std::expected<FileInfo, int> stat(const fs::path& path) override;
  std::expected<fs::path, int> make_directory(std::string pattern) override;
  std::expected<TempFile, int> make_file(std::string pattern) override;
  std::expected<void, int> write(int fd, std::span<const uint8_t> bytes) override;
  std::expected<void, int> flush(int fd) override;
  std::expected<void, int> chmod(const fs::path& path, uint32_t mode) override;
  std::expected<void, int> link(const fs::path& from, const fs::path& to) override;
  std::expected<void, int> rename(const fs::path& from, const fs::path& to) override;
  std::expected<int, std::string> run(const Command& command) override;
  std::expected<std::vector<std::string>, int> list(const fs::path& dir) override;
  std::expected<int, int> hold(const fs::path& path) override;

 private:
  std::optional<int> fault(Op op);
  std::map<Op, int> calls_;
};

// Stages `bytes` the way a download does, `piece` bytes per write.
std::expected<upd::StagedPackage, upd::InstallError> stage_in_pieces(const upd::UpdateOffer& offer,
                                                                     std::string_view bytes,
                                                                     upd::InstallSystem& system,
                                                                     std::size_t piece);

// Sets an environment variable for the life of this object.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// The names in `dir` (not recursive), sorted; none when it does not exist.
std::vector<std::string> entries(const fs::path& dir);

}  // namespace updater_test
