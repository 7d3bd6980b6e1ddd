// Staged writes of an agent's folder (see agent_files.h).
#include "board/agent_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <set>

#include "base/atomic_file.h"
#include "base/file.h"
#include "base/id.h"
#include "base/json.h"
#include "board/check.h"

namespace kiv::board {
namespace {

// name below root as a real folder: whatever else stands there (a link a
// run planted, a file) is removed first, so later writes stay inside.
base::Status realDir(const base::Confined& root, const std::string& name) {
  // lstat does not follow links, so a link to a folder fails the S_ISDIR test and is removed like
  // a plain file.
  auto st = root.lstat(name);
  if (st && S_ISDIR(st->st_mode)) return {};
  if (st) {
    if (auto r = root.remove_all(name); !r) return r;
  } else if (!st.error().is(base::ErrNotExist)) {
    return std::unexpected(st.error());
  }
  return root.mkdir(name, 0700);
}

// The mcp.json document: servers by name, each entry's keys in a fixed
// order and left out when empty, "http" as the type of a URL server.
std::string mcpFile(const std::map<std::string, McpServer>& servers) {
  // The map yields the servers sorted by name and ordered_json keeps insertion order, so equal
  // servers give equal bytes. The comparison in a repair depends on that.
  base::ordered_json all = base::ordered_json::object();
  for (const auto& [name, s] : servers) {
    base::ordered_json e = base::ordered_json::object();
    if (!s.url.empty()) e["type"] = "http";
    if (!s.command.empty()) e["command"] = s.command;
    if (!s.args.empty()) e["args"] = s.args;
    if (!s.env.empty()) {
      base::ordered_json env = base::ordered_json::object();
      for (const auto& [k, v] : s.env) env[k] = v;
      e["env"] = std::move(env);
    }
    if (!s.url.empty()) e["url"] = s.url;
    all[name] = std::move(e);
  }
  base::ordered_json doc;
  doc["mcpServers"] = std::move(all);
  // With the replace handler, invalid UTF-8 in a value becomes U+FFFD instead of throwing.
  return doc.dump(2, ' ', false, base::ordered_json::error_handler_t::replace);
}

// Writes data to a new temporary file beside name (mode 0600, synced) and
// returns the temporary file's name.
base::Result<std::string> writeTemp(const base::Confined& root, const std::string& name, std::string_view data) {
  // Splits at the last slash so that the temporary lands in the target's own folder, where a
  // rename can replace the target in one step. "a1/skills/x.md" becomes "a1/skills/.x.md.<16 hex
  // digits>.tmp", the form isAgentTemp recognises.
  auto slash = name.rfind('/');
  std::string folder = slash == std::string::npos ? "" : name.substr(0, slash + 1);
  std::string tmp = folder + "." + name.substr(folder.size()) + "." + base::hex_encode(base::random_bytes(8)) + ".tmp";
  // O_EXCL makes the open fail if the name is already taken, so nothing existing is written
  // through.
  auto fd = root.open(tmp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
  if (!fd) return std::unexpected(fd.error());
  base::Status result;
  if (int err = base::write_all(fd->get(), data); err != 0)
    result = std::unexpected(base::path_error("write", root.dir() + "/" + tmp, err));
  if (result && ::fsync(fd->get()) != 0)
    result = std::unexpected(base::path_error("sync", root.dir() + "/" + tmp, errno));
  // The descriptor is closed on the failure paths too, but a close error counts only when no
  // earlier one is held.
  if (int err = fd->close(); err != 0 && result)
    result = std::unexpected(base::path_error("close", root.dir() + "/" + tmp, err));
  if (!result) {
    std::ignore = root.unlink(tmp);
    return std::unexpected(result.error());
  }
  return tmp;
}

}  // namespace

bool isAgentTemp(std::string_view name) {
  if (name.size() < 7 || name.front() != '.' || !name.ends_with(".tmp")) return false;
  std::string_view rest = name.substr(0, name.size() - 4);
  auto dot = rest.rfind('.');
  // A dot at 0 is the leading one, which means there is no tag: ".abc.tmp" is refused, while
  // ".x.md.0a1b.tmp" has its last dot at 5 and the tag "0a1b".
  if (dot == 0 || dot == std::string_view::npos) return false;
  std::string_view tag = rest.substr(dot + 1);
  return !tag.empty() && tag.size() <= 20 && base::is_lower_hex(tag);
}

// Makes the real folders, works out the wanted contents, looks for stale skills and then writes
// the temporaries. An early return destroys f, whose destructor unlinks the temporaries already
// listed in moves_.
base::Result<AgentFiles> AgentFiles::stage(const std::string& dir, const Agent& a, Mode mode) {
  if (auto st = base::make_dirs(dir, 0700); !st) return std::unexpected(st.error());
  auto root = base::Confined::open(dir);
  if (!root) return std::unexpected(root.error());
  AgentFiles f;
  f.root_ = std::move(*root);
  f.id_ = a.id;
  const base::Confined& r = *f.root_;
  const std::string skills = a.id + "/skills";
  if (auto st = realDir(r, a.id); !st) return std::unexpected(st.error());
  if (auto st = realDir(r, skills); !st) return std::unexpected(st.error());

  // What the folder should hold, by name below the agents folder.
  std::vector<std::pair<std::string, std::string>> want;
  if (mode == Mode::kAll) want.emplace_back(a.id + "/memory.md", a.memory);
  for (const auto& s : a.skills) {
    want.emplace_back(skills + "/" + s.name + ".md", s.content);
    f.keep_.push_back(s.name + ".md");
  }
  auto servers = parseMCP(a.mcp);
  if (servers && !servers->empty())
    want.emplace_back(a.id + "/mcp.json", mcpFile(*servers));
  else if (auto st = r.lstat(a.id + "/mcp.json"); st)
    f.dropMcp_ = true;

  // This listing must come before the first temporary is written, or the staged skills would
  // themselves count as stale.
  auto entries = r.read_dir(skills);
  if (!entries) return std::unexpected(entries.error());
  for (const auto& e : *entries) {
    if (std::find(f.keep_.begin(), f.keep_.end(), e.name) != f.keep_.end()) continue;
    // Only a flag is kept; commit lists the folder again and compares it with keep_.
    f.prune_ = true;
    // The move cannot take away what removal would refuse later.
    if (e.type == DT_DIR) {
      auto inner = r.read_dir(skills + "/" + e.name);
      if (!inner) return std::unexpected(inner.error());
      if (!inner->empty())
        return std::unexpected(base::path_error("remove", dir + "/" + skills + "/" + e.name, ENOTEMPTY));
    }
  }

  for (const auto& [name, data] : want) {
    auto st = r.lstat(name);
    if (st && S_ISDIR(st->st_mode)) return std::unexpected(base::path_error("write", dir + "/" + name, EISDIR));
    // A link is accepted because the rename replaces the link itself and leaves its target alone.
    if (st && !S_ISREG(st->st_mode) && !S_ISLNK(st->st_mode))
      return std::unexpected(base::path_error("write", dir + "/" + name, EINVAL));
    if (mode == Mode::kRepair && st && S_ISREG(st->st_mode)) {
      // The limit is one byte above the wanted size, so a longer file that merely starts with the
      // same bytes cannot pass as equal. A failed read leads to staging as well.
      auto have = r.read_file(name, data.size() + 1);
      if (have && *have == data) continue;
    }
    auto tmp = writeTemp(r, name, data);
    if (!tmp) return std::unexpected(tmp.error());
    f.moves_.emplace_back(std::move(*tmp), name);
  }
  // Moving f leaves its root_ null, so the destructor of the moved-from object unlinks nothing.
  return f;
}

// Runs once: root_ is reset at the end, after which a second commit or the destructor's discard
// does nothing.
base::Status AgentFiles::commit() {
  if (!root_) return {};
  base::Status first;
  auto note = [&](base::Status st) {
    if (!st && first) first = std::move(st);
  };
  const base::Confined& r = *root_;
  for (const auto& [tmp, name] : moves_) note(r.rename(tmp, name));
  moves_.clear();
  const std::string skills = id_ + "/skills";
  if (prune_) {
    // Listed after the renames, when the moved skills stand under their final names and match
    // keep_. Listed earlier, their temporaries would be removed as stale.
    auto entries = r.read_dir(skills);
    if (!entries) note(std::unexpected(entries.error()));
    else
      for (const auto& e : *entries)
        if (std::find(keep_.begin(), keep_.end(), e.name) == keep_.end()) note(r.remove(skills + "/" + e.name));
  }
  if (dropMcp_)
    if (auto st = r.unlink(id_ + "/mcp.json"); !st && !st.error().is(base::ErrNotExist)) note(std::move(st));
  // A rename is sure to survive a power loss only once its folder is synced, and files were moved
  // into both folders.
  note(base::syncDir(r, skills));
  note(base::syncDir(r, id_));
  root_.reset();
  return first;
}

void AgentFiles::discard() {
  if (root_)
    for (const auto& [tmp, name] : moves_) std::ignore = root_->unlink(tmp);
  moves_.clear();
  root_.reset();
}

}  // namespace kiv::board
