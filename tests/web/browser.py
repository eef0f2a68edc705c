#!/usr/bin/env python3
"""The map page in headless Chromium (Debian chromium, chromium-driver,
python3-selenium), against the real binary on the sample data.

    browser.py SCENARIO [SCREENSHOT_DIR]

Scenarios: search, box, error, what_is_here, nearest, route. Each starts the
service and the browser, plays the scenario, keeps a screenshot and checks
that the page asked no other host for anything. The geography scenarios exit
77 (a skip) with "geography calls not served" while server reflection does
not list the geography service.
"""

import json
import os
import sys
import time
import urllib.parse

from selenium import webdriver
from selenium.webdriver.common.action_chains import ActionChains
from selenium.webdriver.common.by import By
from selenium.webdriver.support.ui import WebDriverWait

import webport
from hostile import fail, log

GEO = {"what_is_here", "nearest", "route"}


def browser():
    options = webdriver.ChromeOptions()
    options.binary_location = "/usr/bin/chromium"
    for arg in ("--headless=new", "--no-sandbox", "--disable-gpu",
                "--disable-dev-shm-usage", "--window-size=1200,800",
                "--no-first-run", "--disable-background-networking",
                "--disable-component-update", "--disable-sync",
                "--disable-default-apps", "--disable-extensions"):
        options.add_argument(arg)
    options.set_capability("goog:loggingPrefs", {"performance": "ALL", "browser": "ALL"})
    service = webdriver.ChromeService(executable_path="/usr/bin/chromedriver") \
        if hasattr(webdriver, "ChromeService") else \
        webdriver.chrome.service.Service(executable_path="/usr/bin/chromedriver")
    return webdriver.Chrome(options=options, service=service)


class Page:
    def __init__(self, driver, service):
        self.driver = driver
        self.service = service
        self.requests = []  # every URL the page asked for

    def wait(self, condition, what, seconds=30):
        try:
            return WebDriverWait(self.driver, seconds, poll_frequency=0.05).until(
                lambda d: condition())
        except Exception:
            self.screenshot("failed")
            fail("timed out waiting for " + what)

    def data(self, name):
        return self.driver.execute_script("return document.body.dataset[arguments[0]];", name)

    def collect_requests(self):
        for entry in self.driver.get_log("performance"):
            message = json.loads(entry["message"])["message"]
            if message.get("method") == "Network.requestWillBeSent":
                self.requests.append(message["params"]["request"]["url"])

    def check_no_other_host(self):
        self.collect_requests()
        own = "127.0.0.1:%d" % self.service.http_port
        others = [u for u in self.requests
                  if not u.startswith(("data:", "blob:"))
                  and urllib.parse.urlsplit(u).netloc != own]
        if others:
            fail("the page asked other hosts: %r" % others)
        if not self.requests:
            fail("no request seen in the performance log")
        log("%d requests, all to %s" % (len(self.requests), own))

    def check_console(self):
        errors = [e for e in self.driver.get_log("browser") if e["level"] == "SEVERE"
                  and "Content Security Policy" in e["message"]]
        if errors:
            fail("policy violations: %r" % errors)

    def screenshot(self, name):
        self.driver.save_screenshot(os.path.join(SHOTS, name + ".png"))

    def type(self, text):
        box = self.driver.find_element(By.ID, "query")
        box.clear()
        box.send_keys(text)

    def click_map(self, dx=0, dy=0):
        m = self.driver.find_element(By.ID, "map")
        ActionChains(self.driver).move_to_element_with_offset(m, dx, dy).click().perform()


def scenario_search(page):
    page.type("bahnhofstr")  # completed as typed
    page.wait(lambda: page.data("searched") == "bahnhofstr"
              and page.driver.find_elements(By.CSS_SELECTOR, "#results li"), "results")
    first = page.driver.find_elements(By.CSS_SELECTOR, "#results li")[0].text
    status, answer = page.service.json("GET", webport.SEARCH + "?" + urllib.parse.urlencode({
        "query": "bahnhofstr", "limit": 10, "completeLastToken": "true", "maxTypos": 1,
        "foldAccents": "true"}))
    if status != 200 or answer["hits"][0]["text"] != first:
        fail("first listed %r, the service answers %r" % (first, answer))
    if "Bahnhofstrasse" not in first:
        fail("first hit %r" % first)
    markers = page.driver.find_elements(By.CSS_SELECTOR, ".leaflet-marker-icon")
    titles = [m.get_attribute("title") for m in markers]
    if first not in titles:
        fail("no marker for %r among %r" % (first, titles))
    log("search: first %r, %d markers" % (first, len(titles)))


