dofile(common)

local function marked(ip, marker)
  local conn = open(ip)
  message(conn, "Q1", "sender@example.org", {"user@example.net"},
          {{marker, "2026-12-16T10:00:00Z"}, {"Subject", "released"}}, "TAGME\r\n")
  step("eom", mt.eom(conn))
  expect_reply(conn, SMFIR_ACCEPT, "eom")
  local scanned = mt.eom_check(conn, MT_HDRADD)
  mt.disconnect(conn)
  return scanned
end

run("bypass", function()
  start_filter()
  check(not marked("127.0.0.1", "X-Quorvane-Released"), "released mail from 127.0.0.1 was scanned")
  check(not marked("unspec", "X-Quorvane-Bypass"), "marked mail from an unknown family was scanned")
  check(marked("192.0.2.77", "X-Quorvane-Released"), "released marker from 192.0.2.77 skipped scanning")
  check(marked("192.0.2.77", "X-Quorvane-Bypass"), "bypass marker from 192.0.2.77 skipped scanning")
end)
