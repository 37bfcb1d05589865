// What the error page says, and which load failures it stands in for.
#include <gtest/gtest.h>

#include "shell/internal.h"

namespace tavren::shell {
namespace {

// One row of the table: a GError domain and code, and the classification expected for it, where
// std::nullopt means no error page at all; why is printed only when the row fails.
struct FailureCase {
  GQuark domain;
  int code;
  std::optional<LoadFailure> expected;
  const char* why;
};

TEST(LoadFailure, ClassifiesWhatTheErrorPageStandsFor) {
  const FailureCase cases[] = {
      {G_IO_ERROR, G_IO_ERROR_CONNECTION_REFUSED, LoadFailure::Refused, "server down"},
      {G_IO_ERROR, G_IO_ERROR_TIMED_OUT, LoadFailure::TimedOut, ""},
      {G_IO_ERROR, G_IO_ERROR_NETWORK_UNREACHABLE, LoadFailure::Offline, "no route at all"},
      {G_IO_ERROR, G_IO_ERROR_HOST_UNREACHABLE, LoadFailure::Offline, ""},
      {G_RESOLVER_ERROR, G_RESOLVER_ERROR_NOT_FOUND, LoadFailure::NotFound, "DNS"},
      {G_TLS_ERROR, G_TLS_ERROR_BAD_CERTIFICATE, LoadFailure::Tls, "handshake, not verification"},
      {G_IO_ERROR, G_IO_ERROR_BROKEN_PIPE, LoadFailure::Unreachable, "any other transport error"},
      {WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_TRANSPORT, LoadFailure::Unreachable, ""},
      // Not failures of the application: another load took over, or the shell said no.
      {WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED, std::nullopt, "replaced"},
      {G_IO_ERROR, G_IO_ERROR_CANCELLED, std::nullopt, "replaced"},
      {WEBKIT_POLICY_ERROR, WEBKIT_POLICY_ERROR_FRAME_LOAD_INTERRUPTED_BY_POLICY_CHANGE,
       std::nullopt, "the navigation policy refused it"},
      {WEBKIT_PLUGIN_ERROR, WEBKIT_PLUGIN_ERROR_WILL_HANDLE_LOAD, std::nullopt, "a download"},
  };
  for (const auto& c : cases) {
    // Every row uses the same message text, so only the domain and code differ from one row to the
    // next.
    GError* error = g_error_new_literal(c.domain, c.code, "x");
    // Comparing against a std::optional also checks that cancellations and policy or plugin
    // refusals give no value, rather than some failure kind.
    EXPECT_EQ(classify_load_failure(error), c.expected)
        << g_quark_to_string(c.domain) << " " << c.code << " " << c.why;
    // Each error is freed inside the loop, so every row owns exactly one GError.
    g_error_free(error);
  }
}

TEST(ErrorPage, NamesTheProductInPlainEscapedText) {
  // The product name holds each of the five characters HTML escaping must replace. The title check
  // shows every one escaped, and the search for a literal <b> shows none got through raw.
  std::string page = error_page("Acme <b>&\"Co'", LoadFailure::Refused);
  EXPECT_NE(page.find("<title>Acme &lt;b&gt;&amp;&quot;Co&#39; cannot be reached</title>"),
            std::string::npos);
  EXPECT_EQ(page.find("<b>"), std::string::npos);
  EXPECT_EQ(page.find("{{"), std::string::npos) << "every placeholder filled";
  EXPECT_NE(page.find("id=\"retry\""), std::string::npos);
}

TEST(ErrorPage, LoadsNothingFromTheNetwork) {
  for (auto failure : {LoadFailure::Offline, LoadFailure::Tls, LoadFailure::Crashed}) {
    std::string page = error_page("P", failure);
    // Neither src= nor :// may appear, so the markup names no resource or link, and the
    // default-src 'none' policy blocks any load as well.
    EXPECT_EQ(page.find("src="), std::string::npos);
    EXPECT_EQ(page.find("://"), std::string::npos);
    EXPECT_NE(page.find("default-src 'none'"), std::string::npos);
  }
}

TEST(ErrorPage, RepeatedCrashesAskForRetryInsteadOfPromisingIt) {
  // Only Crashed says the product stopped working, and it leaves out the promise to retry by
  // itself that Offline makes.
  EXPECT_NE(error_page("P", LoadFailure::Crashed).find("P stopped working"), std::string::npos);
  EXPECT_EQ(error_page("P", LoadFailure::Crashed).find("try again by itself"), std::string::npos);
  EXPECT_NE(error_page("P", LoadFailure::Offline).find("try again by itself"), std::string::npos);
}

}  // namespace
}  // namespace tavren::shell
