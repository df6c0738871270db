"""The web page in a real browser: headless Chromium drops or chooses the sample photograph and
the cut-out appears beside it, ready to download."""

import base64
import os
import shutil

import pytest

from conftest import SAMPLE
from service import Service

CHROMIUM, DRIVER = shutil.which("chromium"), shutil.which("chromedriver")
REBOUND = "rebound.example"
pytestmark = pytest.mark.skipif(
    not (CHROMIUM and DRIVER), reason="needs Debian's chromium and chromium-driver (apt-get install chromium chromium-driver)"
)


@pytest.fixture(scope="module")
def browser():
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service as DriverService

    options = webdriver.ChromeOptions()
    options.binary_location = CHROMIUM
    # REBOUND stands for a name that an attacker's DNS has pointed at 127.0.0.1 (rebinding).
    for argument in ("--headless=new", "--no-sandbox", "--disable-dev-shm-usage", "--window-size=1200,900",
                     f"--host-resolver-rules=MAP {REBOUND} 127.0.0.1"):
        options.add_argument(argument)
    options.set_capability("goog:loggingPrefs", {"browser": "ALL"})  # the console, where a refusal by the policy shows
    driver = webdriver.Chrome(service=DriverService(DRIVER), options=options)
    yield driver
    driver.quit()


@pytest.fixture(autouse=True)
def within_the_policy(browser):
    """Whatever a test does on the page, its Content-Security-Policy refuses nothing of it."""
    browser.get_log("browser")  # what came before
    yield
    refused = [entry["message"] for entry in browser.get_log("browser") if "Content Security Policy" in entry["message"]]
    assert not refused, refused


@pytest.fixture(scope="module")
def service(tmp_path_factory):
    server = Service(tmp_path_factory.mktemp("page") / "log", "--workers", "1")
    yield server
    assert server.stop() == 0, server.log()


DROP = """
const [name, data, type] = arguments;
const bytes = Uint8Array.from(atob(data), (c) => c.charCodeAt(0));
const transfer = new DataTransfer();
transfer.items.add(new File([bytes], name, { type }));
const zone = document.getElementById("drop");
zone.dispatchEvent(new DragEvent("dragover", { dataTransfer: transfer, bubbles: true, cancelable: true }));
zone.dispatchEvent(new DragEvent("drop", { dataTransfer: transfer, bubbles: true, cancelable: true }));
"""


def give_photo(driver, how, path=SAMPLE, type="image/png"):
    from selenium.webdriver.common.by import By

    if how == "choose":
        driver.find_element(By.ID, "file").send_keys(os.path.abspath(path))
    else:
        with open(path, "rb") as file:
            driver.execute_script(DROP, os.path.basename(path), base64.b64encode(file.read()).decode(), type)


def open_page(driver, url):
    """The page, once it has made its controls from the service's options."""
    from selenium.webdriver.support.ui import WebDriverWait

    driver.get(url + "/")
    WebDriverWait(driver, 60).until(lambda d: d.execute_script(
        "return document.getElementById('options').dataset.ready === 'true'"))


def wait_for_result(driver, timeout=120):
    from selenium.webdriver.support.ui import WebDriverWait

    def shown(d):
        status = d.find_element("id", "status")
        if "error" in (status.get_attribute("class") or ""):
            raise AssertionError(f"the page shows an error: {status.text}")
        return "Done" in status.text and d.execute_script(
            "const a = document.getElementById('after'); return a.complete && a.naturalWidth > 0")

    WebDriverWait(driver, timeout).until(shown)
    return driver.execute_script(
        "const a = document.getElementById('after'); return [a.naturalWidth, a.naturalHeight]")


