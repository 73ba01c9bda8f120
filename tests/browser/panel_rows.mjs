// Opens the debug panel in headless Chromium and prints, as one JSON line each
// time, the rows of the connection section whenever they change (with the
// server section's rows, once those are filled), `count` times. The caller changes the server's
// state between lines.
//
//   node tests/browser/panel_rows.mjs http://127.0.0.1:8000/ 3
//
// PANEL_SCREENSHOT=<file.png> saves a screenshot of the page at the end.
import { launch } from "./chromium.mjs";

const [url, countText] = process.argv.slice(2);
const count = Number(countText ?? "1");

const browser = await launch();
try {
  const page = await browser.newPage();
  const errors = [];
  page.on("console", (m) => { if (m.type() === "error") errors.push(m.text()); });
  await page.goto(url);
  let last = null;
  for (let i = 0; i < count; i++) {
    const changed = await page.waitForFunction((previous) => {
      const rows = (id) => [...document.querySelectorAll(`#${id} tr`)].map((tr) => [...tr.cells].map((c) => c.textContent));
      const connection = JSON.stringify(rows("connection"));
      if (connection === "[]" || connection === previous || rows("server").length === 0) return null;
      return JSON.stringify({ connection: rows("connection"), server: rows("server") });
    }, last ? JSON.stringify(JSON.parse(last).connection) : null, { timeout: 10000, polling: 100 });
    last = await changed.jsonValue();
    const shown = JSON.parse(last);
    process.stdout.write(JSON.stringify({ ...shown, errors }) + "\n");
  }
  if (process.env.PANEL_SCREENSHOT) await page.screenshot({ path: process.env.PANEL_SCREENSHOT, fullPage: true });
} finally {
  await browser.close();
}
