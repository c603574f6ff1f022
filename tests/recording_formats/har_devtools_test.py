#!/usr/bin/env python3
"""Our HAR files as the browser's own developer tools import them.

  har_devtools_test.py --agent A --fixtures DIR --work DIR --npm DIR

Every raw fixture is converted to HAR by the agent and handed to the HAR
importer of the DevTools that ships inside Debian's chromium (its Network
panel's "Import HAR file" parses with HARRoot, then builds requests with
Importer.requestsFromHARLog), driven by Playwright. Checked against the
fixtures' own expectations, per request: URL, method, status, request
headers, request body, response body bytes and text (a gzip answer decoded),
sizes, send/wait/receive, and that the requests of one process form one page
load. Nothing may be rejected. Skips, 77, without chromium or npm.
"""
import argparse
import base64
import datetime
import json
import os
import subprocess
import sys

import formats_e2e_test as e2e

SKIP = 77
CHROMIUM = "/usr/bin/chromium"

# Imports each HAR as the Network panel does and reports what DevTools holds.
IMPORT = r"""
const { chromium } = require(process.argv[1]);
const files = process.argv.slice(2).map(f => require('fs').readFileSync(f, 'utf8'));
(async () => {
  const browser = await chromium.launch({ executablePath: '/usr/bin/chromium',
    args: ['--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-background-networking',
           '--disable-component-update', '--disable-sync'] });
  const page = await browser.newPage();
  const errors = [];
  page.on('console', m => { if (m.type() === 'error') errors.push(m.text()); });
  page.on('pageerror', e => errors.push(String(e)));
  await page.goto('devtools://devtools/bundled/devtools_app.html');
  const out = await page.evaluate(async files => {
    const HAR = await import('./models/har/har.js');
    const SDK = await import('./core/sdk/sdk.js');
    const bytesBase64 = text => {
      let s = '';
      for (const b of new TextEncoder().encode(text)) s += String.fromCharCode(b);
      return btoa(s);
    };
    const results = [];
    for (const file of files) {
      let root;
      try {
        root = new HAR.HARFormat.HARRoot(JSON.parse(file));
      } catch (e) {
        results.push({ rejected: String(e) });
        continue;
      }
      const requests = HAR.Importer.Importer.requestsFromHARLog(root.log);
      const read = [];
      for (const r of requests) {
        const data = await r.requestContentData();
        const content = 'error' in data ? { error: data.error } : {
          base64: data.createdFromBase64 ? data.base64 : bytesBase64(data.text),
          text: data.isTextContent ? data.text : null,
        };
        const t = r.timing;
        const load = SDK.PageLoad.PageLoad.forRequest(r);
        read.push({
          url: r.url(), method: r.requestMethod, status: r.statusCode,
          statusText: r.statusText,
          requestHeaders: r.requestHeaders().map(h => ({ name: h.name, value: h.value })),
          formData: await r.requestFormData(), content,
          resourceSize: r.resourceSize, transferSize: r.transferSize,
          connect: t.connectStart >= 0 ? t.connectEnd - t.connectStart : -1,
          send: t.sendEnd - t.sendStart, wait: t.receiveHeadersEnd - t.sendEnd,
          receive: (r.endTime - r.issueTime()) * 1000 - t.receiveHeadersEnd,
          page: load ? { id: load.id, main: requests.indexOf(load.mainRequest),
                         start: load.startTime } : null,
          remoteAddress: r.remoteAddress(),
        });
      }
      results.push({ requests: read });
    }
    return results;
  }, files);
  console.log(JSON.stringify({ version: browser.version(), errors, files: out }));
  await browser.close();
})().catch(e => { console.error(String(e)); process.exit(1); });
"""


def millis(date):
    return round(datetime.datetime.fromisoformat(date.replace("Z", "+00:00")).timestamp() * 1000)


def is_text(data):
    try:
        data.decode("utf-8")
        return True
    except UnicodeDecodeError:
        return False


