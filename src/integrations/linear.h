// The records of Linear and GitHub as the API serves them, and the readers
// of Linear's MCP answers, which come as loosely typed JSON.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"

namespace kiv::integrations {

// One open issue assigned to the user; every key always written.
struct LinearIssue {
  std::string id;
  std::string identifier;
  std::string title;
  std::string url;
  std::string state;
  double priority = 0;
  std::string team;
  int64_t updated_at = 0;
};
void to_json(base::ordered_json& j, const LinearIssue& i);

struct LinearAttachment {
  std::string title;
  std::string subtitle;  // left out when empty
  std::string url;
};
void to_json(base::ordered_json& j, const LinearAttachment& a);

struct LinearComment {
  std::string id;
  std::string author;
  std::string body;
  int64_t created_at = 0;
  std::string parent;  // left out when empty
};
void to_json(base::ordered_json& j, const LinearComment& c);

// One issue's detail. `description`, `attachments` and `comments` are always
// written; the rest only when set.
struct LinearDetail {
  std::string description;
  std::string assignee;
  std::string creator;
  std::vector<std::string> labels;
  std::string project;
  std::string parent;
  std::string branch;
  std::string due_date;
  int64_t created_at = 0;
  std::vector<LinearAttachment> attachments;
  std::vector<LinearComment> comments;
  std::string comments_error;
};
void to_json(base::ordered_json& j, const LinearDetail& d);

// One pull request; every key always written.
struct PR {
  std::string repo;
  int64_t number = 0;
  std::string title;
  std::string url;
  std::string branch;
  std::string state;
  bool draft = false;
  int64_t updated_at = 0;
};
void to_json(base::ordered_json& j, const PR& p);

// One day of the contribution calendar, the date as GitHub writes it.
struct Day {
  std::string date;
  int64_t count = 0;
};
void to_json(base::ordered_json& j, const Day& d);

// A file Linear's upload host gave: its type and at most the bytes asked for.
struct LinearFileReply {
  std::string content_type;
  std::string body;
  bool cut = false;  // the file went on past the limit
};

// Lenient reads of outside JSON through a pointer that may be null: the
// member (any letter case), and the string member or "".
const base::json* member(const base::json* obj, std::string_view key);
std::string str(const base::json* obj, std::string_view key);

// The text of an MCP value: a string itself; of an object its "key", or
// when that is absent or null its "name", when that is a string; else "".
std::string value_text(const base::json* v);
// An RFC 3339 time as Unix milliseconds; 0 when missing or unreadable.
int64_t time_ms(const base::json* v);
// The issue list of an MCP answer: a bare list or the first of "issues",
// "nodes", "results"; items completed, canceled or duplicate dropped.
std::vector<LinearIssue> mcpIssues(const base::json& v);

// The body of an MCP reply read as it arrives. An event stream keeps only
// the last "data:" line's text (a line over the limit is a read error);
// any other body is kept up to the limit and cut there without error.
class MCPReader {
 public:
  static constexpr size_t kLimit = 4194304;
  explicit MCPReader(std::string_view content_type, size_t limit = kLimit);
  // False once nothing more is wanted (the cap, or a read error).
  bool feed(std::string_view piece);
  // Ends the body: the kept data and the read error ("" when none).
  std::string result();
  const std::string& error() const { return error_; }

 private:
  void line(std::string_view l);
  bool stream_;
  size_t limit_;
  std::string buf_;   // the body, or the stream's line in progress
  std::string data_;  // the last data line
  std::string error_;
  bool done_ = false;
};

}  // namespace kiv::integrations
