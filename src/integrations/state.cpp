/*
 * Turns the integrations state into JSON text and back. Encoding writes the top-level keys in a
 * fixed order and leaves out several fields when they are empty, which decoding then leaves at
 * their defaults. Decoding passes each typed field through one Reader, which notes the first type
 * mismatch and lets the walk go on. The note is examined at the end, so a caller gets either a
 * whole state or an error, not a partly read state.
 */
#include "integrations/state.h"

#include <fmt/format.h>

#include "base/json.h"

namespace kiv::integrations {
namespace {

using base::ordered_json;

// The first four keys are written even when empty; an omitted error or v reads back as the field's
// default.
ordered_json doc_json(const Doc& d) {
  ordered_json j;
  j["doc_id"] = d.doc_id;
  j["doc_url"] = d.doc_url;
  j["etag"] = d.etag;
  j["synced_at"] = d.synced_at;
  if (!d.error.empty()) j["error"] = d.error;
  if (d.v != 0) j["v"] = d.v;
  return j;
}

ordered_json raw_json(const Raw& r) {
  ordered_json j;
  j["id"] = r.id;
  if (!r.etag.empty()) j["etag"] = r.etag;
  if (!r.doc.empty()) j["doc"] = r.doc;
  return j;
}

// Decoding of one record the way the daemon always read this file: keys
// without regard to letter case, null leaves a field alone, unknown keys are
// skipped, a value of another type is an error.
class Reader {
 public:
  // Keeps a reference, so the string must outlive the Reader; it must also start empty, because
  // empty means that nothing has failed yet.
  explicit Reader(std::string& err) : err_(err) {}

  // Absent and null both come back as nullptr, which is why the readers below leave their output
  // untouched in either case.
  const base::json* at(const base::json& obj, std::string_view key) {
    const base::json* v = base::find_ci(obj, key);
    return v && !v->is_null() ? v : nullptr;
  }
  void str(const base::json& obj, std::string_view key, std::string& out) {
    if (auto* v = at(obj, key)) {
      if (v->is_string()) out = v->get<std::string>();
      else fail(key, "string", *v);
    }
  }
  void boolean(const base::json& obj, std::string_view key, bool& out) {
    if (auto* v = at(obj, key)) {
      if (v->is_boolean()) out = v->get<bool>();
      else fail(key, "bool", *v);
    }
  }
  template <class I>
  void integer(const base::json& obj, std::string_view key, I& out) {
    if (auto* v = at(obj, key)) {
      // Only numbers written as integers pass: 5 is taken, 5.0 is a mismatch.
      if (v->is_number_integer()) out = v->get<I>();
      else fail(key, "integer", *v);
    }
  }
  // A null pointer gives false without an error, so an optional member can be fetched with at and
  // tested here in one condition; only a present value of the wrong type is recorded.
  bool object(const base::json* v, std::string_view key) {
    if (v && !v->is_object()) fail(key, "object", *v);
    return v && v->is_object();
  }
  bool array(const base::json* v, std::string_view key) {
    if (v && !v->is_array()) fail(key, "array", *v);
    return v && v->is_array();
  }
  void fail(std::string_view key, std::string_view want, const base::json& got) {
    // The first mismatch wins, in the order decode_state reads the keys and not their order in the
    // file. A linear_user of 5 gives "integrations.json: linear_user is a JSON number, not a
    // string".
    if (err_.empty())
      err_ = fmt::format("integrations.json: {} is a JSON {}, not a {}", key, got.type_name(), want);
  }
  bool failed() const { return !err_.empty(); }

