// Small shared helpers: numbers, colours, format names, UTF-8 and JSON text.
#include "Kestrix.h"
#include "Cli.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace cli {

// Accepts the text only when strtol consumes all of it and the value lies within lo to hi, both
// ends included. With a range of 1 to 32, "8" returns 8, while "8x", "33" and an empty text throw
// UsageError; what only names the option in that message.
long parseInteger(const std::string &what, const std::string &text, long lo, long hi) {
  char *end = nullptr;
  // strtol reports overflow through errno but does not clear it on success, so a stale value would
  // reject good input.
  errno = 0;
  const long v = std::strtol(text.c_str(), &end, 10);
  if (text.empty() || *end || errno || v < lo || v > hi)
    throw UsageError(what + " takes a whole number from " + std::to_string(lo) + " to " + std::to_string(hi) +
                     ", not '" + text + "'");
  return v;
}

// Works like parseInteger but without a range. The isfinite test is needed because strtod itself
// accepts words such as "inf" and "nan".
double parseNumber(const std::string &what, const std::string &text) {
  char *end = nullptr;
  errno = 0;
  const double v = std::strtod(text.c_str(), &end);
  if (text.empty() || *end || errno == ERANGE || !std::isfinite(v))
    throw UsageError(what + " takes a number, not '" + text + "'");
  return v;
}

namespace {

struct NamedColour {
  const char *name;
  BYTE r, g, b;
};

// The common web colour names; grey is spelt both ways.
const NamedColour kColours[] = {
    {"black", 0, 0, 0},         {"white", 255, 255, 255},   {"red", 255, 0, 0},
    {"lime", 0, 255, 0},        {"green", 0, 128, 0},       {"blue", 0, 0, 255},
    {"yellow", 255, 255, 0},    {"cyan", 0, 255, 255},      {"aqua", 0, 255, 255},
    {"magenta", 255, 0, 255},   {"fuchsia", 255, 0, 255},   {"silver", 192, 192, 192},
    {"gray", 128, 128, 128},    {"grey", 128, 128, 128},    {"darkgray", 169, 169, 169},
    {"darkgrey", 169, 169, 169}, {"lightgray", 211, 211, 211}, {"lightgrey", 211, 211, 211},
    {"maroon", 128, 0, 0},      {"olive", 128, 128, 0},     {"navy", 0, 0, 128},
    {"purple", 128, 0, 128},    {"teal", 0, 128, 128},      {"orange", 255, 165, 0},
    {"pink", 255, 192, 203},    {"brown", 165, 42, 42},     {"gold", 255, 215, 0},
    {"beige", 245, 245, 220},   {"ivory", 255, 255, 240},   {"khaki", 240, 230, 140},
    {"coral", 255, 127, 80},    {"salmon", 250, 128, 114},  {"tomato", 255, 99, 71},
    {"violet", 238, 130, 238},  {"indigo", 75, 0, 130},     {"turquoise", 64, 224, 208},
    {"skyblue", 135, 206, 235}, {"steelblue", 70, 130, 180}, {"crimson", 220, 20, 60},
    {"chocolate", 210, 105, 30}, {"tan", 210, 180, 140},    {"wheat", 245, 222, 179},
};

// Returns 0 to 15, or -1 for anything that is not a hex digit, which parseColour uses to reject
// the text. The cast to unsigned char matters because tolower is undefined for negative values.
int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
}

}  // namespace

