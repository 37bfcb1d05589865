// Test fixtures for the updater: a temporary folder, a test CA made with openssl, minisign keys
// and signatures made with the minisign CLI, and the HTTPS update server on 127.0.0.1.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace updater_test {

struct CommandResult {
  int status = -1;
  std::string output;  // standard output and error
};
// Runs a shell command line; every argument must already be quoted.
CommandResult run(const std::string& command);
std::string quote(std::string_view text);

std::string read_file(const std::filesystem::path& path);
void write_file(const std::filesystem::path& path, std::string_view bytes);
std::string base64(std::string_view bytes);
std::string unbase64(std::string_view text);  // "" when malformed

// A folder under /tmp, removed with everything in it.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(std::string_view name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// A test CA and a server certificate for IP 127.0.0.1 (no DNS name) signed by it.
struct TestCa {
  std::filesystem::path ca_cert, server_cert, server_key;
};
TestCa make_test_ca(const std::filesystem::path& dir, std::string_view name);

// A minisign key pair without password.
struct SigningKey {
  std::filesystem::path public_file, secret_file;
  std::string pubkey_base64() const { return base64(read_file(public_file)); }
};
SigningKey make_key(const std::filesystem::path& dir, std::string_view name);
// Signs `file` (prehashed unless `legacy`) with the trusted comment; returns the signature file.
std::string sign(const SigningKey& key, const std::filesystem::path& file,
                 std::string_view trusted_comment, bool legacy = false);

// The update server (update_server.py) as a child process; killed when this object ends.
class UpdateServer {
 public:
  UpdateServer(const TestCa& ca, const std::filesystem::path& dir, bool plain = false);
  ~UpdateServer();
  UpdateServer(const UpdateServer&) = delete;
  UpdateServer& operator=(const UpdateServer&) = delete;

  int port() const { return port_; }
  std::string base() const;  // https://127.0.0.1:<port>
  void set_routes(const nlohmann::json& routes);
  // Every request logged so far, oldest first.
  std::vector<nlohmann::json> requests() const;

 private:
  std::filesystem::path routes_, log_;
  int pid_ = -1;
  int port_ = 0;
  bool plain_ = false;
};

}  // namespace updater_test
