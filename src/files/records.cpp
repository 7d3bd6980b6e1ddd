/*
 * Turns the file browser's records into JSON with a fixed key order: each overload fills an
 * ordered object, and the tree and diff overloads build their lists element by element into an
 * array made beforehand, so that a list without elements is written as [] and not as null.
 */
#include "files/files.h"

namespace kiv::files {

void to_json(base::ordered_json& j, const Entry& e) { j = {{"path", e.Path}, {"dir", e.Dir}}; }

void to_json(base::ordered_json& j, const Tree& t) {
  base::ordered_json entries = base::ordered_json::array();
  for (const auto& e : t.Entries) entries.push_back(e);
  j = base::ordered_json::object();
  j["root"] = t.Root;
  j["entries"] = std::move(entries);
  j["truncated"] = t.Truncated;
}

void to_json(base::ordered_json& j, const File& f) {
  j = base::ordered_json::object();
  j["path"] = f.Path;
  j["content"] = f.Content;
  j["etag"] = f.Etag;
  j["size"] = f.Size;
}

void to_json(base::ordered_json& j, const Change& c) {
  j = base::ordered_json::object();
  j["path"] = c.Path;
  // Readers must take a missing old_path as none and a missing binary as false; the other keys are
  // written even when empty or zero.
  if (!c.OldPath.empty()) j["old_path"] = c.OldPath;
  j["status"] = c.Status;
  j["additions"] = c.Additions;
  j["deletions"] = c.Deletions;
  if (c.Binary) j["binary"] = true;
}

void to_json(base::ordered_json& j, const Diff& d) {
  base::ordered_json files = base::ordered_json::array();
  for (const auto& c : d.Files) files.push_back(c);
  j = base::ordered_json::object();
  j["root"] = d.Root;
  j["base"] = d.Base;
  j["files"] = std::move(files);
  j["patch"] = d.Patch;
  j["truncated"] = d.Truncated;
}

}  // namespace kiv::files
