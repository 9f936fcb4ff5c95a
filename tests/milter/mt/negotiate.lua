dofile(common)
run("negotiate", function()
  start_filter()
  -- Version 6 with every action offered: accepted, and the three actions requested.
  local conn = mt.connect("inet:" .. port .. "@127.0.0.1", 100, 0.05)
  check(conn ~= nil, "connect failed")
  -- miltertest puts its third argument in the steps field and its fourth in
  -- the actions field, the other way round from its manual; and any nil
  -- argument makes it send its defaults for all three.
  local all = SMFIF_ADDHDRS + SMFIF_CHGHDRS + SMFIF_QUARANTINE + SMFIF_CHGBODY + SMFIF_ADDRCPT + SMFIF_DELRCPT
  step("negotiate v6", mt.negotiate(conn, 6, 0, all))
  check(mt.test_action(conn, SMFIF_ADDHDRS), "add header not requested")
  check(mt.test_action(conn, SMFIF_CHGHDRS), "change header not requested")
  check(mt.test_action(conn, SMFIF_QUARANTINE), "quarantine not requested")
  check(not mt.test_action(conn, SMFIF_CHGBODY), "body change requested")
  check(not mt.test_action(conn, SMFIF_ADDRCPT), "recipient change requested")
  step("conninfo", mt.conninfo(conn, "client.example", "192.0.2.77"))
  expect_reply(conn, SMFIR_CONTINUE, "conninfo")
  mt.disconnect(conn)

  -- A mail server that cannot quarantine is refused.
  local weak = mt.connect("inet:" .. port .. "@127.0.0.1", 100, 0.05)
  check(weak ~= nil, "second connect failed")
  local err = mt.negotiate(weak, 6, 0, SMFIF_ADDHDRS + SMFIF_CHGHDRS)
  check(err ~= nil, "negotiation without quarantine was accepted")

  -- An older protocol version within the range is accepted; one beyond it is not.
  local v2 = mt.connect("inet:" .. port .. "@127.0.0.1", 100, 0.05)
  step("negotiate v2", mt.negotiate(v2, 2, 0, all))
  mt.disconnect(v2)
  local v7 = mt.connect("inet:" .. port .. "@127.0.0.1", 100, 0.05)
  check(mt.negotiate(v7, 7, 0, all) ~= nil, "version 7 was accepted")

  -- The server still serves after refusing one.
  local again = open("192.0.2.77")
  mt.disconnect(again)
end)
