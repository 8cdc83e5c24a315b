// Opens a console URL (first argument) in headless Chromium and prints what it saw as one
// JSON object: the scripts' statuses, console errors, the status line, a pixel of the
// screen, the screen's size, and the status line once the node has closed (within the second argument, ms).
import { chromium } from "playwright-core";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";

const url = process.argv[2];
const waitClose = Number(process.argv[3] || "0");
const userDataDir = fs.mkdtempSync(path.join(os.tmpdir(), "quelm-console-"));
const result = { responses: [], errors: [] };
let context;
try {
  context = await chromium.launchPersistentContext(userDataDir, {
    executablePath: "/usr/bin/chromium",
    headless: true,
    args: ["--headless", "--no-sandbox", "--disable-gpu", "--no-first-run", "--disable-background-networking",
           "--disable-component-update", "--disable-sync"],
  });
  const page = await context.newPage();
  page.on("console", (m) => { if (m.type() === "error") result.errors.push(m.text()); });
  page.on("pageerror", (e) => result.errors.push(e.message));
  page.on("response", (r) => result.responses.push({ url: r.url(), status: r.status() }));
  await page.goto(url);
  await page.waitForFunction(() => document.getElementById("status").textContent.startsWith("Connected"),
                             null, { timeout: 20000 });
  result.status = (await page.textContent("#status")).trim();
  // The first update paints the whole screen in the node's colour.
  await page.waitForFunction(() => {
    const c = document.querySelector("#screen canvas");
    if (!c) return false;
    const d = c.getContext("2d").getImageData(10, 10, 1, 1).data;
    return d[3] === 255 && (d[0] + d[1] + d[2]) > 0;
  }, null, { timeout: 10000 });
  result.pixel = await page.evaluate(() => {
    const c = document.querySelector("#screen canvas");
    return Array.from(c.getContext("2d").getImageData(10, 10, 1, 1).data);
  });
  result.size = await page.evaluate(() => {
    const c = document.querySelector("#screen canvas");
    return [c.width, c.height];
  });
  if (waitClose > 0) {
    await page.waitForFunction(() => !document.getElementById("status").textContent.startsWith("Connected"),
                               null, { timeout: waitClose });
    result.closedStatus = (await page.textContent("#status")).trim();
  }
} catch (e) {
  result.failure = String(e && e.message ? e.message : e);
} finally {
  if (context) await context.close();
  fs.rmSync(userDataDir, { recursive: true, force: true });
}
process.stdout.write(JSON.stringify(result) + "\n");
