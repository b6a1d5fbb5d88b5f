# bash completion for moltera7-sim; its options come from its own --help.
_moltera7_sim() {
    local cur prev
    cur=${COMP_WORDS[COMP_CWORD]}
    prev=${COMP_WORDS[COMP_CWORD-1]}
    COMPREPLY=()
    case $prev in
        --scenario|--link|--log)
            COMPREPLY=($(compgen -f -- "$cur"))
            return ;;
        --exit-after-idle)
            return ;;
    esac
    local options
    options=$("${COMP_WORDS[0]}" --help 2>/dev/null | sed -n '/^Options:/,/^[^ ]/p' | sed -n 's/^  \(-[^ ]*\).*/\1/p' | tr ',' '\n')
    COMPREPLY=($(compgen -W "$options" -- "$cur"))
}
complete -F _moltera7_sim moltera7-sim