@pytest.mark.parametrize("how, size, background, align, shape", [
    ("choose", "", "white", "auto", [512, 512]),
    ("drop", "300x400", "transparent", "top", [300, 400]),
], ids=["choose", "drop"])
def test_the_cutout_appears_beside_the_photograph(browser, service, how, size, background, align, shape):
    from selenium.webdriver.common.by import By
    from selenium.webdriver.support.ui import Select

    open_page(browser, service.url)
    browser.find_element(By.NAME, "size").send_keys(size)
    Select(browser.find_element(By.ID, "background")).select_by_value(background)
    aligns = Select(browser.find_element(By.NAME, "align"))
    assert [o.get_attribute("value") for o in aligns.options] == ["auto", "center", "bottom", "top"]
    aligns.select_by_value(align)
    give_photo(browser, how)
    assert wait_for_result(browser) == shape
    assert browser.execute_script("return document.getElementById('before').naturalWidth") == 512
    download = browser.find_element(By.ID, "download")
    assert download.is_displayed()
    assert download.get_attribute("download") == "astronaut-cutout.png"
    assert download.get_attribute("href").startswith("blob:")
    assert "Done" in browser.find_element(By.ID, "status").text
    if os.environ.get("PORTRAIT_MAIN_SCREENSHOT") and how == "drop":
        browser.save_screenshot(os.environ["PORTRAIT_MAIN_SCREENSHOT"])


def test_a_401_asks_for_the_token_and_enter_sends_the_photograph_again(browser, tmp_path):
    from selenium.webdriver.common.by import By
    from selenium.webdriver.common.keys import Keys
    from selenium.webdriver.support.ui import WebDriverWait

    server = Service(tmp_path / "log", "--workers", "1", "--token", "page-token")
    try:
        open_page(browser, server.url)
        browser.execute_script("sessionStorage.clear()")
        assert not browser.find_element(By.ID, "token").is_displayed()
        give_photo(browser, "drop")
        status = browser.find_element(By.ID, "status")
        WebDriverWait(browser, 60).until(lambda d: "token" in status.text)
        assert "error" in status.get_attribute("class")
        token = browser.find_element(By.ID, "token")
        assert token.is_displayed()
        token.send_keys("page-token", Keys.ENTER)  # nothing else: the photograph is sent again
        assert wait_for_result(browser) == [512, 512]
        assert server.health()["done"] == 1
    finally:
        assert server.stop() == 0, server.log()


def test_choosing_the_same_file_again_sends_it_again(browser, service):
    open_page(browser, service.url)
    done = service.health()["done"]
    for turn in range(2):
        give_photo(browser, "choose")
        assert wait_for_result(browser) == [512, 512]
        browser.execute_script("document.getElementById('status').textContent = ''")
    assert service.health()["done"] == done + 2


def test_a_cut_outs_notices_are_shown_with_it(browser, service):
    from selenium.webdriver.common.by import By
    from selenium.webdriver.support.ui import Select

    catch = os.path.join(os.path.dirname(SAMPLE), "catch.png")
    open_page(browser, service.url)
    people = Select(browser.find_element(By.NAME, "people"))
    assert [o.get_attribute("value") for o in people.options] == ["all", "largest"]
    give_photo(browser, "drop", catch)
    wait_for_result(browser)
    # The matting model alone (this suite runs without the people extra) keeps one man's legs.
    assert "Note: only a small part of someone found, cut off by the edge" in browser.find_element(By.ID, "status").text


def test_a_transparent_background_for_a_jpeg_photograph_comes_back_as_png(browser, service, tmp_path):
    import cv2
    from selenium.webdriver.common.by import By
    from selenium.webdriver.support.ui import Select

    jpeg = tmp_path / "astronaut.jpg"
    cv2.imwrite(str(jpeg), cv2.imread(SAMPLE))
    open_page(browser, service.url)
    Select(browser.find_element(By.ID, "background")).select_by_value("transparent")
    give_photo(browser, "drop", jpeg, "image/jpeg")
    assert wait_for_result(browser) == [512, 512]
    assert browser.find_element(By.ID, "download").get_attribute("download") == "astronaut-cutout.png"
    # The picture has an alpha channel: a corner, background, is fully transparent.
    alpha = browser.execute_script("""
        const a = document.getElementById('after');
        const c = document.createElement('canvas');
        c.width = a.naturalWidth; c.height = a.naturalHeight;
        const g = c.getContext('2d');
        g.drawImage(a, 0, 0);
        return g.getImageData(0, 0, 1, 1).data[3];""")
    assert alpha == 0


