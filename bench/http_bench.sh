#!/usr/bin/env bash
# Downloads and uploads a 1 GiB file over loopback with curl, against our
# HTTP server and against nginx serving the same file, and prints MB/s and
# each server's peak resident memory.
#   bench/http_bench.sh [build-dir] [size-in-MiB]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
size_mib=${2:-1024}
ninja -C "$build" http_bench_server >/dev/null
command -v nginx >/dev/null || { echo "http_bench: nginx is not installed" >&2; exit 1; }

work=$(mktemp -d /tmp/kelbrin-http-bench.XXXXXX)
ours_pid=""
nginx_pid=""
cleanup() {
  [ -n "$ours_pid" ] && kill "$ours_pid" 2>/dev/null || true
  [ -n "$nginx_pid" ] && kill "$nginx_pid" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

chmod 755 "$work"  # nginx workers run as an unprivileged user
head -c "$((size_mib * 1024 * 1024))" /dev/urandom > "$work/file.bin"
chmod 644 "$work/file.bin"
cat "$work/file.bin" > /dev/null  # into the page cache

# Our server.
"$build/bench/http_bench_server" "$work/file.bin" > "$work/ours.addr" &
ours_pid=$!
for _ in $(seq 100); do [ -s "$work/ours.addr" ] && break; sleep 0.05; done
ours=$(head -1 "$work/ours.addr")

# nginx, one worker, the same file, uploads read and dropped.
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
mkdir -p "$work/nginx"
cat > "$work/nginx/nginx.conf" <<CONF
worker_processes 1;
daemon off;
master_process on;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log;
events { worker_connections 64; }
http {
  access_log off;
  client_body_temp_path $work/nginx/body;
  proxy_temp_path $work/nginx/proxy;
  fastcgi_temp_path $work/nginx/fastcgi;
  uwsgi_temp_path $work/nginx/uwsgi;
  scgi_temp_path $work/nginx/scgi;
  sendfile on;
  server {
    listen 127.0.0.1:$port;
    root $work;
    location = /file { alias $work/file.bin; default_type application/octet-stream; }
    location = /upload { client_max_body_size 0; return 204; }
  }
}
CONF
nginx -c "$work/nginx/nginx.conf" -p "$work/nginx" &
nginx_pid=$!
for _ in $(seq 100); do curl -s -o /dev/null "http://127.0.0.1:$port/file" -r 0-0 && break; sleep 0.05; done
nginx_worker=$(pgrep -P "$nginx_pid" | head -1)

peak_kib() { awk '/VmHWM/ {print $2}' "/proc/$1/status"; }
mbps() { awk -v b="$1" 'BEGIN { printf "%.0f", b / 1000000 }'; }

# Best of three rounds, taken in turns, since the machine is shared.
best() { sort -g | tail -1; }
for round in 1 2 3; do
  for name in ours nginx; do
    if [ $name = ours ]; then base="http://$ours"; else base="http://127.0.0.1:$port"; fi
    curl -s -o /dev/null -w '%{speed_download}\n' "$base/file" >> "$work/$name.down"
    curl -s -o /dev/null -T "$work/file.bin" -w '%{speed_upload}\n' "$base/upload" >> "$work/$name.up"
  done
done

echo "http_bench: ${size_mib} MiB over loopback with curl, best of 3"
for name in ours nginx; do
  if [ $name = ours ]; then pid=$ours_pid; else pid=$nginx_worker; fi
  printf "%-8s download %6s MB/s   upload %6s MB/s   peak RSS %6s KiB\n" "$name" \
    "$(mbps "$(best < "$work/$name.down")")" "$(mbps "$(best < "$work/$name.up")")" \
    "$(peak_kib "$pid")"
done
awk -v a="$(best < "$work/ours.down")" -v b="$(best < "$work/nginx.down")" \
  'BEGIN { printf "download ratio ours/nginx: %.2f (target >= 0.80)\n", a / b }'
