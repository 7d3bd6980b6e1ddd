// The model lists of the profiles' agent programs.
#include "session/models.h"

#include <memory>

#include "base/log.h"
#include "base/process.h"
#include "session/env.h"
#include "session/profile.h"
#include "session/session.h"

namespace kiv::session {

namespace {

// The listing's standard output, as far as the program wrote it; every
// failure is one log line and leaves what came before it.
std::string listing(const Manager& m, const Profile& p, const std::vector<std::string>& argv) {
  const std::string& program = argv.front();
  auto fail = [&](std::string_view why) { base::logf("models {}: {}: {}", p.ID, program, why); };
  auto path = base::look_path(program, m.searchPath());
  if (!path) {
    fail(path.error().message());
    return {};
  }
  base::RunSpec spec;
  spec.argv = argv;
  spec.argv[0] = *path;
  spec.env = m.childEnv(m.DataDir(), p);
  spec.dir = m.DataDir();
  // Its own group, killed whole at the limit, so that nothing the program
  // started keeps running or holds the call.
  spec.detach = base::Detach::ProcessGroup;
  spec.timeout = m.ModelsTimeout;
  spec.output_cap = kModelsOutputMax;
  spec.kill_at_cap = true;
  spec.discard_stderr = true;
  auto r = base::run(spec);
  if (!r) {
    fail(r.error().message());
    return {};
  }
  if (r->capped)
    fail(fmt::format("listing longer than {} bytes, read as far as that", kModelsOutputMax));
  else if (!r->ok())
    fail(runFailure(*r, m.ModelsTimeout));
  return std::move(r->out);
}

}  // namespace

base::Result<modelCache> Manager::Models(std::string_view id, bool refresh) {
  auto p = profile(id);
  if (!p) return std::unexpected(p.error());
  if (!refresh) {
    std::lock_guard lk(mmu);
    auto it = models.find(std::string(id));
    if (it != models.end() && now() - it->second->at < kModelsMaxAge) return *it->second;
  }
  // mmu is not held here: a slow program never holds up other profiles.
  std::string out;
  if (auto argv = provider::ModelsArgv(p->Provider)) out = listing(*this, *p, *argv);
  modelCache read{provider::Models(p->Provider, out), now()};
  // An empty list is never kept, so the next request asks the program again.
  if (!read.models.empty()) {
    std::lock_guard lk(mmu);
    models[std::string(id)] = std::make_shared<modelCache>(read);
  }
  return read;
}

}  // namespace kiv::session
