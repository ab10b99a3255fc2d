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
