// Package verification against the minisign CLI on the same 256 MiB file and signature, in one
// run, the peak memory of downloading that package from a local HTTPS server, and the time the
// clean-up of installation leftovers takes (--benchmark_filter=Leftovers runs it alone).
//
// Reported: bytes_per_second (wall clock) and cpu_MiB_per_s (CPU time of the verifying thread or
// of the minisign process, steadier on a busy machine) of both verifiers: compare the lines in
// pairs. For the download: the package size, the probe process's peak resident memory (VmHWM),
// its resident memory at start and the peak's excess over the package size.
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>

#include <sodium.h>

#include "support.h"
#include "updates/updater/updater.h"

namespace upd = tavren::updates;
using namespace updater_test;

extern char** environ;

namespace {

constexpr size_t kPackageSize = 256u << 20;

struct Fixture {
  TempDir dir;
  SigningKey key = make_key(dir.path(), "bench");
  std::filesystem::path package = dir / "package.AppImage";
  std::string signature_file;
  std::string legacy_file;
  upd::PackageBytes bytes;

  Fixture() {
    if (sodium_init() < 0) std::abort();
    {
      // Deterministic bytes that do not compress: the verifier cannot take shortcuts.
      std::vector<unsigned char> block(1 << 20);
      unsigned char seed[randombytes_SEEDBYTES] = {7};
      std::FILE* f = std::fopen(package.c_str(), "wb");
      for (size_t done = 0; done < kPackageSize; done += block.size()) {
        seed[1] = static_cast<unsigned char>(done >> 20);
        seed[2] = static_cast<unsigned char>(done >> 28);
        randombytes_buf_deterministic(block.data(), block.size(), seed);
        bytes.append(block.data(), block.size());
        std::fwrite(block.data(), 1, block.size(), f);
      }
      std::fclose(f);
    }
    signature_file = sign(key, package, "timestamp:1\tfile:package.AppImage\tversion:1.4.0");
    write_file(dir / "prehashed.minisig", signature_file);
    legacy_file = sign(key, package, "timestamp:1\tfile:package.AppImage\tversion:1.4.0", true);
    write_file(dir / "legacy.minisig", legacy_file);
  }
};

// Made by the first benchmark that runs; main removes it (and its files in /tmp).
Fixture* made = nullptr;
Fixture& fixture() {
  if (!made) made = new Fixture;
  return *made;
}

double seconds(const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; }

// Runs a program to its end; adds the CPU time (user + system) it used to `cpu`.
int spawn_wait(std::vector<std::string> args, double& cpu) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid;
  if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
  int status = 0;
  rusage usage{};
  wait4(pid, &status, 0, &usage);
  cpu += seconds(usage.ru_utime) + seconds(usage.ru_stime);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// CPU time of the calling thread, which the machine's other load does not inflate.
double thread_cpu() {
  rusage usage{};
  getrusage(RUSAGE_THREAD, &usage);
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

void verify_in_process(benchmark::State& state, bool legacy) {
  Fixture& f = fixture();
  const std::string sig = base64(legacy ? f.legacy_file : f.signature_file);
  const std::string pub = f.key.pubkey_base64();
  const double start = thread_cpu();
  for (auto _ : state) {
    const auto ok = upd::verify(f.bytes.bytes(), pub, sig, "1.4.0", true);
    if (!ok) state.SkipWithError(ok.error().detail.c_str());
  }
  state.counters["cpu_MiB_per_s"] =
      double(state.iterations()) * kPackageSize / 1048576.0 / (thread_cpu() - start);
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kPackageSize));
}

void minisign_cli(benchmark::State& state, bool legacy) {
  Fixture& f = fixture();
  const std::string sig = (f.dir / (legacy ? "legacy.minisig" : "prehashed.minisig")).string();
  double cpu = 0;
  for (auto _ : state) {
    if (spawn_wait({"minisign", "-V", "-q", "-p", f.key.public_file.string(), "-m",
                    f.package.string(), "-x", sig},
                   cpu) != 0)
      state.SkipWithError("minisign -V failed");
  }
  state.counters["cpu_MiB_per_s"] = double(state.iterations()) * kPackageSize / 1048576.0 / cpu;
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kPackageSize));
}

// Both verifiers alternately in each iteration, so the machine's load falls on both alike.
// Reported: how many times faster ours is than the CLI, by wall clock and by CPU time.
void BM_Verify_Paired(benchmark::State& state) {
  const bool legacy = state.range(0) != 0;
  Fixture& f = fixture();
  const std::string sig_file = (f.dir / (legacy ? "legacy.minisig" : "prehashed.minisig")).string();
  const std::string sig = base64(legacy ? f.legacy_file : f.signature_file);
  const std::string pub = f.key.pubkey_base64();
  using Clock = std::chrono::steady_clock;
  double ours_wall = 0, ours_cpu = 0, cli_wall = 0, cli_cpu = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    const double c0 = thread_cpu();
    if (!upd::verify(f.bytes.bytes(), pub, sig, "1.4.0", true)) state.SkipWithError("verify");
    ours_cpu += thread_cpu() - c0;
    const auto t1 = Clock::now();
    if (spawn_wait({"minisign", "-V", "-q", "-p", f.key.public_file.string(), "-m",
                    f.package.string(), "-x", sig_file},
                   cli_cpu) != 0)
      state.SkipWithError("minisign -V failed");
    const auto t2 = Clock::now();
    ours_wall += std::chrono::duration<double>(t1 - t0).count();
    cli_wall += std::chrono::duration<double>(t2 - t1).count();
  }
  state.counters["ours_ms"] = ours_wall * 1e3 / double(state.iterations());
  state.counters["cli_ms"] = cli_wall * 1e3 / double(state.iterations());
  state.counters["speedup_wall"] = cli_wall / ours_wall;
  state.counters["speedup_cpu"] = cli_cpu / ours_cpu;
}

