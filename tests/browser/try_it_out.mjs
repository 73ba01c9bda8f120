// Drives the documentation page in headless Chromium as a user would: for
// every operation that needs no request body, and for POST /acq with an
// example body, it opens the operation, presses "Try it out" (where the page
// has not switched it on already), fills the parameters, presses "Execute"
// and notes what the server answered. Prints one JSON line per operation:
//   {"method":"GET","path":"/acq/show","status":400}
// PUT /server/shutdown goes last, since it stops the workers.
//
//   node tests/browser/try_it_out.mjs http://127.0.0.1:8000
import { launch } from "./chromium.mjs";

const [base] = process.argv.slice(2);

// Values typed into the parameters of those names (`operation id.name` for
// one operation only); every other parameter is left empty (they are all
// optional). POST /acq creates "tried", the operations after it find it, PUT
// /acq/move renames it and DELETE /acq removes it.
const VALUES = {
  "delete.name": "tried-moved",
  name: "tried",
  acquisition: "tried",
  index: "0",
  type: "readout_metadata",
  source_name: "tried",
  dest_name: "tried-moved",
  model: "pelicv3",
  events: "deadbeef",
  answers: "cafe",
  board: "127.0.0.1:9",
  receiver: "127.0.0.1:0",
};
const EXAMPLE_BODY = JSON.stringify({
  metadata: "params:\n  model: pelicv3\n  channels: 4\n  windows: 256\n  samples: 4\nregisters: {}\n",
});

const document = await (await fetch(`${base}/openapi.json`)).json();
const operations = [];
for (const [path, item] of Object.entries(document.paths)) {
  for (const [method, op] of Object.entries(item)) {
    const create = method === "post" && path === "/acq";
    if (op.requestBody && !create) continue;
    operations.push({ method, path, tag: op.tags[0], id: op.operationId, create });
  }
}
const LAST = ["move_acquisition", "delete", "shutdown"];
const rank = (op) => (op.create ? -1 : LAST.indexOf(op.id));
operations.sort((a, b) => rank(a) - rank(b));

const browser = await launch();
try {
  const page = await browser.newPage();
  await page.goto(`${base}/api/`);
  for (const op of operations) {
    const block = page.locator(`#operations-${op.tag}-${op.id}`);
    await block.locator(".opblock-summary-control").click();
    const tryOut = block.locator("button.try-out__btn");
    if ((await tryOut.textContent()).trim() === "Try it out") await tryOut.click();
    for (const row of await block.locator("tr[data-param-name]").all()) {
      const name = await row.getAttribute("data-param-name");
      const value = VALUES[`${op.id}.${name}`] ?? VALUES[name];
      if (value !== undefined) await row.locator("input").fill(value);
    }
    if (op.create) await block.locator("textarea.body-param__text").fill(EXAMPLE_BODY);
    const answered = page.waitForResponse((r) => {
      const url = new URL(r.url());
      return url.pathname === op.path && r.request().method() === op.method.toUpperCase();
    }, { timeout: 20000 });
    await block.locator("button.execute").click();
    const response = await answered;
    process.stdout.write(JSON.stringify({ method: op.method.toUpperCase(), path: op.path, status: response.status() }) + "\n");
  }
} finally {
  await browser.close();
}
