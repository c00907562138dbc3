-- The soak's HTTP load on the demo's notes API: every thread cycles through
-- posting a note, reading the newest note it made, listing the notes and
-- deleting its oldest note, so the table stays small however long the run.
local ids = {}
local n = 0
statuses = {}

local threads = {}
setup = function(thread)
    table.insert(threads, thread)
end

request = function()
    n = n + 1
    local step = n % 4
    if step == 1 then
        return wrk.format("POST", "/notes", wrk.headers, "soak note " .. n)
    elseif step == 2 and #ids > 0 then
        return wrk.format("GET", "/notes/" .. ids[#ids], wrk.headers)
    elseif step == 3 then
        return wrk.format("GET", "/notes", wrk.headers)
    elseif #ids > 0 then
        return wrk.format("DELETE", "/notes/" .. table.remove(ids, 1), wrk.headers)
    end
    return wrk.format("GET", "/", wrk.headers)
end

response = function(status, headers, body)
    statuses[status] = (statuses[status] or 0) + 1
    if status == 201 then
        local id = body:match('"id":(%d+)')
        if id then
            table.insert(ids, id)
        end
    end
end

-- The answers of all threads by status, on one line.
done = function(summary, latency, requests)
    local total = {}
    for _, thread in ipairs(threads) do
        for status, count in pairs(thread:get("statuses")) do
            total[status] = (total[status] or 0) + count
        end
    end
    local keys = {}
    for status in pairs(total) do
        table.insert(keys, status)
    end
    table.sort(keys)
    local parts = {}
    for _, status in ipairs(keys) do
        table.insert(parts, status .. "=" .. total[status])
    end
    io.write("statuses: " .. table.concat(parts, " ") .. "\n")
end
