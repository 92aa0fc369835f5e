# Shell pieces shared by the scripts that measure `vaxo serve` beside nginx (source this file).
#   free_port                      a TCP port nothing listens on now
#   cpu_ticks PID                  user + system CPU ticks of a process and its children
#   write_nginx_conf DIR PORT WORKER_CONNECTIONS LOCATION
#                                  DIR/nginx/nginx.conf for one server on 127.0.0.1:PORT whose
#                                  only location is the text LOCATION ("location = /x { ... }")
#   wait_for_listening LOG         the port `vaxo serve` names in its start line in LOG (waits up to 20 s)
#   start_work_folder NAME         a temporary folder /tmp/NAME.XXXXXX in $work and an empty list
#                                  $pids; on exit the processes in $pids are stopped and the
#                                  folder removed
#   need_nginx_and_wrk             installs the Debian packages nginx and wrk when they are missing
#                                  and sets nginx_bin

start_work_folder() {
  work=$(mktemp -d "/tmp/$1.XXXXXX")
  pids=()
  trap 'for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; wait 2>/dev/null || true; rm -rf "$work"' EXIT
}

need_nginx_and_wrk() {
  as_root() { if [ "$(id -u)" = 0 ]; then "$@"; else sudo "$@"; fi; }
  if ! command -v nginx >/dev/null 2>&1 && [ ! -x /usr/sbin/nginx ]; then
    as_root apt-get install -y -q nginx >/dev/null
  fi
  nginx_bin=$(command -v nginx || echo /usr/sbin/nginx)
  command -v wrk >/dev/null || as_root apt-get install -y -q wrk >/dev/null
}

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }

cpu_ticks() {
  local total=0 p
  for p in "$1" $(pgrep -P "$1" 2>/dev/null); do
    total=$((total + $(awk '{print $14 + $15}' "/proc/$p/stat" 2>/dev/null || echo 0)))
  done
  echo "$total"
}

write_nginx_conf() {
  local dir=$1 port=$2 connections=$3 location=$4
  mkdir -p "$dir/nginx"
  cat >"$dir/nginx/nginx.conf" <<CONF
worker_processes auto;
daemon off;
pid $dir/nginx/nginx.pid;
error_log $dir/nginx/error.log warn;
events { worker_connections $connections; }
http {
  access_log off;
  client_body_temp_path $dir/nginx/body;
  proxy_temp_path $dir/nginx/proxy;
  fastcgi_temp_path $dir/nginx/fastcgi;
  uwsgi_temp_path $dir/nginx/uwsgi;
  scgi_temp_path $dir/nginx/scgi;
  keepalive_requests 1000000;
  server {
    listen 127.0.0.1:$port;
    $location
  }
}
CONF
}

wait_for_listening() {
  local log=$1 port=""
  for _ in $(seq 400); do
    port=$(sed -n 's|.*listening on http://127\.0\.0\.1:\([0-9]*\).*|\1|p' "$log" | head -n1)
    [ -n "$port" ] && break
    sleep 0.05
  done
  echo "$port"
}
