// Debian's Chromium, headless, for the page tests: no sandbox (tests may run
// as root), no GPU, and no request leaves the machine (every host name but
// 127.0.0.1 resolves to nothing).
//
//   import { launch } from "./chromium.mjs";
//   const browser = await launch();
import { chromium } from "playwright-core";

export function launch() {
  return chromium.launch({
    executablePath: process.env.CHROMIUM ?? "/usr/bin/chromium",
    headless: true,
    args: [
      "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
      "--disable-background-networking", "--disable-component-update", "--disable-sync",
      "--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1",
    ],
  });
}
