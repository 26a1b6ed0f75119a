-- wrk script: POST the certificate query for the serial in VALDRIN_SERIAL.
wrk.method = "POST"
wrk.headers["Content-Type"] = "application/json; charset=utf-8"
wrk.body = '{"serial":"' .. os.getenv("VALDRIN_SERIAL") .. '"}'

local failures = 0
response = function(status, headers, body)
  if status ~= 200 or not string.find(body, '"errCode":0', 1, true) then
    failures = failures + 1
  end
end

done = function(summary, latency, requests)
  io.write(string.format("median latency %.3f ms, p99 %.3f ms\n",
    latency:percentile(50) / 1000, latency:percentile(99) / 1000))
end
