/*
 * Parses kivd's command line and prints its help, both from one table of flag definitions.
 * parse_command_line takes off the command word and sub-command, then parse_flags walks the
 * remaining arguments, finds each flag in the table and stores its value through a pointer to a
 * member of Flags. usage_text reads the same table, so a flag added there is both accepted and
 * listed.
 */
#include "cmd/kivd/flags.h"

#include <algorithm>
#include <string_view>

#include <fmt/format.h>

namespace kiv::cmd {
namespace {

// One of text and flag is set and the other is null, and boolean says which. parse_flags goes by
// boolean alone, so a row where they disagree would write through a null member pointer.
struct FlagDef {
  const char* name;
  bool boolean;
  std::string Flags::*text;
  bool Flags::*flag;
  // Only the help text reads this. A flag that is not given keeps the value its Flags object
  // already had.
  const char* default_value;
  const char* help;
};

// In the order of definition; printed sorted by name.
const std::vector<FlagDef>& flag_defs() {
  // Static, because find_flag and usage_text hand around pointers to its elements.
  static const std::vector<FlagDef> defs = {
      {"addr", false, &Flags::addr, nullptr, kDefaultAddr,
       "listen address (loopback only); for mcp: the daemon to talk to"},
      {"data-dir", false, &Flags::data_dir, nullptr, kDefaultDataDir, "data directory"},
      {"notes-dir", false, &Flags::notes_dir, nullptr, kDefaultNotesDir,
       "notes vault (markdown files, a git repo)"},
      {"ocr-helper", false, &Flags::ocr_helper, nullptr, "",
       "OCR program run as `<helper> <file>` (default: kiv-ocr next to kivd on macOS, "
       "tesseract/pdftotext on Linux)"},
      {"profile", false, &Flags::profile, nullptr, "",
       "mcp install/uninstall: only this profile id"},
      {"force", true, nullptr, &Flags::force, "false",
       "rules generate: overwrite hand-written files"},
      {"version", true, nullptr, &Flags::version, "false", "print the version and exit"},
      {"linear-url", false, &Flags::linear_url, nullptr, kLinearURL,
       "Linear GraphQL endpoint (tests)"},
      {"linear-mcp-url", false, &Flags::linear_mcp_url, nullptr, kLinearMCPURL,
       "Linear MCP server and its OAuth base URL (tests)"},
      {"google-api-url", false, &Flags::google_api_url, nullptr, kGoogleAPIURL,
       "Google API base URL (tests)"},
      {"google-oauth-url", false, &Flags::google_oauth_url, nullptr, "",
       "Google OAuth base URL, empty = Google's (tests)"},
  };
  return defs;
}

const FlagDef* find_flag(std::string_view name) {
  for (const auto& d : flag_defs())
    if (name == d.name) return &d;
  return nullptr;
}

// The accepted spellings of a boolean value.
bool parse_bool(std::string_view v, bool& out) {
  static constexpr std::string_view yes[] = {"1", "t", "T", "true", "TRUE", "True"};
  static constexpr std::string_view no[] = {"0", "f", "F", "false", "FALSE", "False"};
  // The comma expression stores the value, then returns true for "recognised". An unknown spelling
  // leaves out untouched.
  if (std::find(std::begin(yes), std::end(yes), v) != std::end(yes)) return out = true, true;
  if (std::find(std::begin(no), std::end(no), v) != std::end(no)) return out = false, true;
  return false;
}

// The backquoted part of a help text names the flag's value in the list.
void unquote_usage(const FlagDef& d, std::string& name, std::string& usage) {
  usage = d.help;
  size_t a = usage.find('`');
  if (a != std::string::npos) {
    size_t b = usage.find('`', a + 1);
    if (b != std::string::npos) {
      name = usage.substr(a + 1, b - a - 1);
      usage = usage.substr(0, a) + name + usage.substr(b + 1);
      return;
    }
  }
  name = d.boolean ? "" : "string";
}

std::string quote(std::string_view s) { return fmt::format("{:?}", s); }

}  // namespace

ParseResult parse_flags(const std::vector<std::string>& args, Flags& flags) {
  ParseResult res;
  size_t i = 0;
  // Returns a copy of res for the caller to return in turn. Flags stored before the bad argument
  // stay set, and rest stays empty.
  auto error = [&](std::string msg) {
    res.outcome = ParseResult::Error;
    res.error = std::move(msg);
    return res;
  };
  while (i < args.size()) {
    const std::string& a = args[i];
    // A lone "-" or a word without a dash ends the flags. Since i has not moved, that word becomes
    // the first of rest.
    if (a.size() < 2 || a[0] != '-') break;
    size_t dashes = 1;
    if (a[1] == '-') {
      dashes = 2;
      if (a.size() == 2) {  // "--" ends the flags and is itself dropped
        ++i;
        break;
      }
    }
    std::string name = a.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=')
      return error("bad flag syntax: " + a);
    // From here i is the argument after the flag, where a separate value would stand.
    ++i;
    bool has_value = false;
    std::string value;
    if (size_t eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      has_value = true;
    }
    const FlagDef* d = find_flag(name);
    if (!d) {
      // Checked only after the table, so a flag defined under either name would take precedence
      // over the help.
      if (name == "h" || name == "help") {
        res.outcome = ParseResult::Help;
        return res;
      }
      return error("flag provided but not defined: -" + name);
    }
    if (d->boolean) {
      // A boolean takes a value only after "=". In "-force false" the flag becomes true, and
      // "false" ends the flags as the first word of rest.
      bool v = true;
      if (has_value && !parse_bool(value, v))
        return error(fmt::format("invalid boolean value {} for -{}: parse error", quote(value),
                                 name));
      flags.*(d->flag) = v;
      continue;
    }
    // The next argument is taken whatever it looks like: "-addr -version" stores "-version" as the
    // address.
    if (!has_value) {
      if (i >= args.size()) return error("flag needs an argument: -" + name);
      value = args[i++];
    }
    flags.*(d->text) = value;
  }
  res.rest.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return res;
}

std::string usage_text() {
  static constexpr std::pair<const char*, const char*> lines[] = {
      {"kivd [flags]", "run the daemon"},
      {"kivd install | uninstall",
       "LaunchAgent (macOS) / systemd user unit (Linux), with these flags"},
      {"kivd status", "is the service installed and running, what the daemon reports"},
      {"kivd reindex", "rebuild index.db from the notes"},
      {"kivd mcp", "stdio MCP server for the notes (talks to the running daemon)"},
      {"kivd mcp install | uninstall [--profile id]",
       "register it in each agent profile's CLI (all when omitted)"},
      {"kivd mcp status", "where it is registered"},
      {"kivd rules generate [--force] <repo>",
       "write CLAUDE.md and AGENTS.md from <repo>/.kiv/rules.md"},
  };
  std::string out = "usage:\n";
  for (auto [form, what] : lines) {
    std::string f = form;
    // Descriptions start at the 45th character; a longer form gets three blanks.
    if (f.size() <= 42)
      out += fmt::format("  {:<42}{}\n", f, what);
    else
      out += fmt::format("  {}   {}\n", f, what);
  }
  out += "flags:\n";
  // Pointers are sorted rather than the table, which is const. The names are compared as
  // string_view because comparing the char pointers would order them by address.
  std::vector<const FlagDef*> sorted;
  for (const auto& d : flag_defs()) sorted.push_back(&d);
  std::sort(sorted.begin(), sorted.end(), [](const FlagDef* a, const FlagDef* b) {
    return std::string_view(a->name) < std::string_view(b->name);
  });
  for (const FlagDef* d : sorted) {
    std::string line = fmt::format("  -{}", d->name);
    std::string name, usage;
    unquote_usage(*d, name, usage);
    if (!name.empty()) line += " " + name;
    // Only a one-letter flag without a value name, such as "  -x" with its 4 characters, has its
    // description on the same line. Longer ones continue on an indented line of their own.
    line += line.size() <= 4 ? "\t" : "\n    \t";
    // A line break inside a help text gets the same indent, so the description stays in its
    // column.
    for (char c : usage) line += c == '\n' ? std::string("\n    \t") : std::string(1, c);
    if (d->boolean) {
      // A default of false, or an empty string in the branch below, is what a reader expects
      // anyway and is not printed.
      if (std::string_view(d->default_value) != "false")
        line += fmt::format(" (default {})", d->default_value);
    } else if (*d->default_value) {
      line += fmt::format(" (default {})", quote(d->default_value));
    }
    out += line + "\n";
  }
  return out;
}

// A command word counts only as the first argument; anything else there leaves command empty and
// goes to parse_flags. For "mcp install -profile p", command is "mcp", sub is "install" and
// parsing starts at index 2.
Invocation parse_command_line(const std::vector<std::string>& args) {
  static constexpr std::string_view words[] = {"install", "uninstall", "status",
                                               "reindex", "mcp",       "rules"};
  Invocation inv;
  size_t from = 0;
  if (!args.empty() &&
      std::find(std::begin(words), std::end(words), args[0]) != std::end(words)) {
    inv.command = args[0];
    from = 1;
    // In "mcp -addr x" the dash marks a flag, so sub stays empty. An empty argument does count as
    // a sub-command, and has_sub tells it from a missing one.
    if ((inv.command == "mcp" || inv.command == "rules") && args.size() > 1 &&
        (args[1].empty() || args[1][0] != '-')) {
      inv.sub = args[1];
      inv.has_sub = true;
      from = 2;
    }
  }
  inv.parsed = parse_flags(
      std::vector<std::string>(args.begin() + static_cast<std::ptrdiff_t>(from), args.end()),
      inv.flags);
  return inv;
}

}  // namespace kiv::cmd
