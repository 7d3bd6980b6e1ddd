// The board's tables in the event database, their column migrations and the
// revision schema.
//
//   board_agents(id PK, name, profile, instructions, skills (JSON list of
//     Skill), mcp, folder, max_parallel, chat, created_at, + model, job,
//     avatar, permission, home, updated_at, rev)
//   board_projects(name PK, folder, + updated_at, gone, rev)
//   board_tickets(id PK, title, description, status, project, agent, ref,
//     url, run, session, chat, folder, worktree, requeue, queued_at,
//     created_at, updated_at, + failed, reply_to, rev)
//   board_comments(id PK, ticket, author, body, created_at, + parent, kind,
//     session, seconds, steps (JSON list of strings), rev)
//   index board_comments_ticket(ticket, created_at); an index on rev of each
//   of the five tables below (the export's pages)
//   board_rev(n): one row, the revision counter; only grows.
//   board_gone(id PK, rev): deleted agents and tickets; an id once gone stays.
//
// Triggers stamp every inserted row, and every updated row whose update did
// not change rev itself, with the next revision; updates of agents, tickets
// and projects also raise updated_at to at least its old value plus one.
// Deletions fire nothing: they travel through board_gone. Everything here is
// idempotent, so it runs at every opening.
#include <string>
#include <string_view>
#include <vector>

#include "board/schema.h"

