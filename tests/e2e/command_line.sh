#!/usr/bin/env bash
# The command line of the built program: help, version, usage errors, completion scripts, the
# answer of commands this build does not run, and the failures of bad set-ups (no provider, a
# broken configuration file, a corrupt session database). Every case runs in an empty state
# directory.
set -uo pipefail
zelvo=${ZELVO_BIN:?ZELVO_BIN names the built program}
root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
export ZELVO_PATH_ROOT=$root
failures=0

check() {  # name, expected status, expected stdout pattern, expected stderr pattern, command...
  local name=$1 status=$2 out_pattern=$3 err_pattern=$4
  shift 4
  local out err code
  out=$("$@" 2>"$root/err") ; code=$?
  err=$(cat "$root/err")
  if [[ $code -ne $status ]]; then echo "FAIL $name: status $code, expected $status; stderr: $err"; failures=$((failures + 1)); return; fi
  if [[ -n $out_pattern && ! $out =~ $out_pattern ]]; then echo "FAIL $name: stdout: $out"; failures=$((failures + 1)); return; fi
  if [[ -n $err_pattern && ! $err =~ $err_pattern ]]; then echo "FAIL $name: stderr: $err"; failures=$((failures + 1)); return; fi
  echo "ok   $name"
}

check "version" 0 '^ 1\.34\.0$' '' "$zelvo" --version
check "help lists the commands" 0 'Pelloran AI agent.*configure.*session.*run' '' "$zelvo" --help
check "help of a subcommand" 0 'List all available sessions' '' "$zelvo" help session
check "a group without its subcommand" 2 '' 'Skill utilities' "$zelvo" skills
check "an unknown option" 2 '' 'error:' "$zelvo" --no-such-option
check "two identifiers" 2 '' 'error:' "$zelvo" session --name a --session-id b
check "an unknown subcommand" 2 '' "^error: unknown command 'nosuch'" "$zelvo" nosuch
check "a body this build lacks" 1 '' '^Error: the `recipe` command is not available in this build$' "$zelvo" recipe list
check "alias" 0 '^No sessions found$' '' "$zelvo" s list
check "info" 0 'Pelloran Version:.*Version: +1\.34\.0.*Sessions DB \(sqlite\):' '' "$zelvo" info
check "run without input" 1 '' '^Error: Must provide either --instructions \(-i\), --text \(-t\), or --recipe\. Use -i - for stdin\.$' "$zelvo" run
check "run without a provider" 1 "error: No provider configured\. Run 'zelvo configure' first\." '' "$zelvo" run -t hi
check "a session id without resume" 1 '' '^Error: --session-id can only be used with --resume flag$' "$zelvo" run -t hi --session-id 20250101_1
mkdir -p "$root/config"
printf 'active_provider: [\n' > "$root/config/config.yaml"
check "an unreadable configuration file" 1 "error: No provider configured\." '' "$zelvo" run -t hi
rm -rf "${root:?}"/*
mkdir -p "$root/data/sessions"
head -c 4096 /dev/urandom > "$root/data/sessions/sessions.db"
check "a corrupt session database" 1 '' '^Error: file is not a database$' "$zelvo" session list
rm -rf "${root:?}"/*
check "completion for bash" 0 '_zelvo' '' "$zelvo" completion bash

# Help and version touch no file: the state directory stays empty.
rm -rf "${root:?}"/* ; "$zelvo" --version >/dev/null; "$zelvo" --help >/dev/null
if [[ -n $(ls -A "$root") ]]; then echo "FAIL --version or --help wrote: $(find "$root")"; failures=$((failures + 1)); fi

# The generated bash completion completes a subcommand.
script=$("$zelvo" completion bash)
completed=$(bash -c "$script"$'\n''COMP_WORDS=(zelvo sess); COMP_CWORD=1; _zelvo_complete; echo "${COMPREPLY[*]}"')
if [[ " $completed " == *" session "* ]]; then echo "ok   bash completes session"; else echo "FAIL bash completion: $completed"; failures=$((failures + 1)); fi

# A command body that runs sets up the log under the state directory.
"$zelvo" info >/dev/null 2>&1
if ls "$root"/state/logs/cli/*/*.log >/dev/null 2>&1; then echo "ok   log file"; else echo "FAIL no log file: $(find "$root")"; failures=$((failures + 1)); fi

exit $((failures > 0))
