/*
 * Parses text into a Url and writes it back out. Url::parse trims outer spaces and controls,
 * clean_input strips tabs and newlines and replaces ill-formed UTF-8, and a Parser then runs its
 * state machine over the bytes, filling the Url's scheme, credentials, host, port, path segments,
 * query and fragment. Hosts go through detail::parse_host, and the other components are
 * percent-encoded from one shared bit table. href and the getters serialise those fields, origin
 * and same_origin compare them, and set_path reruns the Parser from its path-start state in
 * override mode.
 */
#include "url/url.h"

#include <array>
#include <cstring>

#include "url/host.h"

namespace tavren::url {
namespace {

// What at() returns outside the input on either side, so states can test for the end as a byte
// value.
constexpr int kEof = -1;
constexpr char kHexUpper[] = "0123456789ABCDEF";

// Percent-encode sets, one bit each. The C0 control set is part of every other set.
enum : uint8_t {
  // Each set is one bit in kEncodeTable; a byte is encoded when its entry shares a bit with the
  // set asked for.
  kC0Set = 1,
  kFragmentSet = 2,
  kQuerySet = 4,
  kSpecialQuerySet = 8,
  kPathSet = 16,
  kUserinfoSet = 32,
};

// Builds each set on a smaller one: special query adds '\'' to query, path adds to query, and
// userinfo adds to path, while fragment stands apart. So '#' is encoded in a query, path or
// userinfo but stays literal in a fragment.
constexpr std::array<uint8_t, 256> make_encode_table() {
  std::array<uint8_t, 256> table{};
  for (int c = 0; c < 256; ++c) {
    auto any_of = [c](std::string_view chars) {
      return chars.find(static_cast<char>(c)) != std::string_view::npos;
    };
    // Because every byte above 0x7E counts as C0, each byte of a non-ASCII character is
    // percent-encoded in every set.
    bool c0 = c < 0x20 || c > 0x7E;
    bool fragment = c0 || any_of(" \"<>`");
    bool query = c0 || any_of(" \"#<>");
    bool special_query = query || c == '\'';
    bool path = query || any_of("?^`{}");
    bool userinfo = path || any_of("/:;=@[\\]|");
    table[c] =
        static_cast<uint8_t>((c0 ? kC0Set : 0) | (fragment ? kFragmentSet : 0) |
                             (query ? kQuerySet : 0) | (special_query ? kSpecialQuerySet : 0) |
                             (path ? kPathSet : 0) | (userinfo ? kUserinfoSet : 0));
  }
  return table;
}

constexpr std::array<uint8_t, 256> kEncodeTable = make_encode_table();

// Appends `in`, percent-encoding the bytes of `set`; runs that need no encoding go in whole.
void append_encoded(std::string& out, std::string_view in, uint8_t set) {
  const size_t n = in.size();
  size_t i = 0;
  while (i < n) {
    size_t j = i;
    while (j < n && !(kEncodeTable[static_cast<unsigned char>(in[j])] & set)) ++j;
    out.append(in.data() + i, j - i);
    if (j == n) break;
    auto c = static_cast<unsigned char>(in[j]);
    char esc[3] = {'%', kHexUpper[c >> 4], kHexUpper[c & 0xF]};
    out.append(esc, 3);
    i = j + 1;
  }
}

bool is_alpha(int c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(int c) { return c >= '0' && c <= '9'; }
char to_lower(int c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); }

// -1 for schemes without a default; it matches no parsed port, since a parsed port is always 0 to
// 65535.
int default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return -1;
}

bool is_special_scheme(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" ||
         scheme == "ftp" || scheme == "file";
}

// '|' counts as a drive separator here but not in the normalized form; kPath rewrites it to ':'.
bool is_windows_drive_letter(std::string_view s) {
  return s.size() == 2 && is_alpha(s[0]) && (s[1] == ':' || s[1] == '|');
}

bool is_normalized_windows_drive_letter(std::string_view s) {
  return s.size() == 2 && is_alpha(s[0]) && s[1] == ':';
}

// A drive letter at the start of the remaining input, followed by the end or a delimiter: "c:/x"
// and "c|" qualify, "c:x" does not.
bool starts_with_windows_drive_letter(std::string_view s) {
  if (s.size() < 2 || !is_windows_drive_letter(s.substr(0, 2))) return false;
  if (s.size() == 2) return true;
  char c = s[2];
  return c == '/' || c == '\\' || c == '?' || c == '#';
}

// `lower` must already be lowercase; only `s` is folded.
bool equals_ignoring_case(std::string_view s, std::string_view lower) {
  if (s.size() != lower.size()) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    if (to_lower(s[i]) != lower[i]) return false;
  }
  return true;
}

