-- wrk script: "GetMeetInfo" of one meeting, anonymous caller.
-- Arguments after "--": the meeting id.
wrk.method = "POST"
wrk.headers["Content-Type"] = "application/json"

function init(args)
  local id = tonumber(args[1]) or 2
  wrk.body = string.format('{"Type":"GetMeetInfo","Data":{"ID":%d}}', id)
end

function done(summary, latency, requests)
  local errors = summary.errors.status + summary.errors.connect + summary.errors.read
    + summary.errors.write + summary.errors.timeout
  io.write(string.format("rate %.1f errors %d p99_ms %.2f\n",
    summary.requests / (summary.duration / 1e6), errors, latency:percentile(99) / 1000))
end