namespace kiv::board {

const std::vector<std::string>& tableStatements() {
  static const std::vector<std::string> s{
      "CREATE TABLE IF NOT EXISTS board_agents(id TEXT PRIMARY KEY, name TEXT NOT NULL, "
      "profile TEXT NOT NULL, instructions TEXT NOT NULL, skills TEXT NOT NULL, mcp TEXT NOT NULL, "
      "folder TEXT NOT NULL, max_parallel INTEGER NOT NULL, chat TEXT NOT NULL, "
      "created_at INTEGER NOT NULL)",
      "CREATE TABLE IF NOT EXISTS board_projects(name TEXT PRIMARY KEY, folder TEXT NOT NULL)",
      "CREATE TABLE IF NOT EXISTS board_tickets(id TEXT PRIMARY KEY, title TEXT NOT NULL, "
      "description TEXT NOT NULL, status TEXT NOT NULL, project TEXT NOT NULL, agent TEXT NOT NULL, "
      "ref TEXT NOT NULL, url TEXT NOT NULL, run TEXT NOT NULL, session TEXT NOT NULL, "
      "chat INTEGER NOT NULL, folder TEXT NOT NULL, worktree TEXT NOT NULL, requeue INTEGER NOT NULL, "
      "queued_at INTEGER NOT NULL, created_at INTEGER NOT NULL, updated_at INTEGER NOT NULL)",
      "CREATE TABLE IF NOT EXISTS board_comments(id TEXT PRIMARY KEY, ticket TEXT NOT NULL, "
      "author TEXT NOT NULL, body TEXT NOT NULL, created_at INTEGER NOT NULL)",
      "CREATE INDEX IF NOT EXISTS board_comments_ticket ON board_comments(ticket, created_at)",
  };
  return s;
}

const std::vector<std::string>& migrations() {
  static const std::vector<std::string> m{
      "board_agents ADD COLUMN model TEXT NOT NULL DEFAULT ''",
      "board_agents ADD COLUMN job TEXT NOT NULL DEFAULT ''",
      "board_agents ADD COLUMN avatar TEXT NOT NULL DEFAULT ''",
      "board_agents ADD COLUMN permission TEXT NOT NULL DEFAULT ''",
      "board_tickets ADD COLUMN failed INTEGER NOT NULL DEFAULT 0",
      "board_tickets ADD COLUMN reply_to TEXT NOT NULL DEFAULT ''",
      "board_comments ADD COLUMN parent TEXT NOT NULL DEFAULT ''",
      "board_comments ADD COLUMN kind TEXT NOT NULL DEFAULT ''",
      "board_comments ADD COLUMN session TEXT NOT NULL DEFAULT ''",
      "board_comments ADD COLUMN seconds INTEGER NOT NULL DEFAULT 0",
      "board_comments ADD COLUMN steps TEXT NOT NULL DEFAULT '[]'",
      // The columns the sync between boards needs.
      "board_agents ADD COLUMN home TEXT NOT NULL DEFAULT ''",
      "board_agents ADD COLUMN updated_at INTEGER NOT NULL DEFAULT 0",
      "board_agents ADD COLUMN rev INTEGER NOT NULL DEFAULT 0",
      "board_tickets ADD COLUMN rev INTEGER NOT NULL DEFAULT 0",
      "board_comments ADD COLUMN rev INTEGER NOT NULL DEFAULT 0",
      "board_projects ADD COLUMN updated_at INTEGER NOT NULL DEFAULT 0",
      "board_projects ADD COLUMN gone INTEGER NOT NULL DEFAULT 0",
      "board_projects ADD COLUMN rev INTEGER NOT NULL DEFAULT 0",
  };
  return m;
}

std::string tableOf(const std::string& statement) {
  constexpr std::string_view kCreate = "CREATE TABLE IF NOT EXISTS ";
  std::string_view s = statement;
  size_t end;
  if (s.starts_with(kCreate)) {
    s.remove_prefix(kCreate.size());
    end = s.find('(');
  } else if (s.starts_with("CREATE ")) {
    return "";
  } else {
    end = s.find(' ');
  }
  return end == std::string_view::npos ? "" : std::string(s.substr(0, end));
}

std::string withMigratedColumns(const std::string& create) {
  std::string table = tableOf(create);
  if (table.empty() || !create.ends_with(')')) return create;
  std::string out = create.substr(0, create.size() - 1);
  constexpr std::string_view kAdd = " ADD COLUMN ";
  for (const auto& m : migrations())
    if (tableOf(m) == table) out += ", " + m.substr(m.find(kAdd) + kAdd.size());
  return out + ")";
}

std::vector<std::string> syncSchema() {
  std::vector<std::string> s{
      "CREATE TABLE IF NOT EXISTS board_rev(n INTEGER NOT NULL)",
      "INSERT INTO board_rev(n) SELECT 0 WHERE NOT EXISTS (SELECT 1 FROM board_rev)",
      "CREATE TABLE IF NOT EXISTS board_gone(id TEXT PRIMARY KEY, rev INTEGER NOT NULL DEFAULT 0)",
  };
  struct T {
    const char* table;
    const char* key;
    const char* extra;
  };
  const char* raise = ", updated_at = MAX(NEW.updated_at, OLD.updated_at + 1)";
  const T tables[] = {{"board_agents", "id", raise},
                      {"board_tickets", "id", raise},
                      {"board_projects", "name", raise},
                      {"board_comments", "id", ""},
                      {"board_gone", "id", ""}};
  for (const auto& t : tables) {
    std::string T(t.table), K(t.key), E(t.extra);
    s.push_back("CREATE TRIGGER IF NOT EXISTS " + T + "_ins AFTER INSERT ON " + T +
                " BEGIN UPDATE board_rev SET n = n + 1; UPDATE " + T +
                " SET rev = (SELECT n FROM board_rev) WHERE " + K + " = NEW." + K + "; END");
    s.push_back("CREATE TRIGGER IF NOT EXISTS " + T + "_upd AFTER UPDATE ON " + T +
                " WHEN NEW.rev = OLD.rev BEGIN UPDATE board_rev SET n = n + 1; UPDATE " + T +
                " SET rev = (SELECT n FROM board_rev)" + E + " WHERE " + K + " = NEW." + K + "; END");
  }
  return s;
}

// The export reads every kind "WHERE rev > ? ORDER BY rev LIMIT 500": without
// these each page scans and sorts the whole table (a 100,000-comment board
// took half a second a page, two minutes in all).
const std::vector<std::string>& revIndexes() {
  static const std::vector<std::string> s{
      "CREATE INDEX IF NOT EXISTS board_agents_rev ON board_agents(rev)",
      "CREATE INDEX IF NOT EXISTS board_tickets_rev ON board_tickets(rev)",
      "CREATE INDEX IF NOT EXISTS board_projects_rev ON board_projects(rev)",
      "CREATE INDEX IF NOT EXISTS board_comments_rev ON board_comments(rev)",
      "CREATE INDEX IF NOT EXISTS board_gone_rev ON board_gone(rev)",
      // Every ticket read counts the ticket's plain comments; from this index
      // alone, instead of one row lookup per comment.
      "CREATE INDEX IF NOT EXISTS board_comments_ticket_kind ON board_comments(ticket, kind)",
  };
  return s;
}

}  // namespace kiv::board
