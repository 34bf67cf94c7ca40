#!/usr/bin/env bash
# The bash completion of sigindex, sourced into this shell without the
# bash-completion package, offers what the command's own --help texts list:
# the subcommands for `sigindex <TAB>`, each subcommand's options for
# `sigindex SUB --<TAB>`, the choices of an option that takes one of a list,
# and file names for the sources, indexes and files of options (also after --).
# Usage: completion_test.sh SIGINDEX COMPLETION
set -uo pipefail
command=$1 completion=$2
# shellcheck source=/dev/null
source "$completion" || { echo "completion_test: $completion does not source" >&2; exit 1; }
complete -p sigindex | grep -q -- '-F _sigindex' || { echo "completion_test: sigindex has no completion" >&2; exit 1; }

failures=0
work=$(mktemp -d "${TMPDIR:-/tmp}/sigindex-completion-XXXXXX")
trap 'rm -rf "$work"' EXIT

# What the command's help lists: SECTION's first words.
listed() {  # listed SECTION [SUBCOMMAND]
  local section=$1; shift
  "$command" "$@" --help | awk -v s="$section:" '
    /^[^ ]/ { inside = ($0 == s); next }
    inside && /^  [^ ]/ { print $1 }'
}
options() { listed Options "$@" | tr ',' '\n' | sed 's/{.*}$//'; }
long_options() { options "$@" | grep -- '^--'; }
choices() {  # choices SUBCOMMAND OPTION: the {a,b,c} of OPTION's entry
  "$command" "$1" --help | awk -v o="$2" '
    /^  -/ { n = split($1, names, ","); for (i = 1; i <= n; i++) { sub(/\{.*\}$/, "", names[i]); if (names[i] == o) { print $2; exit } } }' |
    sed -n 's/.*{\(.*\)}.*/\1/p' | tr ',' '\n'
}

complete_line() {  # complete_line WORD...: COMPREPLY for the last word, one a line, sorted
  COMP_WORDS=("$@")
  COMP_CWORD=$(($# - 1))
  COMPREPLY=()
  _sigindex || true
  ((${#COMPREPLY[@]})) && printf '%s\n' "${COMPREPLY[@]}" | sort
}

expect() {  # expect WHAT EXPECTED ACTUAL (lists, one a line)
  local expected actual
  expected=$(sort <<<"$2" | sed '/^$/d') actual=$(sed '/^$/d' <<<"$3")
  if [ "$expected" != "$actual" ]; then
    echo "completion_test: $1: expected [$(tr '\n' ' ' <<<"$expected")], got [$(tr '\n' ' ' <<<"$actual")]" >&2
    failures=$((failures + 1))
  fi
}

subcommands=$(listed Subcommands)
[ -n "$subcommands" ] || { echo "completion_test: sigindex --help lists no subcommand" >&2; exit 1; }
expect "sigindex <TAB>" "$subcommands" "$(complete_line sigindex '')"
expect "sigindex s<TAB>" "$(grep '^s' <<<"$subcommands")" "$(complete_line sigindex s)"
expect "sigindex --<TAB>" "$(long_options)" "$(complete_line sigindex --)"

cases=0
for sub in $subcommands; do
  expect "sigindex $sub --<TAB>" "$(long_options "$sub")" "$(complete_line sigindex "$sub" --)"
  expect "sigindex $sub -<TAB>" "$(options "$sub")" "$(complete_line sigindex "$sub" -)"
  # After a positional the options are still offered.
  expect "sigindex $sub X --<TAB>" "$(long_options "$sub")" "$(complete_line sigindex "$sub" X --)"
  for option in $(options "$sub"); do
    listed_choices=$(choices "$sub" "$option")
    [ -n "$listed_choices" ] || continue
    cases=$((cases + 1))
    expect "sigindex $sub $option <TAB>" "$listed_choices" "$(complete_line sigindex "$sub" "$option" '')"
    first=$(head -n 1 <<<"$listed_choices")
    expect "sigindex $sub $option ${first:0:2}<TAB>" "$(grep "^${first:0:2}" <<<"$listed_choices")" \
      "$(complete_line sigindex "$sub" "$option" "${first:0:2}")"
  done
done
((cases > 0)) || { echo "completion_test: no option with choices was found in the help" >&2; failures=$((failures + 1)); }

# File names: a source, an index option's value, and a word after "--".
cd "$work" && touch alpha.txt alps.dbf beta.txt -- -ann.txt
expect "sigindex build al<TAB>" $'alpha.txt\nalps.dbf' "$(complete_line sigindex build al)"
expect "sigindex search --index al<TAB>" $'alpha.txt\nalps.dbf' "$(complete_line sigindex search --index al)"
expect "sigindex search -- -a<TAB>" "-ann.txt" "$(complete_line sigindex search -- -a)"

if ((failures)); then
  echo "completion_test: $failures failed" >&2
  exit 1
fi
echo "completion_test: subcommands, options, $cases lists of choices and file names as --help says"
