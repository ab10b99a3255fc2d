-- wrk script: an even mix of captcha issues (200), wrong methods (405) and
-- unknown paths (404); counts every status so that errors show.
local requests = {}
local threads = {}
local counter = 0

function setup(thread)
    table.insert(threads, thread)
end

function init(args)
    requests[1] = wrk.format("POST", "/api/captcha/new")
    requests[2] = wrk.format("GET", "/api/contact/send")
    requests[3] = wrk.format("GET", "/no/such/page")
    statuses = {}
end

function request()
    counter = counter + 1
    return requests[(counter % 3) + 1]
end

function response(status, headers, body)
    statuses[status] = (statuses[status] or 0) + 1
end

function done(summary, latency, requests)
    local total = {}
    for _, thread in ipairs(threads) do
        for status, n in pairs(thread:get("statuses")) do
            total[status] = (total[status] or 0) + n
        end
    end
    for status, n in pairs(total) do
        io.write(string.format("status %d: %d\n", status, n))
    end
    io.write(string.format("socket errors: connect %d read %d write %d timeout %d\n",
        summary.errors.connect, summary.errors.read, summary.errors.write, summary.errors.timeout))
    io.write(string.format("latency p50 %.2f ms p99 %.2f ms\n",
        latency:percentile(50) / 1000, latency:percentile(99) / 1000))
end
