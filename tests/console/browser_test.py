"""The web console in a real browser: headless Chromium driven through chromedriver (WebDriver).

    python3 tests/console/browser_test.py --url URL_WITH_TOKEN [--screenshots DIR]

The console (`zorv_embedder ui`) must be serving URL in front of a service whose namespace "docs"
holds the documents "plain" ("The lighthouse keeper feeds a cat.") and "hostile" (a text full of
markup). Checks, in order: without the token and with a foreign Host the console answers 403;
the page loads with the token; a search shows its hits; a hit opens as a document; the hostile
text is shown as text, creating no element and running no script. With --screenshots, saves the
main views as PNG files there. Exits 77 (skipped) when Chromium or chromedriver is missing.
"""
import argparse
import base64
import http.client
import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import urllib.parse
import urllib.request

HOSTILE = '<img src=x onerror="window.__pwned=1"><script>window.__pwned=2</script> lighthouse'
WAIT = 20.0


def skip(why):
    print(f"SKIP: {why}; scripts/setup.sh installs chromium and chromium-driver")
    sys.exit(77)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def raw_get(url, host=None, cookie=None):
    """Status, headers of a GET that follows no redirect, with the Host and Cookie given."""
    parts = urllib.parse.urlsplit(url)
    conn = http.client.HTTPConnection(parts.hostname, parts.port, timeout=WAIT)
    target = parts.path + ("?" + parts.query if parts.query else "")
    conn.putrequest("GET", target, skip_host=True)
    conn.putheader("Host", host or parts.netloc)
    if cookie:
        conn.putheader("Cookie", cookie)
    conn.endheaders()
    resp = conn.getresponse()
    resp.read()
    conn.close()
    return resp.status, dict((k.lower(), v) for k, v in resp.getheaders())


class Driver:
    """The few WebDriver commands this test needs."""

    def __init__(self, port):
        self.base = f"http://127.0.0.1:{port}"
        self.session = None

    def call(self, method, path, body=None):
        data = None if body is None else json.dumps(body).encode()
        req = urllib.request.Request(self.base + path, data=data, method=method,
                                     headers={"Content-Type": "application/json"})
        try:
            with urllib.request.urlopen(req, timeout=60) as resp:
                return json.loads(resp.read() or b"null")["value"]
        except urllib.error.HTTPError as e:
            raise AssertionError(f"WebDriver {method} {path}: {e.read().decode()[:500]}") from None

    def start(self, chromium, profile):
        args = ["--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
                "--window-size=1280,800", f"--user-data-dir={profile}"]
        caps = {"capabilities": {"alwaysMatch": {
            "browserName": "chrome", "goog:chromeOptions": {"binary": chromium, "args": args}}}}
        self.session = self.call("POST", "/session", caps)["sessionId"]

    def s(self, path):
        return f"/session/{self.session}{path}"

    def go(self, url):
        self.call("POST", self.s("/url"), {"url": url})

    def js(self, script, *args):
        return self.call("POST", self.s("/execute/sync"), {"script": script, "args": list(args)})

    def find(self, css):
        return self.call("POST", self.s("/element"), {"using": "css selector", "value": css})

    def click(self, css):
        element = self.find(css)
        self.call("POST", self.s(f"/element/{list(element.values())[0]}/click"), {})

    def type(self, css, text):
        element = list(self.find(css).values())[0]
        self.call("POST", self.s(f"/element/{element}/clear"), {})
        self.call("POST", self.s(f"/element/{element}/value"), {"text": text})

    def wait(self, script, what, *args):
        deadline = time.monotonic() + WAIT
        while time.monotonic() < deadline:
            value = self.js(script, *args)
            if value:
                return value
            time.sleep(0.1)
        raise AssertionError(f"timed out waiting for {what}; page: " +
                             str(self.js("return document.body.innerText"))[:2000])

    def screenshot(self, path):
        png = self.call("GET", self.s("/screenshot"))
        with open(path, "wb") as f:
            f.write(base64.b64decode(png))

    def quit(self):
        if self.session:
            try:
                self.call("DELETE", self.s(""))
            except Exception:  # the browser may be gone already
                pass


