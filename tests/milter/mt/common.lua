-- Helpers shared by the milter scripts. Globals from the command line:
-- port (where the server under test listens) and filter (its executable).

function check(cond, what)
  if not cond then error(what, 2) end
end

-- Calls a miltertest operation that returns nil on success.
function step(what, result)
  if result ~= nil then error(what .. ": " .. tostring(result), 2) end
end

function expect_reply(conn, want, what)
  local got = mt.getreply(conn)
  if got ~= want then
    error(string.format("%s: reply %q, want %q", what, tostring(got), tostring(want)), 2)
  end
end

function start_filter()
  mt.startfilter(filter, "--port", tostring(port))
end

function open(ip)
  local conn = mt.connect("inet:" .. port .. "@127.0.0.1", 100, 0.05)
  check(conn ~= nil, "connect to the milter failed")
  step("conninfo", mt.conninfo(conn, "client.example", ip))
  expect_reply(conn, SMFIR_CONTINUE, "conninfo")
  step("helo", mt.helo(conn, "client.example"))
  expect_reply(conn, SMFIR_CONTINUE, "helo")
  return conn
end

-- One message up to (not including) end of message.
function message(conn, qid, from, rcpts, headers, body)
  mt.macro(conn, SMFIC_MAIL, "i", qid)
  step("mailfrom", mt.mailfrom(conn, from))
  expect_reply(conn, SMFIR_CONTINUE, "mailfrom")
  for _, r in ipairs(rcpts) do
    step("rcptto", mt.rcptto(conn, r))
    expect_reply(conn, SMFIR_CONTINUE, "rcptto " .. r)
  end
  for _, h in ipairs(headers) do
    step("header", mt.header(conn, h[1], h[2]))
    expect_reply(conn, SMFIR_CONTINUE, "header " .. h[1])
  end
  step("eoh", mt.eoh(conn))
  expect_reply(conn, SMFIR_CONTINUE, "eoh")
  if body ~= nil then
    step("body", mt.bodystring(conn, body))
    expect_reply(conn, SMFIR_CONTINUE, "body")
  end
end

-- Runs the test body; miltertest itself would swallow the error text.
function run(name, body)
  local ok, err = pcall(body)
  if ok then
    mt.echo("PASS " .. name)
  else
    mt.echo("FAIL " .. name .. ": " .. tostring(err))
    error(err)
  end
end
