# bash completion for kvflash                               -*- shell-script -*-
#
# Installed as share/bash-completion/completions/kvflash, where bash-completion
# loads it the first time kvflash is completed. Works without bash-completion's
# helpers too, when sourced by hand.

_kvflash_commands="help version devices info erase blank-check program verify read go log-decode"

# Options of kvflash itself, before or after the command.
_kvflash_global_values="--ip --mac --if --device --delay --timeouts --retries --give-up-after --log --library --report --serial --targets --jobs"
_kvflash_global_flags="-h --help -v --version --force --erase-runs --no-erase-runs --lenient --allow-dropped --json -q --quiet"

# _kvflash_command_values COMMAND / _kvflash_command_flags COMMAND: a
# command's own options that take a value, and those that do not.
_kvflash_command_values() {
    case $1 in
        erase) echo "--sectors --for" ;;
        program) echo "--fill --jit --jit-args --jit-timeout --task --gen-timeout" ;;
        go) echo "--pause" ;;
        log-decode) echo "-o --output" ;;
    esac
}
_kvflash_command_flags() {
    case $1 in
        erase) echo "--all --include-protected --keep-protected" ;;
        program) echo "--checksums --blank-protected --raw-binary --no-erase --no-verify --erase --verify" ;;
        verify) echo "--checksums" ;;
        go) echo "--thumb" ;;
    esac
}

_kvflash_takes_value() {  # COMMAND OPTION
    local o
    for o in $_kvflash_global_values $(_kvflash_command_values "$1"); do
        [[ $o == "$2" ]] && return 0
    done
    return 1
}

# _kvflash_files [EXTENSION]: files (with that extension) and folders.
_kvflash_files() {
    if declare -F _filedir >/dev/null; then
        _filedir "$@"
        return
    fi
    local IFS=$'\n'
    if [[ -n ${1:-} ]]; then
        COMPREPLY=($(compgen -d -- "$cur") $(compgen -f -X "!*.@($1|${1^^})" -- "$cur"))
    else
        COMPREPLY=($(compgen -f -- "$cur"))
    fi
}

_kvflash() {
    local cur prev words cword split=false
    if declare -F _init_completion >/dev/null; then
        _init_completion -s -n : || return
    else
        words=("${COMP_WORDS[@]}")
        cword=$COMP_CWORD
        cur=${words[cword]}
        prev=${words[cword - 1]}
        if [[ $cur == --*=* ]]; then
            prev=${cur%%=*}
            cur=${cur#*=}
            split=true
        fi
    fi

    # The command word, and how many of its positional arguments come before
    # the word being completed.
    local i word command="" positional=0
    for ((i = 1; i < cword; i++)); do
        word=${words[i]}
        if [[ $word == -* ]]; then
            [[ $word != *=* ]] && _kvflash_takes_value "$command" "$word" && ((i++))
        elif [[ -z $command ]]; then
            command=$word
        else
            ((positional++))
        fi
    done

    # The value of an option.
    if [[ $prev == -* ]] && { $split || [[ $cur != -* ]]; } && _kvflash_takes_value "$command" "$prev"; then
        case $prev in
            --if)
                COMPREPLY=($(compgen -W "$(command ls /sys/class/net 2>/dev/null)" -- "$cur")) ;;
            --device)
                # The catalogue as the kvflash being completed knows it.
                local names
                names=$("${words[0]}" devices 2>/dev/null | awk '$1 ~ /^[0-9]+$/ { print $2 }')
                COMPREPLY=($(compgen -W "auto $names" -- "$cur")) ;;
            --delay)
                COMPREPLY=($(compgen -W "auto" -- "$cur")) ;;
            --for)
                _kvflash_files hex ;;
            --log | --library | --report | --targets | --jit | -o | --output)
                _kvflash_files ;;
            --task)
                if [[ $cur == hex:* ]]; then
                    local prefix=hex:
                    cur=${cur#hex:}
                    _kvflash_files hex
                    COMPREPLY=("${COMPREPLY[@]/#/$prefix}")
                    declare -F __ltrim_colon_completions >/dev/null && __ltrim_colon_completions "$prefix$cur"
                else
                    COMPREPLY=($(compgen -W "hex: bin: bytes: gen:" -- "$cur"))
                    compopt -o nospace 2>/dev/null
                fi ;;
        esac
        return
    fi

    if [[ $cur == -* ]]; then
        COMPREPLY=($(compgen -W "$_kvflash_global_values $_kvflash_global_flags $(_kvflash_command_values "$command") $(_kvflash_command_flags "$command")" -- "$cur"))
        return
    fi

    case $command in
        "")
            COMPREPLY=($(compgen -W "$_kvflash_commands" -- "$cur")) ;;
        help)
            ((positional == 0)) && COMPREPLY=($(compgen -W "$_kvflash_commands" -- "$cur")) ;;
        program | verify)
            ((positional == 0)) && _kvflash_files hex ;;
        log-decode)
            ((positional == 0)) && _kvflash_files ;;
        read)
            ((positional == 2)) && _kvflash_files ;;
    esac
}
complete -F _kvflash kvflash
