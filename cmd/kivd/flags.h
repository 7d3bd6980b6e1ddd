// The one flag set of every role but the tmux shim, parsed the classic way:
// one or two dashes, the value in the next argument or after '=', a boolean
// set by its bare name; parsing stops at the first non-flag or at "--".
#pragma once

#include <string>
#include <vector>

namespace kiv::cmd {

inline constexpr const char* kDefaultAddr = "127.0.0.1:47600";
inline constexpr const char* kDefaultDataDir = "~/.kiv";
inline constexpr const char* kDefaultNotesDir = "~/kiv-notes";
inline constexpr const char* kLinearURL = "https://api.linear.app/graphql";
inline constexpr const char* kLinearMCPURL = "https://mcp.linear.app";
inline constexpr const char* kGoogleAPIURL = "https://www.googleapis.com";

struct Flags {
  std::string addr = kDefaultAddr;
  std::string data_dir = kDefaultDataDir;
  std::string notes_dir = kDefaultNotesDir;
  std::string ocr_helper;
  std::string profile;
  bool force = false;
  bool version = false;
  std::string linear_url = kLinearURL;
  std::string linear_mcp_url = kLinearMCPURL;
  std::string google_api_url = kGoogleAPIURL;
  std::string google_oauth_url;
};

struct ParseResult {
  enum Outcome { Ok, Help, Error } outcome = Ok;
  std::string error;              // the parser's message for Error
  std::vector<std::string> rest;  // positional arguments
};

ParseResult parse_flags(const std::vector<std::string>& args, Flags& flags);

// The fixed text and the flag list, as printed on standard error for -h,
// a flag error and a malformed rules command line.
std::string usage_text();

// The command word, sub-command and flags the arguments after the program
// name select. `command` is empty for the daemon role.
struct Invocation {
  std::string command;
  std::string sub;
  bool has_sub = false;
  Flags flags;
  ParseResult parsed;
};

Invocation parse_command_line(const std::vector<std::string>& args);

}  // namespace kiv::cmd
