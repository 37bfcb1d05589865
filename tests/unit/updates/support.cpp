/*
 * Test helpers that drive outside tools through the shell and a spawned Python server. run() wraps
 * popen with standard error merged into the output, and quote() turns one argument into a
 * single-quoted shell word; the commands built here pass every path through it. make_test_ca,
 * make_key and sign call openssl and minisign through must(), which throws with the command's
 * output on a nonzero status. UpdateServer starts python3 with a pipe on its standard output and
 * reads the port from the first line. After that it talks to the server only through the routes
 * file it rewrites and the request log it reads back.
 */
#include "support.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <sodium.h>

extern char** environ;

namespace updater_test {

// Each single quote closes the quoted word, adds an escaped quote and opens a new word. For
// example, it's becomes 'it'\''s'.
std::string quote(std::string_view text) {
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// If popen fails, the result keeps status -1 and empty output. A command ended by a signal also
// reports -1, because only a normal exit carries an exit code.
CommandResult run(const std::string& command) {
  CommandResult result;
  FILE* pipe = popen((command + " 2>&1").c_str(), "r");
  if (!pipe) return result;
  char buffer[4096];
  for (size_t n; (n = fread(buffer, 1, sizeof buffer, pipe)) > 0;) result.output.append(buffer, n);
  const int status = pclose(pipe);
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void write_file(const std::filesystem::path& path, std::string_view bytes) {
  // Truncation replaces any earlier content, so the file holds exactly `bytes` afterwards.
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), std::streamsize(bytes.size()));
}

std::string base64(std::string_view bytes) {
  // The encoded length includes a terminating NUL. For example, 3 input bytes give 4 characters
  // plus the NUL, and the resize below drops that NUL.
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                    bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.find('\0'));
  return out;
}

std::string unbase64(std::string_view text) {
  // Decoding never yields more bytes than the text has characters, so the input size is enough
  // room.
  std::string out(text.size(), '\0');
  size_t length = 0;
  // With no characters to ignore and no end pointer, any whitespace or trailing junk makes the
  // decode fail. An empty input also yields "", the same as malformed text.
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(),
                        text.size(), nullptr, &length, nullptr,
                        sodium_base64_VARIANT_ORIGINAL) != 0)
    return "";
  out.resize(length);
  return out;
}

TempDir::TempDir() {
  std::string pattern = "/tmp/tavren-updater-test-XXXXXX";
  // mkdtemp fills in the XXXXXX in place, so `pattern` then holds the path of the folder it
  // created.
  if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload is used so the destructor never throws, even if removal fails.
  std::filesystem::remove_all(path_, ec);
}

static void must(const std::string& command) {
  const CommandResult r = run(command);
  if (r.status != 0) throw std::runtime_error(command + " failed: " + r.output);
}

TestCa make_test_ca(const std::filesystem::path& dir, std::string_view name) {
  const std::string n(name);
  TestCa ca{dir / (n + "-ca.pem"), dir / (n + "-server.pem"), dir / (n + "-server.key")};
  const auto ca_key = dir / (n + "-ca.key"), csr = dir / (n + "-server.csr"),
             ext = dir / (n + "-ext.cnf");
  const std::string ec = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes ";
  must("openssl req -x509" + ec + "-keyout " + quote(ca_key.string()) + " -out " +
       quote(ca.ca_cert.string()) + " -days 2 -subj " + quote("/CN=Tavren updater test CA " + n) +
       " -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign");
  must("openssl req" + ec + "-keyout " + quote(ca.server_key.string()) + " -out " +
       quote(csr.string()) + " -subj /CN=127.0.0.1");
  write_file(ext, "subjectAltName=IP:127.0.0.1\nextendedKeyUsage=serverAuth\n");
  must("openssl x509 -req -in " + quote(csr.string()) + " -CA " + quote(ca.ca_cert.string()) +
       " -CAkey " + quote(ca_key.string()) + " -CAcreateserial -out " +
       quote(ca.server_cert.string()) + " -days 2 -extfile " + quote(ext.string()));
  return ca;
}