def check_file(name, har, expect, got):
    check = e2e.check
    if "rejected" in got:
        check(False, f"{name}: DevTools rejects the HAR", got["rejected"])
        return
    # The expectations follow the HAR's order; DevTools orders the entries by
    # their start (a stable sort).
    pairs = sorted(zip(har["log"]["entries"], expect["entries"]),
                   key=lambda pair: millis(pair[0]["startedDateTime"]))
    entries = [entry for entry, _ in pairs]
    requests = got["requests"]
    check(len(requests) == len(har["log"]["entries"]) == len(expect["entries"]),
          f"{name}: every entry imported", [r["url"] for r in requests])
    for (entry, want), r in zip(pairs, requests):
        what = f"{name} {r['url']}"
        check((r["url"], r["method"], r["status"]) ==
              (want["url"], want["method"], want["status"]),
              f"{what}: URL, method, status", r, want)
        check(r["statusText"] == entry["response"]["statusText"], f"{what}: status text", r)
        check(r["requestHeaders"] == entry["request"]["headers"], f"{what}: request headers",
              r["requestHeaders"], entry["request"]["headers"])
        # DevTools keeps a request body as text and has no field for its
        # bytes: a text body reads as itself, a binary one as its base64.
        body = base64.b64decode(want["request"])
        shown = (None if not body else body.decode("utf-8") if is_text(body)
                 else base64.b64encode(body).decode())
        check(r["formData"] == shown, f"{what}: request body", r["formData"], body[:64])
        response = base64.b64decode(want["response"])
        content = r["content"]
        check(base64.b64decode(content.get("base64", "")) == response,
              f"{what}: response body bytes", content, response[:64])
        if content.get("text") is not None:
            check(content["text"].encode("utf-8") == response, f"{what}: response text",
                  content["text"][:200])
        # The size column: decoded size, and the bytes that came over the wire.
        # (-1, not known, counts as nothing.)
        transferred = sum(max(0, entry["response"][k]) for k in ("headersSize", "bodySize"))
        check((r["resourceSize"], r["transferSize"]) == (len(response), transferred),
              f"{what}: resource and transfer sizes", r["resourceSize"], r["transferSize"],
              len(response), transferred)
        # A connect of 0 ms shows as none.
        timings = entry["timings"]
        for phase in ("connect", "send", "wait", "receive"):
            check(abs(max(0, r[phase]) - max(0, timings[phase])) < 0.01,
                  f"{what}: {phase} timing", r[phase], timings)
        check(r["remoteAddress"].startswith(entry.get("serverIPAddress", "") + ":"),
              f"{what}: remote address", r["remoteAddress"], entry.get("serverIPAddress"))
    # A page load per process, led by its first request.
    pages = {p["id"]: p for p in har["log"].get("pages", [])}
    first, loads = {}, {}
    for i, (entry, r) in enumerate(zip(entries, requests)):
        first.setdefault(entry["_pid"], i)
        page = pages.get(entry.get("pageref"), {}).get("startedDateTime")
        check(r["page"] is not None and r["page"]["main"] == first[entry["_pid"]] and
              page is not None and r["page"]["start"] == millis(page),
              f"{name} {r['url']}: page load of process {entry['_pid']}", r["page"], first)
        loads.setdefault(entry["_pid"], set()).add((r["page"] or {}).get("id"))
    ids = [i for group in loads.values() for i in group]
    check(all(len(g) == 1 for g in loads.values()) and len(set(ids)) == len(ids),
          f"{name}: one page load per process", loads)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--agent", required=True)
    parser.add_argument("--fixtures", required=True)
    parser.add_argument("--work", required=True)
    parser.add_argument("--npm", required=True)
    args = parser.parse_args()
    os.makedirs(args.work, exist_ok=True)
    if not os.path.exists(CHROMIUM):
        print("skipped: Debian's chromium is not installed")
        return SKIP
    modules = e2e.npm_modules(args.npm)
    if modules is None:
        print("skipped: npm could not install playwright-core (offline?)")
        return SKIP
    names, hars, paths = [], [], []
    for raw in e2e.fixtures(args.fixtures):
        name = os.path.basename(raw)[:-4]
        path = os.path.join(args.work, name + ".har")
        hars.append(json.loads(e2e.convert(args.agent, raw, "har", path)))
        names.append(name)
        paths.append(path)
    run = subprocess.run(["node", "-e", IMPORT, modules["playwright-core"], *paths],
                         capture_output=True, timeout=180)
    e2e.check(run.returncode == 0, "DevTools imports run", run.stderr)
    out = json.loads(run.stdout or b'{"files": []}')
    print("chromium", out.get("version"))
    e2e.check(out.get("errors") == [], "DevTools logs no error", out.get("errors"))
    e2e.check(len(out["files"]) == len(names), "every file imported", out["files"])
    for name, har, got in zip(names, hars, out["files"]):
        expect = json.load(open(os.path.join(args.fixtures, name + ".expect.json")))
        check_file(name, har, expect, got)

    # What the recording holds beyond HAR 1.2, pinned where DevTools reads it.
    requests = {r["url"]: r for f in out["files"] for r in f.get("requests", [])}
    closed = requests.get("http://c.test:8090/closed", {})
    e2e.check(closed.get("wait", 0) >= 300, "the server's 300 ms wait shows as waiting", closed)
    upload = requests.get("http://bodies.test/upload", {})
    e2e.check(upload.get("requestHeaders") == [
        {"name": "Host", "value": "bodies.test"}, {"name": "Content-Type", "value": "text/plain"},
        {"name": "Content-Length", "value": "512"}], "the upload's headers as sent", upload)
    e2e.check((upload.get("content") or {}).get("text") == "hello hello hello\n",
              "the gzip answer reads as its text", upload)
    return 0


if __name__ == "__main__":
    result = main()
    for f in e2e.failures:
        print("FAIL:", f)
    sys.exit(1 if e2e.failures else result)