def select(driver, css, value):
    driver.js("const s = document.querySelector(arguments[0]); s.value = arguments[1];"
              "s.dispatchEvent(new Event('change', {bubbles: true}));", css, value)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--url", required=True)
    parser.add_argument("--screenshots")
    args = parser.parse_args()

    chromium = shutil.which("chromium") or shutil.which("chromium-browser")
    chromedriver = shutil.which("chromedriver") or (
        "/usr/bin/chromedriver" if os.path.exists("/usr/bin/chromedriver") else None)
    if not chromium or not chromedriver:
        skip("Chromium or chromedriver is not installed")

    base = args.url.split("?")[0]
    parts = urllib.parse.urlsplit(args.url)
    token = urllib.parse.parse_qs(parts.query)["token"][0]

    # Access rules, over plain HTTP.
    assert raw_get(base)[0] == 403, "no token"
    assert raw_get(base + "?token=wrong")[0] == 403, "a wrong token"
    assert raw_get(args.url, host=f"evil.example:{parts.port}")[0] == 403, "a foreign Host"
    assert raw_get(base, host=f"evil.example:{parts.port}",
                   cookie=f"zorv_console={token}")[0] == 403, "a foreign Host with the cookie"
    status, headers = raw_get(args.url)
    assert status == 303 and "HttpOnly" in headers.get("set-cookie", ""), (status, headers)
    status, headers = raw_get(base, cookie=f"zorv_console={token}")
    assert status == 200, status
    assert "script-src 'self'" in headers.get("content-security-policy", ""), headers
    assert "access-control-allow-origin" not in headers, headers
    print("console: access rules hold")

    port = free_port()
    log = tempfile.NamedTemporaryFile(prefix="chromedriver", suffix=".log", delete=False)
    proc = subprocess.Popen([chromedriver, f"--port={port}"], stdout=log, stderr=log)
    driver = Driver(port)
    profile = tempfile.mkdtemp(prefix="zorv-console-chromium")
    shots = args.screenshots
    try:
        deadline = time.monotonic() + WAIT
        while True:
            try:
                if driver.call("GET", "/status").get("ready"):
                    break
            except Exception:
                pass
            if time.monotonic() > deadline:
                skip("chromedriver did not start")
            time.sleep(0.1)
        try:
            driver.start(chromium, profile)
        except AssertionError as e:
            skip(f"Chromium could not start here ({str(e)[:300]})")

        driver.go(args.url)
        driver.wait("return document.querySelectorAll('#ns-table tr').length > 1 &&"
                    " document.querySelector('#ns-table').innerText.includes('docs')",
                    "the namespace table")
        if shots:
            driver.screenshot(os.path.join(shots, "console-namespaces.png"))

        driver.click("#nav-search")
        driver.wait("return document.querySelector('#search-namespace').options.length > 0",
                    "the namespaces in the search form")
        select(driver, "#search-namespace", "docs")
        driver.type("#search-query", "lighthouse keeper")
        driver.click("#search-submit")
        driver.wait("return document.querySelectorAll('#search-hits .hit').length >= 2",
                    "the search hits")
        status_line = driver.js("return document.querySelector('#search-status').textContent")
        assert "ms" in status_line, status_line
        texts = driver.js("return [...document.querySelectorAll('#search-hits .hit-text')]"
                          ".map(e => e.textContent)")
        assert "The lighthouse keeper feeds a cat." in texts, texts
        # The hostile text is there, as text: no element of it exists and none of it ran.
        assert HOSTILE in texts, texts
        inert = driver.js("return document.querySelectorAll('#search-hits img, #search-hits script,"
                          " #search-hits [onerror]').length === 0 && window.__pwned === undefined")
        assert inert, "the hostile text became markup"
        if shots:
            driver.screenshot(os.path.join(shots, "console-search.png"))
        print("console: search shows its hits, the hostile text inert")

        # The hostile hit opens as a document, still as text.
        driver.js("const hits = [...document.querySelectorAll('#search-hits .hit')];"
                  "hits.find(h => h.querySelector('.hit-id').textContent === 'hostile').click();")
        driver.wait("const v = document.querySelector('#doc-view'); return v && !v.closest('[hidden]')"
                    " && document.querySelector('#doc-id').textContent === 'hostile'",
                    "the document view")
        shown = driver.js("return document.querySelector('#doc-text').textContent")
        assert shown == HOSTILE, shown
        inert = driver.js("return document.querySelectorAll('#doc-view img, #doc-view script').length"
                          " === 0 && window.__pwned === undefined")
        assert inert, "the hostile text became markup in the document view"
        if shots:
            driver.screenshot(os.path.join(shots, "console-document.png"))
        print("console: a hit opens as a document")

        driver.click("#nav-health")
        driver.wait("return document.querySelector('#health-view').innerText.length > 20",
                    "the health view")
        if shots:
            driver.click("#nav-log")
            time.sleep(2.5)  # one poll of the log
            driver.screenshot(os.path.join(shots, "console-log.png"))
        print("console: all checks passed")
    finally:
        driver.quit()
        proc.terminate()
        try:
            proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            proc.kill()
        shutil.rmtree(profile, ignore_errors=True)


if __name__ == "__main__":
    main()
