dofile(common)
run("tag", function()
  start_filter()
  local conn = open("192.0.2.77")

  -- Tagged, with a Subject: spam headers and the prefixed Subject.
  message(conn, "Q1", "sender@example.org", {"user@example.net"},
          {{"From", "sender@example.org"}, {"Subject", "offer"}}, "buy now TAGME\r\n")
  step("eom", mt.eom(conn))
  expect_reply(conn, SMFIR_ACCEPT, "eom")
  check(mt.eom_check(conn, MT_HDRADD, "X-Spam-Score", "6.50"), "X-Spam-Score")
  check(mt.eom_check(conn, MT_HDRADD, "X-Spam-Status", "Yes, score=6.50"), "X-Spam-Status")
  check(mt.eom_check(conn, MT_HDRADD, "X-Spam-Reason", "delivered, tagged score 6.5 -> likely in Junk"),
        "X-Spam-Reason")
  check(mt.eom_check(conn, MT_HDRCHANGE, "Subject", "[SPAM] offer"), "Subject change")
  check(not mt.eom_check(conn, MT_QUARANTINE), "quarantined")

  -- A second message on the same connection, without Subject: one is inserted.
  message(conn, "Q2", "sender@example.org", {"user@example.net"},
          {{"From", "sender@example.org"}}, "TAGME again\r\n")
  step("eom 2", mt.eom(conn))
  expect_reply(conn, SMFIR_ACCEPT, "eom 2")
  check(mt.eom_check(conn, MT_HDRINSERT, "Subject", "[SPAM]"), "Subject insert")
  check(not mt.eom_check(conn, MT_HDRCHANGE), "Subject changed without one")

  -- Already prefixed: sent back unchanged.
  message(conn, "Q3", "sender@example.org", {"user@example.net"},
          {{"Subject", "[SPAM] offer"}}, "TAGME\r\n")
  step("eom 3", mt.eom(conn))
  expect_reply(conn, SMFIR_ACCEPT, "eom 3")
  check(mt.eom_check(conn, MT_HDRCHANGE, "Subject", "[SPAM] offer"), "Subject kept")

  -- A clean third message gets nothing.
  message(conn, "Q4", "sender@example.org", {"user@example.net"}, {{"Subject", "hello"}}, "hello\r\n")
  step("eom 4", mt.eom(conn))
  expect_reply(conn, SMFIR_ACCEPT, "eom 4")
  check(not mt.eom_check(conn, MT_HDRADD), "headers added to a clean message")
  check(not mt.eom_check(conn, MT_HDRCHANGE), "clean Subject changed")
  mt.disconnect(conn)
end)
