// Sharing one conversation history between the claude profiles of a share
// group: the group's first profile keeps the real `projects` folder, every
// other member's becomes a link to it after its own history was backed up
// and merged in.
#pragma once

#include <string>
#include <vector>

namespace kiv::session {

// The answer of Manager::ShareHistory.
struct ShareResult {
  std::vector<std::string> steps;  // each step's arguments joined by blanks
  bool applied = false;            // false for a dry run, an empty plan or a failed step
};

// The steps (argument lists, program first) that make the profile with
// configuration folder `dir` share the projects folder of the group's first
// profile, whose configuration folder is `first`; `stamp` names the backups.
// No steps when the two are one folder, when the profile's projects folder
// is a link already, or when both projects folders are one real folder.
std::vector<std::vector<std::string>> shareSteps(const std::string& first, const std::string& dir,
                                                 const std::string& stamp);

}  // namespace kiv::session
