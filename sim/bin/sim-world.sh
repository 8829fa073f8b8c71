# Shared part of the simulated Wi-Fi world, sourced by nmcli, iwgetid and ping. All state
# lives under "$VEHICLED_SIM_DIR" (created by scripts/sim); nothing here touches the real
# system. Networks in range: one per line of wifi/networks, "ssid|signal|pass phrase|internet";
# the active network: wifi/active; stored profiles: <ssid>.nmconnection in the controller's
# VEHICLED_NM_CONNECTIONS_DIR (so its pass phrase lookup finds them), or in
# system-connections/ of the state directory when that is not set.

: "${VEHICLED_SIM_DIR:?VEHICLED_SIM_DIR is not set: run this through scripts/sim}"
SIM_WIFI="$VEHICLED_SIM_DIR/wifi"
SIM_PROFILES="${VEHICLED_NM_CONNECTIONS_DIR:-$VEHICLED_SIM_DIR/system-connections}"
SIM_PROFILES="${SIM_PROFILES%/}"
case "$SIM_PROFILES" in
''|/etc|/etc/*|/usr/*|/var/*|/run/*) SIM_PROFILES="$VEHICLED_SIM_DIR/system-connections" ;; # never the real profiles
esac

sim_world_init() {
	mkdir -p "$SIM_WIFI" "$SIM_PROFILES" || exit 1
	if [ ! -f "$SIM_WIFI/networks" ]; then
		# The default network twice (two access points), one without internet, one too
		# weak to be offered, and a hidden one.
		cat > "$SIM_WIFI/networks" <<'NETS'
tavik|82|70914385|yes
tavik|64|70914385|yes
workshop|71|garage-2024|yes
cafe-guest|58|latte123|no
neighbour|44|hunter22|yes
|30||no
NETS
	fi
	if [ ! -f "$SIM_WIFI/active" ]; then
		printf '%s\n' tavik > "$SIM_WIFI/active"
		sim_write_profile tavik 70914385
	fi
}

sim_active() {
	cat "$SIM_WIFI/active" 2>/dev/null
}

sim_set_active() {
	printf '%s\n' "$1" > "$SIM_WIFI/active"
}

# Prints "signal|pass phrase|internet" of the first network named $1; fails when none is.
sim_network() {
	while IFS='|' read -r n_ssid n_signal n_psk n_inet; do
		if [ -n "$n_ssid" ] && [ "$n_ssid" = "$1" ]; then
			printf '%s|%s|%s\n' "$n_signal" "$n_psk" "$n_inet"
			return 0
		fi
	done < "$SIM_WIFI/networks"
	return 1
}

sim_profile_path() {
	printf '%s/%s.nmconnection' "$SIM_PROFILES" "$1"
}

# A profile in NetworkManager's keyfile layout. Names with "/" get none (no such file name).
sim_write_profile() {
	case "$1" in */*|'') return 0 ;; esac
	{
		printf '[connection]\nid=%s\ntype=wifi\n\n[wifi]\nssid=%s\n\n' "$1" "$1"
		printf '[wifi-security]\nkey-mgmt=wpa-psk\npsk=%s\n' "$2"
	} > "$(sim_profile_path "$1")"
	chmod 600 "$(sim_profile_path "$1")"
}

sim_profile_psk() {
	sed -n 's/^psk=//p' "$(sim_profile_path "$1")" 2>/dev/null | head -n1
}

sim_world_init
