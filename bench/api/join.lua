-- wrk script: "Join" of one meeting without passwords; every call stores a new seat.
-- Arguments after "--": the meeting id.
wrk.method = "POST"
wrk.headers["Content-Type"] = "application/json"

function init(args)
  local id = tonumber(args[1]) or 2
  wrk.body = string.format('{"Type":"Join","Data":{"MeetID":%d,"UserName":"bench user","JoinRole":0}}', id)
end

function done(summary, latency, requests)
  local errors = summary.errors.status + summary.errors.connect + summary.errors.read
    + summary.errors.write + summary.errors.timeout
  io.write(string.format("rate %.1f errors %d p99_ms %.2f\n",
    summary.requests / (summary.duration / 1e6), errors, latency:percentile(99) / 1000))
end
