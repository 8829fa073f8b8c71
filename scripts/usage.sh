# The scripts' answer to --help and to options they do not know, given before they do anything
# (a build, an install, a run of minutes). Sourced by every script of scripts/ and packaging/.

# usage_help USAGE ARG...: with -h or --help among the arguments, prints USAGE on standard
# output and exits 0.
usage_help() {
	u_text=$1
	shift
	for u_arg in "$@"; do
		case $u_arg in -h | --help) printf '%s\n' "$u_text"; exit 0 ;; esac
	done
}

# usage_check USAGE OPTIONS WORDS ARG...: usage_help, then refuses (exit 2, the usage on
# standard error) an option that is not in OPTIONS (blank-separated; "--name=" takes the next
# argument as its value) and more than WORDS other arguments.
usage_check() {
	u_text=$1 u_known=" $2 " u_words=$3
	shift 3
	usage_help "$u_text" "$@"
	u_count=0 u_value=""
	for u_arg in "$@"; do
		if [ -n "$u_value" ]; then
			u_value=""
			continue
		fi
		case $u_arg in
		-*)
			case $u_known in
			*" $u_arg= "*) u_value=1 ;;
			*" $u_arg "*) ;;
			*) printf '%s: unknown option %s\n%s\n' "${0##*/}" "$u_arg" "$u_text" >&2; exit 2 ;;
			esac
			;;
		*)
			u_count=$((u_count + 1))
			if [ "$u_count" -gt "$u_words" ]; then
				printf '%s: unexpected argument %s\n%s\n' "${0##*/}" "$u_arg" "$u_text" >&2
				exit 2
			fi
			;;
		esac
	done
}
