// Drives Debian's Chromium, headless, for the tests of the web windows: one JSON command a line
// on standard input, one JSON answer a line on standard output ({"ok": true, ...} or {"ok":
// false, "error": "..."}). The browser is started once, with the first command, and ends with
// the driver (end of input or {"do": "quit"}).
//
// Commands (`page` numbers the pages in the order opened, from 0):
//   {"do": "open", "url": U}                      opens U in a new page: {"page": N, "status": S}
//                                                 ("width", "height": the page's size, in pixels)
//   {"do": "windows", "page": N}                  [{"name", "seq", "width", "height"}] in order
//   {"do": "wait_frame", "page": N, "name": W, "above": S, "timeout_ms": T}
//                                                 waits until window W shows a frame after S
//   {"do": "pixels", "page": N, "name": W, "file": F}
//                                                 the shown image's RGBA bytes into F
//   {"do": "press", "page": N, "key": K}          a key on the page's keyboard ("Space", "a")
//   {"do": "click_next", "page": N}               the page's Next button
//   {"do": "status", "page": N}                   the page's status line and whether it waits
//   {"do": "screenshot", "page": N, "file": F}    a PNG of the whole page
//   {"do": "watch_loads", "page": N, "name": W}   records when each frame of W is on the page
//   {"do": "loads", "page": N}                    those times: [{"seq", "ms"}] (ms since 1970)
//   {"do": "close", "page": N}
import { createInterface } from 'node:readline';
import { writeFile } from 'node:fs/promises';
import { chromium } from 'playwright-core';

const executablePath = process.env.BOTCORE_CHROMIUM || '/usr/bin/chromium';
// The machine has no network: nothing of the browser's own may try to reach one.
const args = [
  '--disable-background-networking', '--disable-component-update', '--disable-sync',
  '--no-first-run', '--disable-quic', '--disable-gpu', '--disable-dev-shm-usage',
];

let browser = null;
const pages = [];

function page(command) {
  const found = pages[command.page];
  if (!found) throw new Error(`no page ${command.page}`);
  return found;
}

const commands = {
  async open(command) {
    if (!browser) browser = await chromium.launch({ executablePath, args, headless: true });
    const context = await browser.newContext(
        { viewport: { width: command.width || 1400, height: command.height || 900 } });
    const p = await context.newPage();
    const response = await p.goto(command.url);
    pages.push(p);
    return { page: pages.length - 1, status: response ? response.status() : 0 };
  },

  async windows(command) {
    return {
      windows: await page(command).evaluate(() => [...document.querySelectorAll('figure')].map((f) => {
        const img = f.querySelector('img');
        return {
          name: f.dataset.window,
          seq: Number(img.dataset.seq || 0),
          width: img.naturalWidth,
          height: img.naturalHeight,
        };
      })),
    };
  },

  async wait_frame(command) {
    const handle = await page(command).waitForFunction(({ name, above }) => {
      const f = [...document.querySelectorAll('figure')].find((e) => e.dataset.window === name);
      const img = f && f.querySelector('img');
      const seq = img ? Number(img.dataset.seq || 0) : 0;
      return seq > above && img.complete ? seq : 0;
    }, { name: command.name, above: command.above || 0 }, { timeout: command.timeout_ms || 10000 });
    return { seq: await handle.jsonValue() };
  },

  async pixels(command) {
    const result = await page(command).evaluate((name) => {
      const f = [...document.querySelectorAll('figure')].find((e) => e.dataset.window === name);
      const img = f.querySelector('img');
      const canvas = document.createElement('canvas');
      canvas.width = img.naturalWidth;
      canvas.height = img.naturalHeight;
      const context = canvas.getContext('2d');
      context.drawImage(img, 0, 0);
      const data = context.getImageData(0, 0, canvas.width, canvas.height).data;
      let binary = '';
      for (let i = 0; i < data.length; i += 0x8000) {
        binary += String.fromCharCode.apply(null, data.subarray(i, i + 0x8000));
      }
      return { width: canvas.width, height: canvas.height, seq: Number(img.dataset.seq || 0),
               rgba: btoa(binary) };
    }, command.name);
    await writeFile(command.file, Buffer.from(result.rgba, 'base64'));
    return { width: result.width, height: result.height, seq: result.seq };
  },

  async press(command) {
    await page(command).keyboard.press(command.key);
    return {};
  },

  async click_next(command) {
    await page(command).getByRole('button', { name: /Next/ }).click();
    return {};
  },

  async status(command) {
    return page(command).evaluate(() => ({
      status: document.getElementById('status').textContent,
      waiting: document.body.classList.contains('waiting'),
      sent: document.getElementById('sent').textContent,
    }));
  },

  async screenshot(command) {
    await page(command).screenshot({ path: command.file, fullPage: true });
    return {};
  },

  async watch_loads(command) {
    await page(command).evaluate((name) => {
      window.botcoreLoads = [];
      const seen = new Set();
      const note = () => {
        const f = [...document.querySelectorAll('figure')].find((e) => e.dataset.window === name);
        const img = f && f.querySelector('img');
        const seq = img ? Number(img.dataset.seq || 0) : 0;
        if (seq > 0 && !seen.has(seq)) {
          seen.add(seq);
          window.botcoreLoads.push({ seq, ms: performance.timeOrigin + performance.now() });
        }
      };
      new MutationObserver(note).observe(document.body,
          { subtree: true, childList: true, attributes: true, attributeFilter: ['data-seq'] });
    }, command.name);
    return {};
  },

  async loads(command) {
    return { loads: await page(command).evaluate(() => window.botcoreLoads || []) };
  },

  async close(command) {
    await page(command).context().close();
    return {};
  },
};

async function quit() {
  if (browser) await browser.close().catch(() => {});
  process.exit(0);
}

const input = createInterface({ input: process.stdin });
const queue = [];
let busy = false;
async function drain() {
  if (busy) return;
  busy = true;
  while (queue.length > 0) {
    const line = queue.shift();
    let answer;
    try {
      const command = JSON.parse(line);
      if (command.do === 'quit') await quit();
      const run = commands[command.do];
      if (!run) throw new Error(`unknown command ${command.do}`);
      answer = { ok: true, ...(await run(command)) };
    } catch (error) {
      answer = { ok: false, error: String(error && error.message ? error.message : error) };
    }
    process.stdout.write(JSON.stringify(answer) + '\n');
  }
  busy = false;
}
input.on('line', (line) => { queue.push(line); drain(); });
input.on('close', () => { const wait = setInterval(() => { if (!busy) { clearInterval(wait); quit(); } }, 10); });