// Percent-encoded dots count, in either case, so "%2E" is a single dot and ".%2e" a double one.
bool is_single_dot(std::string_view s) { return s == "." || equals_ignoring_case(s, "%2e"); }

bool is_double_dot(std::string_view s) {
  return s == ".." || equals_ignoring_case(s, ".%2e") || equals_ignoring_case(s, "%2e.") ||
         equals_ignoring_case(s, "%2e%2e");
}

// Removes ASCII tab and newline and replaces ill-formed UTF-8 with U+FFFD, so the parser sees
// a string of scalar values. Returns false, leaving `out` alone, when the input needs neither.
bool clean_input(std::string_view in, std::string& out) {
  bool dirty = false;
  for (size_t i = 0; i < in.size() && !dirty;) {
    // Skip eight bytes at a time while none is below 0x0E or above 0x7F.
    while (i + 8 <= in.size()) {
      uint64_t word;
      std::memcpy(&word, in.data() + i, 8);
      constexpr uint64_t kOnes = 0x0101010101010101ull, kHigh = 0x8080808080808080ull;
      // Subtracting 0x0E from each byte sets its high bit when the byte is below 0x0E, which
      // covers tab, LF and CR, and OR-ing the word itself catches bytes of 0x80 and above. A
      // borrow between bytes can set a high bit only after a real hit elsewhere in the word, so it
      // costs a slower look and misses nothing; memcpy avoids an unaligned load.
      if (((word - kOnes * 0x0E) | word) & kHigh) break;
      i += 8;
    }
    if (i == in.size()) break;
    auto c = static_cast<unsigned char>(in[i]);
    if (c < 0x80) {
      // Other bytes below 0x0E, such as NUL, only stopped the fast skip and are kept.
      dirty = c == '\t' || c == '\n' || c == '\r';
      ++i;
    } else {
      Utf8Step step = utf8_step(in, i);
      i += step.length;
      // `length` covers the bytes judged ill-formed, so scanning resumes after them.
      dirty = !step.code_point;
    }
  }
  // Nothing to change: the caller keeps its original view and no copy is made.
  if (!dirty) return false;
  out.clear();
  out.reserve(in.size() + 8);
  for (size_t i = 0; i < in.size();) {
    auto c = static_cast<unsigned char>(in[i]);
    if (c < 0x80) {
      if (c != '\t' && c != '\n' && c != '\r') out.push_back(in[i]);
      ++i;
      continue;
    }
    // Each ill-formed sequence, as far as utf8_step measures it, becomes one U+FFFD.
    Utf8Step step = utf8_step(in, i);
    if (step.code_point)
      out.append(in.substr(i, step.length));
    else
      out.append("\xEF\xBF\xBD");
    i += step.length;
  }
  return true;
}

}  // namespace

// The basic URL parser as a state machine over UTF-8 bytes. Every delimiter is ASCII, so
// working on bytes gives the same result as working on code points; states that only collect
// text consume whole runs at once.
class Parser {
 public:
  // The starting state and `override_` choose between parsing a whole URL and parsing one
  // component into an existing Url.
  enum class State {
    kSchemeStart,
    kScheme,
    kNoScheme,
    kSpecialRelativeOrAuthority,
    kPathOrAuthority,
    kRelative,
    kRelativeSlash,
    kSpecialAuthoritySlashes,
    kSpecialAuthorityIgnoreSlashes,
    kAuthority,
    kHost,
    kPort,
    kFile,
    kFileSlash,
    kFileHost,
    kPathStart,
    kPath,
    kOpaquePath,
    kQuery,
    kFragment,
  };

