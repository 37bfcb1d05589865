// WHATWG URL Standard parsing and serialisation, origins, and the application/x-www-form-urlencoded
// byte serialiser.
//
// Pure values: a Url may be copied and read from any thread. Parsing never throws; failure is
// std::nullopt. All texts are UTF-8; getters return exactly what the standard's URL API returns.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace tavren::url {

// An origin: a (scheme, host, port) tuple or opaque. Hosts are kept in their serialised form,
// which keeps domains, IPv4 and IPv6 ("[...]") apart.
struct Origin {
  bool opaque = true;
  std::string scheme;
  std::string host;
  std::optional<uint16_t> port;  // nullopt: the scheme's default port

  // ASCII serialisation: "null" for an opaque origin.
  std::string serialize() const;
};

// Tuple equality; an opaque origin equals nothing, not even itself.
bool same_origin(const Origin& a, const Origin& b);

class Url {
 public:
  static std::optional<Url> parse(std::string_view input, const Url* base = nullptr);

  // The URL API getters.
  std::string href() const;
  std::string protocol() const;  // scheme followed by ":"
  std::string username() const;
  std::string password() const;
  std::string host() const;
  std::string hostname() const;
  std::string port() const;
  std::string pathname() const;
  std::string search() const;  // "" for no query and for an empty query
  std::string hash() const;    // "" for no fragment and for an empty fragment

  // Record access where "none" and "empty" differ.
  const std::string& scheme() const { return scheme_; }
  bool special() const;
  bool has_opaque_path() const { return opaque_path_; }
  const std::optional<std::string>& query() const { return query_; }
  const std::optional<std::string>& fragment() const { return fragment_; }

  Origin origin() const;

  // Setters the shell needs. set_path parses its input with the path state (as the pathname
  // setter does) and is ignored for a URL with an opaque path. set_query and set_fragment
  // percent-encode their input with the query / fragment encode sets; nullopt removes the
  // component.
  void set_path(std::string_view path);
  void set_query(std::optional<std::string_view> query);
  void set_fragment(std::optional<std::string_view> fragment);

  friend bool operator==(const Url&, const Url&) = default;

 private:
  friend class Parser;
  std::string scheme_;
  std::string username_;
  std::string password_;
  std::optional<std::string> host_;  // serialised host; nullopt: no host
  std::optional<uint16_t> port_;
  std::vector<std::string> path_;  // segments; for an opaque path, one element
  bool opaque_path_ = false;
  std::optional<std::string> query_;
  std::optional<std::string> fragment_;
};

// application/x-www-form-urlencoded byte serialiser: ASCII alphanumerics and *-._ stay, space
// becomes "+", every other byte becomes %XX with upper-case hex digits.
std::string form_urlencode(std::string_view bytes);

// Serialises name/value pairs as name=value joined by "&", both form-encoded.
std::string form_serialize(const std::vector<std::pair<std::string, std::string>>& pairs);

// ---- UTF-8 --------------------------------------------------------------------------------------
//
// One decoder for the whole shell. NUL is a valid character; surrogates, overlong forms and values
// above U+10FFFF are not.

// The sequence at s[i]: its length and code point when well formed; otherwise the length of the
// maximal ill-formed subpart (which a decoder replaces with one U+FFFD) and no code point.
struct Utf8Step {
  size_t length;
  std::optional<char32_t> code_point;
};
Utf8Step utf8_step(std::string_view s, size_t i);
bool valid_utf8(std::string_view s);
// `s` with each maximal ill-formed subpart replaced by U+FFFD.
std::string utf8_lossy(std::string_view s);

}  // namespace tavren::url
