/*
 * Rebuilds the note index in the data directory from the notes folder and prints the counts.
 */
#include <fmt/format.h>

#include "cmd/kivd/commands.h"
#include "session/env.h"
#include "vault/vault.h"

namespace kiv::cmd {

base::Status reindex(const std::string& data_dir, const std::string& notes_dir, std::FILE* out) {
  if (auto st = session::makeDirs(data_dir, 0700); !st) return st;
  auto v = vault::Vault::Open(notes_dir, data_dir + "/index.db", nullptr);
  if (!v) return std::unexpected(v.error());
  auto counts = (*v)->Reindex();
  if (counts) {
    fmt::print(out, "reindexed {} notes, {} attachments from {}\n", counts->notes,
               counts->attachments, notes_dir);
    std::fflush(out);
  }
  (void)(*v)->Close();
  // The error is returned only after the vault is closed, so a failed reindex closes it too.
  if (!counts) return std::unexpected(counts.error());
  return {};
}

}  // namespace kiv::cmd
