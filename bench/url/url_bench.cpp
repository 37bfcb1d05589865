// Parse + serialise throughput of the URL module on a mix of realistic https URLs, in URLs per
// second on one core (items_per_second). Run: build/bin/url_bench
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "url/url.h"

namespace {

// The kinds of URL the shell meets: the hosted application and its deep links, sign-in
// callbacks, update endpoints, and the web links a page opens.
const std::vector<std::string>& mix() {
  static const std::vector<std::string> urls = {
      "https://app.usetavren.example/",
      "https://app.usetavren.example/threads/42",
      "https://app.usetavren.example/?desktop-open#path=%2Fthreads%2F42",
      "https://app.usetavren.example/settings/notifications?tab=desktop",
      "https://releases.usetavren.example/latest/updater.json",
      "https://releases.usetavren.example/download/v0.2.60/Tavren_0.2.60_amd64.AppImage.tar.gz",
      "https://accounts.example.com/o/oauth2/v2/auth?client_id=1234567890-abc.apps.example.com"
      "&redirect_uri=http%3A%2F%2F127.0.0.1%3A47123%2Fcallback&response_type=code"
      "&scope=openid%20email%20profile&state=af0ifjsldkj&code_challenge_method=S256",
      "https://www.example.com/search?q=webkit+gtk+url+parser&hl=en&source=hp",
      "https://en.wikipedia.org/wiki/Uniform_Resource_Locator#Syntax",
      "https://github.example/org/repo/blob/main/src/url/url.cpp#L120-L140",
      "https://cdn.example.net/assets/js/app.3f9a2c1b.min.js",
      "https://images.example.net/photos/2024/05/12/IMG_2041.jpg?w=1200&h=800&fit=crop",
      "https://api.example.io:8443/v1/users/8f14e45f/messages?limit=50&cursor=eyJpZCI6MTIzfQ",
      "https://docs.example.org/guide/../reference/./api.html",
      "https://user:secret@intranet.example.com/reports/q3.pdf",
      "HTTPS://WWW.EXAMPLE.COM:443/Index.HTML",
      "https://news.example.co.uk/world/europe-12345678",
      "https://shop.example.de/produkte/k%C3%BCche?sort=preis&order=asc",
      "https://b\xC3\xBC"
      "cher.example/katalog/neu",
      "https://[2001:db8::1]/status",
  };
  return urls;
}

void BM_ParseAndHref(benchmark::State& state) {
  const auto& urls = mix();
  size_t bytes = 0;
  for (const auto& u : urls) bytes += u.size();
  for (auto _ : state) {
    for (const auto& u : urls) {
      auto url = tavren::url::Url::parse(u);
      std::string href = url->href();
      benchmark::DoNotOptimize(href.data());
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * urls.size()));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_ParseAndHref);

// Floor for the figure above on the same machine and run: copying each input into a new string
// (one allocation each, as href() makes). Compare the two as a ratio.
void BM_CopyInputs(benchmark::State& state) {
  const auto& urls = mix();
  for (auto _ : state) {
    for (const auto& u : urls) {
      std::string copy(u);
      benchmark::DoNotOptimize(copy.data());
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * urls.size()));
}
BENCHMARK(BM_CopyInputs);

// The same mix resolved against the hosted application URL, as navigations are.
void BM_ParseRelativeToBase(benchmark::State& state) {
  const auto base = tavren::url::Url::parse("https://app.usetavren.example/threads/");
  const std::vector<std::string> inputs = {"42", "../settings?tab=desktop", "/?desktop-open#x",
                                           "#path=%2Fa", "//cdn.example.net/a.js"};
  for (auto _ : state) {
    for (const auto& u : inputs) {
      auto url = tavren::url::Url::parse(u, &*base);
      std::string href = url->href();
      benchmark::DoNotOptimize(href.data());
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * inputs.size()));
}
BENCHMARK(BM_ParseRelativeToBase);

void BM_OriginCompare(benchmark::State& state) {
  const auto hosted = tavren::url::Url::parse("https://app.usetavren.example/");
  const auto other = tavren::url::Url::parse("https://app.usetavren.example/threads/42?x#y");
  for (auto _ : state) {
    bool same = tavren::url::same_origin(hosted->origin(), other->origin());
    benchmark::DoNotOptimize(same);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_OriginCompare);

}  // namespace

BENCHMARK_MAIN();