SigningKey make_key(const std::filesystem::path& dir, std::string_view name) {
  SigningKey key{dir / (std::string(name) + ".pub"), dir / (std::string(name) + ".key")};
  // -W makes a key without a password and -f overwrites earlier key files of the same name.
  must("minisign -G -W -f -p " + quote(key.public_file.string()) + " -s " +
       quote(key.secret_file.string()));
  return key;
}

std::string sign(const SigningKey& key, const std::filesystem::path& file,
                 std::string_view trusted_comment, bool legacy) {
  // The signature file is written beside `file` with a .minisig suffix, and its contents, not its
  // path, are returned.
  const auto sig = file.string() + ".minisig";
  must("minisign -S" + std::string(legacy ? " -l" : "") + " -s " + quote(key.secret_file.string()) +
       " -m " + quote(file.string()) + " -x " + quote(sig) + " -t " + quote(trusted_comment));
  return read_file(sig);
}

UpdateServer::UpdateServer(const TestCa& ca, const std::filesystem::path& dir, bool plain)
    : routes_(dir / "routes.json"), log_(dir / "requests.jsonl"), plain_(plain) {
  // Both files exist before the server starts, with empty routes and an empty log.
  write_file(routes_, "{}");
  write_file(log_, "");
  int out[2];
  if (pipe(out) != 0) throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // In the child, standard output becomes the pipe's write end and the read end is closed. The
  // parent closes its copy of the write end after spawning, so a read returns 0 once the child
  // exits.
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  const std::string script = UPDATE_SERVER_SCRIPT;
  std::vector<std::string> args = {"python3",    script,
                                   "--cert",     ca.server_cert.string(),
                                   "--key",      ca.server_key.string(),
                                   "--routes",   routes_.string(),
                                   "--log",      log_.string(),
                                   "--lifetime", "900"};
  if (plain) args.push_back("--plain");
  std::vector<char*> argv;
  // The pointers refer into `args`, which stays alive until posix_spawnp has returned.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const int rc = posix_spawnp(&pid_, "python3", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(out[1]);
  if (rc != 0) {
    close(out[0]);
    throw std::runtime_error("cannot start the update server");
  }
  // The first line is the port; wait for it at most 20 seconds.
  std::string line;
  pollfd pfd{out[0], POLLIN, 0};
  // The loop stops at a newline, at end of file, on a read error, or when a single poll sees no
  // data for 20 seconds.
  while (line.find('\n') == std::string::npos && poll(&pfd, 1, 20000) > 0) {
    char buffer[64];
    const ssize_t n = read(out[0], buffer, sizeof buffer);
    if (n <= 0) break;
    line.append(buffer, size_t(n));
  }
  close(out[0]);
  // atoi gives 0 for text that does not start with a number, so a server that printed no port ends
  // up in the throw below.
  port_ = std::atoi(line.c_str());
  if (port_ <= 0) throw std::runtime_error("the update server did not start");
}

UpdateServer::~UpdateServer() {
  if (pid_ > 0) {
    // SIGTERM is sent and waitpid then reaps the child, so no zombie remains after the object
    // ends.
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
}

std::string UpdateServer::base() const {
  return std::string(plain_ ? "http" : "https") + "://127.0.0.1:" + std::to_string(port_);
}

void UpdateServer::set_routes(const nlohmann::json& routes) {
  // The temporary file sits in the same folder as the routes file, so the rename stays within one
  // filesystem and replaces the old file in one step.
  const auto next = routes_.string() + ".next";
  write_file(next, routes.dump());
  std::filesystem::rename(next, routes_);  // the server never reads half a file
}

std::vector<nlohmann::json> UpdateServer::requests() const {
  std::vector<nlohmann::json> out;
  // The log holds one JSON value per line and blank lines are skipped. nlohmann::json::parse
  // throws on a line that is not valid JSON.
  std::istringstream in(read_file(log_));
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) out.push_back(nlohmann::json::parse(line));
  return out;
}

}  // namespace updater_test
