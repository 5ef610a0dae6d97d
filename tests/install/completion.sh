#!/usr/bin/env bash
# Checks kvflash's shell completion against kvflash itself: the commands and
# every option that `kvflash --help` and `kvflash help COMMAND` list must be
# what the bash completion offers (run as bash-completion loads it) and what
# the zsh completion declares, no more and no fewer; and the values it
# completes (devices from the catalogue, files) must be right. With the
# manual page, its lists too: an entry for each command and no other, and no
# option that kvflash lacks.
#   completion.sh KVFLASH BASH_COMPLETION ZSH_COMPLETION [MANUAL]
set -euo pipefail
kvflash=$1
bash_file=$2
zsh_file=$3
man_file=${4:-}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failed=0

# help_options: the option names of a help text on stdin, one a line.
help_options() {
  sed -n 's/^  \(-[A-Za-z0-9],\)\{0,1\}\(--[a-z][a-z0-9-]*\).*/\1\2/p' | tr ',' '\n' | sed '/^$/d' | sort -u
}
# same WHAT EXPECTED ACTUAL
same() {
  if ! diff -u "$2" "$3" >"$work/diff"; then
    echo "FAILED: $1 (- kvflash, + completion):"
    sed -n '3,$p' "$work/diff"
    failed=1
  fi
}

"$kvflash" --help >"$work/help"
help_options <"$work/help" >"$work/global"
awk '/^Subcommands:/ { on = 1; next } on && /^$/ { exit } on { print $1 }' "$work/help" | sort >"$work/commands"
[ -s "$work/global" ] && [ -s "$work/commands" ] || { echo "FAILED: no options or commands read from kvflash --help"; exit 1; }
echo "kvflash --help: $(wc -l <"$work/commands") commands, $(wc -l <"$work/global") options of its own"