void BM_Verify_Prehashed_Tavren(benchmark::State& s) { verify_in_process(s, false); }
void BM_Verify_Prehashed_MinisignCli(benchmark::State& s) { minisign_cli(s, false); }
void BM_Verify_Legacy_Tavren(benchmark::State& s) { verify_in_process(s, true); }
void BM_Verify_Legacy_MinisignCli(benchmark::State& s) { minisign_cli(s, true); }

void BM_Download_PeakMemory(benchmark::State& state) {
  Fixture& f = fixture();
  const TestCa ca = make_test_ca(f.dir.path(), "bench");
  setenv("SSL_CERT_FILE", ca.ca_cert.c_str(), 1);
  UpdateServer server(ca, f.dir.path());
  server.set_routes(
      {{"/releases/package.AppImage", {{"status", 200}, {"file", f.package.string()}}}});
  const std::string out = (f.dir / "probe.out").string();
  double peak_mib = 0, before_mib = 0;
  for (auto _ : state) {
    const std::string command = quote(DOWNLOAD_PROBE) + " " +
                                quote(server.base() + "/releases/package.AppImage") + " " +
                                quote(f.key.pubkey_base64()) + " " +
                                quote(base64(f.signature_file)) + " 1.4.0 > " + quote(out);
    const CommandResult r = run(command);
    size_t size = 0;
    long before = 0, after = 0;
    if (r.status != 0 ||
        std::sscanf(read_file(out).c_str(), "%zu %ld %ld", &size, &before, &after) != 3 ||
        size != kPackageSize) {
      state.SkipWithError(("probe failed: " + r.output).c_str());
      break;
    }
    peak_mib = after / 1024.0;
    before_mib = before / 1024.0;
  }
  const double package_mib = kPackageSize / 1048576.0;
  state.counters["package_MiB"] = package_mib;
  state.counters["peak_MiB"] = peak_mib;
  state.counters["start_MiB"] = before_mib;
  state.counters["over_package_MiB"] = peak_mib - package_mib;
}

// The clean-up of leftovers that runs once after start-up, over temporary locations holding
// `entries` unrelated names each and four stale leftovers that stay (a running installation's:
// locked here), so every round does the same work.
void BM_Leftovers_Sweep(benchmark::State& state) {
  TempDir dir;
  for (const char* sub : {"tmp", "cache", "app"}) std::filesystem::create_directories(dir / sub);
  setenv("TMPDIR", (dir / "tmp").c_str(), 1);
  setenv("XDG_CACHE_HOME", (dir / "cache").c_str(), 1);
  const auto app = dir / "app" / "Tavren.AppImage";
  write_file(app, "app");
  for (int64_t i = 0; i < state.range(0); ++i)
    for (const char* sub : {"tmp", "cache", "app"})
      write_file(dir / sub / ("unrelated-" + std::to_string(i)), "");
  upd::InstallSystem system;
  std::vector<int> held;
  for (const char* rel : {"app/.Tavren.AppImage.update-a1B2c3", "tmp/tavren-update-backup-a1B2c3",
                          "cache/tavren-update-deb-a1B2c3", "app/tavren-update-backup-b1B2c3"}) {
    const auto path = dir / rel;
    if (std::string(rel).starts_with("app/."))
      write_file(path, "x");
    else
      std::filesystem::create_directories(path);
    held.push_back(*system.hold(path));
  }
  for (auto _ : state) upd::remove_stale_leftovers(app, system, std::chrono::seconds(0));
  for (int fd : held) system.close(fd);
  state.counters["names"] = double(3 * state.range(0) + 5);
}

BENCHMARK(BM_Leftovers_Sweep)->Arg(100)->Arg(10000)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_Verify_Prehashed_Tavren)->Unit(benchmark::kMillisecond)->MinTime(3)->UseRealTime();
BENCHMARK(BM_Verify_Prehashed_MinisignCli)
    ->Unit(benchmark::kMillisecond)
    ->MinTime(3)
    ->UseRealTime();
BENCHMARK(BM_Verify_Legacy_Tavren)->Unit(benchmark::kMillisecond)->MinTime(3)->UseRealTime();
BENCHMARK(BM_Verify_Legacy_MinisignCli)->Unit(benchmark::kMillisecond)->MinTime(3)->UseRealTime();
BENCHMARK(BM_Verify_Paired)
    ->ArgName("legacy")
    ->Arg(0)
    ->Arg(1)
    ->Iterations(6)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Download_PeakMemory)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  delete made;
  return 0;
}
