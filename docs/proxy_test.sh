#!/usr/bin/env bash
# Runs a reverse-proxy example of the organiser's guide (its first ```nginx
# or ```caddy block) in front of the built league server, in a network of
# its own where the example's ports (443 for the proxy, 8080 for the server)
# are free, and checks through it what the guide says of it: the league's
# pages are served, /metrics is not (while the server itself serves it), and
# with trust_forwarded_for the rate limit counts each client, not the proxy,
# whatever X-Forwarded-For a client sends. Arguments: the guide, the build's
# bin/ folder, nginx or caddy, the proxy's program.
set -euo pipefail
guide=$(realpath "$1")
bin=$(cd "$2" && pwd)
kind=$3
proxy=$4
fail() { echo "proxy_test ($kind): $*" >&2; exit 1; }
# shellcheck source=../scripts/own-network
source "$(dirname "$0")/../scripts/own-network"
if ! own_network "$0" "$@"; then
  echo "proxy_test ($kind): skipped: no network of its own (unshare --net failed, with and without --map-root-user)"
  exit 77
fi
scratch=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait
  rm -rf "$scratch"
}
trap cleanup EXIT
cd "$scratch"
show_logs() { for f in server.log proxy.log error.log; do [[ -s $f ]] && { echo "--- $f"; cat "$f"; }; done; }

# The first block of that kind; the later ones are fragments of it.
awk -v kind="$kind" '$0 == "```" kind && !done { n = 1; next } n && /^```$/ { n = 0; done = 1 } n' \
  "$guide" >example.conf
[[ -s example.conf ]] || fail "no \`\`\`$kind block in $guide"

# The league behind it, trusting the proxy's X-Forwarded-For; a burst of 3
# submits, refilled far slower than the test runs.
cat >league.json <<'EOF'
{"limits": {"rate_per_minute": 1, "burst": 3}, "trust_forwarded_for": true}
EOF
"$bin/vek_league_server" --listen 127.0.0.1:8080 --db "sqlite:$scratch/league.db" \
  --config league.json 2>server.log &
pids+=($!)

# The example as written, with only what a machine of its own must differ
# in: where the certificate comes from, and where the proxy keeps its files.
case $kind in
  nginx)
    # A self-signed certificate for the example's name stands in for Let's
    # Encrypt's: only the folder of the ssl_certificate lines changes.
    openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=league.example \
      -addext subjectAltName=DNS:league.example -keyout privkey.pem -out fullchain.pem 2>/dev/null
    grep -q '/etc/letsencrypt/live/league.example/' example.conf ||
      fail "the example no longer names its certificate's folder; adapt the test"
    sed -i "s|/etc/letsencrypt/live/league.example/|$scratch/|" example.conf
    ca=$scratch/fullchain.pem
    mkdir temp
    # One process in the foreground, as the current user (no master, so no
    # switch to nobody; its temporary folders its user's), with its pid, logs
    # and temporary files here.
    cat >proxy.conf <<EOF
daemon off;
master_process off;
user $(id -un) $(id -gn);
pid $scratch/nginx.pid;
error_log $scratch/error.log;
events { worker_connections 64; }
http {
    access_log $scratch/access.log;
    client_body_temp_path $scratch/temp/body;
    proxy_temp_path $scratch/temp/proxy;
    fastcgi_temp_path $scratch/temp/fastcgi;
    uwsgi_temp_path $scratch/temp/uwsgi;
    scgi_temp_path $scratch/temp/scgi;
    include $scratch/example.conf;
}
EOF
    "$proxy" -p "$scratch" -e "$scratch/error.log" -c "$scratch/proxy.conf" 2>proxy.log &
    pids+=($!)
    ;;
  caddy)
    # Caddy's own local authority signs the example's name in place of
    # Let's Encrypt: global options before the block, the block unchanged.
    cat - example.conf >proxy.conf <<EOF
{
    admin off
    local_certs
    skip_install_trust
    storage file_system $scratch/caddy
}
EOF
    ca=$scratch/caddy/pki/authorities/local/root.crt
    HOME=$scratch XDG_DATA_HOME=$scratch XDG_CONFIG_HOME=$scratch \
      "$proxy" run --adapter caddyfile --config "$scratch/proxy.conf" >proxy.log 2>&1 &
    pids+=($!)
    ;;
  *) fail "unknown proxy $kind" ;;
esac

through() { curl -s --max-time 10 --resolve league.example:443:127.0.0.1 --cacert "$ca" "$@"; }
for _ in $(seq 100); do
  [[ -f $ca ]] && [[ $(through https://league.example/healthz 2>/dev/null) == ok ]] && break
  sleep 0.1
done
[[ $(through https://league.example/healthz) == ok ]] || { show_logs; fail "no /healthz through the proxy"; }

# The league's pages, as the server serves them.
code=$(through -o page.html -w '%{http_code}' https://league.example/season2/)
curl -s -o direct.html http://127.0.0.1:8080/season2/
[[ $code == 200 ]] && cmp -s page.html direct.html || fail "/season2/ through the proxy: $code, not the server's page"

# /metrics: the server serves it; through the proxy neither it nor a
# spelling of it the proxy or the server might take for it.
curl -s http://127.0.0.1:8080/metrics | grep -q '^vek_games_stored ' || fail "no metrics from the server itself"
for path in /metrics '/metrics?x=1' //metrics /./metrics /%6detrics /x/../metrics /Metrics /metrics/; do
  code=$(through -o metrics.txt -w '%{http_code}' --path-as-is "https://league.example$path")
  ! grep -q 'vek_' metrics.txt || fail "$path through the proxy answers the metrics ($code)"
  [[ $code == 4* ]] || fail "$path through the proxy: $code"
done

# Submits: an empty form is refused (400) after the rate limit has taken
# its token, so it counts. Each client is seen from its own loopback address.
submit() { through -o reply.txt -w '%{http_code}' --data-binary '' "$@" https://league.example/season2/submit; }
for i in 1 2 3; do
  code=$(submit --interface 127.0.0.2)
  [[ $code == 400 ]] || { cat reply.txt; fail "submit $i of 127.0.0.2: $code"; }
done
code=$(submit --interface 127.0.0.2 -D headers.txt)
[[ $code == 503 ]] && grep -q 'too many submits' reply.txt && grep -qi '^Retry-After:' headers.txt ||
  { cat reply.txt; fail "submit 4 of 127.0.0.2, over its burst, not limited by the league: $code"; }
# Another client is not limited: the server counts the address the proxy
# forwards, not the proxy's own.
code=$(submit --interface 127.0.0.3)
[[ $code == 400 ]] || { cat reply.txt; fail "127.0.0.3 limited with 127.0.0.2 ($code): X-Forwarded-For not set"; }
# Nor one that names the limited client in its own X-Forwarded-For: the
# proxy puts the address it sees last.
code=$(submit --interface 127.0.0.4 -H 'X-Forwarded-For: 127.0.0.2')
[[ $code == 400 ]] || { cat reply.txt; fail "a client's own X-Forwarded-For counted ($code)"; }
echo "proxy_test ($kind): the guide's example serves the league, hides /metrics, forwards each client's address"
