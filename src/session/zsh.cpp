#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/file.h"
#include "session/cmdline.h"
#include "session/env.h"
#include "session/session.h"

// zsh start-up folders for shell sessions. zsh reads .zshenv, .zprofile and
// .zshrc from ZDOTDIR; ours load the user's own files from $HOME, choose
// whether Oh My Zsh loads, and unset ZDOTDIR at the end of .zshrc so that
// zsh reads the user's own .zlogin afterwards and the user's shells started
// from this one behave as usual.

namespace kiv::session {

bool OhMyZsh(std::string_view home) {
  if (home.empty()) return false;
  std::string path = std::string(home) + "/.oh-my-zsh/oh-my-zsh.sh";
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

std::string zshenvText() { return "[[ -f $HOME/.zshenv ]] && source \"$HOME/.zshenv\"\n"; }

std::string zprofileText() { return "[[ -f $HOME/.zprofile ]] && source \"$HOME/.zprofile\"\n"; }

std::string zshrcText(bool with_oh_my_zsh) {
  if (with_oh_my_zsh)
    return R"(# Written by kivd. Your zsh startup, with Oh My Zsh.
[[ -f $HOME/.zshrc ]] && source "$HOME/.zshrc"
if (( ! $+functions[omz] )) && [[ -f $HOME/.oh-my-zsh/oh-my-zsh.sh ]]; then
  export ZSH=$HOME/.oh-my-zsh
  ZSH_THEME=${ZSH_THEME:-robbyrussell}
  (( ${#plugins} )) || plugins=(git)
  source "$ZSH/oh-my-zsh.sh"
fi
[[ "$HISTFILE" == "$ZDOTDIR"/* ]] && HISTFILE="$HOME/.zsh_history"
unset ZDOTDIR
)";
  // The user's .zshrc runs unchanged except that loading Oh My Zsh through
  // source or . does nothing.
  return R"(# Written by kivd. Your zsh startup, without Oh My Zsh.
function source { [[ "$1" == */oh-my-zsh.sh ]] && return 0; builtin source "$@"; }
function . { [[ "$1" == */oh-my-zsh.sh ]] && return 0; builtin . "$@"; }
[[ -f $HOME/.zshrc ]] && builtin source "$HOME/.zshrc"
unfunction source . 2>/dev/null
[[ "$PROMPT" == "%m%# " ]] && PROMPT="%F{cyan}%1~%f %# "
[[ "$HISTFILE" == "$ZDOTDIR"/* ]] && HISTFILE="$HOME/.zsh_history"
unset ZDOTDIR
)";
}

namespace {

base::Status writeInPlace(const std::string& path, std::string_view text) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(base::sys_error("open " + path, errno));
  if (int err = base::write_all(fd, text); err != 0) {
    ::close(fd);
    return std::unexpected(base::sys_error("write " + path, err));
  }
  if (::close(fd) != 0) return std::unexpected(base::sys_error("close " + path, errno));
  return {};
}

}  // namespace

base::Result<std::string> writeZdotdir(std::string_view data_dir, bool with_oh_my_zsh) {
  std::string dir = std::string(data_dir) + "/zsh/" +
                    (with_oh_my_zsh ? "with-oh-my-zsh" : "without-oh-my-zsh");
  if (auto r = makeDirs(dir, 0700); !r) return std::unexpected(r.error());
  if (auto r = writeInPlace(dir + "/.zshenv", zshenvText()); !r) return std::unexpected(r.error());
  if (auto r = writeInPlace(dir + "/.zprofile", zprofileText()); !r) return std::unexpected(r.error());
  if (auto r = writeInPlace(dir + "/.zshrc", zshrcText(with_oh_my_zsh)); !r)
    return std::unexpected(r.error());
  return dir;
}

base::Result<std::string> Manager::zdotdir(bool with) const { return writeZdotdir(dataDir, with); }

base::Result<Env> Manager::ohMyZshEnv(Env env, const Args& argv, std::string_view provider,
                                      bool with) {
  std::string_view program = argv.empty() ? std::string_view() : std::string_view(argv.front());
  if (size_t slash = program.rfind('/'); slash != std::string_view::npos)
    program.remove_prefix(slash + 1);
  if (provider != "shell" || program != "zsh")
    return base::fail(ErrBadRequest, "oh_my_zsh only applies to zsh shell sessions");
  // The home that counts is the one the shell gets: a shell profile's
  // configuration folder when it has one.
  if (with && !OhMyZsh(envValue(env, "HOME")))
    return base::fail(ErrBadRequest, "Oh My Zsh is not installed on this host (no ~/.oh-my-zsh)");
  auto dir = zdotdir(with);
  if (!dir) return std::unexpected(dir.error());
  env.push_back("ZDOTDIR=" + *dir);
  return env;
}

}  // namespace kiv::session
