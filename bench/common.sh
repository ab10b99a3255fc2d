# Shared by the benchmark scripts: a work directory on tmpfs that is removed on
# exit (with the service started in it), and a configuration whose mail server
# is never reached.
#
#   bench_workdir NAME            sets $work, with $work/captcha
#   bench_config PORT [LINE ...]  writes $work/server.conf; each LINE is one more key
#   bench_pid=PID                 is killed on exit

bench_pid=
bench_workdir() {
    work=$(mktemp -d "/dev/shm/contactd-$1.XXXXXX")
    mkdir "$work/captcha"
    trap 'if [ -n "$bench_pid" ]; then kill "$bench_pid" 2>/dev/null; fi; rm -rf "$work"' EXIT
}

bench_config() {
    local port=$1
    shift
    {
        echo "bind_port = $port"
        echo 'smtp_host = "127.0.0.1"'
        echo 'smtp_port = 1'
        echo 'smtp_username = "form@example.com"'
        echo 'smtp_password = "x"'
        echo 'smtp_receiver = "office@example.com"'
        echo "captcha_directory = \"$work/captcha\""
        printf '%s\n' "$@"
    } >"$work/server.conf"
}

# For scripts that start several processes: a work directory removed on exit,
# after every PID in $pids has been ended.
#   bench_processes        sets $work and $pids
#   bench_free_port        prints a free port on 127.0.0.1
#   bench_wait_port PORT   returns once something accepts on 127.0.0.1:PORT (else exits)
#   bench_redis            starts a redis-server of its own without persistence;
#                          sets $redis_port and $redis_url
bench_processes() {
    work=$(mktemp -d)
    pids=()
    trap 'for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
          for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
          rm -rf "$work"' EXIT
}

bench_free_port() {
    /usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}

bench_wait_port() {
    for _ in $(seq 200); do
        if (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; then return 0; fi
        sleep 0.05
    done
    echo "nothing listens on port $1" >&2
    exit 1
}

bench_redis() {
    redis_port=$(bench_free_port)
    mkdir -p "$work/redis"
    redis-server --port "$redis_port" --bind 127.0.0.1 --dir "$work/redis" --save "" \
        --appendonly no --daemonize no --logfile "$work/redis/redis.log" &
    pids+=($!)
    bench_wait_port "$redis_port"
    redis_url="redis://127.0.0.1:$redis_port/0"
}

# Writes $work/server-PORT.conf for a service on PORT with `captcha_store` STORE,
# pictures kept 2 s in $work/captcha-PORT, and a mail server that is never reached.
bench_store_conf() {
    mkdir -p "$work/captcha-$1"
    cat >"$work/server-$1.conf" <<CONF
bind_port = $1
smtp_host = "127.0.0.1"
smtp_port = 1
smtp_username = "bench@example.com"
smtp_password = "bench"
smtp_receiver = "office@example.com"
captcha_directory = "$work/captcha-$1"
captcha_expiration = "2s"
captcha_store = "$2"
CONF
}
