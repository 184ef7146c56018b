# Sourced by balancer-test.sh and team-bench.sh: the HAProxy set-up the README documents, in
# front of vantor-server processes on 127.0.0.1, with health checks on /readyz. Only connection
# failures are retried (on another process), so a request a service may have run is never sent
# twice.
# write_haproxy_config FILE LISTEN_PORT CHECK_INTERVAL MAXCONN SERVICE_PORT...
write_haproxy_config() {
  local file=$1 listen=$2 inter=$3 maxconn=$4
  shift 4
  {
    cat <<EOF_CFG
global
  maxconn $maxconn
defaults
  mode http
  timeout connect 5s
  timeout client 60s
  timeout server 60s
  option http-keep-alive
frontend vantor
  bind 127.0.0.1:$listen
  option forwardfor
  default_backend services
backend services
  balance roundrobin
  option httpchk GET /readyz
  http-check expect status 200
  default-server inter $inter fall 2 rise 1
  retry-on conn-failure
  retries 2
  option redispatch
  option allbackups
EOF_CFG
    local i=0 port
    for port in "$@"; do
      i=$((i + 1))
      echo "  server s$i 127.0.0.1:$port check"
    done
    # The same processes unchecked, used only while every checked one is down: an outage they
    # share (the database, the store) then reaches them, and they answer what they can and
    # "服务暂时不可用" for the rest, instead of the balancer's own 503 page for everything.
    i=0
    for port in "$@"; do
      i=$((i + 1))
      echo "  server s$i-shared 127.0.0.1:$port backup"
    done
  } >"$file"
}
