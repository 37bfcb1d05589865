/*
 * Turns the host part of a URL into its serialised form. parse_host picks the parser: a bracketed
 * IPv6 literal goes through parse_ipv6 and serialize_ipv6, a host of a non-special scheme through
 * the opaque-host encoder, and anything else is percent-decoded, passed through domain_to_ascii
 * and, when its last label looks numeric, reread as IPv4. domain_to_ascii lowercases pure ASCII
 * names itself and sends the rest to one shared ICU UTS #46 object, after first rewriting the code
 * points listed in kRemaps. The parsers report failure as nullopt, and the only state kept is that
 * ICU object.
 */
#include "url/host.h"

#include <unicode/uidna.h>

#include <array>
#include <cstdint>

#include "url/url.h"

namespace tavren::url::detail {
namespace {

// Uppercase digits, so the escapes written by the opaque-host encoder come out as %XX with
// capitals.
constexpr char kHexUpper[] = "0123456789ABCDEF";

// Value of one hex digit in either case, or -1 for any other byte; callers test for a negative
// result.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Bit 1: forbidden host code point; bit 2: forbidden domain code point.
constexpr std::array<uint8_t, 256> kForbidden = [] {
  std::array<uint8_t, 256> table{};
  // Each listed byte gets both bits, since a forbidden host code point is also a forbidden domain
  // code point; the explicit length keeps the leading NUL inside the view.
  for (unsigned char c : std::string_view("\0\t\n\r #/:<>?@[\\]^|", 17)) table[c] = 3;
  // Domains also forbid every C0 control, '%' and DEL; these get only bit 2, so an opaque host may
  // still hold a '%'.
  for (int c = 0; c <= 0x1F; ++c) table[c] |= 2;
  table['%'] |= 2;
  table[0x7F] |= 2;
  return table;
}();

bool is_forbidden_host_byte(unsigned char c) { return kForbidden[c] & 1; }
bool is_forbidden_domain_byte(unsigned char c) { return kForbidden[c] & 2; }

// Decodes each '%' followed by two hex digits into one byte; a '%' without two hex digits after it
// is copied unchanged, so "%4" and "%zz" pass through. The decoded bytes may take any value, and
// domain_to_ascii then decides whether they form a valid domain.
std::string percent_decode(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    int hi, lo;
    if (in[i] == '%' && i + 2 < in.size() && (hi = hex_value(in[i + 1])) >= 0 &&
        (lo = hex_value(in[i + 2])) >= 0) {
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else {
      out.push_back(in[i]);
    }
  }
  return out;
}

// Parses one dotted part of an IPv4 address (decimal, 0x-hex or 0-octal). Values above 2^32
// saturate, which is enough to reject them.
bool parse_ipv4_number(std::string_view s, uint64_t& out) {
  if (s.empty()) return false;
  int radix = 10;
  // A "0x" or "0X" prefix means hex and any other leading zero means octal, so "0x1F" is 31 and
  // "017" is 15; a lone "0" stays decimal, and a bare "0x" leaves no digits to read and yields 0.
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    radix = 16;
    s.remove_prefix(2);
  } else if (s.size() >= 2 && s[0] == '0') {
    radix = 8;
    s.remove_prefix(1);
  }
  uint64_t v = 0;
  for (char c : s) {
    int d;
    if (radix == 16) {
      d = hex_value(c);
    } else {
      d = (c >= '0' && c <= '9') ? c - '0' : -1;
      // Digits 8 and 9 are refused in octal.
      if (d >= radix) d = -1;
    }
    if (d < 0) return false;
    v = v * radix + d;
    // Clamping keeps the multiplication from wrapping: any value past 2^32 stays above every limit
    // parse_ipv4 accepts, so it is still rejected.
    if (v > 0x100000000ull) v = 0x100000001ull;
  }
  out = v;
  return true;
}

// Decides whether a host must be read as IPv4: after one trailing dot is dropped, its last label
// is all digits or parses as a number, so "example.0x10" is true and "example.com" false. A host
// of just "." is false.
bool ends_in_a_number(std::string_view s) {
  if (!s.empty() && s.back() == '.') {
    if (s.size() == 1) return false;
    s.remove_suffix(1);
  }
  size_t dot = s.rfind('.');
  std::string_view last = dot == std::string_view::npos ? s : s.substr(dot + 1);
  if (!last.empty()) {
    bool digits = true;
    for (char c : last) digits = digits && c >= '0' && c <= '9';
    if (digits) return true;
  }
  uint64_t ignored;
  return parse_ipv4_number(last, ignored);
}

std::optional<uint32_t> parse_ipv4(std::string_view s) {
  std::array<uint64_t, 4> numbers{};
  size_t count = 0;
  // One trailing dot is allowed, as in "1.2.3.4."; any further dot leaves an empty part, which
  // fails to parse.
  if (!s.empty() && s.back() == '.' && s.size() > 1) s.remove_suffix(1);
  size_t start = 0;
  while (true) {
    size_t dot = s.find('.', start);
    std::string_view part = s.substr(start, dot == std::string_view::npos ? s.npos : dot - start);
    // A fifth part fails before it is parsed.
    if (count == 4) return std::nullopt;
    if (!parse_ipv4_number(part, numbers[count])) return std::nullopt;
    ++count;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  for (size_t i = 0; i + 1 < count; ++i) {
    if (numbers[i] > 255) return std::nullopt;
  }
  uint64_t limit = 1ull << (8 * (5 - count));
  if (numbers[count - 1] >= limit) return std::nullopt;
  uint64_t ipv4 = numbers[count - 1];
  // Leading parts go to the high bytes in order, part i into byte 3 - i.
  for (size_t i = 0; i + 1 < count; ++i) ipv4 += numbers[i] << (8 * (3 - i));
  return static_cast<uint32_t>(ipv4);
}

// Dotted decimal, most significant byte first, with no leading zeros.
std::string serialize_ipv4(uint32_t a) {
  std::string out;
  for (int i = 3; i >= 0; --i) {
    out += std::to_string((a >> (8 * i)) & 0xFF);
    if (i) out.push_back('.');
  }
  return out;
}

// Reads the text between the brackets into eight 16-bit pieces. `compress` records the piece index
// where "::" stood, and the pieces read after it are moved to the end once the text is done. Each
// piece takes at most four hex digits, and the last 32 bits may be written as dotted decimal.
std::optional<std::array<uint16_t, 8>> parse_ipv6(std::string_view in) {
  std::array<uint16_t, 8> address{};
  int piece = 0;
  int compress = -1;
  size_t p = 0;
  const size_t n = in.size();
  auto at = [&](size_t i) -> int { return i < n ? static_cast<unsigned char>(in[i]) : -1; };
  // A leading colon is valid only as the start of "::".
  if (at(p) == ':') {
    if (at(p + 1) != ':') return std::nullopt;
    p += 2;
    compress = ++piece;
  }
  while (at(p) != -1) {
    // Text left over after eight pieces fails.
    if (piece == 8) return std::nullopt;
    if (at(p) == ':') {
      // Only one "::" is allowed.
      if (compress != -1) return std::nullopt;
      ++p;
      compress = ++piece;
      continue;
    }
    unsigned value = 0;
    int length = 0;
    while (length < 4 && at(p) != -1 && hex_value(static_cast<char>(at(p))) >= 0) {
      value = value * 16 + hex_value(static_cast<char>(at(p)));
      ++p;
      ++length;
    }
    // A dot after hex digits means those digits begin an embedded IPv4 address: rewind to reread
    // them as decimal, which needs at least two free pieces.
    if (at(p) == '.') {
      if (length == 0) return std::nullopt;
      p -= length;
      if (piece > 6) return std::nullopt;
      int numbers_seen = 0;
      while (at(p) != -1) {
        int ipv4_piece = -1;
        if (numbers_seen > 0) {
          if (at(p) == '.' && numbers_seen < 4) {
            ++p;
          } else {
            return std::nullopt;
          }
        }
        if (at(p) < '0' || at(p) > '9') return std::nullopt;
        while (at(p) >= '0' && at(p) <= '9') {
          int number = at(p) - '0';
          if (ipv4_piece == -1) {
            ipv4_piece = number;
          } else if (ipv4_piece == 0) {
            return std::nullopt;
          } else {
            ipv4_piece = ipv4_piece * 10 + number;
          }
          if (ipv4_piece > 255) return std::nullopt;
          ++p;
        }
        // Two decimal parts make one piece, so "1.2" becomes 0x0102.
        address[piece] = static_cast<uint16_t>(address[piece] * 0x100 + ipv4_piece);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece;
      }
      // Exactly four decimal parts are needed, and the IPv4 part must end the address.
      if (numbers_seen != 4) return std::nullopt;
      break;
    } else if (at(p) == ':') {
      ++p;
      // A single trailing colon fails; a second colon is read as "::" on the next pass.
      if (at(p) == -1) return std::nullopt;
    } else if (at(p) != -1) {
      return std::nullopt;
    }
    address[piece] = static_cast<uint16_t>(value);
    ++piece;
  }
  if (compress != -1) {
    // Moves the pieces written after "::" to the end. For "::1", compress is 1 and piece is 2, so
    // one swap puts the 1 into piece 7 and leaves zeros before it.
    int swaps = piece - compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(address[piece], address[compress + swaps - 1]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    // Without "::" all eight pieces must be present.
    return std::nullopt;
  }
  return address;
}

std::string serialize_ipv6(const std::array<uint16_t, 8>& a) {
  // Compress the first longest run of two or more zero pieces.
  int compress = -1, best = 1;
  for (int i = 0; i < 8;) {
    if (a[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && a[j] == 0) ++j;
    // Only a strictly longer run replaces the best one, so the first of two equal runs is
    // compressed; best starts at 1, so a single zero piece is written as "0".
    if (j - i > best) {
      best = j - i;
      compress = i;
    }
    i = j;
  }
  // Output is bracketed and lowercase with no leading zeros; pieces 1,0,0,0,0,0,0,1 give "[1::1]".
  std::string out = "[";
  bool ignore0 = false;
  for (int i = 0; i < 8; ++i) {
    if (ignore0 && a[i] == 0) continue;
    ignore0 = false;
    // At the compressed run, the colon already written after the previous piece plus this one form
    // "::"; at index 0 both colons come from here.
    if (compress == i) {
      out += i == 0 ? "::" : ":";
      ignore0 = true;
      continue;
    }
    char buf[4];
    int len = 0;
    unsigned v = a[i];
    do {
      buf[len++] = "0123456789abcdef"[v & 0xF];
      v >>= 4;
    } while (v);
    while (len) out.push_back(buf[--len]);
    if (i != 7) out.push_back(':');
  }
  out.push_back(']');
  return out;
}

// Non-special hosts are neither decoded nor lowercased: a forbidden host byte fails, and bytes
// outside printable ASCII, including every byte of a multi-byte UTF-8 character, become %XX, while
// '%' itself is kept.
std::optional<std::string> parse_opaque_host(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  for (char ch : in) {
    auto c = static_cast<unsigned char>(ch);
    if (is_forbidden_host_byte(c)) return std::nullopt;
    if (c < 0x20 || c > 0x7E) {
      out.push_back('%');
      out.push_back(kHexUpper[c >> 4]);
      out.push_back(kHexUpper[c & 0xF]);
    } else {
      out.push_back(ch);
    }
  }
  return out;
}

// Mapping-table changes of UTS #46 made after Unicode 15.0, the version of the ICU we link (72):
// code points that ICU still disallows but the current table maps to a character ICU accepts,
// or ignores (to == 0). Applying them first gives the current result, since ICU leaves the
// replacements as they are. Sorted by `first`.
struct Remap {
  char32_t first, last, to;  // [first, last] -> to, to + 1, ...
};
constexpr Remap kRemaps[] = {
    {0x04C0, 0x04C0, 0x04CF},    {0x10A0, 0x10C5, 0x2D00},   {0x115F, 0x1160, 0},
    {0x17B4, 0x17B5, 0},         {0x180E, 0x180E, 0},        {0x1E9E, 0x1E9E, 0x00DF},
    {0x2061, 0x2063, 0},         {0x206A, 0x206F, 0},        {0x2132, 0x2132, 0x214E},
    {0x2183, 0x2183, 0x2184},    {0x3164, 0x3164, 0},        {0xFFA0, 0xFFA0, 0},
    {0x1D173, 0x1D17A, 0},       {0x2F868, 0x2F868, 0x36FC}, {0x2F874, 0x2F874, 0x5F53},
    {0x2F91F, 0x2F91F, 0x243AB}, {0x2F95F, 0x2F95F, 0x7AEE}, {0x2F9BF, 0x2F9BF, 0x45D7},
};

// Writes the UTF-8 form of a code point in two, three or four bytes; there is no one-byte form, so
// it expects a code point of 0x80 or above.
void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
  }
  out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
}

// Linear scan that stops at the first range beginning after `cp`, relying on the sort order;
// returns nullptr when no range holds it.
const Remap* find_remap(char32_t cp) {
  for (const auto& r : kRemaps) {
    if (cp < r.first) break;
    if (cp <= r.last) return &r;
  }
  return nullptr;
}

// Returns `domain` with kRemaps applied, or nothing when none applies.
std::optional<std::string> remap_for_icu(std::string_view domain) {
  // Stays empty until the first remapped code point, when it takes a copy of everything before it,
  // so a domain with nothing to remap is never copied.
  std::optional<std::string> out;
  for (size_t i = 0; i < domain.size();) {
    // Ill-formed bytes are copied one by one and left for ICU to refuse.
    Utf8Step step{0, std::nullopt};
    // ASCII bytes are never remapped, so only bytes of 0x80 and above are decoded.
    if (static_cast<unsigned char>(domain[i]) >= 0x80) step = utf8_step(domain, i);
    const size_t len = step.code_point ? step.length : 0;
    const char32_t cp = step.code_point.value_or(0);
    const Remap* remap = len ? find_remap(cp) : nullptr;
    if (remap && !out) out.emplace(domain.substr(0, i));
    if (remap) {
      // Ranges map in order: the n-th code point of [first, last] goes to to + n, and a zero
      // target drops the code point.
      if (remap->to) append_utf8(*out, remap->to + (cp - remap->first));
    } else if (out) {
      out->append(domain.substr(i, len ? len : 1));
    }
    i += len ? len : 1;
  }
  return out;
}

// Creates the ICU object on first use; a function-local static is initialised once even across
// threads. A failure caches nullptr, so every later non-ASCII domain fails. All callers share the
// object, and it is never closed.
const UIDNA* uts46() {
  // Nontransitional processing, Bidi and ContextJ checks, no STD3 rules and no DNS length
  // check; hyphen placement is not checked either (those errors are masked below).
  static const UIDNA* instance = [] {
    UErrorCode err = U_ZERO_ERROR;
    UIDNA* idna =
        uidna_openUTS46(UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII |
                            UIDNA_NONTRANSITIONAL_TO_UNICODE,
                        &err);
    return U_SUCCESS(err) ? idna : nullptr;
  }();
  return instance;
}

}  // namespace

// Copies and lowercases ASCII bytes in one pass. The first byte of 0x80 or above stops the pass
// and sends the whole domain to ICU, so forbidden bytes after that point are checked only in ICU's
// output. "Example.COM" gives "example.com" without ICU.
std::optional<std::string> domain_to_ascii(std::string_view domain) {
  // An ASCII domain is only lowercased: browsers accept ASCII names whatever UTS #46 would say
  // of them (malformed "xn--" labels included), so only the rest goes through ICU.
  std::string out(domain.size(), '\0');
  bool needs_icu = false;
  for (size_t i = 0; i < domain.size(); ++i) {
    auto c = static_cast<unsigned char>(domain[i]);
    if (c >= 0x80) {
      needs_icu = true;
      break;
    }
    if (is_forbidden_domain_byte(c)) return std::nullopt;
    out[i] = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
  }
  if (needs_icu) {
    const UIDNA* idna = uts46();
    if (!idna) return std::nullopt;
    std::optional<std::string> remapped = remap_for_icu(domain);
    // `domain` now views `remapped`, which lives to the end of this block.
    if (remapped) domain = *remapped;
    // A first guess at the output size; on overflow ICU returns the size it needs, and the second
    // call gets exactly that.
    out.resize(domain.size() * 4 + 64);
    UIDNAInfo info = UIDNA_INFO_INITIALIZER;
    UErrorCode err = U_ZERO_ERROR;
    int32_t len = uidna_nameToASCII_UTF8(idna, domain.data(), static_cast<int32_t>(domain.size()),
                                         out.data(), static_cast<int32_t>(out.size()), &info, &err);
    if (err == U_BUFFER_OVERFLOW_ERROR) {
      out.resize(len);
      info = UIDNA_INFO_INITIALIZER;
      err = U_ZERO_ERROR;
      len = uidna_nameToASCII_UTF8(idna, domain.data(), static_cast<int32_t>(domain.size()),
                                   out.data(), static_cast<int32_t>(out.size()), &info, &err);
    }
    if (U_FAILURE(err)) return std::nullopt;
    // Label and name lengths are not checked, nor hyphen placement.
    constexpr uint32_t kIgnored = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG |
                                  UIDNA_ERROR_DOMAIN_NAME_TOO_LONG | UIDNA_ERROR_LEADING_HYPHEN |
                                  UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;
    // Any other error bit, such as a disallowed code point or a failed Bidi or ContextJ check,
    // makes the domain fail.
    if (info.errors & ~kIgnored) return std::nullopt;
    out.resize(len);
    // ICU's output is checked again, since mapping can produce bytes the ASCII pass would have
    // refused.
    for (char c : out) {
      if (is_forbidden_domain_byte(static_cast<unsigned char>(c))) return std::nullopt;
    }
  }
  // An empty domain fails on both paths.
  if (out.empty()) return std::nullopt;
  return out;
}

std::optional<std::string> parse_host(std::string_view input, bool opaque) {
  if (!input.empty() && input.front() == '[') {
    // Only a closing bracket ends the literal, and the text between the brackets is parsed without
    // them.
    if (input.size() < 2 || input.back() != ']') return std::nullopt;
    auto address = parse_ipv6(input.substr(1, input.size() - 2));
    if (!address) return std::nullopt;
    return serialize_ipv6(*address);
  }
  if (opaque) return parse_opaque_host(input);
  std::optional<std::string> ascii;
  // Percent-decoding comes before IDNA, so "%41.com" reads as "a.com"; without a '%' the input is
  // used as it is, with no copy.
  if (input.find('%') != std::string_view::npos) {
    ascii = domain_to_ascii(percent_decode(input));
  } else {
    ascii = domain_to_ascii(input);
  }
  if (!ascii) return std::nullopt;
  // A host whose last label is numeric must be a valid IPv4 address or the whole host fails, so
  // "a.1" is refused rather than kept as a domain.
  if (ends_in_a_number(*ascii)) {
    auto v4 = parse_ipv4(*ascii);
    if (!v4) return std::nullopt;
    return serialize_ipv4(*v4);
  }
  return ascii;
}

}  // namespace tavren::url::detail
