#!/bin/bash
# fennik-cli's bash completion, loaded into a real bash and asked as bash asks it (COMP_WORDS,
# COMP_CWORD, the function `complete` names): it offers the commands, second words and options
# that `fennik-cli --help` lists, each option only where the help puts it, and folders (not
# files) where a command wants a FOLDER or a DRIVE.
# Usage: completion_test.sh SOURCE_DIR BUILD_DIR
set -euo pipefail
src=$(cd "$1" && pwd)
cli=$(cd "$2" && pwd)/fennik/fennik-cli
completion=$src/packaging/bash-completion/fennik-cli
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
status=0
fail() { echo "FAIL: $*"; status=1; }
[ -f "$completion" ] || { echo "FAIL: no completion file $completion"; exit 1; }

# What the completion offers for LINE with the cursor at its end (a trailing space: a new, empty
# word), sorted, one a line; run in $work/tree so that folder names are known.
offers() {
  (cd "$work/tree" && LINE=$1 bash --norc --noprofile -c '
    source "$0"
    spec=$(complete -p fennik-cli) || exit 9
    fn=$(sed -n "s/.*-F \([^ ]*\) .*/\1/p" <<< "$spec")
    read -ra COMP_WORDS <<< "$LINE"
    [[ $LINE == *" " ]] && COMP_WORDS+=("")
    COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
    COMP_LINE=$LINE
    COMP_POINT=${#LINE}
    COMPREPLY=()
    "$fn" fennik-cli "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"
    printf "%s\n" "${COMPREPLY[@]}"' "$completion" || echo "(the completion failed: $?)") |
    sed '/^$/d' | sort
}
# expect LINE WORD...: the completion of LINE is exactly the WORDs.
expect() {
  local line=$1
  shift
  local want got
  want=$(printf '%s\n' "$@" | sed '/^$/d' | sort)
  got=$(offers "$line")
  [ "$got" = "$want" ] || fail "'$line' completes to [$(tr '\n' ' ' <<< "$got")], wanted [$(tr '\n' ' ' <<< "$want")]"
}

# Folder names with a space and a glob character, which must come back as they are.
mkdir -p "$work/tree/alpha" "$work/tree/a b" "$work/tree/a*" "$work/tree/beta"
touch "$work/tree/afile"

# The help, as scripts and users see it (English: its commands and options are the same words in
# every language).
help=$(env -u LC_ALL -u LC_MESSAGES LANG=en_US.UTF-8 LANGUAGE=en "$cli" --help)
# A command's line: two spaces, the command, its second word if any (lower case), then its
# arguments in capitals; its own options follow on lines of six spaces.
commands=$(sed -n 's/^  \([a-z][a-z]*\( [a-z][a-z]*\)\{0,1\}\)\( .*\)\{0,1\}$/\1/p' <<< "$help")
[ -n "$commands" ] || fail "no commands found in fennik-cli --help"
firsts=$(cut -d' ' -f1 <<< "$commands" | sort -u)
global=$(sed -n '/^Options:/,$p' <<< "$help" | grep -o -- '--[a-z][a-z-]*' | sort -u)
[ -n "$global" ] || fail "no options found under Options: in fennik-cli --help"

# The commands themselves, and the second words of those that have them.
expect "fennik-cli " $firsts
expect "fennik-cli --password-stdin " $firsts
for first in $firsts; do
  seconds=$(awk -v c="$first" '$1 == c && NF == 2 {print $2}' <<< "$commands")
  [ -n "$seconds" ] && expect "fennik-cli $first " $seconds
done
expect "fennik-cli lo" lock
expect "fennik-cli key m" make

# Each command's options: its own (the six-space lines under its line in the help) and the
# global ones, none of another command's.
while read -r cmd; do
  own=$(awk -v c="$cmd" '
    /^  [a-z]/ { line = $0; sub(/^  /, "", line); n = split(c, w, " "); split(line, l, " ")
                 mine = 1; for (i = 1; i <= n; i++) if (l[i] != w[i]) mine = 0; next }
    /^      --/ { if (mine) print $1; next }
    /^[^ ]/ { mine = 0 }' <<< "$help")
  expect "fennik-cli $cmd alpha -" $own $global
done <<< "$commands"
# An option already on the line is not offered again.
expect "fennik-cli lock --guard alpha --" --no-wipe --force --password-stdin --help
expect "fennik-cli open alpha --p" --password-stdin --pin

# Folders where the command wants one, files never; nothing where it wants a name or a key's id.
expect "fennik-cli open a" "a b" "a*" alpha
expect "fennik-cli lock --no-wipe b" beta
expect "fennik-cli pin set " "a b" "a*" alpha beta
expect "fennik-cli key make alpha " "a b" "a*" alpha beta
expect "fennik-cli key make alpha beta --label "
expect "fennik-cli key revoke alpha "
expect "fennik-cli state alpha "
expect "fennik-cli keys "

[ $status = 0 ] && echo "completion: $(wc -l <<< "$commands") commands, their options and folders"
exit $status