  // `special_` starts from the Url's current scheme, which matters when a setter starts midway
  // with the scheme already in place; `input` must outlive the parser, since in_ only views it.
  Parser(std::string_view input, const Url* base, Url& url, State state, bool state_override)
      : in_(input),
        base_(base),
        url_(url),
        state_(state),
        override_(state_override),
        special_(is_special_scheme(url.scheme_)) {}

  // Returns false on failure; the Url may already be partly written by then.
  bool run();

 private:
  // Also answers kEof for p == -1, which a rewind at the start leaves before the loop's step.
  int at(ptrdiff_t i) const {
    return i >= 0 && i < static_cast<ptrdiff_t>(in_.size()) ? static_cast<unsigned char>(in_[i])
                                                            : kEof;
  }

  // Keeps special_ in step with the scheme, since later states choose delimiters and encode sets
  // by it.
  void set_scheme(std::string scheme) {
    url_.scheme_ = std::move(scheme);
    special_ = is_special_scheme(url_.scheme_);
  }

  void shorten_path() {
    if (url_.scheme_ == "file" && url_.path_.size() == 1 &&
        is_normalized_windows_drive_letter(url_.path_[0])) {
      return;
    }
    if (!url_.path_.empty()) url_.path_.pop_back();
  }

  // base_ must be set; this is reached only from states entered with a base.
  void copy_authority_from_base() {
    url_.username_ = base_->username_;
    url_.password_ = base_->password_;
    url_.host_ = base_->host_;
    url_.port_ = base_->port_;
  }

  std::string_view in_;
  const Url* base_;
  Url& url_;
  State state_;
  bool override_;
  bool special_;
  // Collects the scheme before its ':', then the path segment being built, including a drive
  // letter that kFileHost leaves in it.
  std::string buffer_;
};