# bash: the completion function run on a command line, as bash-completion
# runs it. Words are split at blanks; the current word is the last one.
complete_bash() {
  KVFLASH_DIR=$(dirname "$kvflash") LINE="$1" bash -c '
    set -u
    if [ -f /usr/share/bash-completion/bash_completion ]; then . /usr/share/bash-completion/bash_completion; fi
    . "$0"
    PATH=$KVFLASH_DIR:$PATH
    COMP_LINE=$LINE COMP_POINT=${#LINE}
    read -ra COMP_WORDS <<<"$LINE"
    [[ $LINE == *" " ]] && COMP_WORDS+=("")
    COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
    COMPREPLY=()
    _kvflash
    printf "%s\n" "${COMPREPLY[@]}"' "$bash_file" | sed '/^$/d' | sort -u
}

# zsh: the names its specifications declare, in the global block or in a
# command's branch (descriptions and exclusion lists left out).
zsh_names() {
  awk -v block="$1" '
    block == "global" && /^  global=\(/ { on = 1; next }
    block == "global" && on && /^  \)/ { exit }
    block != "global" && $0 ~ "^        ([a-z|-]*\\|)?" block "(\\|[a-z|-]*)?\\)$" { on = 1; next }
    block != "global" && on && /;;/ { print; exit }
    on { print }' "$zsh_file" |
    sed -e 's/\[[^]]*\]//g' -e 's/([^)]*)//g' |
    { grep -oE "['{,*]--?[A-Za-z][A-Za-z0-9-]*" || true; } | sed 's/^[^-]*//' | sort -u
}

complete_bash "kvflash " >"$work/bash-commands"
same "bash: the commands" "$work/commands" "$work/bash-commands"
complete_bash "kvflash help " >"$work/bash-help-topics"
same "bash: the topics of kvflash help" "$work/commands" "$work/bash-help-topics"
complete_bash "kvflash -" >"$work/bash-global"
same "bash: the options before a command" "$work/global" "$work/bash-global"
zsh_names global >"$work/zsh-global"
same "zsh: the options of kvflash itself" "$work/global" "$work/zsh-global"
awk '/^      commands=\(/ { on = 1; next } on && /^      \)/ { exit } on { sub(/^ *\x27/, ""); sub(/:.*/, ""); print }' \
  "$zsh_file" | sort >"$work/zsh-commands"
same "zsh: the commands" "$work/commands" "$work/zsh-commands"

while read -r command; do
  "$kvflash" help "$command" | help_options >"$work/own"
  sort -u "$work/own" "$work/global" >"$work/expected"
  complete_bash "kvflash --json $command --" >"$work/bash-$command"
  # "-" also matches "-h" and "-q"; "--" does not.
  grep '^--' "$work/expected" >"$work/expected-long" || true
  same "bash: the options after '$command'" "$work/expected-long" "$work/bash-$command"
  zsh_names "$command" | sort -u - "$work/zsh-global" >"$work/zsh-$command"
  same "zsh: the options of '$command'" "$work/expected" "$work/zsh-$command"
  cat "$work/own" >>"$work/all-options"
  "$kvflash" help "$command" >>"$work/all-help"
done <"$work/commands"

if [ -n "$man_file" ]; then
  # The manual as plain words: "\-\-ip" is --ip.
  sed -e 's/\\-/-/g' -e 's/\\f[BIRP]//g' "$man_file" >"$work/manual"
  # The entries of its COMMANDS section: the first word of each item.
  awk '/^\.SH / { on = ($0 == ".SH COMMANDS"); next } on && item && $2 !~ /^"?-/ { gsub(/"/, ""); print $2 } { item = on && /^\.TP/ }' \
    "$work/manual" | sort -u >"$work/man-commands"
  same "manual: the commands" "$work/commands" "$work/man-commands"
  # That every option declared is described there is kvflash_ux_test's
  # Manual; here the other way round: each option that an item of the
  # manual names is one of kvflash's (an alias such as --hex-as-binary is
  # found in its command's help).
  awk 'item { print } { item = /^\.TP/ }' "$work/manual" | { grep -oE -- "--[a-z][a-z0-9-]*" || true; } |
    sort -u | while read -r option; do
      grep -qE -- "(^|[^a-z0-9-])$option([^a-z0-9-]|\$)" "$work/help" "$work/all-help" || echo "$option"
    done >"$work/unknown"
  same "manual: options that kvflash does not have" /dev/null "$work/unknown"
fi

# Values: the catalogue's devices, Intel HEX files where an image goes, the
# task kinds, and nothing where a number goes.
mkdir "$work/images"
touch "$work/images/a.hex" "$work/images/b.HEX" "$work/images/notes.txt"
"$kvflash" devices | awk '$1 ~ /^[0-9]+$/ { print $2 }' | sort >"$work/devices"
{ echo auto; cat "$work/devices"; } | sort >"$work/device-values"
[ -s "$work/devices" ] || { echo "FAILED: kvflash devices listed no device"; failed=1; }
check_values() {  # LINE EXPECTED...
  local line=$1
  shift
  printf '%s\n' "$@" | sed '/^$/d' | sort >"$work/expected-values"
  complete_bash "$line" >"$work/actual-values"
  same "bash: '$line'" "$work/expected-values" "$work/actual-values"
}
check_values "kvflash info --device " $(cat "$work/device-values")
check_values "kvflash --device LPC24" LPC2458 LPC2468 LPC2478
check_values "kvflash --delay " auto
check_values "kvflash program $work/images/" "$work/images/a.hex" "$work/images/b.HEX"
check_values "kvflash erase --for $work/images/" "$work/images/a.hex" "$work/images/b.HEX"
check_values "kvflash verify $work/images/a.hex $work/images/" ""
check_values "kvflash read 0x2000 +16 $work/images/n" "$work/images/notes.txt"
check_values "kvflash program --task " hex: bin: bytes: gen:
check_values "kvflash program --task hex:$work/images/a" "$work/images/a.hex"
check_values "kvflash --retries " ""
check_values "kvflash --ip 10.0.0.2 --retries 3 er" erase

if command -v zsh >/dev/null 2>&1; then
  zsh -n "$zsh_file" || { echo "FAILED: $zsh_file does not parse"; failed=1; }
fi
[ "$failed" = 0 ] && echo "completion: bash and zsh${man_file:+ and the manual} offer what kvflash --help lists"
exit $failed
