#!/usr/bin/env bash
# Runs the first-session commands of README.md, exactly as they stand between
# its first-session markers, against a fresh daemon in a temporary home
# folder on a free loopback port.
# Usage: readme_first_session.sh <kivd> <README.md>
set -euo pipefail

kivd=$1
readme=$2

block=$(awk '/<!-- first-session -->/{on=1; next} /<!-- \/first-session -->/{on=0} on' "$readme" |
  sed -e '/^```/d')
[[ -n $block ]] || { echo "README.md has no first-session block" >&2; exit 1; }

root=$(mktemp -d /tmp/kiv-readme-XXXXXX)
pid=
cleanup() {
  if [[ -n $pid ]]; then
    kill -TERM "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  fi
  rm -rf "$root"
}
trap cleanup EXIT

export HOME=$root/home
mkdir -p "$HOME"
# Sessions run a plain shell: nothing of the machine user's own starts.
export KIV_SHELL=/bin/sh
KIV_PORT=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
export KIV_PORT

"$kivd" --addr "127.0.0.1:$KIV_PORT" 2>"$root/kivd.log" &
pid=$!

# The daemon answers once it listens; a generous deadline for a loaded machine.
up=
for _ in $(seq 1 600); do
  if [[ -s $HOME/.kiv/daemon.token ]] &&
    curl -sf -o /dev/null -H "Authorization: Bearer $(cat "$HOME/.kiv/daemon.token")" \
      "http://127.0.0.1:$KIV_PORT/v1/health"; then
    up=1
    break
  fi
  kill -0 "$pid" 2>/dev/null || break
  sleep 0.1
done
if [[ -z $up ]]; then
  echo "kivd did not start:" >&2
  cat "$root/kivd.log" >&2
  exit 1
fi

cd "$HOME"
if ! out=$(bash -euo pipefail -c "$block" 2>&1); then
  echo "the README's commands failed:" >&2
  echo "$out" >&2
  echo "--- kivd:" >&2
  cat "$root/kivd.log" >&2
  exit 1
fi
echo "$out"

# What a reader is told to expect: the health document, the shell's answer
# to `echo hi`, the 204 of its end, the saved note and the search that
# finds it.
fail=0
# expect has|line TEXT: TEXT within a line, or as a whole line.
expect() {
  local how=-qF
  [[ $1 == line ]] && how=-qxF
  if ! grep "$how" -- "$2" <<<"$out"; then
    echo "missing from the output: $2" >&2
    fail=1
  fi
}
expect has '"version":'
expect line 'shell said: hi'
expect line 204
expect has '"path":"hello.md"'
expect has '"hits":[{"path":"hello.md"'
exit $fail
