#!/usr/bin/env python3
"""The map page in headless Chromium: the time to its first render (first
contentful paint), to the DOM being loaded, and to the page being ready
(Leaflet, which runs after the first render, and the map set up),
and the time from a keystroke to the first search answer shown, medians of
RUNS fresh loads.

    bench/web_page.py URL [RUNS]
"""

import statistics
import sys

from selenium import webdriver
from selenium.webdriver.common.by import By
from selenium.webdriver.support.ui import WebDriverWait


def main():
    url = sys.argv[1]
    runs = int(sys.argv[2]) if len(sys.argv) > 2 else 10
    options = webdriver.ChromeOptions()
    options.binary_location = "/usr/bin/chromium"
    for arg in ("--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
                "--window-size=1200,800", "--disable-background-networking"):
        options.add_argument(arg)
    service = webdriver.chrome.service.Service(executable_path="/usr/bin/chromedriver")
    driver = webdriver.Chrome(options=options, service=service)
    paint, loaded, ready, answer = [], [], [], []
    try:
        for i in range(runs):
            driver.get("about:blank")
            driver.delete_all_cookies()
            driver.execute_cdp_cmd("Network.clearBrowserCache", {})
            driver.get(url)
            WebDriverWait(driver, 30, 0.01).until(
                lambda d: d.execute_script("return document.body.dataset.ready") == "true")
            paint.append(driver.execute_script(
                "const e = performance.getEntriesByName('first-contentful-paint')[0];"
                "return e ? e.startTime : null;"))
            loaded.append(driver.execute_script(
                "return performance.getEntriesByType('navigation')[0].domContentLoadedEventEnd;"))
            ready.append(float(driver.execute_script("return document.body.dataset.readyMs")))
            box = driver.find_element(By.ID, "query")
            box.send_keys("bahnhofstr")
            WebDriverWait(driver, 30, 0.01).until(
                lambda d: d.execute_script("return document.body.dataset.searched") == "bahnhofstr")
            answer.append(float(driver.execute_script("return document.body.dataset.searchMs")))
    finally:
        driver.quit()
    paint = [p for p in paint if p is not None]
    print(f"  first contentful paint  {statistics.median(paint):6.1f} ms (max {max(paint):.1f})")
    print(f"  DOM loaded              {statistics.median(loaded):6.1f} ms (max {max(loaded):.1f})")
    print(f"  page ready (map set up) {statistics.median(ready):6.1f} ms (max {max(ready):.1f})")
    print(f"  keystroke to first search answer shown {statistics.median(answer):6.1f} ms "
          f"(max {max(answer):.1f}; from the last keystroke)")


if __name__ == "__main__":
    main()
