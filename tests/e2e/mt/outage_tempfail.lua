-- With the database out of reach the daemon defers both envelope stages.
-- Globals: port.
local ok, err = pcall(function()
  local conn = mt.connect("inet:" .. port .. "@127.0.0.1", 100, 0.05)
  if conn == nil then error("connect to the milter failed") end
  if mt.conninfo(conn, "client.example", "192.0.2.9") ~= nil then error("conninfo") end
  if mt.getreply(conn) ~= SMFIR_CONTINUE then error("conninfo reply") end
  if mt.helo(conn, "client.example") ~= nil then error("helo") end
  if mt.getreply(conn) ~= SMFIR_CONTINUE then error("helo reply") end
  if mt.mailfrom(conn, "someone@trusted.example") ~= nil then error("mailfrom") end
  local got = mt.getreply(conn)
  if got ~= SMFIR_TEMPFAIL then error("mailfrom reply " .. tostring(got)) end
  if mt.rcptto(conn, "bob@rcpt.example") ~= nil then error("rcptto") end
  got = mt.getreply(conn)
  if got ~= SMFIR_TEMPFAIL then error("rcptto reply " .. tostring(got)) end
  mt.disconnect(conn)
end)
if ok then
  mt.echo("PASS outage_tempfail")
else
  mt.echo("FAIL outage_tempfail: " .. tostring(err))
  error(err)
end
