// Character references of HTML 4, for texts that outside services send as
// HTML (calendar descriptions).
#include <re2/re2.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/id.h"
#include "base/utf8.h"
#include "integrations/calendar.h"

namespace kiv::integrations {
namespace {

// A reference to U+0000 stands for U+FFFD, as browsers read it.
void put_utf8(std::string& out, uint32_t cp) { base::append_utf8(out, cp == 0 ? 0xFFFD : cp); }

// Built on the first call and never freed, so references to it stay valid until the process ends.
// The keys are views of string literals and need no storage of their own. Lookup is
// case-sensitive, as it must be: "Dagger" and "dagger" are different characters.
const std::unordered_map<std::string_view, uint32_t>& named() {
  static const auto* table = [] {
    auto* m = new std::unordered_map<std::string_view, uint32_t>();
    // Latin-1: U+00A0 to U+00FF in order.
    static const char* latin1[] = {
        "nbsp",   "iexcl",  "cent",   "pound",  "curren", "yen",    "brvbar", "sect",   "uml",    "copy",
        "ordf",   "laquo",  "not",    "shy",    "reg",    "macr",   "deg",    "plusmn", "sup2",   "sup3",
        "acute",  "micro",  "para",   "middot", "cedil",  "sup1",   "ordm",   "raquo",  "frac14", "frac12",
        "frac34", "iquest", "Agrave", "Aacute", "Acirc",  "Atilde", "Auml",   "Aring",  "AElig",  "Ccedil",
        "Egrave", "Eacute", "Ecirc",  "Euml",   "Igrave", "Iacute", "Icirc",  "Iuml",   "ETH",    "Ntilde",
        "Ograve", "Oacute", "Ocirc",  "Otilde", "Ouml",   "times",  "Oslash", "Ugrave", "Uacute", "Ucirc",
        "Uuml",   "Yacute", "THORN",  "szlig",  "agrave", "aacute", "acirc",  "atilde", "auml",   "aring",
        "aelig",  "ccedil", "egrave", "eacute", "ecirc",  "euml",   "igrave", "iacute", "icirc",  "iuml",
        "eth",    "ntilde", "ograve", "oacute", "ocirc",  "otilde", "ouml",   "divide", "oslash", "ugrave",
        "uacute", "ucirc",  "uuml",   "yacute", "thorn",  "yuml"};
    // The position in the list is the offset from U+00A0, so the order must not change: "copy" is
    // entry 9 and becomes 0xA0 + 9 = U+00A9.
    for (uint32_t i = 0; i < 96; ++i) (*m)[latin1[i]] = 0xA0 + i;
    // Greek capitals U+0391.. (U+03A2 unassigned) and small letters U+03B1...
    static const char* greek[] = {"Alpha", "Beta", "Gamma", "Delta", "Epsilon", "Zeta",  "Eta", "Theta", "Iota",
                                  "Kappa", "Lambda", "Mu", "Nu",    "Xi",      "Omicron", "Pi", "Rho",  "",
                                  "Sigma", "Tau",   "Upsilon", "Phi", "Chi",   "Psi",   "Omega"};
    static const char* small[] = {"alpha", "beta",  "gamma", "delta",   "epsilon", "zeta", "eta",   "theta", "iota",
                                  "kappa", "lambda", "mu",   "nu",      "xi",      "omicron", "pi", "rho", "sigmaf",
                                  "sigma", "tau",   "upsilon", "phi",   "chi",     "psi",  "omega"};
    // Both alphabets run in step, 25 slots each. "Sigma" is entry 18 and becomes 0x391 + 18 =
    // U+03A3; "sigmaf" is entry 17 and becomes 0x3B1 + 17 = U+03C2.
    for (uint32_t i = 0; i < 25; ++i) {
      // The unassigned slot gets no entry but still uses up an index, which keeps the capitals
      // after it aligned.
      if (*greek[i]) (*m)[greek[i]] = 0x391 + i;
      (*m)[small[i]] = 0x3B1 + i;
    }
    // Names without a regular sequence, with decimal code points. "lang" and "rang" have their
    // HTML 4 values, U+2329 and U+232A, which differ from those of HTML 5.
    static const std::pair<const char*, uint32_t> rest[] = {
        {"quot", 34},      {"amp", 38},       {"apos", 39},     {"lt", 60},        {"gt", 62},
        {"OElig", 338},    {"oelig", 339},    {"Scaron", 352},  {"scaron", 353},   {"Yuml", 376},
        {"fnof", 402},     {"circ", 710},     {"tilde", 732},   {"thetasym", 977}, {"upsih", 978},
        {"piv", 982},      {"ensp", 8194},    {"emsp", 8195},   {"thinsp", 8201},  {"zwnj", 8204},
        {"zwj", 8205},     {"lrm", 8206},     {"rlm", 8207},    {"ndash", 8211},   {"mdash", 8212},
        {"lsquo", 8216},   {"rsquo", 8217},   {"sbquo", 8218},  {"ldquo", 8220},   {"rdquo", 8221},
        {"bdquo", 8222},   {"dagger", 8224},  {"Dagger", 8225}, {"bull", 8226},    {"hellip", 8230},
        {"permil", 8240},  {"prime", 8242},   {"Prime", 8243},  {"lsaquo", 8249},  {"rsaquo", 8250},
        {"oline", 8254},   {"frasl", 8260},   {"euro", 8364},   {"image", 8465},   {"weierp", 8472},
        {"real", 8476},    {"trade", 8482},   {"alefsym", 8501}, {"larr", 8592},   {"uarr", 8593},
        {"rarr", 8594},    {"darr", 8595},    {"harr", 8596},   {"crarr", 8629},   {"lArr", 8656},
        {"uArr", 8657},    {"rArr", 8658},    {"dArr", 8659},   {"hArr", 8660},    {"forall", 8704},
        {"part", 8706},    {"exist", 8707},   {"empty", 8709},  {"nabla", 8711},   {"isin", 8712},
        {"notin", 8713},   {"ni", 8715},      {"prod", 8719},   {"sum", 8721},     {"minus", 8722},
        {"lowast", 8727},  {"radic", 8730},   {"prop", 8733},   {"infin", 8734},   {"ang", 8736},
        {"and", 8743},     {"or", 8744},      {"cap", 8745},    {"cup", 8746},     {"int", 8747},
        {"there4", 8756},  {"sim", 8764},     {"cong", 8773},   {"asymp", 8776},   {"ne", 8800},
        {"equiv", 8801},   {"le", 8804},      {"ge", 8805},     {"sub", 8834},     {"sup", 8835},
        {"nsub", 8836},    {"sube", 8838},    {"supe", 8839},   {"oplus", 8853},   {"otimes", 8855},
        {"perp", 8869},    {"sdot", 8901},    {"lceil", 8968},  {"rceil", 8969},   {"lfloor", 8970},
        {"rfloor", 8971},  {"lang", 9001},    {"rang", 9002},   {"loz", 9674},     {"spades", 9824},
        {"clubs", 9827},   {"hearts", 9829},  {"diams", 9830}};
    for (auto& [k, v] : rest) (*m)[k] = v;
    return m;
  }();
  return *table;
}

// Strips ASCII white space alone; a no-break space, such as `&nbsp;` decodes to, stays. The result
// is a view into the argument and must not outlive it.
std::string_view trim_space(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

// Decodes in a single pass and never rescans its output, so "&amp;lt;" becomes "&lt;" and not "<".
// Whatever is not a recognised reference is kept as written.
std::string html_unescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    if (s[i] != '&') {
      out += s[i++];
      continue;
    }
    size_t semi = s.find(';', i + 1);
    // A reference needs its semicolon, at most 33 bytes after the ampersand, which leaves up to 32
    // for the name or number. Otherwise the ampersand is ordinary text.
    if (semi == std::string_view::npos || semi - i > 33) {
      out += s[i++];
      continue;
    }
    std::string_view ref = s.substr(i + 1, semi - i - 1);
    bool done = false;
    // A lone "#" falls through to the name lookup and is not found there.
    if (ref.size() >= 2 && ref[0] == '#') {
      bool hex = ref[1] == 'x' || ref[1] == 'X';
      std::string_view digits = ref.substr(hex ? 2 : 1);
      uint64_t cp = 0;
      // "&#x;" has a prefix but no digits and must not decode to zero.
      bool ok = !digits.empty();
      for (char c : digits) {
        int d = hex ? base::hex_digit(c) : c >= '0' && c <= '9' ? c - '0' : -1;
        if (d < 0) {
          ok = false;
          break;
        }
        // "#x41" gives 4 * 16 + 1 = 65, the letter A, the same as "#65".
        cp = cp * (hex ? 16 : 10) + static_cast<uint64_t>(d);
        // Clamping after each digit keeps the sum far below the 64-bit limit, so a long number
        // cannot wrap round to a valid character, and the result also fits the 32-bit cast below.
        if (cp > 0x10FFFF) cp = 0x110000;  // stays out of range
      }
      if (ok) {
        put_utf8(out, static_cast<uint32_t>(cp));
        done = true;
      }
    } else if (auto it = named().find(ref); it != named().end()) {
      put_utf8(out, it->second);
      done = true;
    }
    if (done) {
      i = semi + 1;
    } else {
      // Only the ampersand is passed over, so a reference inside the rejected span is still found:
      // "&x&lt;" first yields the unknown name "x&lt", then ends as "&x<".
      out += s[i++];
    }
  }
  return out;
}

// The order matters. Line breaks are taken from the tags before all tags are removed, and
// references are decoded last, so that an escaped "&lt;b&gt;" survives as visible text.
// "<p>One</p><p>A &lt; B</p>" becomes "One", a newline and "A < B".
std::string plainText(std::string_view html) {
  // Closing block tags make the newline and opening ones make none, so neighbouring paragraphs are
  // one line break apart.
  static const RE2 breaks("(?i)<br\\s*/?>|</(p|div|li|h[1-6])>");
  // The class also matches newlines, so a tag spread over several lines goes as a whole. A "<"
  // with no ">" after it stays.
  static const RE2 tags("<[^>]*>");
  std::string s(html);
  RE2::GlobalReplace(&s, breaks, "\n");
  RE2::GlobalReplace(&s, tags, "");
  // trim_space returns a view into the temporary string; the copy is made before that temporary is
  // destroyed.
  return std::string(trim_space(html_unescape(s)));
}

// Limits trimmed notes to 8000 code points. Bytes that start a character are counted, so "é" with
// its two bytes counts once. The cut falls just before the 8001st character and never inside one;
// a text of exactly 8000 is returned whole, without the ellipsis.
std::string calNotes(std::string_view text) {
  std::string_view t = trim_space(text);
  size_t count = 0;
  for (size_t i = 0; i < t.size(); ++i) {
    if ((static_cast<unsigned char>(t[i]) & 0xC0) == 0x80) continue;  // continuation byte
    if (++count == 8001) return std::string(t.substr(0, i)) + "\u2026";
  }
  return std::string(t);
}

}  // namespace kiv::integrations