def test_an_id_photo_with_its_guides_and_sheet(browser, service, tmp_path):
    """The ID-photo mode: the standard from the service's list, the photo with its guides, and
    both downloads; then a photograph without a face: its refusal, and nothing of the previous
    photo still offered."""
    import cv2
    from selenium.webdriver.common.by import By
    from selenium.webdriver.support.ui import Select, WebDriverWait

    import idphoto_cases

    open_page(browser, service.url)
    standards = Select(browser.find_element(By.NAME, "id_photo"))
    assert {"eu", "us", "uk"} <= {o.get_attribute("value") for o in standards.options}
    standards.select_by_value("us")
    browser.find_element(By.NAME, "sheet").send_keys("4x6in")
    give_photo(browser, "choose")
    assert wait_for_result(browser) == [600, 600]
    assert "US passport" in browser.find_element(By.ID, "status").text
    assert browser.find_element(By.ID, "guides").is_displayed()
    # The checks the sample fails for the US (its bowed head, its 43 px between the eyes), shown
    # beside it with the value and the limit; its smile is the US's to take.
    failing = {item.get_attribute("data-check"): item.text
               for item in browser.find_elements(By.CSS_SELECTOR, "#failing li")}
    assert {"pitch", "resolution"} <= set(failing) and "teeth" not in failing
    assert failing["resolution"] == "resolution: 42.8 px (at least 90 px)"
    assert browser.find_element(By.ID, "download").get_attribute("download") == "astronaut-id.jpg"
    sheet = browser.find_element(By.ID, "sheet")
    assert sheet.is_displayed() and sheet.get_attribute("download") == "astronaut-id-sheet.jpg"
    if os.environ.get("PORTRAIT_MAIN_SCREENSHOT_ID"):
        browser.save_screenshot(os.environ["PORTRAIT_MAIN_SCREENSHOT_ID"])

    _, make, _ = idphoto_cases.REFUSED["no-face"]
    faceless = tmp_path / "suit.png"
    cv2.imwrite(str(faceless), make(idphoto_cases.sample()))
    give_photo(browser, "choose", faceless)
    status = browser.find_element(By.ID, "status")
    WebDriverWait(browser, 120).until(lambda d: "error" in (status.get_attribute("class") or ""))
    assert "no face" in status.text
    for shown in ("download", "sheet", "guides", "failing"):
        assert not browser.find_element(By.ID, shown).is_displayed(), shown


FETCHES = """
const [url, done] = [arguments[0], arguments[arguments.length - 1]];
fetch(url).then(() => done(true), () => done(false));
"""


def test_results_no_longer_shown_are_freed(browser, service):
    """ID photos with their sheets, one after another: the page keeps the latest results'
    URLs and frees the older ones, as it does for cut-outs."""
    from selenium.webdriver.common.by import By
    from selenium.webdriver.support.ui import Select, WebDriverWait

    open_page(browser, service.url)
    Select(browser.find_element(By.NAME, "id_photo")).select_by_value("eu")
    browser.find_element(By.NAME, "sheet").send_keys("4x6in")
    shown = []
    for _ in range(3):
        give_photo(browser, "drop")
        WebDriverWait(browser, 120).until(
            lambda d: (d.find_element(By.ID, "after").get_attribute("src") or "") not in ["", *shown])
        wait_for_result(browser)
        shown.append(browser.find_element(By.ID, "after").get_attribute("src"))
    assert not browser.execute_async_script(FETCHES, shown[0])
    assert browser.execute_async_script(FETCHES, shown[-1])
    assert browser.execute_async_script(FETCHES, browser.find_element(By.ID, "sheet").get_attribute("href"))


def test_the_api_page_lists_the_endpoints_from_the_services_description(browser, service):
    from selenium.webdriver.common.by import By
    from selenium.webdriver.support.ui import WebDriverWait

    open_page(browser, service.url)
    browser.find_element(By.LINK_TEXT, "API").click()
    WebDriverWait(browser, 60).until(lambda d: d.execute_script(
        "return document.getElementById('api').dataset.ready === 'true'"))
    assert browser.current_url == service.url + "/docs"
    text = browser.find_element(By.ID, "api").text
    assert "POST /v1/remove" in text and "POST /v1/id-photo" in text and "GET /v1/options" in text
    assert "refine_edges" in text  # the options, from the request model