def scenario_box(page):
    # A user's drag moves the map; the page then asks for the chargers in view.
    page.wait(lambda: page.data("boxCount") is not None, "first box")
    page.driver.execute_script("varnuMap.setView([47.377, 8.541], 12);")
    before = page.driver.execute_script("return varnuMap.getCenter().lng;")
    m = page.driver.find_element(By.ID, "map")
    ActionChains(page.driver).move_to_element(m).click_and_hold() \
        .move_by_offset(-80, 0).move_by_offset(-80, 30).release().perform()
    page.wait(lambda: page.driver.execute_script("return varnuMap.getCenter().lng;") != before,
              "the map to move")
    bounds = None
    for _ in range(200):
        b = page.driver.execute_script(
            "const b = varnuMap.getBounds(); return [b.getWest(), b.getSouth(), b.getEast(), b.getNorth()];")
        status, answer = page.service.json("POST", webport.BOX, {
            "minLongitude": b[0], "minLatitude": b[1], "maxLongitude": b[2],
            "maxLatitude": b[3], "maxResults": 500})
        if status != 200:
            fail("box call: %r" % answer)
        names = sorted(s.get("name", "") for s in answer.get("stations", []))
        shown = sorted(e.get_attribute("title") for e in
                       page.driver.find_elements(By.CSS_SELECTOR, ".charger-dot"))
        if shown == names and page.data("boxCount") == str(len(names)):
            bounds = b
            break
        time.sleep(0.05)
    if bounds is None:
        fail("markers %d, the box call answers %d" % (len(shown), len(names)))
    if not names:
        fail("no charger in view: the fixture should have some near Zurich")
    log("box: %d chargers in view, '%s'" % (
        len(names), page.driver.find_element(By.ID, "box-count").text))


def scenario_error(page):
    page.type("x")  # one character: the service refuses it
    page.wait(lambda: page.driver.find_element(By.ID, "error").is_displayed(), "the error")
    text = page.driver.find_element(By.ID, "error").text
    status, answer = page.service.json("GET", webport.SEARCH + "?query=x")
    if status != 400 or answer["message"] != text:
        fail("page shows %r, the service says %r (%d)" % (text, answer, status))
    log("error: %r" % text)


def scenario_what_is_here(page):
    page.driver.execute_script("varnuMap.setView([47.3698533, 8.520751], 17);")
    page.click_map()
    page.wait(lambda: page.data("here") not in (None, "0"), "what is here")
    text = page.driver.find_elements(By.CSS_SELECTOR, "#here li")[0].text
    if "Bahnhofstrasse" not in text:
        fail("what is here: %r" % text)


def scenario_nearest(page):
    page.driver.execute_script("varnuMap.setView([47.377, 8.541], 12);")
    page.driver.find_element(By.CSS_SELECTOR, "#click-mode option[value=nearest]").click()
    page.click_map()
    page.wait(lambda: page.data("nearest") not in (None, "0"), "nearest chargers")
    unfiltered = [li.text for li in page.driver.find_elements(By.CSS_SELECTOR, "#nearest li")]
    power = page.driver.find_element(By.ID, "min-power")
    power.clear()
    power.send_keys("150\n")
    page.wait(lambda: [li.text for li in page.driver.find_elements(By.CSS_SELECTOR, "#nearest li")]
              not in ([], unfiltered), "the filtered list")
    for li in page.driver.find_elements(By.CSS_SELECTOR, "#nearest li"):
        kw = float(li.text.split(" · ")[1].split()[0])
        if kw < 150:
            fail("%r below the minimum power" % li.text)


def scenario_route(page):
    page.driver.execute_script("varnuMap.setView([47.377, 8.541], 11);")
    page.driver.find_element(By.CSS_SELECTOR, "#click-mode option[value=route]").click()
    for dx, dy in ((-200, 100), (0, 0), (200, -100)):
        page.click_map(dx, dy)
    page.driver.find_element(By.ID, "route-search").click()
    page.wait(lambda: page.data("along") not in (None, "0"), "chargers along the route")


SCENARIOS = {
    "search": scenario_search, "box": scenario_box, "error": scenario_error,
    "what_is_here": scenario_what_is_here, "nearest": scenario_nearest, "route": scenario_route,
}


def main():
    global SHOTS
    name = sys.argv[1]
    SHOTS = sys.argv[2] if len(sys.argv) > 2 else os.getcwd()
    os.makedirs(SHOTS, exist_ok=True)
    fixture = webport.fixture()
    with webport.WebService(fixture) as service:
        if name in GEO and not webport.serves_geography(service):
            print("SKIP: geography calls not served")
            sys.exit(webport.SKIP)
        driver = browser()
        try:
            page = Page(driver, service)
            driver.get(service.url("/"))
            page.wait(lambda: page.data("ready") == "true", "the page")
            SCENARIOS[name](page)
            page.screenshot(name)
            page.check_console()
            page.check_no_other_host()
        finally:
            driver.quit()
    log("PASS %s" % name)


if __name__ == "__main__":
    main()