 private:
  std::string& err_;
};

}  // namespace

std::string encode_state(const State& st) {
  ordered_json j;
  if (!st.linear_user.empty()) j["linear_user"] = st.linear_user;
  if (st.linear_mcp) j["linear_mcp"] = true;
  if (!st.drive_user.empty()) j["drive_user"] = st.drive_user;
  if (!st.drive_client.empty()) j["drive_client"] = st.drive_client;
  if (!st.drive_folder.empty()) j["drive_folder"] = st.drive_folder;
  if (!st.calendars.empty()) {
    ordered_json list = ordered_json::array();
    for (const auto& a : st.calendars) {
      ordered_json c;
      c["id"] = a.id;
      c["provider"] = a.provider;
      c["email"] = a.email;
      c["added_at"] = a.added_at;
      list.push_back(std::move(c));
    }
    j["calendars"] = std::move(list);
  }
  // Unset marks are written as null and an empty list as [], and decode_state keeps the two apart.
  j["marks"] = st.marks ? ordered_json(*st.marks) : ordered_json(nullptr);
  // Starts as an object so that a state without docs writes {} and not null.
  ordered_json docs = ordered_json::object();
  for (const auto& [k, d] : st.docs) docs[k] = doc_json(d);
  j["docs"] = std::move(docs);
  if (!st.backup_folder.empty()) j["backup_folder"] = st.backup_folder;
  if (!st.backup.empty()) {
    ordered_json b = ordered_json::object();
    for (const auto& [k, r] : st.backup) b[k] = raw_json(r);
    j["backup"] = std::move(b);
  }
  // With the replace handler, bytes that are not valid UTF-8 become U+FFFD; the default handler
  // would throw and the state could not be saved.
  return j.dump(2, ' ', false, ordered_json::error_handler_t::replace);
}

base::Result<State> decode_state(std::string_view text) {
  auto parsed = base::parse_json(text);
  if (!parsed) return std::unexpected(parsed.error());
  const base::json& v = *parsed;
  State st;
  // A file holding just null counts as an empty state.
  if (v.is_null()) return st;
  std::string err;
  Reader r(err);
  // Checked before any field is read, since the lookups below need an object.
  if (!v.is_object()) {
    r.fail("the file", "object", v);
    return base::fail_plain(err);
  }
  r.str(v, "linear_user", st.linear_user);
  r.boolean(v, "linear_mcp", st.linear_mcp);
  r.str(v, "drive_user", st.drive_user);
  r.str(v, "drive_client", st.drive_client);
  r.str(v, "drive_folder", st.drive_folder);
  if (auto* cals = r.at(v, "calendars"); r.array(cals, "calendars")) {
    for (const auto& c : *cals) {
      CalAccount a;
      // A null entry still takes its place in the list, as an account with default fields.
      if (c.is_null()) {
        st.calendars.push_back(a);
        continue;
      }
      // Stopping early loses nothing: the mismatch is already recorded, so the shortened list is
      // discarded with the rest of the state.
      if (!r.object(&c, "calendars")) break;
      r.str(c, "id", a.id);
      r.str(c, "provider", a.provider);
      r.str(c, "email", a.email);
      r.integer(c, "added_at", a.added_at);
      st.calendars.push_back(std::move(a));
    }
  }
  if (auto* marks = r.at(v, "marks"); r.array(marks, "marks")) {
    // Set before the loop, so that [] yields a present but empty list.
    st.marks.emplace();
    for (const auto& m : *marks) {
      if (m.is_null()) st.marks->emplace_back();
      else if (m.is_string()) st.marks->push_back(m.get<std::string>());
      else r.fail("marks", "string", m);
    }
  }
  if (auto* docs = r.at(v, "docs"); r.object(docs, "docs")) {
    for (const auto& [k, d] : docs->items()) {
      Doc doc;
      // Null is tested first because object would record it as a mismatch; the entry is then
      // stored with default fields. The map's own keys are taken exactly as written, so two that
      // differ only in letter case remain two entries.
      if (!d.is_null() && r.object(&d, "docs")) {
        r.str(d, "doc_id", doc.doc_id);
        r.str(d, "doc_url", doc.doc_url);
        r.str(d, "etag", doc.etag);
        r.integer(d, "synced_at", doc.synced_at);
        r.str(d, "error", doc.error);
        r.integer(d, "v", doc.v);
      }
      st.docs[k] = std::move(doc);
    }
  }
  r.str(v, "backup_folder", st.backup_folder);
  // Encoding omits an empty backup map, so a missing key simply leaves the map empty; null entries
  // are kept as for docs.
  if (auto* b = r.at(v, "backup"); r.object(b, "backup")) {
    for (const auto& [k, e] : b->items()) {
      Raw raw;
      if (!e.is_null() && r.object(&e, "backup")) {
        r.str(e, "id", raw.id);
        r.str(e, "etag", raw.etag);
        r.str(e, "doc", raw.doc);
      }
      st.backup[k] = std::move(raw);
    }
  }
  // The one place where recorded mismatches turn into a failure, so every read has to come before
  // it.
  if (r.failed()) return base::fail_plain(err);
  return st;
}

}  // namespace kiv::integrations