def test_a_name_rebound_to_the_service_gets_no_page(browser, service):
    from selenium.webdriver.common.by import By

    browser.get(f"http://{REBOUND}:{service.port}/")
    assert "host_not_allowed" in browser.find_element(By.TAG_NAME, "body").text
    assert browser.execute_script("return document.getElementById('options')") is None


@pytest.fixture
def phone(browser):
    """The browser at a phone's width (360 CSS pixels), put back afterwards."""
    size = browser.get_window_size()
    browser.set_window_size(360, 800)
    assert browser.execute_script("return window.innerWidth") == 360
    yield browser
    browser.set_window_size(size["width"], size["height"])


# Each visible control's hint (its placeholder) against the room its field has, and each
# label's right edge against the screen's: what a phone would cut off.
CUT_OFF = """
const cut = [];
const canvas = document.createElement("canvas").getContext("2d");
for (const field of document.querySelectorAll("#options input[placeholder]")) {
  if (!field.offsetParent) continue;
  const style = getComputedStyle(field);
  canvas.font = style.font;
  const room = field.clientWidth - parseFloat(style.paddingLeft) - parseFloat(style.paddingRight);
  if (canvas.measureText(field.placeholder).width > room) cut.push(field.name + ": " + field.placeholder);
}
for (const label of document.querySelectorAll("#options label")) {
  if (label.offsetParent && label.getBoundingClientRect().right > window.innerWidth) cut.push(label.textContent);
}
if (document.documentElement.scrollWidth > window.innerWidth) cut.push("the page is wider than the screen");
return cut;
"""

ID_PHOTO_ONLY = ["dpi", "max_kb", "sheet", "sheet_margin", "sheet_format"]
CUT_OUT_ONLY = ["size", "align", "mask", "exact"]  # refine_edges is for both: an ID photo's edges are refined


def shown(driver, names):
    from selenium.webdriver.common.by import By

    return {name: driver.find_element(By.NAME, name).is_displayed() for name in names}


def test_the_form_shows_what_applies_in_plain_words_whole_on_a_phone(phone, service, tmp_path):
    from selenium.webdriver.common.by import By
    from selenium.webdriver.support.ui import Select

    open_page(phone, service.url)
    labels = phone.find_element(By.ID, "options").text
    assert "exact (byte for byte as the C++ class)" in labels and "own result" not in labels
    standards = Select(phone.find_element(By.NAME, "id_photo"))
    assert standards.first_selected_option.text == "none: a cut-out"
    assert phone.execute_script(CUT_OFF) == []
    assert shown(phone, ID_PHOTO_ONLY) == dict.fromkeys(ID_PHOTO_ONLY, False)
    assert shown(phone, CUT_OUT_ONLY) == dict.fromkeys(CUT_OUT_ONLY, True)
    phone.find_element(By.NAME, "size").send_keys("300x400")  # a cut-out's, typed before choosing an ID photo

    standards.select_by_value("eu")
    assert shown(phone, ID_PHOTO_ONLY) == dict.fromkeys(ID_PHOTO_ONLY, True)
    assert shown(phone, CUT_OUT_ONLY) == dict.fromkeys(CUT_OUT_ONLY, False)
    assert phone.execute_script(CUT_OFF) == []
    if os.environ.get("PORTRAIT_MAIN_SCREENSHOT_PHONE"):
        phone.save_screenshot(os.environ["PORTRAIT_MAIN_SCREENSHOT_PHONE"])
    # The size the form hides is not sent: the ID photo is made, at its standard's size.
    give_photo(phone, "choose")
    assert wait_for_result(phone) == [413, 531]

    standards.select_by_value("")
    assert shown(phone, ID_PHOTO_ONLY) == dict.fromkeys(ID_PHOTO_ONLY, False)
    assert wait_for_result(phone) == [300, 400]  # a cut-out again, with the size it kept
