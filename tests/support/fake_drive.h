// Drive's files as the publishing and the backup use them, on top of the
// fake Google: folders made by POST, multipart uploads that create (POST) or
// update (PATCH) a file, listings by name or by parent in pages, and
// downloads. Files are numbered "f1", "f2", … in the order they were made,
// which is also their creation order for listings.
#pragma once

#include <algorithm>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "base/json.h"
#include "tests/support/fake_google.h"

namespace kiv::testing {

// Keeps Drive files in memory and answers the Drive requests that reach a FakeGoogle. The
// constructor installs routes for the fixed paths and a fallback for paths that end in a file id;
// these pass through guarded, where a hook set by the test can answer first. Tests prepare and
// inspect the same files through the public methods, which share the lock mu with the request
// handlers. The handlers capture this object, so it must outlive the requests that the FakeGoogle
// serves.
class FakeDrive {
 public:
  struct File {
    std::string id, name, mime, content;
    std::vector<std::string> parents;
    std::map<std::string, std::string> props;  // appProperties
    bool trashed = false;
  };

  explicit FakeDrive(FakeGoogle& g) : google(g) {
    g.on("POST /drive/v3/files", [this](const Recorded& r) { return guarded(r, [&] { return makeFolder(r); }); });
    g.on("GET /drive/v3/files", [this](const Recorded& r) { return guarded(r, [&] { return list(r); }); });
    g.on("POST /upload/drive/v3/files", [this](const Recorded& r) { return guarded(r, [&] { return store(r, ""); }); });
    // Routes match a whole path, so requests with an id in the path cannot have one of their own
    // and end up here.
    g.fallback = [this](const Recorded& r) {
      return guarded(r, [&]() -> std::string {
        const std::string up = "/upload/drive/v3/files/", files = "/drive/v3/files/";
        std::string path = r.path();
        // store takes mu itself, and the mutex is not recursive, so this call must stay outside
        // the lock taken below for downloads.
        if (r.method() == "PATCH" && path.starts_with(up)) return store(r, path.substr(up.size()));
        if (r.method() == "GET" && path.starts_with(files) && r.query().find("alt=media") != std::string::npos) {
          std::lock_guard lk(mu);
          auto it = files_.find(path.substr(files.size()));
          if (it == files_.end()) return FakeGoogle::not_found();
          return http_reply(200, "OK", "application/octet-stream", it->second.content);
        }
        return FakeGoogle::not_found();
      });
    };
  }

  // Adds a file as if made earlier; its id.
  std::string add(File f) {
    std::lock_guard lk(mu);
    // An id set by the caller is overwritten.
    f.id = "f" + std::to_string(++next_);
    files_[f.id] = f;
    order_.push_back(f.id);
    return f.id;
  }
  std::string add_folder(const std::string& name, const std::string& parent = "") {
    File f{"", name, "application/vnd.google-apps.folder", "", {}, {}, false};
    if (!parent.empty()) f.parents.push_back(parent);
    return add(f);
  }
  void remove(const std::string& id) {
    std::lock_guard lk(mu);
    // The id stays in order_; readers skip ids that files_ no longer holds. Numbers are not
    // reused.
    files_.erase(id);
  }
  std::map<std::string, File> files() {
    std::lock_guard lk(mu);
    return files_;
  }
  File file(const std::string& id) {
    std::lock_guard lk(mu);
    // An unknown id gives a File with an empty id.
    return files_.count(id) ? files_[id] : File{};
  }
  // The files of that name, in creation order.
  std::vector<File> named(const std::string& name) {
    std::lock_guard lk(mu);
    std::vector<File> out;
    for (auto& id : order_)
      if (files_.count(id) && files_[id].name == name) out.push_back(files_[id]);
    return out;
  }

  // Called before each Drive file request: a non-empty answer is sent instead
  // of the fake's own. It runs outside the fake's lock and may wait.
  void set_before(std::function<std::string(const Recorded&)> f) {
    std::lock_guard lk(mu);
    before = std::move(f);
  }

  // The two parts of a multipart/related upload.
  struct Multipart {
    std::string meta_type, meta, content_type, content;
  };
  static Multipart parts(const Recorded& r) {
    Multipart m;
    std::string ct = r.header("content-type");
    size_t b = ct.find("boundary=");
    if (b == std::string::npos) return m;
    // 9 is the length of "boundary=". The rest of the header is taken as it stands, so the
    // boundary must come last and unquoted.
    std::string delim = "--" + ct.substr(b + 9);
    std::vector<std::string> found;
    size_t at = r.body.find(delim);
    while (at != std::string::npos) {
      size_t start = at + delim.size();
      if (r.body.compare(start, 2, "--") == 0) break;
      // The line break before a delimiter belongs to the delimiter, so it is kept out of the
      // content.
      size_t next = r.body.find("\r\n" + delim, start);
      if (next == std::string::npos) break;
      // With delimiter "--b" and body "--b\r\nX\r\n--b--", start is 3 and next is 6, which cuts
      // one character at 5, "X". The search goes on at 8, where the closing "--" ends it.
      found.push_back(r.body.substr(start + 2, next - start - 2));  // after the CRLF
      at = next + 2;
    }
    auto split = [](const std::string& part, std::string& type, std::string& data) {
      size_t end = part.find("\r\n\r\n");
      std::string head = part.substr(0, end);
      const std::string key = "Content-Type: ";
      // When this is the last header, find returns npos and the length becomes huge, which substr
      // cuts to the end of the text.
      if (size_t k = head.find(key); k != std::string::npos) type = head.substr(k + key.size(), head.find("\r\n", k) - k - key.size());
      data = end == std::string::npos ? "" : part.substr(end + 4);
    };
    if (found.size() > 0) split(found[0], m.meta_type, m.meta);
    if (found.size() > 1) split(found[1], m.content_type, m.content);
    return m;
  }

