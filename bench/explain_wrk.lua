-- wrk script: POST the explain request read from the file named by
-- EXPLAIN_BODY (set by explain_wrk.sh).
local f = assert(io.open(os.getenv("EXPLAIN_BODY"), "rb"))
wrk.method = "POST"
wrk.body = f:read("*a")
f:close()
wrk.headers["Content-Type"] = "application/json"

function done(summary, latency, requests)
  local non2xx = summary.errors.status
  io.write(string.format("non-2xx replies: %d\n", non2xx))
end
