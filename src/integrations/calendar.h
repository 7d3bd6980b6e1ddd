// Calendar records: connected accounts and events as the application sees
// them, whichever provider they come from. Instants are Unix milliseconds;
// an all-day event is a whole UTC day.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/json.h"
#include "integrations/state.h"

namespace kiv::integrations {

void to_json(base::ordered_json& j, const CalAccount& a);

struct CalStatus {
  std::vector<CalAccount> accounts;  // written as [] when empty
  bool google = false;     // a Google OAuth client is known
  bool microsoft = false;  // a Microsoft client id is known
};
void to_json(base::ordered_json& j, const CalStatus& s);

struct CalGuest {
  std::string name;      // left out when empty
  std::string email;     // always written
  std::string response;  // left out when empty
};
void to_json(base::ordered_json& j, const CalGuest& g);

struct CalEvent {
  std::string id;
  std::string account;
  std::string title;
  int64_t start = 0;
  int64_t end = 0;
  bool all_day = false;  // the rest left out when empty
  std::string url;
  std::string meeting;
  std::string location;
  std::vector<std::string> tags;
  std::string notes;
  std::string organizer;
  std::vector<CalGuest> guests;
};
void to_json(base::ordered_json& j, const CalEvent& e);

// One account's failure in a listing; the message without its sentinel.
struct CalError {
  std::string account;
  std::string message;
};
void to_json(base::ordered_json& j, const CalError& e);

struct NewCalEvent {
  std::string account;
  std::string title;
  int64_t start = 0;
  int64_t end = 0;
  bool all_day = false;
  std::string location;
  std::string notes;
};

struct CalListing {
  std::vector<CalEvent> events;
  std::vector<CalError> errors;
};

// The Microsoft public client id: KIV_MICROSOFT_CLIENT_ID, else the build's
// (empty unless the build sets one).
std::string MicrosoftClient();

// Google descriptions are HTML: line breaks for break and block-end tags,
// no tags, character references decoded, trimmed.
std::string plainText(std::string_view html);
// Trimmed, at most 8000 code points and "…".
std::string calNotes(std::string_view text);
// Numeric references and the named references of HTML 4 ("&amp;", "&#233;",
// "&eacute;"); anything else stays as written.
std::string html_unescape(std::string_view s);

}  // namespace kiv::integrations