// Each pass reads the byte at p, runs the current state and then steps forward. A state that
// rewinds with --p has the same byte read again by its next state, and a state that consumes a run
// stops on its delimiter, which the step then passes. When p reaches the end, the current state
// sees kEof once, and a rewind there hands kEof to the next state as well.
bool Parser::run() {
  const auto n = static_cast<ptrdiff_t>(in_.size());
  ptrdiff_t p = 0;
  for (;;) {
    int c = at(p);
    switch (state_) {
      // Without a leading letter the input has no scheme: it is reread as relative input, or fails
      // when only a component is being set.
      case State::kSchemeStart:
        if (is_alpha(c)) {
          buffer_.push_back(to_lower(c));
          state_ = State::kScheme;
        } else if (!override_) {
          state_ = State::kNoScheme;
          --p;
        } else {
          return false;
        }
        break;

      case State::kScheme:
        while (is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.') {
          buffer_.push_back(to_lower(c));
          c = at(++p);
        }
        // The next state depends on the scheme: "file" has its own states, a special scheme equal
        // to the base's may be relative (as "http:x" against an http base), any other special
        // scheme needs an authority, a non-special scheme followed by "/" may have one, and
        // anything else gets an opaque path with one empty segment to append to.
        if (c == ':') {
          set_scheme(std::move(buffer_));
          buffer_.clear();
          if (url_.scheme_ == "file") {
            state_ = State::kFile;
          } else if (special_ && base_ && base_->scheme_ == url_.scheme_) {
            state_ = State::kSpecialRelativeOrAuthority;
          } else if (special_) {
            state_ = State::kSpecialAuthoritySlashes;
          } else if (at(p + 1) == '/') {
            state_ = State::kPathOrAuthority;
            // Steps onto the first slash, so after the loop's step kPathOrAuthority looks at the
            // byte after it.
            ++p;
          } else {
            url_.opaque_path_ = true;
            url_.path_.assign(1, std::string());
            state_ = State::kOpaquePath;
          }
        } else if (!override_) {
          buffer_.clear();
          state_ = State::kNoScheme;
          // No ':' ended the scheme, so everything is reread from the start; -1 becomes 0 after
          // the loop's step.
          p = -1;
        } else {
          return false;
        }
        break;

      case State::kNoScheme:
        // Relative input needs a base, and against an opaque-path base only a fragment is allowed:
        // "#x" against "mailto:a" gives "mailto:a#x".
        if (!base_ || (base_->opaque_path_ && c != '#')) return false;
        if (base_->opaque_path_) {
          set_scheme(base_->scheme_);
          url_.path_ = base_->path_;
          url_.opaque_path_ = true;
          url_.query_ = base_->query_;
          url_.fragment_.emplace();
          state_ = State::kFragment;
        } else if (base_->scheme_ != "file") {
          state_ = State::kRelative;
          --p;
        } else {
          state_ = State::kFile;
          --p;
        }
        break;

      case State::kSpecialRelativeOrAuthority:
        // After "//" the input names its own authority; otherwise it is relative to the base.
        if (c == '/' && at(p + 1) == '/') {
          state_ = State::kSpecialAuthorityIgnoreSlashes;
          ++p;
        } else {
          state_ = State::kRelative;
          --p;
        }
        break;

      case State::kPathOrAuthority:
        // A second slash starts an authority; otherwise the slash already consumed was the path's
        // first.
        if (c == '/') {
          state_ = State::kAuthority;
        } else {
          state_ = State::kPath;
          --p;
        }
        break;

      case State::kRelative:
        set_scheme(base_->scheme_);
        if (c == '/' || (special_ && c == '\\')) {
          state_ = State::kRelativeSlash;
        } else {
          copy_authority_from_base();
          url_.path_ = base_->path_;
          url_.query_ = base_->query_;
          if (c == '?') {
            url_.query_.emplace();
            state_ = State::kQuery;
          } else if (c == '#') {
            url_.fragment_.emplace();
            state_ = State::kFragment;
          } else if (c != kEof) {
            url_.query_.reset();
            shorten_path();
            state_ = State::kPath;
            --p;
          }
        }
        break;

      case State::kRelativeSlash:
        if (special_ && (c == '/' || c == '\\')) {
          state_ = State::kSpecialAuthorityIgnoreSlashes;
        } else if (c == '/') {
          state_ = State::kAuthority;
        } else {
          copy_authority_from_base();
          state_ = State::kPath;
          --p;
        }
        break;

      case State::kSpecialAuthoritySlashes:
        // The "//" is optional: "http:h" without a base still reads h as the host, by way of the
        // slash-skipping state.
        state_ = State::kSpecialAuthorityIgnoreSlashes;
        if (c == '/' && at(p + 1) == '/') {
          ++p;
        } else {
          --p;
        }
        break;

      case State::kSpecialAuthorityIgnoreSlashes:
        // Any number of slashes and backslashes before the authority is skipped.
        if (c != '/' && c != '\\') {
          state_ = State::kAuthority;
          --p;
        }
        break;

      case State::kAuthority: {
        // The authority runs to the first delimiter; the credentials are everything before its
        // last "@", split at their first ":" (later "@" and ":" are percent-encoded).
        ptrdiff_t end = p;
        ptrdiff_t last_at = -1;
        for (; end < n; ++end) {
          char ch = in_[end];
          if (ch == '/' || ch == '?' || ch == '#' || (special_ && ch == '\\')) break;
          if (ch == '@') last_at = end;
        }
        // Userinfo is percent-encoded, so "a@b@h" gives username "a%40b" and "a:b:c@h" gives
        // password "b%3Ac".
        if (last_at >= 0) {
          std::string_view info = in_.substr(p, last_at - p);
          size_t colon = info.find(':');
          append_encoded(url_.username_, info.substr(0, colon), kUserinfoSet);
          if (colon != std::string_view::npos) {
            append_encoded(url_.password_, info.substr(colon + 1), kUserinfoSet);
          }
          if (last_at + 1 == end) return false;  // credentials but no host
          p = last_at + 1;
        }
        state_ = State::kHost;
        // Rewinds so kHost starts on the first byte after the credentials, or on the authority's
        // first byte when there were none.
        --p;
        break;
      }

      // The host runs to a ':' outside brackets, so IPv6 colons stay in it, or to a path, query or
      // fragment delimiter.
      case State::kHost: {
        ptrdiff_t start = p;
        bool inside_brackets = false;
        for (; p < n; ++p) {
          char ch = in_[p];
          if (ch == ':' && !inside_brackets) break;
          if (ch == '/' || ch == '?' || ch == '#' || (special_ && ch == '\\')) break;
          if (ch == '[') inside_brackets = true;
          if (ch == ']') inside_brackets = false;
        }
        std::string_view text = in_.substr(start, p - start);
        if (at(p) == ':') {
          // A port needs a host before it.
          if (text.empty()) return false;
          // Non-special schemes get opaque hosts, so their text is kept without decoding or
          // lowercasing.
          auto host = detail::parse_host(text, !special_);
          if (!host) return false;
          url_.host_ = std::move(*host);
          state_ = State::kPort;
        } else {
          // Special schemes need a host; for other schemes an empty host is kept as empty.
          if (special_ && text.empty()) return false;
          auto host = detail::parse_host(text, !special_);
          if (!host) return false;
          url_.host_ = std::move(*host);
          state_ = State::kPathStart;
          --p;
        }
        break;
      }

      case State::kPort: {
        // Each digit is added and checked at once, so the value never overflows.
        uint32_t port = 0;
        bool digits = false;
        for (; p < n && is_digit(in_[p]); ++p) {
          port = port * 10 + (in_[p] - '0');
          if (port > 65535) return false;
          digits = true;
        }
        c = at(p);
        // Anything but digits before the next delimiter fails, as in "h:8a".
        if (c != kEof && c != '/' && c != '?' && c != '#' && !(special_ && c == '\\')) {
          return false;
        }
        if (digits) {
          if (static_cast<int>(port) == default_port(url_.scheme_)) {
            url_.port_.reset();
          } else {
            url_.port_ = static_cast<uint16_t>(port);
          }
        }
        state_ = State::kPathStart;
        --p;
        break;
      }

      case State::kFile:
        set_scheme("file");
        // A file URL always has a host, which stays empty unless one is given.
        url_.host_.emplace();
        if (c == '/' || c == '\\') {
          state_ = State::kFileSlash;
        } else if (base_ && base_->scheme_ == "file") {
          url_.host_ = base_->host_;
          url_.path_ = base_->path_;
          url_.query_ = base_->query_;
          if (c == '?') {
            url_.query_.emplace();
            state_ = State::kQuery;
          } else if (c == '#') {
            url_.fragment_.emplace();
            state_ = State::kFragment;
          } else if (c != kEof) {
            url_.query_.reset();
            if (!starts_with_windows_drive_letter(in_.substr(p))) {
              shorten_path();
            } else {
              url_.path_.clear();
            }
            state_ = State::kPath;
            --p;
          }
        } else {
          state_ = State::kPath;
          --p;
        }
        break;

      case State::kFileSlash:
        if (c == '/' || c == '\\') {
          state_ = State::kFileHost;
        } else {
          if (base_ && base_->scheme_ == "file") {
            url_.host_ = base_->host_;
            if (!starts_with_windows_drive_letter(in_.substr(p)) && !base_->path_.empty() &&
                is_normalized_windows_drive_letter(base_->path_[0])) {
              url_.path_.push_back(base_->path_[0]);
            }
          }
          state_ = State::kPath;
          --p;
        }
        break;

      case State::kFileHost: {
        ptrdiff_t start = p;
        while (p < n && in_[p] != '/' && in_[p] != '\\' && in_[p] != '?' && in_[p] != '#') ++p;
        std::string_view text = in_.substr(start, p - start);
        // Leaves the delimiter to be read again by the next state.
        --p;
        if (!override_ && is_windows_drive_letter(text)) {
          // A drive letter where the host would be: it becomes the first path segment.
          buffer_.assign(text);
          state_ = State::kPath;
        } else if (text.empty()) {
          url_.host_.emplace();
          state_ = State::kPathStart;
        } else {
          auto host = detail::parse_host(text, !special_);
          if (!host) return false;
          // "localhost" counts as no host name.
          if (*host == "localhost") host->clear();
          url_.host_ = std::move(*host);
          state_ = State::kPathStart;
        }
        break;
      }

      case State::kPathStart:
        // A special URL's path always starts here, with one leading slash or backslash consumed.
        if (special_) {
          state_ = State::kPath;
          if (c != '/' && c != '\\') --p;
        } else if (!override_ && c == '?') {
          url_.query_.emplace();
          state_ = State::kQuery;
        } else if (!override_ && c == '#') {
          url_.fragment_.emplace();
          state_ = State::kFragment;
        } else if (c != kEof) {
          state_ = State::kPath;
          if (c != '/') --p;
        } else if (override_ && !url_.host_) {
          url_.path_.emplace_back();
        }
        break;

      case State::kPath: {
        const ptrdiff_t start = p;
        for (; p < n; ++p) {
          char ch = in_[p];
          // In override mode '?' and '#' are part of the path, and the path set then encodes them
          // as %3F and %23.
          if (ch == '/' || (special_ && ch == '\\') || (!override_ && (ch == '?' || ch == '#'))) {
            break;
          }
        }
        append_encoded(buffer_, in_.substr(start, p - start), kPathSet);
        c = at(p);
        bool slash = c == '/' || (special_ && c == '\\');
        // ".." drops a segment and "." drops none; at the end of the input either one leaves an
        // empty last segment, so "/a/b/.." ends in "/a/".
        if (is_double_dot(buffer_)) {
          shorten_path();
          if (!slash) url_.path_.emplace_back();
        } else if (is_single_dot(buffer_)) {
          if (!slash) url_.path_.emplace_back();
        } else {
          // A drive letter as the first segment of a file URL is normalized, "c|" to "c:".
          if (url_.scheme_ == "file" && url_.path_.empty() && is_windows_drive_letter(buffer_)) {
            buffer_[1] = ':';
          }
          if (url_.path_.capacity() == 0) url_.path_.reserve(4);
          url_.path_.push_back(std::move(buffer_));
        }
        // buffer_ was moved from, so it is cleared before the next segment.
        buffer_.clear();
        if (c == '?') {
          url_.query_.emplace();
          state_ = State::kQuery;
        } else if (c == '#') {
          url_.fragment_.emplace();
          state_ = State::kFragment;
        }
        break;
      }

      case State::kOpaquePath: {
        const ptrdiff_t start = p;
        while (p < n && in_[p] != '?' && in_[p] != '#') ++p;
        std::string_view text = in_.substr(start, p - start);
        // A space right before the query or fragment is encoded so that it survives a later
        // removal of that component.
        bool trailing_space = p < n && !text.empty() && text.back() == ' ';
        if (trailing_space) text.remove_suffix(1);
        // Opaque paths encode only controls and non-ASCII bytes.
        append_encoded(url_.path_[0], text, kC0Set);
        if (trailing_space) url_.path_[0].append("%20");
        c = at(p);
        if (c == '?') {
          url_.query_.emplace();
          state_ = State::kQuery;
        } else if (c == '#') {
          url_.fragment_.emplace();
          state_ = State::kFragment;
        }
        break;
      }

      case State::kQuery: {
        const ptrdiff_t start = p;
        // The query ends at the first '#', found with memchr; in override mode the rest of the
        // input is all query.
        if (!override_) {
          const void* hash = std::memchr(in_.data() + p, '#', n - p);
          p = hash ? static_cast<const char*>(hash) - in_.data() : n;
        } else {
          p = n;
        }
        // Special schemes also encode '\'': "?a'b" gives "a%27b" for http but keeps the quote for
        // other schemes.
        append_encoded(*url_.query_, in_.substr(start, p - start),
                       special_ ? kSpecialQuerySet : kQuerySet);
        if (at(p) == '#') {
          url_.fragment_.emplace();
          state_ = State::kFragment;
        }
        break;
      }

      case State::kFragment:
        // The fragment takes the rest of the input, any later '#' included, and p jumps to the
        // end.
        append_encoded(*url_.fragment_, in_.substr(p), kFragmentSet);
        p = n;
        break;
    }
    if (p >= n) break;
    ++p;
  }
  return true;
}

