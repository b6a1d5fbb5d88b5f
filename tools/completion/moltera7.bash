# bash completion for moltera7. The verbs and options come from the
# program's own --help, so they are always those of the installed version.

# The first words of a --help list (verbs, or options' names).
_moltera7_listed() {  # PROGRAM HEADING [VERB]
    "$1" ${3:+"$3"} --help 2>/dev/null | sed -n "/^$2:/,/^[^ ]/p" | sed -n 's/^  \([^ ]*\).*/\1/p' | tr ',' '\n'
}

# What --port can name: the stable links to serial adapters (by-id, and the
# /dev/moltera7-* names of the example udev rule), the serial devices that
# are there (a ttyS only with a UART behind it, as `moltera7 ports` lists
# them), and the MOLTERA7_COMn mappings, whose network ports no file name
# completes. Not /dev/tty0 to tty63: virtual consoles carry no terminal.
# Nothing is opened. MOLTERA7_PORTS_ROOT puts /dev and /sys elsewhere, as
# for `moltera7 ports`.
_moltera7_ports() {
    local root=${MOLTERA7_PORTS_ROOT:-} f n v
    for f in "$root"/dev/serial/by-id/* "$root"/dev/moltera7-* "$root"/dev/ttyUSB* "$root"/dev/ttyACM*; do
        [[ -e $f ]] && printf '%s\n' "$f"
    done
    for f in "$root"/dev/ttyS*; do
        [[ -e $f && $(cat "$root/sys/class/tty/${f##*/}/type" 2>/dev/null) != 0 ]] && printf '%s\n' "$f"
    done
    for n in 1 2 3 4 5 6 7 8 9; do
        v=MOLTERA7_COM$n
        [[ -n ${!v:-} ]] && printf '%s\n' "${!v}"
    done
}

_moltera7() {
    local cur prev
    cur=${COMP_WORDS[COMP_CWORD]}
    prev=${COMP_WORDS[COMP_CWORD-1]}
    local program=${COMP_WORDS[0]}
    COMPREPLY=()

    case $prev in
        --port)
            local IFS=$'\n'
            COMPREPLY=($(compgen -W "$(_moltera7_ports)" -- "$cur"))
            # A path of the user's own (a pty, a link to one) completes as a file.
            [[ ${#COMPREPLY[@]} -eq 0 && -n $cur ]] && COMPREPLY=($(compgen -f -- "$cur"))
            return ;;
        --settings|--pad)
            COMPREPLY=($(compgen -W "1,9600,n,8,1" -- "$cur"))
            return ;;
        --scenario|--sim)
            COMPREPLY=($(compgen -f -- "$cur"))
            return ;;
    esac

    # The verb: the first word that is neither an option nor an option's value.
    local verb="" at=0 i word
    for ((i = 1; i < COMP_CWORD; i++)); do
        word=${COMP_WORDS[i]}
        case $word in
            --settings|--port) ((i++)) ;;
            -*) ;;
            *) verb=$word; at=$i; break ;;
        esac
    done

    if [[ -z $verb ]]; then
        if [[ $cur == -* ]]; then
            COMPREPLY=($(compgen -W "$(_moltera7_listed "$program" Options)" -- "$cur"))
        else
            COMPREPLY=($(compgen -W "$(_moltera7_listed "$program" Subcommands)" -- "$cur"))
        fi
        return
    fi
    if [[ $cur == -* ]]; then
        COMPREPLY=($(compgen -W "$(_moltera7_listed "$program" Options "$verb")" -- "$cur"))
        return
    fi
    # The arguments with a short list of values, by their place after the verb.
    local n=0
    for ((i = at + 1; i < COMP_CWORD; i++)); do [[ ${COMP_WORDS[i]} == -* ]] || ((n++)); done
    local values=""
    case $verb:$n in
        power:0) values="on off" ;;
        exp-port:0) values="1 2 3 4" ;;
        exp-port:1) values="A B C K" ;;
        rcard:0) values="1 2 3 4 5" ;;
        wcard:0) values="1 2 3 4 5 6" ;;
        readkey:0) values="1 2 3" ;;
        sele-cpu:0) values="1 2 3 4 5 6" ;;
        sele-area:0) values="0 1 2 3 4 5 6 7 8" ;;
        chk-pwd:0|wr-pwd:0) values="7 8 9 10 11" ;;
    esac
    [[ -n $values ]] && COMPREPLY=($(compgen -W "$values" -- "$cur"))
}
complete -F _moltera7 moltera7
