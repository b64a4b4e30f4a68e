#!/usr/bin/env python3
"""Checks the database of an inbox pass that was killed (kill -9) part-way.

Run the benchmark with VELK_BENCH_EVENT_LOG=FILE, kill it during the pass, then:
    automation_crash_check.py FILE [SANDBOX_ROOT]
Every event in FILE was written after the commits of its step had returned, so each one must
find its rows: the registration (invoice row and its upload_xml action), every later step's
action row, the KSeF reference after the send and the UPO path after the download. Prints the
count checked and missing and SQLite's integrity check; exits 1 when anything is missing."""
import json, sqlite3, sys
log = open(sys.argv[1], encoding="utf-8").read().splitlines()
db_path = log[0].split("\t", 1)[1]
if not db_path.startswith("/"): db_path = sys.argv[2] + "/" + db_path
db = sqlite3.connect(db_path)
step_to_log = {
    ("validate", "ok"): ("automation_validate", "validated"),
    ("redeem_access_token", "ok"): ("redeem_access_token", "ok"),
    ("open_online_session", "ok"): ("open_online_session", "ok"),
    ("send_invoice", "sent"): ("send_invoice", "sent"),
    ("download_upo", "ok"): ("download_upo", "ok"),
    ("close_session", "ok"): ("close_session", "ok"),
}
current = None
checked = missing = 0
last_invoice_steps = []
for line in log[1:]:
    parts = line.split("\t", 2)
    if len(parts) < 3:
        continue  # the line the kill cut short
    name, status, payload = parts
    try:
        payload = json.loads(payload)
    except ValueError:
        continue
    if (name, status) == ("inbox_upload", "ok"):
        current = payload["invoice_id"]
        row = db.execute("SELECT COUNT(*) FROM ksef_logs WHERE invoice_id=? AND action='upload_xml'", (current,)).fetchone()[0]
        inv = db.execute("SELECT COUNT(*) FROM invoices WHERE id=?", (current,)).fetchone()[0]
        checked += 1
        if row != 1 or inv != 1:
            missing += 1; print("missing registration", current)
        continue
    key = step_to_log.get((name, status))
    if key is None or current is None:
        continue
    checked += 1
    n = db.execute("SELECT COUNT(*) FROM ksef_logs WHERE invoice_id=? AND action=? AND status=?", (current, *key)).fetchone()[0]
    ok = n >= 1
    if (name, status) == ("send_invoice", "sent"):
        ref = db.execute("SELECT ksef_reference FROM invoices WHERE id=?", (current,)).fetchone()
        ok = ok and ref is not None and ref[0] == payload["invoiceReferenceNumber"]
    if (name, status) == ("download_upo", "ok"):
        upo = db.execute("SELECT upo_path FROM invoices WHERE id=?", (current,)).fetchone()
        ok = ok and upo is not None and upo[0] == payload["saved_to"]
    if not ok:
        missing += 1; print("missing", current, name, status)
invoices = db.execute("SELECT COUNT(*) FROM invoices").fetchone()[0]
print(f"database {db_path}: {invoices} invoice rows; last invoice in the event log {current}; "
      f"{checked} committed steps checked, {missing} missing; integrity {db.execute('PRAGMA integrity_check').fetchone()[0]}")
sys.exit(1 if missing else 0)