// Bytes of 0x20 and below are trimmed from both ends before cleaning; `cleaned` outlives the
// parser that may view it. On failure the partly filled Url is dropped and nullopt is returned.
std::optional<Url> Url::parse(std::string_view input, const Url* base) {
  size_t begin = 0, end = input.size();
  while (begin < end && static_cast<unsigned char>(input[begin]) <= 0x20) ++begin;
  while (end > begin && static_cast<unsigned char>(input[end - 1]) <= 0x20) --end;
  input = input.substr(begin, end - begin);
  std::string cleaned;
  if (clean_input(input, cleaned)) input = cleaned;
  std::optional<Url> url(std::in_place);
  Parser parser(input, base, *url, Parser::State::kSchemeStart, false);
  if (!parser.run()) return std::nullopt;
  return url;
}

bool Url::special() const { return is_special_scheme(scheme_); }

std::string Url::href() const {
  // Only a reservation; an estimate that falls short just costs a regrowth.
  size_t size = scheme_.size() + 4 + username_.size() + password_.size() + 8 +
                (host_ ? host_->size() : 0) + (query_ ? query_->size() + 1 : 0) +
                (fragment_ ? fragment_->size() + 1 : 0);
  for (const auto& segment : path_) size += segment.size() + 1;
  std::string out;
  out.reserve(size);
  out += scheme_;
  out += ':';
  // Credentials and port are written only with a host, and a port of none, including a default one
  // dropped while parsing, is left out.
  if (host_) {
    out += "//";
    // A password without a username still gives ":pass@".
    if (!username_.empty() || !password_.empty()) {
      out += username_;
      if (!password_.empty()) {
        out += ':';
        out += password_;
      }
      out += '@';
    }
    out += *host_;
    if (port_) {
      out += ':';
      out += std::to_string(*port_);
    }
  } else if (!opaque_path_ && path_.size() > 1 && path_[0].empty()) {
    // Keeps a path starting with "//" from reading as a host on the next parse.
    out += "/.";
  }
  // An opaque path is written as one string, with no slashes added.
  if (opaque_path_) {
    out += path_.empty() ? std::string() : path_[0];
  } else {
    for (const auto& segment : path_) {
      out += '/';
      out += segment;
    }
  }
  if (query_) {
    out += '?';
    out += *query_;
  }
  if (fragment_) {
    out += '#';
    out += *fragment_;
  }
  return out;
}

