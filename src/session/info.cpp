// The session records' JSON: writers with fixed key order and the reader of a
// session request.
#include <climits>

#include "base/id.h"
#include "base/utf8.h"
#include "session/session.h"

namespace kiv::session {

std::string NewID() { return base::NewID(); }

void to_json(base::ordered_json& j, const Lease& l) {
  j = base::ordered_json::object();
  j["holder"] = l.Holder;
  j["fence"] = l.Fence;
}

void to_json(base::ordered_json& j, const Worktree& w) {
  j = base::ordered_json::object();
  j["repo"] = w.Repo;
  j["path"] = w.Path;
  j["branch"] = w.Branch;
}

void to_json(base::ordered_json& j, const Issue& i) {
  j = base::ordered_json::object();
  j["source"] = i.Source;
  j["id"] = i.ID;
  j["identifier"] = i.Identifier;
  j["title"] = i.Title;
  j["url"] = i.URL;
  // Left out when empty, while the five keys above are written even when their values are empty.
  if (!i.PRURL.empty()) j["pr_url"] = i.PRURL;
}

// The order of the assignments is the order of the keys in the output. Keys without a condition
// are present in each record, even when empty or zero; the conditional ones appear only when set,
// so a reader must take a missing key as empty or false.
void to_json(base::ordered_json& j, const Info& i) {
  j = base::ordered_json::object();
  j["id"] = i.ID;
  j["title"] = i.Title;
  j["provider"] = i.Provider;
  j["profile"] = i.Profile;
  j["cwd"] = i.Cwd;
  j["status"] = i.Status;
  j["exit_code"] = i.ExitCode;
  j["pid"] = i.Pid;
  j["cols"] = i.Cols;
  j["rows"] = i.Rows;
  j["last_seq"] = i.LastSeq;
  j["created_at"] = i.CreatedAt;
  j["lease"] = i.Lease;
  if (i.Worktree) j["worktree"] = *i.Worktree;
  j["mode"] = i.Mode;
  if (!i.Task.empty()) j["task"] = i.Task;
  // Written in both states, unlike ask_permissions, teams and board, which appear only when true.
  j["failover"] = i.Failover;
  if (i.AskPermissions) j["ask_permissions"] = true;
  if (!i.FailoverFrom.empty()) j["failover_from"] = i.FailoverFrom;
  if (!i.FailoverTo.empty()) j["failover_to"] = i.FailoverTo;
  if (!i.BaseCommit.empty()) j["base_commit"] = i.BaseCommit;
  if (i.Issue) j["issue"] = *i.Issue;
  if (i.Teams) j["teams"] = true;
  if (!i.Lead.empty()) j["lead"] = i.Lead;
  if (i.Board) j["board"] = true;
  if (!i.Thread.empty()) j["thread"] = i.Thread;
  if (!i.Model.empty()) j["model"] = i.Model;
  if (!i.Permission.empty()) j["permission"] = i.Permission;
}

// The conversion to ordered_json picks the to_json overload above for the type, which is what
// fixes the key order of the text.
std::string info_json(const Info& i) { return base::dump(base::ordered_json(i)); }
std::string worktree_json(const Worktree& w) { return base::dump(base::ordered_json(w)); }
std::string issue_json(const Issue& i) { return base::dump(base::ordered_json(i)); }

namespace {

// Serves only the wording of type errors. The three number types share one word, because the
// message is about the kind of value and not its storage.
const char* kind(const base::json& v) {
  switch (v.type()) {
    case base::json::value_t::object: return "object";
    case base::json::value_t::array: return "array";
    case base::json::value_t::string: return "string";
    case base::json::value_t::boolean: return "boolean";
    case base::json::value_t::number_float:
    case base::json::value_t::number_integer:
    case base::json::value_t::number_unsigned: return "number";
    default: return "null";
  }
}

// Builds the one error form the field readers share: a "cols" of "80" gives "cols: cannot read a
// string as an integer".
std::unexpected<base::Error> type_error(std::string_view field, const base::json& v,
                                        std::string_view want) {
  return std::unexpected(base::Error(
      base::ErrBadJSON, fmt::format("{}: cannot read a {} as {}", field, kind(v), want)));
}

// One field of a request record: its key and how a non-null value is read.
template <class R>
struct Field {
  // The readers take strict so that a field holding a nested record can pass it on; those for
  // plain values ignore it.
  std::string_view key;
  std::function<base::Status(R&, const base::json&, bool strict)> read;
};

// The member pointer says which field of the record to fill, so one function serves each text
// field. The record is left untouched when the type is wrong.
template <class R>
base::Status read_text(std::string_view key, std::string R::*f, R& r, const base::json& v) {
  if (!v.is_string()) return type_error(key, v, "text");
  r.*f = v.get<std::string>();
  return {};
}

// Only JSON true and false pass; 1 or "true" is an error rather than being converted.
template <class R>
base::Status read_flag(std::string_view key, bool R::*f, R& r, const base::json& v) {
  if (!v.is_boolean()) return type_error(key, v, "true or false");
  r.*f = v.get<bool>();
  return {};
}

// Accepts whole numbers that fit an int and refuses the rest with the same error: 80 is stored,
// while 3000000000 is above INT_MAX and 80.0 is a float, so both fall through to the last line.
template <class R>
base::Status read_int(std::string_view key, int R::*f, R& r, const base::json& v) {
  // Unsigned first: is_number_integer() also holds for unsigned values.
  if (v.is_number_unsigned()) {
    uint64_t n = v.get<uint64_t>();
    if (n <= static_cast<uint64_t>(INT_MAX)) {
      r.*f = static_cast<int>(n);
      return {};
    }
  } else if (v.is_number_integer()) {
    // Negative values arrive here. The range is checked in 64 bits before the cast, so a number
    // too large for int is never silently shortened.
    int64_t n = v.get<int64_t>();
    if (n >= INT_MIN && n <= INT_MAX) {
      r.*f = static_cast<int>(n);
      return {};
    }
  }
  return type_error(key, v, "an integer");
}

// The lambdas capture nothing: key and member are pasted into the body by the macro, so the key in
// the table and the key in an error message cannot differ.
#define TEXT(R, k, m) \
  Field<R> { k, [](R& r, const base::json& v, bool) { return read_text<R>(k, &R::m, r, v); } }
#define FLAG(R, k, m) \
  Field<R> { k, [](R& r, const base::json& v, bool) { return read_flag<R>(k, &R::m, r, v); } }
#define INT(R, k, m) \
  Field<R> { k, [](R& r, const base::json& v, bool) { return read_int<R>(k, &R::m, r, v); } }

// The table is built on the first call, which the language makes thread-safe for a local static,
// and the same one is returned afterwards.
const std::vector<Field<Issue>>& issue_fields() {
  static const std::vector<Field<Issue>> f = {
      TEXT(Issue, "source", Source), TEXT(Issue, "id", ID),   TEXT(Issue, "identifier", Identifier),
      TEXT(Issue, "title", Title),   TEXT(Issue, "url", URL), TEXT(Issue, "pr_url", PRURL),
  };
  return f;
}

// A field of CreateReq can be set from JSON only through an entry here; without one its key counts
// as unknown. Keys must be in lower case, because the second lookup compares them with a lowered
// key.
const std::vector<Field<CreateReq>>& request_fields() {
  static const std::vector<Field<CreateReq>> f = {
      TEXT(CreateReq, "provider", Provider),
      TEXT(CreateReq, "profile", Profile),
      TEXT(CreateReq, "cwd", Cwd),
      TEXT(CreateReq, "title", Title),
      INT(CreateReq, "cols", Cols),
      INT(CreateReq, "rows", Rows),
      FLAG(CreateReq, "worktree", Worktree),
      TEXT(CreateReq, "mode", Mode),
      TEXT(CreateReq, "prompt", Prompt),
      TEXT(CreateReq, "task", Task),
      FLAG(CreateReq, "failover", Failover),
      FLAG(CreateReq, "ask_permissions", AskPermissions),
      Field<CreateReq>{"issue",
                       [](CreateReq& r, const base::json& v, bool strict) -> base::Status {
                         // The nested record follows the caller's strictness, so an unknown key
                         // inside the issue is refused or skipped just as one at the top is. The
                         // wrap marks its errors as coming from the issue.
                         auto i = read_issue(v, strict);
                         if (!i) return std::unexpected(i.error().wrap("issue"));
                         r.Issue = std::move(*i);
                         return {};
                       }},
      Field<CreateReq>{"oh_my_zsh",
                       [](CreateReq& r, const base::json& v, bool) -> base::Status {
                         // Written out because read_flag binds only to a plain bool member, while
                         // this assignment also works for a field type that can be built from a
                         // bool.
                         if (!v.is_boolean()) return type_error("oh_my_zsh", v, "true or false");
                         r.OhMyZsh = v.get<bool>();
                         return {};
                       }},
      TEXT(CreateReq, "model", Model),
      TEXT(CreateReq, "permission", Permission),
      FLAG(CreateReq, "teams", Teams),
  };
  return f;
}

const std::vector<Field<MessageReq>>& message_fields() {
  static const std::vector<Field<MessageReq>> f = {
      TEXT(MessageReq, "text", Text),
      TEXT(MessageReq, "model", Model),
      TEXT(MessageReq, "permission", Permission),
  };
  return f;
}

#undef TEXT
#undef FLAG
#undef INT

// Keys match a field exactly first, then without regard to ASCII letter case;
// null leaves the field as it is (an optional one absent).
template <class R>
base::Result<R> read_record(const base::json& v, bool strict, const std::vector<Field<R>>& fields,
                            std::string_view what) {
  R r{};
  // A null record is not an error: it yields the defaults, as an empty object does.
  if (v.is_null()) return r;
  if (!v.is_object()) return type_error(what, v, "an object");
  for (auto it = v.begin(); it != v.end(); ++it) {
    const Field<R>* f = nullptr;
    for (const auto& c : fields)
      if (c.key == it.key()) f = &c;
    if (!f) {
      // Only the incoming key is lowered, so "Title" finds "title". Should an object hold both
      // spellings, the one visited later overwrites the other.
      std::string lk = base::ascii_lower(it.key());
      for (const auto& c : fields)
        if (c.key == lk) f = &c;
    }
    if (!f) {
      if (strict)
        return std::unexpected(
            base::Error(base::ErrBadJSON, fmt::format("unknown field \"{}\"", it.key())));
      continue;
    }
    // This follows the unknown-key check, so in strict mode an unknown key is refused even when
    // its value is null.
    if (it.value().is_null()) continue;
    // The first bad value ends the reading, and the partly filled record is dropped with it.
    if (auto s = f->read(r, it.value(), strict); !s) return std::unexpected(s.error());
  }
  return r;
}

}  // namespace

base::Result<Issue> read_issue(const base::json& v, bool strict) {
  return read_record<Issue>(v, strict, issue_fields(), "issue");
}

base::Result<CreateReq> read_create_req(const base::json& v, bool strict) {
  return read_record<CreateReq>(v, strict, request_fields(), "request");
}

base::Result<MessageReq> read_message_req(const base::json& v, bool strict) {
  return read_record<MessageReq>(v, strict, message_fields(), "request");
}

}  // namespace kiv::session
