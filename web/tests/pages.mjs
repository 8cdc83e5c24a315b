// Drives the documentation page and the dashboard in headless Chromium against a running
// server (base URL as the first argument) and prints what it saw as one JSON object.
import { chromium } from "playwright-core";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";

const base = process.argv[2];
const token = process.argv[3] || "";
const userDataDir = fs.mkdtempSync(path.join(os.tmpdir(), "quelm-chromium-"));
const result = {};
let context;
try {
  context = await chromium.launchPersistentContext(userDataDir, {
    executablePath: "/usr/bin/chromium",
    headless: true,
    args: ["--headless", "--no-sandbox", "--disable-gpu", "--no-first-run", "--disable-background-networking",
           "--disable-component-update", "--disable-sync"],
  });

  // The documentation page renders the document.
  const docs = await context.newPage();
  const docsErrors = [];
  docs.on("console", (m) => { if (m.type() === "error") docsErrors.push(m.text()); });
  docs.on("pageerror", (e) => docsErrors.push(e.message));
  await docs.goto(base + "/api-docs");
  const title = await docs.waitForSelector(".information-container .title", { timeout: 20000 });
  result.docsTitle = (await title.textContent()).trim();
  result.docsErrors = docsErrors;

  // The dashboard without a token: the token field and the 401 hint. Its clock stands still,
  // so that no message goes away by its own timer (the page needs none to load).
  const dash = await context.newPage();
  dash.on("dialog", (d) => d.dismiss());
  const now = Date.now();
  await context.clock.install({ time: now });
  await context.clock.pauseAt(now + 1000);
  await dash.goto(base + "/dashboard");
  result.tokenField = await dash.isVisible("#auth-token");
  await dash.waitForSelector("#auth-hint:not([hidden])", { timeout: 10000 });
  result.hintShown = await dash.isVisible("#auth-hint");
  result.message = (await dash.textContent("#message")).trim();
  result.nodesContent = (await dash.textContent("#content-nodes")).trim();

  // With a token: it is kept for the tab and sent with the next load. Each load button shows
  // the tab of its list; the first load that succeeds takes the failed one's message away.
  if (token) {
    await dash.fill("#auth-token", token);
    result.hintAfterTyping = await dash.isVisible("#auth-hint");
    await dash.waitForSelector("#content-nodes table", { state: "attached", timeout: 10000 });
    result.afterTyping = {
      message: (await dash.textContent("#message")).trim(),
      nodes: (await dash.textContent("#content-nodes table")).replace(/\s+/g, " ").trim(),
    };
    const shown = () => dash.evaluate(() => ({
      tab: document.querySelector(".tab.active").dataset.tab,
      pane: document.querySelector(".pane.active").id,
      message: document.getElementById("message").textContent.trim(),
    }));
    result.loads = {};
    for (const [tab, button] of [["ves", "#btn-load-ves"], ["vns", "#btn-load-vns"], ["nodes", "#btn-load-nodes"]]) {
      await dash.click(button);
      await dash.waitForSelector("#content-" + tab + " table", { state: "attached", timeout: 10000 });
      result.loads[tab] = Object.assign(await shown(), {
        table: (await dash.textContent("#content-" + tab + " table")).replace(/\s+/g, " ").trim(),
      });
    }
    // The first VE's details: one table each of disks, interfaces and CD-ROMs, as rows of cells.
    await dash.click("#btn-load-ves");
    await dash.click("#content-ves button:has-text('Details')");
    await dash.waitForSelector("#details-modal #details-body table", { timeout: 10000 });
    result.details = await dash.evaluate(() => Array.from(document.querySelectorAll("#details-body table")).map((t) =>
      Array.from(t.querySelectorAll("tr")).map((r) => Array.from(r.children).map((c) => c.textContent.trim()))));
    await dash.click("#details-modal .close");
    result.totalNodes = (await dash.textContent("#stat-nodes-total")).trim();
    // The create dialog, sent without a node.
    await dash.click("#tile-create-ve");
    await dash.fill("#create-form input[name=name]", "app-1");
    await dash.click("#create-submit");
    await dash.waitForSelector("#create-message .message", { timeout: 10000 });
    result.createError = {
      dialog: (await dash.textContent("#create-message")).trim(),
      page: (await dash.textContent("#message")).trim(),
      visible: await dash.isVisible("#create-message .message"),
    };
    await dash.click("#create-modal .close");
    result.injected = await dash.evaluate(() => window.__injected === true);
    result.storedToken = await dash.evaluate(() => sessionStorage.getItem("quelm.authToken"));
  }
} catch (e) {
  result.failure = String(e && e.message ? e.message : e);
} finally {
  if (context) await context.close();
  fs.rmSync(userDataDir, { recursive: true, force: true });
}
process.stdout.write(JSON.stringify(result) + "\n");