std::string Url::protocol() const { return scheme_ + ":"; }
std::string Url::username() const { return username_; }
std::string Url::password() const { return password_; }

// host() adds the port; hostname() does not.
std::string Url::host() const {
  if (!host_) return {};
  if (!port_) return *host_;
  return *host_ + ":" + std::to_string(*port_);
}

std::string Url::hostname() const { return host_ ? *host_ : std::string(); }
std::string Url::port() const { return port_ ? std::to_string(*port_) : std::string(); }

std::string Url::pathname() const {
  if (opaque_path_) return path_.empty() ? std::string() : path_[0];
  std::string out;
  for (const auto& segment : path_) {
    out += '/';
    out += segment;
  }
  return out;
}

// An empty query or fragment gives "", though href still writes its '?' or '#'.
std::string Url::search() const {
  return query_ && !query_->empty() ? "?" + *query_ : std::string();
}

std::string Url::hash() const {
  return fragment_ && !fragment_->empty() ? "#" + *fragment_ : std::string();
}

Origin Url::origin() const {
  // A blob URL's path is parsed as a URL of its own; only an http or https one lends its origin,
  // and any other inner URL gives {}.
  if (scheme_ == "blob") {
    // A blob URL carries the origin of the web URL it was made for.
    auto inner = Url::parse(pathname());
    if (inner && (inner->scheme_ == "http" || inner->scheme_ == "https")) return inner->origin();
    return {};
  }
  if (scheme_ == "http" || scheme_ == "https" || scheme_ == "ws" || scheme_ == "wss" ||
      scheme_ == "ftp") {
    // The port is none for the scheme's default, since parsing already dropped it.
    return Origin{false, scheme_, host_.value_or(std::string()), port_};
  }
  // file and every scheme not listed above give {}.
  return {};
}

