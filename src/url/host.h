// Host parsing for the URL module: domains (through ICU's UTS #46 processing), IPv4, IPv6 and
// opaque hosts. Internal to src/url; the unit tests reach it directly to run the IDNA vectors.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tavren::url::detail {

// Parses a host and returns its serialisation ("[...]" for IPv6), or nullopt on failure.
// `opaque` is true for URLs of a non-special scheme.
std::optional<std::string> parse_host(std::string_view input, bool opaque);

// Domain to ASCII with the options web URLs use (non-strict): nullopt on failure. The input is
// UTF-8; bytes that are not valid UTF-8 make the domain fail. An ASCII domain is lowercased and
// fails only on a forbidden domain code point, whatever its "xn--" labels hold.
std::optional<std::string> domain_to_ascii(std::string_view domain);

}  // namespace tavren::url::detail
