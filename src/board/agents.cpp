// Agents with their chat ticket and their folder, and the project list.
#include <sys/stat.h>

#include <fmt/format.h>

#include <dirent.h>

#include <optional>
#include <set>

#include "base/atomic_file.h"
#include "base/confined.h"
#include "base/file.h"
#include "base/json.h"
#include "base/log.h"
#include "base/quote.h"
#include "board/agent_files.h"
#include "board/board.h"
#include "board/check.h"
#include "board/sql.h"
#include "session/cmdline.h"
#include "session/profile.h"
#include "session/session.h"

namespace kiv::board {
namespace {

// An agent without skills is stored as an empty JSON array.
std::string skillsText(const std::vector<Skill>& skills) {
  base::ordered_json l = base::ordered_json::array();
  for (const auto& s : skills) l.push_back(s);
  return base::dump(l);
}

}  // namespace

// The permission is checked last because it depends on the provider, which is known only through
// the profile. found points into *ps and is valid only as long as ps is.
base::Status Board::checkAgent(Agent& a) {
  if (auto st = checkAgentFields(a); !st) return st;
  auto ps = mgr.Profiles();
  if (!ps) return std::unexpected(ps.error());
  const session::Profile* found = nullptr;
  for (const auto& p : *ps)
    if (p.ID == a.profile) found = &p;
  if (!found) return std::unexpected(bad(fmt::format("profile {} does not exist", base::quote(a.profile))));
  if (!session::CheckPermission(found->Provider, a.permission))
    return std::unexpected(
        bad(fmt::format("permission: {}'s CLI has no mode {}", found->Provider, base::quote(a.permission))));
  return {};
}

// Values are bound by position, so a new column has to be added at the same place in the SQL and
// in the list. The update leaves chat and created_at as stored, and neither statement sets
// updated_at.
base::Status Board::saveAgent(base::Lease& q, bool insert, const Agent& a) {
  if (insert)
    return run(q,
               "INSERT INTO board_agents(name, profile, instructions, skills, mcp, folder, max_parallel, model, job, "
               "avatar, permission, id, chat, created_at) VALUES(?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
               {a.name, a.profile, a.instructions, skillsText(a.skills), a.mcp, a.folder, a.max_parallel, a.model,
                a.job, a.avatar, a.permission, a.id, a.chat, a.created_at});
  return run(q,
             "UPDATE board_agents SET name = ?, profile = ?, instructions = ?, skills = ?, mcp = ?, folder = ?, "
             "max_parallel = ?, model = ?, job = ?, avatar = ?, permission = ? WHERE id = ?",
             {a.name, a.profile, a.instructions, skillsText(a.skills), a.mcp, a.folder, a.max_parallel, a.model,
              a.job, a.avatar, a.permission, a.id});
}

base::Status removeAgentFolder(const std::string& dir, std::string_view id) {
  auto root = base::Confined::open(dir);
  // A missing agents folder counts as success, since there is nothing to remove.
  if (!root) return root.error().is(base::ErrNotExist) ? base::Status{} : std::unexpected(root.error());
  return (*root)->remove_all(id);
}

void Board::removeFiles(std::string_view id) const { std::ignore = removeAgentFolder(dir, id); }

// The row has committed: the change stands whatever the files do now. A
// move that fails (the disk, not the input, which staging checked) is
// retried as a repair from the row, and only logged when that fails too.
void Board::placeFiles(AgentFiles& files, const Agent& a) {
  auto st = files.commit();
  if (st) return;
  // Stages again in the default kAll mode, because a still carries the memory, which the row does
  // not hold and kRepair would leave out.
  auto again = AgentFiles::stage(dir, a);
  if (again) st = again->commit();
  else st = std::unexpected(again.error());
  if (!st) base::logf("board: agent {}: write its files: {}", a.id, st.error().message());
}

// Compares the folders on disk with the rows. ids takes in all agents, including those with a home
// elsewhere, so that their folders are not taken for orphans; only agents without a home have
// their files repaired.
void Board::repairFolders() {
  std::vector<Agent> local;
  std::set<std::string> ids;
  {
    auto q = db.lease();
    auto all = agents(q, "");
    if (!all) {
      base::logf("board: check the agents' folders: {}", all.error().message());
      // Going on with an empty ids would make all agent folders look orphaned and delete them.
      return;
    }
    for (auto& a : *all) {
      // The id is copied before the next line may move the agent away.
      ids.insert(a.id);
      if (a.home.empty()) local.push_back(std::move(a));
    }
  }
  auto root = base::Confined::open(dir);
  if (!root) {
    if (!root.error().is(base::ErrNotExist)) base::logf("board: check the agents' folders: {}", root.error().message());
    return;
  }
  // A creation cut off before its commit leaves a folder without a row.
  if (auto entries = (*root)->read_dir("."); entries)
    for (const auto& e : *entries)
      if ((e.type == DT_DIR && matches(idPattern(), e.name) && !ids.contains(e.name)) || isAgentTemp(e.name))
        if (auto st = (*root)->remove_all(e.name); !st)
          base::logf("board: remove {}: {}", e.name, st.error().message());
  // Leftover temporaries go before staging. One in skills/ would otherwise count as a stale entry
  // and force a commit, and one beside mcp.json would stay, because stage looks for stale entries
  // only in skills/.
  for (const auto& a : local) {
    for (const auto& folder : {a.id, a.id + "/skills"})
      if (auto entries = (*root)->read_dir(folder); entries)
        for (const auto& e : *entries)
          if (isAgentTemp(e.name)) std::ignore = (*root)->remove_all(folder + "/" + e.name);
    auto f = AgentFiles::stage(dir, a, AgentFiles::Mode::kRepair);
    // A folder that is already right skips commit and with it the syncs.
    base::Status st = f ? (f->empty() ? base::Status{} : f->commit()) : base::Status{std::unexpected(f.error())};
    if (!st) base::logf("board: agent {}: write its files: {}", a.id, st.error().message());
  }
}

// Writes the chat ticket, the agent's row and the staged files as one unit, and moves the files
// into place only after the transaction has succeeded. The id, chat, home and time fields of the
// passed agent are overwritten.
base::Result<Agent> Board::CreateAgent(Agent a) {
  if (auto st = checkAgent(a); !st) return std::unexpected(st.error());
  std::lock_guard lk(mu);
  a.id = session::NewID();
  a.chat = session::NewID();
  a.created_at = now();
  a.home.clear();
  a.updated_at = 0;
  // Ticket and agent name each other: the ticket's agent is a.id and a.chat is the ticket's id, so
  // both ids must be made before either row is written.
  Ticket chat;
  chat.id = a.chat;
  chat.title = "Chat";
  chat.status = "backlog";
  chat.agent = a.id;
  chat.chat = true;
  chat.created_at = chat.updated_at = a.created_at;
  // Declared outside the transaction so that the staged files outlive it and can be placed after
  // the commit.
  std::optional<AgentFiles> files;
  auto st = tx([&](base::Lease& q) -> base::Status {
    if (auto r = insertTicket(q, 0, chat); !r) return r;
    if (auto r = saveAgent(q, true, a); !r) return r;
    // Staging comes last, so a failed insert writes no files, and a failed staging returns an
    // error that undoes both inserts.
    auto f = AgentFiles::stage(dir, a);
    if (!f) return std::unexpected(f.error());
    files.emplace(std::move(*f));
    return {};
  });
  if (!st) {
    // The temporaries are discarded while their folder still stands; then the folder goes, which
    // stage may have created before it failed.
    files.reset();
    removeFiles(a.id);
    return std::unexpected(st.error());
  }
  placeFiles(*files, a);
  changed();
  return a;
}

// Takes id, chat and created_at from the stored row, so the caller can change none of them.
// Staging is again the last step of the transaction.
base::Result<Agent> Board::UpdateAgent(std::string_view id, Agent a) {
  if (auto st = checkAgent(a); !st) return std::unexpected(st.error());
  std::lock_guard lk(mu);
  std::optional<AgentFiles> files;
  auto st = tx([&](base::Lease& q) -> base::Status {
    auto stored = agent(q, id);
    if (!stored) return std::unexpected(stored.error());
    if (!stored->home.empty())
      return std::unexpected(bad(fmt::format("{} lives on {}: change it there", stored->name, stored->home)));
    a.id = stored->id;
    a.chat = stored->chat;
    a.created_at = stored->created_at;
    a.home.clear();
    if (auto r = saveAgent(q, false, a); !r) return r;
    // saveAgent does not set updated_at, so the value is read back from the row to give the caller
    // what is stored.
    auto stamp = count(q, "SELECT updated_at FROM board_agents WHERE id = ?", {a.id});
    if (!stamp) return std::unexpected(stamp.error());
    a.updated_at = *stamp;
    auto f = AgentFiles::stage(dir, a);
    if (!f) return std::unexpected(f.error());
    files.emplace(std::move(*f));
    return {};
  });
  // On this path the destructor of files removes the temporaries. The folder itself stays, unlike
  // in CreateAgent, because it belongs to an agent that still exists.
  if (!st) return std::unexpected(st.error());
  placeFiles(*files, a);
  kickLocked();
  changed();
  return a;
}

// Deletes the rows in one transaction and touches sessions and files only after it has succeeded,
// so a failed delete stops no run and loses no file.
base::Status Board::DeleteAgent(std::string_view id) {
  std::lock_guard lk(mu);
  std::vector<Ticket> running;
  auto st = tx([&](base::Lease& q) -> base::Status {
    auto stored = agent(q, id);
    if (!stored) return std::unexpected(stored.error());
    if (!stored->home.empty())
      return std::unexpected(bad(fmt::format("{} lives on {}: delete it there", stored->name, stored->home)));
    // Read before the chat ticket is deleted and before run is cleared below; later, this query
    // would find nothing to stop.
    auto r = tickets(q, "WHERE agent = ? AND run = 'running'", {stored->id});
    if (!r) return std::unexpected(r.error());
    running = std::move(*r);
    // The three statements take the same single parameter, the chat ticket's id, and leave that id
    // in board_gone.
    for (const char* sql : {"DELETE FROM board_comments WHERE ticket = ?", "DELETE FROM board_tickets WHERE id = ?",
                            "INSERT OR IGNORE INTO board_gone(id) VALUES(?)"})
      if (auto x = run(q, sql, {stored->chat}); !x) return x;
    if (auto x = run(q, "INSERT OR IGNORE INTO board_gone(id) VALUES(?)", {stored->id}); !x) return x;
    // The chat ticket is already deleted here, so only the remaining tickets get the event. They
    // must be read before the update clears their agent.
    auto assigned = tickets(q, "WHERE agent = ?", {stored->id});
    if (!assigned) return std::unexpected(assigned.error());
    for (const auto& t : *assigned)
      if (auto x = event(q, t.id, "unassigned this"); !x) return x;
    // Clearing run also means that ended, when called for a killed session, finds no running
    // ticket and records nothing.
    if (auto x = run(q,
                     "UPDATE board_tickets SET agent = '', run = '', requeue = 0, failed = 0, reply_to = '', "
                     "updated_at = ? WHERE agent = ?",
                     {now(), stored->id});
        !x)
      return x;
    return run(q, "DELETE FROM board_agents WHERE id = ?", {stored->id});
  });
  if (!st) return st;
  for (const auto& t : running) kill(t.session);
  // A failure is only logged because the row is already gone; repairFolders removes a folder
  // without a row later.
  if (auto r = removeAgentFolder(dir, id); !r)
    base::logf("board: remove the files of agent {}: {}", id, r.error().message());
  changed();
  return {};
}

// Makes the stored list match ps. Projects missing from it are marked gone rather than deleted, so
// their rows remain and can be revived under the same name.
base::Result<std::vector<Project>> Board::SetProjects(std::vector<Project> ps) {
  std::set<std::string> names;
  for (const auto& p : ps) {
    Failures f;
    f.add(checkShort("a project's name", p.name, true));
    f.add(checkFolder("a project's folder", p.folder));
    if (!f.empty()) return std::unexpected(f.result().error());
    // insert reports false for a name already in the set, which catches duplicates before the
    // database is touched.
    if (!names.insert(p.name).second)
      return std::unexpected(bad(fmt::format("project {} is listed twice", base::quote(p.name))));
  }
  std::lock_guard lk(mu);
  std::vector<Project> out;
  auto st = tx([&](base::Lease& q) -> base::Status {
    struct Row {
      std::string folder;
      bool gone;
    };
    // Holds the gone rows too, because a listed name that is gone needs an update, not an insert.
    std::map<std::string, Row> stored;
    auto s = q.prepare("SELECT name, folder, gone FROM board_projects");
    if (!s) return std::unexpected(s.error());
    auto& stmt = **s;
    if (auto e = stmt.each([&] { stored[stmt.col_text(0)] = Row{stmt.col_text(1), stmt.col_int(2) != 0}; }); !e)
      return e;
    // One time stamp serves all rows changed by this call.
    int64_t t = now();
    for (const auto& p : ps) {
      // Four cases: an unknown name is inserted, a gone one revived, a changed folder updated
      // without a new updated_at, and an unchanged row left alone with r still a success. With a
      // live at /x and b gone, the list a:/y, b:/z, c:/w updates a, revives b and inserts c.
      auto it = stored.find(p.name);
      base::Status r;
      if (it == stored.end())
        r = run(q, "INSERT INTO board_projects(name, folder, updated_at) VALUES(?, ?, ?)", {p.name, p.folder, t});
      else if (it->second.gone)
        r = run(q, "UPDATE board_projects SET folder = ?, gone = 0, updated_at = ? WHERE name = ?",
                {p.folder, t, p.name});
      else if (it->second.folder != p.folder)
        r = run(q, "UPDATE board_projects SET folder = ? WHERE name = ?", {p.folder, p.name});
      if (!r) return r;
    }
    // Rows already gone are skipped, so they keep the updated_at they had.
    for (const auto& [name, row] : stored)
      if (!row.gone && !names.contains(name))
        if (auto r = run(q, "UPDATE board_projects SET gone = 1, updated_at = ? WHERE name = ?", {t, name}); !r)
          return r;
    // Read inside the transaction, so the returned list includes the changes just made.
    auto listed = projects(q);
    if (!listed) return std::unexpected(listed.error());
    out = std::move(*listed);
    return {};
  });
  if (!st) return std::unexpected(st.error());
  changed();
  return out;
}

}  // namespace kiv::board