std::string Origin::serialize() const {
  // Opaque origins serialise as "null"; otherwise the port appears only when set.
  if (opaque) return "null";
  std::string out = scheme + "://" + host;
  if (port) out += ":" + std::to_string(*port);
  return out;
}

bool same_origin(const Origin& a, const Origin& b) {
  // Opaque origins match nothing, not even themselves.
  if (a.opaque || b.opaque) return false;
  if (a.scheme != b.scheme || a.host != b.host) return false;
  // The schemes are equal at this point, so one default serves both sides: an unset port compares
  // as the default, so an https origin with no port and one with port 443 are the same.
  int default_a = default_port(a.scheme);
  return (a.port ? int{*a.port} : default_a) == (b.port ? int{*b.port} : default_a);
}

// Does nothing for opaque-path URLs. Otherwise the path is replaced by rerunning the parser from
// kPathStart in override mode with no base, so '?' and '#' stay in the path, encoded.
void Url::set_path(std::string_view path) {
  if (opaque_path_) return;
  std::string cleaned;
  if (clean_input(path, cleaned)) path = cleaned;
  path_.clear();
  Parser parser(path, nullptr, *this, Parser::State::kPathStart, true);
  parser.run();
}

// nullopt removes the query, while an empty string keeps one, so href ends in '?'. The text is the
// query itself, so a leading '?' stays as a character.
void Url::set_query(std::optional<std::string_view> query) {
  if (!query) {
    query_.reset();
    return;
  }
  std::string_view text = *query;
  std::string cleaned;
  if (clean_input(text, cleaned)) text = cleaned;
  std::string encoded;
  encoded.reserve(text.size());
  append_encoded(encoded, text, special() ? kSpecialQuerySet : kQuerySet);
  query_ = std::move(encoded);
}