  FakeGoogle& google;
  std::mutex mu;

 private:
  std::string guarded(const Recorded& r, const std::function<std::string()>& own) {
    std::function<std::string(const Recorded&)> b;
    {
      std::lock_guard lk(mu);
      // Copied under the lock and called after it is released, so a hook can wait, or call files()
      // and the like, without a deadlock.
      b = before;
    }
    if (b) {
      std::string out = b(r);
      if (!out.empty()) return out;
    }
    return own();
  }

  static std::string reply(const File& f) {
    base::json j{{"id", f.id}, {"webViewLink", "https://drive.example/" + f.id}};
    return FakeGoogle::json(200, j.dump());
  }

  std::string makeFolder(const Recorded& r) {
    auto meta = base::json::parse(r.body, nullptr, false);
    File f;
    f.name = meta.value("name", "");
    f.mime = meta.value("mimeType", "");
    if (meta.contains("parents")) f.parents = meta["parents"].get<std::vector<std::string>>();
    // add takes the lock and stores its own copy, so the new id has to be written back for the
    // reply.
    f.id = add(f);
    return reply(f);
  }

  std::string store(const Recorded& r, const std::string& id) {
    Multipart m = parts(r);
    auto meta = base::json::parse(m.meta, nullptr, false);
    std::lock_guard lk(mu);
    File f;
    if (!id.empty()) {
      if (!files_.count(id)) return FakeGoogle::not_found();
      // Starting from the stored file lets an update keep what its metadata does not mention.
      f = files_[id];
    } else {
      f.id = "f" + std::to_string(++next_);
      order_.push_back(f.id);
    }
    f.content = m.content;
    // Missing or malformed metadata parses to something other than an object, and then only the
    // content changes.
    if (meta.is_object()) {
      if (meta.contains("name")) f.name = meta["name"];
      if (meta.contains("mimeType")) f.mime = meta["mimeType"];
      // Parents are replaced as a whole, whereas appProperties below are merged key by key.
      if (meta.contains("parents")) f.parents = meta["parents"].get<std::vector<std::string>>();
      if (meta.contains("appProperties"))
        for (auto& [k, v] : meta["appProperties"].items()) f.props[k] = v.get<std::string>();
    }
    files_[f.id] = f;
    return reply(f);
  }

  // Between two single quotes after key, "" when key is not there.
  static std::string quoted(const std::string& q, const std::string& key) {
    size_t k = q.find(key);
    if (k == std::string::npos) return "";
    size_t a = q.find('\'', k + key.size());
    size_t b = q.find('\'', a + 1);
    return q.substr(a + 1, b - a - 1);
  }

  std::string list(const Recorded& r) {
    auto v = form_values(r.query());
    std::string q = v["q"];
    std::string name = quoted(q, "name = "), mime = quoted(q, "mimeType = "), parent;
    // Here the value stands before the key. In "'f1' in parents", p is 3, the closing quote, and
    // the quote before it is at 0, which leaves "f1".
    if (size_t p = q.find("' in parents"); p != std::string::npos) parent = q.substr(q.rfind('\'', p - 1) + 1, p - q.rfind('\'', p - 1) - 1);
    size_t size = v.count("pageSize") && !v["pageSize"].empty() ? std::stoul(v["pageSize"]) : 100;
    // Tokens are "p" plus an offset, so "p100" continues at match 100.
    size_t from = v["pageToken"].empty() ? 0 : std::stoul(v["pageToken"].substr(1));
    std::lock_guard lk(mu);
    // Pointers into files_ stay valid because the lock is held until the reply is built.
    std::vector<const File*> match;
    // Walking order_ keeps creation order; the map alone would put "f10" before "f2".
    for (auto& id : order_) {
      auto it = files_.find(id);
      if (it == files_.end() || it->second.trashed) continue;
      const File& f = it->second;
      if (!name.empty() && f.name != name) continue;
      if (!mime.empty() && f.mime != mime) continue;
      if (!parent.empty() && std::find(f.parents.begin(), f.parents.end(), parent) == f.parents.end()) continue;
      match.push_back(&f);
    }
    base::json out;
    out["files"] = base::json::array();
    for (size_t i = from; i < match.size() && i < from + size; ++i) {
      base::json e{{"id", match[i]->id}, {"name", match[i]->name}};
      if (!match[i]->props.empty()) e["appProperties"] = match[i]->props;
      out["files"].push_back(e);
    }
    // With 250 matches and pages of 100, the replies carry "p100", then "p200", then no token,
    // which ends the listing.
    if (from + size < match.size()) out["nextPageToken"] = "p" + std::to_string(from + size);
    return FakeGoogle::json(200, out.dump());
  }

  std::function<std::string(const Recorded&)> before;
  std::map<std::string, File> files_;
  std::vector<std::string> order_;
  int next_ = 0;
};

}  // namespace kiv::testing