// Tries the hex forms first, then the name table, and throws UsageError when neither matches. A
// malformed "#12x" also ends in that error, since no table name starts with '#'.
RGBQUAD parseColour(const std::string &text) {
  RGBQUAD q{0, 0, 0, 0};
  if (!text.empty() && text[0] == '#' && (text.size() == 4 || text.size() == 7)) {
    int v[6];
    bool ok = true;
    // Once a digit fails, the short circuit leaves the rest of v unset, so v may be read only
    // while ok is true.
    for (size_t i = 1; i < text.size(); ++i) ok = ok && (v[i - 1] = hexDigit(text[i])) >= 0;
    if (ok && text.size() == 4) {
      // Multiplying by 17 doubles the digit: in #f80, f gives 255, 8 gives 136 (0x88) and 0 stays
      // 0.
      q.rgbRed = BYTE(v[0] * 17), q.rgbGreen = BYTE(v[1] * 17), q.rgbBlue = BYTE(v[2] * 17);
      return q;
    }
    if (ok) {
      q.rgbRed = BYTE(v[0] * 16 + v[1]), q.rgbGreen = BYTE(v[2] * 16 + v[3]), q.rgbBlue = BYTE(v[4] * 16 + v[5]);
      return q;
    }
  }
  std::string lower = text;
  std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
  // Dropping spaces lets "Light Gray" match the entry "lightgray".
  lower.erase(std::remove(lower.begin(), lower.end(), ' '), lower.end());
  for (const NamedColour &c : kColours)
    if (lower == c.name) {
      q.rgbRed = c.r, q.rgbGreen = c.g, q.rgbBlue = c.b;
      return q;
    }
  throw UsageError("'" + text + "' is not a colour (#RGB, #RRGGBB or a name such as white)");
}

// Negative ids are answered here without asking the library, and a null name also becomes
// "unknown", so the result can always be printed.
std::string formatName(KESTRIX_FORMAT fif) {
  const char *n = fif >= 0 ? Kestrix_GetFormatFromKXF(fif) : nullptr;
  return n ? n : "unknown";
}

// Looks for a library format name equal to the upper-cased text, then falls back to treating the
// text as a file extension. An empty name is KXF_UNKNOWN at once.
KESTRIX_FORMAT formatByName(const std::string &name) {
  if (name.empty()) return KXF_UNKNOWN;
  std::string upper = name;
  std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
  for (int fif = 0; fif < Kestrix_GetKXFCount(); ++fif) {
    const char *n = Kestrix_GetFormatFromKXF(fif);
    if (n && upper == n) return fif;
  }
  // The made-up file name lets the library's extension lookup decide, so "jpg" is tried as
  // "x.jpg".
  const std::string probe = "x." + name;
  return Kestrix_GetKXFFromFilename(probe.c_str());
}

std::string toUtf8(const std::string &text) {
  // Valid UTF-8 passes; otherwise every byte is a Latin-1 character.
  const unsigned char *s = reinterpret_cast<const unsigned char *>(text.data());
  const size_t n = text.size();
  bool valid = true;
  for (size_t i = 0; i < n && valid;) {
    const unsigned char c = s[i];
    // The lead byte's high bits give the sequence length; 0 marks a byte that cannot start a
    // character, such as a stray continuation byte.
    size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    // The length check must precede the loop below, which reads up to s[i + len - 1]. Leads 0xC0
    // and 0xC1 are refused because they would spell ASCII in two bytes.
    if (!len || i + len > n || (len == 2 && c < 0xC2)) {
      valid = false;
      break;
    }
    for (size_t k = 1; k < len; ++k) valid = valid && (s[i + k] >> 6) == 2;
    i += len;
  }
  if (valid) return text;
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    if (s[i] < 0x80) {
      out += char(s[i]);
    } else {
      // A Latin-1 byte from 0x80 up becomes two bytes: 0xE9 turns into 0xC3 0xA9.
      out += char(0xC0 | (s[i] >> 6));
      out += char(0x80 | (s[i] & 0x3F));
    }
  }
  return out;
}

// Returns the text with its surrounding quotes, so callers add none. Conversion through toUtf8
// comes first, and bytes from 0x80 up are then copied unescaped.
std::string jsonString(const std::string &text) {
  const std::string u = toUtf8(text);
  std::string out = "\"";
  // The loop variable must be unsigned: as a signed char, a byte such as 0xC3 would be negative
  // and be escaped as a control character.
  for (unsigned char c : u) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", c);
          out += buf;
        } else {
          out += char(c);
        }
    }
  }
  return out + "\"";
}

// The list is built on the first call, so static objects in other source files can use it whatever
// order they are initialised in. The reference gives every caller the same list.
std::vector<DemoStep> &demoSteps() {
  static std::vector<DemoStep> list;
  return list;
}

// Uses the same first-call construction as demoSteps, for the same reason.
std::vector<InfoSection> &infoSections() {
  static std::vector<InfoSection> list;
  return list;
}

}  // namespace cli