// Works like set_query but with the fragment set: nullopt removes the fragment, and an empty
// string keeps a bare '#'.
void Url::set_fragment(std::optional<std::string_view> fragment) {
  if (!fragment) {
    fragment_.reset();
    return;
  }
  std::string_view text = *fragment;
  std::string cleaned;
  if (clean_input(text, cleaned)) text = cleaned;
  std::string encoded;
  encoded.reserve(text.size());
  append_encoded(encoded, text, kFragmentSet);
  fragment_ = std::move(encoded);
}

// Only ASCII letters, digits and "*-._" pass unchanged; a space becomes '+' and every other byte
// becomes %XX, so "a b&c" gives "a+b%26c".
std::string form_urlencode(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (char ch : bytes) {
    auto c = static_cast<unsigned char>(ch);
    if (is_alpha(c) || is_digit(c) || c == '*' || c == '-' || c == '.' || c == '_') {
      out.push_back(ch);
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      char esc[3] = {'%', kHexUpper[c >> 4], kHexUpper[c & 0xF]};
      out.append(esc, 3);
    }
  }
  return out;
}

// Joins name=value pairs with '&' in the given order; an empty list gives "".
std::string form_serialize(const std::vector<std::pair<std::string, std::string>>& pairs) {
  std::string out;
  bool first = true;
  for (const auto& [name, value] : pairs) {
    if (!first) out += '&';
    first = false;
    out += form_urlencode(name);
    out += '=';
    out += form_urlencode(value);
  }
  return out;
}

}  // namespace tavren::url
