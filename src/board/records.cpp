// The board's JSON records: one writer each, fixing the key order and
// writing every key; the request readers of the routes.
#include "base/json.h"
#include "board/board.h"
#include "board/list.h"

namespace kiv::board {

// ordered_json keeps its keys in the order of insertion, so the order of these assignments is the
// order in the output, here and in the writers below. Assigning a new object first drops whatever
// j held.
void to_json(base::ordered_json& j, const Skill& s) {
  j = base::ordered_json::object();
  j["name"] = s.name;
  j["description"] = s.description;
  j["content"] = s.content;
}

void to_json(base::ordered_json& j, const Agent& a) {
  j = base::ordered_json::object();
  j["id"] = a.id;
  j["name"] = a.name;
  j["profile"] = a.profile;
  j["model"] = a.model;
  j["permission"] = a.permission;
  j["job"] = a.job;
  j["avatar"] = a.avatar;
  j["instructions"] = a.instructions;
  j["memory"] = a.memory;
  // Set before the loop because a key that is only pushed to would be missing when there are no
  // skills.
  j["skills"] = base::ordered_json::array();
  for (const auto& s : a.skills) j["skills"].push_back(s);
  j["mcp"] = a.mcp;
  j["folder"] = a.folder;
  j["max_parallel"] = a.max_parallel;
  j["chat"] = a.chat;
  j["created_at"] = a.created_at;
  j["home"] = a.home;
  j["updated_at"] = a.updated_at;
}

// The key "comments" carries a number, not the comments themselves; those are added by thread_json
// under another key.
void to_json(base::ordered_json& j, const Ticket& t) {
  j = base::ordered_json::object();
  j["id"] = t.id;
  j["title"] = t.title;
  j["description"] = t.description;
  j["status"] = t.status;
  j["project"] = t.project;
  j["agent"] = t.agent;
  j["ref"] = t.ref;
  j["url"] = t.url;
  j["run"] = t.run;
  j["session"] = t.session;
  j["comments"] = t.comments;
  j["failed"] = t.failed;
  j["created_at"] = t.created_at;
  j["updated_at"] = t.updated_at;
}

void to_json(base::ordered_json& j, const Comment& c) {
  j = base::ordered_json::object();
  j["id"] = c.id;
  j["author"] = c.author;
  j["body"] = c.body;
  j["created_at"] = c.created_at;
  j["parent"] = c.parent;
  j["kind"] = c.kind;
  j["session"] = c.session;
  j["seconds"] = c.seconds;
  j["steps"] = base::ordered_json::array();
  for (const auto& s : c.steps) j["steps"].push_back(s);
}

void to_json(base::ordered_json& j, const Project& p) {
  j = base::ordered_json::object();
  j["name"] = p.name;
  j["folder"] = p.folder;
}


void to_json(base::ordered_json& j, const Contents& c) {
  j = base::ordered_json::object();
  // Each element is converted by its own to_json above, so a key added there appears here as well.
  j["agents"] = list(c.agents);
  j["projects"] = list(c.projects);
  j["tickets"] = list(c.tickets);
}

base::ordered_json thread_json(const Ticket& t, const std::vector<Comment>& thread) {
  // The assignment runs the ticket's to_json; "thread" is set afterwards and so comes last.
  base::ordered_json j = t;
  j["thread"] = list(thread);
  return j;
}

// Also used by read_new_ticket for each nested comment. It tests no ranges or patterns;
// checkComment does that.
void read_comment(base::FieldReader& r, Comment& c) {
  r.str("id", c.id)
      .str("author", c.author)
      .str("body", c.body)
      .i64("created_at", c.created_at)
      .str("parent", c.parent)
      .str("kind", c.kind)
      .str("session", c.session)
      .i64("seconds", c.seconds)
      .strings("steps", c.steps);
}

// Reads the same keys that the agent's to_json writes, so a new field has to be added in both
// places to survive a round trip.
void read_agent(base::FieldReader& r, Agent& a) {
  r.str("id", a.id)
      .str("name", a.name)
      .str("profile", a.profile)
      .str("model", a.model)
      .str("permission", a.permission)
      .str("job", a.job)
      .str("avatar", a.avatar)
      .str("instructions", a.instructions)
      .str("memory", a.memory)
      .objects("skills",
               [&](base::FieldReader& e) {
                 // A fresh record for each element keeps one skill's values from carrying over to
                 // the next. The skills are appended, so any already in the agent stay in front.
                 Skill s;
                 e.str("name", s.name).str("description", s.description).str("content", s.content);
                 a.skills.push_back(std::move(s));
               })
      .str("mcp", a.mcp)
      .str("folder", a.folder)
      .i64("max_parallel", a.max_parallel)
      .str("chat", a.chat)
      .i64("created_at", a.created_at)
      .str("home", a.home)
      .i64("updated_at", a.updated_at);
}

// Here "comments" is a list of comment records, whereas a written ticket has a count under the
// same key. Keys such as id, run and session are not among the fields read, so they cannot be set
// through this reader.
void read_new_ticket(base::FieldReader& r, NewTicket& t) {
  r.str("title", t.title)
      .str("description", t.description)
      .str("status", t.status)
      .str("project", t.project)
      .str("agent", t.agent)
      .str("ref", t.ref)
      .str("url", t.url)
      .objects("comments", [&](base::FieldReader& e) {
        Comment c;
        read_comment(e, c);
        t.comments.push_back(std::move(c));
      });
}

// The optional fields keep an absent key apart from an empty text. A patch has no ref or url, so
// neither can be changed this way.
void read_ticket_patch(base::FieldReader& r, TicketPatch& p) {
  r.opt_str("title", p.title)
      .opt_str("description", p.description)
      .opt_str("status", p.status)
      .opt_str("project", p.project)
      .opt_str("agent", p.agent);
}

// Projects are appended in the order of the request, so the caller should pass an empty vector to
// get just the request's list.
void read_projects(base::FieldReader& r, std::vector<Project>& ps) {
  r.objects("projects", [&](base::FieldReader& e) {
    Project p;
    e.str("name", p.name).str("folder", p.folder);
    ps.push_back(std::move(p));
  });
}

}  // namespace kiv::board
