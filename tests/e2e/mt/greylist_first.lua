-- A first-time triplet through the running daemon: the sender passes MAIL
-- FROM and the recipient is greylisted. Globals: port.
local ok, err = pcall(function()
  local conn = mt.connect("inet:" .. port .. "@127.0.0.1", 100, 0.05)
  if conn == nil then error("connect to the milter failed") end
  if mt.conninfo(conn, "client.example", "192.0.2.77") ~= nil then error("conninfo") end
  if mt.getreply(conn) ~= SMFIR_CONTINUE then error("conninfo reply") end
  if mt.helo(conn, "client.example") ~= nil then error("helo") end
  if mt.getreply(conn) ~= SMFIR_CONTINUE then error("helo reply") end
  if mt.mailfrom(conn, "sender@example.org") ~= nil then error("mailfrom") end
  if mt.getreply(conn) ~= SMFIR_CONTINUE then error("mailfrom reply") end
  if mt.rcptto(conn, "someone@example.net") ~= nil then error("rcptto") end
  local got = mt.getreply(conn)
  if got ~= SMFIR_TEMPFAIL then error("rcptto reply " .. tostring(got)) end
  mt.disconnect(conn)
end)
if ok then
  mt.echo("PASS greylist_first")
else
  mt.echo("FAIL greylist_first: " .. tostring(err))
  error(err)
end
